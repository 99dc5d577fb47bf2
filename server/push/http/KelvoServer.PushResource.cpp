/*
 * Implements the "Push" endpoint and the queue items that carry its work. Post reads the request,
 * keeps "data" exactly as the client wrote it, and calls TQueueHelper::Queue. Queue selects the
 * tenant's installations, groups their tokens by device type, checks each platform, and stores one
 * "pushgcm" or "pushapns" entry per group. For each claimed entry, the queue's worker rebuilds the
 * item from its stored text and calls Send. Send wraps it in a broker notification whose finish
 * callback either ends the entry or rewrites it with the tokens to retry. RegisterPushResource and
 * ShutdownPushResource bracket all of this in a fixed order.
 */
#include "push/http/KelvoServer.PushResource.h"

#include <strings.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "data/query/Kelvo.QueryCheck.h"
#include "data/query/Kelvo.QueryFromJSON.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "http/KelvoServer.Helpers.h"
#include "push/http/KelvoServer.InstallationsResource.h"
#include "push/store/Kelvo.PushAPNS.h"
#include "push/store/Kelvo.PushAPNSToken.h"
#include "push/store/Kelvo.PushBroker.h"
#include "push/store/Kelvo.PushData.h"
#include "push/store/Kelvo.PushFCM.h"
#include "push/store/Kelvo.PushGCM.h"
#include "push/store/Kelvo.PushGatewayServices.h"
#include "push/store/Kelvo.PushGatewaySupport.h"
#include "push/store/Kelvo.PushSettings.h"
#include "push/store/KelvoServer.PushQueue.h"

