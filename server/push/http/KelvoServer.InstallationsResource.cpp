/*
 * Serves the installations REST resource: listing, channel names, field names, reading,
 * registering, updating and deleting the device installations of the request's tenant. Each
 * endpoint takes its tenant from the context and calls a helper that opens one TInstallationAPI
 * through TResourceHelper::WithAPI for that single call. Write bodies pass through BodyOf and
 * ReadInstallationBody, which turn JSON members into device data, a channel list, custom fields
 * and a mask of the parts present. Register adds the documentation strings, builds the routes and
 * definitions, and hands the resource to RegisterResource.
 */
#include "push/http/KelvoServer.InstallationsResource.h"

#include <algorithm>

#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "endpoints/KelvoHosting.Helpers.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "http/KelvoServer.Helpers.h"

namespace {

// Shared 404 text for a read or delete whose id has no installation in the tenant.
const char* const kNoSuchInstallation = "No installation with this id in the request's tenant.";

using TAllocator = rapidjson::Document::AllocatorType;
using TUpdateOption = TInstallationAPI::TUpdateOption;

std::string Lower(std::string text) {
  // Lowers ASCII letters only. The cast to unsigned char keeps std::tolower defined for bytes
  // above 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Body members that are never custom fields, in lower case; built once when the unit starts.
const std::vector<std::string>& ReservedMembers() {
  // Callers compare lowered names against these, so "DeviceToken", "DEVICETOKEN" and "deviceToken"
  // all count as reserved.
  static const std::vector<std::string> members = {"_id", "devicetype", "devicetoken", "channels", "_meta"};
  return members;
}

rapidjson::Value Text(const std::string& text, TAllocator& a) {
  // The length is passed explicitly and the text is copied into the allocator, so the value
  // outlives the std::string and keeps any embedded NUL.
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
}

// Member `name`'s value as stored: null is the empty text, which removes a field on update.
std::string ValueText(const std::string& name, const rapidjson::Value& value) {
  // A JSON null gives "", so {"color": null} in an update clears that field. Other values go
  // through StoredText together with the member name.
  return value.IsNull() ? std::string() : TResourceHelper::StoredText(name, value);
}

struct TInstallationBody {
  // Bitmask of TUpdateOption values marking which parts the body mentioned. UpdateInstallation
  // receives it along with the values.
  TInstallationAPI::TUpdateOptions FOptions = 0;
  TInstallationDevice FDevice;
  std::vector<std::string> FChannels;
  // Custom fields in body order, with their names in original case. A repeated name is kept twice.
  TNameValuePairs FFields;
};

TInstallationBody ReadInstallationBody(const rapidjson::Value& object) {
  TInstallationBody body;
  const auto mark = [&body](TUpdateOption option) { body.FOptions |= static_cast<unsigned>(option); };
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name(it->name.GetString(), it->name.GetStringLength());
    const std::string lower = Lower(name);
    // Token and type match case-insensitively, and a later member overwrites an earlier one. For
    // example, "deviceType":"ios" followed by "DeviceType":"android" leaves "android".
    if (lower == "devicetoken" || lower == "devicetype") {
      (lower == "devicetoken" ? body.FDevice.DeviceToken : body.FDevice.DeviceType) = ValueText(name, it->value);
      mark(TUpdateOption::Device);
    } else if (lower == "channels") {
      mark(TUpdateOption::Channels);
      body.FChannels.clear();  // a repeated member replaces the earlier list
      // A non-array value still marks Channels but leaves the list empty. Each array item becomes
      // text as a member value would, so a null item becomes "".
      if (it->value.IsArray())
        for (const auto& item : it->value.GetArray()) body.FChannels.push_back(ValueText(name, item));
    } else if (std::find(ReservedMembers().begin(), ReservedMembers().end(), lower) == ReservedMembers().end()) {
      body.FFields.emplace_back(name, ValueText(name, it->value));
      mark(TUpdateOption::Details);
    }
  }
  return body;
}

TInstallationAPI::TAuthorizeCallback CreatorCheck(TEndpointContext& context) {
  // Captures the context by reference, so the callback may be used only while this request is
  // being served.
  return [&context](const std::string& creator) { TEndpointHelpers::CheckCreator(context, creator); };
}

template <class F>
auto WithAPI(const std::string& tenant, F&& action) {
  // Fixes the API type to TInstallationAPI and returns whatever the action returns.
  return TResourceHelper::WithAPI<TInstallationAPI>(tenant, std::forward<F>(action));
}

// --- the resource helper routines: one connection and one API per call ---------------------------

void GetAllInstallations(const TQuery* query, const std::string& tenant, rapidjson::Document& body) {
  // Appends each installation's JSON to body, which the caller has already set to an array.
  WithAPI(tenant, [&](TInstallationAPI& api) {
    std::vector<TInstallationInfo> list;
    api.GetInstallations(query, list);
    for (const auto& info : list)
      body.PushBack(TInstallationsResource::InstallationToJSON(info, body.GetAllocator()), body.GetAllocator());
    return 0;
  });
}

// Custom-field names of the request's tenant only: another tenant's names are its own business.
rapidjson::Value GetInstallationsFields(const std::string& tenant, TAllocator& a) {
  std::vector<std::string> keys;
  // With no tenant the database is not asked, and only the fixed fields are listed.
  if (!tenant.empty()) WithAPI(tenant, [&](TInstallationAPI& api) { return api.GetDetailKeys(keys); });
  rapidjson::Value fields(rapidjson::kArrayType);
  fields.PushBack(TFieldsHelper::MakeField("_id", a), a);
  fields.PushBack(TFieldsHelper::MakeField("deviceToken", a), a);
  fields.PushBack(TFieldsHelper::MakeField("deviceType", a), a);
  std::vector<rapidjson::Value> meta;
  meta.push_back(TFieldsHelper::MakeField("creator", a));
  meta.push_back(TFieldsHelper::MakeField("created", a));
  meta.push_back(TFieldsHelper::MakeField("updated", a));
  // _meta is a non-custom field with creator, created and updated nested inside it. Each stored
  // key then follows as a custom field.
  fields.PushBack(TFieldsHelper::MakeField("_meta", false, std::move(meta), a), a);
  fields.PushBack(TFieldsHelper::MakeField("channels", a), a);
  for (const auto& key : keys) fields.PushBack(TFieldsHelper::MakeField(key, true, {}, a), a);
  return fields;
}

// The channels of the request's tenant: a channel name can tell what another tenant's users do.
std::vector<std::string> GetAllChannels(const std::string& tenant) {
  std::vector<std::string> channels;
  // An empty tenant gives an empty list without opening a connection.
  if (!tenant.empty()) WithAPI(tenant, [&](TInstallationAPI& api) { return api.GetChannels(channels); });
  return channels;
}

bool GetInstallationByID(const std::string& id, const std::string& tenant, TInstallationInfo& info) {
  // False when the tenant has no installation with that id.
  return WithAPI(tenant, [&](TInstallationAPI& api) { return api.GetInstallation(id, info); });
}

// A registration of a device token that is registered already continues that installation only
// for its creator and for the master secret. Anybody else (a caller without a session included:
// an installation made that way has no creator) takes the device over from nothing but what this
// registration sends, so a device token never opens another holder's installation.
bool ContinuesInstallation(const std::string& caller, const std::string& stored_creator) {
  // For example, the master secret continues any installation, and a caller equal to the stored
  // creator continues it. An anonymous caller never does, even when the stored creator is also
  // anonymous.
  if (caller == TEndpointHelpers::kMasterSecretCreator) return true;
  return caller == stored_creator && stored_creator != TEndpointHelpers::kAnonymousCreator;
}

std::string AddInstallation(const TInstallationBody& body, const std::string& creator, const std::string& tenant) {
  return WithAPI(tenant, [&](TInstallationAPI& api) {
    // A fresh id is made before the call, and whatever id holds afterwards is what the client
    // receives.
    std::string id = TInstallationAPI::NewInstallationID();
    api.AddInstallation(id, creator, body.FDevice, body.FChannels, body.FFields,
                        [&](const std::string& stored) { return ContinuesInstallation(creator, stored); });
    return id;
  });
}

std::string UpdateInstallation(const std::string& id, const TInstallationBody& body, const std::string& tenant,
                               const TInstallationAPI::TAuthorizeCallback& check) {
  return WithAPI(tenant, [&](TInstallationAPI& api) {
    api.UpdateInstallation(id, body.FOptions, body.FDevice, body.FChannels, body.FFields, check);
    TInstallationInfo info;
    // Reads the row back to report its stored LASTMODIFIED. If the row is already gone, the
    // current UTC time is reported instead.
    return TDateTimeHelper::DateTimeToText(api.GetInstallation(id, info) ? info.LastModified : DBTimestampNowUTC());
  });
}

bool DeleteInstallation(const std::string& id, const std::string& tenant,
                        const TInstallationAPI::TAuthorizeCallback& check) {
  // False means no such installation. The creator check is handed to the API with the call.
  return WithAPI(tenant, [&](TInstallationAPI& api) { return api.DeleteInstallation(id, check); });
}

rapidjson::Document BodyOf(TEndpointRequest& request) {
  rapidjson::Document object;
  // Any body other than a JSON object gets a 400 before its members are checked.
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  return object;
}

// --- endpoints ----------------------------------------------------------------------------------

void Get(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // Query parameters are checked against QuerySchema, so filters and ordering can name only its
  // columns.
  auto query = TQueryHelper::QueryFromParams(request.Params(), TInstallationsResource::QuerySchema());
  rapidjson::Document body;
  body.SetArray();
  GetAllInstallations(query.get(), TResourceHelper::TenantIdOf(context), body);
  response.Body().SetValue(body);
}

void GetChannels(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  rapidjson::Document body;
  body.SetArray();
  for (const auto& name : GetAllChannels(TResourceHelper::TenantIdOf(context)))
    body.PushBack(Text(name, body.GetAllocator()), body.GetAllocator());
  response.Body().SetValue(body);
}

void GetFields(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  rapidjson::Document body;
  // Assigning through the Value base keeps the document's allocator, which also owns the array
  // built for it.
  static_cast<rapidjson::Value&>(body) =
      GetInstallationsFields(TResourceHelper::TenantIdOf(context), body.GetAllocator());
  response.Body().SetValue(body);
}

void GetItem(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  const std::string id = TResourceHelper::PathId(context);
  TInstallationInfo info;
  // An unknown id gets a 404 here, before CheckCreator is given the stored creator.
  if (!GetInstallationByID(id, TResourceHelper::TenantIdOf(context), info)) response.RaiseNotFound({}, kNoSuchInstallation);
  TEndpointHelpers::CheckCreator(context, info.Creator);
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) = TInstallationsResource::InstallationToJSON(info, body.GetAllocator());
  response.Body().SetValue(body);
}

