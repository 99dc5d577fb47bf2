#include "push/store/Kelvo.PushCommon.h"

#include <chrono>
#include <stdexcept>
#include <thread>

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

void TPushServiceBase::DoChannelWork(IPushChannel& AChannel) {
  std::unique_ptr<TPushNotification> notification = FQueuedNotifications.Dequeue();
  if (!notification) return;
  TPushNotification& sent = *notification;
  AChannel.Send(sent, [&sent](IPushChannel&, TSendNotificationResult& result) {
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
