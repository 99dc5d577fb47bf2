// Package entry-point names, the package loader's bookkeeping, and in-process resource requests
// inside the test process.
#include <gtest/gtest.h>

#include "endpoints/KelvoHosting.ResourceManager.h"
#include "KelvoInProcess.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.PackageInfo.h"
#include "api/KelvoServerAPI.Resource.h"
#include "api/KelvoServerAPI.ResourceRequests.h"
#include "endpoints/KelvoServer.ExtensionsLoader.h"
#include "endpoints/KelvoServer.ExtensionsServices.h"
#include "host/KelvoHosting.RequestHandler.h"
#include "host/KelvoServer.WebvaneModule.h"

TEST(PackageEntryPoints, NamesFollowTheUnitName) {
  // Each expected name is "_ZN", the length of the changed unit name, that name, then
  // "8RegisterEv". For example, "Demo.My_resource" becomes "Demo@My_Resource" (16 characters).
  // Dots become "@", and the first letter of the name and of each dotted part is raised. In a
  // dotted name, a letter after "_" is raised too. Other letters are lowered, as "MYUNIT" gives
  // "Myunit".
  const std::pair<const char*, const char*> cases[] = {
      {"Demo.My_resource", "_ZN16Demo@My_Resource8RegisterEv"},
      {"myunit", "_ZN6Myunit8RegisterEv"},
      {"MYUNIT", "_ZN6Myunit8RegisterEv"},
      {"my_unit", "_ZN7My_unit8RegisterEv"},  // without a dot, "_" raises nothing
      {"__abc.def", "_ZN9__Abc@Def8RegisterEv"},
      {"a.b_c.d", "_ZN7A@B_C@D8RegisterEv"},
      {"x.1y", "_ZN4X@1y8RegisterEv"},  // only letters are raised
      {"1x", "_ZN21x8RegisterEv"},
      {"", "_ZN08RegisterEv"},
  };
  for (const auto& [unit, entry_point] : cases) EXPECT_EQ(KelvoEntryPointName(unit), entry_point) << unit;
}

TEST(PackageLoader, FileNamesAreKeysIgnoringCaseAndDirectory) {
  // Packages are keyed by file name without its directory, ignoring case. The second pkg.so
  // throws, and the error uses its spelling.
  TExtensionsLoader loader;
  loader.AddExtension("/one/pkg.so");
  try {
    loader.AddExtension("/two/PKG.so");
    FAIL() << "a second pkg.so was accepted";
  } catch (const EExtensionError& e) {
    EXPECT_STREQ(e.what(), "Duplicate package PKG.so");
  }
  loader.AddExtension("/one/other.so");
  EXPECT_EQ(loader.Count(), 2u);
  try {
    // Loading stops with an error that names the missing file.
    loader.LoadExtensions();
    FAIL() << "a missing library loaded";
  } catch (const EExtensionError& e) {
    EXPECT_STREQ(e.what(), "Unable to load package: other.so");
  }
  // Removal ignores case in the file name.
  loader.RemoveExtension("OTHER.so");
  ASSERT_EQ(loader.Count(), 1u);
  // The remaining package keeps its full path and, per the assertion below, reports itself
  // unloaded.
  EXPECT_EQ(loader.Extensions()[0]->FileName(), "/one/pkg.so");
  EXPECT_FALSE(loader.Extensions()[0]->Loaded());
  // Unloading also empties the list.
  loader.UnloadExtensions();
  EXPECT_EQ(loader.Count(), 0u);
}

TEST(PackageLoader, APackageOnTheCommandLineAndInTheConfigurationLoadsOnce) {
  // The same path is given both as a command-line package and as a configured one. It is loaded
  // once, and the duplicate is only logged.
  const std::string package = std::string(KELVO_TEST_PACKAGES_DIR) + "/kelvo_test_package.so";
  {
    TInProcessServer server("[Server.Logging]\nFileName=kelvoserver.log\n");
    LoadExtensions({package}, {package});
    // "/hello" is registered by the package's own code, so a 200 with this body shows it was
    // loaded.
    EXPECT_EQ(server.Request("GET", "/hello").FBody, "{\"hello\":\"from a package\"}");
    ASSERT_EQ(ExtensionsLoader().Count(), 1u);
    EXPECT_EQ(ExtensionsLoader().Extensions()[0]->Units(),
              (std::vector<std::string>{"Test.Hello_resource", "Test.NoEntryPoint", "testnotifications"}));
    const std::string log = ReadTextFile(server.Dir() + "/kelvoserver.log");
    EXPECT_NE(log.find("\"Message\":\"Duplicate package kelvo_test_package.so\""), std::string::npos) << log;
  }
  // Destroying the server shuts it down, which unloads every package.
  EXPECT_EQ(ExtensionsLoader().Count(), 0u);  // unloaded at shut-down
}

