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

// A page beside the viewer that holds the real viewer in a frame, enters the keys the query
// string names as a person would in the Authorize dialog (one scheme each), has the viewer send
// POST /users/logout, and shows the status the viewer got in #result. The frame shares the page's
// origin, so the page reaches the viewer's own `window.ui`.
const char* const kAuthorizePage = R"(<!DOCTYPE html>
<html><body>
<pre id="result">waiting for the viewer's document</pre>
<iframe id="viewer" src="../swagger-ui/" width="1200" height="800"></iframe>
<script>
  const keys = new URLSearchParams(window.location.search);
  const result = document.getElementById("result");
  const path = "/users/logout", method = "post";
  function operation(ui) {
    return ui.specSelectors.specJsonWithResolvedSubtrees().getIn(["paths", path, method]);
  }
  function sendWhenLoaded() {
    const ui = document.getElementById("viewer").contentWindow.ui;
    if (!ui || !ui.specSelectors || !operation(ui)) { setTimeout(sendWhenLoaded, 100); return; }
    for (const scheme of Object.keys(ui.specSelectors.securityDefinitions().toJS()))
      if (keys.has(scheme)) ui.preauthorizeApiKey(scheme, keys.get(scheme));
    ui.specActions.execute({path: path, method: method, operation: operation(ui)});
    showWhenAnswered(ui);
  }
  function showWhenAnswered(ui) {
    const response = ui.specSelectors.responseFor(path, method);
    if (!response) { setTimeout(function () { showWhenAnswered(ui); }, 100); return; }
    result.textContent = "status " + response.get("status") + " " + response.get("text");
  }
  sendWhenLoaded();
</script>
</body></html>
)";

void RequireBrowserAndViewer() {
  struct stat st {};
  ASSERT_EQ(::stat(kChromium, &st), 0) << "Chromium is missing: scripts/setup.sh installs it";
  ASSERT_TRUE(std::filesystem::exists(std::string(KELVO_BINARY_DIR) + "/swagger-ui/swagger-ui-bundle.js"))
      << "the viewer is missing from the build tree: scripts/setup.sh installs it";
}

}  // namespace

// The keys a person enters in the viewer's Authorize dialog go out with the calls it makes, and
// the viewer loads its document from a server that asks every client for an application id.
// The server below asks for all of them: multi-tenant mode, application id, app secret, and
// logout needs the session of a user of the second tenant.
TEST(BrowserViewer, TheAuthorizeDialogsKeysGoOutWithTheViewersCalls) {
  RequireBrowserAndViewer();
  TKelvoTestServer::TOptions options;
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
  options.FExtraIni = "[Server.PublicPaths]\ncheck={\"path\":\"authorize-check\",\"directory\":\"check\","
                      "\"default\":\"index.html\"}\n";
  options.FBeforeStart = [](const std::string& dir) {
    std::filesystem::create_directories(dir + "/check");
    WriteTextFile(dir + "/check/index.html", kAuthorizePage);
  };
  TKelvoTestServer server(options);
  const auto& tenant = server.Tenant(1);
  const auto ann = server.Signup("ann", "pw", 1);
  const std::string all_keys = std::string("ApplicationId=") + TKelvoTestServer::kApplicationId +
                               "&AppSecret=" + TKelvoTestServer::kAppSecret + "&TenantId=" + tenant.FId +
                               "&TenantSecret=" + tenant.FSecret;

  struct TCase {
    std::string FKeys;
    std::string FShown;  // what the page shows once the viewer got its answer
  };
  const TCase cases[] = {
      // Without the session token the call is anonymous: the viewer sent the other keys.
      {all_keys, "status 401 {\"error\":\"Error\",\"description\":\"This needs a signed-in user"},
      {all_keys + "&SessionToken=" + ann.FToken, "status 200"},
  };
  for (const auto& c : cases) {
    TTempDir profile;
    TTempDir out;
    const int status =
        RunChromium({"--dump-dom"}, server.Apache().Url("/authorize-check/?" + c.FKeys), profile.Path(), out.File("dom.html"));
    ASSERT_EQ(status, 0) << ReadTextFile(out.File("dom.html.stderr"));
    const std::string dom = ReadTextFile(out.File("dom.html"));
    const auto start = dom.find("<pre id=\"result\">");
    ASSERT_NE(start, std::string::npos) << dom.substr(0, 2000);
    EXPECT_EQ(dom.substr(start + 17, c.FShown.size()), c.FShown) << c.FKeys << "\n" << dom.substr(start, 400);
  }
  // The token was sent: its session ended.
  EXPECT_EQ(server.Send("GET", "/users/me", "", {TKelvoTestServer::Token(ann.FToken), "X-Vantrel-Tenant-Id: " + tenant.FId,
                                                 "X-Vantrel-Tenant-Secret: " + tenant.FSecret})
                .FStatus,
            401);
}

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
