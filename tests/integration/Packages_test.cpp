// Extension packages loaded by the real Apache: their resources, the failures that must not stop
// the server, start-up and shut-down notifications, and in-process calls made by a package.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "api/KelvoServerAPI.JSON.h"
#include "KelvoServerTestSupport.h"

namespace {

const std::string kPackages = KELVO_TEST_PACKAGES_DIR;

struct TLogEntry {
  std::string FCategory;
  std::string FRecord;  // JSON text
};

// The diagnostic log of a stopped server, in order.
std::vector<TLogEntry> ReadLog(const std::string& file_name) {
  rapidjson::Document log;
  const std::string text = ReadTextFile(file_name);
  EXPECT_TRUE(ParseJSON(text, log)) << text;
  std::vector<TLogEntry> entries;
  if (!log.IsObject() || !log.HasMember("Log")) return entries;
  for (const auto& entry : log["Log"].GetArray())
    for (const auto& member : entry.GetObject())
      if (std::string(member.name.GetString()) != "Thread")
        entries.push_back({member.name.GetString(), JSONToText(member.value)});
  return entries;
}

std::vector<std::string> RecordsOf(const std::vector<TLogEntry>& log, const std::string& category) {
  std::vector<std::string> records;
  for (const auto& entry : log)
    if (entry.FCategory == category) records.push_back(entry.FRecord);
  return records;
}

std::string PackageError(const std::string& file_name, const std::string& exception, const std::string& message) {
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Type", "Package", a);
  AddMember(record, "Filename", file_name, a);
  AddMember(record, "Exception", exception, a);
  AddMember(record, "Message", message, a);
  return JSONToText(record);
}

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

}  // namespace

TEST(ApachePackages, GoodPackagesServeAndBadOnesAreLoggedWhileTheServerServesOn) {
  const std::string good = kPackages + "/kelvo_test_package.so";
  const std::string throws = kPackages + "/kelvo_test_package_throws.so";
  const std::string taken = kPackages + "/kelvo_test_package_taken.so";
  const std::string not_a_package = kPackages + "/kelvo_test_not_a_package.so";
  TKelvoTestServer::TOptions options;
  options.FExtraIni = "[Server.Logging]\nFileName=kelvoserver.log\n[Server.Packages]\n" +
                      good + "=The good one\n" +
                      "/elsewhere/KELVO_TEST_PACKAGE.so=Same file name in another directory\n" +
                      "missing.so=Not there\n" +
                      "kelvoserver.ini=Not a library\n" +
                      not_a_package + "=A library without package information\n" +
                      throws + "=Fails in its second unit\n" +
                      taken + "=Registers a taken name\n";
  TKelvoTestServer server(options);

  EXPECT_EQ(Describe(server.Send("GET", "/hello")), "200 {\"hello\":\"from a package\"}");
  // What a failing package registered before its failure stays; what came after does not.
  EXPECT_EQ(server.Send("GET", "/partial").FStatus, 204);
  EXPECT_EQ(server.Send("GET", "/never").FStatus, 404);
  EXPECT_EQ(server.Send("GET", "/ownname").FStatus, 204);
  EXPECT_EQ(server.Send("GET", "/otherusers").FStatus, 404);
  // The built-in resources are untouched.
  const auto ann = server.Signup("ann", "pw");
  EXPECT_EQ(server.Send("GET", "/users/me", "", {TKelvoTestServer::Token(ann.FToken)}).FStatus, 200);
  server.Apache().Stop();

  const auto log = ReadLog(server.Apache().RunDir() + "/kelvoserver.log");
  std::vector<std::string> errors;
  for (const auto& record : RecordsOf(log, "Error"))
    if (record.find("\"Type\":\"Package\"") != std::string::npos) errors.push_back(record);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        PackageError("/elsewhere/KELVO_TEST_PACKAGE.so", "EExtensionError",
                                     "Duplicate package KELVO_TEST_PACKAGE.so"),
                        PackageError("missing.so", "EExtensionError", "Unable to load package: missing.so"),
                        PackageError("kelvoserver.ini", "EExtensionError", "Unable to load package: kelvoserver.ini"),
                        PackageError(not_a_package, "EExtensionError",
                                     "Package kelvo_test_not_a_package.so has no package information"),
                        PackageError(throws, "runtime_error", "The entry point failed"),
                        PackageError(taken, "EKelvoException", "Resource name already taken: USERS"),
                    }));
  // Loading and Loaded frame each package that loads; a failed one has no Loaded record.
  const auto loading = RecordsOf(log, "Loading");
  const auto loaded = RecordsOf(log, "Loaded");
  EXPECT_EQ(loading.size(), 6u);  // every package but the duplicate
  EXPECT_EQ(loaded, std::vector<std::string>{"{\"Filename\":\"" + good + "\"}"});

  // The package's start-up notification ran after it was loaded; its shut-down notifications ran
  // in reverse order, before the server released the resources.
  EXPECT_EQ(RecordsOf(log, "TestPackage"),
            (std::vector<std::string>{"{\"Event\":\"Startup\",\"HelloRegistered\":true}",
                                      "{\"Event\":\"ShutdownLastAdded\",\"HelloRegistered\":true}",
                                      "{\"Event\":\"ShutdownFirstAdded\",\"HelloRegistered\":true}"}));
  // Why a library did not load is for the administrator, in Apache's error log; the child ended
  // cleanly: unloading the packages did not crash it.
  const std::string error_log = server.Apache().ErrorLog();
  EXPECT_NE(error_log.find("kelvoserver: package " + server.Apache().RunDir() + "/missing.so: "), std::string::npos)
      << error_log;
  EXPECT_EQ(error_log.find("Segmentation"), std::string::npos) << error_log;
  // The packages' resources have no access entry, like every resource of this configuration:
  // each that was registered is named once, after the built-in ones; one never registered is not.
  for (const char* resource : {"Users", "Hello", "Whoami", "Partial", "Ownname"})
    EXPECT_NE(error_log.find(std::string("has no entry for ") + resource + ":"), std::string::npos) << resource;
  EXPECT_EQ(error_log.find("has no entry for Never:"), std::string::npos);
}

