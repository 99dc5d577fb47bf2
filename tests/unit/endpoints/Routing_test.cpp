// Choosing an endpoint inside a resource: the overlapping suffixes of the built-in resources
// must each stay reachable.
#include <gtest/gtest.h>

#include "KelvoInProcess.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"

namespace {

// A stand-in handler: answers "<endpoint> k=v k=v" with the path parameters it was given.
TEndpointHandler Answer(const std::string& endpoint, std::vector<std::string> params = {}) {
  // The handler captures the endpoint name and parameter list by value, so it can still use them
  // after Answer returns. It appends " name=value" for each listed parameter in list order, so
  // {"mname", "name"} yields "GetModuleResource mname=m1 name=r1". The expected strings in the
  // tests depend on that order.
  return [endpoint, params](TEndpointContext&, TEndpointRequest& request, TEndpointResponse& response) {
    std::string text = endpoint;
    for (const auto& p : params) text += " " + p + "=" + request.Params().GetValue(p);
    response.Body().SetBytes(text, "text/plain");
  };
}

// Registers three resources whose suffixes overlap. Literal suffixes such as "fields" and "login"
// sit beside templates such as "{id}". In Relays, nested forms such as "{mname}/resources/{name}"
// sit beside a generic "{mname}/{rname}" and a wildcard form for every verb. The first test
// expects the literal or longer match to win each time.
void RegisterStandIns() {
  // The resource is declared as "Members", yet the tests reach it as "/members" and
  // "/members/FIELDS". Matching of both the resource and literal suffixes therefore ignores case.
  TResourceDefinition users("Members");
  users.Get("GetUsers", "", Answer("GetUsers"));
  users.Get("GetUser", "{id}", Answer("GetUser", {"id"}));
  users.Get("GetUserFields", "fields", Answer("GetUserFields"));
  users.Get("GetUserGroups", "{id}/groups", Answer("GetUserGroups", {"id"}));
  users.Post("SignupUser", "signup", Answer("SignupUser"));
  users.Post("LoginUser", "login", Answer("LoginUser"));
  users.Post("LogoutUser", "logout", Answer("LogoutUser"));
  // An empty suffix serves the bare collection path, with or without a trailing slash. No Delete
  // uses an empty suffix, so "DELETE /members" is expected to fail with 404.
  users.Post("AddUser", "", Answer("AddUser"));
  users.Put("UpdateUser", "{id}", Answer("UpdateUser", {"id"}));
  users.Delete("DeleteUser", "{id}", Answer("DeleteUser", {"id"}));
  RegisterResource(users);

  TResourceDefinition groups("Teams");
  groups.Get("GetGroups", "", Answer("GetGroups"));
  groups.Get("GetGroup", "{item}", Answer("GetGroup", {"item"}));
  groups.Get("GetGroupFields", "fields", Answer("GetGroupFields"));
  groups.Post("AddGroup", "", Answer("AddGroup"));
  groups.Put("UpdateGroup", "{item}", Answer("UpdateGroup", {"item"}));
  groups.Delete("DeleteGroup", "{item}", Answer("DeleteGroup", {"item"}));
  RegisterResource(groups);

  TResourceDefinition modules("Relays");
  modules.Get("GetModules", "", Answer("GetModules"));
  modules.Get("GetModule", "{mname}", Answer("GetModule", {"mname"}));
  // The literal "resources" competes with "{mname}": "GET /relays/resources" must reach
  // GetResources rather than GetModule with mname=resources.
  modules.Get("GetResources", "resources", Answer("GetResources"));
  modules.Get("GetModuleResources", "{mname}/resources", Answer("GetModuleResources", {"mname"}));
  modules.Get("GetModulesFields", "fields", Answer("GetModulesFields"));
  // "GET /relays/resources/fields" would also fit "{mname}/resources" and the generic
  // "{mname}/{rname}". The expected answer is this literal two-segment endpoint.
  modules.Get("GetResourcesFields", "resources/fields", Answer("GetResourcesFields"));
  modules.Get("GetModuleResource", "{mname}/resources/{name}", Answer("GetModuleResource", {"mname", "name"}));
  modules.Post("RegisterModule", "", Answer("RegisterModule"));
  modules.Post("RegisterModuleResource", "{mname}/resources", Answer("RegisterModuleResource", {"mname"}));
  modules.Put("UpdateModule", "{mname}", Answer("UpdateModule", {"mname"}));
  modules.Put("UpdateModuleResource", "{mname}/resources/{name}", Answer("UpdateModuleResource", {"mname", "name"}));
  modules.Delete("UnregisterModule", "{mname}", Answer("UnregisterModule", {"mname"}));
  modules.Delete("UnregisterModuleResource", "{mname}/resources/{name}",
                 Answer("UnregisterModuleResource", {"mname", "name"}));
  // Each verb below gets a pair of generic endpoints. The pair is named from the verb, such as
  // "GetResourceEndpoint" and "GetResourceEndpointItem", and the expected answers use those names.
  const std::pair<const char*, TEndpointRequest::TMethod> invokers[] = {
      {"Get", TEndpointRequest::TMethod::Get},       {"Put", TEndpointRequest::TMethod::Put},
      {"Post", TEndpointRequest::TMethod::Post},     {"Patch", TEndpointRequest::TMethod::Patch},
      {"Delete", TEndpointRequest::TMethod::Delete}};
  for (const auto& [verb, method] : invokers) {
    const std::string name = std::string(verb) + "ResourceEndpoint";
    // Registration differs per verb, so the switch picks the TResourceDefinition method that
    // matches the current loop entry. Both generated handlers report mname and rname.
    auto add = [&](const std::string& n, const std::string& suffix) {
      switch (method) {
        case TEndpointRequest::TMethod::Get: modules.Get(n, suffix, Answer(n, {"mname", "rname"})); break;
        case TEndpointRequest::TMethod::Put: modules.Put(n, suffix, Answer(n, {"mname", "rname"})); break;
        case TEndpointRequest::TMethod::Post: modules.Post(n, suffix, Answer(n, {"mname", "rname"})); break;
        case TEndpointRequest::TMethod::Patch: modules.Patch(n, suffix, Answer(n, {"mname", "rname"})); break;
        case TEndpointRequest::TMethod::Delete: modules.Delete(n, suffix, Answer(n, {"mname", "rname"})); break;
      }
    };
    // Matches exactly two segments after the resource, such as "/relays/m1/r1".
    add(name, "{mname}/{rname}");
    // The trailing "*" takes one or more further segments at any depth, as "/relays/m1/r1/a/b"
    // shows. "GET /relays/m1/resources/r1/x" also lands here with rname=resources, because
    // "{mname}/resources/{name}" takes nothing deeper.
    add(name + "Item", "{mname}/{rname}/*");
  }
  // Registered only after the loop, so the generated endpoints are part of the resource.
  RegisterResource(modules);
}

}  // namespace

