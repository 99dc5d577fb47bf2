// What the request pipeline asks of identity: the user of a session, a user's name and groups,
// tenants. Each takes an optional connection object; without one it uses a connection of its
// own on `_RS_KELVO` for the one call. Defined by the units of the entities they call
// (TenantAPI, UserAPI, UserGroupAPI).
#pragma once

#include <string>
#include <vector>

#include "data/access/KelvoServer.BaseDAO.h"

class TIdentityHelpers {
 public:
  static bool UserIDOfSession(TConnectionObject* AConnection, const std::string& ASessionToken,
                              const std::string& ATenantId, std::string& AUserID);
  static bool UserNameOfID(TConnectionObject* AConnection, const std::string& AUserID, const std::string& ATenantId,
                           std::string& AUserName);
  static std::vector<std::string> GetGroupsByUser(TConnectionObject* AConnection, const std::string& AUserID,
                                                  const std::string& ATenantId);
  static bool ValidateTenant(TConnectionObject* AConnection, const std::string& ATenantId);
  static bool ValidateTenant(TConnectionObject* AConnection, const std::string& ATenantId,
                             const std::string& ATenantSecret);
  static std::string GetDefaultTenantId(TConnectionObject* AConnection);
  /// Forgets the kept default tenant id (the database was closed; tests).
  static void ResetDefaultTenantId();
  static bool IsUserBelongsToTenant(const std::string& AUserId, const std::string& ATenantId);
  static std::string GetTenantNameByTenantId(const std::string& ATenantId);
};
