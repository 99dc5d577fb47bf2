// Android push over FCM HTTP v1: a service account signs an RS256 assertion for an OAuth 2.0
// access token, which is kept until shortly before it expires; each device token gets one
// `messages:send` request, all of a notification's requests multiplexed over one connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "push/store/Kelvo.PushCommon.h"
#include "push/store/Kelvo.PushGatewayHttp.h"
#include "push/store/Kelvo.PushJWT.h"

struct TPushSettings;

/// The members of a service-account JSON file that sending needs.
struct TFcmServiceAccount {
  std::string FProjectId;
  std::string FClientEmail;
  std::string FPrivateKeyPem;
  std::string FTokenUri;
};

/// Reads a service-account JSON text; raises EPushKeyError naming `AWhat` and the missing or
/// wrong member.
TFcmServiceAccount ParseFcmServiceAccount(const std::string& AJson, const std::string& AWhat);
TFcmServiceAccount LoadFcmServiceAccount(const std::string& AFileName);

struct TFcmPushSettings {
  std::string FServiceAccountFile;
  /// Base URL of the send endpoint; the path "/v1/projects/<id>/messages:send" is appended.
  std::string FSendURL = "https://fcm.googleapis.com";
  /// The token endpoint; empty: the service account's "token_uri".
  std::string FTokenURL;
  TGatewayOptions FGateway;
};

/// The v1 request body for one device, built once per notification from its "data" text.
/// With a "gcm" object: its "title" and "message" (any case) become the notification's title
/// and body, and every member of "gcm" and "extras" goes into "data" (an "extras" member wins
/// over a "gcm" member of the same name). Without one: every member of the data object goes into
/// "data" and there is no "notification". Values that are not strings are sent as their JSON
/// text, since v1 data values must be strings. Text that is not a JSON object adds nothing.
class TFcmMessage {
 public:
  explicit TFcmMessage(const std::string& AJSONText);
  /// {"message": {"token": token, ...}}.
  std::string ForToken(const std::string& AToken) const;
  /// Bytes of what the message carries besides the token (notification and data).
  size_t PayloadSize() const { return FTail.empty() ? 2 : FTail.size() + 1; }

 private:
  /// The members after "token", as JSON text with a leading comma (or empty).
  std::string FTail;
};

/// What FCM said of one device: `InvalidToken` for UNREGISTERED, and for INVALID_ARGUMENT when
/// it is the token that is wrong (a field violation on "message.token", or a message about the
/// registration token), never for an argument error of the message itself.
TDeviceSendResult FcmDeviceResult(const std::string& AToken, const TGatewayReply& AReply);

/// The OAuth 2.0 access token, shared by the channels of one service.
class TFcmAccessTokenSource {
 public:
  TFcmAccessTokenSource(const TFcmServiceAccount& AAccount, std::string ATokenURL, const TGatewayOptions& AOptions);
  /// The RS256-signed JWT bearer assertion, issued now and valid for an hour.
  std::string MakeAssertion() const;
  /// The cached token, or a new one from the token endpoint when there is none or it is about
  /// to expire. Raises when the endpoint refuses or cannot be reached (after retries).
  std::string Get(TGatewayHttpClient& AClient);
  /// Drops `AStaleToken` when it is still the cached one (the gateway refused it).
  void Invalidate(const std::string& AStaleToken);

 private:
  std::string FClientEmail;
  TPrivateKey FKey;
  std::string FTokenURL;
  TGatewayOptions FOptions;
  std::mutex FLock;
  std::string FToken;
  TGatewayClock::time_point FRefreshAt;
};

/// What the channels of one FCM service share: settings, account, token and connections.
struct TFcmTransport {
  TFcmTransport(const TFcmPushSettings& ASettings, const TFcmServiceAccount& AAccount);
  TFcmPushSettings FSettings;
  std::string FSendURL;
  std::string FProjectId;
  TFcmAccessTokenSource FTokens;
  TGatewayClientPool FClients;
};

class TFcmPushChannel : public IPushChannel {
 public:
  explicit TFcmPushChannel(std::shared_ptr<TFcmTransport> ATransport) : FTransport(std::move(ATransport)) {}
  void Send(TPushNotification& ANotification, const TCallback& ACallback) override;

 private:
  std::vector<TDeviceSendResult> SendToDevices(const TTokenNotification& ANotification);
  std::shared_ptr<TFcmTransport> FTransport;
};

class TFcmPushChannelFactory : public IPushChannelFactory {
 public:
  /// Reads the service account; raises EPushKeyError when it is missing or unusable.
  explicit TFcmPushChannelFactory(const TFcmPushSettings& ASettings);
  std::unique_ptr<IPushChannel> CreateChannel() override;

 private:
  std::shared_ptr<TFcmTransport> FTransport;
};

/// The FCM settings of the configuration (a relative file name is taken relative to the
/// module's directory).
TFcmPushSettings FcmPushSettingsFrom(const TPushSettings& AConfig);
