// Access-control lists, creator checks and the users they resolve through the pipeline.
#include <gtest/gtest.h>

#include <map>

#include "endpoints/KelvoHosting.Helpers.h"
#include "KelvoInProcess.h"
#include "api/KelvoServerAPI.Resource.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "endpoints/KelvoServer.ACL.h"
#include "host/KelvoServer.WebvaneModule.h"

namespace {

// Each id has the same shape as a user id. The session tokens "tA", "tB" and "tC" in SetUp resolve
// to kAlice, kBob and kCarol.
const char* const kAlice = "11111111-1111-1111-1111-111111111111";
const char* const kBob = "22222222-2222-2222-2222-222222222222";
const char* const kCarol = "33333333-3333-3333-3333-333333333333";
// Carol's user name has the shape of an id.
const char* const kCarolName = "44444444-4444-4444-4444-444444444444";

// One user as the stubbed data layer returns it. FId is what a session resolves to, FName is what
// a "users" entry can also match, and FGroups is what a "groups" entry is checked against.
struct TFakeUser {
  std::string FId;
  std::string FName;
  std::vector<std::string> FGroups;
};

// Sessions and users as the data layer would answer them, for one tenant "t1".
class AuthorizationTest : public ::testing::Test {
 protected:
  // The lambdas capture this and read FUsers on every request. FUsers must therefore be filled
  // before any server is started, and it must outlive every server a test starts.
  void SetUp() override {
    FUsers = {{"tA", {kAlice, "alice", {"staff"}}}, {"tB", {kBob, "bob", {}}}, {"tC", {kCarol, kCarolName, {"other"}}}};
    auto& services = KelvoRequestServices();
    services.GetDefaultTenantId = [] { return std::string("t1"); };
    // A token resolves only if it is a key of FUsers and the tenant is "t1". Tokens such as
    // "tUnknown" or "" fail here, and the tests then expect 401 wherever a user is required.
    services.UserIDOfSession = [this](IKelvoHostContext*, const std::string& token, const std::string& tenant,
                                      std::string& id) {
      auto it = FUsers.find(token);
      if (tenant != "t1" || it == FUsers.end()) return false;
      id = it->second.FId;
      return true;
    };
    services.IsUserBelongsToTenant = [](const std::string&, const std::string& tenant) { return tenant == "t1"; };
    // The search runs over all users by id, not by token. This is how an id from a session becomes
    // the name that a "users" entry can list, such as "alice" for kAlice.
    services.UserNameOfID = [this](IKelvoHostContext*, const std::string& id, const std::string&, std::string& name) {
      for (const auto& [token, user] : FUsers)
        if (user.FId == id) {
          name = user.FName;
          return true;
        }
      return false;
    };
    // An unknown id gets an empty group list rather than a failure. A user with no groups is
    // therefore refused by {"groups":["*"]}.
    services.GetGroupsByUser = [this](IKelvoHostContext*, const std::string& id, const std::string&) {
      for (const auto& [token, user] : FUsers)
        if (user.FId == id) return user.FGroups;
      return std::vector<std::string>();
    };
  }
  // KelvoRequestServices() returns one shared object. Resetting it to a default-constructed value
  // keeps these stubs from reaching later tests.
  void TearDown() override { KelvoRequestServices() = TKelvoRequestServices(); }

  // Starts the server with the ACL lines; "Stuff.GetThing" allows the creator of a thing.
  std::unique_ptr<TInProcessServer> Start(const std::string& acl_lines, const std::string& keys = "") {
    // Keys and ACL lines go into two bracketed sections of one configuration text. When keys is
    // empty, the keys section has nothing in it.
    auto server = std::make_unique<TInProcessServer>("[Server.Keys]\n" + keys + "\n[Server.Authorization]\n" + acl_lines);
    EndpointAuthorization().RegisterAllowCreator("Stuff", {"GetThing"});
    // Suppose RegisterACLs were not run again here. Bob asking for "/stuff/byBob" under a
    // resource-level groups entry would then not be admitted as the creator, and the 200 expected
    // in GroupEntryWithCreatorCopy would fail.
    RegisterACLs();  // again, now that the allow-creator endpoint is known
    TResourceDefinition stuff("Stuff");
    stuff.Get("ListThings", "", Identity);
    stuff.Get("GetThing", "{id}", [this](TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
      // The creator is fetched through the lambda. An id missing from FCreators makes at() throw.
      TEndpointHelpers::CheckCreator(context, [&] { return FCreators.at(request.Params().GetValue("id")); });
      Identity(context, request, response);
    });
    RegisterResource(stuff);
    return server;
  }

  // The caller's identity is echoed as plain text: a user id, kMasterSecretCreator, or
  // kAnonymousCreator when nobody signed in.
  static void Identity(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
    response.Body().SetBytes(TEndpointHelpers::IdentityFromContext(context), "text/plain");
  }

