/*
 * Wraps the queue's stored procedures, running each call in its own transaction on the DAO's
 * connection. Producers store messages with Push. Workers take one entry under a claim token with
 * Claim, remove it with Acknowledge, or hand back every entry under a token with Release. Pop
 * takes a message without any claim. Reset empties the queue outside any transaction opened here.
 */
#include "KelvoServer.PushDAO.h"

#include <chrono>
#include <thread>

namespace {

// Claims that meet another worker's claim of the same entry are tried again this many times.
constexpr int kClaimAttempts = 20;

}  // namespace

template <class F>
auto TPushDAO::InTransaction(TFBLockWait AWait, F&& AWork) {
  // Starts a transaction with the given lock-wait mode, commits once AWork returns, and yields
  // AWork's result. Any exception rolls back first and is then rethrown. A failing rollback is
  // swallowed, so the original error is the one that reaches DAOGuard.
  return DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
    FConnObj->StartTransaction(AWait);
    try {
      auto result = AWork();
      FConnObj->Commit();
      return result;
    } catch (...) {
      try {
        if (FConnObj->InTransaction()) FConnObj->Rollback();
      } catch (const std::exception&) {
      }
      throw;
    }
  });
}

void TPushDAO::Push(const std::string& AMessage) { Push(std::vector<std::string>{AMessage}); }

// All messages go in one transaction, so a failure stores none of them.
void TPushDAO::Push(const std::vector<std::string>& AMessages) {
  InTransaction(TFBLockWait::Wait, [&] {
    for (const auto& message : AMessages) Conn().ExecProc("PUSHQUEUE", {{"AMESSAGE", TDBScalar(message)}});
    return 0;
  });
}

bool TPushDAO::Pop(std::string& AMessage, TDBTimestamp& APushTime) {
  return InTransaction(TFBLockWait::NoWait, [&] {
    auto out = Conn().ExecProc("POPQUEUE");
    // No row, a null message and an empty message all give false. PUSHTIME is written only when
    // the row carries one; otherwise APushTime keeps its old value.
    if (out->Eof() || out->IsNull("AMESSAGE")) return false;
    AMessage = out->AsString("AMESSAGE");
    if (!out->IsNull("PUSHTIME")) APushTime = out->AsDateTime("PUSHTIME");
    return !AMessage.empty();
  });
}

TQueueEntry TPushDAO::Claim(const std::string& AClaimToken) {
  for (int attempt = 1;; ++attempt) {
    try {
      TQueueEntry entry = InTransaction(TFBLockWait::NoWait, [&] {
        auto out = Conn().ExecProc("CLAIMQUEUE", {{"ACLAIMTOKEN", TDBScalar(AClaimToken)},
                                                  {"ASTALESECONDS", TDBScalar(int32_t{kClaimLapseSeconds})}});
        TQueueEntry claimed;
        if (out->Eof() || out->IsNull("QID")) return claimed;
        claimed.ID = out->AsLargeInt("QID");
        // A QID of 0 becomes -1, which the loop below treats as a lost race and tries again. A
        // real claim ends the loop.
        if (claimed.ID == 0) claimed.ID = -1;  // taken by another worker meanwhile
        if (!out->IsNull("AMESSAGE")) claimed.Message = out->AsString("AMESSAGE");
        return claimed;
      });
      // Any non-negative ID, a real claim or an empty result, leaves the loop at once.
      if (entry.ID >= 0) return entry;
    } catch (const EBaseDAODVDeadlockError&) {
      // Another worker's claim of the same entry is not committed yet.
      if (attempt >= kClaimAttempts) throw;
    }
    // After the last attempt a lost race gives a default entry, while a deadlock on the last
    // attempt is rethrown instead.
    if (attempt >= kClaimAttempts) return {};
    // The back-off grows by 5 ms per attempt (5, 10, … 95 ms), about 950 ms in all over 19 waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
  }
}

// The worker's claim token goes to ACKQUEUE together with the entry's ID.
void TPushDAO::Acknowledge(int64_t AID, const std::string& AClaimToken) {
  InTransaction(TFBLockWait::Wait, [&] {
    Conn().ExecProc("ACKQUEUE", {{"AQID", TDBScalar(AID)}, {"ACLAIMTOKEN", TDBScalar(AClaimToken)}});
    return 0;
  });
}

void TPushDAO::Release(const std::string& AClaimToken) {
  InTransaction(TFBLockWait::Wait, [&] {
    Conn().ExecProc("RELEASEQUEUE", {{"ACLAIMTOKEN", TDBScalar(AClaimToken)}});
    return 0;
  });
}

// Runs without a transaction of its own. The rows are deleted before both generators are set back
// to 0.
void TPushDAO::Reset() {
  DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
    Conn().Execute("DELETE FROM \"NOTIFYQUEUE\"");
    Conn().Execute("EXECUTE PROCEDURE \"INITIALIZE_QUEUE\"");
    Conn().ExecuteDDL("SET GENERATOR \"PUSH\" TO 0");
    Conn().ExecuteDDL("SET GENERATOR \"POP\" TO 0");
  });
}
