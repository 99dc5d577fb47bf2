/*
 * Serves the "Edgemodules" REST resource: listing, reading, registering, updating and
 * unregistering edge modules and their resources, plus the invoker endpoints that forward calls to
 * a module. Each handler reads path parameters and a JSON body into TModuleBody or TResourceBody,
 * checks names and lengths before anything is written, then calls TModuleAPI through
 * WithModuleAPI, which turns the registry's errors into HTTP errors. Replies are built as
 * rapidjson documents by ModuleToJSON, ResourceToJSON or ReplyList. Register must run AddStrings
 * before it declares the endpoints that name those string keys, and RegisterResource comes last,
 * after every endpoint and definition is attached.
 */
#include "edge/http/KelvoServer.ModulesResource.h"

#include <algorithm>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "edge/http/KelvoServer.ModuleRequests.h"
#include "endpoints/KelvoHosting.Helpers.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "foundation/KelvoServer.IniFile.h"
#include "http/KelvoServer.Helpers.h"
#include "data/entity/KelvoServer.EntityRules.h"

namespace {

// Answers for the handlers whose registry call returns false rather than throwing, so a missing
// module or resource ends as 404 with one of these texts.
const char* const kNoSuchModule = "No edge module with this name in the request's tenant.";
const char* const kNoSuchModuleResource = "The edge module has no resource of this name in the request's tenant.";

using TAllocator = rapidjson::Document::AllocatorType;

// Used both for the resource definition in Register and for the allow-creator list in
// RegisterAllowCreator; the two must stay equal for the creator rules to apply to these endpoints.
constexpr const char* kResourceName = "Edgemodules";

// Folds ASCII letters only, through the C locale's tolower; the cast to unsigned char keeps bytes
// above 127 from reaching tolower as negative values. Member names are compared after this fold,
// so "ModuleName" and "MODULENAME" match alike.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The string is copied into the allocator, so the value stays valid after `text` is gone.
rapidjson::Value Text(const std::string& text, TAllocator& a) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
}

// Uses the stored length, so a name holding a NUL byte is kept whole.
std::string MemberName(const rapidjson::Value& name) { return std::string(name.GetString(), name.GetStringLength()); }

// Member `name`'s text: JSON null is an empty value.
std::string MemberText(const std::string& name, const rapidjson::Value& value) {
  return value.IsNull() ? std::string() : TResourceHelper::StoredText(name, value);
}

// Names that objects of this resource already carry: a custom field of such a name would put a
// second member of that name into replies.
void CheckCustomFieldName(const std::string& name) {
  // Compared after folding, so "_ID", "_Meta" and "ModuleID" are refused as well. "modulename",
  // "protocol", "protocolprops" and "resourcename" need no entry here, because the body readers
  // consume those members before any custom field is checked.
  static const char* const kReserved[] = {"_id", "_meta", "moduleid"};
  const std::string lower = Lower(name);
  for (const char* reserved : kReserved)
    if (lower == reserved) RaiseBadRequest({}, Format(KelvoEntity::kReservedName, {name}));
}

// --- bodies ---------------------------------------------------------------------------------------

struct TResourceBody {
  std::string FResourceName;
  TNameValuePairs FFields;
};

// One module body as read from JSON, before any check that needs the registry. ReadModuleBody
// fills it and the Register, Update and KeepPropertiesAsSent steps read it.
struct TModuleBody {
  TUpdateOptions FOptions;  // which of the three module members the body holds
  std::string FModuleName;
  std::string FProtocol;
  // Always JSON text. An object is serialized, a string is taken as it stands, and null gives an
  // empty text.
  std::string FProtocolProps;
  TNameValuePairs FFields;
  // Filled only when a module is registered. Updates skip the "resources" member.
  std::vector<TResourceBody> FResources;
};

// Splits one resource object into its name and custom fields. Any member other than "resourcename"
// becomes a custom field, and a null value becomes an empty text.
TResourceBody ReadResourceBody(const rapidjson::Value& object) {
  TResourceBody body;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = MemberName(it->name);
    // The resource name is matched without regard to case and never counted as a custom field.
    if (Lower(name) == "resourcename") {
      body.FResourceName = MemberText(name, it->value);
      continue;
    }
    CheckCustomFieldName(name);
    body.FFields.emplace_back(name, MemberText(name, it->value));
  }
  // Lengths are checked once all members have been read, so an overlong field is reported even
  // when it comes after other valid members.
  TFieldsHelper::CheckFieldLengths(body.FFields);
  return body;
}

