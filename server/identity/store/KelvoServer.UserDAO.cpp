/*
 * Runs the user store's SQL on the DAO's connection: the ADDUSER, DELETEUSER, LOGIN and
 * UPDATEPASSWORD procedures, the queries that resolve users by id, name, session token and tenant,
 * and the statements on USERSESSIONS for sessions with a recorded age. Direct SQL goes through
 * Guard and inherited TCommonDAO operations through Rethrow, so engine failures surface as
 * EUserDAODVError. Most lookups first check text arguments against column widths and answer with
 * no match, without querying, when a value cannot fit. SessionLogin, SetSessionID and
 * TouchTimedSession can open transactions of their own, each with its lock mode; the other
 * statements run in whatever transaction the connection is in.
 */
#include "identity/store/KelvoServer.UserDAO.h"

namespace {

// The raiser DAOGuard uses to turn an engine failure into this DAO's error class.
constexpr TDAOErrorRaiser kUserError = &RaiseDAOError<EUserDAODVError>;

// Runs `f` under DAOGuard with the user raiser and passes its result through; wraps every direct
// query, statement and procedure call here.
template <class F>
auto Guard(F&& f) -> decltype(f()) {
  return DAOGuard(kUserError, std::forward<F>(f));
}

// For the inherited TCommonDAO operations: their failures are re-raised as EUserDAODVError.
template <class F>
auto Rethrow(F&& f) -> decltype(f()) {
  return RethrowAs<EUserDAODVError>(std::forward<F>(f));
}

}  // namespace

namespace {
// Column widths: a longer text matches no row.
constexpr size_t kUserIdLength = 50;
constexpr size_t kUserNameLength = 255;
// For example, a 65-character token cannot equal any stored token, so a lookup with it returns no
// match without querying.
constexpr size_t kSessionIdLength = 64;
constexpr size_t kTenantIdLength = 100;
}  // namespace

TUserDAO::TUserDAO(TConnectionObject* AConnObj) : TCommonDAO(AConnObj, UserEntityParams()) {}

bool TUserDAO::AddUserSP(const std::string& AUserID, const std::string& AUserName, const std::string& APassword,
                         const std::string& ASalt, const std::string& ACreator, int ATID, int& AUID) {
  // Reset first, so a NULL result leaves 0 and the method reports false.
  AUID = 0;
  const TDBScalar result = Guard([&] {
    return Conn().ExecProcFunction("ADDUSER", {{"AUSERID", TDBScalar(AUserID)},
                                               {"AUSERNAME", TDBScalar(AUserName)},
                                               {"AHPASSWORD", TDBScalar(APassword)},
                                               {"ASALT", TDBScalar(ASalt)},
                                               {"ACREATOR", TDBScalar(ACreator)},
                                               {"ATID", TDBScalar(static_cast<int32_t>(ATID))},
                                               {"ACREATED", TDBScalar(TDBNull{})},
                                               {"ALASTMODIFIED", TDBScalar(TDBNull{})}});
  });
  // A NULL result keeps AUID at 0, and a key of 0 or below also counts as failure through the `>
  // 0` test.
  if (!std::holds_alternative<TDBNull>(result)) AUID = static_cast<int>(DBScalarToInt64(result));
  return AUID > 0;
}

bool TUserDAO::DeleteUserSP(int AUID) {
  return Guard([&] {
    // The procedure's scalar result, converted to bool, is the method's answer.
    return DBScalarToBool(Conn().ExecProcFunction("DELETEUSER", {{"AUID", TDBScalar(static_cast<int32_t>(AUID))}}));
  });
}

std::unique_ptr<TDataSet> TUserDAO::GetUserByID(const std::string& AUserID, const std::string& ATenantId) {
  // An overlong id or tenant id gives an empty data set, the same as an unknown user.
  if (!FitsColumn(AUserID, kUserIdLength) || !FitsColumn(ATenantId, kTenantIdLength)) return EmptyDataSet();
  return Guard([&] {
    // The columns a user's record is read from, not the tenant's as well, and his fields.
    static const std::string sql =
        "select USERS.UID, USERS.USERID, USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, USERS.LASTMODIFIED, "
        "USERS.CREATOR, USERS.TID, D.TNAME, " + ListedValueColumns("D.TVALUE") + " from USERS join TENANTS on "
        "TENANTS.TID = USERS.TID left join USERSDETAIL D on D.UID = USERS.UID where USERS.USERID = :userid and "
        "TENANTS.TENANTID = :tenantid";
    // The tenant is matched by its public TENANTID, so the same user id in another tenant yields
    // no rows.
    return Conn().Query(sql, {{"userid", TDBScalar(AUserID)}, {"tenantid", TDBScalar(ATenantId)}});
  });
}

