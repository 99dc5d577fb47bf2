// Small writes of concurrent requests that share one transaction and one commit.
//
// With forced writes the engine writes each page a commit changed to disk, one after the other,
// and waits for each: a commit costs the header page (written again for every transaction
// started), the transaction's page and the pages of its rows and index entries. A sign-in that
// only replaces a token spends most of its time waiting for those writes, and sign-ins of one
// process queue behind each other's writes. Requests that join a group instead let one of them
// (the leader) run all the writes that were waiting in one transaction on its own connection,
// and every one of them answers once that transaction is committed: nothing is answered before
// it is on disk, and one commit serves them all.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "data/access/KelvoServer.BaseDAO.h"

namespace KelvoData {

class TCommitGroup {
 public:
  /// How a request's part of a shared transaction ended.
  enum class TOutcome {
    Committed,  ///< written, and the transaction committed
    Declined,   ///< the work found its rows changed: what it wrote was undone, the others committed
    Failed,     ///< nothing of the work stays: it raised (a row another transaction holds, for
                ///< one), or the shared transaction could not start or commit
  };

  /// A request's writes in the shared transaction. It runs on the leader's connection, in the
  /// leader's thread, while the request that gave it waits. It returns false when the request
  /// must take its own way instead (its row changed since it was read). Whatever it wrote is
  /// undone when it returns false or raises; the works of the other requests are kept.
  using TWork = std::function<bool(TConnectionObject&)>;

  /// The most works one transaction runs; the rest wait for the next one.
  static constexpr size_t kMaxWorks = 64;

  /// The group of the database `AConnection` belongs to; none for a stand-alone connection.
  static TCommitGroup* Of(TConnectionObject& AConnection);

  /// Runs `AWork` in the next shared transaction and returns once that transaction has
  /// committed or failed. When this request leads, the transaction runs on `AConnection`;
  /// otherwise its pooled attachment goes back to the pool while it waits. The shared
  /// transaction does not wait for rows that other transactions hold: one such row would hold
  /// up every request of the group. The work that meets one fails, and its request takes its own
  /// way, which waits.
  TOutcome Run(TConnectionObject& AConnection, const TWork& AWork);

  /// Transactions this group has run (tests read how works were shared).
  uint64_t Transactions() const;

 private:
  struct TPending;
  void Lead(TConnectionObject& AConnection, TPending& AFirst);
  static void RunShared(TConnectionObject& AConnection, std::vector<TPending*>& ABatch);
  static TOutcome RunWork(TConnectionObject& AConnection, const TWork& AWork);

  mutable std::mutex FMutex;
  std::vector<TPending*> FQueue;
  bool FLeading = false;
  uint64_t FTransactions = 0;
};

}  // namespace KelvoData