// `for_update` only decides whether "resources" is read. Every other member is handled the same
// for create and update, and each known member also records in FOptions that it was present, even
// when its value is null.
TModuleBody ReadModuleBody(const rapidjson::Value& object, bool for_update) {
  TModuleBody body;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = MemberName(it->name);
    const std::string lower = Lower(name);
    if (lower == "modulename") {
      body.FModuleName = MemberText(name, it->value);
      body.FOptions.Include(TUpdateOption::Name);
    } else if (lower == "protocol") {
      body.FProtocol = MemberText(name, it->value);
      body.FOptions.Include(TUpdateOption::Protocol);
    } else if (lower == "protocolprops") {
      // An object is taken as it was sent; a string holds the object's text (checked with the
      // rest of the module); null is none. A number, true, false or an array is no object.
      if (!it->value.IsObject() && !it->value.IsString() && !it->value.IsNull())
        RaiseBadRequest({}, TModuleAPI::kProtocolPropsNotAnObject);
      // This text is provisional: KeepPropertiesAsSent replaces it with the object as re-read with
      // numbers as sent. It stays in place only if that re-read fails.
      body.FProtocolProps = it->value.IsObject() ? JSONToText(it->value) : MemberText(name, it->value);
      body.FOptions.Include(TUpdateOption::ProtocolProps);
    } else if (lower == "resources") {
      // When this is an update, or the value is not an array, the member is dropped without an
      // error, so a PUT body carrying "resources" changes no resources.
      if (for_update || !it->value.IsArray()) continue;
      for (const auto& item : it->value.GetArray()) {
        if (!item.IsObject()) continue;  // elements that are not objects are skipped
        TResourceBody resource = ReadResourceBody(item);
        // Each element is checked on its own, so one element without a name fails the whole body
        // with 400 and nothing is registered.
        if (resource.FResourceName.empty()) RaiseBadRequest({}, "Resource name expected");
        body.FResources.push_back(std::move(resource));
      }
    } else {
      CheckCustomFieldName(name);
      body.FFields.emplace_back(name, MemberText(name, it->value));
    }
  }
  TFieldsHelper::CheckFieldLengths(body.FFields);
  return body;
}

// The properties pass through to the module's protocol: an object's numbers, true, false and
// null stay what they were sent as, while the rest of the body is read for text columns.
void KeepPropertiesAsSent(TEndpointRequest& request, TModuleBody& module) {
  // Runs only when the body named "protocolprops", so an update without it keeps the stored
  // properties.
  if (!module.FOptions.Contains(TUpdateOption::ProtocolProps)) return;
  rapidjson::Document sent;
  // The body is parsed a second time in the AsSent mode. If that parse fails, the text taken by
  // ReadModuleBody stays.
  if (!TResourceHelper::BodyObject(request, sent, TResourceHelper::TBodyNumbers::AsSent)) return;
  for (auto it = sent.MemberBegin(); it != sent.MemberEnd(); ++it)
    if (Lower(MemberName(it->name)) == "protocolprops" && it->value.IsObject())
      module.FProtocolProps = JSONToText(it->value);
}

// Refuses any body that is not a JSON object with 400, then lets CheckBodyMembers apply its checks
// to the members before the caller reads them.
void ReadBodyObject(TEndpointRequest& request, rapidjson::Document& object) {
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
}

std::string PathParam(TEndpointRequest& request, const char* name) {
  std::string value;
  // Each path handler calls this for the names in its route template, so a missing value means the
  // route and handler disagree, and it is answered with 400.
  if (!request.Params().TryGetValue(name, value)) RaiseBadRequest({}, "Unexpected request query parameters");
  return value;
}

// Captures the context by reference: the callback may be called only while the handler that made
// it is still running.
TModuleAPI::TAuthorizeCallback CreatorCheck(TEndpointContext& context) {
  return [&context](const std::string& creator) { TEndpointHelpers::CheckCreator(context, creator); };
}

