// Throttling of failed sign-ins, per user name and per client address, so that passwords cannot
// be guessed at the full request rate.
//
// Failures are counted per key (a tenant's user name, a client address) in a window that starts
// with the key's first failure. Each further failure is answered a little later; once a key has
// `MaxFailures` failures it is locked for a whole window: every attempt is refused at once (429
// with Retry-After), the right password included. A successful sign-in clears the user name's
// count; an address's count only runs out with its window, so that signing in to an account of
// one's own between guesses does not clear it. Attempts under way count against the limit, so
// many connections at once get no more tries than one.
//
// The counts live in this process: every Apache child counts for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "identity/store/KelvoServer.IdentitySettings.h"

class TSignInThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  /// The one throttle of the process, following `[Server.SignInThrottle]`.
  static TSignInThrottle& Instance();

  explicit TSignInThrottle(const TSignInThrottleSettings& ASettings);

  /// Seconds to wait before `AUserKey` or `AAddress` may try again; 0 when the attempt may go
  /// ahead, and then it holds its place until `Finish` is called for it with the same keys. An
  /// empty key is not counted.
  int64_t Begin(const std::string& AUserKey, const std::string& AAddress, TClock::time_point ANow = TClock::now());
  /// Ends an attempt that `Begin` let through. Returns how long to pause before answering a
  /// failure (zero after a success or a first failure).
  std::chrono::milliseconds Finish(const std::string& AUserKey, const std::string& AAddress, bool ASucceeded,
                                   TClock::time_point ANow = TClock::now());

  /// Ends an attempt that `Begin` let through without counting it (the server, not the
  /// password, failed).
  void Cancel(const std::string& AUserKey, const std::string& AAddress);

  /// One attempt from `Begin` to its outcome; an attempt left without one is cancelled.
  class TAttempt {
   public:
    TAttempt(TSignInThrottle& AThrottle, std::string AUserKey, std::string AAddress);
    ~TAttempt();
    TAttempt(const TAttempt&) = delete;
    TAttempt& operator=(const TAttempt&) = delete;
    /// Seconds to wait before trying again; 0 when this attempt may go ahead.
    int64_t RetryAfter() const { return FRetryAfter; }
    void Succeeded();
    /// The pause before answering the failure.
    std::chrono::milliseconds Failed();

   private:
    TSignInThrottle& FThrottle;
    std::string FUserKey;
    std::string FAddress;
    int64_t FRetryAfter = 0;
    bool FOpen = false;
  };

  /// The key that counts a user name of a tenant: both as the database matches them, which
  /// ignores trailing blanks, so that "ann " and "ann" (or tenant "T1 " and "T1") are one key.
  /// A name longer than `AMaxNameBytes` counts by its beginning.
  static std::string UserKey(const std::string& ATenantId, const std::string& AUserName, size_t AMaxNameBytes);

  bool Enabled() const { return FSettings.FMaxFailuresPerUser > 0 || FSettings.FMaxFailuresPerAddress > 0; }

  /// Most keys of each kind kept; beyond, keys that are neither locked nor in use are dropped.
  static constexpr size_t kMaxKeys = 100000;

 private:
  struct TState {
    int FFailures = 0;
    int FInFlight = 0;
    TClock::time_point FWindowStart;
    TClock::time_point FLockedUntil;
  };
  using TStates = std::unordered_map<std::string, TState>;

  int64_t WaitFor(TStates& AStates, const std::string& AKey, int AMax, TClock::time_point ANow);
  int RecordFailure(TStates& AStates, const std::string& AKey, int AMax, TClock::time_point ANow);
  void Release(TStates& AStates, const std::string& AKey);
  void MakeRoom(TStates& AStates, TClock::time_point ANow);

  TSignInThrottleSettings FSettings;
  std::mutex FLock;
  TStates FUsers;
  TStates FAddresses;
};
