// Sessions this process resolved a moment ago. A request with a session token would otherwise
// look the token up in the database every time, and most requests of a signed-in client come in
// quick succession.
//
// An entry lives one second at most (`kLifetime`), and never past the expiry of its session. A
// sign-in, sign-out or deletion made in this process forgets every entry at once; one made by
// another process sharing the database is seen here within that second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class TSessionCache {
 public:
  static constexpr std::chrono::milliseconds kLifetime{1000};

  /// The user of a session of a tenant resolved less than `kLifetime` ago, if any.
  static bool Find(const std::string& ATenantId, const std::string& AToken, std::string& AUserID);
  /// The count of `Forget` calls; read it before looking a session up in the database, and hand
  /// it to `Put`, so that a lookup that raced with a sign-out is not kept.
  static uint64_t Generation();
  /// `AValidFor`: how long the session stays valid from now; the entry lives no longer.
  static void Put(const std::string& ATenantId, const std::string& AToken, const std::string& AUserID,
                  uint64_t AGeneration, std::chrono::milliseconds AValidFor = kLifetime);
  /// After a change of sessions: no entry resolved before it is used again.
  static void Forget();
};
