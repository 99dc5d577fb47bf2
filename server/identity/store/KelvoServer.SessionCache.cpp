#include "identity/store/KelvoServer.SessionCache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct TEntry {
  std::string FUserID;
  std::chrono::steady_clock::time_point FExpires;
};

// Enough for every client of a busy server within one second; beyond it the cache starts over
// rather than grow.
constexpr size_t kMaxEntries = 50000;

struct TStore {
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  std::atomic<uint64_t> FGeneration{0};
};

TStore& Store() {
  static TStore* store = new TStore;  // never destroyed: request threads may outlive statics
  return *store;
}

std::string KeyOf(const std::string& ATenantId, const std::string& AToken) { return ATenantId + '\n' + AToken; }

}  // namespace

bool TSessionCache::Find(const std::string& ATenantId, const std::string& AToken, std::string& AUserID) {
  if (AToken.empty()) return false;
  TStore& store = Store();
  std::lock_guard lock(store.FLock);
  const auto it = store.FEntries.find(KeyOf(ATenantId, AToken));
  if (it == store.FEntries.end()) return false;
  if (std::chrono::steady_clock::now() >= it->second.FExpires) {
    store.FEntries.erase(it);
    return false;
  }
  AUserID = it->second.FUserID;
  return true;
}

uint64_t TSessionCache::Generation() { return Store().FGeneration.load(); }

void TSessionCache::Put(const std::string& ATenantId, const std::string& AToken, const std::string& AUserID,
                        uint64_t AGeneration, std::chrono::milliseconds AValidFor) {
  if (AToken.empty() || AValidFor.count() <= 0) return;
  TStore& store = Store();
  std::lock_guard lock(store.FLock);
  // Checked under the lock that `Forget` takes: a lookup older than the last change is dropped.
  if (AGeneration != store.FGeneration.load()) return;
  if (store.FEntries.size() >= kMaxEntries) store.FEntries.clear();
  store.FEntries[KeyOf(ATenantId, AToken)] = {AUserID, std::chrono::steady_clock::now() + std::min(AValidFor, kLifetime)};
}

void TSessionCache::Forget() {
  TStore& store = Store();
  std::lock_guard lock(store.FLock);
  store.FGeneration.fetch_add(1);
  store.FEntries.clear();
}
