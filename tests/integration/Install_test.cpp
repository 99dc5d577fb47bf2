// `make install` into a temporary prefix, then Apache configured the way `a2enmod kelvoserver`
// configures it: the installed module, kelvo-setup and configuration serve the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KelvoServerTestSupport.h"

TEST(ApacheInstall, TheInstalledModuleServesTheAPIAsA2enmodEnablesIt) {
  const std::string source = KELVO_SOURCE_DIR;
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  auto install = [&](const std::string& dir) {
    // What Debian's a2enmod links into mods-enabled, and what apache2.conf then includes.
    ASSERT_EQ(run("PREFIX=" + dir + "/prefix APACHE_CONF_DIR=" + dir + "/apache2 KELVO_CONFIG_DIR=" + dir +
                  "/etc KELVO_DATA_DIR=" + dir + "/data KELVO_LOG_DIR=" + dir + "/log BUILD_DIR=" +
                  KELVO_BINARY_DIR + " " + source + "/scripts/install.sh"),
              0);
    ASSERT_EQ(run("FIREBIRD_LOCK=" + dir + "/firebird " + dir + "/prefix/bin/kelvo-setup --config " + dir +
                  "/etc/kelvoserver.ini --tenant-id TENANT-INSTALL --tenant-secret s"),
              0);
    // The administrator's one change: a master secret.
    ASSERT_EQ(run("sed -i 's/^MasterSecret=$/MasterSecret=the-master/' " + dir + "/etc/kelvoserver.ini"), 0);
    WriteTextFile(dir + "/extra.conf", "Include " + dir + "/apache2/mods-available/kelvoserver.load\n" + "Include " +
                                           dir + "/apache2/mods-available/kelvoserver.conf\n");
  };
  TApacheServer apache("", 16, "", install, "none");
  const std::string dir = apache.RunDir();
  // The configuration is the installed one, pointing at the database kelvo-setup made.
  EXPECT_NE(ReadTextFile(dir + "/etc/kelvoserver.ini").find("Database=" + dir + "/data/kelvoserver.tvl"),
            std::string::npos);

  EXPECT_EQ(HttpGet(apache.Url("/kelvoserver/version")).FBody, "{\"version\":\"4.1\",\"server\":\"Brill Server\"}");
  THttpRequest signup;
  signup.FMethod = "POST";
  signup.FUrl = apache.Url("/kelvoserver/users/signup");
  signup.FHeaders = {"Content-Type: application/json"};
  signup.FBody = "{\"username\":\"ann\",\"password\":\"pw\"}";
  ASSERT_EQ(HttpExchange(signup).FStatus, 200);
  THttpRequest login = signup;
  login.FUrl = apache.Url("/kelvoserver/users/login");
  const auto session = HttpExchange(login);
  ASSERT_EQ(session.FStatus, 201) << session.FBody;
  const std::string token = TKelvoTestServer::Member(session.FBody, "sessionToken");
  const auto me = HttpGet(apache.Url("/kelvoserver/users/me"), {"X-Vantrel-Session-Token: " + token});
  EXPECT_EQ(TKelvoTestServer::Member(me.FBody, "username"), "ann") << me.FBody;
  // Outside its Location the module does not answer.
  EXPECT_EQ(HttpGet(apache.Url("/users/me")).FStatus, 404);

  // Safe as shipped: what hands out devices, pushes or other users' calls needs the master secret
  // (or is the creator's), side by side with the same request carrying it.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  std::vector<std::string> headers) {
    THttpRequest request;
    request.FMethod = method;
    request.FUrl = apache.Url("/kelvoserver" + path);
    headers.push_back("Content-Type: application/json");
    request.FHeaders = headers;
    request.FBody = body;
    return HttpExchange(request);
  };
  const std::string master = "X-Vantrel-Master-Secret: the-master";
  const std::string anns = "X-Vantrel-Session-Token: " + token;
  const auto bobs_login = [&] {
    THttpRequest bob = signup;
    bob.FBody = "{\"username\":\"bob\",\"password\":\"pw\"}";
    HttpExchange(bob);
    bob.FUrl = apache.Url("/kelvoserver/users/login");
    return "X-Vantrel-Session-Token: " + TKelvoTestServer::Member(HttpExchange(bob).FBody, "sessionToken");
  }();
  const auto device = send("POST", "/installations", R"({"deviceType":"android","deviceToken":"t-1"})", {anns});
  ASSERT_EQ(device.FStatus, 201) << device.FBody;
  const std::string item = "/installations/" + TKelvoTestServer::Member(device.FBody, "_id");
  const std::string module = R"({"modulename":"m","protocol":"http","protocolprops":"{\"host\":\"127.0.0.1\",\"port\":9}"})";
  struct TCase {
    const char* FMethod;
    std::string FPath, FBody;
    std::string FCaller;  // the attacker's (bob's) or nobody's credentials
    long FRefused, FAllowedWithMaster;  // 0: anything but the refusal
  };
  const TCase cases[] = {
      {"POST", "/edgemodules", module, "", 401, 201},
      {"POST", "/edgemodules", module, bobs_login, 401, 409},
      {"GET", "/edgemodules", "", "", 401, 200},
      {"POST", "/push", R"({"data":{"alert":"hi"}})", bobs_login, 401, 0},
      {"GET", "/installations", "", bobs_login, 401, 200},
      {"GET", "/installations/channels", "", "", 401, 200},
      {"GET", item, "", bobs_login, 401, 200},
      {"PUT", item, R"({"channels":["x"]})", bobs_login, 401, 200},
      {"DELETE", item, "", bobs_login, 401, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath + (c.FCaller.empty() ? "" : " as bob"));
    std::vector<std::string> attacker;
    if (!c.FCaller.empty()) attacker.push_back(c.FCaller);
    EXPECT_EQ(send(c.FMethod, c.FPath, c.FBody, attacker).FStatus, c.FRefused);
    if (std::string(c.FMethod) != "DELETE") {
      const auto with_master = send(c.FMethod, c.FPath, c.FBody, {master});
      if (c.FAllowedWithMaster) {
        EXPECT_EQ(with_master.FStatus, c.FAllowedWithMaster) << with_master.FBody;
      } else {
        EXPECT_NE(with_master.FStatus, c.FRefused) << with_master.FBody;
      }
    }
  }
  // The installation's creator reads and removes it herself; the forwarded calls stay open.
  EXPECT_EQ(send("GET", item, "", {anns}).FStatus, 200);
  EXPECT_EQ(send("DELETE", item, "", {anns}).FStatus, 204);
  EXPECT_EQ(send("GET", "/edgemodules/m/echo", "", {}).FStatus, 502) << "open, but nothing listens on port 9";
  EXPECT_EQ(apache.ErrorLog().find("has no entry for"), std::string::npos) << apache.ErrorLog();

  // The installed viewer serves from where the install put it: the configuration names no place.
  EXPECT_EQ(HttpGet(apache.Url("/kelvoserver/swagger-ui/")).FStatus, 200);

  // A second install keeps the administrator's configuration and puts the new one beside it.
  WriteTextFile(dir + "/etc/kelvoserver.ini", "; mine\n");
  ASSERT_EQ(run("PREFIX=" + dir + "/prefix APACHE_CONF_DIR=" + dir + "/apache2 KELVO_CONFIG_DIR=" + dir +
                "/etc KELVO_DATA_DIR=" + dir + "/data KELVO_LOG_DIR=" + dir + "/log BUILD_DIR=" + KELVO_BINARY_DIR +
                " " + source + "/scripts/install.sh"),
            0);
  EXPECT_EQ(ReadTextFile(dir + "/etc/kelvoserver.ini"), "; mine\n");
  EXPECT_NE(ReadTextFile(dir + "/etc/kelvoserver.ini.dist").find("Database=" + dir + "/data/kelvoserver.tvl"),
            std::string::npos);
}

