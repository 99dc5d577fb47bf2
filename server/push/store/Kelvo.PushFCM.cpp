/*
 * Sends push notifications to Android devices through FCM's HTTP v1 API, one request per device
 * token. A service account JSON supplies the project id, client email and private key.
 * TFcmAccessTokenSource signs an RS256 JWT assertion with the key, trades it at the token endpoint
 * for an access token, and caches that token until shortly before it expires. TFcmMessage turns a
 * notification's data text once into the fixed tail of a v1 message, and each device's body is
 * that tail behind its token. SendToDevices wires these into a TDeviceExchange run by
 * ExchangeWithEachDevice, and FcmDeviceResult reads each reply into a per-device result.
 */
#include "push/store/Kelvo.PushFCM.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "push/store/Kelvo.PushData.h"
#include "push/store/Kelvo.PushSettings.h"
#include "push/store/Kelvo.PushGatewayServices.h"
#include "push/store/Kelvo.PushGatewaySupport.h"

namespace {

constexpr const char* kMessagingScope = "https://www.googleapis.com/auth/firebase.messaging";
constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
// An FCM registration token is some 160 characters; anything far longer is not one.
constexpr size_t kMaxFcmTokenLength = 4096;

// A missing, non-string or empty member fails the same way, so a file with "project_id": "" is
// refused at load rather than yielding a broken send URL.
std::string RequiredString(const rapidjson::Value& AObject, const char* AName, const std::string& AWhat) {
  const auto member = AObject.FindMember(AName);
  if (member == AObject.MemberEnd() || !member->value.IsString() || member->value.GetStringLength() == 0)
    throw EPushKeyError(AWhat + " has no \"" + AName + "\" text");
  return member->value.GetString();
}

// Lengths are compared first, so std::equal never reads past B; characters are folded one byte at
// a time through tolower.
bool EqualsIgnoringCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Used on a gateway error message to spot a token problem whatever the letter case.
bool ContainsIgnoringCase(std::string_view AText, std::string_view APart) {
  return std::search(AText.begin(), AText.end(), APart.begin(), APart.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         }) != AText.end();
}

// v1 data values are strings: a string goes as it is, anything else as its JSON text (a number
// as the client wrote it).
std::string DataValueText(const rapidjson::Value& AValue) {
  // The marker test comes before IsString because a number read by ParsePushData is held as a
  // string and would otherwise go out with its marker byte. Example: 1e2 gives "1e2", {"a":1}
  // gives the text {"a":1}, and true gives "true".
  if (IsWrittenNumber(AValue)) return std::string(WrittenNumberText(AValue));
  return AValue.IsString() ? std::string(AValue.GetString(), AValue.GetStringLength()) : PushDataText(AValue);
}

using TDataMembers = std::vector<std::pair<std::string, std::string>>;

// A repeated name replaces the earlier value at its first position, so each name appears once, in
// order of first appearance. The search is linear, so the cost is quadratic in the member count.
void PutDataMember(TDataMembers& AData, std::string AName, std::string AValue) {
  for (auto& [name, value] : AData)
    if (name == AName) {
      value = std::move(AValue);
      return;
    }
  AData.emplace_back(std::move(AName), std::move(AValue));
}

// Requires an object. Names are copied with their length because a decoded name may hold a NUL
// byte.
void AddMembers(TDataMembers& AData, const rapidjson::Value& AObject) {
  for (const auto& member : AObject.GetObject())
    PutDataMember(AData, std::string(member.name.GetString(), member.name.GetStringLength()), DataValueText(member.value));
}

}  // namespace

