// Edge modules through the real Apache on a fresh database: the "Edgemodules" registry with two
// tenants, and calls forwarded over the "http" protocol to the edge host of tools/ on loopback
// (directly and through a local HTTP proxy), with a module that is down, slow or answers garbage.
#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <rapidjson/document.h>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;
using TClock = std::chrono::steady_clock;

rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  return d;
}

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// A child process stopped by its PID; it gets SIGTERM when the test's thread dies first.
class TChildProcess {
 public:
  explicit TChildProcess(const std::vector<std::string>& args) {
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(126);
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TChildProcess() { Stop(); }
  bool Running() {
    int status = 0;
    return FPid > 0 && ::waitpid(FPid, &status, WNOHANG) == 0;
  }
  void Stop() { StopChildProcess(FPid); }

 private:
  int FPid = -1;
};

// The edge host of tools/, registered in tenant `tenant` of `server` as module `module`.
class TEdgeHostProcess {
 public:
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
    FProcess = std::make_unique<TChildProcess>(args);
    for (int i = 0; i < 200 && !std::filesystem::exists(FDir.File("port")); ++i) {
      if (!FProcess->Running()) throw std::runtime_error("the edge host ended at start-up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(FDir.File("port"))) throw std::runtime_error("the edge host did not start");
    FPort = std::stoi(ReadTextFile(FDir.File("port")));
  }
  int Port() const { return FPort; }
  void Stop() { FProcess->Stop(); }

 private:
  TTempDir FDir;
  std::unique_ptr<TChildProcess> FProcess;
  int FPort = 0;
};

class ApacheEdgeModules : public ::testing::Test {
 protected:
  static TS::TOptions TwoTenants(const std::string& extra_ini = {}) {
    TS::TOptions options;
    options.FMultiTenant = true;
    options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
    options.FExtraIni = extra_ini;
    return options;
  }

  void StartServer(const std::string& extra_ini = {}) { FServer = std::make_unique<TS>(TwoTenants(extra_ini)); }
  void SetUp() override { StartServer(); }

  THttpReply Send(size_t tenant, const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::string> headers = {}) {
    for (auto& h : FServer->TenantHeadersOf(tenant)) headers.push_back(h);
    return FServer->Send(method, path, body, headers);
  }

  // Registers a module in `tenant`; its identifier.
  std::string Register(size_t tenant, const std::string& body) {
    const auto reply = Send(tenant, "POST", "/edgemodules", body);
    EXPECT_EQ(reply.FStatus, 201) << Describe(reply);
    return TS::Member(reply.FBody, "_id");
  }

  std::unique_ptr<TS> FServer;
};

// --- the registry -------------------------------------------------------------------------------

// The custom fields of a module or resource object, "name=value" in reply order.
std::string CustomFields(const rapidjson::Value& object) {
  static const std::set<std::string> fixed = {"modulename", "_id", "protocol", "protocolprops", "_meta",
                                              "resourcename", "moduleid"};
  std::string out;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (fixed.count(it->name.GetString()) || !it->value.IsString()) continue;
    out += (out.empty() ? "" : ",") + std::string(it->name.GetString()) + "=" + it->value.GetString();
  }
  return out;
}

TEST_F(ApacheEdgeModules, RegistrationReadsAndTheShapeOfObjects) {
  const std::string id = Register(
      0, R"({"modulename":"Inventory","protocol":"http","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":9}",)"
         R"("owner":null,"resources":[1,{"resourcename":"stock","color":"red"},{"resourcename":"orders"}]})");
  ASSERT_EQ(id.size(), 36u);

  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  ASSERT_TRUE(module.IsObject());
  std::vector<std::string> members;
  for (auto it = module.MemberBegin(); it != module.MemberEnd(); ++it) members.push_back(it->name.GetString());
  EXPECT_EQ(members, (std::vector<std::string>{"modulename", "_id", "protocol", "protocolprops", "_meta", "owner"}));
  EXPECT_STREQ(module["protocolprops"].GetString(), R"({"host":"127.0.0.1","port":9})");
  EXPECT_STREQ(module["owner"].GetString(), "");  // null is stored as an empty value
  EXPECT_FALSE(module["_meta"].HasMember("updated"));

  auto resources = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources").FBody);
  ASSERT_TRUE(resources.IsArray());
  ASSERT_EQ(resources.Size(), 2u);  // the 1 is skipped
  auto stock = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/stock").FBody);
  EXPECT_STREQ(stock["resourcename"].GetString(), "stock");
  EXPECT_STREQ(stock["modulename"].GetString(), "Inventory");
  EXPECT_STREQ(stock["moduleid"].GetString(), id.c_str());
  EXPECT_STREQ(stock["color"].GetString(), "red");

