/*
 * Keeps the registered resources and the access rules. FindByBaseURL gives the candidates for a
 * base URL and ChooseResource picks the single one that accepts the request. Authorize then tests
 * the caller against a TACL: it returns, raises 401, or marks the context creator-required for
 * later TEndpointHelpers::CheckCreator calls. ACLs and allow-creator flags live in maps whose
 * comparator ignores ASCII case. EndpointManager and EndpointAuthorization downcast the global
 * instances and throw when they are of another class.
 */
#include "endpoints/KelvoHosting.ResourceManager.h"

#include <algorithm>
#include <cctype>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "api/KelvoServerAPI.Services.h"
#include "endpoints/KelvoHosting.Helpers.h"
#include "foundation/KelvoServer.IniFile.h"

std::vector<TKelvoResource*> TKelvoEndpointManagerImpl::GetResources() const {
  std::vector<TKelvoResource*> resources;
  resources.reserve(FResources.size());
  for (const auto& r : FResources) resources.push_back(r.get());
  return resources;
}

void TKelvoEndpointManagerImpl::RegisterResource(std::unique_ptr<TKelvoResource> resource) {
  if (!resource) return;
  // Only while refusing is on; otherwise two resources may share a name, and FindByName later
  // raises "Duplicate" for that name.
  if (FRefuseTakenNames)
    for (const auto& r : FResources)
      if (SameText(r->GetName(), resource->GetName()))
        throw EKelvoException(Format("Resource name already taken: %s", {resource->GetName()}));
  if (KelvoLoggingEnabled()) {
    rapidjson::Document record;
    record.SetObject();
    auto& a = record.GetAllocator();
    AddMember(record, "Resource", resource->GetName(), a);
    rapidjson::Value endpoints(rapidjson::kArrayType);
    for (const auto& name : resource->GetEndpointNames())
      endpoints.PushBack(rapidjson::Value(name.c_str(), a), a);
    record.AddMember("Endpoints", endpoints, a);
    if (KelvoLoggingResourceFunc) {
      rapidjson::Document custom;
      custom.SetObject();
      // When the custom hook returns true, its document replaces the default record; otherwise the
      // default record is logged and the custom one is dropped.
      if (KelvoLoggingResourceFunc(*resource, custom)) record.Swap(custom);
    }
    KelvoLog("RegResource", record);
  }
  // Appended only after the checks and logging, so a refused name throws before anything is
  // stored; this order is also the order FindByBaseURL returns.
  FResources.push_back(std::move(resource));
}

std::vector<TKelvoResource*> TKelvoEndpointManagerImpl::FindByBaseURL(const std::string& base_url) const {
  std::vector<TKelvoResource*> found;
  for (const auto& r : FResources)
    if (r->IsBaseURL(base_url)) found.push_back(r.get());
  return found;
}

TKelvoResource* TKelvoEndpointManagerImpl::FindByName(const std::string& name) const {
  TKelvoResource* found = nullptr;
  for (const auto& r : FResources) {
    if (!SameText(r->GetName(), name)) continue;
    // The loop goes on after the first match only to detect a second one.
    if (found) throw EKelvoException("Duplicate");
    found = r.get();
  }
  return found;
}

TKelvoResource* TKelvoEndpointManagerImpl::ChooseResource(const std::vector<TKelvoResource*>& resources,
                                                          TEndpointContext& context, std::string& endpoint_name) {
  TKelvoResource* chosen = nullptr;
  for (auto* resource : resources) {
    std::string name;
    // Every resource is asked even after a match, so two acceptors raise 500 instead of the first
    // one winning. When none accept, the result is null and endpoint_name is left as it was.
    if (!resource->CanHandleRequest(context, name)) continue;
    if (chosen) RaiseError(500, "Resource error", "Unable to resolve request to a single endpoint");
    chosen = resource;
    endpoint_name = name;
  }
  return chosen;
}

