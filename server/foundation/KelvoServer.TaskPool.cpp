/*
 * Runs queued callbacks on std::threads that are started only as work arrives. QueueWorkItem puts
 * one shared task handle on both the run queue and the task list, then wakes a worker. Run pops
 * items and moves each from WaitingToRun to Running by compare-and-swap. CancelTask and Shutdown
 * race for the same swap, to Canceled. Whichever side wins the swap lowers FCounter, so each item
 * lowers it once. FLock guards the queue, list, threads and stopping flag, while status and
 * counter are atomics read without it.
 */
#include "foundation/KelvoServer.TaskPool.h"

#include <algorithm>
#include <exception>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Services.h"
#include "foundation/KelvoHosting.LoggingService.h"

namespace {

// A work item's failure is discarded, but not without a trace in the diagnostic log.
void LogFailedItem(const std::exception& e) { KelvoLogOtherError(ExceptionClassName(e), e.what()); }

}  // namespace

bool TKelvoTask::IsFinished() const {
  const auto status = FStatus.load();
  return status == TKelvoTaskStatus::Completed || status == TKelvoTaskStatus::Canceled ||
         status == TKelvoTaskStatus::Exception;
}

// hardware_concurrency may report 0, so max(2u, ...) turns 0 or 1 into 2 threads, while 8 stays 8.
TKelvoTaskPool::TKelvoTaskPool(unsigned threads)
    : FThreadCount(threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

TKelvoTaskPool::~TKelvoTaskPool() { Shutdown(); }

TKelvoTaskRef TKelvoTaskPool::QueueWorkItem(std::function<void()> callback) {
  TKelvoTaskRef task(new TKelvoTask(std::move(callback)));
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping) return nullptr;
    // Another thread only when every existing one may be busy with an unfinished item.
    if (FThreads.size() < FThreadCount && static_cast<size_t>(FCounter.load()) >= FThreads.size()) {
      // The thread captures this; the destructor runs Shutdown, which joins every thread before
      // the members go.
      FThreads.emplace_back([this] { Run(); });
    }
    ++FCounter;
    FQueue.push_back(task);
    FTasks.push_back(task);
  }
  FWork.notify_one();
  return task;
}

void TKelvoTaskPool::Run() {
  for (;;) {
    TKelvoTaskRef task;
    {
      std::unique_lock<std::mutex> lock(FLock);
      // The predicate filters spurious wakeups.
      FWork.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      // Shutdown sets FStopping and swaps the queue out under this same lock, so a stopping worker
      // finds the queue empty and leaves. While items remain, workers keep taking them.
      if (FQueue.empty()) return;  // stopping
      task = std::move(FQueue.front());
      FQueue.pop_front();
    }
    auto expected = TKelvoTaskStatus::WaitingToRun;
    if (!task->FStatus.compare_exchange_strong(expected, TKelvoTaskStatus::Running)) {
      continue;  // cancelled while queued; the counter was settled by the cancel
    }
    try {
      task->FBody();
      task->FStatus = TKelvoTaskStatus::Completed;
    } catch (const std::exception& e) {
      task->FStatus = TKelvoTaskStatus::Exception;
      LogFailedItem(e);
    } catch (...) {
      task->FStatus = TKelvoTaskStatus::Exception;
    }
    task->FBody = nullptr;  // release what the callback captured
    // Lowered only after the final status is stored, so when GetCounter reaches zero every started
    // item already reports IsFinished.
    --FCounter;
  }
}

void TKelvoTaskPool::CancelTask(const TKelvoTaskRef& task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The handle leaves the list whatever its status, so a running item drops out of GetTaskCount
    // though it keeps running.
    FTasks.erase(std::remove(FTasks.begin(), FTasks.end(), task), FTasks.end());
  }
  auto expected = TKelvoTaskStatus::WaitingToRun;
  // If a worker already moved the item to Running, this swap fails and that worker lowers the
  // counter instead.
  if (task->FStatus.compare_exchange_strong(expected, TKelvoTaskStatus::Canceled)) --FCounter;
}

void TKelvoTaskPool::CleanTaskList() {
  std::lock_guard<std::mutex> lock(FLock);
  FTasks.erase(std::remove_if(FTasks.begin(), FTasks.end(),
                              [](const TKelvoTaskRef& t) { return t->IsFinished(); }),
               FTasks.end());
}

size_t TKelvoTaskPool::GetTaskCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FTasks.size();
}

void TKelvoTaskPool::Shutdown() {
  std::vector<std::thread> threads;
  std::deque<TKelvoTaskRef> queued;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    threads.swap(FThreads);
    queued.swap(FQueue);
    // Callers' handles stay usable after the list is dropped, since they share ownership of each
    // task.
    FTasks.clear();
  }
  FWork.notify_all();
  for (auto& task : queued) {
    auto expected = TKelvoTaskStatus::WaitingToRun;
    // Items are cancelled after notify_all, outside the lock; workers can no longer reach them
    // because the queue was swapped out.
    if (task->FStatus.compare_exchange_strong(expected, TKelvoTaskStatus::Canceled)) --FCounter;
  }
  for (auto& thread : threads) {
    // A repeated Shutdown finds FThreads already swapped empty, so it joins nothing.
    if (thread.joinable()) thread.join();
  }
}