namespace {

using TAllocator = rapidjson::Document::AllocatorType;

// Created by RegisterPushResource with RemoveInvalidToken as its callback and released by
// ShutdownPushResource; when it is null, shutdown has nothing to stop.
std::unique_ptr<TPushBrokerImpl> GBroker;

// The match ignores case, so "Android" and "ANDROID" both count, while grouping uses the exact
// text.
bool IsAndroid(const std::string& AType) { return strcasecmp(AType.c_str(), "android") == 0; }
bool IsIOS(const std::string& AType) { return strcasecmp(AType.c_str(), "ios") == 0; }

// --- work items -----------------------------------------------------------------------------

// The entry ends when no device is left to try again; otherwise it keeps only those devices.
template <class TNotification>
std::unique_ptr<TNotification> NotificationOf(const TWorkItem& AItem, TPushQueue::TFinished AFinished) {
  auto notification = std::make_unique<TNotification>();
  for (const auto& device : AItem.Devices()) notification->FDeviceRegistrationIDs.push_back(device.DeviceToken);
  notification->FJSONText = AItem.DataText();
  notification->FTenantId = AItem.TenantId();
  // The item's stored text is captured here, not the item, because the item is a temporary that is
  // gone once Send returns; the lambda is mutable so the moved-in callback can be invoked.
  notification->FOnFinished = [finished = std::move(AFinished), retry = AItem.ToString()](
                                  const std::vector<std::string>& ARetryTokens) mutable {
    if (ARetryTokens.empty()) return finished(std::nullopt);
    finished(TWorkItem::WithDevices(retry, ARetryTokens));
  };
  return notification;
}

void HandToBroker(std::unique_ptr<TTokenNotification> ANotification) {
  if (auto* broker = TPushBroker::Instance()) {
    broker->SendNotification(std::move(ANotification));
  } else {
    // The server is stopping: the entry stays stored for the next start.
    ANotification->FOnFinished = nullptr;
  }
}

// The queue calls the lambda with an entry's type and stored text; the type is ignored, and
// building the item throws when the text is not a stored item.
template <class TItem>
void RegisterItemType() {
  TPushQueue::Instance().RegisterItemType(
      TItem::kItemType, [](const std::string&, const std::string& AData, TPushQueue::TFinished AFinished) {
        TItem(AData).Send(std::move(AFinished));
      });
}

// --- the push request -------------------------------------------------------------------------

std::unique_ptr<TQuery> WhereQuery(const rapidjson::Value& AWhere) {
  // Rejected with 400 before anything is read from the store.
  if (!AWhere.IsObject()) RaiseBadRequest({}, Format("JSON object expected for name: %s", {std::string("where")}));
  auto query = std::make_unique<TQuery>();
  try {
    // Parser errors become a 400 carrying the parser's message, and filters on columns or values
    // the installations schema does not allow fail the same way; other exceptions pass through
    // unchanged.
    ParseJSONFilters(AWhere, query->Filters(), 0);
    CheckQueryValues(*query, TInstallationsResource::QuerySchema());
  } catch (const EQueryParserException& e) {
    RaiseBadRequest({}, e.what());
  }
  return query;
}

std::vector<std::string> ChannelNames(const rapidjson::Value& AChannels) {
  // Every item goes through StoredText under the name "channels", so an unsuitable entry fails the
  // whole request rather than being skipped.
  if (!AChannels.IsArray()) RaiseBadRequest({}, Format("JSON array expected for name: %s", {std::string("channels")}));
  std::vector<std::string> names;
  for (const auto& item : AChannels.GetArray()) names.push_back(TResourceHelper::StoredText("channels", item));
  return names;
}

// Devices by device type (exact text); a token is listed once per type, however many
// installations carry it (a device that registered twice gets each notification once).
std::map<std::string, std::vector<TInstallationDevice>> GroupByDeviceType(const std::vector<TInstallationTarget>& AAll) {
  std::map<std::string, std::vector<TInstallationDevice>> groups;
  // Keyed by (type, token): the same token under "ios" and "IOS" lands in two groups, and so in
  // two work items.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& target : AAll)
    if (seen.emplace(target.DeviceType, target.DeviceToken).second)
      groups[target.DeviceType].push_back({target.DeviceType, target.DeviceToken});
  return groups;
}

// Either transport of a platform counts: today's (token authentication, a service account) is
// chosen over the binary iOS gateway and the legacy Android interface when both are set.
bool IOSOverHTTP2() { return ApnsTokenPushConfigured(KelvoSettings<TPushSettings>()); }
bool IOSConfigured() { return IOSOverHTTP2() || !KelvoSettings<TPushSettings>().FIOSPush.FCertFile.empty(); }
bool AndroidConfigured() {
  return FcmPushConfigured(KelvoSettings<TPushSettings>()) ||
         !KelvoSettings<TPushSettings>().FAndroidGCMPush.FApiKey.empty();
}

// The largest iOS payload the configured transport takes, and the payload it would be sent.
size_t IOSPayloadLimit() { return IOSOverHTTP2() ? kMaxApnsPayload : TApnsNotification::kMaxPayloadBytes; }
// Measured the way the send path will build it, with the HTTP/2 message when token authentication
// is set and otherwise with ApnsPayload, which TApnsNotification also uses.
size_t IOSPayloadSize(const rapidjson::Value& AData) {
  return IOSOverHTTP2() ? GetApnsMessage(PushDataText(AData)).FPayload.size() : ApnsPayload(PushDataText(AData)).size();
}
// The largest Android message (notification and data as sent) the gateway takes.
constexpr size_t kAndroidPayloadBytes = 4096;
// Counted on the message as built for the gateway, not on the request's "data" text.
size_t AndroidPayloadSize(const rapidjson::Value& AData) { return TFcmMessage(PushDataText(AData)).PayloadSize(); }

void CheckPlatforms(const std::map<std::string, std::vector<TInstallationDevice>>& AGroups,
                    const rapidjson::Value& AData) {
  bool android = false, ios = false;
  for (const auto& [type, devices] : AGroups) {
    // Stops once both platforms are seen, because the checks below depend only on these two flags.
    if (android && ios) break;
    if (IsAndroid(type))
      android = true;
    else if (IsIOS(type))
      ios = true;
    else
      RaiseBadRequest({}, Format("Unknown device: %s", {type}));
  }
  // Thrown as a configuration error rather than a 400, since the request itself is well formed.
  if (ios && !IOSConfigured())
    throw EKelvoConfigurationError("Kelvo is not configured to send Apple push notifications.");
  if (android && !AndroidConfigured())
    throw EKelvoConfigurationError("Kelvo is not configured to send Android GCM notifications.");
  // The gateway takes no larger payload: refused now rather than failing every device later.
  if (ios && IOSPayloadSize(AData) > IOSPayloadLimit())
    RaiseBadRequest({}, Format("Payload exceeds maximum of %s bytes", {std::to_string(IOSPayloadLimit())}));
  if (android && AndroidPayloadSize(AData) > kAndroidPayloadBytes)
    RaiseBadRequest({}, Format("Payload exceeds maximum of %s bytes", {std::to_string(kAndroidPayloadBytes)}));
}

// --- documentation ------------------------------------------------------------------------------

const char* const kJSONDefinitions =
    "{\"pushObject\":{\"type\":\"object\",\"required\":[\"data\",\"where\"],\"properties\":{"
    "\"data\":{\"$ref\":\"#/definitions/pushDataObject\"},\"where\":{\"$ref\":\"#/definitions/pushWhereObject\"},"
    "\"channels\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}}},"
    "\"pushDataObject\":{\"type\":\"object\",\"properties\":{"
    "\"gcm\":{\"type\":\"object\",\"properties\":{\"message\":{\"type\":\"string\"},\"title\":{\"type\":\"string\"}}},"
    "\"aps\":{\"type\":\"object\",\"properties\":{\"alert\":{\"type\":\"string\"},\"badge\":{\"type\":\"string\"},"
    "\"sound\":{\"type\":\"string\"}}},"
    "\"extras\":{\"type\":\"object\",\"properties\":{\"message\":{\"type\":\"string\"}}}}},"
    "\"pushWhereObject\":{\"type\":\"object\",\"properties\":{"
    "\"deviceType\":{\"type\":\"string\",\"enum\":[\"ios\",\"android\"]},"
    "\"deviceToken\":{\"type\":\"object\",\"properties\":{\"$in\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}}}}}}";

// "data" is sent on as the client wrote it: its numbers keep their text. A request that could
// not be sent on as it came (a member named twice, a string that is not text once its escapes
// are decoded) is refused.
void KeepDataAsWritten(TEndpointRequest& request, rapidjson::Document& body) {
  rapidjson::Document written;
  try {
    ParsePushData(request.Body().GetJSONReader().Text(), written);
  } catch (const EPushDataError& e) {
    RaiseBadRequest({}, e.what());
  }
  const auto data = written.FindMember("data");
  const auto target = body.FindMember("data");
  // The parsed body's other members stay as they are; only "data" is replaced, and the copy uses
  // the body's allocator so it lives as long as the body.
  if (data != written.MemberEnd() && target != body.MemberEnd()) target->value.CopyFrom(data->value, body.GetAllocator());
}

// Any 400, 404 or configuration error from Queue propagates before a reply is built, so a reply
// exists only when entries were stored. The counts are queue entries, one per device-type group,
// not devices: three "ios" tokens and two "Android" tokens give {"queued":{"ios":1,"android":1}}.
void Post(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  rapidjson::Document body;
  if (!TResourceHelper::BodyObject(request, body, TResourceHelper::TBodyNumbers::AsSent))
    RaiseBadRequest({}, "Unexpected request body");
  KeepDataAsWritten(request, body);
  TQueueHelper::TCounts counts;
  TQueueHelper::Queue(body, TResourceHelper::TenantIdOf(context), counts);
  rapidjson::Document reply;
  reply.SetObject();
  auto& a = reply.GetAllocator();
  rapidjson::Value queued(rapidjson::kObjectType);
  queued.AddMember("ios", counts.IOSCount, a);
  queued.AddMember("android", counts.AndroidCount, a);
  reply.AddMember("queued", queued, a);
  response.Body().SetValue(reply);
}

// Handed to the broker as its dead-token callback. With the delivery setting off, nothing is
// removed; otherwise every installation in the tenant carrying the token is deleted.
void RemoveInvalidToken(const std::string& ATenantId, const std::string& AToken) {
  if (!KelvoSettings<TPushSettings>().FPushDelivery.FRemoveInvalidTokens) return;
  TResourceHelper::WithAPI<TInstallationAPI>(ATenantId,
                                             [&](TInstallationAPI& api) { return api.DeleteInstallationsByToken(AToken); });
}

}  // namespace

