// `make deb`: the package is free of lintian errors, and installed on this machine for real it
// serves from a private Apache configuration (the system's Apache is left alone), keeps the
// administrator's configuration over an upgrade, and once removed and purged leaves no file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "KelvoServerTestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kPackage = "libapache2-mod-kelvoserver";

// Runs a shell command; its exit status and what it printed (both streams).
std::pair<int, std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pipe ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

// Every path of the system whose name says it is ours (the package's files, what its scripts
// make, dpkg's records of it), outside the places tests and builds write.
std::set<std::string> OurPathsOnTheSystem() {
  return Lines(Shell("find /etc /usr /var /opt -xdev \\( -path /var/tmp -o -path /usr/local \\) -prune -o "
                   "-ipath '*kelvo*' -print")
                   .second);
}

// Whether dpkg knows the package (installed, or removed with its configuration kept).
bool PackageKnown() {
  const std::string status = Shell("dpkg-query -W -f='${Status}' " + kPackage).second;
  return status.find(" ok ") != std::string::npos && status.find("not-installed") == std::string::npos;
}

// The package, built once per run of the tests into a directory of its own.
const std::string& BuiltPackage() {
  static TTempDir dir;
  static std::string deb;
  if (deb.empty()) {
    const auto built = Shell("BUILD_DIR=" + std::string(KELVO_BINARY_DIR) + " DEB_DIR=" + dir.Path() + " " +
                           KELVO_SOURCE_DIR + "/packaging/deb.sh");
    EXPECT_EQ(built.first, 0) << built.second;
    const size_t at = built.second.find("deb: ");
    if (built.first == 0 && at != std::string::npos)
      deb = built.second.substr(at + 5, built.second.find('\n', at) - at - 5);
  }
  return deb;
}

// Purges the package when a test ends with it still on the machine, whatever failed.
struct TPurgeAtEnd {
  ~TPurgeAtEnd() {
    if (PackageKnown()) Shell("dpkg --purge " + kPackage);
  }
};

}  // namespace

TEST(DebPackage, LintianFindsNoErrors) {
  if (Shell("command -v lintian").first != 0) GTEST_SKIP() << "lintian is not installed (make setup installs it)";
  const std::string& deb = BuiltPackage();
  ASSERT_FALSE(deb.empty());
  // Root may run lintian on a package; --fail-on error: warnings are shown, errors fail.
  const auto lintian = Shell("lintian --allow-root --fail-on error --tag-display-limit 0 '" + deb + "'");
  EXPECT_EQ(lintian.first, 0) << lintian.second;
  EXPECT_EQ(lintian.second.find("E: "), std::string::npos) << lintian.second;
}