// Read with rapidjson's plain parser. A missing, non-string or empty token_uri falls back to
// kDefaultTokenUri. The project id may hold only letters, digits and - _ . : because it is pasted
// unescaped into the send URL's path.
TFcmServiceAccount ParseFcmServiceAccount(const std::string& AJson, const std::string& AWhat) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(AJson.data(), AJson.size());
  if (document.HasParseError() || !document.IsObject()) throw EPushKeyError(AWhat + " is not a JSON object");
  TFcmServiceAccount account;
  account.FProjectId = RequiredString(document, "project_id", AWhat);
  account.FClientEmail = RequiredString(document, "client_email", AWhat);
  account.FPrivateKeyPem = RequiredString(document, "private_key", AWhat);
  const auto token_uri = document.FindMember("token_uri");
  account.FTokenUri = token_uri != document.MemberEnd() && token_uri->value.IsString() && token_uri->value.GetStringLength()
                          ? token_uri->value.GetString()
                          : kDefaultTokenUri;
  // The project id goes into the send URL's path.
  if (!std::all_of(account.FProjectId.begin(), account.FProjectId.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':'; }))
    throw EPushKeyError(AWhat + " has a \"project_id\" with characters a project id cannot have");
  return account;
}

// The same description names the file in the errors of both the read and the parse.
TFcmServiceAccount LoadFcmServiceAccount(const std::string& AFileName) {
  const std::string what = "FCM service account file " + AFileName;
  return ParseFcmServiceAccount(ReadKeyFile(AFileName, what), what);
}