void Post(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  const rapidjson::Document object = BodyOf(request);
  const TInstallationBody installation = ReadInstallationBody(object);
  // Token and type are required only on registration; an update may leave out both.
  if (installation.FDevice.DeviceToken.empty()) RaiseBadRequest({}, "Device token not specified");
  if (installation.FDevice.DeviceType.empty()) RaiseBadRequest({}, "Device type not specified");
  TFieldsHelper::CheckFieldLengths(installation.FFields);
  // Only Post runs CheckNewCustomFields; PutItem checks only the lengths.
  TResourceHelper::CheckNewCustomFields(installation.FFields);
  std::string id;
  try {
    // The caller's identity becomes the creator of a new installation, and it is also what
    // ContinuesInstallation compares with a stored creator.
    id = AddInstallation(installation, TEndpointHelpers::IdentityFromContext(context), tenant);
  } catch (const EBaseAPIDuplicateError& e) {
    RaiseDuplicate({}, e.what());
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "_id", id, body.GetAllocator());
  response.Body().SetValue(body);
  // Replies 201, with the id both in the body and in SetCreated.
  response.SetCreated(id);
}

void PutItem(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = TResourceHelper::PathId(context);
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  const rapidjson::Document object = BodyOf(request);
  // A malformed body is already rejected by BodyOf above. A well-formed body sent for another
  // tenant's id gets a 401 here.
  if (!TTenantHelper::IsEntityBelongsToTenant(TTenantEntity::Installation, id, tenant))
    RaiseUnauthorized({}, "This entity does not belong to the selected Tenant.");
  const TInstallationBody changes = ReadInstallationBody(object);
  TFieldsHelper::CheckFieldLengths(changes.FFields);
  std::string updated;
  try {
    updated = UpdateInstallation(id, changes, tenant, CreatorCheck(context));
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  // The reply holds only the updated time text, not the whole installation.
  AddMember(body, "updated", updated, body.GetAllocator());
  response.Body().SetValue(body);
}

void DeleteItem(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  const std::string id = TResourceHelper::PathId(context);
  if (!DeleteInstallation(id, TResourceHelper::TenantIdOf(context), CreatorCheck(context))) response.RaiseNotFound({}, kNoSuchInstallation);
  // Success answers 204 with no body.
  response.SetStatusCode(204);
}

// --- documentation ------------------------------------------------------------------------------

void AddStrings() {
  const auto block = [](std::initializer_list<const char*> lines) {
    // Builds a YAML literal block: " |" then each line on its own CRLF-started line indented four
    // spaces. For example, {"a","b"} gives " |\r\n    a\r\n    b".
    std::string text = " |";
    for (const char* line : lines) text += std::string("\r\n    ") + line;
    return text;
  };
  // Each key is a name that Register passes to Summary, Description, a response or the path
  // parameter.
  const auto add = [](const char* name, const std::string& text) { TResourceStringsTable::Add(name, text); };
  add("sGetInstallationsSummaryTitle", "Get Installations");
  add("sGetInstallationsSummaryDesc",
      block({"Used to retrieve all data from `Installations` of the tenant.",
             "Optional query param of **skip, limit, order, where** determines ",
             "size of returned array, filtered and order by."}));
  add("sGetInstallationChannelsSummaryTitle", "Get Installation Channels");
  add("sGetInstallationChannelsSummaryDesc",
      block({"Used to retrieve the names of all `Channels` of the tenant's installations."}));
  add("sGetInstallationFieldsSummaryTitle", "Get Fields");
  add("sGetInstallationFieldsSummaryDesc",
      block({"Used to retrieve all the `field names` of the Brill Server Installation (including the custom fields)."}));
  add("sGetInstallationSummaryTitle", "Get Installation");
  add("sGetInstallationSummaryDesc",
      block({"Used to retrieve all data from an `Installation`. **id** is the unique Brill Server Installation "
             "identifier in the Brill Server database."}));
  add("sInstallationPathParamIdDesc", "A Installation ID");
  add("sPostInstallationSummaryTitle", "Add Installation");
  add("sPostInstallationSummaryDesc",
      block({"Used to register a device as a new `Installation`. Returns the unique Brill Server Installation "
             "identifier;", "a device token that is registered already returns the identifier of its installation."}));
  add("sPutInstallationSummaryTitle", "Update Installation");
  add("sPutInstallationSummaryDesc",
      block({"Used to update an `Installation`: device data, custom fields and channels. **id** is the unique Brill "
             "Server Installation identifier."}));
  add("sPutInstallationBodyDesc", "Installation fields to update");
  add("sDeleteInstallationSummaryTitle", "Delete Installation");
  add("sDeleteInstallationSummaryDesc",
      block({"Used to delete an `Installation` with its custom fields and channel memberships. **id** is the unique "
             "Brill Server Installation identifier."}));
  add("sResponseInstallationExists", "Installation already exists");
  add("sResponseInstallationNotFound", "Not Found");
  add("sResponseInstallationItemNotFound", "Group not found / User not found");
}

// The members of the documentation's definitions object (its YAML form is written from it); the
// error reply's definition completes it.
const char* const kJSONDefinitionMembers =
    "\"_metaInstallationObject\":{\"type\":\"object\",\"required\":[\"creator\",\"created\"],\"properties\":{"
    "\"creator\":{\"type\":\"string\"},\"created\":{\"type\":\"string\"},\"updated\":{\"type\":\"string\"}}},"
    "\"installationObject\":{\"type\":\"object\",\"required\":[\"_id\",\"deviceToken\",\"deviceType\",\"_meta\"],"
    "\"properties\":{\"_id\":{\"type\":\"string\"},\"deviceToken\":{\"type\":\"string\"},"
    "\"deviceType\":{\"type\":\"string\",\"enum\":[\"ios\",\"android\"]},"
    "\"_meta\":{\"$ref\":\"#/definitions/_metaInstallationObject\"},"
    "\"channels\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"installationAddObject\":{\"type\":\"object\",\"required\":[\"deviceToken\",\"deviceType\"],\"properties\":{"
    "\"deviceToken\":{\"type\":\"string\"},\"deviceType\":{\"type\":\"string\"},"
    "\"channels\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"installationAddedObject\":{\"type\":\"object\",\"required\":[\"_id\"],\"properties\":{"
    "\"_id\":{\"type\":\"string\"}}},"
    "\"updateInstallationObject\":{\"type\":\"object\",\"properties\":{\"deviceToken\":{\"type\":\"string\"},"
    "\"deviceType\":{\"type\":\"string\"},\"channels\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"updatedInstallationObject\":{\"type\":\"object\",\"required\":[\"updated\"],\"properties\":{"
    "\"updated\":{\"type\":\"string\"}}},"
    "\"channelName\":{\"type\":\"string\"},"
    "\"fieldInstallationObject\":{\"type\":\"object\",\"required\":[\"name\"],\"properties\":{"
    "\"name\":{\"type\":\"string\"},"
    "\"fields\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"}}}},"
    "\"custom\":{\"type\":\"boolean\"}}}";

