// Edge modules through the real Apache on a fresh database: the "Edgemodules" registry with two
// tenants, and calls forwarded over the "http" protocol to the edge host of tools/ on loopback
// (directly and through a local HTTP proxy), with a module that is down, slow or answers garbage.
#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;
using TClock = std::chrono::steady_clock;

// Parses a reply body with rapidjson. A body that is not JSON leaves a parse error on the document
// and no object or array, so callers check IsObject or IsArray before they read members.
rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  return d;
}

// Renders a reply as "status body", for example "409 {...}". The tests stream it after a failed
// expectation so the server's own description shows in the failure.
std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// A child process stopped by its PID; it gets SIGTERM when the test's thread dies first.
class TChildProcess {
 public:
  // Forks and runs args[0] with execv. execv does no PATH search, so args[0] must be a full path,
  // as KELVO_EDGE_HOST and /usr/bin/tinyproxy are. The parent's PID is taken before the fork so
  // the child can compare it after setting its death signal.
  explicit TChildProcess(const std::vector<std::string>& args) {
    const pid_t parent = ::getpid();
    // In the parent, FPid becomes the child's PID, or -1 if fork failed; in the child it is 0.
    FPid = ::fork();
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // PR_SET_PDEATHSIG only covers a parent that dies after the call. If the parent ended
      // between fork and prctl, the child has already been reparented, so getppid differs and it
      // exits with 126 instead of running unsupervised.
      if (::getppid() != parent) ::_exit(126);
      // The pointers point into the caller's strings, which live until execv replaces the process
      // image. The const_cast is needed because execv takes char* const[].
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Stopping in the destructor ties the child's life to the owning object, so a test that throws
  // or fails an ASSERT does not leave a host or proxy running.
  ~TChildProcess() { Stop(); }
  // waitpid with WNOHANG returns 0 only while the child is still alive and unreaped. Once it has
  // exited, or been reaped by an earlier call, the result is nonzero and this reports false; an
  // FPid of -1 also gives false.
  bool Running() {
    int status = 0;
    return FPid > 0 && ::waitpid(FPid, &status, WNOHANG) == 0;
  }
  // Hands the PID to the support library's StopChildProcess; the destructor calls this too, so an
  // explicit Stop is followed by a second call at destruction.
  void Stop() { StopChildProcess(FPid); }

 private:
  // Stays -1 when fork failed, which makes Running false.
  int FPid = -1;
};

// The edge host of tools/, registered in tenant `tenant` of `server` as module `module`.
class TEdgeHostProcess {
 public:
  // Starts the edge host with the server's base URL, the application's credentials and the
  // tenant's, so the host registers `module` in that tenant itself. The host writes its listening
  // port into a file in FDir, and this waits for that file.
  TEdgeHostProcess(TS& server, size_t tenant, const std::string& module) {
    std::vector<std::string> args = {KELVO_EDGE_HOST,
                                     "--server",
                                     server.Apache().Url("/"),
                                     "--module",
                                     module,
                                     "--port-file",
                                     FDir.File("port"),
                                     "--app-id",
                                     TS::kApplicationId,
                                     "--app-secret",
                                     TS::kAppSecret,
                                     "--tenant-id",
                                     server.Tenant(tenant).FId,
                                     "--tenant-secret",
                                     server.Tenant(tenant).FSecret};
    // FDir is declared before FProcess, so it already exists when the port file path is given to
    // the child. Members are destroyed in reverse order, so the child is stopped before its
    // directory is removed.
    FProcess = std::make_unique<TChildProcess>(args);
    // Polls up to 200 times at 50 ms, about 10 seconds, for the port file to appear.
    for (int i = 0; i < 200 && !std::filesystem::exists(FDir.File("port")); ++i) {
      // A host that died at start-up fails the test at once instead of after the whole wait.
      if (!FProcess->Running()) throw std::runtime_error("the edge host ended at start-up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(FDir.File("port"))) throw std::runtime_error("the edge host did not start");
    // stoi takes the leading integer of the file, for example "41234\n" gives 41234.
    FPort = std::stoi(ReadTextFile(FDir.File("port")));
  }
  int Port() const { return FPort; }
  void Stop() { FProcess->Stop(); }

 private:
  TTempDir FDir;
  std::unique_ptr<TChildProcess> FProcess;
  int FPort = 0;
};

// Each test gets a fresh server with two tenants from SetUp. Index 0 is TENANT-ONE and index 1 is
// TENANT-TWO in every Send, Signup and Tenant call below.
class ApacheEdgeModules : public ::testing::Test {
 protected:
  // Builds the options for a multi-tenant server with both tenants; extra_ini is handed over as
  // FExtraIni, which is how tests set [Server.Limits], [Server.EdgeHTTP] and the proxy.
  static TS::TOptions TwoTenants(const std::string& extra_ini = {}) {
    TS::TOptions options;
    options.FMultiTenant = true;
    options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
    options.FExtraIni = extra_ini;
    return options;
  }

  // make_unique builds the new server before the assignment destroys the previous one, so for a
  // moment both run. Tests that need the old one gone first, like the proxy test, call
  // FServer.reset() before this.
  void StartServer(const std::string& extra_ini = {}) { FServer = std::make_unique<TS>(TwoTenants(extra_ini)); }
  void SetUp() override { StartServer(); }

  // headers is taken by value so the tenant's headers can be appended to the caller's, such as a
  // session token, without touching the caller's vector.
  THttpReply Send(size_t tenant, const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::string> headers = {}) {
    for (auto& h : FServer->TenantHeadersOf(tenant)) headers.push_back(h);
    return FServer->Send(method, path, body, headers);
  }

  // Registers a module in `tenant`; its identifier.
  std::string Register(size_t tenant, const std::string& body) {
    // A registration is expected to answer 201. On another status the failure is recorded and
    // Member still reads "_id" from whatever body came back, usually giving an empty identifier.
    const auto reply = Send(tenant, "POST", "/edgemodules", body);
    EXPECT_EQ(reply.FStatus, 201) << Describe(reply);
    return TS::Member(reply.FBody, "_id");
  }

  // Replaced by tests that need other settings or a database prepared before start; every helper
  // goes through it, so it must be set before Send.
  std::unique_ptr<TS> FServer;
};

// --- the registry -------------------------------------------------------------------------------

// The custom fields of a module or resource object, "name=value" in reply order.
std::string CustomFields(const rapidjson::Value& object) {
  // Structural members of a module or resource. With the non-string check below, this also leaves
  // out _meta and arrays such as resources, so only custom text fields remain. Example:
  // {"modulename":"m","a":"1","_meta":{...}} gives "a=1".
  static const std::set<std::string> fixed = {"modulename", "_id", "protocol", "protocolprops", "_meta",
                                              "resourcename", "moduleid"};
  std::string out;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (fixed.count(it->name.GetString()) || !it->value.IsString()) continue;
    // Joins with commas in the order the reply lists members, so an expected string also checks
    // that order.
    out += (out.empty() ? "" : ",") + std::string(it->name.GetString()) + "=" + it->value.GetString();
  }
  return out;
}

TEST_F(ApacheEdgeModules, RegistrationReadsAndTheShapeOfObjects) {
  // The body mixes a null owner, a non-object entry in resources and a resource with a custom
  // field, to show how each is stored.
  const std::string id = Register(
      0, R"({"modulename":"Inventory","protocol":"http","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":9}",)"
         R"("owner":null,"resources":[1,{"resourcename":"stock","color":"red"},{"resourcename":"orders"}]})");
  // The identifier is 36 characters, the length of a textual UUID with hyphens, like the ones
  // inserted by hand further below.
  ASSERT_EQ(id.size(), 36u);

  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  ASSERT_TRUE(module.IsObject());
  std::vector<std::string> members;
  for (auto it = module.MemberBegin(); it != module.MemberEnd(); ++it) members.push_back(it->name.GetString());
  // The member list and its order are fixed: resources are not part of the module object, and the
  // custom field owner comes after _meta.
  EXPECT_EQ(members, (std::vector<std::string>{"modulename", "_id", "protocol", "protocolprops", "_meta", "owner"}));
  EXPECT_STREQ(module["protocolprops"].GetString(), R"({"host":"127.0.0.1","port":9})");
  EXPECT_STREQ(module["owner"].GetString(), "");  // null is stored as an empty value
  // No update has happened yet, so _meta carries no updated member.
  EXPECT_FALSE(module["_meta"].HasMember("updated"));

