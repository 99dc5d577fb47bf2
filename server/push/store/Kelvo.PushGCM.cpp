/*
 * Builds the legacy Android message for a token notification and posts it in a single request.
 * GetJSONMsg puts every registration token into "registration_ids" and turns the push data into
 * "data", plus "notification" when a "gcm" object is present. Send posts that text with the server
 * key, turns a status of 400 or more into an exception, and reads per-device errors from the
 * reply's "results" array by position. Every outcome reaches the callback once, after the try
 * block.
 */
#include "push/store/Kelvo.PushGCM.h"

#include <strings.h>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "push/store/Kelvo.PushData.h"
#include "push/store/Kelvo.PushHttpClient.h"

namespace {

using TAllocator = rapidjson::Document::AllocatorType;

// Passes the explicit length, so the string is copied into the allocator whole, embedded NUL bytes
// included, and does not borrow the caller's buffer.
rapidjson::Value Text(const std::string& text, TAllocator& a) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
}

// "data": the "gcm" object followed by the "extras" members; "notification": the same with
// "message" (any case) written as "body".
void AddGcmMembers(rapidjson::Document& msg, const rapidjson::Value& gcm, const rapidjson::Value* extras) {
  auto& a = msg.GetAllocator();
  // Extras members are appended after the copied "gcm" members, so "notification" below sees both.
  rapidjson::Value data(gcm, a);
  if (extras && extras->IsObject())
    for (auto it = extras->MemberBegin(); it != extras->MemberEnd(); ++it)
      data.AddMember(rapidjson::Value(it->name, a), rapidjson::Value(it->value, a), a);
  rapidjson::Value notification(rapidjson::kObjectType);
  for (auto it = data.MemberBegin(); it != data.MemberEnd(); ++it) {
    // The comparison ignores case, so "Message" and "MESSAGE" are also renamed to "body"; every
    // other member keeps its name and value.
    const bool message = strcasecmp(it->name.GetString(), "message") == 0;
    notification.AddMember(message ? rapidjson::Value("body", a) : rapidjson::Value(it->name, a),
                           rapidjson::Value(it->value, a), a);
  }
  msg.AddMember("data", data, a);
  msg.AddMember("notification", notification, a);
}

// The per-device answers of a 200 reply: {"results": [{"message_id": ...} | {"error": ...}]},
// one per token in order.
std::vector<TDeviceSendResult> DeviceResults(const std::vector<std::string>& tokens, const std::string& body) {
  std::vector<TDeviceSendResult> results;
  rapidjson::Document reply;
  // An unparsable body, or one without a "results" array, yields no device results rather than an
  // error.
  if (!ParseJSON(body, reply, 16) || !reply.IsObject() || !reply.HasMember("results") || !reply["results"].IsArray())
    return results;
  const auto& list = reply["results"];
  // Pairs entries with tokens by position and stops at the shorter list; entries without a string
  // "error" count as delivered and add nothing.
  for (rapidjson::SizeType i = 0; i < list.Size() && i < tokens.size(); ++i) {
    if (!list[i].IsObject() || !list[i].HasMember("error") || !list[i]["error"].IsString()) continue;
    const std::string error = list[i]["error"].GetString();
    // Only "NotRegistered" and "InvalidRegistration" mark the token as dead; any other error is
    // reported with status 200 but leaves the token alive.
    results.push_back({tokens[i], 200, error, error == "NotRegistered" || error == "InvalidRegistration"});
  }
  return results;
}

}  // namespace

std::string TGcmNotification::GetJSONMsg() const {
  rapidjson::Document msg;
  msg.SetObject();
  auto& a = msg.GetAllocator();
  rapidjson::Value ids(rapidjson::kArrayType);
  for (const auto& token : FDeviceRegistrationIDs) ids.PushBack(Text(token, a), a);
  msg.AddMember("registration_ids", ids, a);
  rapidjson::Document data;
  // When the push data does not parse as an object, the message carries only "registration_ids".
  if (ParsePushDataObject(FJSONText, data)) {
    if (data.HasMember("gcm") && data["gcm"].IsObject())
      AddGcmMembers(msg, data["gcm"], data.HasMember("extras") ? &data["extras"] : nullptr);
    else
      msg.AddMember("data", rapidjson::Value(data, a), a);
  }
  return PushDataText(msg, TPushTextForm::ASCII);
}

TGcmPushSettings::TGcmPushSettings(std::string AAPIKey, std::string AGCMURL, std::string ACAFile)
    : FAPIKey(std::move(AAPIKey)), FGCMURL(std::move(AGCMURL)), FCAFile(std::move(ACAFile)) {
  // An empty URL from the configuration falls back to the default endpoint.
  if (FGCMURL.empty()) FGCMURL = kDefaultURL;
}

void TGcmPushChannel::Send(TPushNotification& ANotification, const TCallback& ACallback) {
  TSendNotificationResult result;
  try {
    // A notification of another type makes the reference cast raise std::bad_cast, which the catch
    // below turns into the result's exception.
    auto& notification = dynamic_cast<TGcmNotification&>(ANotification);
    TPushHTTP http;
    http.FHeaders = {"Authorization: key=" + FSettings.FAPIKey,
                     "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
                     "Accept-Charset: UTF-8, *;q=0.8", "Content-Type: application/json"};
    http.FCAFile = FSettings.FCAFile;
    const TPushHTTPReply reply = http.Post(FSettings.FGCMURL, notification.GetJSONMsg());
    // The error text keeps at most the first 200 bytes of the body.
    if (reply.Status >= 400)
      throw EPushHTTPError(Format("The Android gateway refused the message: HTTP %s %s",
                                  {std::to_string(reply.Status), reply.Body.substr(0, 200)}));
    result.FDeviceResults = DeviceResults(notification.FDeviceRegistrationIDs, reply.Body);
  } catch (...) {
    result.FException = std::current_exception();
  }
  ACallback(*this, result);
}
