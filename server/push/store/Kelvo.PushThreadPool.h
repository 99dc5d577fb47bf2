// The task pool that push channels run on, shared by every push service of the process, with the
// count of work not yet finished that a stopping service waits for.
#pragma once

#include <functional>

#include "foundation/KelvoServer.TaskPool.h"

class TPushThreadPool {
 public:
  /// Creates the pool when absent.
  static void CreateThreadPool();
  /// Waits for running work, drops queued work and the pool. Harmless when there is none.
  static void ReleaseThreadPool();
  /// Runs `ACallback` on the pool (creating it when absent); its exceptions are discarded after
  /// they are logged. Null once the pool is shutting down.
  static TKelvoTaskRef QueueWorkItem(std::function<void()> ACallback);
  /// Work items queued and not yet finished.
  static int GetCounter();
  static void CancelTask(const TKelvoTaskRef& ATask);
  static void CleanTaskList();
};