  auto resources = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources").FBody);
  ASSERT_TRUE(resources.IsArray());
  ASSERT_EQ(resources.Size(), 2u);  // the 1 is skipped
  // A single resource reply carries its module's name and identifier besides its own fields.
  auto stock = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/stock").FBody);
  EXPECT_STREQ(stock["resourcename"].GetString(), "stock");
  EXPECT_STREQ(stock["modulename"].GetString(), "Inventory");
  EXPECT_STREQ(stock["moduleid"].GetString(), id.c_str());
  EXPECT_STREQ(stock["color"].GetString(), "red");

  // The where query filters the resources of all the tenant's modules, so only the one resource
  // named orders comes back.
  auto all = Parse(Send(0, "GET", "/edgemodules/resources?where=%7B%22resourcename%22%3A%22orders%22%7D").FBody);
  ASSERT_TRUE(all.IsArray());
  ASSERT_EQ(all.Size(), 1u);
  EXPECT_STREQ(all[0]["moduleid"].GetString(), id.c_str());
  // The fields listing names custom fields in use, here the module's owner; the resources listing
  // names color.
  const auto fields = Send(0, "GET", "/edgemodules/fields").FBody;
  EXPECT_NE(fields.find("\"owner\""), std::string::npos) << fields;
  EXPECT_NE(Send(0, "GET", "/edgemodules/resources/fields").FBody.find("\"color\""), std::string::npos);

  // A name is taken in every case: forwarded calls find a module ignoring case.
  for (const char* name : {"Inventory", "inventory", "INVENTORY"}) {
    // Each spelling differs only in case from the registered "Inventory", and each is refused with
    // 409 and the name as sent in the description.
    const auto again = Send(0, "POST", "/edgemodules", std::string(R"({"modulename":")") + name + R"(","protocol":"http"})");
    EXPECT_EQ(again.FStatus, 409) << name;
    EXPECT_EQ(TS::Member(again.FBody, "description"), std::string("Module \"") + name + "\" already exists");
  }

  // Registering a resource again replaces it; its location is the resource's own.
  const auto added = Send(0, "POST", "/edgemodules/" + id + "/resources", R"({"resourcename":"stock","size":"L"})");
  // Registering a resource that exists answers 201 again, not a conflict.
  EXPECT_EQ(added.FStatus, 201);
  // Location may be an absolute URL, so only the part from "/edgemodules/" on is compared.
  const std::string location = added.Header("Location");
  EXPECT_EQ(location.substr(location.find("/edgemodules/")), "/edgemodules/" + id + "/resources/stock");
  stock = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/stock").FBody);
  // The second registration replaced the resource: color is gone and only size remains.
  EXPECT_FALSE(stock.HasMember("color"));
  EXPECT_STREQ(stock["size"].GetString(), "L");
}

TEST_F(ApacheEdgeModules, UpdatesAndRemoval) {
  // Registers with two custom fields so the update below can change one and clear the other.
  const std::string id = Register(0, R"({"modulename":"m","protocol":"http","city":"x","zip":"1"})");
  // Only custom fields: name, protocol and properties stay.
  auto reply = Send(0, "PUT", "/edgemodules/" + id, R"({"city":"y","zip":""})");
  // A PUT with only custom fields answers 200 with an "updated" member in its body.
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_FALSE(TS::Member(reply.FBody, "updated").empty());
  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  EXPECT_STREQ(module["modulename"].GetString(), "m");
  EXPECT_STREQ(module["protocol"].GetString(), "http");
  EXPECT_STREQ(module["city"].GetString(), "y");
  // The module had stored fields, so the empty zip removed it rather than storing an empty value.
  EXPECT_FALSE(module.HasMember("zip"));
  EXPECT_TRUE(module["_meta"].HasMember("updated"));

  // A name of only blanks is refused, as at registration.
  const auto blank = Send(0, "PUT", "/edgemodules/" + id, R"({"modulename":"  "})");
  EXPECT_EQ(blank.FStatus, 400) << Describe(blank);
  EXPECT_EQ(TS::Member(blank.FBody, "description"), "Module name expected");
  // Protocol and its properties change when they are sent explicitly.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id, R"({"protocol":"other","protocolprops":"{}"})").FStatus, 200);
  module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  EXPECT_STREQ(module["protocol"].GetString(), "other");
  EXPECT_STREQ(module["protocolprops"].GetString(), "{}");

  // A fresh resource without custom fields, for the two rules described next.
  EXPECT_EQ(Send(0, "POST", "/edgemodules/" + id + "/resources", R"({"resourcename":"r"})").FStatus, 201);
  // Without stored fields nothing can be removed: the pairs are stored as given, empty values
  // (a null is one) included. With stored fields an empty value or a null removes the field.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/r", R"({"a":"1","b":"","c":null})").FStatus, 200);
  // First PUT: the resource had no stored fields, so a, b and c are stored as given, the null as
  // an empty value.
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/r").FBody)), "a=1,b=,c=");
  // Second PUT: a's null removes it, b changes, and d's empty value adds nothing; c is not
  // mentioned, so it stays as it was.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/r", R"({"a":null,"b":"2","d":""})").FStatus, 200);
  // The result is "b=2,c=": a removed, d never stored.
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/r").FBody)), "b=2,c=");
  // A module registered without custom fields, to show that the same rule holds for modules, not
  // only resources.
  const std::string bare = Register(0, R"({"modulename":"bare","protocol":"http"})");
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + bare, R"({"note":"","gone":null})").FStatus, 200);
  // Both are stored as empty values; the reply lists gone before note, though the body sent them
  // the other way round.
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + bare).FBody)), "gone=,note=");
  // Updating a resource the module lacks answers 404.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/none", R"({"a":"1"})").FStatus, 404);
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id + "/resources/r").FStatus, 204);
  // A second delete answers 404, not 204: deletes are not silently repeated.
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id + "/resources/r").FStatus, 404);
  // Deleting the module also makes it unreadable, and a second delete answers 404 as well.
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id).FStatus, 204);
  EXPECT_EQ(Send(0, "GET", "/edgemodules/" + id).FStatus, 404);
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id).FStatus, 404);
}

