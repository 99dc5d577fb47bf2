/*
 * Runs the push queue's operations against NOTIFYQUEUE and its procedures. Each operation except
 * Reset goes through InTransaction, which commits what the work returns or rolls back and
 * rethrows, all inside DAOGuard with RaiseDAOError<EBaseDAODVError>. Claim adds a bounded retry
 * with growing sleeps over that path, and Renew builds its IN list at run time.
 */
#include "push/store/KelvoServer.PushDAO.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Claims that meet another worker's claim of the same entry are tried again this many times.
constexpr int kClaimAttempts = 20;

}  // namespace

// The return type follows AWork's result, which is why work without a value returns 0. Commit runs
// only after AWork returns, so an exception from AWork or Commit always reaches the rollback.
template <class F>
auto TPushDAO::InTransaction(TFBLockWait AWait, F&& AWork) {
  return DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
    FConnObj->StartTransaction(AWait);
    try {
      auto result = AWork();
      FConnObj->Commit();
      return result;
    } catch (...) {
      try {
        // A failing rollback is swallowed so that `throw;` rethrows the first failure and not the
        // rollback's.
        if (FConnObj->InTransaction()) FConnObj->Rollback();
      } catch (const std::exception&) {
      }
      throw;
    }
  });
}

void TPushDAO::Push(const std::string& AMessage) { Push(std::vector<std::string>{AMessage}); }

void TPushDAO::Push(const std::vector<std::string>& AMessages) {
  // All messages share one transaction: a failure on any of them commits none.
  InTransaction(TFBLockWait::Wait, [&] {
    for (const auto& message : AMessages) Conn().ExecProc("PUSHQUEUE", {{"AMESSAGE", TDBScalar(message)}});
    return 0;
  });
}

bool TPushDAO::Pop(std::string& AMessage, TDBTimestamp& APushTime) {
  return InTransaction(TFBLockWait::NoWait, [&] {
    auto out = Conn().ExecProc("POPQUEUE");
    // A missing row or a null message means the queue had nothing to give.
    if (out->Eof() || out->IsNull("AMESSAGE")) return false;
    AMessage = out->AsString("AMESSAGE");
    if (!out->IsNull("PUSHTIME")) APushTime = out->AsDateTime("PUSHTIME");
    return !AMessage.empty();
  });
}

TQueueEntry TPushDAO::Claim(const std::string& AClaimToken, int AClaimLapseSeconds) {
  // A row taken meanwhile (ID -1) and a deadlock both lead to another try. After kClaimAttempts
  // the deadlock is rethrown, while a taken row returns an empty entry. The sleeps grow by 5 ms
  // per try: 5, 10, … 95 ms, about 950 ms over 20 tries.
  for (int attempt = 1;; ++attempt) {
    try {
      TQueueEntry entry = InTransaction(TFBLockWait::NoWait, [&] {
        auto out = Conn().ExecProc("CLAIMQUEUE", {{"ACLAIMTOKEN", TDBScalar(AClaimToken)},
                                                  {"ASTALESECONDS", TDBScalar(int32_t{AClaimLapseSeconds})}});
        TQueueEntry claimed;
        if (out->Eof() || out->IsNull("QID")) return claimed;
        claimed.ID = out->AsLargeInt("QID");
        // A 0 from the procedure is turned into -1 so it is not read as "queue empty" and the loop
        // tries again.
        if (claimed.ID == 0) claimed.ID = -1;  // taken by another worker meanwhile
        if (!out->IsNull("AMESSAGE")) claimed.Message = out->AsString("AMESSAGE");
        if (!out->IsNull("PUSHTIME")) claimed.PushTime = out->AsDateTime("PUSHTIME");
        if (!out->IsNull("ATTEMPTS")) claimed.Attempts = out->AsInteger("ATTEMPTS");
        return claimed;
      });
      // ID 0 (nothing to claim) and real IDs both end the loop here.
      if (entry.ID >= 0) return entry;
    } catch (const EBaseDAODVDeadlockError&) {
      // Another worker's claim of the same entry is not committed yet.
      if (attempt >= kClaimAttempts) throw;
    }
    // Returns a default entry with ID 0, so the caller sees an empty queue.
    if (attempt >= kClaimAttempts) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
  }
}

void TPushDAO::Renew(const std::string& AClaimToken, const std::vector<int64_t>& AIDs) {
  if (AIDs.empty()) return;
  // Each id gets its own parameter: ids {7, 9} give "ID IN (:id0, :id1)". The token condition
  // leaves rows that another claim holds untouched.
  std::string sql = "UPDATE NOTIFYQUEUE SET CLAIMTIME = CURRENT_TIMESTAMP WHERE CLAIMTOKEN = :token AND ID IN (";
  TDBParams params{{"token", TDBScalar(AClaimToken)}};
  for (size_t i = 0; i < AIDs.size(); ++i) {
    const std::string name = "id" + std::to_string(i);
    sql += (i ? ", :" : ":") + name;
    params.emplace_back(name, TDBScalar(AIDs[i]));
  }
  sql += ")";
  InTransaction(TFBLockWait::NoWait, [&] {
    Conn().Execute(sql, params);
    return 0;
  });
}

