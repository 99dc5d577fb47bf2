/*
 * Helpers of the retried transactions: a rollback that swallows its own failure, the test of which
 * DAO errors merit another attempt, and the counted random pause between attempts.
 */
#include "data/access/KelvoServer.Transactions.h"

#include <algorithm>
#include <thread>

#include "foundation/KelvoServer.Metrics.h"

namespace KelvoData {

void RollbackQuietly(TConnectionObject& AConnection) {
  try {
    if (AConnection.InTransaction()) AConnection.Rollback();
  } catch (const std::exception&) {
  }
}

bool IsRetryableDAOError(const std::exception& AError) {
  return dynamic_cast<const EBaseDAODVDeadlockError*>(&AError) ||
         dynamic_cast<const EBaseDAODVIntegrityViolationError*>(&AError);
}

void LockRetryPause(int AAttempt) {
  KelvoCount("kelvo_db_retries_total");
  unsigned char random = 0;
  CryptoRandomBytes(&random, 1);
  // Attempt 1 gives a ceiling of 4, attempt 3 gives 16, and attempt 6 onward is capped at 100; the
  // pause is 1 to ceiling milliseconds.
  const int ceiling = std::min(100, 2 << std::min(AAttempt, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + random % ceiling));
}

}  // namespace KelvoData
