#include "identity/store/KelvoServer.IdentityRules.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/KelvoServerAPI.Format.h"

namespace KelvoIdentity {

std::string NoTenantMessage() {
  return KelvoConfig().FServerTenants.FMultiTenantMode ? kNoTenantMultiTenant : kNoTenantSingleTenant;
}

bool IsReservedUserMember(const std::string& AName) {
  std::string lower = AName;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "_id" || lower == "_meta" || lower == "sessiontoken";
}

int32_t RequireTenantKey(TBaseWithTenantAPI& AAPI) {
  const int32_t tid = AAPI.GetTID();
  if (tid <= 0) throw ENoTenantError(NoTenantMessage());
  return tid;
}

void RollbackQuietly(TConnectionObject& AConnection) {
  try {
    if (AConnection.InTransaction()) AConnection.Rollback();
  } catch (const std::exception&) {
  }
}

std::string TooManyCustomFieldsMessage(size_t ACount) {
  return Format(kTooManyCustomFields, {ACount, kMaxCustomFields});
}

bool IsRetryableDAOError(const std::exception& AError) {
  return dynamic_cast<const EBaseDAODVDeadlockError*>(&AError) ||
         dynamic_cast<const EBaseDAODVIntegrityViolationError*>(&AError);
}

void LockRetryPause(int AAttempt) {
  unsigned char random = 0;
  CryptoRandomBytes(&random, 1);
  const int ceiling = std::min(100, 2 << std::min(AAttempt, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + random % ceiling));
}

}  // namespace KelvoIdentity
