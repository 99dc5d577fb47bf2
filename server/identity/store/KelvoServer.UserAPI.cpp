#include "identity/store/KelvoServer.UserAPI.h"

#include <array>
#include <map>

#include "api/KelvoServerAPI.Format.h"
#include "data/access/KelvoServer.CommitGroup.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.PasswordHash.h"
#include "identity/store/KelvoServer.SessionCache.h"

namespace {

using KelvoData::WithLockRetries;

// Custom fields may not take a name the user object's JSON already uses.
void CheckReservedNames(const TNameValuePairs& AFields) {
  for (const auto& field : AFields)
    if (KelvoIdentity::IsReservedUserMember(field.first))
      throw EUserInvalidParameters(Format(KelvoEntity::kReservedName, {field.first}));
}

// The HPASSWORD of the user's row at the cursor; empty when there is none.
std::string StoredHash(TDataSet& AUser) { return AUser.IsNull("HPASSWORD") ? std::string() : AUser.AsString("HPASSWORD"); }

}  // namespace

// Sign-ins of one user name take turns within the process: each one rewrites the user's row, and
// two transactions that update one row at once end in an update conflict for the later one.
std::mutex& TUserAPI::SignInTurn(int32_t ATID, const std::string& AUserName) {
  static std::array<std::mutex, 64> turns;
  return turns[(std::hash<std::string>{}(AUserName) ^ static_cast<size_t>(ATID)) % turns.size()];
}

TUserAPI::TUserAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId)
    : TBaseWithTenantAPI(AConnectionObject, ATenantId), FUserDAO(std::make_unique<TUserDAO>(AConnectionObject)) {}

TUserAPI::~TUserAPI() = default;

const std::vector<std::string>& TUserAPI::StaticFields() {
  static const std::vector<std::string> fields = {"USERID",       "USERNAME", "ISACTIVE", "CREATED",
                                                  "LASTMODIFIED", "CREATOR",  "TID"};
  return fields;
}

void TUserAPI::LockRetryPause(int AAttempt) { KelvoData::LockRetryPause(AAttempt); }

void TUserAPI::RollbackQuietly() { KelvoData::RollbackQuietly(*FConnObj); }

// An Argon2id hash takes tens of milliseconds and its memory cost: the pooled attachment goes
// back to the pool first, so that the requests waiting for one need not wait for the hash too.
template <class F>
auto TUserAPI::OffConnection(F&& AHash) {
  FConnObj->ReleaseWhileIdle();
  return AHash();
}

template <class F>
void TUserAPI::InRetriedTransaction(F&& AWork) {
  KelvoData::InRetriedTransaction(*FConnObj, std::forward<F>(AWork));
}

std::string TUserAPI::NewUserID(const TCredentials&) {
  for (;;) {
    std::string id = NewGUIDText();
    if (id.rfind("00000000-0000-0000-0000", 0) != 0) return id;
  }
}

void TUserAPI::AddUser(const TCredentials& ACredentials, const TMeta& AMeta, const TNameValuePairs& ADetails) {
  const int32_t tid = KelvoEntity::RequireTenantKey(*this);
  const TPasswordHash::THashed password = OffConnection([&] { return TPasswordHash::Make(ACredentials.FPassword); });
  FConnObj->StartTransaction();
  try {
    int uid = 0;
    bool added = false;
    try {
      added = FUserDAO->AddUserSP(AMeta.FUserID, ACredentials.FUserName, password.FHash, password.FSalt,
                                  AMeta.FCreator, tid, uid);
    } catch (const EBaseDAODVIntegrityViolationError&) {
      // A concurrent add of the same name got there first; the unique key caught it.
      added = false;
    }
    if (!added) throw EUserDuplicateError(Format("User \"%0:s\" already exists", {ACredentials.FUserName}));
    if (!ADetails.empty()) {
      TValidate::ValidateDetails<EUserInvalidParameters>(StaticFields(), ADetails);
      CheckReservedNames(ADetails);
      KelvoEntity::CheckCustomFieldCount<EUserInvalidParameters>(
          std::map<std::string, std::string>(ADetails.begin(), ADetails.end()).size());
      // Part of the creation, not a change: "updated" appears only after the first change.
      FUserDAO->AddDetails(uid, ADetails, false);
    }
    FConnObj->Commit();
  } catch (...) {
    RollbackQuietly();
    throw;
  }
}