TEST_F(ApacheEdgeModules, BadBodiesAreRefusedBeforeAnythingIsWritten) {
  struct TCase {
    const char* FBody;
    const char* FDescription;
  };
  const TCase cases[] = {
      {"[1]", "Unexpected request body"},
      {"not json", "Unexpected request body"},
      {R"({"protocol":"http"})", "Module name expected"},
      {R"({"modulename":" \t ","protocol":"http"})", "Module name expected"},
      {R"({"modulename":"m"})", "Module communication protocol expected"},
      {R"({"modulename":"m","protocol":"http","resources":[{"color":"red"}]})", "Resource name expected"},
      {R"({"modulename":"m","protocol":"http","_meta":"x"})", nullptr},
      {R"({"modulename":"m","protocol":"http","tid":"x"})", nullptr},
      {R"({"modulename":"m","protocol":"http","resources":[{"resourcename":"r","moduleid":"x"}]})", nullptr},
  };
  // Each bad body is sent on its own, and each must be refused with 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FBody);
    const auto reply = Send(0, "POST", "/edgemodules", c.FBody);
    EXPECT_EQ(reply.FStatus, 400) << Describe(reply);
    if (c.FDescription) {
      EXPECT_EQ(TS::Member(reply.FBody, "description"), c.FDescription);
    }
  }
  // Both lists are empty, so no refused body left a module or a resource behind, not even partly.
  EXPECT_EQ(Send(0, "GET", "/edgemodules").FBody, "[]");
  EXPECT_EQ(Send(0, "GET", "/edgemodules/resources").FBody, "[]");
  // No tenant, no registration.
  const auto reply = FServer->Send("POST", "/edgemodules", R"({"modulename":"m","protocol":"http"})",
                                   {"Content-Type: application/json"});
  // A request without tenant headers must fail with some 4xx; which one is not pinned down.
  EXPECT_EQ(reply.FStatus / 100, 4) << Describe(reply);
}

TEST_F(ApacheEdgeModules, TenantsNeverSeeEachOthersModules) {
  // Tenant 0's module carries a custom field and a resource field, so leaks through the fields
  // listings would show.
  const std::string id = Register(0, R"({"modulename":"m","protocol":"http","secret":"s",)"
                                     R"("resources":[{"resourcename":"r","hidden":"h"}]})");
  const std::string base = "/edgemodules/" + id;
  // To tenant 1 the lists are empty and the fields listings name neither secret nor hidden.
  EXPECT_EQ(Send(1, "GET", "/edgemodules").FBody, "[]");
  EXPECT_EQ(Send(1, "GET", "/edgemodules/resources").FBody, "[]");
  EXPECT_EQ(Send(1, "GET", "/edgemodules/fields").FBody.find("secret"), std::string::npos);
  EXPECT_EQ(Send(1, "GET", "/edgemodules/resources/fields").FBody.find("hidden"), std::string::npos);
  // Every read, change and delete by the other tenant, plus a forwarded call to the module by
  // name, answers 404, as for a module that does not exist.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", base, ""},
           {"GET", base + "/resources", ""},
           {"GET", base + "/resources?limit=5", ""},
           {"GET", base + "/resources/r", ""},
           {"PUT", base, R"({"modulename":"stolen"})"},
           {"PUT", base + "/resources/r", R"({"x":"1"})"},
           {"POST", base + "/resources", R"({"resourcename":"r2"})"},
           {"DELETE", base + "/resources/r", ""},
           {"DELETE", base, ""},
           {"GET", "/edgemodules/m/r", ""}}) {
    SCOPED_TRACE(method + " " + path);
    // 404 and not 403, so the other tenant cannot tell an existing identifier from an unknown one.
    EXPECT_EQ(Send(1, method, path, body).FStatus, 404);
  }
  // Untouched for its own tenant; the other tenant may use the same name for its own module.
  auto module = Parse(Send(0, "GET", base).FBody);
  // The failed PUT did not rename the module for its owner.
  EXPECT_STREQ(module["modulename"].GetString(), "m");
  EXPECT_EQ(Parse(Send(0, "GET", base + "/resources").FBody).Size(), 1u);
  // Names are per tenant: tenant 1 may register "m" as well.
  EXPECT_EQ(Send(1, "POST", "/edgemodules", R"({"modulename":"m","protocol":"http"})").FStatus, 201);
  // Tenant 1's module does not appear in tenant 0's list.
  EXPECT_EQ(Parse(Send(0, "GET", "/edgemodules").FBody).Size(), 1u);
}

// --- forwarding ---------------------------------------------------------------------------------

