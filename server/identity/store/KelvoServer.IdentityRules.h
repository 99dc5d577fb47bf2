// Rules of users and groups beyond those of every entity: a custom field never takes a name the
// user object's JSON already uses.
#pragma once

#include <string>

#include "data/entity/KelvoServer.EntityRules.h"

namespace KelvoIdentity {

/// Names that user objects carry besides their custom fields ("_id", "_meta", "sessionToken"),
/// compared ignoring case: a custom field of such a name would put a second member of that name
/// into replies, so a body member of such a name is never a custom field.
bool IsReservedUserMember(const std::string& AName);

}  // namespace KelvoIdentity