bool TUserDAO::GetCurrentUser(const std::string& ASessionID, const std::string& ATenantID, std::string& AUserID) {
  // Cleared first so every false return leaves AUserID empty.
  AUserID.clear();
  // Every signed-out user holds the empty token: it is no session.
  if (ASessionID.empty()) return false;
  if (!FitsColumn(ASessionID, kSessionIdLength) || !FitsColumn(ATenantID, kTenantIdLength)) return false;
  return Guard([&] {
    auto ds = Conn().Query(
        "Select USERID From USERS  Inner Join Tenants ON Tenants.TID = USERS.TID Where SESSIONID = :sessionid And "
        "Tenants.TenantId=:tenantid",
        {{"sessionid", TDBScalar(ASessionID)}, {"tenantid", TDBScalar(ATenantID)}});
    // No row: the token belongs to no user of this tenant.
    if (ds->Eof()) return false;
    AUserID = ds->AsString("USERID");
    return true;
  });
}

bool TUserDAO::GetUIDFromUserID(const std::string& AUserID, int& AUID) {
  AUID = 0;
  if (!FitsColumn(AUserID, kUserIdLength)) return false;
  return Guard([&] {
    // Searches every tenant; GetUIDInTenant is the tenant-bound variant.
    auto ds = Conn().Query("Select UID From USERS Where USERID = :userid", {{"userid", TDBScalar(AUserID)}});
    if (ds->Eof()) return false;
    AUID = ds->AsInteger("UID");
    return true;
  });
}

bool TUserDAO::GetUIDInTenant(const std::string& AUserID, int ATID, int& AUID) {
  AUID = 0;
  if (!FitsColumn(AUserID, kUserIdLength)) return false;
  return Guard([&] {
    // Filters on the tenant key, so a user of another tenant gives false, like a missing one.
    auto ds = Conn().Query("Select UID From USERS Where USERID = :userid And TID = :tid",
                           {{"userid", TDBScalar(AUserID)}, {"tid", TDBScalar(static_cast<int32_t>(ATID))}});
    if (ds->Eof()) return false;
    AUID = ds->AsInteger("UID");
    return true;
  });
}

std::string TUserDAO::SessionLogin(const std::string& AUserid, const std::string& ASessionid) {
  return Guard([&] {
    const TDBParams params = {{"AUSERID", TDBScalar(AUserid)}, {"ASESSIONID", TDBScalar(ASessionid)}};
    // In the caller's unit of work when there is one, so that a sign-in is one transaction.
    // Otherwise a transaction of its own that waits for a row another sign-in holds, instead
    // of failing at once.
    TDBScalar result;
    // Joins the caller's transaction, so the sign-in commits or rolls back with the caller's other
    // writes.
    if (Conn().InTransaction()) {
      result = Conn().ExecProcFunction("LOGIN", params);
    } else {
      TFBTransaction transaction(Conn());
      // Wait mode: a row locked by another transaction is waited for instead of failing at once.
      transaction.Start(TFBLockWait::Wait);
      result = Conn().ExecProcFunction("LOGIN", params, &transaction);
      transaction.Commit();
    }
    // A NULL result becomes the empty string, the value of a user with no session.
    return std::holds_alternative<TDBNull>(result) ? std::string() : DBScalarToString(result);
  });
}

bool TUserDAO::ReadHashAndSession(int AUID, std::string& AHash, std::string& ASessionID) {
  return Guard([&] {
    auto ds = Conn().Query("Select HPASSWORD, SESSIONID From USERS Where UID = :uid",
                           {{"uid", TDBScalar(static_cast<int32_t>(AUID))}});
    if (ds->Eof()) return false;
    // NULL columns are read as empty strings so callers compare plain text.
    AHash = ds->IsNull("HPASSWORD") ? std::string() : ds->AsString("HPASSWORD");
    ASessionID = ds->IsNull("SESSIONID") ? std::string() : ds->AsString("SESSIONID");
    return true;
  });
}

void TUserDAO::SetSessionID(const std::string& AUserid, const std::string& ASessionid) {
  Guard([&] {
    // Always opens its own transaction with wait mode and commits it at once, so the new token is
    // stored when the method returns.
    TFBTransaction transaction(Conn());
    transaction.Start(TFBLockWait::Wait);
    Conn().Execute("Update USERS SET SESSIONID = :sessionid Where USERID = :userid",
                   {{"sessionid", TDBScalar(ASessionid)}, {"userid", TDBScalar(AUserid)}}, &transaction);
    transaction.Commit();
  });
}

void TUserDAO::UpdateUserPassword(int AUID, const std::string& APassword, const std::string& Asalt) {
  Guard([&] {
    Conn().ExecProc("UPDATEPASSWORD", {{"AUID", TDBScalar(static_cast<int32_t>(AUID))},
                                       {"AHPASSWORD", TDBScalar(APassword)},
                                       {"ASALT", TDBScalar(Asalt)}});
  });
}

