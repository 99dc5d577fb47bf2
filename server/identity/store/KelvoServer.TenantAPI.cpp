/*
 * Keeps the tenant records. It reads rows through TTenantDAO into TTenantInfo and checks a tenant
 * id and secret by hashing the supplied secret with the row's salt. It adds, edits and deletes
 * tenants and merges their custom fields, and runs multi-step writes in one transaction that rolls
 * back and rethrows on any failure. The helpers at the end run these on a given connection or on
 * one opened for the call, and cache the default tenant id for the whole process once it is found.
 */
#include "identity/store/KelvoServer.TenantAPI.h"

#include <atomic>
#include <map>
#include <mutex>

#include "api/KelvoServerAPI.Format.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.UserAPI.h"

namespace {

// Compares byte by byte after upper-casing each byte. The cast to unsigned char keeps bytes above
// 127 within what std::toupper accepts. Example: "Acme" and "aCME" match, while "Acme" and "Acme "
// fail on the size check alone.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Rolls back when the unit of work fails; the failure itself is what the caller needs.
void RollbackQuietly(TConnectionObject* AConn) {
  try {
    // Rolls back only an open transaction and swallows a failed rollback, so the caller's `throw;`
    // passes on the first exception.
    if (AConn->InTransaction()) AConn->Rollback();
  } catch (const std::exception&) {
  }
}

}  // namespace

// Plain concatenation with the secret first: secret "s3" with salt "xy" is hashed as "s3xy".
// Stored hashes depend on this order, so changing it would make every stored secret fail
// CompareTo.
std::string HashTenantSecret(const std::string& ASecret, const std::string& ASalt) {
  return TAuthentication::HashMd5(ASecret + ASalt);
}

bool TTenantInfo::CompareTo(const std::string& ATenantId, const std::string& ATenantSecret) const {
  if (!SameTextIgnoringCase(TenantId, ATenantId)) return false;
  // An empty stored hash matches only an empty supplied secret. Any other pair is decided by the
  // hash comparison below, which also covers an empty supplied secret against a stored hash.
  if (TenantSecret.empty() && ATenantSecret.empty()) return true;
  return SameTextIgnoringCase(HashTenantSecret(ATenantSecret, TenantSalt), TenantSecret);
}

TTenantAPI::TTenantAPI(TConnectionObject* AConnectionObject)
    : TBaseAPI(AConnectionObject), FTenantDAO(std::make_unique<TTenantDAO>(AConnectionObject)) {}

TTenantAPI::~TTenantAPI() = default;

const std::vector<std::string>& TTenantAPI::StaticFields() {
  static const std::vector<std::string> fields = {"TENANTID",     "TENANTNAME", "HTENANTSECRET", "ISACTIVE",
                                                  "CREATED",      "LASTMODIFIED", "CREATOR",     "SALT"};
  return fields;
}

TNameValuePairs TTenantAPI::EntityParams() {
  return {{"MainTable", "TENANTS"}, {"DetailTable", "TENANTSDETAIL"}, {"PrimaryKey", "TID"}, {"ForeignKey", "TID"}};
}

TEntityParams TTenantAPI::EntityParamsRecord() { return {"TENANTS", "TENANTSDETAIL", "TID", "TID"}; }

bool TTenantAPI::ValidateTenantId(const std::string& ATenantId) { return GetTIDByTenantID(ATenantId) > 0; }

bool TTenantAPI::ValidateTenant(const std::string& ATenantId, const std::string& ATenantSecret) {
  auto ds = FTenantDAO->GetTenantByTenantId(ATenantId);
  // Two rows with one id throw rather than checking either row's secret. An empty result or an
  // inactive row is just a failed check.
  if (ds->RecordCount() > 1)
    throw ETenantInvalidDataAPIError("The Default Tenant cannot be uniquely identified by ID.");
  if (ds->IsEmpty()) return false;
  if (!ds->AsBoolean("ISACTIVE")) return false;
  TTenantInfo info;
  info.TenantId = ds->AsString("TENANTID");
  info.TenantSecret = ds->AsString("HTENANTSECRET");
  info.TenantSalt = ds->AsString("SALT");
  return info.CompareTo(ATenantId, ATenantSecret);
}

