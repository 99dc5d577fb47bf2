// `make install` into a temporary prefix, then Apache configured the way `a2enmod kelvoserver`
// configures it: the installed module, kelvo-setup and configuration serve the API.
#include <gtest/gtest.h>

#include <cstdlib>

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

  // A second install keeps the administrator's configuration.
  WriteTextFile(dir + "/etc/kelvoserver.ini", "; mine\n");
  ASSERT_EQ(run("PREFIX=" + dir + "/prefix APACHE_CONF_DIR=" + dir + "/apache2 KELVO_CONFIG_DIR=" + dir +
                "/etc BUILD_DIR=" + KELVO_BINARY_DIR + " " + source + "/scripts/install.sh"),
            0);
  EXPECT_EQ(ReadTextFile(dir + "/etc/kelvoserver.ini"), "; mine\n");
}
