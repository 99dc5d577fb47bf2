// The push delivery framework: notifications, services with their in-memory queue, channel
// factories and channels, and the result of one send. A service takes notifications of one class;
// each queued notification is sent by a new channel on the push task pool.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// A notification to deliver; the broker matches services by `ClassName`.
class TPushNotification {
 public:
  virtual ~TPushNotification() = default;
  virtual const char* ClassName() const = 0;
  /// Called once with the device tokens whose send failed for a reason that can pass (no
  /// answer, time-out, 429, 5xx): empty when the notification was sent, failed for good, or
  /// was dropped on purpose. A queue entry is removed from the store only when none is left to
  /// try again, so that a notification that an outage or a stop interrupted is still stored.
  using TOnFinished = std::function<void(const std::vector<std::string>& ARetryTokens)>;
  void Finish(const std::vector<std::string>& ARetryTokens = {}) {
    if (auto finished = std::move(FOnFinished)) {
      FOnFinished = nullptr;
      finished(ARetryTokens);
    }
  }
  TOnFinished FOnFinished;
};

/// A notification to a list of device tokens with the push request's "data" object.
class TTokenNotification : public TPushNotification {
 public:
  std::vector<std::string> FDeviceRegistrationIDs;
  /// The push request's "data" object as JSON text.
  std::string FJSONText;
  /// The tenant the devices belong to (empty for entries queued before it was stored): a token
  /// that the gateway reports dead is looked up in this tenant only.
  std::string FTenantId;
};

/// What the gateway said of one device. `Status` is the HTTP status (0: no answer).
struct TDeviceSendResult {
  std::string Token;
  int Status = 0;
  std::string Reason;
  /// The gateway says the token will never work again (unregistered, malformed).
  bool InvalidToken = false;
};

/// Whether a gateway's HTTP status (0: no answer) can turn out otherwise on a later try.
bool IsPassingStatus(int AStatus);

/// The gateway a notification class or a queue item type goes to, as the operators' counters
/// name it: "ios" or "android".
std::string_view PushGatewayName(std::string_view AKind);

class TSendNotificationResult {
 public:
  /// Empty on success.
  std::exception_ptr FException;
  /// Answers per device, when the transport reads them; failed devices of a send that as a
  /// whole went through are listed here too.
  std::vector<TDeviceSendResult> FDeviceResults;
  bool Failed() const { return FException != nullptr; }
  /// The devices of `ANotification` to try again later: those that failed for a reason that
  /// can pass; all of them when the send as a whole failed before any device was answered,
  /// unless it failed for a reason that cannot pass (a std::logic_error: the payload was
  /// refused or the entry cannot be sent).
  std::vector<std::string> TokensToRetry(const TPushNotification& ANotification) const;
};

class IPushChannel {
 public:
  using TCallback = std::function<void(IPushChannel& AChannel, TSendNotificationResult& AResult)>;
  virtual ~IPushChannel() = default;
  /// Sends the notification and reports the outcome to `ACallback` (exactly once, also on
  /// failure). May raise when it cannot even start.
  virtual void Send(TPushNotification& ANotification, const TCallback& ACallback) = 0;
};

class IPushChannelFactory {
 public:
  virtual ~IPushChannelFactory() = default;
  virtual std::unique_ptr<IPushChannel> CreateChannel() = 0;
};

class IPushService {
 public:
  virtual ~IPushService() = default;
  virtual IPushChannelFactory& GetChannelFactory() = 0;
  virtual void QueueNotification(std::unique_ptr<TPushNotification> ANotification) = 0;
  /// With `AWaitForQueueToFinish`, returns once the push task pool has no unfinished work.
  virtual void Stop(bool AWaitForQueueToFinish) = 0;
};

/// Notifications waiting for a channel; owns them.
class TNotificationQueue {
 public:
  using TEvent = std::function<void()>;
  void Enqueue(std::unique_ptr<TPushNotification> ANotification);
  /// The oldest notification, or null when the queue is empty.
  std::unique_ptr<TPushNotification> Dequeue();
  size_t Count() const;

  TEvent FOnEnqueue, FOnDequeue;

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TPushNotification>> FList;
};

/// A service: its channel factory and queue. Each queued notification starts one task on the
/// push task pool that sends it through a new channel and reports the outcome to the broker.
class TPushServiceBase : public IPushService, public std::enable_shared_from_this<TPushServiceBase> {
 public:
  explicit TPushServiceBase(std::unique_ptr<IPushChannelFactory> AFactory);
  ~TPushServiceBase() override;

  IPushChannelFactory& GetChannelFactory() override { return *FFactory; }
  void QueueNotification(std::unique_ptr<TPushNotification> ANotification) override;
  void Stop(bool AWaitForQueueToFinish) override;
  /// Sends one queued notification through `AChannel`; nothing when the queue is empty.
  void DoChannelWork(IPushChannel& AChannel);

 private:
  void StartChannelWork();

  std::unique_ptr<IPushChannelFactory> FFactory;
  TNotificationQueue FQueuedNotifications;
};
