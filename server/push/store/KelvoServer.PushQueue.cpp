#include "push/store/KelvoServer.PushQueue.h"

#include <algorithm>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "data/access/KelvoServer.Utility.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "foundation/KelvoServer.Metrics.h"
#include "push/store/Kelvo.PushCommon.h"
#include "push/store/KelvoServer.PushDAO.h"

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

void LogQueueNote(const std::string& AMessage) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Type", "PushQueue", a);
  AddMember(record, "Message", AMessage, a);
  KelvoLog("Error", record);
}

// After a failed round the worker tries again by itself this much later: an entry stored by a
// request must not wait for the next request.
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);
// The idle worker looks at the store at least this often: entries that wait for their retry,
// and claims of a process that died, become due without a request to wake it.
constexpr auto kLongestIdleWait = std::chrono::seconds(60);

}  // namespace

TPushQueue::TPushQueue() : FClaimToken(NewGUIDText()) {}

TPushQueue::~TPushQueue() { StopWorker(); }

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
    for (const auto& [type, data] : AEntries) messages.push_back(type + "=" + data);
    dao.Push(messages);
  }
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
  if (FThread.joinable() || FTerminated) return;
  FThread = std::thread([this] { Run(); });
  FKeeper = std::thread([this] { KeepClaims(); });
}

bool TPushQueue::Serving() {
  {
    std::lock_guard<std::mutex> lock(FItemTypesLock);
    if (FItemTypes.empty()) return false;
  }
  std::lock_guard<std::mutex> lock(FWait);
  return !FTerminated;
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
  if (FKeeper.joinable()) FKeeper.join();
}

void TPushQueue::ReleaseClaims() {
  if (FClaimed.exchange(false)) {
    try {
      auto connection = TServerAPIHelpers::CreateConnection();
      TPushDAO(connection.get()).Release(FClaimToken);
    } catch (const std::exception& e) {
      LogQueueError("Cannot give back the claimed push entries", e);
    }
  }
  // A later start (a test, a reloaded module) works again, under a claim of its own; the
  // finishes of the stopped worker's sends no longer count, and their claims, given back, are
  // not renewed.
  {
    std::lock_guard<std::mutex> claims(FClaimsLock);
    FUnderWay.clear();
  }
  std::lock_guard<std::mutex> lock(FWait);
  FInFlight = 0;
  FTerminated = false;
  FPending = false;
  FThread = std::thread();
  FKeeper = std::thread();
  FClaimToken = NewGUIDText();
}

void TPushQueue::KeepClaims() {
  const auto interval = std::chrono::milliseconds(std::max(1000, FClaimLapseSeconds.load() * 1000 / 3));
  std::unique_lock<std::mutex> lock(FWait);
  while (!FWake.wait_for(lock, interval, [this] { return FTerminated; })) {
    lock.unlock();
    RenewClaims();
    lock.lock();
  }
}

void TPushQueue::RenewClaims() {
  std::lock_guard<std::mutex> claims(FClaimsLock);
  std::map<std::string, std::vector<int64_t>> by_token;
  for (const auto& [id, token] : FUnderWay) by_token[token].push_back(id);
  try {
    if (by_token.empty()) return;
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO dao(connection.get());
    for (const auto& [token, ids] : by_token) dao.Renew(token, ids);
  } catch (const std::exception& e) {
    // Tried again a third of the lapse later; only claims left unrenewed for all of it lapse.
    LogQueueError("Cannot renew the claims of the push sends under way", e);
  }
}

void TPushQueue::Run() {
  // The first round drains what an earlier run left; every wake-up that came meanwhile is kept
  // in FPending, so none is missed.
  std::unique_lock<std::mutex> lock(FWait);
  FPending = true;
  while (!FTerminated) {
    if (!FPending) {
      lock.unlock();
      const auto idle = IdleWait();
      lock.lock();
      if (!FWake.wait_for(lock, idle, [this] { return FPending || FTerminated; })) FPending = true;
    }
    if (FTerminated) break;
    FPending = false;
    lock.unlock();
    const bool drained = Drain();
    lock.lock();
    if (!drained && !FTerminated) {
      FWake.wait_for(lock, kRetryAfterFailure, [this] { return FTerminated; });
      FPending = true;
    }
  }
}

