#include "data/entity/KelvoServer.EntityRules.h"

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Config.h"

namespace KelvoEntity {

std::string NoTenantMessage() {
  return KelvoConfig().FServerTenants.FMultiTenantMode ? kNoTenantMultiTenant : kNoTenantSingleTenant;
}

int32_t RequireTenantKey(TBaseWithTenantAPI& AAPI) {
  const int32_t tid = AAPI.GetTID();
  if (tid <= 0) throw ENoTenantError(NoTenantMessage());
  return tid;
}

std::string TooManyCustomFieldsMessage(size_t ACount) {
  return Format(kTooManyCustomFields, {ACount, kMaxCustomFields});
}

}  // namespace KelvoEntity
