// A package as a customer would write one: a plain resource, one that calls the users resource
// in-process, and notifications that report what they see in the diagnostic log.
#include "KelvoServerAPI.HTTPError.h"
#include "KelvoServerAPI.Package.h"
#include "KelvoServerAPI.Resource.h"
#include "KelvoServerAPI.ResourceRequests.h"
#include "KelvoServerAPI.Services.h"
#include "PackageHelper.h"

namespace {

// Every endpoint in this file answers through this, so the response body is always the JSON
// document that was built.
void Reply(TEndpointResponse& response, const rapidjson::Document& body) { response.Body().SetValue(body); }

// Who the caller is, and what the users resource says of "me" in the same request.
void Whoami(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  rapidjson::Document body;
  body.SetObject();
  auto& a = body.GetAllocator();
  // A request with no signed-in user or no tenant gets an empty string, so both members are always
  // present in the answer.
  AddMember(body, "user", context.User() ? context.User()->UserID() : "", a);
  AddMember(body, "tenant", context.Tenant() ? context.Tenant()->Id() : "", a);

  // An absent or empty "resource" parameter falls back to "users", so a test can point the same
  // in-process call at another resource name.
  const std::string resource = request.Params().GetValue("resource");
  auto users = KelvoInternalResourceRequest();
  // Asks the chosen resource for its "me" endpoint inside the same server, reusing this request's
  // context so the caller's session applies.
  auto reply = users->Get(users->CreateRequestContext(context), resource.empty() ? "users" : resource, {"me"}, {});
  // The status goes in before the body is read, so a failed in-process call still shows up with
  // its code.
  body.AddMember("status", reply->StatusCode(), a);
  const rapidjson::Value* me = nullptr;
  // The "me" and "name" members are added only when the reply is a JSON object that carries "_id"
  // or "username".
  if (reply->TryGetObject(me)) {
    if (me->HasMember("_id")) AddMember(body, "me", (*me)["_id"].GetString(), a);
    if (me->HasMember("username")) AddMember(body, "name", (*me)["username"].GetString(), a);
  }
  Reply(response, body);
}

// Sends its body on to the users' sign-up in-process and answers with that reply.
void SignupThrough(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  auto users = KelvoInternalResourceRequest();
  // The incoming body object becomes the content of an in-process POST to the "signup" endpoint
  // under "/users".
  const auto content = users->CreateRequestContent(request.Body().GetObject());
  auto reply = users->Post(users->CreateRequestContext(context), "/users", {"signup"}, {}, content);
  TBytes bytes;
  // The result of TryGetBytes is not checked; status and content type are passed on as the reply
  // gives them.
  reply->TryGetBytes(bytes);
  response.SetStatusCode(reply->StatusCode());
  response.Body().SetBytes(bytes, reply->ContentType());
}

// Logs the event name and whether a resource named "Hello" is registered at that moment, so a test
// reading the log can tell what was in place when each notification ran.
void LogEvent(const std::string& event) {
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Event", event, a);
  bool registered = false;
  // With no endpoint manager instance the record says HelloRegistered is false.
  if (TKelvoEndpointManager::HasInstance())
    for (auto* resource : TKelvoEndpointManager::GetInstance().GetResources())
      if (resource->GetName() == "Hello") registered = true;
  record.AddMember("HelloRegistered", registered, a);
  KelvoLog("TestPackage", record);
}

}  // namespace

// Registers two resources: "Hello" with one Get endpoint, and "Whoami" with a Get and a "Signup"
// Post.
KELVO_PACKAGE_UNIT("Test.Hello_resource") {
  TResourceDefinition hello("Hello");
  hello.Get("Get", "", [](TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) {
    rapidjson::Document body;
    body.SetObject();
    AddMember(body, "hello", PackageHelperGreeting(), body.GetAllocator());
    Reply(response, body);
  });
  RegisterResource(hello);

  TResourceDefinition whoami("Whoami");
  whoami.Get("Get", "", &Whoami);
  whoami.Post("Signup", "", &SignupThrough);
  RegisterResource(whoami);
}

KELVO_PACKAGE_CONTAINS("Test.NoEntryPoint");

KELVO_PACKAGE_UNIT("testnotifications") {
  auto application = KelvoServices().Get<IKelvoApplicationService>();
  // Two shutdown notifications with different event names let the log show the order in which they
  // are run.
  application->AddStartupNotification([] { LogEvent("Startup"); });
  application->AddShutdownNotification([] { LogEvent("ShutdownFirstAdded"); });
  application->AddShutdownNotification([] { LogEvent("ShutdownLastAdded"); });
}