  // An empty token or master secret adds no header at all, rather than an empty one.
  static int Status(TInProcessServer& server, const std::string& path, const std::string& token,
                    const std::string& master = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("X-Vantrel-Session-Token", token);
    if (!master.empty()) headers.emplace_back("X-Vantrel-Master-Secret", master);
    return server.Request("GET", path, headers).FStatus;
  }

  std::map<std::string, TFakeUser> FUsers;
  std::map<std::string, std::string> FCreators = {
      {"byAlice", kAlice}, {"byBob", kBob}, {"anon", TEndpointHelpers::kAnonymousCreator}};
};

}  // namespace

TEST_F(AuthorizationTest, GroupEntryWithCreatorCopy) {
  // The resource entry is copied onto each endpoint of Stuff, and GetThing also admits its
  // creator. Only the master secret "m" works on top of that.
  auto server = Start("Stuff={\"groups\":[\"staff\"]}\n", "MasterSecret=m");
  struct TCase {
    const char* FPath;
    const char* FToken;
    int FStatus;
  };
  // Bob shows both paths. ListThings gives 401 because he is not in "staff". "/stuff/byBob" gives
  // 200 because FCreators names kBob. "/stuff/byAlice" gives 401 because its creator is kAlice.
  const TCase cases[] = {
      {"/stuff", "tA", 200},        {"/stuff/byBob", "tA", 200},  // a member of staff reads anything
      {"/stuff", "tB", 401},        {"/stuff/byBob", "tB", 200},  // bob only what he created
      {"/stuff/byAlice", "tB", 401}, {"/stuff/anon", "tB", 401},  // nobody proves an anonymous creation
      {"/stuff", "", 401},          {"/stuff/byBob", "", 401},
      {"/stuff", "tUnknown", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(Status(*server, c.FPath, c.FToken), c.FStatus) << c.FPath << " " << c.FToken;
  // The master secret admits a request that has no session token, even on an endpoint that checks
  // the creator.
  EXPECT_EQ(Status(*server, "/stuff/byAlice", "", "m"), 200);
  EXPECT_EQ(server->Request("GET", "/stuff", {{"X-Vantrel-Master-Secret", "m"}}).FBody,
            TEndpointHelpers::kMasterSecretCreator);
  EXPECT_EQ(server->Request("GET", "/stuff", {{"X-Vantrel-Session-Token", "tA"}}).FBody, kAlice);
}

TEST_F(AuthorizationTest, PublicEntryOpensEveryEndpoint) {
  // A public entry admits everyone, even to GetThing, which checks the creator. With no token the
  // identity is kAnonymousCreator.
  auto server = Start("Stuff={\"public\":true}\n");
  EXPECT_EQ(Status(*server, "/stuff/byAlice", "tB"), 200);
  EXPECT_EQ(Status(*server, "/stuff/byAlice", ""), 200);
  EXPECT_EQ(server->Request("GET", "/stuff").FBody, TEndpointHelpers::kAnonymousCreator);
}

TEST_F(AuthorizationTest, UsersByIdAndByName) {
  struct TCase {
    std::string FAcl;
    const char* FToken;
    int FStatus;
  };
  // Each case puts an entry on ListThings alone. "*" under "users" admits any resolved user but
  // not an empty token. "*" under "groups" admits users with at least one group. "{}" admits
  // nobody.
  const TCase cases[] = {
      {"{\"users\":[\"alice\"]}", "tA", 200},
      {"{\"users\":[\"alice\"]}", "tB", 401},
      {std::string("{\"users\":[\"") + kBob + "\"]}", "tB", 200},
      {std::string("{\"users\":[\"") + kCarolName + "\"]}", "tC", 401},  // a name shaped like an id grants nothing
      {std::string("{\"users\":[\"") + kCarol + "\"]}", "tC", 200},
      {"{\"users\":[\"*\"]}", "tB", 200},
      {"{\"users\":[\"*\"]}", "", 401},
      {"{\"groups\":[\"*\"]}", "tB", 401},  // bob is in no group
      {"{\"groups\":[\"*\"]}", "tC", 200},
      {"{\"groups\":[\"Staff\"]}", "tA", 401},  // group names are compared exactly
      {"{}", "tA", 401},
  };
  for (const auto& c : cases) {
    // Each iteration starts a fresh server, so each ACL is read from scratch.
    auto server = Start("Stuff.ListThings=" + c.FAcl + "\n");
    EXPECT_EQ(Status(*server, "/stuff", c.FToken), c.FStatus) << c.FAcl << " " << c.FToken;
  }
}

// Later lines replace earlier ones for the same endpoint.
TEST_F(AuthorizationTest, EntriesActInFileOrder) {
  {
    // The endpoint's own entry replaces the copy of the resource's entry, keeping allow-creator.
    auto server = Start("Stuff={\"public\":true}\nStuff.GetThing={\"users\":[\"alice\"]}\n");
    EXPECT_EQ(Status(*server, "/stuff/byBob", "tB"), 200);
    EXPECT_EQ(Status(*server, "/stuff/byAlice", "tB"), 401);
    // ListThings keeps the public copy; only GetThing was replaced.
    EXPECT_EQ(Status(*server, "/stuff", ""), 200);
  }
  // A resource entry after the endpoint's entry replaces it with its copy.
  auto server = Start("Stuff.GetThing={\"users\":[\"alice\"]}\nStuff={\"public\":true}\n");
  EXPECT_EQ(Status(*server, "/stuff/byAlice", "tB"), 200);
}

// Keys are matched case-sensitively, so "Users" is rejected. Values are type-checked, and the
// message quotes the whole raw value.
TEST(ACLReader, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "Invalid JSON ACL : [1]"},
      {"not json", "Invalid JSON ACL : not json"},
      {"{\"Users\":[]}", "Unexpected JSON ACL elements: Users"},
      {"{\"users\":\"bob\"}", "Cannot parse JSON ACL.  JSON Array expected: {\"users\":\"bob\"}"},
      {"{\"groups\":{}}", "Cannot parse JSON ACL.  JSON Array expected: {\"groups\":{}}"},
      {"{\"public\":\"yes\"}", "Cannot parse JSON ACL.  JSON true or false expected: {\"public\":\"yes\"}"},
  };
  for (const auto& [value, message] : cases) {
    try {
      ReadACL(value);
      ADD_FAILURE() << "accepted " << value;
    } catch (const EKelvoConfigurationError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // Repeated "users" keys append in order, and the number 2 is kept as "2". ReadACL alone leaves
  // allow-creator off.
  const auto acl = ReadACL("{\"users\":[\"a\",2],\"public\":false,\"groups\":[\"g\"],\"users\":[\"b\"]}");
  EXPECT_EQ(acl->Users(), (std::vector<std::string>{"a", "2", "b"}));
  EXPECT_EQ(acl->Groups(), std::vector<std::string>{"g"});
  EXPECT_FALSE(acl->IsPublic());
  EXPECT_FALSE(acl->AllowCreator());
}

TEST(ACLReader, BadEntryStopsStartupLeavingNothingRegisteredButTheServerAnswers) {
  // "Users=[1]" is the bad entry because an array is not an ACL object. "Groups={}" comes after
  // it.
  TInProcessServer server("[Server.Authorization]\nVersion={\"public\":true}\nUsers=[1]\nGroups={}\n");
  // The root still answers 200 while "/version" is gone.
  EXPECT_EQ(server.Request("GET", "/").FStatus, 200);
  const auto reply = server.Request("GET", "/version");
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /version\"}");
  // A failed start-up takes back what it registered: no entry stays, before the bad one or after.
  EXPECT_EQ(EndpointAuthorization().FindACL("version"), nullptr);
  EXPECT_EQ(EndpointAuthorization().FindACL("Groups"), nullptr);
}

TEST(ResourceManager, FindByNameAndAllowCreatorNames) {
  TInProcessServer server("");
  RegisterResource(std::make_unique<TStubResource>("Twin", "/t1", "X"));
  // Lookup by name ignores case: "version" finds "Version". Two resources whose names differ only
  // in case make the lookup throw.
  EXPECT_EQ(EndpointManager().FindByName("version")->GetName(), "Version");
  EXPECT_EQ(EndpointManager().FindByName("nothing"), nullptr);
  // The trailing slash in "/t1/" still matches the base URL "/t1".
  EXPECT_EQ(EndpointManager().FindByBaseURL("/t1/").size(), 1u);
  RegisterResource(std::make_unique<TStubResource>("TWIN", "/t2", "X"));
  EXPECT_THROW(EndpointManager().FindByName("twin"), EKelvoException);

  auto& authorization = EndpointAuthorization();
  authorization.RegisterAllowCreator("Stuff", {"GetThing", "DeleteThing"});
  authorization.RegisterAllowCreator("StuffX", {"Other"});
  // "Resource.Endpoint" is matched ignoring case but otherwise whole, so "GetThings" fails. The
  // list for "STUFF" leaves out "StuffX", is sorted, and keeps the registered spelling.
  EXPECT_TRUE(authorization.AllowCreator("stuff.getthing"));
  EXPECT_FALSE(authorization.AllowCreator("Stuff.GetThings"));
  EXPECT_EQ(authorization.AllowCreatorEndpoints("STUFF"), (std::vector<std::string>{"Stuff.DeleteThing", "Stuff.GetThing"}));
}
