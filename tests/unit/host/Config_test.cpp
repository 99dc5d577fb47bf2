/*
 * Tests the INI-driven configuration. TKelvoConfiguration parses the text or file once and fills
 * the host's own sections. Each subsystem reads its section from the same TIniFile through a
 * static Read. The tests cover defaults without a file, names that ignore case, and integer and
 * boolean parsing that keeps defaults on bad or out-of-range values. They also cover environment
 * macros, the config file lookup, load-once versus Reload, writes through Update, warnings for
 * unknown settings, and where the documentation viewer is found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "KelvoTestSupport.h"
#include "data/access/KelvoServer.Utility.h"
#include "data/entity/KelvoServer.EntityRules.h"
#include "edge/http/KelvoServer.ModuleHTTPProtocol.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"
#include "host/KelvoServer.Module.h"
#include "identity/store/KelvoServer.IdentitySettings.h"
#include "push/store/Kelvo.PushSettings.h"

namespace {

// The host's settings and those each subsystem reads for itself from the same file.
struct TLoaded : TKelvoConfiguration {
  // The fields below are filled by the subsystems' own readers rather than by TKelvoConfiguration,
  // so one value holds every setting a test may check.
  TDBConnectionProperties FData;
  TServerTenants FServerTenants;
  TServerSessions FServerSessions;
  TServerPasswords FServerPasswords;
  TSignInThrottleSettings FSignInThrottle;
  TAndroidGCMPush FAndroidGCMPush;
  TIOSPush FIOSPush;
  TEdgeHTTP FEdgeHTTP;
};

// LoadFromText parses first, then Ini() is passed to each subsystem reader. Identity and push
// settings are read as groups and split into the separate fields of TLoaded.
TLoaded Loaded(const std::string& text) {
  TLoaded c;
  c.LoadFromText(text);
  const TIniFile& ini = c.Ini();
  c.FData = TDBConnectionProperties::Read(ini);
  c.FServerTenants = TServerTenants::Read(ini);
  const TIdentitySettings identity = TIdentitySettings::Read(ini);
  c.FServerSessions = identity.FSessions;
  c.FServerPasswords = identity.FPasswords;
  c.FSignInThrottle = identity.FSignInThrottle;
  const TPushSettings push = TPushSettings::Read(ini);
  c.FAndroidGCMPush = push.FAndroidGCMPush;
  c.FIOSPush = push.FIOSPush;
  c.FEdgeHTTP = TEdgeHTTP::Read(ini);
  return c;
}

// Reads the database name afresh from the parsed INI rather than from a stored field. So it shows
// what the configuration last loaded, not what Update wrote to disk.
std::string DatabaseOf(const TKelvoConfiguration& config) { return TDBConnectionProperties::Read(config.Ini()).FDatabase; }

}  // namespace

// With empty text, every setting must fall back to its default.
TEST(Config, EveryKeyHasItsDefaultWithoutAFile) {
  const auto c = Loaded("");
  EXPECT_EQ(c.FData.FDatabase, "kelvoserver.tvl");
  EXPECT_EQ(c.FData.FUserName, "sysdba");
  EXPECT_EQ(c.FData.FPassword, "plumcrate");
  EXPECT_EQ(c.FData.FSEPassword, "");
  EXPECT_TRUE(c.FData.FPooled);
  EXPECT_EQ(c.FData.FPooledMax, 0);
  EXPECT_EQ(c.FData.FInstanceName, "");
  EXPECT_EQ(c.FServerKeys.FApplicationId, "");
  EXPECT_EQ(c.FServerKeys.FAppSecret, "");
  EXPECT_EQ(c.FServerKeys.FMasterSecret, "");
  EXPECT_EQ(c.FAPICrossDomain, "");
  EXPECT_EQ(c.FServerLimits.FMaxConnections, 32);
  // The default content limit is 16 MiB, that is 16 * 1024 * 1024 = 16777216 bytes.
  EXPECT_EQ(c.FServerLimits.FMaxContentLength, 16LL * 1024 * 1024);
  EXPECT_EQ(c.FServerSessions.FLifetime, 0);
  EXPECT_FALSE(c.FServerSessions.FMultiple);
  EXPECT_EQ(c.FServerPasswords.FHash, "MD5");
  EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerUser, 0);
  EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerAddress, 0);
  EXPECT_FALSE(c.FServerTenants.FMultiTenantMode);
  EXPECT_EQ(c.FServerTenants.FDefaultTenantId, "");
  EXPECT_EQ(c.FServerTenants.FTenantIDCookieName, "TenantID");
  EXPECT_TRUE(c.FServerACL.FACL.empty());
  EXPECT_TRUE(c.FServerRedirect.FRedirect.empty());
  EXPECT_TRUE(c.FServerPublicPaths.FPaths.empty());
  EXPECT_TRUE(c.FServerPackages.FPackages.empty());
  EXPECT_EQ(c.FServerRoots.FResources, "");
  EXPECT_EQ(c.FAndroidGCMPush.FApiURL, "");
  EXPECT_FALSE(c.FIOSPush.FProductionEnvironment);
  EXPECT_EQ(c.FEdgeHTTP.FProxyPort, 0);
  EXPECT_EQ(c.FServerLogging.FFileName, "");
  EXPECT_TRUE(c.FServerLogging.FAppend);
  EXPECT_TRUE(c.FConsoleLogging.FAppend);
  EXPECT_EQ(c.FServerDevConnection.FPort, "8080");
  EXPECT_EQ(c.FConsoleDevConnection.FPort, "8081");
  EXPECT_EQ(c.FConsoleBrowser.FLimitRows, "15");
  EXPECT_EQ(c.FConsoleBrowser.FDateFormat, "mm/dd/yyyy");
  EXPECT_EQ(c.FConsoleCookies.FUser, "KelvoConsoleUser");
  EXPECT_EQ(c.FConsoleCookies.FConsole, "KelvoConsole");
  EXPECT_EQ(c.FConsolePathsApache.FWebFiles, ".");
  // No viewer beside the configuration: the one the build put beside this program (build/swagger-ui).
  EXPECT_EQ(c.FConsolePathsApache.FSwaggerFiles, std::string(KELVO_BINARY_DIR) + "/swagger-ui/");
  EXPECT_EQ(c.FConsolePathsApache.FTemplateFiles, "webresources/templates/");
  EXPECT_FALSE(c.FServerDevThreads.FThreadPool);
  // The server type selects the console paths. GetConsolePaths must return a reference to the
  // Apache member itself, as the address comparison checks.
  EXPECT_EQ(c.GetServerType(), TServerType::Apache);
  EXPECT_EQ(&c.GetConsolePaths(), &c.FConsolePathsApache);
}

// FName becomes the test's name through the generator at the end of the instantiation, so it must
// hold only letters, digits and underscores, as GoogleTest requires.
struct TConfigCase {
  const char* FName;
  const char* FIni;
  std::function<void(const TLoaded&)> FCheck;
};

class ConfigCases : public ::testing::TestWithParam<TConfigCase> {};

TEST_P(ConfigCases, ReadsAsExpected) { GetParam().FCheck(Loaded(GetParam().FIni)); }

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCases,
    ::testing::Values(
        TConfigCase{"SectionsAndKeysIgnoreCase", "[server.keys]\napplicationid=app\nAPPSECRET=s\n",
                    [](const auto& c) {
                      // Both a lower-case section header and keys in either case are matched.
                      EXPECT_EQ(c.FServerKeys.FApplicationId, "app");
                      EXPECT_EQ(c.FServerKeys.FAppSecret, "s");
                    }},
        TConfigCase{"EmptyStringTakesDefault", "[Data]\nUserName=\n[Server.Connection.Dev]\nPort=\n",
                    [](const auto& c) {
                      // A key present with an empty value takes the default, not an empty string.
                      EXPECT_EQ(c.FData.FUserName, "sysdba");
                      EXPECT_EQ(c.FServerDevConnection.FPort, "8080");
                    }},
        TConfigCase{"IntegersAndBooleans",
                    "[Server.Limits]\nMaxConnections=5\n[Server.Tenants]\nMultiTenantMode=1\n"
                    "[Server.Logging]\nAppend=false\n[Data]\nPooled=0\nPooledMax=12\n",
                    [](const auto& c) {
                      // "1" and "0" are read as booleans, and so is "false".
                      EXPECT_EQ(c.FServerLimits.FMaxConnections, 5);
                      EXPECT_TRUE(c.FServerTenants.FMultiTenantMode);
                      EXPECT_FALSE(c.FServerLogging.FAppend);
                      EXPECT_FALSE(c.FData.FPooled);
                      EXPECT_EQ(c.FData.FPooledMax, 12);
                    }},
        TConfigCase{"BadIntegerKeepsDefault", "[Server.Limits]\nMaxConnections=lots\nMaxContentLength=-3\n",
                    [](const auto& c) {
                      // Text that is not a number and a negative size both leave the defaults of
                      // 32 and 16 MiB in place.
                      EXPECT_EQ(c.FServerLimits.FMaxConnections, 32);
                      EXPECT_EQ(c.FServerLimits.FMaxContentLength, 16LL * 1024 * 1024);
                    }},
        TConfigCase{"SessionsPasswordsAndThrottle",
                    "[Server.Sessions]\nLifetime=3600\nSliding=true\nMultiple=1\nMaxPerUser=3\n"
                    "[Server.Passwords]\nHash=Argon2id\nArgon2idOpsLimit=3\nArgon2idMemLimit=65536\nArgon2idConcurrency=4\n"
                    "[Server.SignInThrottle]\nMaxFailuresPerUser=5\nMaxFailuresPerAddress=50\nWindow=120\n",
                    [](const auto& c) {
                      EXPECT_EQ(c.FServerSessions.FLifetime, 3600);
                      EXPECT_TRUE(c.FServerSessions.FSliding);
                      EXPECT_TRUE(c.FServerSessions.FMultiple);
                      EXPECT_EQ(c.FServerSessions.FMaxPerUser, 3);
                      EXPECT_EQ(c.FServerPasswords.FHash, "Argon2id");
                      EXPECT_EQ(c.FServerPasswords.FArgon2idOpsLimit, 3);
                      EXPECT_EQ(c.FServerPasswords.FArgon2idMemLimitKiB, 65536);
                      EXPECT_EQ(c.FServerPasswords.FArgon2idConcurrency, 4);
                      EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerUser, 5);
                      EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerAddress, 50);
                      EXPECT_EQ(c.FSignInThrottle.FWindow, 120);
                    }},
        // A value that is no whole number in range must not switch a limit off or make it absurd.
        TConfigCase{"SessionAndThrottleValuesOutOfRangeKeepTheirDefaults",
                    "[Server.Sessions]\nLifetime=-5\nMaxPerUser=0\n"
                    "[Server.Passwords]\nArgon2idOpsLimit=0\nArgon2idMemLimit=99999999999\nArgon2idConcurrency=0\n"
                    "[Server.SignInThrottle]\nMaxFailuresPerUser=5 ; five\nMaxFailuresPerAddress=-1\nWindow=0\n",
                    [](const auto& c) {
                      // Each out-of-range value keeps its default: Lifetime -5 gives 0, MaxPerUser
                      // 0 gives 10, and the Argon2id settings give 2, 19456 and 2. "5 ; five" is
                      // not a whole number, because a trailing comment is not removed from a
                      // value, so it gives 0. A Window of 0 gives 300.
                      EXPECT_EQ(c.FServerSessions.FLifetime, 0);
                      EXPECT_EQ(c.FServerSessions.FMaxPerUser, 10);
                      EXPECT_EQ(c.FServerPasswords.FArgon2idOpsLimit, 2);
                      EXPECT_EQ(c.FServerPasswords.FArgon2idMemLimitKiB, 19456);
                      EXPECT_EQ(c.FServerPasswords.FArgon2idConcurrency, 2);
                      EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerUser, 0);
                      EXPECT_EQ(c.FSignInThrottle.FMaxFailuresPerAddress, 0);
                      EXPECT_EQ(c.FSignInThrottle.FWindow, 300);
                    }},
        TConfigCase{"WholeSectionsInFileOrderSplitAtFirstEquals",
                    "[Server.Authorization]\n; comment\nUsers={\"public\":true}\nUsers.GetUser={\"users\":[\"a=b\"]}\n"
                    "[Server.Redirect]\nGroups={\"destination\":\"Users\"}\n",
                    [](const auto& c) {
                      // Whole-section lists keep file order and skip comment lines. Each line is
                      // split at its first "=", so "a=b" stays inside the JSON value.
                      ASSERT_EQ(c.FServerACL.FACL.size(), 2u);
                      EXPECT_EQ(c.FServerACL.FACL[0].first, "Users");
                      EXPECT_EQ(c.FServerACL.FACL[0].second, "{\"public\":true}");
                      EXPECT_EQ(c.FServerACL.FACL[1].first, "Users.GetUser");
                      EXPECT_EQ(c.FServerACL.FACL[1].second, "{\"users\":[\"a=b\"]}");
                      ASSERT_EQ(c.FServerRedirect.FRedirect.size(), 1u);
                    }},
        TConfigCase{"ConsolePathDefaultsFollowResourcesFiles",
                    "[Console.Paths.Apache]\nResourcesFiles=/srv/res\n",
                    [](const auto& c) {
                      // ResourcesFiles becomes the base of the Apache viewer and template
                      // defaults, with a slash added, while the Dev paths keep their own relative
                      // default.
                      EXPECT_EQ(c.FConsolePathsApache.FSwaggerFiles, "/srv/res/swagger-ui/");
                      EXPECT_EQ(c.FConsolePathsApache.FTemplateFiles, "/srv/res/webresources/templates/");
                      EXPECT_EQ(c.FConsolePathsDev.FSwaggerFiles, "swagger-ui/");
                    }},
        TConfigCase{"CommentsBlankLinesAndCRLF",
                    "# top\r\n[Server.Roots]\r\n\r\n; note\r\nResources=api\r\n",
                    [](const auto& c) { EXPECT_EQ(c.FServerRoots.FResources, "api"); }}),
    [](const auto& info) { return std::string(info.param.FName); });

// Both package paths and values of ordinary keys are expanded.
TEST(Config, MacrosExpandFromEnvironmentAndStayWhenUnset) {
  ::setenv("ZQK", "/opt/pkgs", 1);
  ::unsetenv("TP");
  const auto c = Loaded(
      "[Data]\nDatabase=$(tp)/db.tvl\n[Server.Packages]\n$(ZQK)/demo.so=Demo\n$(zqk)/two.so=Two\n"
      "[Console.Paths.Apache]\nWebFiles=$(ZQK)/web\n");
  // TP is unset, so "$(tp)" is left as literal text rather than becoming empty.
  EXPECT_EQ(c.FData.FDatabase, "$(tp)/db.tvl");
  ASSERT_EQ(c.FServerPackages.FPackages.size(), 2u);
  // "$(zqk)" on the next entry is also expanded from ZQK, so macro names match environment
  // variables ignoring case.
  EXPECT_EQ(c.FServerPackages.FPackages[0].first, "/opt/pkgs/demo.so");
  EXPECT_EQ(c.FServerPackages.FPackages[0].second, "Demo");
  EXPECT_EQ(c.FServerPackages.FPackages[1].first, "/opt/pkgs/two.so");
  EXPECT_EQ(c.FConsolePathsApache.FWebFiles, "/opt/pkgs/web");
  ::unsetenv("ZQK");
  // Expansion happens at each load, so once ZQK is unset the same line keeps the macro as written.
  const auto unset = Loaded("[Server.Packages]\n$(ZQK)/demo.so=Demo\n");
  EXPECT_EQ(unset.FServerPackages.FPackages[0].first, "$(ZQK)/demo.so");
}

// An explicit file name is used as given. Load reads it only the first time, and Reload reads it
// again.
TEST(Config, FileLookupOverrideAndLoadOnce) {
  TTempDir dir;
  WriteTextFile(dir.File("a.ini"), "[Server.Keys]\nApplicationID=first\n");
  TKelvoConfiguration config(dir.File("a.ini"));
  EXPECT_EQ(config.GetConfigFileName(), dir.File("a.ini"));
  EXPECT_TRUE(config.GetConfigFileExists());
  config.Load();
  EXPECT_EQ(config.FServerKeys.FApplicationId, "first");
  WriteTextFile(dir.File("a.ini"), "[Server.Keys]\nApplicationID=second\n");
  // The changed file is not seen, because Load runs only once per object.
  config.Load();  // loads once
  EXPECT_EQ(config.FServerKeys.FApplicationId, "first");
  config.Reload();
  EXPECT_EQ(config.FServerKeys.FApplicationId, "second");

  TKelvoConfiguration missing(dir.File("none.ini"));
  EXPECT_FALSE(missing.GetConfigFileExists());
  missing.Load();
  // A missing file is no error: loading it gives the defaults.
  EXPECT_EQ(DatabaseOf(missing), "kelvoserver.tvl");
}

// Without an override, a kelvoserver.ini beside the module wins, else the fixed path under /etc is
// used. Any file left beside the module is removed first so that the first expectation holds.
TEST(Config, WithoutOverrideLooksBesideTheModuleThenInEtc) {
  const std::string beside = TKelvoConfiguration::CurrentDirectory() + "kelvoserver.ini";
  std::remove(beside.c_str());
  // CurrentDirectory ends with a separator, since file names are appended to it directly.
  EXPECT_EQ(TKelvoConfiguration().GetConfigFileName(), "/etc/kelvoserver/kelvoserver.ini");
  WriteTextFile(beside, "[Server.Keys]\nApplicationID=beside\n");
  TKelvoConfiguration config;
  EXPECT_EQ(config.GetConfigFileName(), beside);
  config.Load();
  EXPECT_EQ(config.FServerKeys.FApplicationId, "beside");
  std::remove(beside.c_str());
  // A relative override is taken against the module's directory.
  EXPECT_EQ(TKelvoConfiguration("sub/../x.ini").GetConfigFileName(), TKelvoConfiguration::CurrentDirectory() + "x.ini");
}

// Update writes the chosen keys to the file and keeps its other lines, comments included. The
// loaded configuration changes only after Reload.
TEST(Config, UpdateWritesSingleKeysAndKeepsTheRest) {
  TTempDir dir;
  WriteTextFile(dir.File("k.ini"), "; keep me\n[Data]\nDatabase=old.tvl\n[Server.Keys]\nAppSecret=s\n");
  TKelvoConfiguration config(dir.File("k.ini"));
  config.Load();
  config.Update([](TConfigurationWriter& w) {
    w.WriteDBFileName("new.tvl");
    w.WriteDBUserName("admin");
  });
  EXPECT_EQ(DatabaseOf(config), "old.tvl");  // loaded values do not change
  const std::string text = ReadTextFile(dir.File("k.ini"));
  EXPECT_NE(text.find("; keep me"), std::string::npos);
  config.Reload();
  EXPECT_EQ(DatabaseOf(config), "new.tvl");
  EXPECT_EQ(TDBConnectionProperties::Read(config.Ini()).FUserName, "admin");
  // A key that Update did not touch survives the rewrite.
  EXPECT_EQ(config.FServerKeys.FAppSecret, "s");
}

// A line that the server would silently ignore is named at start-up; sections whose keys are free
// names are not checked, and names match ignoring case, as the readers match them.
TEST(Config, UnknownSettingsNameTheLinesTheServerIgnores) {
  struct TCase {
    const char* FIni;
    std::vector<std::string> FWarnings;
  };
  // Each case pairs INI text with the exact warnings expected, in order.
  const TCase cases[] = {
      // A package line appended after a push recipe lands in the push section.
      {"[Server.Push.GCM]\nServiceAccountFile=/etc/kelvoserver/fcm.json\n/tmp/hello.so=Hello sample\n",
       {"[Server.Push.GCM] has no key /tmp/hello.so: the line is ignored (a line meant for another section, or a "
        "misspelt key?)"}},
      {"[Server.Limits]\nMaxConection=4\nMaxConnections=4\n",
       {"[Server.Limits] has no key MaxConection: the line is ignored (a line meant for another section, or a "
        "misspelt key?)"}},
      {"[Server.Pakages]\nhello.so=Hello\n",
       {"[Server.Pakages] is not a section the server reads: hello.so= is ignored (a misspelt section name?)"}},
      // Only the first of two headers of one section is read, whole-section lists included.
      {"[Server.Packages]\na.so=A\n[Server.Keys]\nAppSecret=s\n[server.packages]\nb.so=B\n",
       {"[server.packages] appears more than once and only its first header is read: b.so= below a later one is "
        "ignored"}},
      // Free names, any case, comments, lines before the first section: nothing to say.
      {"top=1\n[SERVER.KEYS]\nmastersecret=m\n; Nope=1\n[Server.Authorization]\nAnything.Goes={}\n"
       "[Server.Redirect]\nusers={\"destination\":\"x\"}\n[Server.PublicPaths]\np={}\n[Data]\nDatabase=x.tvl\n"
       "Pooled=1\nPooledMax=3\nInstanceName=h/3050\n[Server.Push.APNS]\nKeyFile=k\nProductionEnvironment=1\n"
       "[Server.Sessions]\nLifetime=60\n[Server.EdgeHTTP]\nProxyHost=p\n[Console.Paths.Apache]\nSwaggerFiles=s\n",
       {}},
  };
  // Only the parsed file is needed, so the check can run before any reader.
  for (const auto& c : cases) EXPECT_EQ(KelvoUnknownSettings(TIniFile::FromText(c.FIni)), c.FWarnings) << c.FIni;
  // The file that `make run` and `make install` start from is clean.
  EXPECT_EQ(KelvoUnknownSettings(TIniFile::FromFile(std::string(KELVO_SOURCE_DIR) + "/scripts/kelvoserver.ini.default")),
            std::vector<std::string>{});
}

// A configuration that names no viewer (a copied kelvoserver.ini.default) serves the one beside
// it, else the one the build or the install put beside the module, whatever the prefix.
TEST(Config, TheViewerIsFoundBesideTheConfigurationThenBesideTheModule) {
  // Builds an install layout and a build layout of viewers in a temporary tree, plus directories
  // with no viewer beside them.
  TTempDir dir;
  const auto make_viewer = [&](const std::string& relative) {
    std::filesystem::create_directories(dir.File(relative));
    WriteTextFile(dir.File(relative + "/index.html"), "<html></html>");
  };
  make_viewer("prefix/share/kelvoserver/swagger-ui");
  make_viewer("build/swagger-ui");
  std::filesystem::create_directories(dir.File("prefix/lib/kelvoserver"));
  std::filesystem::create_directories(dir.File("build/lib"));
  std::filesystem::create_directories(dir.File("etc"));
  std::filesystem::create_directories(dir.File("nowhere/lib"));
  // Module installed in prefix/lib/kelvoserver: the viewer comes from
  // prefix/share/kelvoserver/swagger-ui/.
  EXPECT_EQ(DefaultViewerDirectory(dir.File("etc/"), dir.File("prefix/lib/kelvoserver/")),
            dir.File("prefix/share/kelvoserver/swagger-ui/"));
  // Module in build/lib: the viewer comes from build/swagger-ui/.
  EXPECT_EQ(DefaultViewerDirectory(dir.File("etc/"), dir.File("build/lib/")), dir.File("build/swagger-ui/"));
  // Nothing beside the module: the directory beside the configuration, as before.
  EXPECT_EQ(DefaultViewerDirectory(dir.File("etc/"), dir.File("nowhere/lib/")), "swagger-ui/");
  // One beside the configuration wins.
  std::filesystem::create_directories(dir.File("etc/swagger-ui"));
  // Once etc/swagger-ui exists, the relative "swagger-ui/" is returned even though an installed
  // viewer is also present.
  EXPECT_EQ(DefaultViewerDirectory(dir.File("etc/"), dir.File("prefix/lib/kelvoserver/")), "swagger-ui/");
  // Named in the file, the viewer is where the file says.
  TKelvoConfiguration named;
  // An explicit SwaggerFiles value is kept exactly as written, with no slash added.
  named.LoadFromText("[Console.Paths.Apache]\nSwaggerFiles=/srv/viewer\n");
  EXPECT_EQ(named.FConsolePathsApache.FSwaggerFiles, "/srv/viewer");
}