bool TUserAPI::DeleteUser(const std::string& AUserID, const TAuthorizeCallback& AAuthorizeCallback) {
  const int32_t tid = KelvoEntity::RequireTenantKey(*this);
  if (AAuthorizeCallback) AAuthorizeCallback(AUserID);
  int uid = 0;
  if (!FUserDAO->GetUIDInTenant(AUserID, tid, uid)) return false;
  const bool deleted = FUserDAO->DeleteUserSP(uid);
  TSessionCache::Forget();  // the user's session ends with him
  return deleted;
}

bool TUserAPI::GetCurrentUser(const std::string& ASessionID, std::string& AUserID) {
  if (TSessionCache::Find(FTenantId, ASessionID, AUserID)) return true;
  const TSessionPolicy policy = TSessionPolicy::Current();
  if (policy.RecordsSessions()) return GetTimedSessionUser(ASessionID, policy, AUserID);
  const uint64_t generation = TSessionCache::Generation();
  if (!FUserDAO->GetCurrentUser(ASessionID, FTenantId, AUserID)) return false;
  TSessionCache::Put(FTenantId, ASessionID, AUserID, generation);
  return true;
}

bool TUserAPI::GetTimedSessionUser(const std::string& ASessionID, const TSessionPolicy& APolicy,
                                   std::string& AUserID) {
  AUserID.clear();
  const uint64_t generation = TSessionCache::Generation();
  TUserDAO::TTimedSession session;
  if (!FUserDAO->FindTimedSession(ASessionID, FTenantId, !APolicy.FMultiple, session)) {
    // A token handed out before sessions were recorded has no known age: with a lifetime it
    // counts as expired; without one it is the user's one token, still valid.
    if (APolicy.FLifetimeSeconds > 0 || !FUserDAO->GetCurrentUser(ASessionID, FTenantId, AUserID)) return false;
    TSessionCache::Put(FTenantId, ASessionID, AUserID, generation);
    return true;
  }
  const TDBTimestamp now = DBTimestampNowUTC();
  auto expires = APolicy.ExpiresAt(session.FStarted, session.FLastUsed);
  if (expires && now >= *expires) return false;  // before renewing: an expired session stays so
  if (APolicy.ShouldRecordUse(session.FLastUsed, now) && FUserDAO->TouchTimedSession(ASessionID, now))
    expires = APolicy.ExpiresAt(session.FStarted, now);
  AUserID = session.FUserID;
  const auto valid_for = expires ? std::chrono::milliseconds((expires->FMicroseconds - now.FMicroseconds) / 1000)
                                 : TSessionCache::kLifetime;
  TSessionCache::Put(FTenantId, ASessionID, AUserID, generation, valid_for);
  return true;
}

void TUserAPI::ReadUser(TDataSet& ADataSet, TUserInfo& AUserInfo) {
  const int uid = ADataSet.AsInteger("UID");
  ReadUserColumns(ADataSet, AUserInfo);
  AUserInfo.Details.clear();
  DAOGuard(&RaiseDAOError<EUserDAODVError>, [&] {
    // Users of other tenants with the same name may come in between.
    for (; !ADataSet.Eof(); ADataSet.Next())
      if (ADataSet.AsInteger("UID") == uid && !ADataSet.IsNull("TNAME")) AddListedField(uid, ADataSet, AUserInfo);
  });
  SortByName(AUserInfo.Details);
}

void TUserAPI::AddListedField(int AUID, TDataSet& ADataSet, TUserInfo& AUserInfo) {
  if (auto value = FUserDAO->ListedValue(AUID, ADataSet))
    AUserInfo.Details.emplace_back(ADataSet.AsString("TNAME"), std::move(*value));
}

