// Users and sessions: adding users with their custom fields, signing in and out, the session
// lookup the request pipeline relies on, custom-field and password changes, deletion and lists.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/entity/KelvoServer.BaseAPI.h"
#include "data/query/Kelvo.QueryTypes.h"
#include "identity/store/KelvoServer.IdentityRules.h"
#include "identity/store/KelvoServer.SessionPolicy.h"
#include "identity/store/KelvoServer.UserDAO.h"

class EUserNotFoundError : public EBaseAPINotFoundError {
 public:
  using EBaseAPINotFoundError::EBaseAPINotFoundError;
};
class EUserDuplicateError : public EBaseAPIDuplicateError {
 public:
  using EBaseAPIDuplicateError::EBaseAPIDuplicateError;
};
class EUserAuthenticateError : public EBaseAPIAuthenticateError {
 public:
  using EBaseAPIAuthenticateError::EBaseAPIAuthenticateError;
};
class EUserInvalidParameters : public EBaseAPIInvalidParametersError {
 public:
  using EBaseAPIInvalidParametersError::EBaseAPIInvalidParametersError;
};

struct TUserInfo {
  std::string UserID;
  std::string UserName;
  bool Active = false;
  TDBTimestamp Created;
  TDBTimestamp LastModified;
  std::string Creator;
  int32_t TID = 0;
  TNameValuePairs Details;
};

/// Remembers, for the calling thread, the user that a session token of a tenant resolved to, so
/// that the pipeline's next question "does this user belong to this tenant?" is answered
/// without asking the database again: the session lookup already joined user and tenant.
void NoteSessionUser(const std::string& AUserID, const std::string& ATenantId);
/// True (once) when the thread's last session lookup resolved exactly this user in this tenant.
bool TakeNotedSessionUser(const std::string& AUserID, const std::string& ATenantId);

/// Tenant-scoped: every operation works in the tenant given at construction. Without a tenant
/// (its key is -1) writes raise `ENoTenantError` and reads find nothing.
class TUserAPI : public TBaseWithTenantAPI {
 public:
  struct TCredentials {
    std::string FUserName;
    std::string FPassword;
  };
  struct TMeta {
    std::string FUserID;
    std::string FCreator;
  };
  /// Called with a user id before that user is changed or deleted; raises to refuse.
  using TAuthorizeCallback = std::function<void(const std::string& AUserID)>;

  /// Writers retry their whole transaction after a lock conflict this many times at most,
  /// then the conflict is reported: no request may spin forever on a busy row.
  static constexpr int KLockRetryAttempts = KelvoData::kLockRetryAttempts;

  TUserAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId);
  ~TUserAPI() override;

  static std::string NewUserID(const TCredentials& ACredentials = {});
  /// @throws EUserDuplicateError, EUserInvalidParameters (bad, reserved or too many custom
  /// fields), ENoTenantError; a failed add leaves nothing behind.
  void AddUser(const TCredentials& ACredentials, const TMeta& AMeta, const TNameValuePairs& ADetails);
  /// False when the tenant has no user with that id. @throws ENoTenantError.
  bool DeleteUser(const std::string& AUserID, const TAuthorizeCallback& AAuthorizeCallback = {});
  bool GetCurrentUser(const std::string& ASessionID, std::string& AUserID);
  bool GetUserByID(const std::string& AUserID, TUserInfo& AUserInfo);
  bool GetUserByName(const std::string& AUserName, TUserInfo& AUserInfo);
  /// @throws EUserNotFoundError, EUserAuthenticateError.
  void Login(const TCredentials& ACredentials, std::string& AUserID, std::string& ASessionID);
  void Logout(const std::string& AUserID);
  /// Ends the session of `AToken`: with several sessions per user only that one, otherwise the
  /// user's one token.
  void EndSession(const std::string& AUserID, const std::string& AToken);
  /// Ends every session of the user. False when the tenant has no user with that id.
  bool EndAllSessions(const std::string& AUserID);
  void UpdateUser(const std::string& AUserID, const TNameValuePairs& ChangeList,
                  const TAuthorizeCallback& AAuthorizeCallback = {});
  /// Changes the password (when one is given) and the custom fields in one transaction: a call
  /// that fails changes nothing. The callback runs once before anything changes, and only when
  /// there is something to change.
  /// @throws EUserNotFoundError (no such user in this tenant), EUserInvalidParameters,
  /// ENoTenantError.
  void UpdateUser(const std::string& AUserID, const std::optional<std::string>& ANewPassword,
                  const TNameValuePairs& ChangeList, const TAuthorizeCallback& AAuthorizeCallback = {});
  void UpdateUserPassword(const std::string& AUserID, const std::string& ANewPassword);
  bool GetUsers(const TQuery* QueryArgs, std::vector<TUserInfo>& UserList);
  /// Custom-field names of the users of this tenant, ascending; none without a tenant.
  bool GetUserDetailKeys(std::vector<std::string>& UserDetailKeys);

  static const std::vector<std::string>& StaticFields();

  /// Pause before the given retry (1-based): short, growing, randomised so that competing
  /// requests do not collide again in step.
  static void LockRetryPause(int AAttempt);

 private:
  /// A user and his custom fields from the rows of a statement that joins them (a row per field,
  /// TNAME null for a user without any), starting at the user's first row.
  void ReadUser(TDataSet& ADataSet, TUserInfo& AUserInfo);
  /// The custom field of the current row of a statement that lists fields (`TUserDAO::ListedValue`).
  void AddListedField(int AUID, TDataSet& ADataSet, TUserInfo& AUserInfo);
  /// A user's row alone (lists read the fields of a whole page at once).
  void ReadUserColumns(TDataSet& ADataSet, TUserInfo& AUserInfo);
  void RollbackQuietly();
  /// Runs `AWork` in a transaction committed at its end, rolled back on failure, and repeated
  /// after a lock conflict (see `KelvoData::WithLockRetries`).
  template <class F>
  void InRetriedTransaction(F&& AWork);
  /// Runs a password hash with the connection's attachment back in its pool.
  template <class F>
  auto OffConnection(F&& AHash);
  /// The session lookup when sessions have a recorded age (see `TSessionPolicy`).
  bool GetTimedSessionUser(const std::string& ASessionID, const TSessionPolicy& APolicy, std::string& AUserID);
  /// Moves the cursor of users found by name to the first of the tenant with key `ATID`; false
  /// (at the end) when the tenant has none.
  static bool FindUserOfTenant(TDataSet& ADataSet, int32_t ATID);
  /// The user a password was checked for, as his row read then.
  struct TCheckedUser {
    int FUID = 0;
    std::string FUserID;
    /// The stored hash the password matched.
    std::string FHash;
  };
  /// Checks the password against the stored hash of the user in the tenant.
  /// @throws EUserNotFoundError, EUserAuthenticateError.
  TCheckedUser CheckPassword(const TCredentials& ACredentials, int32_t ATID);
  /// As `CheckPassword`, against the user's row at the cursor. Returns the stored hash.
  static std::string CheckPasswordOfRow(TDataSet& AUser, const TCredentials& ACredentials);
  /// Writes the sign-in of a checked user in a transaction shared with the sign-ins of other
  /// requests (see `KelvoData::TCommitGroup`). False, having written nothing, when it could not:
  /// the user's row changed since the check, or the shared transaction failed.
  bool SignInWithOthers(const TCheckedUser& AUser, const TSessionPolicy& APolicy, std::string& ASessionID);
  /// Writes down a new session of the user at sign-in and ends those the policy retires.
  /// `APreviousToken`: the user's one token before this sign-in.
  static void RecordSession(TUserDAO& ADAO, int AUID, const std::string& ASessionID, const std::string& APreviousToken,
                            const TSessionPolicy& APolicy);
  static std::mutex& SignInTurn(int32_t ATID, const std::string& AUserName);

  std::unique_ptr<TUserDAO> FUserDAO;
};