bool TTenantAPI::IsEntityBelongToTenant(TTenantEntity AEntity, const std::string& AEntityID,
                                        const std::string& ATenantId) {
  return TBaseWithTenantAPI::IsEntityOfTenant(FConnObj, AEntity, AEntityID, ATenantId);
}

TTenantInfo TTenantAPI::GetDefaultTenantInfo() {
  TTenantInfo info;
  auto ds = FTenantDAO->GetDefaultTenant();
  // GetDefaultTenant returns at most one active row, so an empty record here means no active
  // tenant was found. Only the id and hash are filled; TenantSalt stays empty.
  if (ds->RecordCount() == 1 && ds->AsBoolean("ISACTIVE")) {
    info.TenantId = ds->AsString("TENANTID");
    info.TenantSecret = ds->AsString("HTENANTSECRET");
  }
  return info;
}

int TTenantAPI::GetTIDByName(const std::string& AName) { return FTenantDAO->GetTIDByName(AName); }

int TTenantAPI::GetTIDByTenantID(const std::string& ATenantID) {
  return TBaseWithTenantAPI::GetTIDByTenantId(FConnObj, ATenantID);
}

std::string TTenantAPI::GetTenantIdByName(const std::string& ATenantName) {
  return FTenantDAO->GetTenantIDByName(ATenantName);
}

void TTenantAPI::ReadTenant(TDataSet& ADataSet, TTenantInfo& AInfo) {
  // Column reads run inside DAOGuard, so a failure while reading comes out through
  // RaiseDAOError<ETenantDAODVError>. A null timestamp becomes a default TDBTimestamp instead of
  // failing.
  DAOGuard(&RaiseDAOError<ETenantDAODVError>, [&] {
    AInfo.TID = ADataSet.AsInteger("TID");
    AInfo.TenantId = ADataSet.AsString("TENANTID");
    AInfo.TenantName = ADataSet.AsString("TENANTNAME");
    AInfo.TenantSecret = ADataSet.AsString("HTENANTSECRET");
    AInfo.TenantSalt = ADataSet.AsString("SALT");
    AInfo.Creator = ADataSet.AsString("CREATOR");
    AInfo.IsActive = ADataSet.AsBoolean("ISACTIVE");
    AInfo.Created = ADataSet.IsNull("CREATED") ? TDBTimestamp{} : ADataSet.AsDateTime("CREATED");
    AInfo.LastModified = ADataSet.IsNull("LASTMODIFIED") ? TDBTimestamp{} : ADataSet.AsDateTime("LASTMODIFIED");
  });
  // Details are loaded by TID in a separate DAO call after the guarded block, so each tenant read
  // costs one more query.
  FTenantDAO->GetDetail(AInfo.TID, AInfo.Details);
}

bool TTenantAPI::GetTenants(std::vector<TTenantInfo>& ATenantList) {
  ATenantList.clear();
  std::string sql;
  TDBParams params;
  // With no query arguments and no extra conditions, the statement selects the static fields of
  // every tenant, since tenants carry no tenant scope.
  BuildQuerySQL(nullptr, EntityParamsRecord(), StaticFields(), {}, TQueryWriterKind::Standard, sql, params);
  auto ds = FTenantDAO->GetAll(sql, params);
  for (ds->First(); !ds->Eof(); ds->Next()) {
    TTenantInfo info;
    ReadTenant(*ds, info);
    ATenantList.push_back(std::move(info));
  }
  // True only when at least one tenant was read.
  return !ATenantList.empty();
}

bool TTenantAPI::GetTenant(const std::string& ATenantID, TTenantInfo& ATenantInfo) {
  auto ds = FTenantDAO->GetTenantByTenantId(ATenantID);
  if (ds->IsEmpty()) return false;
  ReadTenant(*ds, ATenantInfo);
  return true;
}