TEST(DebPackage, InstalledServesKeepsTheAdministratorsConfigurationAndPurgesWithoutATrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const std::set<std::string> before = OurPathsOnTheSystem();
  // Never over an installation of the machine's own: its configuration and data would go with
  // the purge.
  if (PackageKnown() || !before.empty())
    GTEST_SKIP() << "the machine has files of the server already (an installed package or make install): "
                 << *before.begin();
  const std::string& deb = BuiltPackage();
  ASSERT_FALSE(deb.empty());
  TPurgeAtEnd purge_at_end;

  const auto install = Shell("DEBIAN_FRONTEND=noninteractive dpkg --install '" + deb + "'");
  ASSERT_EQ(install.first, 0) << install.second;
  for (const char* file : {"/usr/lib/kelvoserver/mod_kelvoserver.so", "/usr/lib/libkelvoserverapi.so",
                           "/usr/bin/kelvo-setup", "/usr/share/kelvoserver/swagger-ui/index.html",
                           "/etc/apache2/mods-available/kelvoserver.load",
                           "/etc/apache2/mods-available/kelvoserver.conf", "/etc/kelvoserver/kelvoserver.ini"})
    EXPECT_TRUE(fs::exists(file)) << file;
  const std::string conffiles = Shell("dpkg-query -W -f='${Conffiles}' " + kPackage).second;
  for (const char* file : {"/etc/kelvoserver/kelvoserver.ini", "/etc/apache2/mods-available/kelvoserver.load",
                           "/etc/apache2/mods-available/kelvoserver.conf"})
    EXPECT_NE(conffiles.find(file), std::string::npos) << conffiles;
  EXPECT_EQ(Shell("stat -c %U /var/lib/kelvoserver /var/log/kelvoserver").second, "www-data\nwww-data\n");
  // Enabling it is the administrator's a2enmod: the package does not.
  EXPECT_FALSE(fs::exists("/etc/apache2/mods-enabled/kelvoserver.load"));

  {
    // The installed files as a2enmod would include them, in an Apache of the test's own; the
    // database made the way the package's description says.
    TApacheServer apache("", 16, "", [](const std::string& dir) {
      WriteTextFile(dir + "/extra.conf", "Include /etc/apache2/mods-available/kelvoserver.load\n"
                                         "Include /etc/apache2/mods-available/kelvoserver.conf\n");
      ASSERT_EQ(Shell("FIREBIRD_LOCK=" + dir + "/firebird kelvo-setup --config /etc/kelvoserver/kelvoserver.ini "
                    "--tenant-id TENANT-DEB --tenant-secret s && chown -R www-data: /var/lib/kelvoserver")
                    .first,
                0);
    }, "none");
    EXPECT_EQ(HttpGet(apache.Url("/kelvoserver/version")).FBody, "{\"version\":\"4.1\",\"server\":\"Brill Server\"}");
    THttpRequest signup;
    signup.FMethod = "POST";
    signup.FUrl = apache.Url("/kelvoserver/users/signup");
    signup.FHeaders = {"Content-Type: application/json"};
    signup.FBody = "{\"username\":\"deb\",\"password\":\"pw\"}";
    const auto signed_up = HttpExchange(signup);
    EXPECT_EQ(signed_up.FStatus, 200) << signed_up.FBody << apache.ErrorLog();
    // The viewer the package installed, found beside the module as the configuration says.
    EXPECT_EQ(HttpGet(apache.Url("/kelvoserver/swagger-ui/")).FStatus, 200);
  }
  EXPECT_TRUE(fs::exists("/var/lib/kelvoserver/kelvoserver.tvl"));

  // An upgrade keeps the configuration the administrator changed.
  const auto changed = Shell("sed -i 's/^MasterSecret=.*/MasterSecret=the-administrators/' /etc/kelvoserver/kelvoserver.ini");
  ASSERT_EQ(changed.first, 0);
  TTempDir next;
  const auto repacked = Shell("dpkg-deb -R '" + deb + "' " + next.File("tree") + " && sed -i 's/^Version: .*/&.1/' " +
                            next.File("tree/DEBIAN/control") + " && dpkg-deb -b " + next.File("tree") + " " +
                            next.File("next.deb"));
  ASSERT_EQ(repacked.first, 0) << repacked.second;
  const auto upgrade = Shell("DEBIAN_FRONTEND=noninteractive dpkg --install " + next.File("next.deb") + " </dev/null");
  ASSERT_EQ(upgrade.first, 0) << upgrade.second;
  EXPECT_NE(ReadTextFile("/etc/kelvoserver/kelvoserver.ini").find("MasterSecret=the-administrators"), std::string::npos);
  EXPECT_FALSE(fs::exists("/etc/kelvoserver/kelvoserver.ini.dpkg-new"));

  // Removed: the program goes, the configuration and the database stay.
  const auto removed = Shell("dpkg --remove " + kPackage);
  ASSERT_EQ(removed.first, 0) << removed.second;
  EXPECT_FALSE(fs::exists("/usr/lib/kelvoserver/mod_kelvoserver.so"));
  EXPECT_FALSE(fs::exists("/usr/bin/kelvo-setup"));
  EXPECT_TRUE(fs::exists("/etc/kelvoserver/kelvoserver.ini"));
  EXPECT_TRUE(fs::exists("/var/lib/kelvoserver/kelvoserver.tvl"));

  // Purged: nothing of it is left.
  const auto purged = Shell("dpkg --purge " + kPackage);
  ASSERT_EQ(purged.first, 0) << purged.second;
  EXPECT_FALSE(PackageKnown());
  const std::set<std::string> after = OurPathsOnTheSystem();
  std::string left;
  for (const auto& path : after)
    if (!before.count(path)) left += path + "\n";
  EXPECT_EQ(left, "") << "left on the system after the purge";
}
