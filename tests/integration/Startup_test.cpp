// Start-up through the real Apache with push keys and certificates that cannot be used: Apache
// does not start and its error log names the file; a registration step that fails in the
// worker leaves no resource registered instead of some.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "KelvoServerTestSupport.h"
#include "PushGatewayFakes.h"

namespace {

using TS = TKelvoTestServer;

// The text of Apache's failed start-up (its error log), or "" when it started.
std::string StartUpFailure(const std::string& extra_ini) {
  TS::TOptions options;
  options.FExtraIni = extra_ini;
  try {
    TS server(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(ApacheStartup, AnUnusableKeyOrCertificateStopsApacheAndItsErrorLogNamesTheFile) {
  TTempDir dir;
  const auto& keys = TPushTestKeys::Get();
  const std::string readable_key = dir.File("AuthKey.p8");
  WriteTextFile(readable_key, ReadTextFile(keys.FEcKey));
  ::chmod(readable_key.c_str(), 0644);
  // What `openssl genpkey` writes: readable by its owner (root) only, not by Apache's workers.
  const std::string root_only_key = dir.File("RootOnly.p8");
  WriteTextFile(root_only_key, ReadTextFile(keys.FEcKey));
  ::chmod(root_only_key.c_str(), 0600);
  const std::string not_a_key = dir.File("NotAKey.p8");
  WriteTextFile(not_a_key, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  const std::string not_an_account = dir.File("account.json");
  WriteTextFile(not_an_account, "{\"type\":\"service_account\"}");
  const std::string apns = "[Server.Push.APNS]\nKeyID=ABC123DEFG\nTeamID=TEAM123456\nTopic=com.example.app\nKeyFile=";
  struct TCase {
    std::string FIni;
    std::string FFile;  // named in the error log
    std::string FWhy;
  };
  std::vector<TCase> cases = {
      {"[Server.Push.APNS]\nCertificateFileName=" + dir.File("missing.pem") + "\n", dir.File("missing.pem"),
       "not a file that exists"},
      {apns + dir.File("missing.p8") + "\n", dir.File("missing.p8"), "not a file that exists"},
      {apns + not_a_key + "\n", not_a_key, "no readable private key"},
      {"[Server.Push.GCM]\nServiceAccountFile=" + not_an_account + "\n", not_an_account, "account"},
      {apns + readable_key + "\nCAFile=" + dir.File("no-ca.pem") + "\n", dir.File("no-ca.pem"), "not a file that exists"},
  };
  if (::geteuid() == 0) cases.push_back({apns + root_only_key + "\n", root_only_key, "worker processes cannot read"});
  for (const auto& c : cases) {
    const std::string failure = StartUpFailure(c.FIni);
    EXPECT_NE(failure.find("apache2 exited at start-up"), std::string::npos) << c.FIni << failure;
    EXPECT_NE(failure.find("kelvoserver: "), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.FFile), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.FWhy), std::string::npos) << failure;
  }
  // The same key, readable by the workers, starts.
  EXPECT_EQ(StartUpFailure(apns + readable_key + "\n"), "");
}

// A step that fails in the worker (here: a setting the key file check cannot see) takes back
// what was registered before it: no resource answers, rather than some, and the error log says
// why. Before, /users answered while /edgemodules did not, and POST /push queued pushes for a
// service that never started.
TEST(ApacheStartup, AFailedRegistrationStepLeavesNoResourceRegistered) {
  TTempDir dir;
  const std::string key = dir.File("AuthKey.p8");
  WriteTextFile(key, ReadTextFile(TPushTestKeys::Get().FEcKey));
  ::chmod(key.c_str(), 0644);
  TS::TOptions options;
  options.FExtraIni = "[Server.Push.APNS]\nKeyFile=" + key + "\nTeamID=TEAM123456\nTopic=com.example.app\n";
  TS server(options);
  for (const char* path : {"/version", "/users", "/installations", "/edgemodules"}) {
    const auto reply = server.Send("GET", path);
    EXPECT_EQ(reply.FStatus, 404) << path << " " << reply.FBody;
    EXPECT_EQ(reply.FBody, std::string("{\"error\":\"Resource not found: ") + path + "\"}") << path;
  }
  EXPECT_EQ(server.Send("POST", "/push", R"({"data":{"aps":{"alert":"A"}}})").FStatus, 404);
  const std::string log = server.Apache().ErrorLog();
  EXPECT_NE(log.find("kelvoserver: start-up failed, no resource is served: APNs token authentication needs KeyID"),
            std::string::npos)
      << log;
}

// With the embedded engine, a database file belongs to one process: under an Apache that may run
// several children, the second child's requests failed with 500 while /version answered. Apache
// now refuses to start and says what to change; with one child it starts.
TEST(ApacheStartup, AnEmbeddedDatabaseRefusesAnApacheThatMayRunSeveralChildren) {
  struct TCase {
    std::string FMpmLines;  // appended to the generated configuration, so they win
    bool FStarts;
  };
  const TCase cases[] = {
      {"ServerLimit 2\nMaxRequestWorkers 128\n", false},
      {"ServerLimit 16\nMaxRequestWorkers 150\nThreadsPerChild 25\n", false},  // Debian's own event MPM settings
      {"ServerLimit 1\nMaxRequestWorkers 64\n", true},
  };
  for (const auto& c : cases) {
    std::string failure;
    try {
      TApacheServer server("[Data]\nDatabase=kelvoserver.tvl\n", 64, "mod_kelvoserver-handler",
                           [&](const std::string& dir) {
                             CreateServerDatabase(dir + "/kelvoserver.tvl", {{"TENANT-ONE", "secret-one", "One"}});
                             WriteTextFile(dir + "/extra.conf", c.FMpmLines);
                           });
      EXPECT_EQ(HttpGet(server.Url("/version")).FStatus, 200);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (c.FStarts) {
      EXPECT_EQ(failure, "") << c.FMpmLines;
      continue;
    }
    EXPECT_NE(failure.find("apache2 exited at start-up"), std::string::npos) << c.FMpmLines << failure;
    EXPECT_NE(failure.find("kelvoserver.tvl is opened by the embedded engine"), std::string::npos) << failure;
    EXPECT_NE(failure.find("ServerLimit 1"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Firebird server"), std::string::npos) << failure;
  }
}

// A line the server ignores is a warning in Apache's error log and in the diagnostic log: here the
// package line of a recipe that landed in the push section, and a misspelt key.
TEST(ApacheStartup, ALineTheServerIgnoresIsAWarningInTheErrorLogAndTheLogFile) {
  std::unique_ptr<TApacheServer> server = std::make_unique<TApacheServer>(
      "[Data]\nDatabase=kelvoserver.tvl\n[Server.Logging]\nFileName=kelvoserver.log\n"
      "[Server.Limits]\nMaxConection=8\n[Server.Push.GCM]\n/tmp/hello_package.so=Hello sample\n",
      16, "mod_kelvoserver-handler", [](const std::string& dir) {
        CreateServerDatabase(dir + "/kelvoserver.tvl", {{"TENANT-ONE", "secret-one", "One"}});
      });
  const std::string run_dir = server->RunDir();
  server->Stop();  // the log file is complete once the child has ended
  const std::string error_log = server->ErrorLog();
  for (const std::string line :
       {"kelvoserver: warning: [Server.Limits] has no key MaxConection: the line is ignored",
        "kelvoserver: warning: [Server.Push.GCM] has no key /tmp/hello_package.so: the line is ignored"})
    EXPECT_NE(error_log.find(line), std::string::npos) << line << "\n" << error_log;
  const std::string log_file = ReadTextFile(run_dir + "/kelvoserver.log");
  EXPECT_NE(log_file.find(R"("Configuration")"), std::string::npos) << log_file;
  EXPECT_NE(log_file.find("has no key /tmp/hello_package.so"), std::string::npos) << log_file;
}

// The configuration the project ships, copied as it is (as the packages recipe does), serves the
// documentation viewer and warns of nothing.
TEST(ApacheStartup, TheShippedConfigurationCopiedAsItIsServesTheViewer) {
  TApacheServer server(ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/scripts/kelvoserver.ini.default"), 16,
                       "mod_kelvoserver-handler", [](const std::string& dir) {
                         CreateServerDatabase(dir + "/kelvoserver.tvl", {{"TENANT-ONE", "secret-one", "One"}});
                       });
  const auto page = HttpGet(server.Url("/swagger-ui/"));
  EXPECT_EQ(page.FStatus, 200) << page.FBody;
  EXPECT_NE(page.FBody.find("SwaggerUIBundle"), std::string::npos) << page.FBody.substr(0, 400);
  EXPECT_EQ(HttpGet(server.Url("/swagger-ui/swagger-ui-bundle.js")).FStatus, 200);
  EXPECT_EQ(HttpGet(server.Url("/version")).FStatus, 200);
  EXPECT_EQ(server.ErrorLog().find("kelvoserver: warning"), std::string::npos) << server.ErrorLog();
}