// --- work items ---------------------------------------------------------------------------------

TWorkItem::TWorkItem(std::vector<TInstallationDevice> ADevices, const rapidjson::Value& AJSONData,
                     std::string ATenantId)
    : FDevices(std::move(ADevices)), FTenantId(std::move(ATenantId)) {
  // A deep copy into the item's own document, so the item does not depend on the request
  // document's lifetime.
  FJSONData.CopyFrom(AJSONData, FJSONData.GetAllocator());
}

// The stored text holds only tokens, so every device gets the type passed in. Non-string entries
// are skipped, missing "data" leaves the data null (DataText then gives ""), and a missing
// "tenant" leaves the tenant empty.
TWorkItem::TWorkItem(const std::string& AData, const std::string& ADeviceType) {
  rapidjson::Document stored;
  if (!ParsePushDataObject(AData, stored) || !stored.HasMember("devices") || !stored["devices"].IsArray())
    throw EKelvoException("Not a stored push item");
  for (const auto& token : stored["devices"].GetArray())
    if (token.IsString()) FDevices.push_back({ADeviceType, token.GetString()});
  if (stored.HasMember("data")) FJSONData.CopyFrom(stored["data"], FJSONData.GetAllocator());
  if (stored.HasMember("tenant") && stored["tenant"].IsString()) FTenantId = stored["tenant"].GetString();
}

