/*
 * Derives expiry moments from microsecond timestamps: the lifetime in seconds is scaled by a
 * million and added to the sign-in or the last use.
 */
#include "identity/store/KelvoServer.SessionPolicy.h"

#include <algorithm>

#include "identity/store/KelvoServer.IdentitySettings.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

TDBTimestamp Plus(const TDBTimestamp& AAt, int64_t AMicroseconds) { return {AAt.FMicroseconds + AMicroseconds}; }

}  // namespace

TSessionPolicy TSessionPolicy::Current() {
  const TServerSessions& settings = KelvoSettings<TIdentitySettings>().FSessions;
  return {settings.FLifetime, settings.FSliding, settings.FMultiple, settings.FMaxPerUser};
}

std::optional<TDBTimestamp> TSessionPolicy::ExpiresAt(const TDBTimestamp& AStarted, const TDBTimestamp& ALastUsed) const {
  if (FLifetimeSeconds <= 0) return std::nullopt;
  // A lifetime of 3600 adds 3,600,000,000 µs to the last use if sliding, else to the start.
  return Plus(FSliding ? ALastUsed : AStarted, FLifetimeSeconds * kMicrosecondsPerSecond);
}

bool TSessionPolicy::ShouldRecordUse(const TDBTimestamp& ALastUsed, const TDBTimestamp& ANow) const {
  if (!FSliding || FLifetimeSeconds <= 0) return false;
  // A 3600-second lifetime gives a 180-second step; a 10-second one gives half a second, raised to
  // one.
  const int64_t step = std::max<int64_t>(kMicrosecondsPerSecond, FLifetimeSeconds * kMicrosecondsPerSecond / 20);
  return ANow.FMicroseconds - ALastUsed.FMicroseconds >= step;
}

TDBTimestamp TSessionPolicy::ExpiredBefore(const TDBTimestamp& ANow) const {
  // With a lifetime of 0 this returns ANow itself.
  return Plus(ANow, -FLifetimeSeconds * kMicrosecondsPerSecond);
}