/// The one place where the registry's errors become HTTP answers.
template <class F>
auto WithModuleAPI(const std::string& tenant, F&& action) {
  // Every registry call of this file goes through here. The action's return value becomes this
  // function's return value, which is how handlers get found/not-found flags and field key lists
  // back. Only the four listed error kinds are mapped; any other exception passes through
  // unchanged.
  try {
    return TResourceHelper::WithAPI<TModuleAPI>(tenant, std::forward<F>(action));
  } catch (const ENoTenantError& e) {
    RaiseUnauthorized({}, e.what());
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIDuplicateError& e) {
    RaiseDuplicate({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
}

void SetArray(TEndpointResponse& response, rapidjson::Document& body) { response.Body().SetValue(body); }

// Builds a JSON array with one element per item, in the order the registry returned them. All
// elements share the document's allocator, and an empty list gives [].
template <class TInfo, class FToJSON>
void ReplyList(TEndpointResponse& response, const std::vector<TInfo>& list, FToJSON&& to_json) {
  rapidjson::Document body;
  body.SetArray();
  for (const auto& item : list) body.PushBack(to_json(item, body.GetAllocator()), body.GetAllocator());
  SetArray(response, body);
}

// The timestamp is taken here, after the update, from the clock; it is not read back from the
// stored row.
void ReplyUpdated(TEndpointResponse& response) {
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "updated", TDateTimeHelper::DateTimeToText(DBTimestampNowUTC()), body.GetAllocator());
  response.Body().SetValue(body);
}

// Gives the field list in this order: the built-ins in the order given, then "_meta" holding
// "creator", "created" and "updated", then one entry per custom key. For example, builtins {"a"}
// and custom {"x"} give a, _meta, x.
rapidjson::Value FieldList(const std::vector<const char*>& builtins, const std::vector<std::string>& custom,
                           TAllocator& a) {
  rapidjson::Value fields(rapidjson::kArrayType);
  for (const char* name : builtins) fields.PushBack(TFieldsHelper::MakeField(name, a), a);
  std::vector<rapidjson::Value> meta;
  meta.push_back(TFieldsHelper::MakeField("creator", a));
  meta.push_back(TFieldsHelper::MakeField("created", a));
  meta.push_back(TFieldsHelper::MakeField("updated", a));
  fields.PushBack(TFieldsHelper::MakeField("_meta", false, std::move(meta), a), a);
  for (const auto& key : custom) fields.PushBack(TFieldsHelper::MakeField(key, true, {}, a), a);
  return fields;
}

// --- endpoints ------------------------------------------------------------------------------------

void GetModules(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // Parses skip, limit, order and where against the module columns. The schema decides which
  // column names a filter may use.
  auto query = TQueryHelper::QueryFromParams(request.Params(), TModulesResource::ModuleQuerySchema());
  std::vector<TModuleInfo> modules;
  // The action's result is not used; the list arrives through `modules`.
  WithModuleAPI(TResourceHelper::TenantIdOf(context), [&](TModuleAPI& api) { return api.GetModules(query.get(), modules); });
  ReplyList(response, modules, &TModulesResource::ModuleToJSON);
}

void GetModule(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // The "mname" segment holds the module's identifier here, as the parameter documentation says,
  // not its name.
  const std::string id = PathParam(request, "mname");
  TModuleInfo module;
  const bool found = WithModuleAPI(TResourceHelper::TenantIdOf(context), [&](TModuleAPI& api) {
    // The creator check runs only for a module that was found. A missing module gives false and
    // then 404.
    if (!api.GetModuleByID(id, module)) return false;
    TEndpointHelpers::CheckCreator(context, module.FCreator);
    return true;
  });
  if (!found) response.RaiseNotFound({}, kNoSuchModule);
  rapidjson::Document body;
  // Assigning to the document's root value keeps the built object in the document's own allocator.
  static_cast<rapidjson::Value&>(body) = TModulesResource::ModuleToJSON(module, body.GetAllocator());
  response.Body().SetValue(body);
}

void GetResources(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  auto query = TQueryHelper::QueryFromParams(request.Params(), TModulesResource::ResourceQuerySchema());
  std::vector<TResourceInfo> resources;
  WithModuleAPI(TResourceHelper::TenantIdOf(context),
                [&](TModuleAPI& api) { return api.GetResources(query.get(), resources); });
  ReplyList(response, resources, &TModulesResource::ResourceToJSON);
}

void GetModuleResources(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  auto query = TQueryHelper::QueryFromParams(request.Params(), TModulesResource::ResourceQuerySchema());
  std::vector<TResourceInfo> resources;
  const bool found = WithModuleAPI(TResourceHelper::TenantIdOf(context), [&](TModuleAPI& api) {
    // With no query parameters the query pointer can be empty, and the overload without a query is
    // used.
    return query ? api.GetModuleResources(query.get(), id, resources) : api.GetModuleResources(id, resources);
  });
  // False here means the module itself is unknown. A known module without resources answers [].
  if (!found) response.RaiseNotFound({}, kNoSuchModule);
  ReplyList(response, resources, &TModulesResource::ResourceToJSON);
}

void GetModulesFields(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  // Only the request's own tenant's custom-field names: another tenant's are its business.
  const auto keys = WithModuleAPI(TResourceHelper::TenantIdOf(context),
                                  [](TModuleAPI& api) { return api.GetModuleDetailKeys(); });
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) =
      FieldList({"modulename", "_id", "protocol", "protocolprops"}, keys, body.GetAllocator());
  response.Body().SetValue(body);
}

void GetResourcesFields(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  const auto keys = WithModuleAPI(TResourceHelper::TenantIdOf(context),
                                  [](TModuleAPI& api) { return api.GetResourceDetailKeys(); });
  rapidjson::Document body;
  // Same layout as the module list, with the three built-in resource members.
  static_cast<rapidjson::Value&>(body) = FieldList({"resourcename", "modulename", "moduleid"}, keys, body.GetAllocator());
  response.Body().SetValue(body);
}

void GetModuleResource(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string name = PathParam(request, "name");
  TResourceInfo resource;
  // The resource is looked up by module identifier and resource name. The creator check runs only
  // on a found resource.
  const bool found = WithModuleAPI(TResourceHelper::TenantIdOf(context), [&](TModuleAPI& api) {
    if (!api.GetResourceByName(id, name, resource)) return false;
    TEndpointHelpers::CheckCreator(context, resource.FCreator);
    return true;
  });
  if (!found) response.RaiseNotFound({}, kNoSuchModuleResource);
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) = TModulesResource::ResourceToJSON(resource, body.GetAllocator());
  response.Body().SetValue(body);
}