std::string TWorkItem::ToString() const {
  rapidjson::Document stored;
  stored.SetObject();
  auto& a = stored.GetAllocator();
  rapidjson::Value devices(rapidjson::kArrayType);
  for (const auto& device : FDevices)
    devices.PushBack(rapidjson::Value(device.DeviceToken.c_str(),
                                      static_cast<rapidjson::SizeType>(device.DeviceToken.size()), a),
                     a);
  stored.AddMember("devices", devices, a);
  stored.AddMember("data", rapidjson::Value(FJSONData, a), a);
  // Which tenant the tokens are of: a token a gateway reports dead is removed from that tenant only.
  if (!FTenantId.empty()) AddMember(stored, "tenant", FTenantId, a);
  return PushDataText(stored, TPushTextForm::ASCII);
}

// Only the device list changes; data and tenant are kept. For example, an entry with devices
// ["a","b","c"] and retry tokens ["b"] comes back with "devices": ["b"]. The member is removed
// before it is added again so the text holds one "devices" member.
std::string TWorkItem::WithDevices(const std::string& AStored, const std::vector<std::string>& ATokens) {
  rapidjson::Document stored;
  if (!ParsePushDataObject(AStored, stored)) throw EKelvoException("Not a stored push item");
  auto& a = stored.GetAllocator();
  rapidjson::Value devices(rapidjson::kArrayType);
  for (const auto& token : ATokens)
    devices.PushBack(rapidjson::Value(token.c_str(), static_cast<rapidjson::SizeType>(token.size()), a), a);
  stored.RemoveMember("devices");
  stored.AddMember("devices", devices, a);
  return PushDataText(stored, TPushTextForm::ASCII);
}

std::string TWorkItem::DataText() const { return FJSONData.IsNull() ? std::string() : PushDataText(FJSONData); }

void TGCMWorkItem::Send(TPushQueue::TFinished AFinished) const {
  HandToBroker(NotificationOf<TGcmNotification>(*this, std::move(AFinished)));
}

void TApnsWorkItem::Send(TPushQueue::TFinished AFinished) const {
  HandToBroker(NotificationOf<TApnsNotification>(*this, std::move(AFinished)));
}

// A token-authentication service is chosen over the certificate gateway; with neither configured,
// no service is registered, but the item type still is.
void TApnsWorkItem::Register() {
  const auto& ios = KelvoSettings<TPushSettings>().FIOSPush;
  if (auto service = CreateApnsTokenPushService(KelvoSettings<TPushSettings>())) {
    TPushBroker::Instance()->RegisterService("TApnsNotification", std::move(service));
  } else if (!ios.FCertFile.empty()) {
    TApnsPushSettings settings;
    // A relative path is resolved beside the module, and a missing file stops registration with an
    // exception instead of failing at the first send.
    settings.FCertFile = ResolveBesideModule(ios.FCertFile);
    if (!std::filesystem::exists(settings.FCertFile))
      throw EKelvoException(Format("Apple push notification certificate not found: %s", {settings.FCertFile}));
    settings.FCertFilePassword = ios.FCertFilePassword;
    settings.FProductionEnvironment = ios.FProductionEnvironment;
    settings.FHost = ios.FGatewayHost;
    settings.FPort = ios.FGatewayPort;
    settings.FCAFile = ResolveBesideModule(ios.FCAFile);
    TPushBroker::Instance()->RegisterService("TApnsNotification", std::make_shared<TApnsPushService>(settings));
  }
  RegisterItemType<TApnsWorkItem>();
}

void TApnsWorkItem::Unregister() { TPushQueue::Instance().UnregisterItemType(kItemType); }

void TGCMWorkItem::Register() {
  const auto& android = KelvoSettings<TPushSettings>().FAndroidGCMPush;
  if (auto service = CreateFcmPushService(KelvoSettings<TPushSettings>())) {
    TPushBroker::Instance()->RegisterService("TGcmNotification", std::move(service));
  } else if (!android.FApiKey.empty()) {
    const TGcmPushSettings settings(android.FApiKey, android.FApiURL, ResolveBesideModule(android.FCAFile));
    TPushBroker::Instance()->RegisterService("TGcmNotification", std::make_shared<TGcmPushService>(settings));
  }
  RegisterItemType<TGCMWorkItem>();
}