TEST_F(ApacheEdgeModules, CallsReachTheEdgeHostWithEveryMethod) {
  // The host registers itself as "Samples"; calls below use other cases of the name.
  TEdgeHostProcess edge(*FServer, 0, "Samples");
  const auto ann = FServer->Signup("ann", "pw", 0);
  const std::string token = TS::Token(ann.FToken);

  // The query's MNAME pair is left out of what the module sees, so only x and y arrive, in their
  // order.
  auto reply = Send(0, "GET", "/edgemodules/samples/echo/a/b?x=1&MNAME=other&y=2", "", {token});
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  auto echo = Parse(reply.FBody);
  EXPECT_STREQ(echo["method"].GetString(), "GET");
  EXPECT_STREQ(echo["path"].GetString(), "echo/a/b");
  ASSERT_EQ(echo["query"].Size(), 2u);
  EXPECT_STREQ(echo["query"][0][0].GetString(), "x");
  EXPECT_STREQ(echo["query"][1][1].GetString(), "2");
  EXPECT_STREQ(echo["tenantid"].GetString(), "TENANT-ONE");
  // The module receives the tenant's identifier and the caller's own session token, the same value
  // Signup returned.
  EXPECT_STREQ(echo["sessiontoken"].GetString(), ann.FToken.c_str());
  // Lookup ignores case, and a call with no further path reaches the module with the path "echo".
  EXPECT_EQ(Parse(Send(0, "GET", "/edgemodules/SAMPLES/echo").FBody)["path"], "echo");

  // Each method that carries a body forwards it unchanged, with its content type.
  for (const std::string method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    reply = Send(0, method, "/edgemodules/samples/echo/7", R"({"n":1})", {token});
    ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
    echo = Parse(reply.FBody);
    EXPECT_EQ(echo["method"], method.c_str());
    EXPECT_STREQ(echo["contenttype"].GetString(), "application/json");
    EXPECT_STREQ(echo["body"].GetString(), R"({"n":1})");
  }
  // DELETE is forwarded as well, without a body.
  EXPECT_EQ(Parse(Send(0, "DELETE", "/edgemodules/samples/echo/7").FBody)["method"], "DELETE");

  // The module's own error status and text reach the client; no content gives no body.
  reply = Send(0, "GET", "/edgemodules/samples/status?code=409");
  // The module's 409 reaches the client as is.
  EXPECT_EQ(reply.FStatus, 409) << Describe(reply);
  reply = Send(0, "GET", "/edgemodules/samples/empty");
  EXPECT_EQ(reply.FStatus, 200);
  // A module answer with no content reaches the client as 200 with an empty body.
  EXPECT_TRUE(reply.FBody.empty()) << reply.FBody;
  // Another tenant does not reach this tenant's module.
  reply = Send(1, "GET", "/edgemodules/samples/echo");
  // Tenant 1 has no module named samples, so the call fails as for an unknown name, quoting the
  // name as asked.
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(TS::Member(reply.FBody, "description"), "Module not found: \"samples\"");
}

// Properties sent as an object keep their numbers (and true, false, null): they are stored as
// sent and the calls are forwarded with them.
TEST_F(ApacheEdgeModules, PropertiesSentAsAnObjectKeepTheirNumbers) {
  TEdgeHostProcess edge(*FServer, 0, "Samples");
  // The properties go as a JSON object, not as text, with a number, null and true, to check that
  // they come back in the exact text sent.
  const std::string props =
      R"({"host":"127.0.0.1","port":)" + std::to_string(edge.Port()) + R"(,"timeout":5000,"extra":null,"flag":true})";
  const std::string id = Register(
      0, R"({"modulename":"objprops","protocol":"http","protocolprops":)" + props + R"(,"resources":[{"resourcename":"echo"}]})");
  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  ASSERT_TRUE(module.IsObject());
  // GET returns the properties as a string holding exactly the sent text, numbers included.
  EXPECT_EQ(std::string(module["protocolprops"].GetString()), props);
  // The call is forwarded with these properties, so the host and port in them are used.
  auto reply = Send(0, "GET", "/edgemodules/objprops/echo/1");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_STREQ(Parse(reply.FBody)["path"].GetString(), "echo/1");

  // The same through an update.
  const std::string changed = R"({"host":"127.0.0.1","port":)" + std::to_string(edge.Port()) + R"(,"timeout":4000})";
  // An update with properties as an object is stored the same way and the module stays callable.
  ASSERT_EQ(Send(0, "PUT", "/edgemodules/" + id, R"({"protocolprops":)" + changed + "}").FStatus, 200);
  EXPECT_EQ(std::string(Parse(Send(0, "GET", "/edgemodules/" + id).FBody)["protocolprops"].GetString()), changed);
  EXPECT_EQ(Send(0, "GET", "/edgemodules/objprops/echo/2").FStatus, 200);
}

// Properties are what the module's protocol is given on every call: anything but an object (or its
// text, or nothing) is refused when it is sent, never stored to fail each call later.
TEST_F(ApacheEdgeModules, PropertiesThatAreNoJSONObjectAreRefusedWhenSent) {
  // Builds the text of an object nested 101 levels deep, escaped to sit inside a JSON string. It
  // is one of the refused cases, so nesting that deep is refused like the other invalid
  // properties.
  std::string deep = "{";
  for (int i = 0; i < 100; ++i) deep += R"(\"a\":{)";
  deep += std::string(101, '}');
  struct TCase {
    std::string FProps;  // the member's JSON; empty: no member
    bool FValid;
  };
  // Each case is tried both as a new module and as an update of "kept". Valid means no member,
  // null, an empty or blank string, or an object or its text; anything else is refused.
  const TCase cases[] = {
      {"5", false},
      {R"("not json {")", false},
      {R"("5")", false},
      {"true", false},
      {"[1,2]", false},
      {R"("[1,2]")", false},
      {R"("\"text\"")", false},
      {R"("{\"host\":\"h\"} x")", false},
      {"\"" + deep + "\"", false},
      {"", true},
      {"null", true},
      {R"("")", true},
      {R"("  ")", true},
      {R"("{}")", true},
      {"{}", true},
      {R"({"host":"127.0.0.1","port":9})", true},
  };
  // The module whose stored properties must survive every refused update.
  const std::string kept = R"({"host":"127.0.0.1","port":7})";
  const std::string id = Register(0, R"({"modulename":"kept","protocol":"http","protocolprops":)" + kept + "}");
  // Counts "kept" plus one per valid case, since each valid POST adds a module.
  int registered = 1;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.FProps.empty() ? "(no member)" : c.FProps);
    // An empty FProps sends no protocolprops member at all.
    const std::string member = c.FProps.empty() ? "" : R"(,"protocolprops":)" + c.FProps;
    const std::string name = "m" + std::to_string(i);
    const auto added = Send(0, "POST", "/edgemodules", R"({"modulename":")" + name + R"(","protocol":"http")" + member + "}");
    // The same member is sent as an update of "kept", together with a protocol so only the
    // properties can cause a refusal.
    const auto changed = Send(0, "PUT", "/edgemodules/" + id, R"({"protocol":"http")" + member + "}");
    if (c.FValid) {
      EXPECT_EQ(added.FStatus, 201) << Describe(added);
      EXPECT_EQ(changed.FStatus, 200) << Describe(changed);
      // A valid update changed kept's properties, so they are put back before the next case
      // compares against them.
      ASSERT_EQ(Send(0, "PUT", "/edgemodules/" + id, R"({"protocolprops":)" + kept + "}").FStatus, 200);
      ++registered;
      continue;
    }
    // Both the POST and the PUT are refused with the same status and text.
    for (const auto* reply : {&added, &changed}) {
      EXPECT_EQ(reply->FStatus, 400) << Describe(*reply);
      EXPECT_EQ(TS::Member(reply->FBody, "description"), "Protocol properties must be a JSON object or the text of one");
    }
    // The refused update left the stored properties as they were.
    EXPECT_EQ(TS::Member(Send(0, "GET", "/edgemodules/" + id).FBody, "protocolprops"), kept);
  }
  // Only the valid cases were stored, so the list has exactly registered modules.
  EXPECT_EQ(Parse(Send(0, "GET", "/edgemodules").FBody).Size(), static_cast<rapidjson::SizeType>(registered))
      << "refused modules are not stored";
}