TEST(ApachePackages, InProcessCallsCarryTheCallersUserAndTenant) {
  TKelvoTestServer::TOptions options;
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
  options.FExtraIni = "[Server.Packages]\n" + kPackages + "/kelvo_test_package.so=\n";
  TKelvoTestServer server(options);
  const auto ann = server.Signup("ann", "pw", 0);
  const auto bob = server.Signup("bob", "pw", 1);

  auto as = [&](const TTestUser& user, size_t tenant) {
    auto headers = server.TenantHeadersOf(tenant);
    headers.push_back(TKelvoTestServer::Token(user.FToken));
    return headers;
  };
  EXPECT_EQ(Describe(server.Send("GET", "/whoami", "", as(ann, 0))),
            "200 {\"user\":\"" + ann.FId + "\",\"tenant\":\"TENANT-ONE\",\"status\":200,\"me\":\"" + ann.FId +
                "\",\"name\":\"ann\"}");
  EXPECT_EQ(Describe(server.Send("GET", "/whoami", "", as(bob, 1))),
            "200 {\"user\":\"" + bob.FId + "\",\"tenant\":\"TENANT-TWO\",\"status\":200,\"me\":\"" + bob.FId +
                "\",\"name\":\"bob\"}");

  // A caller the users resource refuses is refused the same way inside the package's call.
  const auto direct = server.Send("GET", "/users/me", "", as(ann, 1));
  EXPECT_EQ(Describe(server.Send("GET", "/whoami", "", as(ann, 1))), Describe(direct));
  // An unknown resource answers the error of an unknown resource, naming the base URL.
  EXPECT_EQ(Describe(server.Send("GET", "/whoami?resource=nosuch", "", as(ann, 0))),
            "404 {\"error\":\"Resource not found: /nosuch\"}");

  // A body sent on in-process: the user is made in the caller's tenant, and only there.
  const auto made = server.Send("POST", "/whoami", "{\"username\":\"cid\",\"password\":\"pw\"}",
                                server.TenantHeadersOf(1));
  EXPECT_EQ(made.FStatus, 200) << made.FBody;
  EXPECT_FALSE(server.Login("cid", "pw", 1).empty());
  EXPECT_TRUE(server.Login("cid", "pw", 0).empty());
  const auto bad = server.Send("POST", "/whoami", "[1]", server.TenantHeadersOf(1));
  EXPECT_EQ(bad.FStatus, 400) << bad.FBody;
}

TEST(ApachePackages, TheSampleBuildsAgainstAnInstalledSDKAndLoads) {
  TTempDir work;
  // The Apache child (www-data when the tests run as root) reads the package from here.
  chmod(work.Path().c_str(), 0755);
  const std::string prefix = work.File("prefix");
  const std::string build = work.File("build");
  const std::string source = KELVO_SOURCE_DIR;
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  // The SDK alone: the whole product would also write the machine's /etc/apache2 and /etc/kelvoserver.
  ASSERT_EQ(run("PREFIX=" + prefix + " BUILD_DIR=" + KELVO_BINARY_DIR + " " + source + "/scripts/install.sh sdk"), 0);
  ASSERT_EQ(run("cmake -S " + source + "/samples/hello-package -B " + build + " -DCMAKE_PREFIX_PATH=" + prefix), 0);
  ASSERT_EQ(run("cmake --build " + build), 0);

  TKelvoTestServer::TOptions options;
  options.FExtraIni = "[Server.Packages]\n" + build + "/hello_package.so=The sample\n";
  TKelvoTestServer server(options);
  EXPECT_EQ(Describe(server.Send("GET", "/hello?name=Ann")), "200 {\"message\":\"Hello, Ann\"}");
  const auto ann = server.Signup("ann", "pw");
  EXPECT_EQ(Describe(server.Send("GET", "/hello2me", "", {TKelvoTestServer::Token(ann.FToken)})),
            "200 {\"message\":\"Hello, ann\"}");
  EXPECT_EQ(server.Send("GET", "/hello2me").FStatus, 401);
}