// A text that is not a JSON object leaves FTail empty, so ForToken then sends a message that holds
// only the token. Text nested too deep still throws EPushDataTooDeep from here.
TFcmMessage::TFcmMessage(const std::string& AJSONText) {
  rapidjson::Document data;
  if (!ParsePushDataObject(AJSONText, data)) return;

  TDataMembers members;
  std::string title, body;
  bool has_notification = false;
  // With a "gcm" object, its "message" member in any letter case becomes the body and its exact
  // "title" becomes the title. Every gcm member, those two included, then goes into data, followed
  // by any "extras" members, later names replacing earlier ones. Without "gcm", every top-level
  // member goes into data.
  const auto gcm = data.FindMember("gcm");
  if (gcm != data.MemberEnd() && gcm->value.IsObject()) {
    for (const auto& member : gcm->value.GetObject()) {
      const std::string_view name(member.name.GetString(), member.name.GetStringLength());
      if (EqualsIgnoringCase(name, "message")) {
        body = DataValueText(member.value);
        has_notification = true;
      } else if (name == "title") {
        title = DataValueText(member.value);
        has_notification = true;
      }
    }
    AddMembers(members, gcm->value);
    const auto extras = data.FindMember("extras");
    if (extras != data.MemberEnd() && extras->value.IsObject()) AddMembers(members, extras->value);
  } else {
    AddMembers(members, data);
  }

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  // Written whenever either key was present, even if both values are empty; that gives
  // "notification":{}.
  if (has_notification) {
    writer.Key("notification");
    writer.StartObject();
    if (!title.empty()) writer.Key("title"), writer.String(title);
    if (!body.empty()) writer.Key("body"), writer.String(body);
    writer.EndObject();
  }
  if (!members.empty()) {
    writer.Key("data");
    writer.StartObject();
    for (const auto& [name, value] : members) {
      writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
      writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
  }
  writer.EndObject();
  // Keep the members without the braces so that the token can go in front.
  const std::string object(buffer.GetString(), buffer.GetSize());
  // Example: {"data":{"k":"v"}} leaves the tail ,"data":{"k":"v"}. An empty {} has size 2 and
  // leaves FTail empty.
  if (object.size() > 2) FTail = "," + object.substr(1, object.size() - 2);
}

// JsonString supplies the quoted, escaped token. With the tail above, the body is
// {"message":{"token":"T","data":{"k":"v"}}}.
std::string TFcmMessage::ForToken(const std::string& AToken) const {
  return "{\"message\":{\"token\":" + JsonString(AToken) + FTail + "}}";
}

// A 200 is success with no reason. Status 0 means no HTTP answer, and the transport's error text
// becomes the reason. Otherwise the v1 error object is read. A body with no "error" object gives
// only the reason "HTTP <status>", and InvalidToken stays false.
TDeviceSendResult FcmDeviceResult(const std::string& AToken, const TGatewayReply& AReply) {
  TDeviceSendResult result;
  result.Token = AToken;
  result.Status = static_cast<int>(AReply.FStatus);
  if (AReply.FStatus == 200) return result;
  if (AReply.FStatus == 0) {
    result.Reason = AReply.FTransportError;
    return result;
  }
  rapidjson::Document reply;
  const auto error = ParseJsonObject(AReply.FBody, reply) ? reply.FindMember("error") : reply.MemberEnd();
  if (!reply.IsObject() || error == reply.MemberEnd() || !error->value.IsObject()) {
    result.Reason = "HTTP " + std::to_string(AReply.FStatus);
    return result;
  }
  const rapidjson::Value& body = error->value;
  std::string status = StringMember(body, "status"), error_code, message = StringMember(body, "message");
  bool token_field_violation = false;
  const auto details = body.FindMember("details");
  // The first errorCode found among the details wins over the top-level status. A field violation
  // on message.token anywhere in them marks a token problem.
  if (details != body.MemberEnd() && details->value.IsArray()) {
    for (const auto& detail : details->value.GetArray()) {
      if (!detail.IsObject()) continue;
      if (error_code.empty()) error_code = StringMember(detail, "errorCode");
      const auto violations = detail.FindMember("fieldViolations");
      if (violations == detail.MemberEnd() || !violations->value.IsArray()) continue;
      for (const auto& violation : violations->value.GetArray())
        if (violation.IsObject() && StringMember(violation, "field") == "message.token") token_field_violation = true;
    }
  }
  const std::string code = error_code.empty() ? status : error_code;
  result.Reason = message.empty() ? code : code + ": " + message;
  // Only UNREGISTERED, or INVALID_ARGUMENT that names the token field or mentions a registration
  // token, marks the token dead. Any other error leaves InvalidToken false. Example: code
  // UNREGISTERED with message M gives the reason "UNREGISTERED: M".
  result.InvalidToken = code == "UNREGISTERED" ||
                        (code == "INVALID_ARGUMENT" && (token_field_violation || ContainsIgnoringCase(message, "registration token")));
  return result;
}

// The private key is loaded once here and reused for each assertion signed later.
TFcmAccessTokenSource::TFcmAccessTokenSource(const TFcmServiceAccount& AAccount, std::string ATokenURL,
                                             const TGatewayOptions& AOptions)
    : FClientEmail(AAccount.FClientEmail),
      FKey(LoadPrivateKeyPem(AAccount.FPrivateKeyPem, TJwtAlgorithm::RS256, "the service account's private key")),
      FTokenURL(std::move(ATokenURL)),
      FOptions(AOptions) {}

// The claims are the account email as iss, the messaging scope, the token URL as aud, and now as
// iat, with exp an hour later; iat 1000 gives exp 4600. The fixed header names RS256, the
// algorithm the key was loaded for.
std::string TFcmAccessTokenSource::MakeAssertion() const {
  const long long issued = std::chrono::duration_cast<std::chrono::seconds>(FOptions.Now().time_since_epoch()).count();
  rapidjson::StringBuffer claims;
  rapidjson::Writer<rapidjson::StringBuffer> writer(claims);
  writer.StartObject();
  writer.Key("iss"), writer.String(FClientEmail);
  writer.Key("scope"), writer.String(kMessagingScope);
  writer.Key("aud"), writer.String(FTokenURL);
  writer.Key("iat"), writer.Int64(issued);
  writer.Key("exp"), writer.Int64(issued + 3600);
  writer.EndObject();
  return SignJwt(R"({"alg":"RS256","typ":"JWT"})", std::string(claims.GetString(), claims.GetSize()), FKey.get(),
                 TJwtAlgorithm::RS256);
}

// Returns the cached token while Now() is before FRefreshAt; otherwise it posts a freshly signed
// assertion. A reply that is not 200 with a JSON object throws and leaves FToken as it was, so the
// next call asks again.
std::string TFcmAccessTokenSource::Get(TGatewayHttpClient& AClient) {
  // Held across the token request: channels that need a token meanwhile wait for this one
  // instead of each asking the endpoint.
  std::lock_guard<std::mutex> guard(FLock);
  if (!FToken.empty() && FOptions.Now() < FRefreshAt) return FToken;

  const auto replies = PostWithRetries(
      AClient, 1,
      [this](size_t) {
        return TGatewayRequest{FTokenURL,
                               {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                               "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + MakeAssertion()};
      },
      [](size_t, const TGatewayReply& AReply) {
        return IsTransientReply(AReply) ? TReplyVerdict::Transient : TReplyVerdict::Final;
      },
      FOptions);
  const TGatewayReply& reply = replies.front();
  rapidjson::Document answer;
  const bool is_object = ParseJsonObject(reply.FBody, answer);
  if (reply.FStatus != 200 || !is_object) {
    const std::string why = reply.FStatus == 0 ? reply.FTransportError : "HTTP " + std::to_string(reply.FStatus);
    const std::string detail = is_object ? StringMember(answer, "error") : std::string();
    throw std::runtime_error("FCM access token request failed: " + why + (detail.empty() ? "" : ", " + detail));
  }
  std::string token = StringMember(answer, "access_token");
  // The token is written into a header line, so CR or LF in it is refused along with empty and
  // over-long values.
  if (token.empty() || token.size() > 8192 || token.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("FCM access token reply holds no usable access_token");
  long long lifetime = 3600;
  const auto expires = answer.FindMember("expires_in");
  // expires_in is clamped to between 1 second and 24 hours; a missing or non-integer value counts
  // as 3600.
  if (expires != answer.MemberEnd() && expires->value.IsInt64()) lifetime = std::clamp<long long>(expires->value.GetInt64(), 1, 24 * 3600);
  // Renew a little before the end (five minutes, or half of a short lifetime) so that a
  // token never expires in the middle of a send.
  const long long margin = std::min<long long>(300, lifetime / 2);
  // Example: a lifetime of 3600 gives a margin of 300 and a refresh after 3300 s; 100 gives 50 and
  // 50 s; 1 gives 0 and 1 s.
  FRefreshAt = FOptions.Now() + std::chrono::seconds(lifetime - margin);
  FToken = std::move(token);
  return FToken;
}

// Clears only if the cache still holds the stale token, so a 401 on a request that carried an
// older token does not drop a fresh one that another channel has just fetched.
void TFcmAccessTokenSource::Invalidate(const std::string& AStaleToken) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FToken == AStaleToken) FToken.clear();
}

namespace {

// Trailing slashes are dropped so that a base ending in / does not double the slash before v1.
std::string SendUrl(const std::string& ABase, const std::string& AProjectId) {
  std::string base = ABase.empty() ? "https://fcm.googleapis.com" : ABase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/projects/" + AProjectId + "/messages:send";
}

}  // namespace

// A configured token URL overrides the account's token_uri, which itself defaults to
// kDefaultTokenUri in ParseFcmServiceAccount.
TFcmTransport::TFcmTransport(const TFcmPushSettings& ASettings, const TFcmServiceAccount& AAccount)
    : FSettings(ASettings),
      FSendURL(SendUrl(ASettings.FSendURL, AAccount.FProjectId)),
      FProjectId(AAccount.FProjectId),
      FTokens(AAccount, ASettings.FTokenURL.empty() ? AAccount.FTokenUri : ASettings.FTokenURL, ASettings.FGateway),
      FClients(ASettings.FGateway) {}

void TFcmPushChannel::Send(TPushNotification& ANotification, const TCallback& ACallback) {
  RunGatewaySend(*this, ANotification, ACallback, "FCM",
                 [this](const TTokenNotification& ANotice) { return SendToDevices(ANotice); });
}

// The message tail is built once per notification, and one client taken from the transport serves
// every device of it.
std::vector<TDeviceSendResult> TFcmPushChannel::SendToDevices(const TTokenNotification& ANotification) {
  TFcmTransport& transport = *FTransport;
  const TFcmMessage message(ANotification.FJSONText);
  auto client = transport.FClients.Take();
  // The requests of a round are built together and carry the same (cached) token; a 401
  // drops it, and the next round's requests carry a fresh one.
  std::string round_token;
  TDeviceExchange exchange;
  // A token that is empty, longer than kMaxFcmTokenLength or holding a control byte below 0x20 is
  // judged malformed.
  exchange.FIsWellFormed = [](const std::string& AToken) {
    return !AToken.empty() && AToken.size() <= kMaxFcmTokenLength &&
           std::none_of(AToken.begin(), AToken.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  exchange.FMalformedReason = "malformed registration token";
  // The access token is fetched at each build, so a token dropped after a 401 is replaced on the
  // next build. round_token records which token went out, so FJudge drops exactly that one.
  exchange.FBuild = [&](const std::string& AToken) {
    round_token = transport.FTokens.Get(*client);
    return TGatewayRequest{transport.FSendURL,
                           {"Authorization: Bearer " + round_token, "Content-Type: application/json; charset=UTF-8"},
                           message.ForToken(AToken)};
  };
  // A 401 concerns the access token, not the device: the token is dropped and the reply gets the
  // Credentials verdict. Other replies are Transient or Final by IsTransientReply.
  exchange.FJudge = [&](const TGatewayReply& AReply) {
    if (AReply.FStatus == 401) {
      transport.FTokens.Invalidate(round_token);
      return TReplyVerdict::Credentials;
    }
    return IsTransientReply(AReply) ? TReplyVerdict::Transient : TReplyVerdict::Final;
  };
  exchange.FRead = FcmDeviceResult;
  return ExchangeWithEachDevice(*client, ANotification.FDeviceRegistrationIDs, exchange, transport.FSettings.FGateway);
}

// The account file is read and checked here, so an invalid file fails when the factory is built.
// All channels share the one transport and so one token cache.
TFcmPushChannelFactory::TFcmPushChannelFactory(const TFcmPushSettings& ASettings)
    : FTransport(std::make_shared<TFcmTransport>(ASettings, LoadFcmServiceAccount(ASettings.FServiceAccountFile))) {}

std::unique_ptr<IPushChannel> TFcmPushChannelFactory::CreateChannel() {
  return std::make_unique<TFcmPushChannel>(FTransport);
}

// Counts as configured when the service account file setting holds anything besides blanks; the
// file is not opened here.
bool FcmPushConfigured(const TPushSettings& AConfig) {
  return !TrimmedSetting(AConfig.FAndroidGCMPush.FServiceAccountFile).empty();
}

// The send URL stays as TFcmPushSettings leaves it unless a non-blank override is set. An empty
// token URL makes the transport use the account's token_uri.
TFcmPushSettings FcmPushSettingsFrom(const TPushSettings& AConfig) {
  TFcmPushSettings settings;
  settings.FServiceAccountFile = ResolveBesideModule(AConfig.FAndroidGCMPush.FServiceAccountFile);
  if (!TrimmedSetting(AConfig.FAndroidGCMPush.FFCMURL).empty())
    settings.FSendURL = TrimmedSetting(AConfig.FAndroidGCMPush.FFCMURL);
  settings.FTokenURL = TrimmedSetting(AConfig.FAndroidGCMPush.FTokenURL);
  settings.FGateway = GatewayOptionsFrom(AConfig.FAndroidGCMPush.FCAFile);
  return settings;
}