// A module an earlier server stored with properties that are no JSON object.
void InsertModuleAsAnEarlierServerDid(const std::string& file, const std::string& id, const std::string& name,
                                      const std::string& props) {
  // Writes a module row straight into the database file, past the server's checks, so properties
  // the API refuses can be stored. The subselect ties it to TENANT-ONE, tenant 0 of the fixture,
  // and gen_id gives the row its key.
  ExecuteOnDatabase(
      file,
      "insert into MODULES (MID, MODULEID, MODULENAME, PROTOCOL, PROTOCOLPROPS, CREATOR, CREATED, LASTMODIFIED, TID) "
      "values (gen_id(GEN_MODULES, 1), :id, :name, 'http', :props, 'setup', current_timestamp, current_timestamp, "
      "(select TID from TENANTS where TENANTID = 'TENANT-ONE'))",
      {{"id", TDBScalar(id)}, {"name", TDBScalar(name)}, {"props", TDBScalar(props)}});
}

TEST_F(ApacheEdgeModules, StoredPropertiesThatAreNoJSONObjectGiveA502UntilMended) {
  struct TCase {
    const char* FId;
    const char* FName;
    const char* FProps;
  };
  const TCase cases[] = {
      {"11111111-2222-3333-4444-000000000001", "numeric", "5"},
      {"11111111-2222-3333-4444-000000000002", "broken", "not json {"},
      {"11111111-2222-3333-4444-000000000003", "listy", "[1,2]"},
  };
  // The database must be prepared before the server starts, so the fixture's server is dropped
  // first and a new one is started with FBeforeStart.
  FServer.reset();
  TS::TOptions options = TwoTenants();
  // Runs before start with the new server's run directory, where its database file
  // kvelvoserver.tvl lives; each case becomes a row.
  options.FBeforeStart = [&](const std::string& run_dir) {
    for (const auto& c : cases) InsertModuleAsAnEarlierServerDid(run_dir + "/kelvoserver.tvl", c.FId, c.FName, c.FProps);
  };
  FServer = std::make_unique<TS>(options);
  // The host registers "samples"; its port gives the valid properties that mend each broken module
  // below.
  TEdgeHostProcess edge(*FServer, 0, "samples");
  const std::string good = R"({"host":"127.0.0.1","port":)" + std::to_string(edge.Port()) + "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    const std::string call = std::string("/edgemodules/") + c.FName + "/echo";
    auto reply = Send(0, "GET", call);
    // A forwarded call to a module with stored non-object properties answers 502 and names the
    // module, instead of passing the properties on.
    EXPECT_EQ(reply.FStatus, 502) << Describe(reply);
    EXPECT_EQ(TS::Member(reply.FBody, "description"),
              std::string("Edge module \"") + c.FName + "\" has protocol properties that are not a JSON object");
    // Its other members still change; new properties mend it.
    EXPECT_EQ(Send(0, "PUT", std::string("/edgemodules/") + c.FId, R"({"owner":"ops"})").FStatus, 200);
    EXPECT_EQ(Send(0, "GET", call).FStatus, 502);
    // Sending valid properties mends it: the next call reaches the host and echoes its path.
    EXPECT_EQ(Send(0, "PUT", std::string("/edgemodules/") + c.FId, R"({"protocolprops":)" + good + "}").FStatus, 200);
    reply = Send(0, "GET", call);
    EXPECT_EQ(reply.FStatus, 200) << Describe(reply);
    EXPECT_STREQ(Parse(reply.FBody)["path"].GetString(), "echo");
  }
}

TEST_F(ApacheEdgeModules, ModulesThatFailGiveA5xxInBoundedTime) {
  TEdgeHostProcess edge(*FServer, 0, "samples");
  // The escaped inside of a properties object pointing at the edge host, to be embedded in a
  // protocolprops string.
  const std::string props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(edge.Port());
  // "impatient" reaches the same host but with a 500 ms time-out, so the 5000 ms slow call below
  // ends in a 504.
  Register(0, R"({"modulename":"impatient","protocol":"http","protocolprops":"{)" + props + R"(,\"timeout\":500}"})");
  // "down" points at a port nothing listens on. Its protocol is written "HTTP" and still resolves,
  // since the expected outcome is "unreachable", not "Protocol not found".
  Register(0, R"({"modulename":"down","protocol":"HTTP","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":)" +
                  std::to_string(FreeLoopbackPort()) + R"(}"})");
  // A protocol the server does not know, so the call fails with 404 before any connection is
  // tried.
  Register(0, R"({"modulename":"unknown","protocol":"carrier-pigeon"})");

  struct TCase {
    const char* FPath;
    long FStatus;
    const char* FDescriptionStart;
  };
  // Each failure case with its status and the start of its description; a percent-encoded space
  // gives the module name " ".
  const TCase cases[] = {
      // Something that answers HTTP but is no module, and nothing listening: one text for both.
      {"/edgemodules/samples/garbage", 502, "Edge module unreachable"},
      {"/edgemodules/impatient/slow?ms=5000", 504, "Edge module did not answer"},
      {"/edgemodules/down/echo", 502, "Edge module unreachable"},
      {"/edgemodules/unknown/echo", 404, "Protocol not found: \"carrier-pigeon\""},
      {"/edgemodules/nosuch/echo", 404, "Module not found: \"nosuch\""},
      {"/edgemodules/%20/echo", 404, "Module not found: \" \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FPath);
    // Every case must end within 4 seconds, slow ones included, so no failure holds a request for
    // long.
    const auto start = TClock::now();
    const auto reply = Send(0, "GET", c.FPath);
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(reply.FStatus, c.FStatus) << Describe(reply);
    // rfind with position 0 is a starts-with test: the description only has to begin with the
    // expected text.
    EXPECT_EQ(TS::Member(reply.FBody, "description").rfind(c.FDescriptionStart, 0), 0u) << reply.FBody;
  }
  // The edge host stops: the server answers 502 and keeps serving.
  edge.Stop();
  // With its host stopped, the module is out of reach and answers 502, while the registry still
  // answers 200.
  EXPECT_EQ(Send(0, "GET", "/edgemodules/samples/echo").FStatus, 502);
  EXPECT_EQ(Send(0, "GET", "/edgemodules").FStatus, 200);
}

