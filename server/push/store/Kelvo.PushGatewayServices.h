// The push services over today's gateways, made from the configuration at start-up: FCM HTTP v1
// for Android and APNs with token authentication for iOS.
#pragma once

#include <memory>

#include "push/store/Kelvo.PushCommon.h"

struct TPushSettings;

/// True when `ServiceAccountFile` of section Server.Push.GCM is set.
bool FcmPushConfigured(const TPushSettings& AConfig);
/// True when `KeyFile` of section Server.Push.APNS is set.
bool ApnsTokenPushConfigured(const TPushSettings& AConfig);

/// The FCM push service, or null when FCM is not configured. Raises EPushKeyError when it is
/// configured but the service account is missing or unusable.
std::shared_ptr<IPushService> CreateFcmPushService(const TPushSettings& AConfig);
/// The APNs token-authentication push service, or null when it is not configured. Raises
/// EPushKeyError when it is configured but the key file, key id, team id or topic is missing
/// or unusable.
std::shared_ptr<IPushService> CreateApnsTokenPushService(const TPushSettings& AConfig);
