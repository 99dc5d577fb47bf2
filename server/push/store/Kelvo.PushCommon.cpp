#include "push/store/Kelvo.PushCommon.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/KelvoServer.Metrics.h"
#include "push/store/Kelvo.PushBroker.h"
#include "push/store/Kelvo.PushThreadPool.h"

bool IsPassingStatus(int AStatus) { return AStatus == 0 || AStatus == 408 || AStatus == 429 || AStatus >= 500; }

std::vector<std::string> TSendNotificationResult::TokensToRetry(const TPushNotification& ANotification) const {
  std::vector<std::string> tokens;
  const auto* notification = dynamic_cast<const TTokenNotification*>(&ANotification);
  if (!notification) return tokens;
  if (!FDeviceResults.empty() || !FException) {
    for (const auto& result : FDeviceResults) {
      if (result.InvalidToken) continue;
      // The legacy Android gateway answers 200 and names a passing failure per device.
      const bool passing = IsPassingStatus(result.Status) ||
                           (result.Status == 200 && (result.Reason == "Unavailable" || result.Reason == "InternalServerError"));
      if (passing) tokens.push_back(result.Token);
    }
    return tokens;
  }
  try {
    std::rethrow_exception(FException);
  } catch (const std::logic_error&) {
    return tokens;
  } catch (...) {
  }
  return notification->FDeviceRegistrationIDs;
}

void TNotificationQueue::Enqueue(std::unique_ptr<TPushNotification> ANotification) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FList.push_back(std::move(ANotification));
  }
  if (FOnEnqueue) FOnEnqueue();
}

std::unique_ptr<TPushNotification> TNotificationQueue::Dequeue() {
  std::unique_ptr<TPushNotification> first;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FList.empty()) return nullptr;
    first = std::move(FList.front());
    FList.erase(FList.begin());
  }
  if (FOnDequeue) FOnDequeue();
  return first;
}

size_t TNotificationQueue::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FList.size();
}

TPushServiceBase::TPushServiceBase(std::unique_ptr<IPushChannelFactory> AFactory) : FFactory(std::move(AFactory)) {
  FQueuedNotifications.FOnEnqueue = [this] { StartChannelWork(); };
}

TPushServiceBase::~TPushServiceBase() = default;

void TPushServiceBase::QueueNotification(std::unique_ptr<TPushNotification> ANotification) {
  if (auto* broker = TPushBroker::Instance()) broker->DoOnQueue(*ANotification);
  FQueuedNotifications.Enqueue(std::move(ANotification));
}

// One task and one new channel per queued notification. The task keeps the service alive: a
// service released while its sends run would leave them without a queue.
void TPushServiceBase::StartChannelWork() {
  std::weak_ptr<TPushServiceBase> weak = weak_from_this();
  TPushThreadPool::QueueWorkItem([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto channel = self->FFactory->CreateChannel();
    self->DoChannelWork(*channel);
  });
}

namespace {

// What the gateway made of each device, for the operators' counters.
void CountDeviceResults(const TPushNotification& ANotification, const TSendNotificationResult& AResult) {
  const std::string_view gateway = PushGatewayName(ANotification.ClassName());
  int64_t delivered = 0, failed = 0, dead = 0;
  for (const auto& device : AResult.FDeviceResults) {
    if (device.Status >= 200 && device.Status < 300 && !device.InvalidToken) ++delivered;
    else ++failed;
    if (device.InvalidToken) ++dead;
  }
  // A send that failed before any device was answered failed for each of its devices.
  const auto* tokens = dynamic_cast<const TTokenNotification*>(&ANotification);
  if (AResult.FDeviceResults.empty() && AResult.Failed())
    failed = tokens ? std::max<int64_t>(1, static_cast<int64_t>(tokens->FDeviceRegistrationIDs.size())) : 1;
  if (delivered) KelvoCount("kelvo_push_delivered_total", {{"gateway", gateway}}, delivered);
  if (failed) KelvoCount("kelvo_push_failed_total", {{"gateway", gateway}}, failed);
  if (dead) KelvoCount("kelvo_push_dead_tokens_total", {{"gateway", gateway}}, dead);
}

}  // namespace

std::string_view PushGatewayName(std::string_view AKind) {
  // Notification classes and queue item types name their platform's gateway.
  for (size_t i = 0; i + 4 <= AKind.size(); ++i)
    if ((AKind[i] | 0x20) == 'a' && (AKind[i + 1] | 0x20) == 'p' && (AKind[i + 2] | 0x20) == 'n' &&
        (AKind[i + 3] | 0x20) == 's')
      return "ios";
  return "android";
}

void TPushServiceBase::DoChannelWork(IPushChannel& AChannel) {
  std::unique_ptr<TPushNotification> notification = FQueuedNotifications.Dequeue();
  if (!notification) return;
  TPushNotification& sent = *notification;
  AChannel.Send(sent, [&sent](IPushChannel&, TSendNotificationResult& result) {
    CountDeviceResults(sent, result);
    auto* broker = TPushBroker::Instance();
    if (broker && !result.FDeviceResults.empty()) broker->DoOnDeviceResults(sent, result.FDeviceResults);
    if (broker) {
      if (result.Failed())
        broker->DoOnError(sent, result.FException);
      else
        broker->DoOnSent(sent);
    }
    sent.Finish(result.TokensToRetry(sent));
  });
}

void TPushServiceBase::Stop(bool AWaitForQueueToFinish) {
  // A short wait: Apache ends a stopping child within seconds, and what is still claimed then
  // must have been given back by that time (a send that finishes later is sent again by the
  // next start rather than lost).
  constexpr auto kStep = std::chrono::milliseconds(100);
  constexpr int kMaxSteps = 15;
  for (int step = 0; AWaitForQueueToFinish && step < kMaxSteps && TPushThreadPool::GetCounter() > 0; ++step)
    std::this_thread::sleep_for(kStep);
}
