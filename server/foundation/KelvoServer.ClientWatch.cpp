#include "foundation/KelvoServer.ClientWatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// A request is looked at only once it has run this long: most requests end sooner, and the
// look costs a system call.
constexpr auto kGrace = std::chrono::milliseconds(100);
constexpr auto kInterval = std::chrono::milliseconds(100);

struct TWatchedRequest {
  std::mutex FLock;  // held while the stop runs, so the statement outlives it
  TClientWatch::TClientGone FClientGone;
  TClientWatch::TStop FStop;
  TClock::time_point FStarted = TClock::now();
  std::atomic<bool> FStopped{false};
};

thread_local TWatchedRequest* tCurrent = nullptr;
std::atomic<long> gStopped{0};

class TWatcher {
 public:
  static TWatcher& Instance() {
    // Never destroyed: the thread may still run while the process ends.
    static TWatcher* watcher = new TWatcher();
    return *watcher;
  }

  void Add(TWatchedRequest* ARequest) {
    std::lock_guard lock(FLock);
    FRequests.insert(ARequest);
    if (!FStarted) {
      FStarted = true;
      std::thread([this] { Loop(); }).detach();
    }
  }

  void Remove(TWatchedRequest* ARequest) {
    std::lock_guard lock(FLock);
    FRequests.erase(ARequest);
  }

 private:
  void Loop() {
    for (;;) {
      std::this_thread::sleep_for(kInterval);
      // The registry lock is held throughout, so no request leaves while it is looked at; a
      // look is one poll of a socket.
      std::lock_guard lock(FLock);
      const auto due = TClock::now() - kGrace;
      for (TWatchedRequest* request : FRequests) {
        if (request->FStarted > due) continue;
        std::lock_guard stop_lock(request->FLock);
        if (!request->FStop || !request->FClientGone()) continue;
        request->FStopped = true;
        request->FStop();
        ++gStopped;
      }
    }
  }

  std::mutex FLock;
  std::set<TWatchedRequest*> FRequests;
  bool FStarted = false;
};

}  // namespace

TClientWatch::TRequestScope::TRequestScope(TClientGone AClientGone) {
  auto* request = new TWatchedRequest();
  request->FClientGone = std::move(AClientGone);
  tCurrent = request;
  TWatcher::Instance().Add(request);
}

TClientWatch::TRequestScope::~TRequestScope() {
  TWatchedRequest* request = tCurrent;
  tCurrent = nullptr;
  if (!request) return;
  TWatcher::Instance().Remove(request);
  delete request;
}

TClientWatch::TStoppable::TStoppable(TStop AStop) {
  TWatchedRequest* request = tCurrent;
  if (!request) return;
  std::lock_guard lock(request->FLock);
  request->FStop = std::move(AStop);
  FWatched = true;
}

TClientWatch::TStoppable::~TStoppable() {
  if (!FWatched || !tCurrent) return;
  // Waits for a stop under way: it uses what the scope's owner is about to free.
  std::lock_guard lock(tCurrent->FLock);
  tCurrent->FStop = nullptr;
}

long TClientWatch::Stopped() { return gStopped.load(); }

bool TClientWatch::CurrentRequestStopped() { return tCurrent && tCurrent->FStopped; }
