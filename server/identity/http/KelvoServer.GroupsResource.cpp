/*
 * Serves the Groups resource: it lists, reads, adds, updates and deletes the groups of the
 * request's tenant, and answers their field names. An endpoint checks the route and the body,
 * reads the body into a TGroupBody, and calls one helper routine that opens a TUserGroupAPI for
 * the tenant. It then writes JSON built by GroupToJSON. Group lists are kept as reply text in a
 * process-wide TKeptReplies keyed by tenant and query parameters. Register must run at start-up:
 * it adds the documentation strings, builds the skipped-member list and declares every endpoint
 * with its documented replies.
 */
#include "identity/http/KelvoServer.GroupsResource.h"

#include <algorithm>

#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "endpoints/KelvoHosting.Helpers.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "http/KelvoServer.Helpers.h"
#include "http/KelvoServer.KeptReplies.h"

namespace {

// The same text answers a 404 in GetItem, PutItem and DeleteItem.
const char* const kNoSuchGroup = "No group with this name in the request's tenant.";

using TAllocator = rapidjson::Document::AllocatorType;

// Goes byte by byte through std::tolower in the current C locale. The cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Body members that are never custom fields, in lower case; built once when the unit starts.
const std::vector<std::string>& SkippedMembers() {
  static const std::vector<std::string> members = {"groupname", "users", "_meta"};
  return members;
}

// Lower-cases the name before the search, so "Users", "USERS" and "users" are all skipped.
bool IsSkipped(const std::string& name) {
  const auto& skipped = SkippedMembers();
  return std::find(skipped.begin(), skipped.end(), Lower(name)) != skipped.end();
}

// Passes the explicit length, so embedded zero bytes survive. The text is copied into the
// allocator, so the value does not depend on the source string living on.
rapidjson::Value Text(const std::string& text, TAllocator& a) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
}

// Takes the length from the JSON value instead of stopping at the first zero byte.
std::string MemberName(const rapidjson::Value& name) { return std::string(name.GetString(), name.GetStringLength()); }

// What ReadGroupBody takes from a request body. FGroupName is filled only when reading for an add.
struct TGroupBody {
  std::string FGroupName;
  TNameValuePairs FFields;  // custom fields (add) or changes (update)
  bool FHasUsers = false;   // no "users" array differs from an empty one
  std::vector<std::string> FUsers;
};

// Walks the members in order. Example, read for an add:
// {"GroupName":"a","color":"red","users":["u1"]} gives the name "a", the fields [("color","red")]
// and the users ["u1"]. Read for an update, {"color":null} gives the fields [("color","")] and
// FHasUsers false.
TGroupBody ReadGroupBody(const rapidjson::Value& object, bool for_update) {
  TGroupBody body;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = MemberName(it->name);
    // Only an array fills FUsers. A "users" member of another type falls through to IsSkipped and
    // is dropped, leaving FHasUsers false.
    if (Lower(name) == "users" && it->value.IsArray()) {
      body.FHasUsers = true;
      body.FUsers.clear();  // a repeated "users" member replaces the earlier list
      for (const auto& item : it->value.GetArray()) body.FUsers.push_back(TResourceHelper::StoredText(name, item));
    }
    // In an update, "groupname" is not read here. IsSkipped drops it below, so a body cannot
    // rename a group.
    if (!for_update && Lower(name) == "groupname") {
      body.FGroupName = TResourceHelper::StoredText(name, it->value);
      continue;
    }
    // A "users" array also ends here after filling FUsers, so it never becomes a custom field.
    if (IsSkipped(name)) continue;
    // In an update a null is no value, as for every other entity: like an empty text it removes
    // the field.
    const bool no_value = for_update && it->value.IsNull();
    body.FFields.emplace_back(name, no_value ? std::string() : TResourceHelper::StoredText(name, it->value));
  }
  return body;
}

