/*
 * Runs one worker thread per queue object to deliver stored push entries. Add writes each entry as
 * the text "type=data" through TPushDAO, then wakes the worker; Wake starts the thread lazily
 * through CheckRunning. Run waits on FWake under FWait for FPending or FTerminated. In each round
 * Drain claims entries under FClaimToken, splits each back into type and data, and hands it to the
 * registered callback with a closure that acknowledges it. Stop ends the thread first; only then
 * does it hand back unfinished claims and reset the object for a later start.
 */
#include "KelvoServer.PushQueue.h"

#include "KelvoServer.BaseAPI.h"
#include "KelvoServer.PushDAO.h"
#include "KelvoServer.Utility.h"
#include "KelvoServerAPI.Exceptions.h"
#include "KelvoServerAPI.JSON.h"
#include "KelvoServerAPI.Services.h"

namespace {

void LogQueueError(const std::string& AWhat, const std::exception& e) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Type", "PushQueue", a);
  AddMember(record, "Exception", ExceptionClassName(e), a);
  AddMember(record, "Message", AWhat + ": " + e.what(), a);
  KelvoLog("Error", record);
}

// After a failed round the worker tries again by itself this much later: an entry stored by a
// request must not wait for the next request.
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);

}  // namespace

TPushQueue::TPushQueue() : FClaimToken(NewGUIDText()) {}

TPushQueue::~TPushQueue() {
  {
    std::lock_guard<std::mutex> lock(FWait);
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

TPushQueue& TPushQueue::Instance() {
  static TPushQueue queue;
  return queue;
}

void TPushQueue::RegisterItemType(const std::string& AItemType, TCallback ACallback) {
  std::lock_guard<std::mutex> lock(FItemTypesLock);
  if (!FItemTypes.emplace(AItemType, std::move(ACallback)).second)
    throw EKelvoException("Duplicate push item type: " + AItemType);
}

void TPushQueue::UnregisterItemType(const std::string& AItemType) {
  std::lock_guard<std::mutex> lock(FItemTypesLock);
  FItemTypes.erase(AItemType);
}

// Returns a copy, so the callback runs after FItemTypesLock is released and can itself register or
// unregister types.
TPushQueue::TCallback TPushQueue::Callback(const std::string& AItemType) {
  std::lock_guard<std::mutex> lock(FItemTypesLock);
  auto it = FItemTypes.find(AItemType);
  if (it == FItemTypes.end()) throw EKelvoException("Unknown push item type: " + AItemType);
  return it->second;
}

void TPushQueue::Add(const std::string& AItemType, const std::string& AData) { Add({{AItemType, AData}}); }

void TPushQueue::Add(const std::vector<std::pair<std::string, std::string>>& AEntries) {
  {
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO dao(connection.get());
    std::vector<std::string> messages;
    // An entry ("mail", "a=b") is stored as "mail=a=b". Drain splits it at the first '=', giving
    // back "mail" and "a=b".
    for (const auto& [type, data] : AEntries) messages.push_back(type + "=" + data);
    dao.Push(messages);
  }
  // Wakes only after the block has closed and Push has committed, so the worker can already see
  // the new rows.
  Wake();
}

void TPushQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(FWait);
    if (FTerminated) return;
    FPending = true;
  }
  FWake.notify_all();
  CheckRunning();
}

void TPushQueue::CheckRunning() {
  std::lock_guard<std::mutex> lock(FWait);
  if (!FThread.joinable() && !FTerminated) FThread = std::thread([this] { Run(); });
}

void TPushQueue::Stop() {
  StopWorker();
  ReleaseClaims();
}

void TPushQueue::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(FWait);
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TPushQueue::ReleaseClaims() {
  // exchange clears the flag as it reads it, so a second call does not release again until
  // something new has been claimed.
  if (FClaimed.exchange(false)) {
    try {
      auto connection = TServerAPIHelpers::CreateConnection();
      TPushDAO(connection.get()).Release(FClaimToken);
    } catch (const std::exception& e) {
      LogQueueError("Cannot give back the claimed push entries", e);
    }
  }
  // A later start (a test, a reloaded module) works again, under a claim of its own.
  std::lock_guard<std::mutex> lock(FWait);
  // Must run after StopWorker has joined the thread, because assigning to a still-joinable
  // std::thread calls std::terminate.
  FTerminated = false;
  FPending = false;
  FThread = std::thread();
  FClaimToken = NewGUIDText();
}

void TPushQueue::Run() {
  // The first round drains what an earlier run left; every wake-up that came meanwhile is kept
  // in FPending, so none is missed.
  std::unique_lock<std::mutex> lock(FWait);
  FPending = true;
  while (!FTerminated) {
    if (!FPending) FWake.wait(lock, [this] { return FPending || FTerminated; });
    if (FTerminated) break;
    FPending = false;
    lock.unlock();
    const bool drained = Drain();
    lock.lock();
    if (!drained && !FTerminated) {
      // After a failed round only termination ends the wait early. A Wake call still sets FPending
      // but does not cut the five-second pause short.
      FWake.wait_for(lock, kRetryAfterFailure, [this] { return FTerminated; });
      FPending = true;
    }
  }
}

bool TPushQueue::Drain() {
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO dao(connection.get());
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(FWait);
        // Checked before each claim, so StopWorker waits for at most one entry's hand-off rather
        // than the whole queue.
        if (FTerminated) return true;
      }
      const TQueueEntry entry = dao.Claim(FClaimToken);
      // A non-positive ID means nothing could be claimed, which ends the round as a success.
      if (entry.ID <= 0) return true;
      FClaimed = true;
      const size_t split = entry.Message.find('=');
      const std::string type = entry.Message.substr(0, split);
      // Without any '=', the whole message is the type and the data is empty.
      const std::string data = split == std::string::npos ? std::string() : entry.Message.substr(split + 1);
      const int64_t id = entry.ID;
      try {
        // The callback may call the closure later from another thread. Drain moves on to the next
        // entry without waiting, and Finished opens its own connection.
        Callback(type)(type, data, [this, id] { Finished(id); });
      } catch (const std::exception& e) {
        // An entry that cannot be read or has no deliverer would fail the same way every time.
        LogQueueError("Push entry " + std::to_string(id) + " dropped", e);
        Finished(id);
      }
    }
  } catch (const std::exception& e) {
    // A store failure returns false, so Run waits the retry delay and then starts another round.
    LogQueueError("Push queue round failed", e);
    return false;
  }
}

void TPushQueue::Finished(int64_t AID) {
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO(connection.get()).Acknowledge(AID, FClaimToken);
  } catch (const std::exception& e) {
    // The entry stays claimed; once the claim lapses it is delivered again.
    LogQueueError("Cannot remove delivered push entry " + std::to_string(AID), e);
  }
}
