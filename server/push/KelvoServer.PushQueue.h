// The persistent push queue and its worker: entries are stored in the database, claimed one by
// one by a single worker thread per process, handed to the callback of their item type, and
// removed once delivery has finished with them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TPushQueue {
 public:
  /// Called with the item type, the stored data and the function that removes the entry from
  /// the store; the callback (or what it hands the entry to) calls `AFinished` once delivery is
  /// over. An exception means the entry can never be delivered: it is logged and removed.
  using TCallback =
      std::function<void(const std::string& AItemType, const std::string& AData, std::function<void()> AFinished)>;

  TPushQueue();
  /// Stops the worker and waits for it.
  ~TPushQueue();
  TPushQueue(const TPushQueue&) = delete;
  TPushQueue& operator=(const TPushQueue&) = delete;

  /// The process-wide queue.
  static TPushQueue& Instance();

  /// @throws EKelvoException when the item type has a callback already.
  void RegisterItemType(const std::string& AItemType, TCallback ACallback);
  void UnregisterItemType(const std::string& AItemType);
  /// Stores one entry and wakes the worker.
  void Add(const std::string& AItemType, const std::string& AData);
  /// Stores all entries in one transaction (all or none), then wakes the worker.
  void Add(const std::vector<std::pair<std::string, std::string>>& AEntries);
  /// Wakes the worker (starting it when needed) to deliver what is stored.
  void Wake();
  /// Ends the worker (waiting for it) and gives back the entries it claimed whose delivery did
  /// not finish, so that the next start delivers them.
  void Stop();
  /// Ends the worker and waits for it: no entry is claimed any more.
  void StopWorker();
  /// Gives back the entries claimed by this process whose delivery did not finish.
  void ReleaseClaims();
  /// Starts the worker thread when it does not run.
  void CheckRunning();
  /// This process's claim on entries.
  const std::string& ClaimToken() const { return FClaimToken; }

 private:
  void Run();
  /// Claims and hands on entries until none is left; false when the store failed.
  bool Drain();
  void Finished(int64_t AID);
  TCallback Callback(const std::string& AItemType);

  std::mutex FItemTypesLock;
  std::map<std::string, TCallback> FItemTypes;

  std::mutex FWait;
  std::condition_variable FWake;
  bool FPending = false;
  bool FTerminated = false;
  std::thread FThread;
  std::string FClaimToken;
  /// Whether this worker claimed anything under `FClaimToken`: nothing to give back otherwise.
  std::atomic<bool> FClaimed{false};
};