// The name comes from the route's "item" parameter. Without that parameter the request is refused
// with 400.
std::string ItemName(TEndpointRequest& request) {
  std::string item;
  if (!request.Params().TryGetValue("item", item)) RaiseBadRequest({}, "Unexpected request query parameters");
  return item;
}

// The callback holds a reference to context, so it may only run while this request is being
// handled. It hands each creator it is given to CheckCreator.
TUserGroupAPI::TAuthorizeCallback CreatorCheck(TEndpointContext& context) {
  return [&context](const std::string& creator) { TEndpointHelpers::CheckCreator(context, creator); };
}

// --- the resource helper routines of groups: one connection and one API per call --------------

// The custom-field names are those of the request's tenant only.
rapidjson::Value GetGroupsFields(const std::string& tenant, TAllocator& a) {
  // With an empty tenant no keys are read, and only the static fields are listed.
  std::vector<std::string> keys;
  if (!tenant.empty())
    TResourceHelper::WithAPI<TUserGroupAPI>(tenant, [&](TUserGroupAPI& api) { return api.GetDetailKeys(keys); });
  rapidjson::Value fields(rapidjson::kArrayType);
  // The order of the answer is groupname, then _meta with creator, created and updated, then
  // users, then one custom entry per stored key.
  fields.PushBack(TFieldsHelper::MakeField("groupname", a), a);
  std::vector<rapidjson::Value> meta;
  meta.push_back(TFieldsHelper::MakeField("creator", a));
  meta.push_back(TFieldsHelper::MakeField("created", a));
  meta.push_back(TFieldsHelper::MakeField("updated", a));
  fields.PushBack(TFieldsHelper::MakeField("_meta", false, std::move(meta), a), a);
  fields.PushBack(TFieldsHelper::MakeField("users", a), a);
  for (const auto& key : keys) fields.PushBack(TFieldsHelper::MakeField(key, true, {}, a), a);
  return fields;
}

// The groups of the page and their members, read in a fixed number of statements whatever the
// page's size.
void GetAll(const TQuery* query, const std::string& tenant, rapidjson::Document& body) {
  auto& a = body.GetAllocator();
  // The code pairs users[i] with groups[i]. GetUsersByGroups must therefore answer one list per
  // group, in the same order.
  TResourceHelper::WithAPI<TUserGroupAPI>(tenant, [&](TUserGroupAPI& api) {
    std::vector<TGroupInfo> groups;
    api.GetGroups(query, groups);
    const auto users = api.GetUsersByGroups(groups);
    for (size_t i = 0; i < groups.size(); ++i) body.PushBack(TGroupsResource::GroupToJSON(groups[i], users[i], a), a);
    return 0;
  });
}

// The group and its members; false when the tenant has no group of that name. `check` runs
// between reading the group and reading its members.
bool GetByName(const std::string& name, const std::string& tenant, const TUserGroupAPI::TAuthorizeCallback& check,
               TGroupInfo& group, std::vector<std::string>& users) {
  return TResourceHelper::WithAPI<TUserGroupAPI>(tenant, [&](TUserGroupAPI& api) {
    if (!api.GetGroupByName(name, group)) return false;
    // A null check is skipped. Post passes nullptr to read back the group it has just added.
    if (check) check(group.Creator);
    // Members are read only after the check has returned, so a refused caller causes no member
    // read.
    api.GetUsersByGroup(name, users);
    return true;
  });
}

// The group, its custom fields and its members in one transaction: an unknown member (or a user
// of another tenant) leaves no group behind.
void Add(const TGroupBody& body, const std::string& creator, const std::string& tenant,
         const TUserGroupAPI::TAuthorizeCallback& check) {
  TResourceHelper::WithAPI<TUserGroupAPI>(tenant, [&](TUserGroupAPI& api) {
    // FHasUsers chooses between nullptr for a body without "users" and a pointer to the list,
    // which may be empty.
    api.AddGroup(body.FGroupName, creator, body.FFields, body.FHasUsers ? &body.FUsers : nullptr, check);
    return 0;
  });
}