TEST(Routing, OverlappingSuffixesResolveToTheMostSpecificEndpoint) {
  TInProcessServer server("");
  RegisterStandIns();
  struct TCase {
    const char* FMethod;
    const char* FPath;
    const char* FAnswer;
  };
  // Besides plain matches, the table expects a trailing slash to be ignored, literal suffixes to
  // match in any case, and HEAD to be answered by the GET endpoint.
  const TCase cases[] = {
      {"GET", "/members", "GetUsers"},
      {"GET", "/members/", "GetUsers"},
      {"GET", "/members/fields", "GetUserFields"},
      {"GET", "/members/FIELDS", "GetUserFields"},
      {"GET", "/members/123", "GetUser id=123"},
      {"GET", "/members/123/", "GetUser id=123"},
      {"GET", "/members/123/groups", "GetUserGroups id=123"},
      {"HEAD", "/members/123", "GetUser id=123"},
      {"POST", "/members", "AddUser"},
      {"POST", "/members/login", "LoginUser"},
      {"POST", "/members/signup", "SignupUser"},
      {"POST", "/members/logout", "LogoutUser"},
      {"PUT", "/members/u1", "UpdateUser id=u1"},
      {"DELETE", "/members/u1", "DeleteUser id=u1"},
      {"GET", "/teams/fields", "GetGroupFields"},
      {"GET", "/teams/staff", "GetGroup item=staff"},
      {"PUT", "/teams/staff", "UpdateGroup item=staff"},
      {"GET", "/relays", "GetModules"},
      {"GET", "/relays/fields", "GetModulesFields"},
      {"GET", "/relays/resources", "GetResources"},
      {"GET", "/relays/resources/fields", "GetResourcesFields"},
      {"GET", "/relays/m1", "GetModule mname=m1"},
      {"GET", "/relays/m1/resources", "GetModuleResources mname=m1"},
      {"GET", "/relays/m1/resources/r1", "GetModuleResource mname=m1 name=r1"},
      {"GET", "/relays/m1/r1", "GetResourceEndpoint mname=m1 rname=r1"},
      {"GET", "/relays/m1/r1/a/b", "GetResourceEndpointItem mname=m1 rname=r1"},
      {"GET", "/relays/m1/resources/r1/x", "GetResourceEndpointItem mname=m1 rname=resources"},
      {"POST", "/relays", "RegisterModule"},
      {"POST", "/relays/m1/resources", "RegisterModuleResource mname=m1"},
      {"POST", "/relays/m1/r1", "PostResourceEndpoint mname=m1 rname=r1"},
      {"PUT", "/relays/m1", "UpdateModule mname=m1"},
      {"PUT", "/relays/m1/resources/r1", "UpdateModuleResource mname=m1 name=r1"},
      {"PUT", "/relays/m1/r1/x", "PutResourceEndpointItem mname=m1 rname=r1"},
      {"PATCH", "/relays/m1/r1", "PatchResourceEndpoint mname=m1 rname=r1"},
      {"DELETE", "/relays/m1", "UnregisterModule mname=m1"},
      {"DELETE", "/relays/m1/resources/r1", "UnregisterModuleResource mname=m1 name=r1"},
      {"DELETE", "/relays/m1/r1/z", "DeleteResourceEndpointItem mname=m1 rname=r1"},
  };
  // Every case must return 200 with the exact body. A failure message names the method and path,
  // plus the body when the status is wrong.
  for (const auto& c : cases) {
    const auto reply = server.Request(c.FMethod, c.FPath);
    EXPECT_EQ(reply.FStatus, 200) << c.FMethod << " " << c.FPath << ": " << reply.FBody;
    EXPECT_EQ(reply.FBody, c.FAnswer) << c.FMethod << " " << c.FPath;
  }
}