// --- answers that must not reach the client as they are ------------------------------------------

TEST_F(ApacheEdgeModules, ModuleAnswersAreCheckedBeforeTheyReachTheClient) {
  TEdgeHostProcess edge(*FServer, 0, "samples");
  struct TCase {
    const char* FQuery;  // of the edge host's "answer" resource
    long FStatus;
    const char* FError;  // the reply's "error" member; null: not checked
    const char* FDescriptionStart;
  };
  // Each case asks the host's "answer" resource for a given status, reason, content type and body
  // or size. The expected reply tells which answers pass and which the server replaces with a 502.
  const TCase cases[] = {
      // Statuses Apache has no text of its own for pass with the module's reason.
      {"code=418&text=I%27m%20a%20teapot&type=application/json&body=%7B%7D", 418, "I'm a teapot", nullptr},
      {"code=499&text=Custom%20Refusal&type=text/plain&body=why", 499, "Custom Refusal", "why"},
      {"code=599&text=&type=text/plain&body=x", 599, nullptr, "x"},
      {"code=600&text=Beyond&type=text/plain&body=x", 502, nullptr, "Edge module answered status 600"},
      {"code=99&text=Low&type=text/plain&body=x", 502, nullptr, "Edge module answered status 99"},
      // A content type that would split the header.
      {"type=text/plain%0D%0AX-Injected:%201&body=x", 502, nullptr, "Edge module answered with an invalid content type"},
      {"type=text/plain%0AX-Injected:%201&body=x", 502, nullptr, "Edge module answered with an invalid content type"},
      // Just above the answer limit (8 MiB by default): refused, not passed on.
      {"type=text/plain&size=8388609", 502, nullptr, "Edge module answer larger than 8388608 bytes"},
  };
  // Each case runs on its own and is checked the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FQuery);
    const auto reply = Send(0, "GET", std::string("/edgemodules/samples/answer?") + c.FQuery);
    EXPECT_EQ(reply.FStatus, c.FStatus) << Describe(reply);
    // No answer may add a header of its own through a content type with CR or LF in it.
    EXPECT_FALSE(reply.HasHeader("X-Injected"));
    // The error member holds the reason phrase the module sent, when the case names one.
    if (c.FError) {
      EXPECT_EQ(TS::Member(reply.FBody, "error"), c.FError) << reply.FBody;
    }
    if (c.FDescriptionStart) {
      EXPECT_EQ(TS::Member(reply.FBody, "description").rfind(c.FDescriptionStart, 0), 0u) << reply.FBody;
    }
  }
  // An answer within the limit (its payload's framing included) passes whole; HTML (and every
  // other answer) cannot run script on the API's origin.
  auto reply = Send(0, "GET", "/edgemodules/samples/answer?type=text/plain&size=8388000");
  // 8388000 bytes is below the 8388608-byte limit, so the whole answer arrives as 200.
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_EQ(reply.FBody.size(), 8388000u);
  // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both 8 MB strings.
  EXPECT_TRUE(reply.FBody == std::string(8388000, 'x'));
  reply = Send(0, "GET", "/edgemodules/samples/answer?type=text/html&body=%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(reply.FStatus, 200);
  // HTML passes through as sent, with its own content type.
  EXPECT_EQ(reply.FBody, "<script>alert(1)</script>");
  EXPECT_EQ(reply.Header("Content-Type"), "text/html");
  // nosniff and a sandbox policy come with the answer, so the browser does not run its script on
  // the API's origin.
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Header("Content-Security-Policy"), "sandbox");
}

TEST_F(ApacheEdgeModules, AServerWithoutAccessRulesSaysSoOnceForEachOpenResource) {
  // This server's configuration has no [Server.Authorization] entries at all: every resource,
  // the built-in ones and the package's, is open, and each is named once.
  const std::string log = FServer->Apache().ErrorLog();
  // The seven resources of this configuration, built-in and package; the error log must name each
  // one as having no access entry.
  for (const char* resource : {"Version", "API", "Users", "Groups", "Installations", "Push", "Edgemodules"}) {
    const std::string line = std::string("has no entry for ") + resource + ":";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << resource << "\n" << log;
    // The second search starts after the first hit, so a repeated message for the same resource is
    // found.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once: " << resource;
  }
}