void TUserAPI::ReadUserColumns(TDataSet& ADataSet, TUserInfo& AUserInfo) {
  DAOGuard(&RaiseDAOError<EUserDAODVError>, [&] {
    AUserInfo.UserID = ADataSet.AsString("USERID");
    AUserInfo.UserName = ADataSet.AsString("USERNAME");
    AUserInfo.Active = ADataSet.AsBoolean("ISACTIVE");
    AUserInfo.Created = ADataSet.IsNull("CREATED") ? TDBTimestamp{} : ADataSet.AsDateTime("CREATED");
    AUserInfo.LastModified = ADataSet.IsNull("LASTMODIFIED") ? TDBTimestamp{} : ADataSet.AsDateTime("LASTMODIFIED");
    AUserInfo.Creator = ADataSet.AsString("CREATOR");
    AUserInfo.TID = ADataSet.AsInteger("TID");
  });
}

// Reads outside a unit of work run in the connection's shared read-committed transaction (see
// the data-access layer).
bool TUserAPI::GetUserByID(const std::string& AUserID, TUserInfo& AUserInfo) {
  auto ds = FUserDAO->GetUserByID(AUserID, FTenantId);
  if (ds->Eof()) return false;
  ReadUser(*ds, AUserInfo);
  return true;
}

bool TUserAPI::GetUserByName(const std::string& AUserName, TUserInfo& AUserInfo) {
  const int32_t tid = GetTID();
  if (tid <= 0) return false;  // rows stored under no tenant are nobody's
  auto ds = FUserDAO->UsersByNameWithDetails(AUserName);
  if (!FindUserOfTenant(*ds, tid)) return false;
  ReadUser(*ds, AUserInfo);
  return true;
}

