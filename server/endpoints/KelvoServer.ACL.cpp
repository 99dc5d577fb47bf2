/*
 * Reads the authorization settings into ACL objects and registers them. Each entry is parsed by
 * ReadACL, which throws a configuration error on bad input, then logged, then registered. A
 * resource-level name (no ".") also passes copies of its rules, with allow-creator on, to each
 * allow-creator endpoint of that resource. RegisterAllowCreator must therefore run before
 * RegisterACLs; endpoints marked later get no copy.
 */
#include "endpoints/KelvoServer.ACL.h"

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "foundation/KelvoServer.Config.h"

namespace {

std::vector<std::string> TextArray(const rapidjson::Value& array) {
  std::vector<std::string> items;
  for (const auto& item : array.GetArray()) {
    // Elements count by their text: strings as they are, other values as JSON text.
    items.push_back(item.IsString() ? std::string(item.GetString(), item.GetStringLength()) : JSONToText(item));
  }
  return items;
}

void LogACL(const std::string& name, const std::string& value) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Resource", name, a);
  rapidjson::Document acl;
  if (ParseJSON(value, acl) && acl.IsObject()) {
    record.AddMember("ACL", rapidjson::Value(acl, a), a);
  } else {
    rapidjson::Value invalid(rapidjson::kObjectType);
    invalid.AddMember("InvalidJSON", rapidjson::Value(value.c_str(), a), a);
    record.AddMember("ACL", invalid, a);
  }
  KelvoLog("RegACL", record);
}

}  // namespace

std::unique_ptr<TACLImpl> ReadACL(const std::string& value) {
  rapidjson::Document json;
  if (!ParseJSON(value, json) || !json.IsObject())
    throw EKelvoConfigurationError(Format("Invalid JSON ACL : %s", {value}));
  bool is_public = false;
  std::vector<std::string> users;
  std::vector<std::string> groups;
  for (auto it = json.MemberBegin(); it != json.MemberEnd(); ++it) {
    const std::string member(it->name.GetString(), it->name.GetStringLength());
    if (member == "users" || member == "groups") {
      if (!it->value.IsArray())
        throw EKelvoConfigurationError(Format("Cannot parse JSON ACL.  JSON Array expected: %s", {value}));
      auto items = TextArray(it->value);
      auto& target = member == "users" ? users : groups;
      // A repeated "users" or "groups" key appends to the earlier items instead of replacing them.
      target.insert(target.end(), items.begin(), items.end());
    } else if (member == "public") {
      if (!it->value.IsBool())
        throw EKelvoConfigurationError(Format("Cannot parse JSON ACL.  JSON true or false expected: %s", {value}));
      is_public = it->value.GetBool();
    } else {
      // Any other key is rejected, including "Users", since the comparison is exact.
      throw EKelvoConfigurationError(Format("Unexpected JSON ACL elements: %s", {member}));
    }
  }
  return std::make_unique<TACLImpl>(is_public, std::move(groups), std::move(users));
}

void RegisterACLs() {
  auto& authorization = EndpointAuthorization();
  for (const auto& [name, value] : KelvoSettings<TAuthorizationSettings>().FEntries) {
    auto acl = ReadACL(value);
    LogACL(name, value);
    if (name.find('.') == std::string::npos) {
      // Endpoints that allow their creator get the resource's rules under their own name.
      for (const auto& endpoint : authorization.AllowCreatorEndpoints(name))
        authorization.RegisterACL(endpoint, std::make_unique<TACLImpl>(acl->IsPublic(), acl->Groups(), acl->Users(), true));
    } else if (authorization.AllowCreator(name)) {
      // An endpoint-level entry keeps its own lists but, when marked allow-creator, admits the
      // creator as the last resort in Authorize.
      acl->SetAllowCreator(true);
    }
    authorization.RegisterACL(name, std::move(acl));
  }
}