bool TUserDAO::FindTimedSession(const std::string& AToken, const std::string& ATenantId, bool AOnlyCurrentToken,
                                TTimedSession& ASession) {
  // The empty token is rejected first, as in GetCurrentUser, since signed-out users hold it.
  if (AToken.empty() || !FitsColumn(AToken, kSessionIdLength) || !FitsColumn(ATenantId, kTenantIdLength)) return false;
  const std::string sql = std::string(
                              "Select USERS.USERID, S.STARTED, S.LASTUSED From USERSESSIONS S Inner Join USERS ON "
                              "USERS.UID = S.UID Inner Join Tenants ON Tenants.TID = USERS.TID Where S.TOKEN = :token "
                              "And Tenants.TenantId = :tenantid") +
                          (AOnlyCurrentToken ? " And USERS.SESSIONID = S.TOKEN" : "");
  return Guard([&] {
    auto ds = Conn().Query(sql, {{"token", TDBScalar(AToken)}, {"tenantid", TDBScalar(ATenantId)}});
    if (ds->Eof()) return false;
    // ASession is written only on a match; on false it keeps its prior contents.
    ASession = {ds->AsString("USERID"), ds->AsDateTime("STARTED"), ds->AsDateTime("LASTUSED")};
    return true;
  });
}

void TUserDAO::AddTimedSession(int AUID, const std::string& AToken, const TDBTimestamp& ANow) {
  Guard([&] {
    // A new session starts with STARTED and LASTUSED both at ANow.
    Conn().Execute("Insert Into USERSESSIONS (TOKEN, UID, STARTED, LASTUSED) Values (:token, :uid, :now, :now)",
                   {{"token", TDBScalar(AToken)}, {"uid", TDBScalar(static_cast<int32_t>(AUID))}, {"now", TDBScalar(ANow)}});
  });
}

void TUserDAO::AdoptSession(int AUID, const std::string& AToken, const TDBTimestamp& ANow) {
  // An empty or overlong token is silently ignored.
  if (AToken.empty() || !FitsColumn(AToken, kSessionIdLength)) return;
  Guard([&] {
    Conn().Execute(
        "Insert Into USERSESSIONS (TOKEN, UID, STARTED, LASTUSED) Select :token, :uid, :now, :now From RDB$DATABASE "
        "Where Not Exists (Select 1 From USERSESSIONS Where TOKEN = :token)",
        {{"token", TDBScalar(AToken)}, {"uid", TDBScalar(static_cast<int32_t>(AUID))}, {"now", TDBScalar(ANow)}});
  });
}

void TUserDAO::KeepNewestSessions(int AUID, int AKeep) {
  Guard([&] {
    const TDBParams uid = {{"uid", TDBScalar(static_cast<int32_t>(AUID))}};
    // Zero or a negative count deletes all the user's sessions in one statement.
    if (AKeep <= 0) {
      Conn().Execute("Delete From USERSESSIONS Where UID = :uid", uid);
      return;
    }
    // Newest first, ties ordered by TOKEN; with AKeep 2 and five sessions, indexes 0 and 1 stay
    // and 2 to 4 are deleted one by one.
    auto ds = Conn().Query("Select TOKEN From USERSESSIONS Where UID = :uid Order By STARTED Desc, TOKEN", uid);
    for (int index = 0; !ds->Eof(); ds->Next(), ++index)
      if (index >= AKeep) DeleteTimedSession(ds->AsString("TOKEN"));
  });
}

void TUserDAO::DeleteStaleSessions(int AUID, const TDBTimestamp& AStartedBefore, const TDBTimestamp& AUsedBefore) {
  Guard([&] {
    // Either test ends a session: too old since start, or idle since before AUsedBefore.
    Conn().Execute("Delete From USERSESSIONS Where UID = :uid And (STARTED < :started Or LASTUSED < :used)",
                   {{"uid", TDBScalar(static_cast<int32_t>(AUID))},
                    {"started", TDBScalar(AStartedBefore)},
                    {"used", TDBScalar(AUsedBefore)}});
  });
}

void TUserDAO::DeleteTimedSession(const std::string& AToken) {
  // An overlong token matches no row, so nothing is deleted.
  if (!FitsColumn(AToken, kSessionIdLength)) return;
  Guard([&] { Conn().Execute("Delete From USERSESSIONS Where TOKEN = :token", {{"token", TDBScalar(AToken)}}); });
}

