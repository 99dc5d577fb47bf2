/*
 * Maps notification class names to push services and keeps a process-wide pointer to the broker
 * constructed last. SendNotification hands each notification to the first service registered for
 * its class, or finishes it when there is none. Services report queued, sent, failed and
 * per-device outcomes back through the DoOn methods. TPushBrokerImpl turns these into "Push" log
 * records and passes dead tokens to an optional handler. One mutex guards the registration list.
 */
#include "push/store/Kelvo.PushBroker.h"

#include <atomic>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "foundation/KelvoHosting.LoggingService.h"

namespace {

// Each new broker overwrites this pointer, so the broker constructed last is the one Instance
// returns.
std::atomic<TPushBroker*> GBroker{nullptr};

void LogPushAction(const char* AAction, const TPushNotification& ANotification) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "action", AAction, a);
  AddMember(record, "type", ANotification.ClassName(), a);
  KelvoLog("Push", record);
}

// Failures of delivery are written like every other failure of the server.
void LogException(const std::exception& e) { KelvoLogOtherError(ExceptionClassName(e), e.what()); }

}  // namespace

TPushBroker::TPushBroker() { GBroker.store(this); }

TPushBroker::~TPushBroker() {
  TPushBroker* self = this;
  // The compare-exchange means that destroying an older broker does not clear a newer broker's
  // pointer.
  GBroker.compare_exchange_strong(self, nullptr);
}

TPushBroker* TPushBroker::Instance() { return GBroker.load(); }

void TPushBroker::RegisterService(const std::string& ANotificationClass, std::shared_ptr<IPushService> AService,
                                  bool AExclusive) {
  std::lock_guard<std::mutex> lock(FServiceRegistrationLock);
  // With AExclusive false, a class can gain several services, but SendNotification only ever uses
  // the first of them.
  if (AExclusive)
    for (const auto& registration : FServiceRegistrations)
      if (registration.NotificationType == ANotificationClass) throw EKelvoException("Duplicate service");
  FServiceRegistrations.push_back({ANotificationClass, std::move(AService)});
}

// Returns copies of the shared pointers, so callers can use the services after the lock is
// released.
std::vector<std::shared_ptr<IPushService>> TPushBroker::GetServices(const std::string& ANotificationClass) {
  std::lock_guard<std::mutex> lock(FServiceRegistrationLock);
  std::vector<std::shared_ptr<IPushService>> services;
  for (const auto& registration : FServiceRegistrations)
    if (registration.NotificationType == ANotificationClass) services.push_back(registration.Service);
  return services;
}

void TPushBroker::SendNotification(std::unique_ptr<TPushNotification> ANotification) {
  auto services = GetServices(ANotification->ClassName());
  if (services.empty()) {
    // Nobody delivers this class (the setting was removed since the entry was stored): dropped.
    ANotification->Finish();
    return;
  }
  // Registration order decides which service gets the notification, because services are appended
  // in RegisterService.
  services.front()->QueueNotification(std::move(ANotification));
}

void TPushBroker::StopAllServices(bool AWaitForQueueToFinish) {
  std::vector<TServiceRegistration> registrations;
  {
    std::lock_guard<std::mutex> lock(FServiceRegistrationLock);
    // The list is swapped out under the lock, and Stop runs outside it, so a Stop that waits for
    // its queue does not block registration or lookups. After this call, SendNotification finishes
    // every notification unsent.
    registrations.swap(FServiceRegistrations);
  }
  for (auto& registration : registrations) registration.Service->Stop(AWaitForQueueToFinish);
}

void TPushBrokerImpl::DoOnQueue(TPushNotification& ANotification) { LogPushAction("Queued", ANotification); }

void TPushBrokerImpl::DoOnSent(TPushNotification& ANotification) { LogPushAction("Sent", ANotification); }

void TPushBrokerImpl::DoOnError(TPushNotification&, std::exception_ptr AException) {
  if (!KelvoLoggingEnabled() || !AException) return;
  try {
    std::rethrow_exception(AException);
  } catch (const std::exception& e) {
    LogException(e);
  } catch (...) {
    // An exception that is not a std::exception is logged under a generic message.
    LogException(EKelvoException("Push delivery failed"));
  }
}

void TPushBrokerImpl::DoOnDeviceResults(TPushNotification& ANotification,
                                        const std::vector<TDeviceSendResult>& AResults) {
  // The cast is null for notifications that do not carry tokens, and then the invalid-token
  // handler is never called.
  const auto* tokens = dynamic_cast<const TTokenNotification*>(&ANotification);
  for (const auto& result : AResults) {
    // Skips only 2xx results that are not flagged. For example, a 410 flagged InvalidToken is both
    // logged and reported to the handler.
    if (result.Status >= 200 && result.Status < 300 && !result.InvalidToken) continue;
    if (KelvoLoggingEnabled()) {
      // A gateway that refuses a device is worth an operator's attention: the send as a whole
      // may still count as sent.
      rapidjson::Document record;
      record.SetObject();
      auto& a = record.GetAllocator();
      AddMember(record, "action", "Refused", a);
      AddMember(record, "type", ANotification.ClassName(), a);
      AddMember(record, "token", result.Token, a);
      record.AddMember("status", result.Status, a);
      AddMember(record, "reason", result.Reason, a);
      if (result.InvalidToken) record.AddMember("invalidToken", true, a);
      KelvoLog("Push", record);
    }
    if (result.InvalidToken && FOnInvalidToken && tokens && !tokens->FTenantId.empty()) {
      try {
        FOnInvalidToken(tokens->FTenantId, result.Token);
      } catch (const std::exception& e) {
        if (KelvoLoggingEnabled()) LogException(e);
      }
    }
  }
}