namespace {

// Runs `scripts/install.sh part` with `environment` in front; its exit code and standard output.
std::pair<int, std::string> RunInstall(const std::string& environment, const std::string& part) {
  const std::string command = environment + " BUILD_DIR=" + KELVO_BINARY_DIR + " " + KELVO_SOURCE_DIR +
                              "/scripts/install.sh " + part + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pipe ? ::pclose(pipe) : -1;
  return {status, output};
}

// Every file below `root`, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

bool StartsWithOneOf(const std::string& text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.rfind(p, 0) == 0; });
}

}  // namespace

// `make install-sdk` installs the SDK under PREFIX and nothing else; `make install` writes outside
// PREFIX only the files and directories it names, and never replaces one that was changed.
TEST(ApacheInstall, InstallsWriteOnlyWhereTheySayAndKeepChangedFiles) {
  TTempDir stage;
  const std::string sdk_env = "DESTDIR=" + stage.File("sdk") + " PREFIX=/opt/kelvo-sdk";
  const auto sdk = RunInstall(sdk_env, "sdk");
  ASSERT_EQ(sdk.first, 0) << sdk.second;
  const auto sdk_files = FilesBelow(stage.File("sdk"));
  for (const auto& file : sdk_files)
    EXPECT_TRUE(StartsWithOneOf(file, {"opt/kelvo-sdk/include/kelvoserverapi/", "opt/kelvo-sdk/lib/libkelvoserverapi.so",
                                       "opt/kelvo-sdk/lib/cmake/KelvoServerAPI/",
                                       "opt/kelvo-sdk/share/kelvoserver/install-manifest"}))
        << file;
  for (const char* expected : {"opt/kelvo-sdk/include/kelvoserverapi/KelvoServerAPI.Package.h",
                               "opt/kelvo-sdk/lib/libkelvoserverapi.so",
                               "opt/kelvo-sdk/lib/cmake/KelvoServerAPI/KelvoServerAPIConfig.cmake"})
    EXPECT_NE(std::find(sdk_files.begin(), sdk_files.end(), expected), sdk_files.end()) << expected;

  // The whole product, staged: PREFIX, and outside it only the places the script names.
  const std::string all_env = "DESTDIR=" + stage.File("all") + " PREFIX=/opt/kelvo";
  const auto all = RunInstall(all_env, "all");
  ASSERT_EQ(all.first, 0) << all.second;
  for (const auto& file : FilesBelow(stage.File("all")))
    EXPECT_TRUE(StartsWithOneOf(file, {"opt/kelvo/", "etc/apache2/mods-available/kelvoserver.", "etc/kelvoserver/kelvoserver.ini"}))
        << file;
  for (const char* dir : {"/var/lib/kelvoserver", "/var/log/kelvoserver"}) {
    EXPECT_TRUE(std::filesystem::is_directory(stage.File("all") + dir)) << dir;
    EXPECT_NE(all.second.find(dir), std::string::npos) << all.second;
  }
  const std::string load = stage.File("all") + "/etc/apache2/mods-available/kelvoserver.load";
  const std::string shipped_load = ReadTextFile(load);
  EXPECT_NE(shipped_load.find("/opt/kelvo/lib/kelvoserver/mod_kelvoserver.so"), std::string::npos) << shipped_load;

  // Installed again: what is unchanged stays as it is; a changed file is kept, the new one goes
  // beside it, and the output says so.
  WriteTextFile(load, "# the administrator's\n" + shipped_load);
  const auto again = RunInstall(all_env, "all");
  ASSERT_EQ(again.first, 0) << again.second;
  EXPECT_EQ(ReadTextFile(load), "# the administrator's\n" + shipped_load);
  EXPECT_EQ(ReadTextFile(load + ".dist"), shipped_load);
  EXPECT_NE(again.second.find(load + " differs from this release's and is kept; the new one is " + load + ".dist"),
            std::string::npos)
      << again.second;
  const std::string conf = stage.File("all") + "/etc/apache2/mods-available/kelvoserver.conf";
  EXPECT_FALSE(std::filesystem::exists(conf + ".dist"));
  EXPECT_NE(again.second.find(conf + " is up to date"), std::string::npos) << again.second;
}