TEST(InprocessRequest, PathAndMethodMapping) {
  using TSegments = std::vector<std::string>;
  // The resource and the segments are joined with single slashes. A trailing slash on the resource
  // is not doubled, and an empty resource still gives a leading slash.
  const std::tuple<const char*, TSegments, const char*> paths[] = {
      {"users", {"me"}, "/users/me"},        {"users", {}, "/users"},
      {"users/", {"me"}, "/users/me"},       {"users", {"a/", "b"}, "/users/a/b"},
      {"groups", {"g", "users"}, "/groups/g/users"}, {"", {"x"}, "/x"},
  };
  for (const auto& [resource, segments, path] : paths) EXPECT_EQ(InprocessPathInfo(resource, segments), path) << path;

  using M = TEndpointRequest::TMethod;
  using H = TKelvoHostMethodType;
  // Each endpoint method maps to the host method of the same name.
  const std::pair<M, H> methods[] = {{M::Get, H::Get}, {M::Put, H::Put}, {M::Post, H::Post},
                                     {M::Delete, H::Delete}, {M::Patch, H::Patch}};
  for (const auto& [method, host] : methods) EXPECT_EQ(InprocessMethodType(method), host);
}

namespace {

// Folds status and body into one string so a single comparison checks both.
std::string Describe(const TInProcessReply& r) { return std::to_string(r.FStatus) + " " + r.FBody; }

// "Outer" calls the resource named by its "call" parameter in-process and answers with that
// reply's status and body; "Inner" (behind an access-control list) describes what it sees,
// written through the JSON writer.
class InprocessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& services = KelvoRequestServices();
    services.GetDefaultTenantId = [] { return std::string("t1"); };
    // Only "ann-token" resolves, and only to "ann-id". Tenants are not checked here.
    services.UserIDOfSession = [](IKelvoHostContext*, const std::string& token, const std::string&, std::string& id) {
      if (token != "ann-token") return false;
      id = "ann-id";
      return true;
    };
    services.IsUserBelongsToTenant = [](const std::string&, const std::string& tenant) { return tenant == "t1"; };
    services.UserNameOfID = [](IKelvoHostContext*, const std::string& id, const std::string&, std::string& name) {
      name = id == "ann-id" ? "ann" : "";
      return !name.empty();
    };
    services.GetGroupsByUser = [](IKelvoHostContext*, const std::string&, const std::string&) {
      return std::vector<std::string>();
    };
    // Inner admits only the user "nobody". Ann is therefore refused unless the master secret is
    // sent.
    FServer = std::make_unique<TInProcessServer>(
        "[Server.Keys]\nMasterSecret=m\n[Server.Authorization]\nInner={\"users\":[\"nobody\"]}\n");

    TResourceDefinition outer("Outer");
    outer.Get("Call", "", [](TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
      // The target comes from the "call" parameter, with segment "seg" and query q=1. The reply's
      // status, bytes and content type are copied into this response, so a refusal inside shows up
      // as the outer status.
      auto calls = KelvoInternalResourceRequest();
      const auto target = request.Params().GetValue("call");
      // The in-process context is built from the current endpoint's context. That is how the
      // callee gets the caller's identity and headers.
      auto reply = calls->Get(calls->CreateRequestContext(context), target, {"seg"}, {{"q", "1"}});
      TBytes bytes;
      reply->TryGetBytes(bytes);
      response.SetStatusCode(reply->StatusCode());
      response.Body().SetBytes(bytes, reply->ContentType());
    });
    // Reached in-process from "Call": calls "Inner" from inside an in-process call.
    outer.Get("Relay", "seg", [](TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
      auto calls = KelvoInternalResourceRequest();
      auto reply = calls->Get(calls->CreateRequestContext(context), "inner", {"deep"}, {});
      TBytes bytes;
      reply->TryGetBytes(bytes);
      response.Body().SetBytes(bytes, reply->ContentType());
    });
    RegisterResource(outer);

