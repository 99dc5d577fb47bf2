// The API documentation viewer in a real browser: headless Chromium loads /swagger-ui/ from the
// real apache2, and the page it renders lists the server's resources. A screenshot is kept in
// the build tree (test-artifacts/swagger-ui.png) for a person to look at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "KelvoServerTestSupport.h"
#include "KelvoTestSupport.h"

namespace {

const char* const kChromium = "/usr/bin/chromium";
constexpr int kChromiumSeconds = 90;

// Runs Chromium headless on `url` with `extra` arguments, its standard output into `out_file`.
// It gets a process group of its own, so its helper processes are stopped with it; after
// `kChromiumSeconds` the group is killed. The exit status, or -1 when it had to be killed.
int RunChromium(const std::vector<std::string>& extra, const std::string& url, const std::string& profile_dir,
                const std::string& out_file) {
  std::vector<std::string> args = {kChromium, "--headless", "--disable-gpu", "--disable-dev-shm-usage",
                                   "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile_dir,
                                   // Virtual time runs only while nothing is loading: the page has
                                   // fetched and rendered the document when the budget is spent.
                                   "--virtual-time-budget=30000"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root with its sandbox
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((out_file + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(kChromium, argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);  // also from here, so the group exists whichever runs first
  int status = 0;
  int result = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChromiumSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);  // helpers left behind, or the browser itself after the deadline
  if (result == -1) ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace

TEST(BrowserViewer, SwaggerUiListsTheServerResources) {
  struct stat st {};
  ASSERT_EQ(::stat(kChromium, &st), 0) << "Chromium is missing: scripts/setup.sh installs it";
  const std::string viewer = std::string(KELVO_BINARY_DIR) + "/swagger-ui";
  ASSERT_TRUE(std::filesystem::exists(viewer + "/swagger-ui-bundle.js"))
      << "the viewer is missing from the build tree: scripts/setup.sh installs it";

  // No keys: the viewer asks for the document like any client without them.
  TApacheServer server("[Data]\nDatabase=kelvoserver.tvl\n[Console.Paths.Apache]\nSwaggerFiles=" + viewer + "\n", 16,
                       "mod_kelvoserver-handler", [](const std::string& dir) {
                         CreateServerDatabase(dir + "/kelvoserver.tvl", {{"TENANT-VIEWER", "secret", "Viewer"}});
                       });
  TTempDir profile;
  TTempDir out;
  const std::string url = server.Url("/swagger-ui/");
  const int status = RunChromium({"--dump-dom"}, url, profile.Path(), out.File("dom.html"));
  ASSERT_EQ(status, 0) << ReadTextFile(out.File("dom.html.stderr"));
  const std::string dom = ReadTextFile(out.File("dom.html"));
  // The document's title and one section per resource, each rendered from /api/apidoc.json.
  EXPECT_NE(dom.find("Brill Server API"), std::string::npos) << dom.substr(0, 2000);
  for (const char* resource : {"Users", "Groups", "Version", "API"})
    EXPECT_NE(dom.find(std::string("id=\"operations-tag-") + resource + "\""), std::string::npos)
        << resource << "\n" << dom.substr(0, 2000);
  EXPECT_NE(dom.find("/users/login"), std::string::npos);
  EXPECT_EQ(dom.find("Failed to load API definition"), std::string::npos);

  const std::string artefacts = std::string(KELVO_BINARY_DIR) + "/test-artifacts";
  std::filesystem::create_directories(artefacts);
  const std::string screenshot = artefacts + "/swagger-ui.png";
  std::filesystem::remove(screenshot);
  EXPECT_EQ(RunChromium({"--screenshot=" + screenshot, "--window-size=1280,1600", "--hide-scrollbars"}, url,
                        profile.Path(), out.File("screenshot.log")),
            0)
      << ReadTextFile(out.File("screenshot.log.stderr"));
  EXPECT_TRUE(std::filesystem::exists(screenshot) && std::filesystem::file_size(screenshot) > 10000) << screenshot;
}