  auto all = Parse(Send(0, "GET", "/edgemodules/resources?where=%7B%22resourcename%22%3A%22orders%22%7D").FBody);
  ASSERT_TRUE(all.IsArray());
  ASSERT_EQ(all.Size(), 1u);
  EXPECT_STREQ(all[0]["moduleid"].GetString(), id.c_str());
  const auto fields = Send(0, "GET", "/edgemodules/fields").FBody;
  EXPECT_NE(fields.find("\"owner\""), std::string::npos) << fields;
  EXPECT_NE(Send(0, "GET", "/edgemodules/resources/fields").FBody.find("\"color\""), std::string::npos);

  // Exact duplicate refused; another spelling is another module.
  EXPECT_EQ(Send(0, "POST", "/edgemodules", R"({"modulename":"Inventory","protocol":"http"})").FStatus, 409);
  EXPECT_EQ(Send(0, "POST", "/edgemodules", R"({"modulename":"inventory","protocol":"http"})").FStatus, 201);

  // Registering a resource again replaces it.
  EXPECT_EQ(Send(0, "POST", "/edgemodules/" + id + "/resources", R"({"resourcename":"stock","size":"L"})").FStatus,
            201);
  stock = Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/stock").FBody);
  EXPECT_FALSE(stock.HasMember("color"));
  EXPECT_STREQ(stock["size"].GetString(), "L");
}

TEST_F(ApacheEdgeModules, UpdatesAndRemoval) {
  const std::string id = Register(0, R"({"modulename":"m","protocol":"http","city":"x","zip":"1"})");
  // Only custom fields: name, protocol and properties stay.
  auto reply = Send(0, "PUT", "/edgemodules/" + id, R"({"city":"y","zip":""})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_FALSE(TS::Member(reply.FBody, "updated").empty());
  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  EXPECT_STREQ(module["modulename"].GetString(), "m");
  EXPECT_STREQ(module["protocol"].GetString(), "http");
  EXPECT_STREQ(module["city"].GetString(), "y");
  EXPECT_FALSE(module.HasMember("zip"));
  EXPECT_TRUE(module["_meta"].HasMember("updated"));

  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id, R"({"protocol":"other","protocolprops":"{}"})").FStatus, 200);
  module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  EXPECT_STREQ(module["protocol"].GetString(), "other");
  EXPECT_STREQ(module["protocolprops"].GetString(), "{}");

  EXPECT_EQ(Send(0, "POST", "/edgemodules/" + id + "/resources", R"({"resourcename":"r"})").FStatus, 201);
  // Without stored fields nothing can be removed: the pairs are stored as given, empty values
  // (a null is one) included. With stored fields an empty value or a null removes the field.
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/r", R"({"a":"1","b":"","c":null})").FStatus, 200);
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/r").FBody)), "a=1,b=,c=");
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/r", R"({"a":null,"b":"2","d":""})").FStatus, 200);
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + id + "/resources/r").FBody)), "b=2,c=");
  const std::string bare = Register(0, R"({"modulename":"bare","protocol":"http"})");
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + bare, R"({"note":"","gone":null})").FStatus, 200);
  EXPECT_EQ(CustomFields(Parse(Send(0, "GET", "/edgemodules/" + bare).FBody)), "gone=,note=");
  EXPECT_EQ(Send(0, "PUT", "/edgemodules/" + id + "/resources/none", R"({"a":"1"})").FStatus, 404);
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id + "/resources/r").FStatus, 204);
  EXPECT_EQ(Send(0, "DELETE", "/edgemodules/" + id + "/resources/r").FStatus, 404);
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
      {R"({"modulename":"m"})", "Module communication protocol expected"},
      {R"({"modulename":"m","protocol":"http","resources":[{"color":"red"}]})", "Resource name expected"},
      {R"({"modulename":"m","protocol":"http","_meta":"x"})", nullptr},
      {R"({"modulename":"m","protocol":"http","tid":"x"})", nullptr},
      {R"({"modulename":"m","protocol":"http","resources":[{"resourcename":"r","moduleid":"x"}]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FBody);
    const auto reply = Send(0, "POST", "/edgemodules", c.FBody);
    EXPECT_EQ(reply.FStatus, 400) << Describe(reply);
    if (c.FDescription) {
      EXPECT_EQ(TS::Member(reply.FBody, "description"), c.FDescription);
    }
  }
  EXPECT_EQ(Send(0, "GET", "/edgemodules").FBody, "[]");
  EXPECT_EQ(Send(0, "GET", "/edgemodules/resources").FBody, "[]");
  // No tenant, no registration.
  const auto reply = FServer->Send("POST", "/edgemodules", R"({"modulename":"m","protocol":"http"})",
                                   {"Content-Type: application/json"});
  EXPECT_EQ(reply.FStatus / 100, 4) << Describe(reply);
}

