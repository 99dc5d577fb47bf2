#include "data/access/KelvoServer.CommitGroup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>

#include "data/access/KelvoServer.Transactions.h"

namespace KelvoData {

// A request waiting in the group. It lives on the waiting request's stack: once its state is no
// longer `Queued` and the group's lock is released it may be gone. Each has its own condition,
// so that a finished transaction wakes exactly its own requests and the next leader.
struct TCommitGroup::TPending {
  enum class TState { Queued, Leads, Done };

  explicit TPending(const TWork& AWork) : FWork(&AWork) {}

  const TWork* FWork;
  TState FState = TState::Queued;
  TOutcome FOutcome = TOutcome::Failed;
  std::condition_variable FWake;
};

TCommitGroup* TCommitGroup::Of(TConnectionObject& AConnection) {
  const void* database = AConnection.Connection().Definition();
  if (!database) return nullptr;
  // Kept for the life of the process: the groups of definitions replaced since (a reloaded
  // configuration) are few and cost nothing while unused.
  static std::mutex mutex;
  static std::map<const void*, std::unique_ptr<TCommitGroup>> groups;
  std::lock_guard lock(mutex);
  auto& group = groups[database];
  if (!group) group = std::make_unique<TCommitGroup>();
  return group.get();
}

TCommitGroup::TOutcome TCommitGroup::Run(TConnectionObject& AConnection, const TWork& AWork) {
  // The shared transaction is the leader's own: a request inside one of its own cannot lead.
  if (AConnection.InTransaction()) return TOutcome::Failed;
  TPending me(AWork);
  bool lead = false;
  {
    std::lock_guard lock(FMutex);
    FQueue.push_back(&me);
    // While nobody leads the queue is empty, so a request that finds nobody leading is first.
    lead = !FLeading;
    FLeading = true;
  }
  if (!lead) {
    AConnection.ReleaseWhileIdle();
    std::unique_lock lock(FMutex);
    me.FWake.wait(lock, [&] { return me.FState != TPending::TState::Queued; });
    if (me.FState == TPending::TState::Done) return me.FOutcome;
  }
  Lead(AConnection, me);
  return me.FOutcome;
}

uint64_t TCommitGroup::Transactions() const {
  std::lock_guard lock(FMutex);
  return FTransactions;
}

// `AFirst` is the front of the queue: it leads one transaction for the works waiting now, then
// hands the lead to the first that came in meanwhile.
void TCommitGroup::Lead(TConnectionObject& AConnection, TPending& AFirst) {
  std::vector<TPending*> batch;
  {
    std::lock_guard lock(FMutex);
    const size_t count = std::min(FQueue.size(), kMaxWorks);
    batch.assign(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(count));
    FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(count));
  }
  RunShared(AConnection, batch);
  // Woken under the lock: a waiter that sees its new state only after the lock is released
  // cannot leave (and take its condition with it) before it was notified.
  std::lock_guard lock(FMutex);
  ++FTransactions;
  for (TPending* pending : batch) {
    pending->FState = TPending::TState::Done;
    if (pending != &AFirst) pending->FWake.notify_one();
  }
  if (FQueue.empty()) {
    FLeading = false;
  } else {
    FQueue.front()->FState = TPending::TState::Leads;
    FQueue.front()->FWake.notify_one();
  }
}

void TCommitGroup::RunShared(TConnectionObject& AConnection, std::vector<TPending*>& ABatch) {
  try {
    AConnection.StartTransaction(TFBLockWait::NoWait);
    for (TPending* pending : ABatch) pending->FOutcome = RunWork(AConnection, *pending->FWork);
    AConnection.Commit();
  } catch (...) {
    // The transaction itself failed: nothing of it stays, and every request takes its own way.
    RollbackQuietly(AConnection);
    for (TPending* pending : ABatch) pending->FOutcome = TOutcome::Failed;
  }
}

// One work between a savepoint and either the next work or the undoing of what it wrote. Raises
// only when the transaction cannot go on.
TCommitGroup::TOutcome TCommitGroup::RunWork(TConnectionObject& AConnection, const TWork& AWork) {
  TFBConnection& connection = AConnection.Connection();
  // A savepoint of the same name replaces the previous work's, which its work no longer needs.
  connection.Execute("SAVEPOINT SHARED_WORK");
  TOutcome outcome = TOutcome::Failed;
  try {
    if (AWork(AConnection)) return TOutcome::Committed;
    outcome = TOutcome::Declined;
  } catch (...) {
  }
  connection.Execute("ROLLBACK TO SAVEPOINT SHARED_WORK");
  return outcome;
}

}  // namespace KelvoData