// Custom fields and members in one transaction: a request that fails changes nothing. The
// reply's date is the group's last change.
std::string Update(const std::string& name, const TGroupBody& body, const std::string& tenant,
                   const TUserGroupAPI::TAuthorizeCallback& check) {
  return TResourceHelper::WithAPI<TUserGroupAPI>(tenant, [&](TUserGroupAPI& api) {
    api.UpdateGroup(name, body.FFields, body.FHasUsers ? &body.FUsers : nullptr, check);
    TGroupInfo group;
    // If the group cannot be read back after the update, the reply uses the current UTC time
    // instead of its last change.
    return TDateTimeHelper::DateTimeToText(api.GetGroupByName(name, group) ? group.LastModified : DBTimestampNowUTC());
  });
}

bool Delete(const std::string& name, const std::string& tenant, const TUserGroupAPI::TAuthorizeCallback& check) {
  // The API's false is passed on, and DeleteItem turns it into a 404.
  return TResourceHelper::WithAPI<TUserGroupAPI>(tenant,
                                                 [&](TUserGroupAPI& api) { return api.DeleteGroup(name, check); });
}

// Lists of groups are read often and change rarely, and a list of many groups with their members
// is costly to read.
TKeptReplies& GroupListReplies() {
  // 4u << 20 is 4,194,304 bytes, shared by the lists of every tenant. Once a new text would pass
  // that total, every kept list is dropped together.
  static TKeptReplies replies(4u << 20);
  return replies;
}

// The tenant and every query parameter as sent, in order: one text per distinct list.
std::string GroupListKey(const std::string& ATenant, const TEndpointParams& AParams) {
  std::string key = ATenant;
  for (int i = 0; i < AParams.GetCount(); ++i) {
    const auto [name, value] = AParams.GetPair(i);
    key += '\x1e' + name + '\x1f' + value;
  }
  return key;
}

// --- endpoints ----------------------------------------------------------------------------------

void Get(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // The kept reply is looked up before the query is parsed. A repeated list request therefore
  // skips both the parsing and the database.
  const std::string tenant = TResourceHelper::TenantIdOf(context);
  const std::string key = GroupListKey(tenant, request.Params());
  auto& replies = GroupListReplies();
  if (auto kept = replies.Find(key)) {
    response.Body().SetBytes(*kept, "application/json");
    return;
  }
  // Taken before GetAll, for the reason TStamp gives. Taking it after the read could keep a list
  // that a change in the meantime has already made stale.
  const auto stamp = TKeptReplies::Now();
  auto query = TQueryHelper::QueryFromParams(request.Params(), TGroupsResource::QuerySchema());
  rapidjson::Document body;
  body.SetArray();
  GetAll(query.get(), tenant, body);
  std::string text = JSONToText(body);
  // text is passed as an lvalue, so Keep gets a copy and the local text is still sent below.
  replies.Keep(key, text, stamp);
  response.Body().SetBytes(text, "application/json");
}

void GetItem(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string name = ItemName(request);
  TGroupInfo group;
  std::vector<std::string> users;
  // The creator check runs inside GetByName, between reading the group and reading its members. An
  // unknown name answers 404.
  if (!GetByName(name, TResourceHelper::TenantIdOf(context), CreatorCheck(context), group, users))
    response.RaiseNotFound({}, kNoSuchGroup);
  rapidjson::Document body;
  // Assigning into the Document's Value part keeps the Document's own allocator, which built the
  // group object, as its owner.
  static_cast<rapidjson::Value&>(body) = TGroupsResource::GroupToJSON(group, users, body.GetAllocator());
  response.Body().SetValue(body);
}

void GetFields(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) = GetGroupsFields(TResourceHelper::TenantIdOf(context), body.GetAllocator());
  response.Body().SetValue(body);
}