TEST(Routing, NoEndpointForMethodOrShape) {
  TInProcessServer server("");
  RegisterStandIns();
  // Each path fails for a different reason. Members has no Patch endpoint. "/members/1/2/3" has
  // too many segments for any Post. Nothing follows "{id}/groups". Members has no Delete with an
  // empty suffix, and Teams has no Put with an empty suffix. The last entry is the exception
  // handled below.
  const std::pair<const char*, const char*> cases[] = {
      {"PATCH", "/members/1"}, {"POST", "/members/1/2/3"}, {"GET", "/members/1/groups/x"}, {"DELETE", "/members"},
      {"PUT", "/teams"}, {"GET", "/relays/m1/resources/r1/fields/x/y"}};
  for (const auto& [method, path] : cases) {
    const auto reply = server.Request(method, path);
    // The last path is expected to succeed through the GET wildcard endpoint, so it skips the
    // not-found checks.
    if (std::string(path) == "/relays/m1/resources/r1/fields/x/y") {
      EXPECT_EQ(reply.FStatus, 200) << "the wildcard takes any depth";
      continue;
    }
    EXPECT_EQ(reply.FStatus, 404) << method << " " << path;
    // A miss answers with this exact JSON error body, which echoes the requested path.
    EXPECT_EQ(reply.FBody, std::string("{\"error\":\"Error\",\"description\":\"Resource not found: ") + path + "\"}");
  }
}

TEST(Routing, PathParametersJoinTheQueryParameters) {
  TInProcessServer server("");
  TResourceDefinition items("Items");
  // The path template names the parameter "ID" in upper case, while the handler below looks it up
  // as "id".
  items.Get("GetItem", "{ID}", [](TEndpointContext&, TEndpointRequest& request, TEndpointResponse& response) {
    std::string text;
    for (const auto& [name, value] : request.Params().ToPairs()) text += name + "=" + value + ";";
    // ToPairs lists the path parameter before the query ones. The lookup of "id" returns 42, from
    // "ID", rather than the query's "q". So the name lookup ignores case and takes the first
    // match.
    text += "|" + request.Params().GetValue("id");
    response.Body().SetBytes(text, "text/plain");
  });
  RegisterResource(items);
  // The path names the object: its parameter comes first, so it wins over a query field of
  // the same name.
  EXPECT_EQ(server.Request("GET", "/items/42?limit=5&id=q").FBody, "ID=42;limit=5;id=q;|42");
}
