// Rules that users and groups share: a write needs a tenant, custom fields are limited in
// number and never take a name the object's JSON already uses, and a write repeats its whole
// transaction after a lock conflict, a bounded number of times.
#pragma once

#include <cstddef>
#include <chrono>
#include <string>

#include "data/entity/KelvoServer.BaseAPI.h"

/// A write of a tenant-scoped entity without a tenant (no tenant headers in multi-tenant mode,
/// no active tenant in single-tenant mode). Nothing is ever stored under no tenant (TID -1):
/// no request of any tenant could reach it again.
class ENoTenantError : public EBaseAPIAuthenticateError {
 public:
  using EBaseAPIAuthenticateError::EBaseAPIAuthenticateError;
};

namespace KelvoIdentity {

/// Most custom fields one user or group may have.
inline constexpr size_t kMaxCustomFields = 128;
/// Most members one request body object may have (custom fields, name, password, "users", ...).
inline constexpr size_t kMaxBodyMembers = 256;

/// Texts of the refusals, for the resources and the APIs alike.
inline constexpr const char* kNoTenantMultiTenant =
    "This request needs a tenant: send X-Vantrel-Tenant-Id and X-Vantrel-Tenant-Secret.";
inline constexpr const char* kNoTenantSingleTenant =
    "This request needs a tenant, and the server has no active tenant.";
inline constexpr const char* kTooManyBodyMembers = "Too many members in the request body: %d (at most %d).";
inline constexpr const char* kTooManyCustomFields = "Too many custom fields: the object would have %d (at most %d).";
inline constexpr const char* kReservedName = "\"%s\" is a reserved name and cannot be a custom field.";

/// The refusal text for a request without a tenant, by the configured tenant mode.
std::string NoTenantMessage();

/// Names that user objects carry besides their custom fields ("_id", "_meta", "sessionToken"),
/// compared ignoring case: a custom field of such a name would put a second member of that name
/// into replies, so a body member of such a name is never a custom field.
bool IsReservedUserMember(const std::string& AName);

/// The tenant key of `AAPI` for a write. @throws ENoTenantError when it has no tenant.
int32_t RequireTenantKey(TBaseWithTenantAPI& AAPI);

/// Runs one attempt of a unit of work per call of `AAttempt` (which starts, commits or rolls
/// back its own transaction); repeats it after a lock conflict or key violation at most
/// `kLockRetryAttempts` times, pausing a short random time between, then lets the last
/// failure through.
inline constexpr int kLockRetryAttempts = 8;
void LockRetryPause(int AAttempt);
bool IsRetryableDAOError(const std::exception& AError);

// An attempt that failed only after waiting this long waited for a row another transaction
// kept until the lock time-out (the engine then reports it as a deadlock): another attempt would
// only wait as long again. Conflicts found at once (an update conflict after the other
// transaction committed, a key taken meanwhile) go away on a new attempt.
inline constexpr std::chrono::seconds kWaitedOutLock{5};

template <class F>
void WithLockRetries(F&& AAttempt) {
  for (int attempt = 1;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    try {
      AAttempt();
      return;
    } catch (const EBaseDAODVError& e) {
      const bool waited_out = std::chrono::steady_clock::now() - start >= kWaitedOutLock;
      if (!IsRetryableDAOError(e) || waited_out || attempt >= kLockRetryAttempts) throw;
    }
    LockRetryPause(attempt);
  }
}

/// Rolls back the connection's transaction when one is open; a failure of the rollback itself is
/// swallowed, since the failure that led here is the one the caller needs.
void RollbackQuietly(TConnectionObject& AConnection);

/// Runs `AWork` in a transaction of `AConnection`: committed when it returns, rolled back when
/// it raises, and repeated after a lock conflict as `WithLockRetries` says.
template <class F>
void InRetriedTransaction(TConnectionObject& AConnection, F&& AWork) {
  WithLockRetries([&] {
    AConnection.StartTransaction();
    try {
      AWork();
      AConnection.Commit();
    } catch (...) {
      RollbackQuietly(AConnection);
      throw;
    }
  });
}

std::string TooManyCustomFieldsMessage(size_t ACount);

/// @throws E with kTooManyCustomFields when `ACount` is over the limit.
template <class E>
void CheckCustomFieldCount(size_t ACount) {
  if (ACount > kMaxCustomFields) throw E(TooManyCustomFieldsMessage(ACount));
}

}  // namespace KelvoIdentity