void RegisterModule(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // Writing handlers get their tenant from WriteTenantOf, while reading handlers use TenantIdOf.
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  ReadBodyObject(request, object);
  // Everything is checked before anything is written.
  TModuleBody module = ReadModuleBody(object, false);
  // Must come after ReadModuleBody, whose text it overwrites.
  KeepPropertiesAsSent(request, module);
  // The name is trimmed before the test, so "  " is refused. The protocol is tested for emptiness
  // only.
  if (Trim(module.FModuleName).empty()) RaiseBadRequest({}, "Module name expected");
  if (module.FProtocol.empty()) RaiseBadRequest({}, "Module communication protocol expected");
  // Only registrations check for new custom fields; the update handlers pass their fields on
  // without this call.
  TResourceHelper::CheckNewCustomFields(module.FFields);
  const std::string creator = TEndpointHelpers::IdentityFromContext(context);
  std::vector<TResourceRegistration> resources;
  // Each resource from the body becomes one registration, in the order the array held them.
  for (const auto& resource : module.FResources) resources.push_back({resource.FResourceName, resource.FFields});
  std::string id;
  // The registry writes the new module's identifier into `id`. A taken name comes back as a
  // duplicate error and ends as 409 through WithModuleAPI.
  WithModuleAPI(tenant, [&](TModuleAPI& api) {
    api.RegisterModule(module.FModuleName, module.FProtocol, module.FProtocolProps, creator, module.FFields, resources,
                       id);
    return 0;
  });
  rapidjson::Document body;
  body.SetObject();
  // The reply echoes the name as sent, untrimmed, beside the identifier the registry chose.
  AddMember(body, "_id", id, body.GetAllocator());
  AddMember(body, "modulename", module.FModuleName, body.GetAllocator());
  response.Body().SetValue(body);
  // The location is the module's own URL, which names it by identifier.
  response.SetCreated(TResourceHelper::PathSegment(id));
}

void RegisterModuleResource(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  ReadBodyObject(request, object);
  const TResourceBody resource = ReadResourceBody(object);
  // An empty name is refused, but a name of spaces passes, since it is not trimmed.
  if (resource.FResourceName.empty()) RaiseBadRequest({}, "Resource name expected");
  TResourceHelper::CheckNewCustomFields(resource.FFields);
  const std::string creator = TEndpointHelpers::IdentityFromContext(context);
  WithModuleAPI(tenant, [&](TModuleAPI& api) {
    // The creator callback lets the registry check the caller against the module's creator before
    // it adds the resource.
    api.RegisterResource(id, resource.FResourceName, creator, resource.FFields, CreatorCheck(context));
    return 0;
  });
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "resourcename", resource.FResourceName, body.GetAllocator());
  response.Body().SetValue(body);
  // Relative to the request's path, which names the module's resources already.
  response.SetCreated(TResourceHelper::PathSegment(resource.FResourceName));
}

void UpdateModule(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  ReadBodyObject(request, object);
  // Passing true leaves "resources" unread, so only the module's own members and custom fields can
  // change.
  TModuleBody module = ReadModuleBody(object, true);
  KeepPropertiesAsSent(request, module);
  // A blank name could never be called: forwarded calls take a blank name for none.
  if (module.FOptions.Contains(TUpdateOption::Name) && Trim(module.FModuleName).empty())
    RaiseBadRequest({}, "Module name expected");
  // Only a protocol that the body names is checked; an absent member keeps the stored one.
  if (module.FOptions.Contains(TUpdateOption::Protocol) && module.FProtocol.empty())
    RaiseBadRequest({}, "Module communication protocol expected");
  WithModuleAPI(tenant, [&](TModuleAPI& api) {
    // Absent members count as unchanged: the stored values are compared, not empty texts.
    TModuleInfo stored;
    // Thrown inside the action, so the lookup and the update run within the same WithModuleAPI
    // call.
    if (!api.GetModuleByID(id, stored)) throw EModuleNotFoundError(Format("Module \"%s\" not found", {id}));
    const auto& o = module.FOptions;
    // For example, a body {"protocol":"x"} sends the stored name, "x", and the stored properties,
    // together with FOptions holding only Protocol.
    api.UpdateModule(id, o, o.Contains(TUpdateOption::Name) ? module.FModuleName : stored.FModuleName,
                     o.Contains(TUpdateOption::Protocol) ? module.FProtocol : stored.FProtocol,
                     o.Contains(TUpdateOption::ProtocolProps) ? module.FProtocolProps : stored.FProtocolProps,
                     module.FFields, CreatorCheck(context));
    return 0;
  });
  ReplyUpdated(response);
}

void UpdateModuleResource(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string name = PathParam(request, "name");
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  ReadBodyObject(request, object);
  const TResourceBody resource = ReadResourceBody(object);  // its "resourcename" is the URL's
  WithModuleAPI(tenant, [&](TModuleAPI& api) {
    // Custom fields are the only thing this endpoint changes.
    api.UpdateResource(id, name, resource.FFields, CreatorCheck(context));
    return 0;
  });
  ReplyUpdated(response);
}

void UnregisterModule(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  // A false result, meaning nothing was removed, is answered with 404. The creator check runs
  // inside the registry call.
  if (!WithModuleAPI(tenant, [&](TModuleAPI& api) { return api.UnregisterModule(id, CreatorCheck(context)); }))
    response.RaiseNotFound({}, kNoSuchModule);
  // A successful delete answers 204 with no body.
  response.SetStatusCode(204);
}

void UnregisterModuleResource(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string id = PathParam(request, "mname");
  const std::string name = PathParam(request, "name");
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  if (!WithModuleAPI(tenant,
                     [&](TModuleAPI& api) { return api.UnregisterResource(id, name, CreatorCheck(context)); }))
    response.RaiseNotFound({}, kNoSuchModuleResource);
  response.SetStatusCode(204);
}