void Post(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // The write tenant is taken before the body is read.
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  const std::string creator = TEndpointHelpers::IdentityFromContext(context);
  const TGroupBody group = ReadGroupBody(object, false);
  // The name check comes after ReadGroupBody, because only the add path fills FGroupName.
  if (group.FGroupName.empty()) RaiseBadRequest({}, "Group name expected");
  TFieldsHelper::CheckFieldLengths(group.FFields);
  TResourceHelper::CheckNewCustomFields(group.FFields);
  // Each API error kind becomes its HTTP error: 409 for a duplicate, 404 for an unknown member and
  // 400 for bad parameters. Any other exception leaves the handler as thrown.
  try {
    Add(group, creator, tenant, CreatorCheck(context));
  } catch (const EBaseAPIDuplicateError& e) {
    RaiseDuplicate({}, e.what());
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
  TGroupInfo info;
  std::vector<std::string> users;
  rapidjson::Document body;
  body.SetObject();
  // The group is read back without a creator check, since the caller has just created it. If it
  // cannot be read, the reply body stays an empty object.
  if (GetByName(group.FGroupName, tenant, nullptr, info, users))
    static_cast<rapidjson::Value&>(body) = TGroupsResource::GroupToJSON(info, users, body.GetAllocator());
  response.Body().SetValue(body);
  // The location uses the name as a path segment, taken from the body's groupname.
  response.SetCreated(TResourceHelper::PathSegment(group.FGroupName));
}

// Everything taken from the body is checked before the database is touched. Only then are the
// tenant and the update visited.
void PutItem(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string name = ItemName(request);
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  // An empty route name is refused only after the body has been read and its members checked.
  if (name.empty()) RaiseBadRequest({}, "Group name expected");
  const TGroupBody changes = ReadGroupBody(object, true);
  TFieldsHelper::CheckFieldLengths(changes.FFields);
  // A name that is no group of this tenant answers as a delete of it does: whether another tenant
  // has a group of that name is not this caller's to learn.
  if (!TTenantHelper::IsEntityBelongsToTenant(TTenantEntity::Groups, name, tenant))
    response.RaiseNotFound({}, kNoSuchGroup);
  std::string updated;
  try {
    // Update passes the creator check into the API call. Its result is the text put into
    // "updated".
    updated = Update(name, changes, tenant, CreatorCheck(context));
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "updated", updated, body.GetAllocator());
  response.Body().SetValue(body);
}

void DeleteItem(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string name = ItemName(request);
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  // Any false from Delete answers 404 with kNoSuchGroup. Success answers 204 with no body.
  if (!Delete(name, tenant, CreatorCheck(context))) response.RaiseNotFound({}, kNoSuchGroup);
  response.SetStatusCode(204);
}

// --- documentation ------------------------------------------------------------------------------

void AddStrings() {
  // Builds a literal block: " |", then each line on its own CRLF line, indented four spaces.
  // Example: block({"a","b"}) gives " |\r\n    a\r\n    b".
  const auto block = [](std::initializer_list<const char*> lines) {
    std::string text = " |";
    for (const char* line : lines) text += std::string("\r\n    ") + line;
    return text;
  };
  TResourceStringsTable::Add("sGetGroupsSummaryTitle", "Get Groups");
  TResourceStringsTable::Add("sGetGroupsSummaryDesc",
                             block({"Used to retrieve all data from `Groups`.",
                                    "Optional query param of **skip, limit, order, where** determines ",
                                    "size of returned array, filtered and order by."}));
  TResourceStringsTable::Add("sGetGroupSummaryTitle", "Get Group");
  TResourceStringsTable::Add(
      "sGetGroupSummaryDesc",
      block({"Used to retrieve all data from a `Group`. **item** is the unique Brill Server Group name in the Brill "
             "Server database."}));
  TResourceStringsTable::Add("sGroupPathParamItemDesc", "A group name");
  TResourceStringsTable::Add("sGetGroupFieldsSummaryTitle", "Get Fields");
  TResourceStringsTable::Add(
      "sGetGroupFieldsSummaryDesc",
      block({"Used to retrieve all the `field names` of the Brill Server Group (including the custom fields)."}));
  TResourceStringsTable::Add("sPostGroupSummaryTitle", "Add Group");
  TResourceStringsTable::Add("sPostGroupSummaryDesc",
                             block({"Used to add a new `Group` object to the Brill Server database."}));
  TResourceStringsTable::Add("sPutGroupSummaryTitle", "Update Group");
  TResourceStringsTable::Add(
      "sPutGroupSummaryDesc",
      block({"Used to update a `Group`. **item** is the unique Brill Server Group name in the Brill Server "
             "database."}));
  TResourceStringsTable::Add("sResponseGroupNotFound", "Group not found");
  TResourceStringsTable::Add("sResponseUserNotFound", "User not found");
  TResourceStringsTable::Add("sDeleteGroupSummaryTitle", "Delete Group");
  TResourceStringsTable::Add(
      "sDeleteGroupSummaryDesc",
      block({"Used to delete a `Group`. **item** is the unique Brill Server Group name in the Brill Server "
             "database."}));
  TResourceStringsTable::Add("sResponseGroupUserNotFound", "Group not found / User not found");
  TResourceStringsTable::Add("sResponseGroupExist", "Group already exist");
  TResourceStringsTable::Add("sResponseGroupCreated", "Group Created: the group as stored");
}

// The members of the documentation's definitions object (its YAML form is written from it); the
// error reply's definition completes it.
const char* const kJSONDefinitionMembers =
    "\"_metaGroupObject\":{\"type\":\"object\",\"required\":[\"creator\",\"created\"],\"properties\":{"
    "\"creator\":{\"type\":\"string\"},\"created\":{\"type\":\"string\"},\"updated\":{\"type\":\"string\"}}},"
    "\"groupObject\":{\"type\":\"object\",\"required\":[\"groupname\",\"_meta\"],\"properties\":{"
    "\"groupname\":{\"type\":\"string\"},\"_meta\":{\"$ref\":\"#/definitions/_metaGroupObject\"},"
    "\"users\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"groupAddObject\":{\"type\":\"object\",\"required\":[\"groupname\"],\"properties\":{"
    "\"groupname\":{\"type\":\"string\"}}},"
    "\"updateGroupObject\":{\"type\":\"object\",\"properties\":{\"fieldName\":{\"type\":\"string\"},"
    "\"users\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}}},"
    "\"updatedGroupObject\":{\"type\":\"object\",\"required\":[\"updated\"],\"properties\":{"
    "\"updated\":{\"type\":\"string\"}}},"
    "\"fieldGroupObject\":{\"type\":\"object\",\"required\":[\"name\"],\"properties\":{\"name\":{\"type\":\"string\"},"
    "\"fields\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"}}}},"
    "\"custom\":{\"type\":\"boolean\"}}}";

