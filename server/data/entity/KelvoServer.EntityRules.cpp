/*
 * Reads the tenant settings from the INI file, with defaults equal to the struct's own. It also
 * applies the shared tenant rules: the refusal text follows the configured mode, and a write
 * either gets its tenant key or an ENoTenantError.
 */
#include "data/entity/KelvoServer.EntityRules.h"

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Config.h"

TServerTenants TServerTenants::Read(const TIniFile& AIni) {
  TServerTenants s;
  s.FMultiTenantMode = AIni.ReadBool("Server.Tenants", "MultiTenantMode", false);
  s.FDefaultTenantId = ReadSettingText(AIni, "Server.Tenants", "DefaultTenantId", "");
  s.FTenantIDCookieName = ReadSettingText(AIni, "Server.Tenants", "TenantIDCookieName", "TenantID");
  return s;
}

namespace KelvoEntity {

std::string NoTenantMessage() {
  return KelvoSettings<TServerTenants>().FMultiTenantMode ? kNoTenantMultiTenant : kNoTenantSingleTenant;
}

int32_t RequireTenantKey(TBaseWithTenantAPI& AAPI) {
  const int32_t tid = AAPI.GetTID();
  // Any key of zero or below is refused, not only -1.
  if (tid <= 0) throw ENoTenantError(NoTenantMessage());
  return tid;
}

std::string TooManyCustomFieldsMessage(size_t ACount) {
  return Format(kTooManyCustomFields, {ACount, kMaxCustomFields});
}

}  // namespace KelvoEntity