void InvokeResource(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // All ten invoker endpoints that AddInvokers declares share this one handler.
  InvokeModuleResourceEndpoint(context, request, response);
}

// --- documentation ----------------------------------------------------------------------------------

void AddStrings() {
  // Keys added here are the ones Register and AddInvokers name in Summary, Description, Param and
  // Response; an endpoint naming a key that is never added here gets no text from this function.
  const auto add = [](const char* key, const char* text) { TResourceStringsTable::Add(key, text); };
  add("sGetModulesSummaryTitle", "Get Module");
  add("sGetModulesSummaryDesc", "Used to retrieve the edge modules of the tenant. Optional query params **skip, "
                                "limit, order, where** page, order and filter the list.");
  add("sGetModuleSummaryTitle", "Get Module");
  add("sGetModuleSummaryDesc", "Used to retrieve one edge module by its identifier.");
  add("sGetModulesResourcesSummaryTitle", "Get EdgeModules Resources");
  add("sGetModulesResourcesSummaryDesc", "Used to retrieve the resources of all edge modules of the tenant.");
  add("sGetModuleResourcesSummaryTitle", "Get EdgeModule Resources");
  add("sGetModuleResourcesSummaryDesc", "Used to retrieve the resources of one edge module.");
  add("sGetModulesFieldsSummaryTitle", "Get Fields");
  add("sGetModulesFieldsSummaryDesc", "Used to retrieve the field names of edge modules, custom fields included.");
  add("sGetResourcesFieldsSummaryTitle", "Get Resource Fields");
  add("sGetResourcesFieldsSummaryDesc", "Used to retrieve the field names of edge module resources.");
  add("sGetModuleResourceSummaryTitle", "Get EdgeModule Resource");
  add("sGetModuleResourceSummaryDesc", "Used to retrieve one resource of an edge module.");
  add("sPostModuleSummaryTitle", "Add Module");
  add("sPostModuleSummaryDesc", "Used to register an edge module with its protocol, protocol properties and "
                                "resources.");
  add("sPostModuleResourceSummaryTitle", "Add Module Resource");
  add("sPostModuleResourceSummaryDesc", "Used to register (or replace) a resource of an edge module.");
  add("sPutModuleSummaryTitle", "Update Module");
  add("sPutModuleSummaryDesc", "Used to change the name, protocol, protocol properties or custom fields of a module.");
  add("sPutModuleResourceSummaryTitle", "Update Module Resource");
  add("sPutModuleResourceSummaryDesc", "Used to change the custom fields of a module resource.");
  add("sDeleteModuleSummaryTitle", "Delete Module");
  add("sDeleteModuleSummaryDesc", "Used to unregister an edge module with its resources.");
  add("sDeleteModuleResourceSummaryTitle", "Delete Module Resource");
  add("sDeleteModuleResourceSummaryDesc", "Used to unregister a resource of an edge module.");
  add("sModuleIdParamDesc", "Is the unique Brill Server EdgeModule identifier");
  add("sModuleResourceParamDesc", "Is the unique Brill Server EdgeModule Resource name");
  add("sModuleNameParamDesc", "Is the Brill Server EdgeModule name");
  add("sWildcardParamDesc", "Is the Wild card part of the URL");
  add("sInvokerBodyDesc", "Body Object");
  add("sResponseOK", "OK");
  add("sResponseNotFound", "Not Found");
  add("sResponseNoContent", "No Content");
  add("sResponseModulexist", "Module already exists");
  add("sResponseUnexpextedRequestBody", "Unexpected request body");
  for (const char* method : {"Get", "Put", "Post", "Patch", "Delete"}) {
    TResourceStringsTable::Add(std::string("sInvoke") + method + "SummaryTitle",
                               std::string("Invoke Resource ") + method + " Method");
    TResourceStringsTable::Add(std::string("sInvoke") + method + "ItemSummaryTitle",
                               std::string("Invoke Resource/* ") + method + " Method");
    TResourceStringsTable::Add(std::string("sInvoke") + method + "SummaryDesc",
                               std::string("Forwards a ") + method +
                                   " request to the resource of the edge module and answers with its content.");
  }
}

// What "protocolprops" holds when a module is added or changed: the JSON text of an object with a
// numeric "port" and a dotted IPv4 "host".
const char* const kProtocolPropsPattern =
    R"(\{\"port\":[0-9]{2,5},\"host\":\"([0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3})\"\})";

