// iOS push over APNs HTTP/2 with token authentication: an ES256 provider token made from a
// .p8 key, key id and team id, renewed before it is an hour old; one `POST /3/device/<token>`
// per device, all of a notification's requests as streams over one connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "push/store/Kelvo.PushCommon.h"
#include "push/store/Kelvo.PushGatewayHttp.h"
#include "push/store/Kelvo.PushJWT.h"

struct TPushSettings;

struct TApnsTokenPushSettings {
  std::string FKeyFile;
  std::string FKeyID;
  std::string FTeamID;
  /// The app's bundle id (apns-topic).
  std::string FTopic;
  /// Base URL or host:port of the gateway; empty: Apple's production or sandbox gateway.
  std::string FPushURL;
  bool FProductionEnvironment = false;
  TGatewayOptions FGateway;
};

/// The gateway's base URL for the settings ("https://" put in front of a bare host:port).
std::string ApnsBaseUrl(const TApnsTokenPushSettings& ASettings);

/// APNs refuses payloads larger than this.
constexpr size_t kMaxApnsPayload = 4096;

/// What is sent for a notification's "data" text, and how.
struct TApnsMessage {
  /// With an "aps" object: a copy of it with "content-available": 1 added (when absent), and
  /// the members of "extras" at the top level. Without one: {"aps": the data object}. Not an
  /// object: {}.
  std::string FPayload;
  /// "alert" when "aps" asks for an alert, badge or sound (priority 10); else "background"
  /// (priority 5, the only one APNs takes for background pushes).
  std::string FPushType;
  int FPriority = 10;
};
TApnsMessage GetApnsMessage(const std::string& AJSONText);

/// A device token APNs can be asked about: an even number of hexadecimal digits, at most 200.
/// Anything else would also end up in the request path.
bool IsApnsDeviceToken(const std::string& AToken);

/// What APNs said of one device: `InvalidToken` for 410 (the app is gone from the device) and
/// for the reason BadDeviceToken.
TDeviceSendResult ApnsDeviceResult(const std::string& AToken, const TGatewayReply& AReply);

/// The provider token, shared by the channels of one service. APNs refuses tokens older than
/// an hour and throttles servers that renew them more often than every 20 minutes; it is
/// renewed when 50 minutes old.
class TApnsProviderToken {
 public:
  TApnsProviderToken(TPrivateKey AKey, std::string AKeyID, std::string ATeamID, const TGatewayOptions& AOptions);
  std::string Get();
  /// Drops `AStaleToken` when it is still the current one (APNs called it expired).
  void Invalidate(const std::string& AStaleToken);

  static constexpr std::chrono::minutes kRenewAfter{50};

 private:
  std::string Make(TGatewayClock::time_point AIssued) const;

  TPrivateKey FKey;
  std::string FKeyID, FTeamID;
  TGatewayOptions FOptions;
  std::mutex FLock;
  std::string FToken;
  TGatewayClock::time_point FIssued;
};

/// What the channels of one APNs service share.
struct TApnsTokenTransport {
  explicit TApnsTokenTransport(const TApnsTokenPushSettings& ASettings);
  TApnsTokenPushSettings FSettings;
  std::string FBaseURL;
  TApnsProviderToken FTokens;
  TGatewayClientPool FClients;
};

class TApnsTokenPushChannel : public IPushChannel {
 public:
  explicit TApnsTokenPushChannel(std::shared_ptr<TApnsTokenTransport> ATransport) : FTransport(std::move(ATransport)) {}
  void Send(TPushNotification& ANotification, const TCallback& ACallback) override;

 private:
  std::vector<TDeviceSendResult> SendToDevices(const TTokenNotification& ANotification);
  std::shared_ptr<TApnsTokenTransport> FTransport;
};

class TApnsTokenPushChannelFactory : public IPushChannelFactory {
 public:
  /// Reads the key and checks the settings; raises EPushKeyError when they cannot be used.
  explicit TApnsTokenPushChannelFactory(const TApnsTokenPushSettings& ASettings);
  std::unique_ptr<IPushChannel> CreateChannel() override;

 private:
  std::shared_ptr<TApnsTokenTransport> FTransport;
};

TApnsTokenPushSettings ApnsTokenPushSettingsFrom(const TPushSettings& AConfig);
