// Units of work that repeat their whole transaction after a lock conflict or a key taken
// meanwhile, a bounded number of times: every entity API of users, groups, installations and
// modules writes through these.
#pragma once

#include <chrono>
#include <exception>

#include "data/access/KelvoServer.BaseDAO.h"

namespace KelvoData {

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

}  // namespace KelvoData
