#include "push/store/Kelvo.PushThreadPool.h"

#include <memory>
#include <mutex>

namespace {

// Sends wait on the network, not on the processor: more threads than cores keep slow gateways
// from holding up the others.
constexpr unsigned kPushThreads = 8;
// Finished tasks are dropped from the pool's list every this many items, so that a long-running
// server does not keep a handle for every notification it ever sent.
constexpr int kCleanEvery = 64;

std::mutex GPoolLock;
std::unique_ptr<TKelvoTaskPool> GPool;
int GQueuedSinceClean = 0;

}  // namespace

void TPushThreadPool::CreateThreadPool() {
  std::lock_guard<std::mutex> lock(GPoolLock);
  if (!GPool) GPool = std::make_unique<TKelvoTaskPool>(kPushThreads);
}

void TPushThreadPool::ReleaseThreadPool() {
  std::unique_ptr<TKelvoTaskPool> pool;
  {
    std::lock_guard<std::mutex> lock(GPoolLock);
    pool = std::move(GPool);
  }
  if (pool) pool->Shutdown();
}

TKelvoTaskRef TPushThreadPool::QueueWorkItem(std::function<void()> ACallback) {
  std::lock_guard<std::mutex> lock(GPoolLock);
  if (!GPool) GPool = std::make_unique<TKelvoTaskPool>(kPushThreads);
  if (++GQueuedSinceClean >= kCleanEvery) {
    GQueuedSinceClean = 0;
    GPool->CleanTaskList();
  }
  return GPool->QueueWorkItem(std::move(ACallback));
}

int TPushThreadPool::GetCounter() {
  std::lock_guard<std::mutex> lock(GPoolLock);
  return GPool ? GPool->GetCounter() : 0;
}

void TPushThreadPool::CancelTask(const TKelvoTaskRef& ATask) {
  std::lock_guard<std::mutex> lock(GPoolLock);
  if (GPool) GPool->CancelTask(ATask);
}

void TPushThreadPool::CleanTaskList() {
  std::lock_guard<std::mutex> lock(GPoolLock);
  if (GPool) GPool->CleanTaskList();
}
