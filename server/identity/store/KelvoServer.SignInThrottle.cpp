#include "identity/store/KelvoServer.SignInThrottle.h"

#include <algorithm>

#include "foundation/KelvoServer.Metrics.h"

namespace {

// Each failure after the first in a window is answered this much later than the one before,
// up to `kMaxPause`: slow enough to spoil guessing, short enough not to tie up a worker long.
constexpr std::chrono::milliseconds kPauseStep{250};
constexpr std::chrono::milliseconds kMaxPause{2000};

int64_t CeilSeconds(TSignInThrottle::TClock::duration ADuration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ADuration).count();
  return std::max<int64_t>(1, (ms + 999) / 1000);
}

bool SameSettings(const TSignInThrottleSettings& a, const TSignInThrottleSettings& b) {
  return a.FMaxFailuresPerUser == b.FMaxFailuresPerUser && a.FMaxFailuresPerAddress == b.FMaxFailuresPerAddress &&
         a.FWindow == b.FWindow;
}

// The text as a database comparison of padded strings sees it: trailing blanks do not count.
std::string WithoutTrailingBlanks(const std::string& AText) {
  const auto last = AText.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : AText.substr(0, last + 1);
}

}  // namespace

std::string TSignInThrottle::UserKey(const std::string& ATenantId, const std::string& AUserName,
                                     size_t AMaxNameBytes) {
  return WithoutTrailingBlanks(ATenantId) + '\n' + WithoutTrailingBlanks(AUserName).substr(0, AMaxNameBytes);
}

TSignInThrottle& TSignInThrottle::Instance() {
  // Made anew when the settings were handed over anew (tests start several servers). The one it replaces
  // is kept alive: an attempt under way may still hold it.
  static std::mutex lock;
  static TSignInThrottle* instance = nullptr;
  const TSignInThrottleSettings& settings = KelvoSettings<TIdentitySettings>().FSignInThrottle;
  std::lock_guard guard(lock);
  if (!instance || !SameSettings(instance->FSettings, settings)) instance = new TSignInThrottle(settings);
  return *instance;
}

TSignInThrottle::TSignInThrottle(const TSignInThrottleSettings& ASettings) : FSettings(ASettings) {}

int64_t TSignInThrottle::WaitFor(TStates& AStates, const std::string& AKey, int AMax, TClock::time_point ANow) {
  if (AMax <= 0 || AKey.empty()) return 0;
  const auto it = AStates.find(AKey);
  if (it == AStates.end()) return 0;
  TState& state = it->second;
  if (ANow < state.FLockedUntil) return CeilSeconds(state.FLockedUntil - ANow);
  const auto window = std::chrono::seconds(FSettings.FWindow);
  if (state.FFailures > 0 && (state.FLockedUntil != TClock::time_point{} || ANow - state.FWindowStart >= window)) {
    state.FFailures = 0;  // the lock or the window has run out
    state.FLockedUntil = {};
  }
  // The attempts under way could use up what is left: wait for them.
  return state.FFailures + state.FInFlight >= AMax ? 1 : 0;
}

int64_t TSignInThrottle::Begin(const std::string& AUserKey, const std::string& AAddress, TClock::time_point ANow) {
  if (!Enabled()) return 0;
  std::lock_guard guard(FLock);
  const int64_t wait = std::max(WaitFor(FUsers, AUserKey, FSettings.FMaxFailuresPerUser, ANow),
                                WaitFor(FAddresses, AAddress, FSettings.FMaxFailuresPerAddress, ANow));
  if (wait > 0) return wait;
  auto reserve = [&](TStates& states, const std::string& key, int max) {
    if (max <= 0 || key.empty()) return;
    if (states.size() >= kMaxKeys && !states.count(key)) MakeRoom(states, ANow);
    if (states.size() >= kMaxKeys && !states.count(key)) return;  // every kept key is locked or busy
    ++states[key].FInFlight;
  };
  reserve(FUsers, AUserKey, FSettings.FMaxFailuresPerUser);
  reserve(FAddresses, AAddress, FSettings.FMaxFailuresPerAddress);
  return 0;
}