void TUserAPI::Login(const TCredentials& ACredentials, std::string& AUserID, std::string& ASessionID) {
  // A token handed out without a tenant would be accepted by no request.
  KelvoEntity::RequireTenantKey(*this);
  const int32_t tid = GetTID();
  const TSessionPolicy policy = TSessionPolicy::Current();
  // The password is checked before the transaction, so that a slow hash holds no lock and no
  // attachment, and a wrong password never waits for either. The transaction checks again only
  // when the stored hash changed meanwhile; a new hash is made once, not on each retry.
  const TCheckedUser checked = CheckPassword(ACredentials, tid);
  // A hash of an older method or cost is replaced while the password is at hand: that sign-in
  // takes its own transaction, as does one whose row changed since the check.
  if (!TPasswordHash::NeedsRehash(checked.FHash) && SignInWithOthers(checked, policy, ASessionID)) {
    AUserID = checked.FUserID;
    TSessionCache::Forget();  // the token this sign-in replaced stops working now
    return;
  }
  std::optional<std::string> verified_hash = checked.FHash;
  std::optional<TPasswordHash::THashed> rehashed;
  WithLockRetries([&] {
    AUserID.clear();
    ASessionID.clear();
    // One transaction reads the user and writes the new token; it waits for a row that a
    // sign-in of another process holds instead of failing at once.
    FConnObj->StartTransaction(TFBLockWait::Wait);
    try {
      auto ds = FUserDAO->UsersByName(ACredentials.FUserName);
      if (!FindUserOfTenant(*ds, tid))
        throw EUserNotFoundError(Format("User \"%0:s\" not found", {ACredentials.FUserName}));
      AUserID = ds->AsString("USERID");
      const int uid = ds->AsInteger("UID");
      if (verified_hash != StoredHash(*ds)) {
        verified_hash = CheckPasswordOfRow(*ds, ACredentials);
        rehashed.reset();
      }
      const std::string& stored = *verified_hash;
      const bool rehash = TPasswordHash::NeedsRehash(stored);
      if (rehash && !rehashed) rehashed = TPasswordHash::Make(ACredentials.FPassword);
      const std::string token = TAuthentication::GenerateSessionID(AUserID);
      // The turn covers the writes and the commit alone: the row stays locked until the commit.
      std::lock_guard turn(SignInTurn(tid, ACredentials.FUserName));
      // A hash of an older method or cost is replaced while the password is at hand.
      if (rehash) FUserDAO->RehashPassword(uid, stored, rehashed->FHash, rehashed->FSalt);
      ASessionID = FUserDAO->SessionLogin(AUserID, token);
      if (policy.RecordsSessions())
        RecordSession(*FUserDAO, uid, ASessionID, ds->IsNull("SESSIONID") ? "" : ds->AsString("SESSIONID"), policy);
      FConnObj->Commit();
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  });
  // The token this sign-in replaced stops working now.
  TSessionCache::Forget();
}

void TUserAPI::Logout(const std::string& AUserID) {
  InRetriedTransaction([&] { FUserDAO->SetSessionID(AUserID, ""); });
  TSessionCache::Forget();
}

bool TUserAPI::FindUserOfTenant(TDataSet& ADataSet, int32_t ATID) {
  while (!ADataSet.Eof() && ADataSet.AsInteger("TID") != ATID) ADataSet.Next();
  return !ADataSet.Eof();
}

TUserAPI::TCheckedUser TUserAPI::CheckPassword(const TCredentials& ACredentials, int32_t ATID) {
  auto ds = FUserDAO->UsersByName(ACredentials.FUserName);
  if (!FindUserOfTenant(*ds, ATID))
    throw EUserNotFoundError(Format("User \"%0:s\" not found", {ACredentials.FUserName}));
  TCheckedUser user{ds->AsInteger("UID"), ds->AsString("USERID"), {}};
  user.FHash = OffConnection([&] { return CheckPasswordOfRow(*ds, ACredentials); });
  return user;
}

// The row is written only while it still holds the hash the password was checked against: a
// password changed meanwhile sends the sign-in back to its own transaction, which checks again.
// Sign-ins of one user in one shared transaction follow each other as separate ones would; only
// the last token of a single-token user stays valid, as if the others had been replaced at once.
bool TUserAPI::SignInWithOthers(const TCheckedUser& AUser, const TSessionPolicy& APolicy, std::string& ASessionID) {
  auto* group = KelvoData::TCommitGroup::Of(*FConnObj);
  if (!group) return false;
  const std::string token = TAuthentication::GenerateSessionID(AUser.FUserID);
  std::string issued;
  const auto outcome = group->Run(*FConnObj, [&](TConnectionObject& AConnection) {
    TUserDAO dao(&AConnection);
    std::string stored, previous;
    if (!dao.ReadHashAndSession(AUser.FUID, stored, previous) || stored != AUser.FHash) return false;
    issued = dao.SessionLogin(AUser.FUserID, token);
    if (APolicy.RecordsSessions()) RecordSession(dao, AUser.FUID, issued, previous, APolicy);
    return true;
  });
  if (outcome != KelvoData::TCommitGroup::TOutcome::Committed) return false;
  ASessionID = issued;
  return true;
}

std::string TUserAPI::CheckPasswordOfRow(TDataSet& AUser, const TCredentials& ACredentials) {
  std::string stored = StoredHash(AUser);
  if (!TPasswordHash::Verify(ACredentials.FPassword, stored, AUser.IsNull("SALT") ? "" : AUser.AsString("SALT")))
    throw EUserAuthenticateError(Format("Invalid credentials for \"%0:s\".", {ACredentials.FUserName}));
  return stored;
}

void TUserAPI::RecordSession(TUserDAO& ADAO, int AUID, const std::string& ASessionID, const std::string& APreviousToken,
                             const TSessionPolicy& APolicy) {
  const TDBTimestamp now = DBTimestampNowUTC();
  if (!APolicy.FMultiple) {
    ADAO.KeepNewestSessions(AUID, 0);  // the new token replaces every other
  } else {
    // The one token of a sign-in from before sessions were recorded lives on beside the new
    // one; without a lifetime its age does not matter.
    if (APolicy.FLifetimeSeconds == 0 && APreviousToken != ASessionID) ADAO.AdoptSession(AUID, APreviousToken, now);
    if (APolicy.FLifetimeSeconds > 0) {
      const TDBTimestamp expired = APolicy.ExpiredBefore(now);
      ADAO.DeleteStaleSessions(AUID, APolicy.FSliding ? TDBTimestamp{} : expired,
                                    APolicy.FSliding ? expired : TDBTimestamp{});
    }
    ADAO.KeepNewestSessions(AUID, APolicy.FMaxPerUser - 1);
  }
  ADAO.AddTimedSession(AUID, ASessionID, now);
}

void TUserAPI::EndSession(const std::string& AUserID, const std::string& AToken) {
  if (!TSessionPolicy::Current().FMultiple) {
    InRetriedTransaction([&] { FUserDAO->DeleteTimedSession(AToken); });
    Logout(AUserID);
    return;
  }
  InRetriedTransaction([&] {
    FUserDAO->DeleteTimedSession(AToken);
    // With several sessions the user's one token is only his latest: it ends when it is this one.
    FUserDAO->ClearSessionIDIf(AUserID, AToken);
  });
  TSessionCache::Forget();
}

bool TUserAPI::EndAllSessions(const std::string& AUserID) {
  const int32_t tid = GetTID();
  if (tid <= 0) return false;
  bool found = false;
  InRetriedTransaction([&] {
    int uid = 0;
    found = FUserDAO->GetUIDInTenant(AUserID, tid, uid);
    if (found) FUserDAO->EndAllSessions(uid);
  });
  TSessionCache::Forget();
  return found;
}

void TUserAPI::UpdateUser(const std::string& AUserID, const TNameValuePairs& ChangeList,
                          const TAuthorizeCallback& AAuthorizeCallback) {
  UpdateUser(AUserID, std::nullopt, ChangeList, AAuthorizeCallback);
}

void TUserAPI::UpdateUser(const std::string& AUserID, const std::optional<std::string>& ANewPassword,
                          const TNameValuePairs& ChangeList, const TAuthorizeCallback& AAuthorizeCallback) {
  if (ChangeList.empty() && !ANewPassword) return;
  // Everything that can be refused without the database is refused before anything is written.
  if (!ChangeList.empty()) {
    TValidate::ValidateDetails<EUserInvalidParameters>(StaticFields(), ChangeList);
    CheckReservedNames(ChangeList);
  }
  const int32_t tid = KelvoEntity::RequireTenantKey(*this);
  if (AAuthorizeCallback) AAuthorizeCallback(AUserID);
  TPasswordHash::THashed password;
  if (ANewPassword) password = OffConnection([&] { return TPasswordHash::Make(*ANewPassword); });
  // Password and fields in one transaction: a request that fails changes nothing.
  WithLockRetries([&] {
    FConnObj->StartTransaction();
    try {
      int uid = 0;
      if (!FUserDAO->GetUIDInTenant(AUserID, tid, uid))
        throw EUserNotFoundError(Format("User \"%0:s\" not found", {AUserID}));
      if (ANewPassword) FUserDAO->UpdateUserPassword(uid, password.FHash, password.FSalt);
      if (!ChangeList.empty()) {
        TNameValuePairs stored;
        if (FUserDAO->Detail(uid, stored)) {
          std::map<std::string, std::string> fields(stored.begin(), stored.end());
          std::vector<std::string> removed;
          for (const auto& [name, value] : ChangeList) {
            if (!value.empty()) {
              fields[name] = value;
            } else if (fields.erase(name)) {
              removed.push_back(name);
            }
          }
          KelvoEntity::CheckCustomFieldCount<EUserInvalidParameters>(fields.size());
          for (const auto& name : removed) FUserDAO->DeleteDetail(uid, name);
          FUserDAO->AddDetails(uid, TNameValuePairs(fields.begin(), fields.end()));
        } else {
          KelvoEntity::CheckCustomFieldCount<EUserInvalidParameters>(
              std::map<std::string, std::string>(ChangeList.begin(), ChangeList.end()).size());
          FUserDAO->AddDetails(uid, ChangeList);
        }
      }
      FConnObj->Commit();
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  });
}

void TUserAPI::UpdateUserPassword(const std::string& AUserID, const std::string& ANewPassword) {
  UpdateUser(AUserID, ANewPassword, {});
}

bool TUserAPI::GetUsers(const TQuery* QueryArgs, std::vector<TUserInfo>& UserList) {
  UserList.clear();
  // Without a tenant the statement would have no tenant condition: the users of every tenant.
  if (GetTID() <= 0) return false;
  std::string sql;
  TDBParams params;
  const int leading = BuildQuerySQL(QueryArgs, TUserDAO::UserEntityParams(), StaticFields(), {},
                                    TQueryWriterKind::Standard, sql, params);
  // The page and its users' fields in one statement, a row per field.
  auto ds = FUserDAO->PageWithDetails(sql, params, leading, StaticFields());
  std::map<int, size_t> index;  // UID -> position in UserList
  DAOGuard(&RaiseDAOError<EUserDAODVError>, [&] {
    for (; !ds->Eof(); ds->Next()) {
      auto [at, added] = index.emplace(ds->AsInteger("UID"), UserList.size());
      if (added) ReadUserColumns(*ds, UserList.emplace_back());
      if (!ds->IsNull("TNAME")) AddListedField(at->first, *ds, UserList[at->second]);
    }
  });
  for (auto& user : UserList) SortByName(user.Details);
  return !UserList.empty();
}

bool TUserAPI::GetUserDetailKeys(std::vector<std::string>& UserDetailKeys) {
  UserDetailKeys.clear();
  const int32_t tid = GetTID();
  if (tid <= 0) return false;
  return FUserDAO->GetDetailKeysOfTenant(tid, UserDetailKeys);
}

// ---------------------------------------------------------------------------------------------
// The pipeline's user helpers

namespace {

template <class F>
auto WithUserAPI(TConnectionObject* AConnection, const std::string& ATenantId, F&& f) {
  std::unique_ptr<TConnectionObject> own;
  if (!AConnection) {
    own = TServerAPIHelpers::CreateConnection();
    AConnection = own.get();
  }
  TUserAPI api(AConnection, ATenantId);
  return f(api);
}

}  // namespace

namespace {

struct TNotedSessionUser {
  std::string FUserID;
  std::string FTenantId;
};
thread_local TNotedSessionUser GNotedSessionUser;

}  // namespace

void NoteSessionUser(const std::string& AUserID, const std::string& ATenantId) {
  GNotedSessionUser = {AUserID, ATenantId};
}

bool TakeNotedSessionUser(const std::string& AUserID, const std::string& ATenantId) {
  const bool same = !AUserID.empty() && GNotedSessionUser.FUserID == AUserID && GNotedSessionUser.FTenantId == ATenantId;
  GNotedSessionUser = {};
  return same;
}

bool TIdentityHelpers::UserIDOfSession(TConnectionObject* AConnection, const std::string& ASessionToken,
                                        const std::string& ATenantId, std::string& AUserID) {
  NoteSessionUser({}, {});
  const bool found =
      WithUserAPI(AConnection, ATenantId, [&](TUserAPI& api) { return api.GetCurrentUser(ASessionToken, AUserID); });
  if (found) NoteSessionUser(AUserID, ATenantId);
  return found;
}

bool TIdentityHelpers::UserNameOfID(TConnectionObject* AConnection, const std::string& AUserID,
                                     const std::string& ATenantId, std::string& AUserName) {
  return WithUserAPI(AConnection, ATenantId, [&](TUserAPI& api) {
    TUserInfo info;
    if (!api.GetUserByID(AUserID, info)) return false;
    AUserName = info.UserName;
    return true;
  });
}
