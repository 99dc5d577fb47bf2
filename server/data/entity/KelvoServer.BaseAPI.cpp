/*
 * Serves the entity APIs' shared database lookups: reading and comparing the database version,
 * resolving tenant ids to TID keys, checking that an entity belongs to a tenant, and choosing the
 * writer that builds a query's SQL. Tenant keys are cached per process in a mutex-guarded map that
 * outlives every API object, so CloseDatabase must clear it along with the connection definitions.
 * Lookups that receive no connection open a temporary one and drop it on return.
 */
#include "data/entity/KelvoServer.BaseAPI.h"

#include <map>
#include <mutex>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Config.h"

namespace {

// Function-local statics, shared by every API object in the process; TenantKeys may be touched
// only while this lock is held.
std::mutex& TenantKeyLock() {
  static std::mutex lock;
  return lock;
}

// Maps a tenant id, case as given, to its TID; -1 records a tenant that is absent or inactive, so
// a miss is not queried again.
std::map<std::string, int32_t>& TenantKeys() {
  static std::map<std::string, int32_t> keys;
  return keys;
}

// Texts of different lengths are unequal; otherwise bytes are compared after std::toupper, so only
// single-byte letters match across case.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int64_t VersionPart(const std::string& text) {
  // An empty part counts as 0, so "3." reads as major 3, minor 0.
  if (text.empty()) return 0;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A sign alone is rejected like any text with a non-digit: "-" and "1a" both raise
  // EConvertError.
  if (i == text.size()) throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    // std::stoll raises out_of_range for a part too long for int64_t; that is reported as the same
    // conversion error.
    throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  }
}