bool TTenantAPI::GetTenant(int ATID, TTenantInfo& ATenantInfo) {
  // Resolves the key to the text id and then reads by id, so a lookup by key runs two queries. An
  // unknown key gives an empty id and returns false before the second query.
  const std::string id = FTenantDAO->GetTenantIDByTID(ATID);
  if (id.empty()) return false;
  return GetTenant(id, ATenantInfo);
}

std::string TTenantAPI::GetTenantNameByTenantId(const std::string& ATenantID) {
  auto ds = FTenantDAO->GetFieldsByStringIdentifier("TENANTNAME", "TENANTS", "TENANTID", ATenantID);
  return ds->Eof() ? std::string() : ds->AsString("TENANTNAME");
}

int TTenantAPI::AddTenant(const std::string& AName, const std::string& ASecret) {
  // The tenant id is a fresh GUID, so the caller learns the new tenant only through the returned
  // key. Each tenant gets its own salt, and the single procedure call runs without an explicit
  // transaction.
  const std::string tenant_id = NewGUIDText();
  const std::string salt = TAuthentication::GenerateSalt();
  int tid = 0;
  FTenantDAO->AddTenantSP(tenant_id, AName, HashTenantSecret(ASecret, salt), salt, true, tid);
  return tid;
}

void TTenantAPI::AddSampleTenant(const std::string& ATenantID, const std::string& AName, const std::string& ASecret,
                                 const TNameValuePairs& ADetails) {
  const std::string salt = TAuthentication::GenerateSalt();
  // The tenant row and its details share one transaction, so a detail set that fails validation
  // after the row was added rolls the row back too.
  FConnObj->StartTransaction();
  try {
    int tid = 0;
    // AddTenantSP returns false for an existing id. The error is thrown inside the try, so the
    // rollback still runs.
    if (!FTenantDAO->AddTenantSP(ATenantID, AName, HashTenantSecret(ASecret, salt), salt, true, tid))
      throw ETenantDuplicateError(Format("Tenant \"%0:s\" already exists", {ATenantID}));
    if (!ADetails.empty()) {
      TValidate::ValidateDetails<ETenantDetailInvalidParameters>(StaticFields(), ADetails);
      FTenantDAO->AddTenantDetailSP(tid, ADetails);
    }
    FConnObj->Commit();
  } catch (...) {
    RollbackQuietly(FConnObj);
    throw;
  }
}

void TTenantAPI::EditTenant(int ATID, const std::string& AName, const std::string& ASecret, bool AIsActive) {
  // Every edit draws a new salt and rehashes, so the stored hash changes even when the secret
  // stays the same. The clear secret must always be passed; an empty one stores the hash of the
  // salt alone.
  const std::string salt = TAuthentication::GenerateSalt();
  FTenantDAO->EditTenantSP(ATID, AName, HashTenantSecret(ASecret, salt), salt, AIsActive);
}

void TTenantAPI::UpdateTenantDetails(int ATID, const TNameValuePairs& AChangeList) {
  // An empty change list returns before any transaction. Validation also runs before it, so a bad
  // field name never opens one.
  if (AChangeList.empty()) return;
  TValidate::ValidateDetails<ETenantInvalidDataAPIError>(StaticFields(), AChangeList);
  FConnObj->StartTransaction();
  try {
    TNameValuePairs stored;
    if (FTenantDAO->GetDetail(ATID, stored)) {
      // Stored details go into a sorted map. A non-empty value inserts or overwrites; an empty
      // value removes the field from the map and deletes its row. Example: stored {A=1, B=2} with
      // changes {B="", C=3} deletes B and writes {A=1, C=3}.
      std::map<std::string, std::string> fields(stored.begin(), stored.end());
      for (const auto& [name, value] : AChangeList) {
        if (!value.empty()) {
          fields[name] = value;
        } else {
          fields.erase(name);
          FTenantDAO->DeleteTenantDetailSP(ATID, name);
        }
      }
      // The merged set is written back whole, not only the changed names.
      FTenantDAO->AddTenantDetailSP(ATID, TNameValuePairs(fields.begin(), fields.end()));
    } else {
      // When GetDetail reports nothing stored, the change list is written as it stands, with no
      // merge.
      FTenantDAO->AddTenantDetailSP(ATID, AChangeList);
    }
    FConnObj->Commit();
  } catch (...) {
    RollbackQuietly(FConnObj);
    throw;
  }
}