std::chrono::milliseconds TPushQueue::IdleWait() {
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    const int64_t due = TPushDAO(connection.get()).MillisecondsToNextDue(FClaimLapseSeconds);
    if (due < 0) return kLongestIdleWait;
    // A little after the moment, so that the entry is due by the database's clock too.
    return std::min<std::chrono::milliseconds>(kLongestIdleWait, std::chrono::milliseconds(due + 50));
  } catch (const std::exception& e) {
    LogQueueError("Cannot read when the next push entry is due", e);
    return kRetryAfterFailure;
  }
}

int TPushQueue::RetryDelaySeconds(int AAttempts) {
  int delay = kFirstRetrySeconds;
  for (int i = 0; i < AAttempts && delay < kMaxRetrySeconds; ++i) delay *= 2;
  return std::min(delay, kMaxRetrySeconds);
}

bool TPushQueue::WaitForRoom() {
  std::unique_lock<std::mutex> lock(FWait);
  FWake.wait(lock, [this] { return FTerminated || FInFlight.load() < kMaxInFlight; });
  return !FTerminated;
}

bool TPushQueue::Drain() {
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO dao(connection.get());
    for (;;) {
      // Entries wait in the store, not in memory, while the sends under way are many.
      if (!WaitForRoom()) return true;
      const TQueueEntry entry = dao.Claim(FClaimToken, FClaimLapseSeconds);
      if (entry.ID <= 0) return true;
      FClaimed = true;
      ++FInFlight;
      {
        std::lock_guard<std::mutex> claims(FClaimsLock);
        FUnderWay[entry.ID] = FClaimToken;
      }
      const size_t split = entry.Message.find('=');
      const std::string type = entry.Message.substr(0, split);
      const std::string data = split == std::string::npos ? std::string() : entry.Message.substr(split + 1);
      try {
        Callback(type)(type, data, [this, entry, token = FClaimToken](const std::optional<std::string>& ARetryData) {
          Finished(entry, token, ARetryData);
        });
      } catch (const std::exception& e) {
        // An entry that cannot be read or has no deliverer would fail the same way every time.
        LogQueueError("Push entry " + std::to_string(entry.ID) + " dropped", e);
        Finished(entry, FClaimToken, std::nullopt);
      }
    }
  } catch (const std::exception& e) {
    LogQueueError("Push queue round failed", e);
    return false;
  }
}

void TPushQueue::Finished(const TQueueEntry& AEntry, const std::string& AClaimToken,
                          const std::optional<std::string>& ARetryData) {
  const std::string id = std::to_string(AEntry.ID);
  {
    // No longer renewed; a renewal running now ends before the entry's row is changed below.
    std::lock_guard<std::mutex> claims(FClaimsLock);
    const auto under_way = FUnderWay.find(AEntry.ID);
    if (under_way != FUnderWay.end() && under_way->second == AClaimToken) FUnderWay.erase(under_way);
  }
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    TPushDAO dao(connection.get());
    const size_t split = AEntry.Message.find('=');
    if (!ARetryData) {
      dao.Acknowledge(AEntry.ID, AClaimToken);
    } else if (dao.SecondsSince(AEntry.PushTime) >= FMaxAgeSeconds) {
      LogQueueNote("Push entry " + id + " expired: not delivered after " + std::to_string(AEntry.Attempts + 1) +
                   " tries within " + std::to_string(FMaxAgeSeconds.load()) + " seconds");
      dao.Acknowledge(AEntry.ID, AClaimToken);
    } else {
      dao.Defer(AEntry.ID, AClaimToken, AEntry.Message.substr(0, split) + "=" + *ARetryData,
                RetryDelaySeconds(AEntry.Attempts));
      KelvoCount("kelvo_push_retries_total", {{"gateway", PushGatewayName(AEntry.Message.substr(0, split))}});
    }
  } catch (const std::exception& e) {
    // The entry stays claimed; once the claim lapses it is delivered again.
    LogQueueError("Cannot finish push entry " + id, e);
  }
  {
    // A send of a worker that was stopped since finishes under its old claim: it no longer
    // counts against the new worker's room.
    std::lock_guard<std::mutex> lock(FWait);
    if (AClaimToken == FClaimToken && FInFlight > 0) --FInFlight;
  }
  FWake.notify_all();
}