// The error definition's name. kErrorRef points at it, and Register appends its members after
// kJSONDefinitionMembers.
const char* const kErrorDefinition = "errorGroupObject";
const char* const kErrorRef = "#/definitions/errorGroupObject";

// The documented path parameter "item": a required string.
TAPIDocParameter PathItemParam() { return {"item", "path", "sGroupPathParamItemDesc", "string", true, ""}; }

}  // namespace

// Members go in this order: groupname, _meta, the custom fields in the order of Details, then
// users. A group with no members gets no "users" member rather than an empty array.
rapidjson::Value TGroupsResource::GroupToJSON(const TGroupInfo& AGroup, const std::vector<std::string>& AUsers,
                                              TAllocator& a) {
  rapidjson::Value group(rapidjson::kObjectType);
  group.AddMember("groupname", Text(AGroup.GroupName, a), a);
  group.AddMember("_meta", TDateTimeHelper::MetaObject(AGroup.Creator, AGroup.Created, AGroup.LastModified, a), a);
  for (const auto& [name, value] : AGroup.Details) group.AddMember(Text(name, a), Text(value, a), a);
  if (!AUsers.empty()) {
    rapidjson::Value users(rapidjson::kArrayType);
    for (const auto& user : AUsers) users.PushBack(Text(user, a), a);
    group.AddMember("users", users, a);
  }
  return group;
}