// Text as the body of a JSON string.
std::string JSONEscaped(const std::string& text) {
  // Escapes backslash and double quote only. Every other character, control characters included,
  // is copied unchanged.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The documentation's definitions as the members of a JSON object (its YAML form is written from it).
std::string Definitions() {
  // name -> (required members, properties); every property is a string unless it says "$ref".
  struct TProperty {
    const char* FName;
    const char* FRef;               // "$ref" target, or null for a string
    const char* FPattern = nullptr;  // for a string: the pattern it matches, or null
  };
  struct TDefinition {
    const char* FName;
    std::vector<const char*> FRequired;
    std::vector<TProperty> FProperties;
    // When true, the definition allows extra members, each a string, which covers custom fields.
    bool FAdditional;
  };
  // Definitions are written in this order. Register joins the result with the error definition
  // inside one pair of braces.
  const std::vector<TDefinition> definitions = {
      {"_metaEdgeModuleObject", {"creator", "created"}, {{"creator", nullptr}, {"created", nullptr}, {"updated", nullptr}}, false},
      {"edgeModuleObject", {"modulename", "_id", "protocol", "_meta"},
       {{"modulename", nullptr}, {"_id", nullptr}, {"protocol", nullptr}, {"protocolprops", nullptr},
        {"_meta", "#/definitions/_metaEdgeModuleObject"}}, true},
      {"edgeModuleResourceObject", {"resourcename", "modulename", "moduleid", "_meta"},
       {{"resourcename", nullptr}, {"modulename", nullptr}, {"moduleid", nullptr},
        {"_meta", "#/definitions/_metaEdgeModuleObject"}}, true},
      {"edgeModuleAddObject", {"modulename", "protocol"},
       {{"modulename", nullptr}, {"protocol", nullptr}, {"protocolprops", nullptr, kProtocolPropsPattern}}, true},
      {"edgeModuleAddedObject", {"_id", "modulename"}, {{"_id", nullptr}, {"modulename", nullptr}}, false},
      {"edgeModuleResourceAddObject", {"resourcename"}, {{"resourcename", nullptr}}, true},
      {"edgeModuleResourceAddedObject", {"resourcename"}, {{"resourcename", nullptr}}, false},
      {"edgeModuleUpdateObject", {},
       {{"modulename", nullptr}, {"protocol", nullptr}, {"protocolprops", nullptr, kProtocolPropsPattern}}, true},
      {"edgeModuleUpdatedObject", {"updated"}, {{"updated", nullptr}}, false},
      {"edgeModuleResourceUpdateObject", {}, {{"resourcename", nullptr}}, true},
      {"edgeModuleResourceUpdatedObject", {"updated"}, {{"updated", nullptr}}, false},
      {"fieldsEdgeModuleObject", {"name"}, {{"name", nullptr}}, false},
  };
  std::string out;
  for (const auto& d : definitions) {
    // Definitions are joined by commas with none at the ends, so the result can be spliced between
    // other object members.
    if (!out.empty()) out += ",";
    out += std::string("\"") + d.FName + "\":{\"type\":\"object\",";
    // "required" is left out when the list is empty. For example, "fieldsEdgeModuleObject" becomes
    // "fieldsEdgeModuleObject":{"type":"object","required":["name"],"properties":{"name":{"type":"string"}}}.
    if (!d.FRequired.empty()) {
      out += "\"required\":[";
      for (size_t i = 0; i < d.FRequired.size(); ++i) out += (i ? ",\"" : "\"") + std::string(d.FRequired[i]) + "\"";
      out += "],";
    }
    out += "\"properties\":{";
    for (size_t i = 0; i < d.FProperties.size(); ++i) {
      // A "$ref" wins over a pattern; a property with neither is a plain string.
      const auto& [name, ref, pattern] = d.FProperties[i];
      out += (i ? ",\"" : "\"") + std::string(name) + "\":";
      if (ref)
        out += std::string("{\"$ref\":\"") + ref + "\"}";
      else if (pattern)
        out += "{\"type\":\"string\",\"pattern\":\"" + JSONEscaped(pattern) + "\"}";
      else
        out += "{\"type\":\"string\"}";
    }
    out += "}";
    // Added after "properties" closes and before the definition's own closing brace.
    if (d.FAdditional) out += ",\"additionalProperties\":{\"type\":\"string\"}";
    out += "}";
  }
  return out;
}

// The name under which the error definition is added in Register, and the reference every error
// response uses; the two must name the same definition.
const char* const kErrorDefinition = "errorEdgeModuleObject";
const char* const kErrorRef = "#/definitions/errorEdgeModuleObject";

// On these endpoints "mname" is documented as the module identifier, while the invokers document
// the same segment as the module's name.
TAPIDocParameter ModuleIdParam() { return {"mname", "path", "sModuleIdParamDesc", "string", true, ""}; }
TAPIDocParameter ResourceParam(const char* name) { return {name, "path", "sModuleResourceParamDesc", "string", true, ""}; }

// Declares five methods, each with and without a trailing wildcard: ten endpoints. The
// member-function pointer picks the TResourceDefinition method that registers each HTTP verb.
void AddInvokers(TResourceDefinition& modules) {
  using TAdder = TEndpointDefinition& (TResourceDefinition::*)(std::string, std::string, TEndpointHandler);
  struct TInvoker {
    const char* FMethod;
    TAdder FAdd;
    bool FBody;
  };
  // Only Put, Post and Patch document a JSON body, and it is optional.
  const TInvoker invokers[] = {{"Get", &TResourceDefinition::Get, false},
                               {"Put", &TResourceDefinition::Put, true},
                               {"Post", &TResourceDefinition::Post, true},
                               {"Patch", &TResourceDefinition::Patch, true},
                               {"Delete", &TResourceDefinition::Delete, false}};
  const std::vector<std::string> tags = {"EdgeModules Invokers"};
  for (const auto& invoker : invokers) {
    for (const bool item : {false, true}) {
      const std::string method = invoker.FMethod;
      auto& endpoint = (modules.*invoker.FAdd)(method + "ResourceEndpoint" + (item ? "Item" : ""),
                                               item ? "{mname}/{rname}/*" : "{mname}/{rname}", InvokeResource);
      endpoint.Summary("sInvoke" + method + (item ? "ItemSummaryTitle" : "SummaryTitle"))
          .Description("sInvoke" + method + "SummaryDesc")
          .Tags(tags)
          .Produces({"application/json"})
          .Param({"mname", "path", "sModuleNameParamDesc", "string", true, ""})
          .Param(ResourceParam("rname"));
      // Only the wildcard form documents the "*" path segment.
      if (item) endpoint.Param({"*", "path", "sWildcardParamDesc", "string", true, ""});
      if (invoker.FBody) endpoint.Consumes({"application/json"}).Param({"body", "body", "sInvokerBodyDesc", "", false, ""});
      // Only 200 and a default error response are documented, since the status comes from the
      // forwarded call.
      endpoint.Response(200, "sResponseOK").DefaultResponse("sResponseError", kErrorRef);
    }
  }
}

}  // namespace