bool TUserDAO::TouchTimedSession(const std::string& AToken, const TDBTimestamp& ANow) {
  try {
    Guard([&] {
      TFBTransaction transaction(Conn());
      // NoWait: a row held by another transaction raises a lock conflict at once, caught below as
      // false.
      transaction.Start(TFBLockWait::NoWait);
      // `LASTUSED < :now` keeps an equal or later recorded use from being moved back.
      Conn().Execute("Update USERSESSIONS Set LASTUSED = :now Where TOKEN = :token And LASTUSED < :now",
                     {{"now", TDBScalar(ANow)}, {"token", TDBScalar(AToken)}}, &transaction);
      transaction.Commit();
    });
    // True also when no row changed: unknown token or a use already recorded at or after ANow.
    return true;
  } catch (const EBaseDAODVDeadlockError&) {
    return false;
  }
}

void TUserDAO::ClearSessionIDIf(const std::string& AUserID, const std::string& AToken) {
  Guard([&] {
    // Matches only while the stored token is still AToken, so a newer sign-in's token survives.
    Conn().Execute("Update USERS Set SESSIONID = '' Where USERID = :userid And SESSIONID = :token",
                   {{"userid", TDBScalar(AUserID)}, {"token", TDBScalar(AToken)}});
  });
}

void TUserDAO::EndAllSessions(int AUID) {
  Guard([&] {
    const TDBParams uid = {{"uid", TDBScalar(static_cast<int32_t>(AUID))}};
    // Both statements share the caller's transaction: the one token is cleared and every recorded
    // session removed.
    Conn().Execute("Update USERS Set SESSIONID = '' Where UID = :uid", uid);
    Conn().Execute("Delete From USERSESSIONS Where UID = :uid", uid);
  });
}

void TUserDAO::RehashPassword(int AUID, const std::string& AOldHash, const std::string& ANewHash,
                              const std::string& ANewSalt) {
  Guard([&] {
    // When the hash is no longer AOldHash no row matches and nothing happens, without error.
    Conn().Execute("Update USERS Set HPASSWORD = :hash, SALT = :salt Where UID = :uid And HPASSWORD = :old",
                   {{"hash", TDBScalar(ANewHash)},
                    {"salt", TDBScalar(ANewSalt)},
                    {"uid", TDBScalar(static_cast<int32_t>(AUID))},
                    {"old", TDBScalar(AOldHash)}});
  });
}

std::unique_ptr<TDataSet> TUserDAO::UsersByName(const std::string& AUserName) {
  if (!FitsColumn(AUserName, kUserNameLength)) return EmptyDataSet();
  // The inherited lookup by USERNAME, across all tenants.
  return Rethrow([&] { return GetAllByStringIdentifier("USERS", "USERNAME", AUserName); });
}

std::unique_ptr<TDataSet> TUserDAO::UsersByNameWithDetails(const std::string& AUserName) {
  if (!FitsColumn(AUserName, kUserNameLength)) return EmptyDataSet();
  // One statement instead of the user's and then his fields': the user is the outer stream, his
  // fields are probed by their key index.
  static const std::string sql =
      "select U.UID, U.USERID, U.USERNAME, U.ISACTIVE, U.CREATED, U.LASTMODIFIED, U.CREATOR, U.TID, D.TNAME, " +
      ListedValueColumns("D.TVALUE") + " from USERS U left join USERSDETAIL D on D.UID = U.UID where U.USERNAME = :name";
  return Rethrow([&] { return GetAll(sql, {{"name", TDBScalar(AUserName)}}); });
}

std::optional<std::string> TUserDAO::ListedValue(int AUID, TDataSet& ADataSet) {
  return Rethrow([&] {
    // A nonzero LONGVALUE tells the shared reader the listed value is cut and must be read whole.
    return TCommonDAO::ListedValue(AUID, ADataSet.AsString("TNAME"), ADataSet.AsString("TVALUE"),
                                   ADataSet.AsInteger("LONGVALUE") != 0);
  });
}

bool TUserDAO::Detail(int AUID, TNameValuePairs& ADetails) {
  return Rethrow([&] { return GetDetail(AUID, ADetails); });
}

std::unique_ptr<TDataSet> TUserDAO::PageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                                    int ALeadingColumns, const std::vector<std::string>& AColumns) {
  return Rethrow([&] { return GetPageWithDetails(APageSQL, AParams, ALeadingColumns, AColumns); });
}

bool TUserDAO::DetailKeys(std::vector<std::string>& AKeys) {
  return Rethrow([&] { return GetDetailKeys(AKeys); });
}

void TUserDAO::AddDetails(int AUID, const TNameValuePairs& ADetails, bool AUpdateTime) {
  // The shared detail writer is given this entity's procedure name and key parameter.
  Rethrow([&] { AddDetailSP(AUID, "ADDUSERDETAIL", "AUID", ADetails, AUpdateTime); });
}

void TUserDAO::DeleteDetail(int AUID, const std::string& AName) {
  // The shared detail deleter is given this entity's procedure and parameter names.
  Rethrow([&] { DeleteDetailSP(AUID, AName, "DELETEUSERDETAIL", "AUID", "ATNAME"); });
}

