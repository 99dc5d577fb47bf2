/*
 * Turns a notification's data into an APNs payload, push type and priority, then sends it to each
 * device as one HTTP request whose bearer token is an ES256 provider token. That token is kept by
 * TApnsProviderToken under a lock and renewed by age. The factory builds one TApnsTokenTransport,
 * which checks the header values, loads the key and holds the base URL, token and client pool, and
 * every channel it creates shares that transport. SendToDevices gives ExchangeWithEachDevice four
 * callbacks: a token check, a request builder, a verdict on each reply and a reader that turns
 * each reply into a device result.
 */
#include "push/store/Kelvo.PushAPNSToken.h"

#include <algorithm>
#include <cctype>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "push/store/Kelvo.PushData.h"
#include "push/store/Kelvo.PushSettings.h"
#include "push/store/Kelvo.PushGatewayServices.h"
#include "push/store/Kelvo.PushGatewaySupport.h"

namespace {

constexpr const char* kProductionGateway = "https://api.push.apple.com";
constexpr const char* kSandboxGateway = "https://api.sandbox.push.apple.com";
// Device tokens become part of the request path, so their length is bounded here as well as their
// characters.
constexpr size_t kMaxApnsTokenLength = 200;

// Key id, team id and topic go into headers and the token: printable, no blanks.
void CheckHeaderSafe(const std::string& AValue, const char* AName) {
  if (AValue.empty()) throw EPushKeyError(std::string("APNs token authentication needs ") + AName);
  // Each character must lie in 0x21..0x7e, so spaces, control characters and any byte of 0x80 or
  // above are refused, whether char is signed or not.
  if (AValue.size() > 255 || !std::all_of(AValue.begin(), AValue.end(), [](char c) {
        return c > 0x20 && c < 0x7f;
      }))
    throw EPushKeyError(std::string("APNs ") + AName + " has characters it cannot have: " + AValue);
}

// The "content-available" key does not count here: GetApnsMessage adds it to every copied "aps",
// so only alert, badge or sound turn a push into an alert.
bool AsksForAttention(const rapidjson::Value& AAps) {
  return AAps.IsObject() && (AAps.HasMember("alert") || AAps.HasMember("badge") || AAps.HasMember("sound"));
}

}  // namespace

