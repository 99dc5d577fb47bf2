// The persistent push queue and its worker: entries are stored in the database, claimed one by
// one by a single worker thread per process, handed to the callback of their item type, and
// removed once delivery has finished with them. An entry whose send failed for a reason that
// can pass goes back to the store with what is left to deliver and is tried again after a
// growing back-off, until it is delivered or older than the maximum age. While an entry's
// delivery is under way its claim is renewed, so that only the claims of a process that died
// lapse: a slow send (a gateway that is down, retries, a queue of sends before it) is never
// taken over and sent a second time by another worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TQueueEntry;

class TPushQueue {
 public:
  /// Ends the delivery of an entry. Without retry data the entry is removed (delivered, or it
  /// can never be); with it, the entry keeps only that data and is tried again later.
  using TFinished = std::function<void(const std::optional<std::string>& ARetryData)>;
  /// Called with the item type, the stored data and the function that ends the entry's
  /// delivery; the callback (or what it hands the entry to) calls `AFinished` once delivery is
  /// over. An exception means the entry can never be delivered: it is logged and removed.
  using TCallback =
      std::function<void(const std::string& AItemType, const std::string& AData, TFinished AFinished)>;

  /// Entries one worker holds claimed at most (handed on and not finished): the rest wait in
  /// the store, not in memory.
  static constexpr int kMaxInFlight = 16;
  /// The back-off after the first failed try; doubled for each further one, up to the maximum.
  static constexpr int kFirstRetrySeconds = 2;
  static constexpr int kMaxRetrySeconds = 60;
  /// The pause before try `AAttempts` + 1 after `AAttempts` failed tries.
  static int RetryDelaySeconds(int AAttempts);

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
  /// Entries older than this many seconds are given up instead of tried again.
  void SetMaxAge(int ASeconds) { FMaxAgeSeconds = ASeconds; }
  /// Claims not renewed for this many seconds belong to a process that died. The claims of
  /// sends under way are renewed every third of it.
  void SetClaimLapse(int ASeconds) { FClaimLapseSeconds = ASeconds; }
  /// Entries claimed and not finished now.
  int InFlight() const { return FInFlight.load(); }
  /// Whether stored entries get delivered: item types are registered (push has started) and
  /// the worker has not been stopped.
  bool Serving();

 private:
  void Run();
  /// The claim keeper's loop: renews the claims of deliveries under way until the worker ends.
  void KeepClaims();
  void RenewClaims();
  /// Claims and hands on entries until none is due; false when the store failed.
  bool Drain();
  /// Waits until fewer than `kMaxInFlight` entries are in flight; false when the worker ends.
  bool WaitForRoom();
  /// How long the idle worker sleeps: until the next entry that waits is due, at most a minute.
  std::chrono::milliseconds IdleWait();
  void Finished(const TQueueEntry& AEntry, const std::string& AClaimToken, const std::optional<std::string>& ARetryData);
  TCallback Callback(const std::string& AItemType);

  std::mutex FItemTypesLock;
  std::map<std::string, TCallback> FItemTypes;

  std::mutex FWait;
  std::condition_variable FWake;
  bool FPending = false;
  bool FTerminated = false;
  std::thread FThread;
  std::thread FKeeper;
  std::string FClaimToken;
  /// Entries whose delivery is under way, with the claim token each was claimed under; the
  /// keeper renews these claims. Held across a renewal, so that a delivery that finishes
  /// waits for it and its own change of the row never meets the renewal's.
  std::mutex FClaimsLock;
  std::map<int64_t, std::string> FUnderWay;
  /// Whether this worker claimed anything under `FClaimToken`: nothing to give back otherwise.
  std::atomic<bool> FClaimed{false};
  std::atomic<int> FInFlight{0};
  std::atomic<int> FMaxAgeSeconds{24 * 60 * 60};
  std::atomic<int> FClaimLapseSeconds{5 * 60};
};
