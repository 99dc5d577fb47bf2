// The persistent push queue (NOTIFYQUEUE) through its procedures: append, claim, acknowledge,
// give back, and the reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/access/KelvoServer.BaseDAO.h"

/// A claimed entry: `ID` 0 means there was none.
struct TQueueEntry {
  int64_t ID = 0;
  std::string Message;
  /// When the entry was stored.
  TDBTimestamp PushTime;
  /// Sends of it that failed for a passing reason so far.
  int Attempts = 0;
};

class TPushDAO : public TBaseDAO {
 public:
  /// A claim older than this is taken to belong to a process that stopped without giving it
  /// back, unless the caller says otherwise.
  static constexpr int kClaimLapseSeconds = 5 * 60;

  explicit TPushDAO(TConnectionObject* AConnectionObject) : TBaseDAO(AConnectionObject) {}

  /// Appends one entry (a transaction of its own).
  void Push(const std::string& AMessage);
  /// Appends the entries in order in one transaction: all or none.
  void Push(const std::vector<std::string>& AMessages);
  /// Removes and returns the oldest unclaimed entry (a "nowait" transaction of its own); false
  /// when the queue has none.
  bool Pop(std::string& AMessage, TDBTimestamp& APushTime);
  /// Claims the oldest entry nobody holds for `AClaimToken` without removing it. Another worker
  /// claiming at the same moment makes this one try the next entry.
  TQueueEntry Claim(const std::string& AClaimToken, int AClaimLapseSeconds = kClaimLapseSeconds);
  /// Renews the claim `AClaimToken` holds on the entries `AIDs` (their sends are under way), so
  /// that it does not lapse while its holder lives. Entries no longer so claimed are left alone.
  /// A "nowait" transaction: a row another transaction holds fails this renewal, not the holder.
  void Renew(const std::string& AClaimToken, const std::vector<int64_t>& AIDs);
  /// Removes a claimed entry: it was delivered (or can never be).
  void Acknowledge(int64_t AID, const std::string& AClaimToken);
  /// Gives back a claimed entry whose send failed for a passing reason: it then holds
  /// `AMessage` (what is left to deliver), counts one more attempt and is due again in
  /// `ADelaySeconds`.
  void Defer(int64_t AID, const std::string& AClaimToken, const std::string& AMessage, int ADelaySeconds);
  /// Milliseconds until an entry that waits (for its retry, or for a claim to lapse) is due;
  /// -1 when none waits.
  int64_t MillisecondsToNextDue(int AClaimLapseSeconds = kClaimLapseSeconds);
  /// The entries stored and not finished, and the age in seconds of the oldest (0 when none).
  struct TQueueState {
    int64_t FDepth = 0;
    int64_t FOldestAgeSeconds = 0;
  };
  TQueueState QueueState();
  /// Seconds since `APushTime`, by the database's clock.
  int64_t SecondsSince(const TDBTimestamp& APushTime);
  /// Gives back every entry claimed under `AClaimToken`.
  void Release(const std::string& AClaimToken);
  /// Empties the queue and restarts its sequences.
  void Reset();

 private:
  template <class F>
  auto InTransaction(TFBLockWait AWait, F&& AWork);
};