std::string ApnsBaseUrl(const TApnsTokenPushSettings& ASettings) {
  std::string url = TrimmedSetting(ASettings.FPushURL);
  if (url.empty()) return ASettings.FProductionEnvironment ? kProductionGateway : kSandboxGateway;
  // Only the presence of "://" is checked, so any scheme the setting names is kept as it is.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

TApnsMessage GetApnsMessage(const std::string& AJSONText) {
  TApnsMessage message;
  rapidjson::Document data;
  if (!ParsePushDataObject(AJSONText, data)) {
    // Unparseable text, or text that is not an object, still sends an empty payload as a
    // background push with priority 5.
    message.FPayload = "{}";
    message.FPushType = "background";
    message.FPriority = 5;
    return message;
  }
  rapidjson::Document payload(rapidjson::kObjectType);
  auto& allocator = payload.GetAllocator();
  const auto aps = data.FindMember("aps");
  if (aps != data.MemberEnd() && aps->value.IsObject()) {
    // A deep copy into the payload's allocator is required, because `data` and its allocator are
    // destroyed when this function returns.
    rapidjson::Value copy(aps->value, allocator);
    // For example, {"aps":{"alert":"Hi"},"extras":{"id":7}} becomes
    // {"aps":{"alert":"Hi","content-available":1},"id":7}, with push type "alert" and priority 10.
    if (!copy.HasMember("content-available")) copy.AddMember("content-available", 1, allocator);
    payload.AddMember("aps", copy, allocator);
    const auto extras = data.FindMember("extras");
    if (extras != data.MemberEnd() && extras->value.IsObject())
      for (const auto& member : extras->value.GetObject()) {
        // "aps" belongs to APNs; an extra of that name would make the payload ambiguous.
        if (member.name == "aps") continue;
        payload.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
      }
  } else {
    // When "aps" is missing or is not an object, the whole data object is nested under "aps", with
    // no "content-available" added and "extras" left inside it. For example, {"badge":3} becomes
    // {"aps":{"badge":3}}.
    payload.AddMember("aps", rapidjson::Value(data, allocator), allocator);
  }
  // Both branches add "aps", so this lookup always finds the member.
  const bool alert = AsksForAttention(payload["aps"]);
  message.FPushType = alert ? "alert" : "background";
  message.FPriority = alert ? 10 : 5;
  message.FPayload = PushDataText(payload);
  return message;
}

bool IsApnsDeviceToken(const std::string& AToken) {
  // "0a1B" passes, while "abc" (odd length) and "zz" (not hex) fail.
  return !AToken.empty() && AToken.size() <= kMaxApnsTokenLength && AToken.size() % 2 == 0 &&
         std::all_of(AToken.begin(), AToken.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

TDeviceSendResult ApnsDeviceResult(const std::string& AToken, const TGatewayReply& AReply) {
  TDeviceSendResult result;
  result.Token = AToken;
  result.Status = static_cast<int>(AReply.FStatus);
  if (AReply.FStatus == 200) return result;
  // Status 0 means no HTTP reply arrived, so the transport error is used as the reason.
  if (AReply.FStatus == 0) {
    result.Reason = AReply.FTransportError;
    return result;
  }
  rapidjson::Document reply;
  if (ParseJsonObject(AReply.FBody, reply)) result.Reason = StringMember(reply, "reason");
  // When the body has no "reason", the status is used instead, for example "HTTP 500".
  if (result.Reason.empty()) result.Reason = "HTTP " + std::to_string(AReply.FStatus);
  result.InvalidToken = AReply.FStatus == 410 || result.Reason == "BadDeviceToken";
  return result;
}

TApnsProviderToken::TApnsProviderToken(TPrivateKey AKey, std::string AKeyID, std::string ATeamID,
                                       const TGatewayOptions& AOptions)
    : FKey(std::move(AKey)), FKeyID(std::move(AKeyID)), FTeamID(std::move(ATeamID)), FOptions(AOptions) {}

std::string TApnsProviderToken::Make(TGatewayClock::time_point AIssued) const {
  // "iat" is whole seconds since the epoch of TGatewayClock.
  const long long issued = std::chrono::duration_cast<std::chrono::seconds>(AIssued.time_since_epoch()).count();
  rapidjson::StringBuffer header, claims;
  {
    rapidjson::Writer<rapidjson::StringBuffer> writer(header);
    writer.StartObject();
    writer.Key("alg"), writer.String("ES256");
    writer.Key("kid"), writer.String(FKeyID);
    writer.EndObject();
  }
  {
    rapidjson::Writer<rapidjson::StringBuffer> writer(claims);
    writer.StartObject();
    writer.Key("iss"), writer.String(FTeamID);
    writer.Key("iat"), writer.Int64(issued);
    writer.EndObject();
  }
  // The JWT header is {"alg":"ES256","kid":key id} and the claims are {"iss":team
  // id,"iat":seconds}, signed with the loaded key.
  return SignJwt(std::string(header.GetString(), header.GetSize()), std::string(claims.GetString(), claims.GetSize()),
                 FKey.get(), TJwtAlgorithm::ES256);
}

std::string TApnsProviderToken::Get() {
  // The lock is needed because every channel of one factory shares this token.
  std::lock_guard<std::mutex> guard(FLock);
  const auto now = FOptions.Now();
  // A clock set back also calls for a new token: its "iat" would lie in the future.
  if (FToken.empty() || now - FIssued >= kRenewAfter || now < FIssued) {
    FToken = Make(now);
    FIssued = now;
  }
  return FToken;
}

void TApnsProviderToken::Invalidate(const std::string& AStaleToken) {
  std::lock_guard<std::mutex> guard(FLock);
  // Only the token that the refused request carried is dropped, so a token that another channel
  // has already renewed survives. The next Get then signs a fresh one.
  if (FToken == AStaleToken) FToken.clear();
}

namespace {

// The settings are checked before the key file is read, so bad values throw EPushKeyError without
// any file access.
TPrivateKey LoadApnsKey(const TApnsTokenPushSettings& ASettings) {
  CheckHeaderSafe(ASettings.FKeyID, "KeyID");
  CheckHeaderSafe(ASettings.FTeamID, "TeamID");
  CheckHeaderSafe(ASettings.FTopic, "Topic");
  const std::string what = "APNs signing key " + ASettings.FKeyFile;
  return LoadPrivateKeyPem(ReadKeyFile(ASettings.FKeyFile, what), TJwtAlgorithm::ES256, what);
}

}  // namespace

// Members are initialised in declaration order. If FTokens's initializer throws while loading the
// key, the factory is never constructed.
TApnsTokenTransport::TApnsTokenTransport(const TApnsTokenPushSettings& ASettings)
    : FSettings(ASettings),
      FBaseURL(ApnsBaseUrl(ASettings)),
      FTokens(LoadApnsKey(ASettings), ASettings.FKeyID, ASettings.FTeamID, ASettings.FGateway),
      FClients(ASettings.FGateway) {}

void TApnsTokenPushChannel::Send(TPushNotification& ANotification, const TCallback& ACallback) {
  RunGatewaySend(*this, ANotification, ACallback, "APNs",
                 [this](const TTokenNotification& ANotice) { return SendToDevices(ANotice); });
}

std::vector<TDeviceSendResult> TApnsTokenPushChannel::SendToDevices(const TTokenNotification& ANotification) {
  const std::vector<std::string>& tokens = ANotification.FDeviceRegistrationIDs;
  const TApnsMessage message = GetApnsMessage(ANotification.FJSONText);
  // The size is checked once, before any request. For example, a 5000-byte payload throws, because
  // the limit is 4096.
  if (message.FPayload.size() > kMaxApnsPayload)
    throw std::length_error("APNs payload of " + std::to_string(message.FPayload.size()) + " bytes exceeds the maximum of " +
                            std::to_string(kMaxApnsPayload));

  TApnsTokenTransport& transport = *FTransport;
  // These headers are the same for every device. Authorization is added per request, because Get
  // may renew the token between devices.
  const std::vector<std::string> fixed_headers = {
      "apns-topic: " + transport.FSettings.FTopic, "apns-push-type: " + message.FPushType,
      "apns-priority: " + std::to_string(message.FPriority), "Content-Type: application/json"};
  auto client = transport.FClients.Take();
  // Records the token that the most recently built request carried, so the judge invalidates
  // exactly that one. The lambdas capture locals by reference and are only valid during this call.
  std::string round_token;
  TDeviceExchange exchange;
  exchange.FIsWellFormed = IsApnsDeviceToken;
  exchange.FMalformedReason = "BadDeviceToken";
  exchange.FBuild = [&](const std::string& AToken) {
    round_token = transport.FTokens.Get();
    TGatewayRequest request{transport.FBaseURL + "/3/device/" + AToken, fixed_headers, message.FPayload};
    request.FHeaders.push_back("Authorization: bearer " + round_token);
    return request;
  };
  exchange.FJudge = [&](const TGatewayReply& AReply) {
    // Only a 403 with reason ExpiredProviderToken yields the Credentials verdict; other 403
    // replies go through IsTransientReply like any other status.
    if (AReply.FStatus == 403) {
      rapidjson::Document reply;
      if (ParseJsonObject(AReply.FBody, reply) && StringMember(reply, "reason") == "ExpiredProviderToken") {
        transport.FTokens.Invalidate(round_token);
        return TReplyVerdict::Credentials;
      }
    }
    return IsTransientReply(AReply) ? TReplyVerdict::Transient : TReplyVerdict::Final;
  };
  exchange.FRead = ApnsDeviceResult;
  return ExchangeWithEachDevice(*client, tokens, exchange, transport.FSettings.FGateway);
}

TApnsTokenPushChannelFactory::TApnsTokenPushChannelFactory(const TApnsTokenPushSettings& ASettings)
    : FTransport(std::make_shared<TApnsTokenTransport>(ASettings)) {}

std::unique_ptr<IPushChannel> TApnsTokenPushChannelFactory::CreateChannel() {
  return std::make_unique<TApnsTokenPushChannel>(FTransport);
}

bool ApnsTokenPushConfigured(const TPushSettings& AConfig) {
  // Token push counts as configured once the key file setting is non-blank after trimming.
  return !TrimmedSetting(AConfig.FIOSPush.FKeyFile).empty();
}

TApnsTokenPushSettings ApnsTokenPushSettingsFrom(const TPushSettings& AConfig) {
  TApnsTokenPushSettings settings;
  // The key file path is resolved through ResolveBesideModule, while the other values are only
  // trimmed.
  settings.FKeyFile = ResolveBesideModule(AConfig.FIOSPush.FKeyFile);
  settings.FKeyID = TrimmedSetting(AConfig.FIOSPush.FKeyID);
  settings.FTeamID = TrimmedSetting(AConfig.FIOSPush.FTeamID);
  settings.FTopic = TrimmedSetting(AConfig.FIOSPush.FTopic);
  settings.FPushURL = TrimmedSetting(AConfig.FIOSPush.FPushURL);
  settings.FProductionEnvironment = AConfig.FIOSPush.FProductionEnvironment;
  settings.FGateway = GatewayOptionsFrom(AConfig.FIOSPush.FCAFile);
  return settings;
}