// `make uninstall` takes away what `make install` wrote, and nothing the administrator made or
// changed: his configuration and the database stay, and it says so.
TEST(ApacheInstall, UninstallRemovesWhatInstallWroteAndKeepsWhatWasChanged) {
  TTempDir stage;
  const std::string env = "DESTDIR=" + stage.File("root") + " PREFIX=/opt/kelvo";
  std::filesystem::create_directories(stage.File("root/etc/apache2/mods-available"));
  WriteTextFile(stage.File("root/etc/apache2/mods-available/other.load"), "# another module's\n");
  const auto installed = RunInstall(env, "all");
  ASSERT_EQ(installed.first, 0) << installed.second;
  ASSERT_TRUE(std::filesystem::exists(stage.File("root/opt/kelvo/lib/kelvoserver/mod_kelvoserver.so")));
  const std::string ini = stage.File("root/etc/kelvoserver/kelvoserver.ini");
  WriteTextFile(ini, ReadTextFile(ini) + "; the administrator's\n");
  WriteTextFile(stage.File("root/var/lib/kelvoserver/kelvoserver.tvl"), "the database");

  const auto uninstalled = RunInstall(env, "uninstall");
  ASSERT_EQ(uninstalled.first, 0) << uninstalled.second;
  EXPECT_EQ(FilesBelow(stage.File("root")),
            (std::vector<std::string>{"etc/apache2/mods-available/other.load", "etc/kelvoserver/kelvoserver.ini",
                                      "var/lib/kelvoserver/kelvoserver.tvl"}))
      << uninstalled.second;
  EXPECT_NE(uninstalled.second.find("kept " + ini + ": it was changed after it was installed"), std::string::npos)
      << uninstalled.second;
  EXPECT_NE(uninstalled.second.find("kept " + stage.File("root/var/lib/kelvoserver") + ": it holds files"),
            std::string::npos)
      << uninstalled.second;
  // Emptied directories of the product go; PREFIX and the system's own stay.
  for (const char* gone : {"opt/kelvo/lib/kelvoserver", "opt/kelvo/include/kelvoserverapi", "opt/kelvo/share/kelvoserver",
                           "var/log/kelvoserver"})
    EXPECT_FALSE(std::filesystem::exists(stage.File("root/") + gone)) << gone;
  for (const char* kept : {"opt/kelvo", "etc/apache2/mods-available"})
    EXPECT_TRUE(std::filesystem::is_directory(stage.File("root/") + kept)) << kept;

  // Nothing left to uninstall: it says so and fails.
  const auto again = RunInstall(env, "uninstall");
  EXPECT_NE(again.first, 0);
  EXPECT_NE(again.second.find("nothing installed"), std::string::npos) << again.second;
}

// `make install` and `make deb` build what they install and nothing else (not the tests,
// benchmarks or Formcast, which took most of the time), as `make run` does; as make would run them.
TEST(ApacheInstall, MakeInstallAndMakeDebBuildOnlyWhatTheyInstall) {
  const std::string run_targets = "--target mod_kelvoserver kelvoserverapi kelvo-setup swagger_ui";
  for (const char* target : {"run", "install", "deb"}) {
    const std::string command = std::string("cd ") + KELVO_SOURCE_DIR +
                                " && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -n " + target +
                                " BUILD_DIR=" + KELVO_BINARY_DIR + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string plan;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) plan.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << plan;
    size_t builds = 0;
    for (size_t at = plan.find("cmake --build"); at != std::string::npos; at = plan.find("cmake --build", at + 1)) {
      ++builds;
      const std::string line = plan.substr(at, plan.find('\n', at) - at);
      EXPECT_NE(line.find(run_targets), std::string::npos) << "make " << target << " builds more: " << line;
    }
    EXPECT_EQ(builds, 1u) << "make " << target << ":\n" << plan;
  }
}