// Built-in members come first, then one string member per stored detail. The reserved-name check
// in CheckCustomFieldName is what keeps a detail from repeating "_id" or "_meta" here.
rapidjson::Value TModulesResource::ModuleToJSON(const TModuleInfo& AModule, TAllocator& a) {
  rapidjson::Value module(rapidjson::kObjectType);
  module.AddMember("modulename", Text(AModule.FModuleName, a), a);
  module.AddMember("_id", Text(AModule.FModuleID, a), a);
  module.AddMember("protocol", Text(AModule.FProtocol, a), a);
  module.AddMember("protocolprops", Text(AModule.FProtocolProps, a), a);
  module.AddMember("_meta", TDateTimeHelper::MetaObject(AModule.FCreator, AModule.FCreated, AModule.FLastModified, a), a);
  // Details are added in the map's order, each as a string.
  for (const auto& [name, value] : AModule.FModuleDetails) module.AddMember(Text(name, a), Text(value, a), a);
  return module;
}

// Same layout as ModuleToJSON: three built-in members, "_meta", then the stored details.
rapidjson::Value TModulesResource::ResourceToJSON(const TResourceInfo& AResource, TAllocator& a) {
  rapidjson::Value resource(rapidjson::kObjectType);
  resource.AddMember("resourcename", Text(AResource.FResourceName, a), a);
  resource.AddMember("modulename", Text(AResource.FModuleName, a), a);
  resource.AddMember("moduleid", Text(AResource.FModuleID, a), a);
  resource.AddMember("_meta",
                     TDateTimeHelper::MetaObject(AResource.FCreator, AResource.FCreated, AResource.FLastModified, a), a);
  for (const auto& [name, value] : AResource.FResourceDetails) resource.AddMember(Text(name, a), Text(value, a), a);
  return resource;
}

const TQuerySchema& TModulesResource::ModuleQuerySchema() {
  using TKind = TQueryColumn::TKind;
  // Built once on first call. The numbers are the text widths the query columns allow, so a filter
  // value for PROTOCOLPROPS may run to 8000 characters.
  static const TQuerySchema schema = TFieldsHelper::QuerySchema(
      {{"MODULEID", TKind::Text, 50},       {"MODULENAME", TKind::Text, 255},   {"PROTOCOL", TKind::Text, 100},
       {"PROTOCOLPROPS", TKind::Text, 8000}, {"CREATED", TKind::Timestamp},      {"LASTMODIFIED", TKind::Timestamp},
       {"CREATOR", TKind::Text, 255},        {"TID", TKind::Integer}});
  return schema;
}

const TQuerySchema& TModulesResource::ResourceQuerySchema() {
  using TKind = TQueryColumn::TKind;
  static const TQuerySchema schema = TFieldsHelper::QuerySchema(
      {{"MODULEID", TKind::Text, 50},  {"MODULENAME", TKind::Text, 255},  {"RESOURCENAME", TKind::Text, 255},
       {"CREATED", TKind::Timestamp},  {"LASTMODIFIED", TKind::Timestamp}, {"CREATOR", TKind::Text, 255},
       {"TID", TKind::Integer}});
  return schema;
}

// Lists the six endpoints that address one module or one resource, whose handlers run a creator
// check. The list endpoints, the fields endpoints, module registration and the invokers are not
// listed.
void TModulesResource::RegisterAllowCreator() {
  EndpointAuthorization().RegisterAllowCreator(kResourceName, {"GetModule", "UnregisterModule", "UpdateModule",
                                                               "GetModuleResource", "UnregisterModuleResource",
                                                               "UpdateModuleResource"});
}

