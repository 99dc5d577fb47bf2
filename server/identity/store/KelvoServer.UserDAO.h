// SQL of the user store: the user procedures, the session-token statements and the reads by
// id, session and name.
#pragma once

#include <memory>
#include <string>

#include "data/access/KelvoServer.BaseDAO.h"

/// Every operation translates engine failures with `EUserDAODVError` (or the lock-conflict and
/// key-violation classes, which callers retry on).
class TUserDAO : public TCommonDAO {
 public:
  explicit TUserDAO(TConnectionObject* AConnObj);

  static TEntityParams UserEntityParams() { return {"USERS", "USERSDETAIL", "UID", "UID"}; }

  /// `APassword` is the hash. True with the new key in `AUID`; false when the name is taken.
  bool AddUserSP(const std::string& AUserID, const std::string& AUserName, const std::string& APassword,
                 const std::string& ASalt, const std::string& ACreator, int ATID, int& AUID);
  bool DeleteUserSP(int AUID);
  /// The user with that public id in the tenant, with his custom fields: a row per field (TNAME,
  /// and TVALUE and LONGVALUE as `ListedValueColumns` gives them), or one row with TNAME null
  /// for a user without any.
  std::unique_ptr<TDataSet> GetUserByID(const std::string& AUserID, const std::string& ATenantId);
  bool GetCurrentUser(const std::string& ASessionID, const std::string& ATenantID, std::string& AUserID);
  bool GetUIDFromUserID(const std::string& AUserID, int& AUID);
  /// As `GetUIDFromUserID`, among the users of the tenant with key `ATID` only: a user of
  /// another tenant is as unknown as one that does not exist.
  bool GetUIDInTenant(const std::string& AUserID, int ATID, int& AUID);
  /// Runs LOGIN in a "nowait" transaction of its own, so a concurrent sign-in of the same user
  /// fails at once (and is retried) instead of queueing on the row. Returns the stored token.
  std::string SessionLogin(const std::string& AUserid, const std::string& ASessionid);
  /// The stored password hash and the current token of the user with key `AUID` (each empty when
  /// NULL); false when there is no such user.
  bool ReadHashAndSession(int AUID, std::string& AHash, std::string& ASessionID);
  void SetSessionID(const std::string& AUserid, const std::string& ASessionid);
  void UpdateUserPassword(int AUID, const std::string& APassword, const std::string& Asalt);

  // Sessions with a recorded age (table USERSESSIONS), kept when sessions expire or a user may
  // hold several. Each runs in the caller's transaction when there is one.

  /// A session row of the token, joined with its user in the tenant. With `AOnlyCurrentToken`
  /// the token must also be the user's one token (USERS.SESSIONID).
  struct TTimedSession {
    std::string FUserID;
    TDBTimestamp FStarted;
    TDBTimestamp FLastUsed;
  };
  bool FindTimedSession(const std::string& AToken, const std::string& ATenantId, bool AOnlyCurrentToken,
                        TTimedSession& ASession);
  void AddTimedSession(int AUID, const std::string& AToken, const TDBTimestamp& ANow);
  /// As `AddTimedSession`, unless the token has its row already.
  void AdoptSession(int AUID, const std::string& AToken, const TDBTimestamp& ANow);
  /// Ends every session of the user but the `AKeep` newest; `AKeep` 0 ends them all.
  void KeepNewestSessions(int AUID, int AKeep);
  /// Ends the user's sessions started before `AStartedBefore` and those unused since `AUsedBefore`.
  void DeleteStaleSessions(int AUID, const TDBTimestamp& AStartedBefore, const TDBTimestamp& AUsedBefore);
  void DeleteTimedSession(const std::string& AToken);
  /// Records a use of the session, in a "nowait" transaction of its own: a row another request
  /// holds is left as it is (false), the next use records it.
  bool TouchTimedSession(const std::string& AToken, const TDBTimestamp& ANow);
  /// Clears the user's one token when it is `AToken` (ending another session leaves it).
  void ClearSessionIDIf(const std::string& AUserID, const std::string& AToken);
  /// Ends every session of the user: his one token and every recorded session.
  void EndAllSessions(int AUID);
  /// Replaces a password hash by another of the same password, when it is still `AOldHash` (a
  /// password change in the meantime wins). Unlike a password change it is no change of the
  /// user: the modification time stays.
  void RehashPassword(int AUID, const std::string& AOldHash, const std::string& ANewHash, const std::string& ANewSalt);

  // The inherited operations with this DAO's error class.
  std::unique_ptr<TDataSet> UsersByName(const std::string& AUserName);
  /// The users of every tenant with that name, each with his custom fields, as `GetUserByID`
  /// gives them.
  std::unique_ptr<TDataSet> UsersByNameWithDetails(const std::string& AUserName);
  bool Detail(int AUID, TNameValuePairs& ADetails);
  /// The value of the current row's custom field of user `AUID` (of `GetUserByID`,
  /// `UsersByNameWithDetails` or `PageWithDetails`), read whole when the row has it cut;
  /// nothing when that field is gone since.
  std::optional<std::string> ListedValue(int AUID, TDataSet& ADataSet);
  /// A page of users with their custom fields (see `TCommonDAO::GetPageWithDetails`).
  std::unique_ptr<TDataSet> PageWithDetails(const std::string& APageSQL, const TDBParams& AParams, int ALeadingColumns,
                                            const std::vector<std::string>& AColumns);
  bool DetailKeys(std::vector<std::string>& AKeys);
  /// Stores the pairs; `AUpdateTime` also moves the user's LASTMODIFIED (every change does, the
  /// fields a user is created with do not).
  void AddDetails(int AUID, const TNameValuePairs& ADetails, bool AUpdateTime = true);
  void DeleteDetail(int AUID, const std::string& AName);
};