void TPushDAO::Acknowledge(int64_t AID, const std::string& AClaimToken) {
  InTransaction(TFBLockWait::Wait, [&] {
    Conn().ExecProc("ACKQUEUE", {{"AQID", TDBScalar(AID)}, {"ACLAIMTOKEN", TDBScalar(AClaimToken)}});
    return 0;
  });
}

void TPushDAO::Defer(int64_t AID, const std::string& AClaimToken, const std::string& AMessage, int ADelaySeconds) {
  InTransaction(TFBLockWait::Wait, [&] {
    Conn().ExecProc("DEFERQUEUE", {{"AQID", TDBScalar(AID)},
                                   {"ACLAIMTOKEN", TDBScalar(AClaimToken)},
                                   {"AMESSAGE", TDBScalar(AMessage)},
                                   {"ADELAYSECONDS", TDBScalar(int32_t{ADelaySeconds})}});
    return 0;
  });
}

int64_t TPushDAO::MillisecondsToNextDue(int AClaimLapseSeconds) {
  return InTransaction(TFBLockWait::Wait, [&]() -> int64_t {
    // An unclaimed entry is due at RETRYAT, or now when it has none. A claimed entry is due when
    // its claim lapses, CLAIMTIME plus the lapse. MIN over an empty table is null, which gives -1.
    // A moment already past is clamped to 0.
    auto out = Conn().Query(
        "SELECT DATEDIFF(MILLISECOND FROM CURRENT_TIMESTAMP TO MIN(CASE WHEN CLAIMTOKEN IS NULL THEN "
        "COALESCE(RETRYAT, CURRENT_TIMESTAMP) ELSE DATEADD(CAST(:lapse AS INTEGER) SECOND TO CLAIMTIME) END)) AS WAITMS FROM NOTIFYQUEUE",
        {{"lapse", TDBScalar(int32_t{AClaimLapseSeconds})}});
    if (out->IsEmpty() || out->IsNull("WAITMS")) return -1;
    return std::max<int64_t>(0, out->AsLargeInt("WAITMS"));
  });
}

TPushDAO::TQueueState TPushDAO::QueueState() {
  return InTransaction(TFBLockWait::Wait, [&] {
    auto out = Conn().Query(
        "SELECT COUNT(*) AS DEPTH, DATEDIFF(SECOND FROM MIN(PUSHTIME) TO CURRENT_TIMESTAMP) AS AGE FROM NOTIFYQUEUE");
    TQueueState state;
    if (out->IsEmpty()) return state;
    state.FDepth = out->AsLargeInt("DEPTH");
    // AGE is null when the table is empty, so it becomes 0.
    state.FOldestAgeSeconds = out->IsNull("AGE") ? 0 : std::max<int64_t>(0, out->AsLargeInt("AGE"));
    return state;
  });
}

int64_t TPushDAO::SecondsSince(const TDBTimestamp& APushTime) {
  return InTransaction(TFBLockWait::Wait, [&]() -> int64_t {
    // Reads the time difference through a query, so the age follows the database's clock.
    auto out = Conn().Query("SELECT DATEDIFF(SECOND FROM CAST(:t AS TIMESTAMP) TO CURRENT_TIMESTAMP) AS AGE FROM RDB$DATABASE",
                            {{"t", TDBScalar(APushTime)}});
    return out->IsEmpty() || out->IsNull("AGE") ? 0 : out->AsLargeInt("AGE");
  });
}

void TPushDAO::Release(const std::string& AClaimToken) {
  InTransaction(TFBLockWait::Wait, [&] {
    Conn().ExecProc("RELEASEQUEUE", {{"ACLAIMTOKEN", TDBScalar(AClaimToken)}});
    return 0;
  });
}

void TPushDAO::Reset() {
  // Runs under DAOGuard alone, without a transaction of this DAO's own. It empties the table, runs
  // the queue's initial procedure and sets both generators back to 0.
  DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
    Conn().Execute("DELETE FROM \"NOTIFYQUEUE\"");
    Conn().Execute("EXECUTE PROCEDURE \"INITIALIZE_QUEUE\"");
    Conn().ExecuteDDL("SET GENERATOR \"PUSH\" TO 0");
    Conn().ExecuteDDL("SET GENERATOR \"POP\" TO 0");
  });
}