    TResourceDefinition inner("Inner");
    // Reports the user id, tenant id, path parameter, query, session header, base path and
    // endpoint name as the callee sees them.
    inner.Get("Describe", "{item}", [](TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
      auto& writer = response.Body().GetJSONWriter();
      writer.StartObject();
      writer.Key("user");
      writer.String(context.User() ? context.User()->UserID().c_str() : "");
      writer.Key("tenant");
      writer.String(context.Tenant() ? context.Tenant()->Id().c_str() : "");
      writer.Key("item");
      writer.String(request.Params().GetValue("item").c_str());
      writer.Key("q");
      writer.String(request.Params().GetValue("q").c_str());
      writer.Key("token");
      writer.String(request.Headers().GetValue("X-Vantrel-Session-Token").c_str());
      writer.Key("base");
      writer.String(request.BasePath().c_str());
      writer.Key("endpoint");
      writer.String(context.EndpointName().c_str());
      writer.EndObject();
    });
    RegisterResource(inner);
  }
  void TearDown() override {
    // The server is destroyed first, while the stub services are still in place.
    FServer.reset();
    KelvoRequestServices() = TKelvoRequestServices();
  }

  TInProcessReply Get(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers) {
    return FServer->Request("GET", uri, headers);
  }

  std::unique_ptr<TInProcessServer> FServer;
};

}  // namespace

TEST_F(InprocessServer, TheCalleeSeesTheCallersIdentityAndAccessControlApplies) {
  const std::pair<std::string, std::string> token{"X-Vantrel-Session-Token", "ann-token"};
  const std::pair<std::string, std::string> master{"X-Vantrel-Master-Secret", "m"};
  // The list admits only "nobody": ann alone is refused, as she would be over HTTP.
  EXPECT_EQ(Get("/outer?call=inner", {token}).FStatus, 401);
  EXPECT_EQ(Get("/inner/seg", {token}).FStatus, 401);
  // The master secret of the calling request opens it.
  EXPECT_EQ(Describe(Get("/outer?call=inner", {token, master})),
            "200 {\"user\":\"ann-id\",\"tenant\":\"t1\",\"item\":\"seg\",\"q\":\"1\",\"token\":\"ann-token\","
            "\"base\":\"/outer\",\"endpoint\":\"Describe\"}");
  // Two hops deep, the request from the network is still the one whose headers count.
  EXPECT_EQ(Describe(Get("/outer?call=/outer", {token, master})),
            "200 {\"user\":\"ann-id\",\"tenant\":\"t1\",\"item\":\"deep\",\"q\":\"\",\"token\":\"ann-token\","
            "\"base\":\"/outer\",\"endpoint\":\"Describe\"}");
}

TEST_F(InprocessServer, UnknownResourcesAndContextsAreRefused) {
  // The message shows the path built from the empty target, which is itself empty.
  EXPECT_EQ(Describe(Get("/outer?call=nosuch", {})), "404 {\"error\":\"Resource not found: /nosuch\"}");
  EXPECT_EQ(Describe(Get("/outer?call=", {})), "404 {\"error\":\"Resource not found: \"}");

  // A context the server did not make cannot start a call.
  class TForeignContext : public TEndpointContext {
   public:
    TUser* User() override { return nullptr; }
    TEdgemodule* Edgemodule() override { return nullptr; }
    TAuthenticated Authenticated() override { return {}; }
    TEndpointRequest* Request() override { return nullptr; }
    TEndpointResponse* Response() override { return nullptr; }
    std::string EndpointName() override { return {}; }
    TTenant* Tenant() override { return nullptr; }
    TEndpointNegotiation* Negotiation() override { return nullptr; }
  } foreign;
  auto calls = KelvoInternalResourceRequest();
  // A context that the server did not create is refused with an exception.
  EXPECT_THROW(calls->CreateRequestContext(foreign), EKelvoException);
  // A null context is also refused with an exception.
  EXPECT_THROW(calls->Get(nullptr, "outer", {}, {}), EKelvoException);
}
