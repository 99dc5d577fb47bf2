// `make install` into a temporary prefix, then Apache configured the way `a2enmod kelvoserver`
// configures it: the installed module, kelvo-setup and configuration serve the API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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

  // A second install keeps the administrator's configuration.
  WriteTextFile(dir + "/etc/kelvoserver.ini", "; mine\n");
  ASSERT_EQ(run("PREFIX=" + dir + "/prefix APACHE_CONF_DIR=" + dir + "/apache2 KELVO_CONFIG_DIR=" + dir +
                "/etc BUILD_DIR=" + KELVO_BINARY_DIR + " " + source + "/scripts/install.sh"),
            0);
  EXPECT_EQ(ReadTextFile(dir + "/etc/kelvoserver.ini"), "; mine\n");
}