// Name of the error definition whose members TAPIDocHelper adds; kErrorRef points at this same
// name.
const char* const kErrorDefinition = "errorInstallationObject";
const char* const kErrorRef = "#/definitions/errorInstallationObject";

// The required string path parameter id, shared by the item routes.
TAPIDocParameter PathIdParam() { return {"id", "path", "sInstallationPathParamIdDesc", "string", true, ""}; }

}  // namespace

rapidjson::Value TInstallationsResource::InstallationToJSON(const TInstallationInfo& AInstallation, TAllocator& a) {
  rapidjson::Value object(rapidjson::kObjectType);
  // Members come out as _id, deviceToken, deviceType, _meta, then the custom fields, then
  // channels. Channels is always present, even when empty.
  object.AddMember("_id", Text(AInstallation.InstallationID, a), a);
  object.AddMember("deviceToken", Text(AInstallation.Device.DeviceToken, a), a);
  object.AddMember("deviceType", Text(AInstallation.Device.DeviceType, a), a);
  object.AddMember(
      "_meta", TDateTimeHelper::MetaObject(AInstallation.Creator, AInstallation.Created, AInstallation.LastModified, a),
      a);
  for (const auto& [name, value] : AInstallation.Details) {
    // A stored field of a name the object uses already (left from an older server) stays out.
    if (std::find(ReservedMembers().begin(), ReservedMembers().end(), Lower(name)) != ReservedMembers().end()) continue;
    object.AddMember(Text(name, a), Text(value, a), a);
  }
  rapidjson::Value channels(rapidjson::kArrayType);
  for (const auto& name : AInstallation.Channels) channels.PushBack(Text(name, a), a);
  object.AddMember("channels", channels, a);
  return object;
}