bool TTenantAPI::DeleteTenant(int ATID) {
  // A key of zero or below returns false without calling the procedure.
  if (ATID <= 0) return false;
  return FTenantDAO->DeleteTenantSP(ATID);
}

// ---------------------------------------------------------------------------------------------
// The pipeline's tenant helpers

namespace {

std::mutex& DefaultTenantLock() {
  // A function-local static is constructed on first use, whatever the order in which static
  // objects in other files are initialised.
  static std::mutex lock;
  return lock;
}

// Written once under the lock, then only read; the atomic flag lets readers skip the lock.
std::string GDefaultTenantId;
// Stored with release after the id has been written and loaded with acquire by readers, so a
// reader that sees true also sees the complete id.
std::atomic<bool> GDefaultTenantKept{false};

template <class F>
auto OnConnection(TConnectionObject* AConnection, F&& f) {
  // With no connection given, one is created and owned here. It is declared before `api`, so `api`
  // and its DAO are destroyed first, and the connection closes only after f's result has been
  // returned.
  std::unique_ptr<TConnectionObject> own;
  if (!AConnection) {
    own = TServerAPIHelpers::CreateConnection();
    AConnection = own.get();
  }
  TTenantAPI api(AConnection);
  return f(api);
}

}  // namespace

bool TIdentityHelpers::ValidateTenant(TConnectionObject* AConnection, const std::string& ATenantId) {
  return OnConnection(AConnection, [&](TTenantAPI& api) { return api.ValidateTenantId(ATenantId); });
}

bool TIdentityHelpers::ValidateTenant(TConnectionObject* AConnection, const std::string& ATenantId,
                                       const std::string& ATenantSecret) {
  return OnConnection(AConnection, [&](TTenantAPI& api) { return api.ValidateTenant(ATenantId, ATenantSecret); });
}

std::string TIdentityHelpers::GetDefaultTenantId(TConnectionObject* AConnection) {
  // Double-checked: the fast path reads without the lock. The second check under the lock stops
  // two threads that both missed from querying twice, and relaxed order is enough there because
  // the mutex already orders it.
  if (GDefaultTenantKept.load(std::memory_order_acquire)) return GDefaultTenantId;
  std::lock_guard lock(DefaultTenantLock());
  if (GDefaultTenantKept.load(std::memory_order_relaxed)) return GDefaultTenantId;
  const std::string id = OnConnection(AConnection, [](TTenantAPI& api) { return api.GetDefaultTenantInfo().TenantId; });
  // No default tenant yet: ask again next time.
  if (!id.empty()) {
    GDefaultTenantId = id;
    GDefaultTenantKept.store(true, std::memory_order_release);
  }
  return id;
}

void TIdentityHelpers::ResetDefaultTenantId() {
  std::lock_guard lock(DefaultTenantLock());
  // Clears the cache under the lock, so the next GetDefaultTenantId queries the table again.
  GDefaultTenantKept.store(false, std::memory_order_release);
  GDefaultTenantId.clear();
}

bool TIdentityHelpers::IsUserBelongsToTenant(const std::string& AUserId, const std::string& ATenantId) {
  // The session lookup that found this user a moment ago on this thread joined it with the tenant.
  if (TakeNotedSessionUser(AUserId, ATenantId)) return true;
  // TakeNotedSessionUser clears the note whether or not it matched, so a repeat check on the same
  // thread queries on a fresh connection.
  return OnConnection(nullptr, [&](TTenantAPI& api) {
    return api.IsEntityBelongToTenant(TTenantEntity::Users, AUserId, ATenantId);
  });
}

std::string TIdentityHelpers::GetTenantNameByTenantId(const std::string& ATenantId) {
  // Always opens its own connection for the call.
  return OnConnection(nullptr, [&](TTenantAPI& api) { return api.GetTenantNameByTenantId(ATenantId); });
}