TEST_F(ApacheEdgeModules, TenantsNeverSeeEachOthersModules) {
  const std::string id = Register(0, R"({"modulename":"m","protocol":"http","secret":"s",)"
                                     R"("resources":[{"resourcename":"r","hidden":"h"}]})");
  const std::string base = "/edgemodules/" + id;
  EXPECT_EQ(Send(1, "GET", "/edgemodules").FBody, "[]");
  EXPECT_EQ(Send(1, "GET", "/edgemodules/resources").FBody, "[]");
  EXPECT_EQ(Send(1, "GET", "/edgemodules/fields").FBody.find("secret"), std::string::npos);
  EXPECT_EQ(Send(1, "GET", "/edgemodules/resources/fields").FBody.find("hidden"), std::string::npos);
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
    EXPECT_EQ(Send(1, method, path, body).FStatus, 404);
  }
  // Untouched for its own tenant; the other tenant may use the same name for its own module.
  auto module = Parse(Send(0, "GET", base).FBody);
  EXPECT_STREQ(module["modulename"].GetString(), "m");
  EXPECT_EQ(Parse(Send(0, "GET", base + "/resources").FBody).Size(), 1u);
  EXPECT_EQ(Send(1, "POST", "/edgemodules", R"({"modulename":"m","protocol":"http"})").FStatus, 201);
  EXPECT_EQ(Parse(Send(0, "GET", "/edgemodules").FBody).Size(), 1u);
}

// --- forwarding ---------------------------------------------------------------------------------

TEST_F(ApacheEdgeModules, CallsReachTheEdgeHostWithEveryMethod) {
  TEdgeHostProcess edge(*FServer, 0, "Samples");
  const auto ann = FServer->Signup("ann", "pw", 0);
  const std::string token = TS::Token(ann.FToken);

  auto reply = Send(0, "GET", "/edgemodules/samples/echo/a/b?x=1&MNAME=other&y=2", "", {token});
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  auto echo = Parse(reply.FBody);
  EXPECT_STREQ(echo["method"].GetString(), "GET");
  EXPECT_STREQ(echo["path"].GetString(), "echo/a/b");
  ASSERT_EQ(echo["query"].Size(), 2u);
  EXPECT_STREQ(echo["query"][0][0].GetString(), "x");
  EXPECT_STREQ(echo["query"][1][1].GetString(), "2");
  EXPECT_STREQ(echo["tenantid"].GetString(), "TENANT-ONE");
  EXPECT_STREQ(echo["sessiontoken"].GetString(), ann.FToken.c_str());
  EXPECT_EQ(Parse(Send(0, "GET", "/edgemodules/SAMPLES/echo").FBody)["path"], "echo");

  for (const std::string method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    reply = Send(0, method, "/edgemodules/samples/echo/7", R"({"n":1})", {token});
    ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
    echo = Parse(reply.FBody);
    EXPECT_EQ(echo["method"], method.c_str());
    EXPECT_STREQ(echo["contenttype"].GetString(), "application/json");
    EXPECT_STREQ(echo["body"].GetString(), R"({"n":1})");
  }
  EXPECT_EQ(Parse(Send(0, "DELETE", "/edgemodules/samples/echo/7").FBody)["method"], "DELETE");

  // The module's own error status and text reach the client; no content gives no body.
  reply = Send(0, "GET", "/edgemodules/samples/status?code=409");
  EXPECT_EQ(reply.FStatus, 409) << Describe(reply);
  reply = Send(0, "GET", "/edgemodules/samples/empty");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_TRUE(reply.FBody.empty()) << reply.FBody;
  // Another tenant does not reach this tenant's module.
  reply = Send(1, "GET", "/edgemodules/samples/echo");
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(TS::Member(reply.FBody, "description"), "Module not found: \"samples\"");
}

