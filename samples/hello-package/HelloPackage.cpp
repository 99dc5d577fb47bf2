// Two custom resources: "Hello" answers on its own; "Hello2me" asks the server's users resource
// who the caller is, inside the same request (same session, tenant and keys, no network).
#include <KelvoServerAPI.Package.h>
#include <KelvoServerAPI.Resource.h>
#include <KelvoServerAPI.ResourceRequests.h>

namespace {

void SayHello(TEndpointContext&, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string name = request.Params().GetValue("name");
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "message", "Hello, " + (name.empty() ? std::string("world") : name), body.GetAllocator());
  response.Body().SetValue(body);
}

void SayHelloToMe(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  // Without a session the users resource refuses "me" with 401, and that becomes this reply.
  auto users = KelvoInternalResourceRequest();
  auto me = users->Get(users->CreateRequestContext(context), "users", {"me"}, {});
  const rapidjson::Value* user = nullptr;
  std::string name = "stranger";
  if (me->TryGetObject(user) && user->HasMember("username") && (*user)["username"].IsString())
    name = (*user)["username"].GetString();
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "message", "Hello, " + name, body.GetAllocator());
  response.Body().SetValue(body);
}

}  // namespace

KELVO_PACKAGE_UNIT("Hello.Resources") {
  TResourceDefinition hello("Hello");
  hello.Get("SayHello", "", &SayHello);
  RegisterResource(hello);

  TResourceDefinition hello_me("Hello2me");
  hello_me.Get("SayHelloToMe", "", &SayHelloToMe);
  RegisterResource(hello_me);
}
