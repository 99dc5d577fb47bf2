// The push broker: which service delivers which class of notification, and the events a service
// reports (queued, sent, failed) that end up in the diagnostic log.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "push/store/Kelvo.PushCommon.h"

class TPushBroker {
 public:
  /// The new broker becomes the process-wide one.
  TPushBroker();
  /// Clears the process-wide reference when it is this broker.
  virtual ~TPushBroker();
  TPushBroker(const TPushBroker&) = delete;
  TPushBroker& operator=(const TPushBroker&) = delete;

  /// The process-wide broker; null when there is none.
  static TPushBroker* Instance();

  /// @throws EKelvoException "Duplicate service" when `AExclusive` and the class has one.
  void RegisterService(const std::string& ANotificationClass, std::shared_ptr<IPushService> AService,
                       bool AExclusive = true);
  std::vector<std::shared_ptr<IPushService>> GetServices(const std::string& ANotificationClass);
  /// Queues the notification on the service of its class; released unsent when there is none.
  void SendNotification(std::unique_ptr<TPushNotification> ANotification);
  /// Empties the broker, then stops each service (outside the lock).
  void StopAllServices(bool AWaitForQueueToFinish);

  virtual void DoOnError(TPushNotification& ANotification, std::exception_ptr AException) = 0;
  virtual void DoOnQueue(TPushNotification& ANotification) = 0;
  virtual void DoOnSent(TPushNotification& ANotification) = 0;
  /// What the gateway answered for single devices (refused tokens and the like).
  virtual void DoOnDeviceResults(TPushNotification& ANotification, const std::vector<TDeviceSendResult>& AResults) = 0;

 private:
  struct TServiceRegistration {
    std::string NotificationType;
    std::shared_ptr<IPushService> Service;
  };
  std::mutex FServiceRegistrationLock;
  std::vector<TServiceRegistration> FServiceRegistrations;
};

/// The server's broker: writes "Push" log records and, when asked to, removes installations
/// whose tokens a gateway reports dead.
class TPushBrokerImpl : public TPushBroker {
 public:
  /// Called with (tenant id, token) for each token a gateway reports as never valid again.
  using TInvalidTokenHandler = std::function<void(const std::string& ATenantId, const std::string& AToken)>;
  explicit TPushBrokerImpl(TInvalidTokenHandler AOnInvalidToken = nullptr)
      : FOnInvalidToken(std::move(AOnInvalidToken)) {}

  void DoOnError(TPushNotification& ANotification, std::exception_ptr AException) override;
  void DoOnQueue(TPushNotification& ANotification) override;
  void DoOnSent(TPushNotification& ANotification) override;
  void DoOnDeviceResults(TPushNotification& ANotification, const std::vector<TDeviceSendResult>& AResults) override;

 private:
  TInvalidTokenHandler FOnInvalidToken;
};