// Properties sent as an object keep their numbers (and true, false, null): they are stored as
// sent and the calls are forwarded with them.
TEST_F(ApacheEdgeModules, PropertiesSentAsAnObjectKeepTheirNumbers) {
  TEdgeHostProcess edge(*FServer, 0, "Samples");
  const std::string props =
      R"({"host":"127.0.0.1","port":)" + std::to_string(edge.Port()) + R"(,"timeout":5000,"extra":null,"flag":true})";
  const std::string id = Register(
      0, R"({"modulename":"objprops","protocol":"http","protocolprops":)" + props + R"(,"resources":[{"resourcename":"echo"}]})");
  auto module = Parse(Send(0, "GET", "/edgemodules/" + id).FBody);
  ASSERT_TRUE(module.IsObject());
  EXPECT_EQ(std::string(module["protocolprops"].GetString()), props);
  auto reply = Send(0, "GET", "/edgemodules/objprops/echo/1");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_STREQ(Parse(reply.FBody)["path"].GetString(), "echo/1");

  // The same through an update.
  const std::string changed = R"({"host":"127.0.0.1","port":)" + std::to_string(edge.Port()) + R"(,"timeout":4000})";
  ASSERT_EQ(Send(0, "PUT", "/edgemodules/" + id, R"({"protocolprops":)" + changed + "}").FStatus, 200);
  EXPECT_EQ(std::string(Parse(Send(0, "GET", "/edgemodules/" + id).FBody)["protocolprops"].GetString()), changed);
  EXPECT_EQ(Send(0, "GET", "/edgemodules/objprops/echo/2").FStatus, 200);
}

TEST_F(ApacheEdgeModules, ModulesThatFailGiveA5xxInBoundedTime) {
  TEdgeHostProcess edge(*FServer, 0, "samples");
  const std::string props = R"(\"host\":\"127.0.0.1\",\"port\":)" + std::to_string(edge.Port());
  Register(0, R"({"modulename":"impatient","protocol":"http","protocolprops":"{)" + props + R"(,\"timeout\":500}"})");
  Register(0, R"({"modulename":"down","protocol":"HTTP","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":)" +
                  std::to_string(FreeLoopbackPort()) + R"(}"})");
  Register(0, R"({"modulename":"listy","protocol":"http","protocolprops":"[1,2]"})");
  Register(0, R"({"modulename":"unknown","protocol":"carrier-pigeon"})");

  struct TCase {
    const char* FPath;
    long FStatus;
    const char* FDescriptionStart;
  };
  const TCase cases[] = {
      {"/edgemodules/samples/garbage", 502, "Edge module answered with an invalid payload"},
      {"/edgemodules/impatient/slow?ms=5000", 504, "Edge module did not answer"},
      {"/edgemodules/down/echo", 502, "Edge module unreachable"},
      {"/edgemodules/listy/echo", 500, "Invalid ProtocolProps for module \"listy\"."},
      {"/edgemodules/unknown/echo", 404, "Protocol not found: \"carrier-pigeon\""},
      {"/edgemodules/nosuch/echo", 404, "Module not found: \"nosuch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FPath);
    const auto start = TClock::now();
    const auto reply = Send(0, "GET", c.FPath);
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(reply.FStatus, c.FStatus) << Describe(reply);
    EXPECT_EQ(TS::Member(reply.FBody, "description").rfind(c.FDescriptionStart, 0), 0u) << reply.FBody;
  }
  // The edge host stops: the server answers 502 and keeps serving.
  edge.Stop();
  EXPECT_EQ(Send(0, "GET", "/edgemodules/samples/echo").FStatus, 502);
  EXPECT_EQ(Send(0, "GET", "/edgemodules").FStatus, 200);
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
  std::string Log() const { return ReadTextFile(FDir.File("tinyproxy.log")); }
  void Stop() { FProcess->Stop(); }

 private:
  TTempDir FDir;
  int FPort;
  std::unique_ptr<TChildProcess> FProcess;
};

TEST_F(ApacheEdgeModules, CallsGoThroughTheConfiguredProxy) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh)";
  TProxyProcess proxy;
  FServer.reset();
  StartServer("[Server.EdgeHTTP]\nProxyHost=127.0.0.1\nProxyPort=" + std::to_string(proxy.Port()) + "\n");
  TEdgeHostProcess edge(*FServer, 0, "samples");

  const auto reply = Send(0, "POST", "/edgemodules/samples/echo/x?q=1", R"({"via":"proxy"})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_STREQ(Parse(reply.FBody)["body"].GetString(), R"({"via":"proxy"})");
  EXPECT_NE(proxy.Log().find("127.0.0.1:" + std::to_string(edge.Port())), std::string::npos) << proxy.Log();

  // Without the proxy the module is out of reach, though its host still runs.
  proxy.Stop();
  EXPECT_EQ(Send(0, "GET", "/edgemodules/samples/echo").FStatus, 502);
}

}  // namespace
