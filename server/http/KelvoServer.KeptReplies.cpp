/*
 * Keeps reply texts by key for at most one second each, under a byte cap, behind one mutex. Find
 * misses, and drops, any entry whose change count differs from the current one or whose age has
 * passed the lifetime. Keep stores a text with a stamp that the caller took through Now before
 * reading.
 */
#include "http/KelvoServer.KeptReplies.h"

#include "foundation/KelvoServer.ChangeCount.h"

TKeptReplies::TStamp TKeptReplies::Now() { return {TChangeCount::Current(), TClock::now()}; }

std::optional<std::string> TKeptReplies::Find(const std::string& AKey) {
  std::lock_guard lock(FLock);
  auto it = FReplies.find(AKey);
  if (it == FReplies.end()) return std::nullopt;
  const TStamp& stamp = it->second.FStamp;
  if (stamp.FChanges != TChangeCount::Current() || TClock::now() - stamp.FMade > kLifetime) {
    Forget(it);
    return std::nullopt;
  }
  return it->second.FText;
}

void TKeptReplies::Keep(const std::string& AKey, std::string AText, const TStamp& AStamp) {
  if (AText.size() > FMaxBytes) return;
  std::lock_guard lock(FLock);
  // Bounded: when full, the kept replies are dropped together; they are cheap to read again.
  if (FBytes + AText.size() > FMaxBytes) {
    FReplies.clear();
    FBytes = 0;
  }
  auto [it, added] = FReplies.try_emplace(AKey);
  // On a replaced key, the old text's size is taken off first. FBytes then stays the sum of the
  // kept texts' sizes.
  if (!added) FBytes -= it->second.FText.size();
  FBytes += AText.size();
  it->second = {std::move(AText), AStamp};
}

void TKeptReplies::Forget(std::unordered_map<std::string, TReply>::iterator AIt) {
  FBytes -= AIt->second.FText.size();
  FReplies.erase(AIt);
}
