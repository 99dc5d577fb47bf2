/*
 * Builds the push service for each gateway from the settings: null when that transport's selecting
 * setting is unset, otherwise a TPushServiceBase over a channel factory that holds the settings
 * drawn from AConfig for that transport.
 */
#include "push/store/Kelvo.PushGatewayServices.h"

#include "push/store/Kelvo.PushAPNSToken.h"
#include "push/store/Kelvo.PushFCM.h"
#include "push/store/Kelvo.PushSettings.h"

std::shared_ptr<IPushService> CreateFcmPushService(const TPushSettings& AConfig) {
  if (!FcmPushConfigured(AConfig)) return nullptr;
  return std::make_shared<TPushServiceBase>(std::make_unique<TFcmPushChannelFactory>(FcmPushSettingsFrom(AConfig)));
}

std::shared_ptr<IPushService> CreateApnsTokenPushService(const TPushSettings& AConfig) {
  if (!ApnsTokenPushConfigured(AConfig)) return nullptr;
  return std::make_shared<TPushServiceBase>(
      std::make_unique<TApnsTokenPushChannelFactory>(ApnsTokenPushSettingsFrom(AConfig)));
}