TKelvoEndpointManagerImpl& EndpointManager() {
  auto* manager = dynamic_cast<TKelvoEndpointManagerImpl*>(&TKelvoEndpointManager::GetInstance());
  if (!manager) throw EKelvoException("Invalid class typecast");
  return *manager;
}

// --- authorization -----------------------------------------------------------------------------

bool TKelvoEndpointAuthorizationImpl::TLess::operator()(const std::string& a, const std::string& b) const {
  // Each char is widened to unsigned char before tolower, which keeps negative char values out of
  // it. Example: "ABC" against "abd" compares a=a, b=b, c<d, so the result is true.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

bool LooksLikeId(const std::string& text) { return text.size() == 36 && text.find('-') == 8; }

void TKelvoEndpointAuthorizationImpl::Authorize(TEndpointContext& context, const TACL& acl) {
  using TFlag = TEndpointContext::TAuthenticatedFlag;
  // Public rules and the master secret pass before any user lookup, so neither ever sets the
  // creator-required flag.
  if (acl.IsPublic() || context.Authenticated().Contains(TFlag::MasterSecret)) return;
  TEndpointContext::TUser* user = context.User();
  if (!user)
    RaiseUnauthorized("", "The access rule of this endpoint needs a signed-in user (X-Vantrel-Session-Token "
                          "header) or the master secret (X-Vantrel-Master-Secret header).");
  const std::string user_id = user->UserID();
  for (const auto& entry : acl.Users()) {
    // A "*" entry admits any signed-in user, whether or not they belong to a group.
    if (entry == "*" || entry == user_id) return;
    // A name shaped like an id grants nothing by name: it could be another user's id.
    if (!LooksLikeId(entry) && entry == user->UserName()) return;
  }
  for (const auto& entry : acl.Groups()) {
    if (entry == "*") {
      // A "*" group entry admits only a user who belongs to at least one group.
      if (user->Groups().GetCount() > 0) return;
    } else if (user->Groups().Contains(entry)) {
      return;
    }
  }
  // Reached only when no user or group entry matched: the caller gets in, but only to objects
  // whose stored creator is their own identity.
  if (acl.AllowCreator()) {
    TEndpointHelpers::SetCreatorRequired(context);
    return;
  }
  RaiseUnauthorized("", "The access rule of this endpoint does not admit the signed-in user; the master secret "
                        "passes every rule.");
}

const TACL* TKelvoEndpointAuthorizationImpl::FindACL(const std::string& name) const {
  auto it = FACL.find(name);
  return it == FACL.end() ? nullptr : it->second.get();
}

void TKelvoEndpointAuthorizationImpl::RegisterACL(const std::string& name, std::unique_ptr<TACL> acl) {
  // operator[] replaces an existing list, including one whose name differs only in case.
  FACL[name] = std::move(acl);
}

void TKelvoEndpointAuthorizationImpl::RegisterAllowCreator(const std::string& resource,
                                                           const std::vector<std::string>& endpoints) {
  for (const auto& endpoint : endpoints) FAllowCreator[resource + "." + endpoint] = true;
}

bool TKelvoEndpointAuthorizationImpl::AllowCreator(const std::string& name) const {
  auto it = FAllowCreator.find(name);
  return it != FAllowCreator.end() && it->second;
}

std::vector<std::string> TKelvoEndpointAuthorizationImpl::AllowCreatorEndpoints(const std::string& resource) const {
  std::vector<std::string> names;
  const std::string prefix = resource + ".";
  for (const auto& [name, allowed] : FAllowCreator)
    if (name.size() > prefix.size() && SameText(name.substr(0, prefix.size()), prefix)) names.push_back(name);
  return names;
}

TKelvoEndpointAuthorizationImpl& EndpointAuthorization() {
  auto* authorization = dynamic_cast<TKelvoEndpointAuthorizationImpl*>(&TKelvoEndpointAuthorization::GetInstance());
  if (!authorization) throw EKelvoException("Invalid class typecast");
  return *authorization;
}