const TQuerySchema& TGroupsResource::QuerySchema() {
  using TKind = TQueryColumn::TKind;
  // Built once, on the first call. The two text columns carry 255 as their length, and the other
  // columns carry only a kind.
  static const TQuerySchema schema = TFieldsHelper::QuerySchema({{"GROUPID", TKind::Integer},
                                                                 {"GROUPNAME", TKind::Text, 255},
                                                                 {"CREATED", TKind::Timestamp},
                                                                 {"LASTMODIFIED", TKind::Timestamp},
                                                                 {"CREATOR", TKind::Text, 255},
                                                                 {"TID", TKind::Integer}});
  return schema;
}

void TGroupsResource::RegisterAllowCreator() {
  EndpointAuthorization().RegisterAllowCreator("Groups", {"GetGroup", "DeleteGroup", "UpdateGroup"});
}

void TGroupsResource::Register() {
  AddStrings();
  // Called here so that its static list is built during start-up rather than by the first request.
  SkippedMembers();
  const std::vector<std::string> tags = {"Groups"};
  const std::vector<std::string> json = {"application/json"};
  TResourceDefinition groups("Groups");
  groups.Get("GetGroups", "", Get)
      .Summary("sGetGroupsSummaryTitle").Description("sGetGroupsSummaryDesc").Tags(tags).Produces(json)
      .Params(TQueryHelper::DocParameters())
      .Response(200, "sResponseOK", "#/definitions/groupObject", true)
      .Response(400, "sResponseBadRequest", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  groups.Get("GetGroup", "{item}", GetItem)
      .Summary("sGetGroupSummaryTitle").Description("sGetGroupSummaryDesc").Tags(tags).Produces(json)
      .Param(PathItemParam())
      .Response(200, "sResponseOK", "#/definitions/groupObject")
      .Response(404, "sResponseGroupNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  groups.Get("GetGroupFields", "fields", GetFields)
      .Summary("sGetGroupFieldsSummaryTitle").Description("sGetGroupFieldsSummaryDesc").Tags(tags).Produces(json)
      .Response(200, "sResponseOK", "#/definitions/fieldGroupObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  groups.Post("AddGroup", "", Post)
      .Summary("sPostGroupSummaryTitle").Description("sPostGroupSummaryDesc").Tags(tags).Produces(json)
      .Consumes(json)
      .Param({"body", "body", "sSignUpObject", "", true, "#/definitions/groupAddObject"})
      .Response(201, "sResponseGroupCreated", "#/definitions/groupObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(404, "sResponseUserNotFound", kErrorRef)
      .Response(409, "sResponseGroupExist", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  groups.Put("UpdateGroup", "{item}", PutItem)
      .Summary("sPutGroupSummaryTitle").Description("sPutGroupSummaryDesc").Tags(tags).Produces(json)
      .Consumes(json)
      .Param(PathItemParam())
      .Param({"body", "body", "sSignUpObject", "", true, "#/definitions/updateGroupObject"})
      .Response(200, "sResponseOK", "#/definitions/updatedGroupObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(401, "sResponseNotInTenant", kErrorRef)
      .Response(404, "sResponseGroupUserNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  groups.Delete("DeleteGroup", "{item}", DeleteItem)
      .Summary("sDeleteGroupSummaryTitle").Description("sDeleteGroupSummaryDesc").Tags(tags)
      .Param(PathItemParam())
      .Response(204, "sResponseNoContent")
      .Response(404, "sResponseGroupNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // The definitions are one JSON object: this file's members, a comma, then the error definition's
  // members from TAPIDocHelper.
  groups.Definitions(std::string("{") + kJSONDefinitionMembers + "," +
                  TAPIDocHelper::ErrorDefinitionJSONMembers(kErrorDefinition) + "}");
  // Registered only after every endpoint and the definitions have been set on groups.
  RegisterResource(groups);
}
