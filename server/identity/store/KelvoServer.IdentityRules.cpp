/*
 * Lowercases a copy of the name byte by byte, then matches it against three lowercase reserved
 * names.
 */
#include "identity/store/KelvoServer.IdentityRules.h"

namespace KelvoIdentity {

bool IsReservedUserMember(const std::string& AName) {
  std::string lower = AName;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "_id" || lower == "_meta" || lower == "sessiontoken";
}

}  // namespace KelvoIdentity
