// Rules every tenant-scoped entity shares (users, groups, installations, modules): a write needs
// a tenant, custom fields are limited in number, a request body in members; and the tenant
// settings they follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/access/KelvoServer.Transactions.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "foundation/KelvoServer.Config.h"

/// `[Server.Tenants]`: one tenant (the default) or many, named by each request. Handed over at
/// start as `KelvoSettings<TServerTenants>()`.
struct TServerTenants {
  bool FMultiTenantMode = false;
  std::string FDefaultTenantId;
  std::string FTenantIDCookieName = "TenantID";

  static TServerTenants Read(const TIniFile& AIni);
};

/// A write of a tenant-scoped entity without a tenant (no tenant headers in multi-tenant mode,
/// no active tenant in single-tenant mode). Nothing is ever stored under no tenant (TID -1):
/// no request of any tenant could reach it again.
class ENoTenantError : public EBaseAPIAuthenticateError {
 public:
  using EBaseAPIAuthenticateError::EBaseAPIAuthenticateError;
};

namespace KelvoEntity {

/// Most custom fields one entity may have.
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

/// The tenant key of `AAPI` for a write. @throws ENoTenantError when it has no tenant.
int32_t RequireTenantKey(TBaseWithTenantAPI& AAPI);

std::string TooManyCustomFieldsMessage(size_t ACount);

/// @throws E with kTooManyCustomFields when `ACount` is over the limit.
template <class E>
void CheckCustomFieldCount(size_t ACount) {
  if (ACount > kMaxCustomFields) throw E(TooManyCustomFieldsMessage(ACount));
}

}  // namespace KelvoEntity