const TQuerySchema& TInstallationsResource::QuerySchema() {
  using TKind = TQueryColumn::TKind;
  // Built once. It lists the columns a query may name, each text column with the length given
  // here, such as DEVICETOKEN with 500.
  static const TQuerySchema schema = TFieldsHelper::QuerySchema({{"INSTALLID", TKind::Text, 50},
                                                                 {"DEVICETYPE", TKind::Text, 50},
                                                                 {"DEVICETOKEN", TKind::Text, 500},
                                                                 {"CREATED", TKind::Timestamp},
                                                                 {"LASTMODIFIED", TKind::Timestamp},
                                                                 {"CREATOR", TKind::Text, 255},
                                                                 {"TID", TKind::Integer}});
  return schema;
}

void TInstallationsResource::RegisterAllowCreator() {
  // These are the operation names Register gives the item read, delete and update routes.
  EndpointAuthorization().RegisterAllowCreator("Installations",
                                               {"GetInstallation", "DeleteInstallation", "UpdateInstallation"});
}

void TInstallationsResource::Register() {
  // The strings are added before the routes that name them.
  AddStrings();
  // Builds ReservedMembers' static list here, at registration, instead of on the first request
  // that needs it.
  ReservedMembers();
  const std::vector<std::string> tags = {"Installations"};
  const std::vector<std::string> json = {"application/json"};
  TResourceDefinition installations("Installations");
  // The list route uses the empty path, and the item routes use "{id}".
  installations.Get("GetInstallations", "", Get)
      .Summary("sGetInstallationsSummaryTitle").Description("sGetInstallationsSummaryDesc").Tags(tags).Produces(json)
      .Params(TQueryHelper::DocParameters())
      .Response(200, "sResponseOK", "#/definitions/installationObject", true)
      .Response(400, "sResponseBadRequest", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  installations.Get("GetChannels", "channels", GetChannels)
      .Summary("sGetInstallationChannelsSummaryTitle").Description("sGetInstallationChannelsSummaryDesc").Tags(tags)
      .Produces(json)
      .Response(200, "sResponseOK", "#/definitions/channelName", true)
      .DefaultResponse("sResponseError", kErrorRef);
  installations.Get("GetInstallationFields", "fields", GetFields)
      .Summary("sGetInstallationFieldsSummaryTitle").Description("sGetInstallationFieldsSummaryDesc").Tags(tags)
      .Produces(json)
      .Response(200, "sResponseOK", "#/definitions/fieldInstallationObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  installations.Get("GetInstallation", "{id}", GetItem)
      .Summary("sGetInstallationSummaryTitle").Description("sGetInstallationSummaryDesc").Tags(tags).Produces(json)
      .Param(PathIdParam())
      .Response(200, "sResponseOK", "#/definitions/installationObject")
      .Response(404, "sResponseInstallationItemNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // Documented as a 201 with installationAddedObject, matching Post's reply.
  installations.Post("AddInstallation", "", Post)
      .Summary("sPostInstallationSummaryTitle").Description("sPostInstallationSummaryDesc").Tags(tags).Produces(json)
      .Consumes(json)
      .Param({"body", "body", "sSignUpObject", "", true, "#/definitions/installationAddObject"})
      .Response(201, "sResponseOK", "#/definitions/installationAddedObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(404, "sResponseInstallationExists", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  installations.Put("UpdateInstallation", "{id}", PutItem)
      .Summary("sPutInstallationSummaryTitle").Description("sPutInstallationSummaryDesc").Tags(tags).Produces(json)
      .Consumes(json)
      .Param(PathIdParam())
      .Param({"body", "body", "sPutInstallationBodyDesc", "", true, "#/definitions/updateInstallationObject"})
      .Response(200, "sResponseOK", "#/definitions/updatedInstallationObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(401, "sResponseNotInTenant", kErrorRef)
      .Response(404, "sResponseInstallationNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  installations.Delete("DeleteInstallation", "{id}", DeleteItem)
      .Summary("sDeleteInstallationSummaryTitle").Description("sDeleteInstallationSummaryDesc").Tags(tags)
      .Param(PathIdParam())
      .Response(204, "sResponseNoContent")
      .Response(404, "sResponseInstallationNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // kJSONDefinitionMembers has no outer braces. They are added here, with a comma before the error
  // definition's members, to form one JSON object.
  installations.Definitions(std::string("{") + kJSONDefinitionMembers + "," +
                  TAPIDocHelper::ErrorDefinitionJSONMembers(kErrorDefinition) + "}");
  RegisterResource(installations);
}
