// How long a session token lives and how many one user may hold, from `[Server.Sessions]`.
// With every setting off a user holds one token that lives until sign-out or the next sign-in.
#pragma once

#include <cstdint>
#include <optional>

#include "data/access/KelvoServer.DBTypes.h"

struct TSessionPolicy {
  /// Seconds a token is valid; 0 = no expiry.
  int64_t FLifetimeSeconds = 0;
  /// The lifetime counts from the last use rather than from the sign-in.
  bool FSliding = false;
  /// A sign-in adds a session instead of replacing the user's one token.
  bool FMultiple = false;
  /// With `FMultiple`: the most sessions of one user; a sign-in beyond ends the oldest.
  int FMaxPerUser = 10;

  static TSessionPolicy Current();

  /// Whether sessions get a row with their start and last use (USERSESSIONS); without a lifetime
  /// and with one token per user, the user's row holds all there is to know.
  bool RecordsSessions() const { return FLifetimeSeconds > 0 || FMultiple; }
  /// When a session started and last used at these times stops being valid; none without a
  /// lifetime.
  std::optional<TDBTimestamp> ExpiresAt(const TDBTimestamp& AStarted, const TDBTimestamp& ALastUsed) const;
  /// Whether a use at `ANow` is worth writing down: only sliding sessions renew, and a recorded
  /// use is renewed once per twentieth of the lifetime (at least a second), not on every request.
  bool ShouldRecordUse(const TDBTimestamp& ALastUsed, const TDBTimestamp& ANow) const;
  /// Sessions started (absolute lifetime) or last used (sliding) before this moment have expired.
  TDBTimestamp ExpiredBefore(const TDBTimestamp& ANow) const;
};