void TSignInThrottle::Release(TStates& AStates, const std::string& AKey) {
  const auto it = AStates.find(AKey);
  if (it != AStates.end() && it->second.FInFlight > 0) --it->second.FInFlight;
}

int TSignInThrottle::RecordFailure(TStates& AStates, const std::string& AKey, int AMax, TClock::time_point ANow) {
  const auto it = AStates.find(AKey);
  if (AMax <= 0 || it == AStates.end()) return 0;
  TState& state = it->second;
  if (state.FFailures == 0 || ANow - state.FWindowStart >= std::chrono::seconds(FSettings.FWindow)) {
    state.FFailures = 0;
    state.FWindowStart = ANow;
  }
  if (++state.FFailures >= AMax) state.FLockedUntil = ANow + std::chrono::seconds(FSettings.FWindow);
  return state.FFailures;
}

std::chrono::milliseconds TSignInThrottle::Finish(const std::string& AUserKey, const std::string& AAddress,
                                                  bool ASucceeded, TClock::time_point ANow) {
  if (!Enabled()) return {};
  std::lock_guard guard(FLock);
  Release(FUsers, AUserKey);
  Release(FAddresses, AAddress);
  if (ASucceeded) {
    const auto it = FUsers.find(AUserKey);
    if (it != FUsers.end() && it->second.FInFlight == 0) FUsers.erase(it);
    else if (it != FUsers.end()) it->second.FFailures = 0;
    return {};
  }
  const int failures = std::max(RecordFailure(FUsers, AUserKey, FSettings.FMaxFailuresPerUser, ANow),
                                RecordFailure(FAddresses, AAddress, FSettings.FMaxFailuresPerAddress, ANow));
  return std::min(kMaxPause, kPauseStep * std::max(0, failures - 1));
}

void TSignInThrottle::Cancel(const std::string& AUserKey, const std::string& AAddress) {
  if (!Enabled()) return;
  std::lock_guard guard(FLock);
  Release(FUsers, AUserKey);
  Release(FAddresses, AAddress);
}

TSignInThrottle::TAttempt::TAttempt(TSignInThrottle& AThrottle, std::string AUserKey, std::string AAddress)
    : FThrottle(AThrottle), FUserKey(std::move(AUserKey)), FAddress(std::move(AAddress)) {
  FRetryAfter = FThrottle.Begin(FUserKey, FAddress);
  FOpen = FRetryAfter == 0;
  if (!FOpen) KelvoCount("kelvo_signin_lockouts_total");
}

TSignInThrottle::TAttempt::~TAttempt() {
  if (FOpen) FThrottle.Cancel(FUserKey, FAddress);
}

void TSignInThrottle::TAttempt::Succeeded() {
  if (!FOpen) return;
  FOpen = false;
  FThrottle.Finish(FUserKey, FAddress, true);
}

std::chrono::milliseconds TSignInThrottle::TAttempt::Failed() {
  if (!FOpen) return {};
  FOpen = false;
  KelvoCount("kelvo_signin_failures_total");
  return FThrottle.Finish(FUserKey, FAddress, false);
}

void TSignInThrottle::MakeRoom(TStates& AStates, TClock::time_point ANow) {
  const auto window = std::chrono::seconds(FSettings.FWindow);
  std::erase_if(AStates, [&](const auto& entry) {
    const TState& s = entry.second;
    return s.FInFlight == 0 && ANow >= s.FLockedUntil && ANow - s.FWindowStart >= window;
  });
  if (AStates.size() < kMaxKeys) return;
  // Still full: forget counts that have not locked anything yet rather than refuse new keys.
  std::erase_if(AStates, [&](const auto& entry) { return entry.second.FInFlight == 0 && ANow >= entry.second.FLockedUntil; });
}