TEST_F(ApacheEdgeModules, AModulePointingAtTheServerIsRefusedAtTheFirstHop) {
  // The module's address is the server itself: its one forwarded call comes back with the hop
  // marker and is refused with 508, and the client is told that it loops, not that the module
  // is out of reach.
  const std::string self = std::to_string(FServer->Apache().Port());
  // The path in the properties sends the forwarded call back to the mirror module, so without the
  // hop marker each call would be forwarded again.
  Register(0, R"({"modulename":"mirror","protocol":"http","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":)" + self +
                  R"(,\"path\":\"/edgemodules/mirror/again\"}"})");
  // A module on a free port, to contrast "unreachable" with "loops".
  Register(0, R"({"modulename":"nothing","protocol":"http","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":)" +
                  std::to_string(FreeLoopbackPort()) + R"(}"})");
  // GET and POST, the latter with a body, both end in 508 with "Loop Detected".
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto mirror = Send(0, method, "/edgemodules/mirror/echo", method == "POST" ? R"({"n":1})" : "");
    EXPECT_EQ(mirror.FStatus, 508) << Describe(mirror);
    EXPECT_EQ(TS::Member(mirror.FBody, "error"), "Loop Detected");
    EXPECT_EQ(TS::Member(mirror.FBody, "description").rfind("The edge module's address leads back to a server", 0), 0u)
        << mirror.FBody;
  }
  // A module that is only out of reach still gets 502 "Edge module unreachable", not the loop
  // answer.
  const auto nothing = Send(0, "GET", "/edgemodules/nothing/echo");
  EXPECT_EQ(nothing.FStatus, 502) << Describe(nothing);
  EXPECT_EQ(TS::Member(nothing.FBody, "description"), "Edge module unreachable");
  // A request with the marker is refused whatever it asks for, before any endpoint runs.
  for (const char* path : {"/version", "/edgemodules/mirror/echo", "/users/me"}) {
    // The marker header alone causes a 508 on any path, even /version and /users/me, which forward
    // nothing.
    const auto looped = Send(0, "GET", path, "", {"X-Vantrel-Edge-Hop: 1"});
    EXPECT_EQ(looped.FStatus, 508) << path << " " << Describe(looped);
    EXPECT_EQ(TS::Member(looped.FBody, "error"), "Loop Detected");
  }
  // Refusing looped requests does not stop the server from serving.
  EXPECT_EQ(Send(0, "GET", "/version").FStatus, 200) << "the server keeps serving";
}

TEST_F(ApacheEdgeModules, OneSlowModuleTakesOnlyItsShareOfTheServer) {
  // MaxInFlight=2 gives each module two concurrent calls and MaxTimeout=1500 caps every module's
  // time-out at 1.5 s. This is a second server, built while SetUp's still runs.
  StartServer("[Server.Limits]\nMaxConnections=8\n[Server.EdgeHTTP]\nMaxInFlight=2\nMaxTimeout=1500\n");
  TEdgeHostProcess edge(*FServer, 0, "samples");
  const std::string props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(edge.Port());
  Register(0, R"({"modulename":"twin","protocol":"http","protocolprops":"{)" + props + R"(}"})");
  // "patient" asks for 60 s; the cap below proves it is not granted.
  Register(0, R"({"modulename":"patient","protocol":"http","protocolprops":"{)" + props + R"(,\"timeout\":60000}"})");

  // The module's time-out is capped at MaxTimeout, whatever its properties ask for.
  auto start = TClock::now();
  // The 5 s slow call ends in 504 after about the 1.5 s cap, within 4 s, instead of after 60 s.
  const auto capped = Send(0, "GET", "/edgemodules/patient/slow?ms=5000");
  EXPECT_EQ(capped.FStatus, 504) << Describe(capped);
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(4));

  // Two slow calls fill "samples"' share; a third to it is refused at once, while another module
  // of the same host, another tenant and the server's own resources answer.
  std::vector<std::thread> slow;
  // Two calls of 1000 ms each, below the cap, fill the two places of "samples".
  std::vector<long> slow_status(2);
  for (size_t i = 0; i < 2; ++i)
    slow.emplace_back([&, i] { slow_status[i] = Send(0, "GET", "/edgemodules/samples/slow?ms=1000").FStatus; });
  // 250 ms gives both slow calls time to reach the server and take their places before the third
  // call is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The third call to the same module finds no free place and is refused at once with 503 and
  // Retry-After 1.
  const auto refused = Send(0, "GET", "/edgemodules/samples/echo");
  // "twin" points at the same host but has its own share, so it answers 200 while "samples" is
  // full.
  const auto twin = Send(0, "GET", "/edgemodules/twin/echo");
  // Another tenant's request to a built-in resource also answers.
  const auto version = Send(1, "GET", "/version");
  // The threads are joined before their results are checked, so slow_status is complete.
  for (auto& t : slow) t.join();
  EXPECT_EQ(refused.FStatus, 503) << Describe(refused);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(twin.FStatus, 200) << Describe(twin);
  EXPECT_EQ(version.FStatus, 200);
  EXPECT_EQ(slow_status, (std::vector<long>{200, 200}));
  // Once the slow calls ended, their places were freed and the module answers again.
  EXPECT_EQ(Send(0, "GET", "/edgemodules/samples/echo").FStatus, 200) << "the places are given back";
}

TEST_F(ApacheEdgeModules, AModuleHasOneShareWhateverTheCaseOfItsName) {
  // Two places per module and the default time-out; the 2000 ms calls below fit within it.
  StartServer("[Server.Limits]\nMaxConnections=8\n[Server.EdgeHTTP]\nMaxInFlight=2\n");
  TEdgeHostProcess edge(*FServer, 0, "samples");
  const std::string props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(edge.Port());
  // The name holds é as a JSON escape, to check case folding beyond ASCII.
  Register(0, R"({"modulename":"Caf\u00e9","protocol":"http","protocolprops":"{)" + props + R"(}"})");

  // The lookup finds the module in every case, in ASCII and beyond: every spelling takes a place
  // of the same two.
  const std::vector<std::string> spellings = {"caf%C3%A9", "CAF%C3%89", "Caf%C3%A9", "cAF%C3%89",
                                              "CAF%C3%A9", "caf%C3%89", "CaF%C3%A9", "cAf%C3%89"};
  // Eight spellings of the name, é and É percent-encoded as UTF-8, in mixed case; all must map to
  // one module.
  std::vector<long> status(spellings.size());
  std::vector<std::thread> calls;
  // The eight 2000 ms calls run together, so while the first two hold the places the others arrive
  // and must be refused.
  for (size_t i = 0; i < spellings.size(); ++i)
    calls.emplace_back([&, i] { status[i] = Send(0, "GET", "/edgemodules/" + spellings[i] + "/slow?ms=2000").FStatus; });
  for (auto& t : calls) t.join();
  std::string seen;
  for (size_t i = 0; i < spellings.size(); ++i) seen += spellings[i] + "=" + std::to_string(status[i]) + " ";
  // Exactly two of the eight get 200 and the other six 503, whichever spellings they were. If each
  // case had its own share, more than two would pass.
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 2) << seen;
  EXPECT_EQ(std::count(status.begin(), status.end(), 503), static_cast<long>(spellings.size()) - 2) << seen;
  // Afterwards the places are free again, under yet another spelling.
  EXPECT_EQ(Send(0, "GET", "/edgemodules/CAF%C3%89/echo").FStatus, 200) << "the places are given back";
}

// --- two users, two tenants: the attacker's requests beside the victim's ---------------------------