int64_t VersionNumber(const std::string& version) {
  std::vector<std::string> parts;
  std::string item;
  for (char c : version) {
    if (c == '.') {
      parts.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  // The text after the last dot is always pushed, so parts has at least one item and parts[0] is
  // safe even for "".
  parts.push_back(item);
  const int64_t major = VersionPart(parts[0]);
  const int64_t minor = parts.size() > 1 ? VersionPart(parts[1]) : 0;
  if (parts.size() > 2) VersionPart(parts[2]);  // read, and must be a number, but does not count
  // "2.10.5" gives 2 * 10000 + 10 * 100 = 21000; the third part must parse but adds nothing.
  return major * 10000 + minor * 100;
}

std::string WithoutExtension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  // A dot at position 0 keeps the whole name, so ".profile" stays as it is; "kelvo.so" becomes
  // "kelvo".
  return dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

}  // namespace

std::string TBaseAPI::Version() {
  // "0" marks a version not yet read; after the first call the value stays cached in the object.
  if (FVersion == "0") {
    auto ds = DAOGuard(&RaiseDAOError<ESelectDAODVError>,
                       [&] { return FConnObj->Connection().Query("select * from VERSION"); });
    // Only the first row's VERSION is used; a table with no rows raises.
    if (ds->Eof()) throw EBaseAPIError("Missing Kelvo database version");
    FVersion = ds->AsString("VERSION");
  }
  return FVersion;
}

int32_t TBaseWithTenantAPI::GetTID() {
  // 0 means not looked up yet; a -1 result is kept too, so this object does not ask again.
  if (FTID != 0) return FTID;
  FTID = GetTIDByTenantId(FConnObj, FTenantId);
  return FTID;
}

int32_t TBaseWithTenantAPI::GetTIDByTenantId(TConnectionObject* AConnectionObject, const std::string& ATenantId) {
  // No stored tenant id is longer than its column; such a text is not worth a cache entry.
  if (!FitsColumn(ATenantId, kTenantIdLength)) return -1;
  // The lock is held through the query, so concurrent first lookups wait on each other and each id
  // is queried once.
  std::lock_guard lock(TenantKeyLock());
  auto& keys = TenantKeys();
  if (auto it = keys.find(ATenantId); it != keys.end()) return it->second;
  // The temporary connection is freed when the function returns, whichever way it leaves.
  std::unique_ptr<TConnectionObject> own;
  if (!AConnectionObject) {
    own = std::make_unique<TConnectionObject>();
    AConnectionObject = own.get();
  }
  auto ds = DAOGuard(&RaiseDAOError<ESelectDAODVError>, [&] {
    return AConnectionObject->Connection().Query("select TID from TENANTS where IsActive = 1 And TenantId = :tenantid",
                                                 {{"tenantid", TDBScalar(ATenantId)}});
  });
  const int32_t tid = ds->Eof() ? -1 : ds->AsInteger("TID");
  // Misses are stored as -1 until ResetTenantKeyCache clears the map.
  keys[ATenantId] = tid;
  return tid;
}

std::pair<std::string, std::string> TBaseWithTenantAPI::EntityTableAndKey(TTenantEntity AEntity) {
  switch (AEntity) {
    case TTenantEntity::Users: return {"USERS", "USERID"};
    case TTenantEntity::Groups: return {"GROUPS", "GROUPNAME"};
    case TTenantEntity::Installation: return {"INSTALLATION", "INSTALLID"};
    case TTenantEntity::Modules: return {"MODULES", "MODULEID"};
    case TTenantEntity::Resources: return {"RESOURCES", "RESOURCENAME"};
    case TTenantEntity::Channel: return {"CHANNEL", "CHANNELID"};
  }
  // Reached only for a value outside the enumerators listed above.
  throw EBaseAPIError("Unknown tenant entity");
}

bool TBaseWithTenantAPI::IsEntityOfTenant(TConnectionObject* AConnectionObject, TTenantEntity AEntity,
                                          const std::string& AEntityID, const std::string& ATenantId) {
  // An empty tenant id means no tenant scope: there is nothing to look up.
  if (ATenantId.empty()) return true;
  // Neither text fits its column: no row can match.
  if (!FitsColumn(AEntityID, kEntityKeyLength) || !FitsColumn(ATenantId, kTenantIdLength)) return false;
  // Same pattern as GetTIDByTenantId: without a caller connection a temporary one lives until
  // return.
  std::unique_ptr<TConnectionObject> own;
  if (!AConnectionObject) {
    own = std::make_unique<TConnectionObject>();
    AConnectionObject = own.get();
  }
  const auto [table, key] = EntityTableAndKey(AEntity);
  // Only the fixed table and key names from EntityTableAndKey are concatenated; both ids are bound
  // as parameters.
  const std::string sql = "select TENANTS.TENANTID From TENANTS Join " + table + " ON " + table +
                          ".TID = TENANTS.TID " + "Where " + table + "." + key +
                          " = :entityid AND TENANTS.TENANTID = :tenantid";
  const std::string owner = DAOGuard(&RaiseDAOError<ESelectDAODVError>, [&] {
    auto ds = AConnectionObject->Connection().Query(sql, {{"entityid", TDBScalar(AEntityID)},
                                                          {"tenantid", TDBScalar(ATenantId)}});
    return ds->Eof() ? std::string() : ds->AsString("TENANTID");
  });
  // No row yields an empty owner, which never equals the non-empty tenant id, so the result is
  // false.
  return SameTextIgnoringCase(owner, ATenantId);
}

void TBaseWithTenantAPI::ResetTenantKeyCache() {
  std::lock_guard lock(TenantKeyLock());
  TenantKeys().clear();
}

void TServerAPIHelpers::CloseDatabase() {
  TConnectionObject::CloseStandardConnectionDefs();
  // The cached keys belong to the database that is now closed.
  TBaseWithTenantAPI::ResetTenantKeyCache();
}

std::unique_ptr<TConnectionObject> TServerAPIHelpers::CreateConnection() {
  return std::make_unique<TConnectionObject>();
}

void TServerAPIHelpers::GetDBVersion(TConnectionObject* AConnection, std::string& AActual, std::string& AExpected) {
  std::unique_ptr<TConnectionObject> own;
  // A temporary connection serves the read when none is given; it is freed on return.
  if (!AConnection) {
    own = CreateConnection();
    AConnection = own.get();
  }
  TBaseAPI api(AConnection);
  AActual = api.Version();
  AExpected = kExpectedDBVersion;
}

bool TServerAPIHelpers::CheckDBVersion(TConnectionObject* AConnection, std::string& AMessage) {
  // Cleared first, so a true result always comes with an empty message.
  AMessage.clear();
  const std::string database = TConnectionObject::StandardConnectionProperties().FDatabase;
  std::string actual, expected;
  try {
    // Any failure to connect or read, including a missing version row, becomes the message and a
    // false result.
    GetDBVersion(AConnection, actual, expected);
  } catch (const std::exception& e) {
    AMessage = Format("An error occurred when connecting to the Kelvo database (%0:s): %1:s", {database, e.what()});
    return false;
  }
  TCompareDBVersionResult result;
  try {
    result = CompareActualToExpectedDBVersion(actual, expected);
  } catch (const EConvertError&) {
    // A version row that is not a number is as incompatible as a wrong one.
    result = TCompareDBVersionResult::UpdgradeNeeded;
  }
  // Both directions fail: a database newer than expected is as incompatible as an older one.
  if (result != TCompareDBVersionResult::Equal) {
    AMessage = Format("Kelvo Database (%0:s) is not compatible with %1:s. Expected DB version: %2:s. Actual DB version: %3:s.",
                      {database, WithoutExtension(TKelvoConfiguration::ModuleFileName()), expected, actual});
    return false;
  }
  return true;
}

TCompareDBVersionResult TServerAPIHelpers::CompareActualToExpectedDBVersion(const std::string& AActual,
                                                                            const std::string& AExpected) {
  // Identical texts, ignoring case, are Equal before any parsing, so even a non-numeric pair that
  // matches passes.
  if (SameTextIgnoringCase(AActual, AExpected)) return TCompareDBVersionResult::Equal;
  const int64_t actual = VersionNumber(AActual);
  const int64_t expected = VersionNumber(AExpected);
  // "3.2" against "3.10" gives 30200 < 31000, so an upgrade is needed; "3.1.7" against "3.1.2" is
  // Equal because the third part does not count.
  if (actual < expected) return TCompareDBVersionResult::UpdgradeNeeded;
  if (actual > expected) return TCompareDBVersionResult::DowngradeNeeded;
  return TCompareDBVersionResult::Equal;
}

int TBaseAPI::BuildQuerySQL(const TQuery* AQuery, const TEntityParams& AEntityParams,
                             const std::vector<std::string>& AStaticFields,
                             const TCommonQueryWriter::TMasterAttribute& AMasterAttribute, TQueryWriterKind AKind,
                             std::string& ASQL, TDBParams& AParams) {
  std::unique_ptr<TCommonQueryWriter> writer;
  // The first call may query TENANTS; the TID is cached in the object afterwards.
  const int tid = GetTID();
  switch (AKind) {
    case TQueryWriterKind::Standard:
      writer = std::make_unique<TStandardQueryWriter>(AQuery, tid, AEntityParams.MainTable, AEntityParams.DetailTable,
                                                      AEntityParams.Primarykey, AEntityParams.ForeignKey,
                                                      AStaticFields, AMasterAttribute);
      break;
    case TQueryWriterKind::Count:
      writer = std::make_unique<TCountQueryWriter>(AQuery, tid, AEntityParams.MainTable, AEntityParams.DetailTable,
                                                   AEntityParams.Primarykey, AEntityParams.ForeignKey, AStaticFields,
                                                   AMasterAttribute);
      break;
  }
  // writer stays null only when AKind is neither enumerator handled above.
  if (!writer) throw EBaseAPIError("Unknown query writer");
  // Validate runs before anything is written, so a query it rejects leaves ASQL untouched.
  writer->Validate();
  ASQL.clear();
  // ASQL is cleared first, while AParams is handed to Write as the caller passed it.
  writer->Write(ASQL, AParams);
  constexpr int kSortedOnCustomField = 2;  // TCommonQueryWriter::GetKind
  // Callers get 2 when the writer reports a sort on a custom field, and 0 for every other kind.
  return writer->GetKind() == kSortedOnCustomField ? 2 : 0;
}