void TGCMWorkItem::Unregister() { TPushQueue::Instance().UnregisterItemType(kItemType); }

// --- queueing -----------------------------------------------------------------------------------

void TQueueHelper::Queue(const rapidjson::Value& AJSON, const std::string& ATenantId, TCounts& ACounts) {
  // Reset first, so the caller never sees counts left over from an earlier call, even when this
  // call throws.
  ACounts = {};
  const auto member = [&](const char* name) { return AJSON.HasMember(name) ? &AJSON[name] : nullptr; };
  const rapidjson::Value* data = member("data");
  if (!data || !data->IsObject()) RaiseBadRequest({}, Format("JSON object expected for name: %s", {std::string("data")}));
  const rapidjson::Value* where = member("where");
  const rapidjson::Value* channels = member("channels");
  // "where" and "channels" are both optional and both parsed before the store is read. With both
  // given, the selection receives the query and the names together.
  std::unique_ptr<TQuery> query = where ? WhereQuery(*where) : nullptr;
  const std::vector<std::string> names = channels ? ChannelNames(*channels) : std::vector<std::string>{};

  std::vector<TInstallationTarget> targets;
  if (!channels || !names.empty())  // an empty channel list names no installation
    targets = TResourceHelper::WithAPI<TInstallationAPI>(
        ATenantId, [&](TInstallationAPI& api) { return api.GetTargets(query.get(), names); });
  // The message tells "nothing matched the filters" apart from "the tenant has no installations at
  // all".
  if (targets.empty())
    RaiseNotFound({}, where || channels ? "No installation matches the request." : "No installation registered.");

  const auto groups = GroupByDeviceType(targets);
  // Every group is checked before any entry is built, so one bad group stores nothing for the
  // others.
  CheckPlatforms(groups, *data);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [type, devices] : groups) {
    if (IsAndroid(type)) {
      entries.emplace_back(TGCMWorkItem::kItemType, TGCMWorkItem(devices, *data, ATenantId).ToString());
      ++ACounts.AndroidCount;
    } else if (IsIOS(type)) {
      entries.emplace_back(TApnsWorkItem::kItemType, TApnsWorkItem(devices, *data, ATenantId).ToString());
      ++ACounts.IOSCount;
    }
  }
  // One Add call for all groups, so either every entry of this request is stored or none is.
  TPushQueue::Instance().Add(entries);
}

// --- registration -------------------------------------------------------------------------------

void TPushResource::Register() {
  TResourceStringsTable::Add("sPushSummaryTitle", "Send Push");
  TResourceStringsTable::Add("sPushSummaryDesc", "Used to send a push notification message to a registered device");
  TResourceStringsTable::Add("sPushBodyDesc", "Object containing the Push Message data structure");
  const std::vector<std::string> json = {"application/json"};
  TResourceDefinition push("Push");
  push.Post("Send", "", Post)
      .Summary("sPushSummaryTitle").Description("sPushSummaryDesc").Tags({"Push"}).Produces(json).Consumes(json)
      .Param({"body", "body", "sPushBodyDesc", "", true, "#/definitions/pushObject"})
      .Response(200, "sResponseOK");
  push.Definitions(kJSONDefinitions);
  RegisterResource(push);
}

void RegisterPushResource() {
  TPushResource::Register();
  // The work items below register their services through TPushBroker::Instance() and dereference
  // it without a check, so they run after the broker is created.
  GBroker = std::make_unique<TPushBrokerImpl>(RemoveInvalidToken);
  TPushQueue::Instance().SetMaxAge(KelvoSettings<TPushSettings>().FPushDelivery.FMaxAgeSeconds);
  TPushQueue::Instance().SetClaimLapse(KelvoSettings<TPushSettings>().FPushDelivery.FClaimLapseSeconds);
  TApnsWorkItem::Register();
  TGCMWorkItem::Register();
}

void ShutdownPushResource() {
  if (!GBroker) return;
  // No entry is claimed any more, then the sends under way finish (and remove their entries);
  // what was claimed and not sent goes back to the store for the next start.
  TPushQueue::Instance().StopWorker();
  GBroker->StopAllServices(true);
  TApnsWorkItem::Unregister();
  TGCMWorkItem::Unregister();
  // Runs after the worker has stopped and the sends have finished, so only entries claimed and
  // never sent are given back.
  TPushQueue::Instance().ReleaseClaims();
  GBroker.reset();
}