TEST_F(ApacheEdgeModules, AttacksOnAnotherUsersModuleFail) {
  // The first user's module, registered by the host as "OMEGA"; the cases below use other
  // spellings.
  TEdgeHostProcess victim_host(*FServer, 0, "OMEGA");
  const std::string victim_props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(victim_host.Port());
  // Points at a free port, so the decoy's calls would go nowhere.
  const std::string evil_props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(FreeLoopbackPort());
  const auto victim = FServer->Signup("victim", "pw", 0);
  const auto mallory = FServer->Signup("mallory", "pw", 0);
  // A user of the same name in tenant 1, to show that names there are separate.
  const auto other_tenant = FServer->Signup("mallory", "pw", 1);
  // The second user of tenant 0 registers a module of their own, used below to try a rename.
  const auto decoy = Send(0, "POST", "/edgemodules",
                          R"({"modulename":"decoy","protocol":"http","protocolprops":"{)" + evil_props + R"(}"})",
                          {TS::Token(mallory.FToken)});
  ASSERT_EQ(decoy.FStatus, 201) << Describe(decoy);
  const std::string mallorys = TS::Member(decoy.FBody, "_id");

  struct TAttack {
    const char* FName;
    size_t FTenant;
    std::string FToken;
    std::string FMethod, FPath, FBody;
    long FStatus;
    const char* FDescription;  // null: not checked
  };
  // Each attempt to take OMEGA's name by another case, by registration or by renaming one's own
  // module, is refused with 409.
  const TAttack attacks[] = {
      {"squat the name in other case", 0, mallory.FToken, "POST", "/edgemodules",
       R"({"modulename":"omega","protocol":"http","protocolprops":"{)" + evil_props + R"(}"})", 409,
       "Module \"omega\" already exists"},
      {"squat it in mixed case", 0, mallory.FToken, "POST", "/edgemodules",
       R"({"modulename":"Omega","protocol":"http"})", 409, "Module \"Omega\" already exists"},
      {"rename one's own module onto it", 0, mallory.FToken, "PUT", "/edgemodules/" + mallorys,
       R"({"modulename":"oMeGa"})", 409, "Module \"oMeGa\" already exists"},
  };
  // Each attempt is sent with the second user's token and checked against its status and
  // description.
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.FName);
    const auto reply = Send(a.FTenant, a.FMethod, a.FPath, a.FBody, {TS::Token(a.FToken)});
    EXPECT_EQ(reply.FStatus, a.FStatus) << Describe(reply);
    if (a.FDescription) {
      EXPECT_EQ(TS::Member(reply.FBody, "description"), a.FDescription);
    }
  }
  // The victim's calls, in any case, still reach her module with her token; mallory's module
  // still has its own name.
  for (const char* name : {"omega", "OMEGA", "Omega"}) {
    // Every spelling still reaches the first user's host, and the host sees her session token, so
    // no call went to the decoy.
    const auto call = Send(0, "GET", std::string("/edgemodules/") + name + "/echo", "", {TS::Token(victim.FToken)});
    ASSERT_EQ(call.FStatus, 200) << name << " " << Describe(call);
    EXPECT_EQ(Parse(call.FBody)["sessiontoken"], victim.FToken.c_str());
  }
  // The refused rename left the decoy's name as it was.
  EXPECT_EQ(TS::Member(Send(0, "GET", "/edgemodules/" + mallorys).FBody, "modulename"), "decoy");
  // A module may take another case of its own name; another tenant has names of its own.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + mallorys, R"({"modulename":"DECOY"})", {TS::Token(mallory.FToken)}).FStatus,
            200);
  // Tenant 1 may register "omega" for itself; this does not change where tenant 0's calls go, as
  // the next line checks.
  EXPECT_EQ(Send(1, "POST", "/edgemodules", R"({"modulename":"omega","protocol":"http"})", {TS::Token(other_tenant.FToken)})
                .FStatus,
            201);
  // Tenant 0's call by the same name still reaches the first user's module.
  EXPECT_EQ(Send(0, "GET", "/edgemodules/omega/echo", "", {TS::Token(victim.FToken)}).FStatus, 200);
}

// A local tinyproxy in the foreground, logging every connection it opens.
class TProxyProcess {
 public:
  TProxyProcess() : FPort(FreeLoopbackPort()) {
    WriteTextFile(FDir.File("tinyproxy.conf"), "Port " + std::to_string(FPort) +
                                                   "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                                                   "LogLevel Info\nLogFile \"" + FDir.File("tinyproxy.log") + "\"\n");
    FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", FDir.File("tinyproxy.conf")});
    // Polls up to 100 times at 50 ms; any HTTP reply means the proxy listens, and an exception
    // means not yet.
    for (int i = 0; i < 100; ++i) {
      try {
        HttpGet("http://127.0.0.1:" + std::to_string(FPort) + "/");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("tinyproxy did not start");
  }
  int Port() const { return FPort; }
  // Read fresh on each call, so it shows every connection made so far.
  std::string Log() const { return ReadTextFile(FDir.File("tinyproxy.log")); }
  void Stop() { FProcess->Stop(); }

 private:
  TTempDir FDir;
  int FPort;
  std::unique_ptr<TChildProcess> FProcess;
};

TEST_F(ApacheEdgeModules, CallsGoThroughTheConfiguredProxy) {
  // Skipped when tinyproxy is missing, rather than failing.
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh)";
  TProxyProcess proxy;
  // The fixture's server is dropped before the one with proxy settings starts, so only one runs.
  FServer.reset();
  // ProxyHost and ProxyPort send every forwarded call through the local proxy.
  StartServer("[Server.EdgeHTTP]\nProxyHost=127.0.0.1\nProxyPort=" + std::to_string(proxy.Port()) + "\n");
  TEdgeHostProcess edge(*FServer, 0, "samples");

  const auto reply = Send(0, "POST", "/edgemodules/samples/echo/x?q=1", R"({"via":"proxy"})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_STREQ(Parse(reply.FBody)["body"].GetString(), R"({"via":"proxy"})");
  // The proxy log names the edge host's address, so the call went through the proxy and not
  // directly.
  EXPECT_NE(proxy.Log().find("127.0.0.1:" + std::to_string(edge.Port())), std::string::npos) << proxy.Log();

  // Without the proxy the module is out of reach, though its host still runs.
  proxy.Stop();
  // With the proxy stopped, calls fail with 502 although the host still runs, so no direct
  // connection is tried.
  EXPECT_EQ(Send(0, "GET", "/edgemodules/samples/echo").FStatus, 502);
}

}  // namespace