// Order matters: the strings and static fields come first, then the endpoints, the invokers and
// the definitions, and the resource is registered last, once complete.
void TModulesResource::Register() {
  AddStrings();
  TModuleAPI::ModuleStaticFields();
  TModuleAPI::ResourceStaticFields();
  const std::vector<std::string> tags = {"EdgeModules"};
  const std::vector<std::string> json = {"application/json"};
  TResourceDefinition modules(kResourceName);
  // Applies the summary, description, tags and JSON output shared by every non-invoker endpoint,
  // and returns the endpoint so further calls can chain.
  const auto doc = [&](TEndpointDefinition& e, const char* title, const char* desc) -> TEndpointDefinition& {
    return e.Summary(title).Description(desc).Tags(tags).Produces(json);
  };
  doc(modules.Get("GetModules", "", GetModules), "sGetModulesSummaryTitle", "sGetModulesSummaryDesc")
      .Params(TQueryHelper::DocParameters())
      .Response(200, "sResponseOK", "#/definitions/edgeModuleObject", true)
      .Response(400, "sResponseBadRequest", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetModule", "{mname}", GetModule), "sGetModuleSummaryTitle", "sGetModuleSummaryDesc")
      .Param(ModuleIdParam())
      .Response(200, "sResponseOK", "#/definitions/edgeModuleObject")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetResources", "resources", GetResources), "sGetModulesResourcesSummaryTitle",
      "sGetModulesResourcesSummaryDesc")
      .Params(TQueryHelper::DocParameters())
      .Response(200, "sResponseOK", "#/definitions/edgeModuleResourceObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetModuleResources", "{mname}/resources", GetModuleResources), "sGetModuleResourcesSummaryTitle",
      "sGetModuleResourcesSummaryDesc")
      .Param(ModuleIdParam())
      .Params(TQueryHelper::DocParameters())
      .Response(200, "sResponseOK", "#/definitions/edgeModuleResourceObject", true)
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetModulesFields", "fields", GetModulesFields), "sGetModulesFieldsSummaryTitle",
      "sGetModulesFieldsSummaryDesc")
      .Response(200, "sResponseOK", "#/definitions/fieldsEdgeModuleObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetResourcesFields", "resources/fields", GetResourcesFields), "sGetResourcesFieldsSummaryTitle",
      "sGetResourcesFieldsSummaryDesc")
      .Response(200, "sResponseOK", "#/definitions/fieldsEdgeModuleObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Get("GetModuleResource", "{mname}/resources/{name}", GetModuleResource),
      "sGetModuleResourceSummaryTitle", "sGetModuleResourceSummaryDesc")
      .Param(ModuleIdParam())
      .Param(ResourceParam("name"))
      .Response(200, "sResponseOK", "#/definitions/edgeModuleResourceObject")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Post("RegisterModule", "", RegisterModule), "sPostModuleSummaryTitle", "sPostModuleSummaryDesc")
      .Consumes(json)
      .Param({"body", "body", "sPostModuleSummaryDesc", "", true, "#/definitions/edgeModuleAddObject"})
      .Response(201, "sResponseOK", "#/definitions/edgeModuleAddedObject")
      .Response(400, "sResponseUnexpextedRequestBody", kErrorRef)
      .Response(409, "sResponseModulexist", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Post("RegisterModuleResource", "{mname}/resources", RegisterModuleResource),
      "sPostModuleResourceSummaryTitle", "sPostModuleResourceSummaryDesc")
      .Consumes(json)
      .Param(ModuleIdParam())
      .Param({"body", "body", "sPostModuleResourceSummaryDesc", "", true, "#/definitions/edgeModuleResourceAddObject"})
      .Response(201, "sResponseOK", "#/definitions/edgeModuleResourceAddedObject")
      .Response(400, "sResponseUnexpextedRequestBody", kErrorRef)
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Put("UpdateModule", "{mname}", UpdateModule), "sPutModuleSummaryTitle", "sPutModuleSummaryDesc")
      .Consumes(json)
      .Param(ModuleIdParam())
      .Param({"body", "body", "sPutModuleSummaryDesc", "", true, "#/definitions/edgeModuleUpdateObject"})
      .Response(200, "sResponseOK", "#/definitions/edgeModuleUpdatedObject")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Put("UpdateModuleResource", "{mname}/resources/{name}", UpdateModuleResource),
      "sPutModuleResourceSummaryTitle", "sPutModuleResourceSummaryDesc")
      .Consumes(json)
      .Param(ModuleIdParam())
      .Param(ResourceParam("name"))
      .Param({"body", "body", "sPutModuleResourceSummaryDesc", "", true,
              "#/definitions/edgeModuleResourceUpdateObject"})
      .Response(200, "sResponseOK", "#/definitions/edgeModuleResourceUpdatedObject")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Delete("UnregisterModule", "{mname}", UnregisterModule), "sDeleteModuleSummaryTitle",
      "sDeleteModuleSummaryDesc")
      .Param(ModuleIdParam())
      .Response(204, "sResponseNoContent")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  doc(modules.Delete("UnregisterModuleResource", "{mname}/resources/{name}", UnregisterModuleResource),
      "sDeleteModuleResourceSummaryTitle", "sDeleteModuleResourceSummaryDesc")
      .Param(ModuleIdParam())
      .Param(ResourceParam("name"))
      .Response(204, "sResponseNoContent")
      .Response(404, "sResponseNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  AddInvokers(modules);
  // The module definitions and the error definition's members go into one JSON object, joined by
  // the comma placed between them.
  modules.Definitions("{" + Definitions() + "," + TAPIDocHelper::ErrorDefinitionJSONMembers(kErrorDefinition) +
                       "}");
  // Called once the definition holds every endpoint and the definitions.
  RegisterResource(modules);
}
