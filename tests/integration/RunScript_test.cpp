// What `make run` prints while it waits and once it serves: scripts/run.sh says "serving at" only
// when the server answers, and builds that wait for the build lock say so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelvoTestSupport.h"

namespace {

// A shell command started with its standard output (and error) in a pipe the test reads.
class TScript {
 public:
  explicit TScript(const std::string& command) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t test_process = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test_process) ::_exit(126);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FOut = fds[0];
  }
  ~TScript() {
    StopChildProcess(FPid);
    if (FOut >= 0) ::close(FOut);
  }

  /// Reads until the output holds `text` or `seconds` pass; the output so far.
  const std::string& ReadUntil(const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (FOutput.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FOut, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(FOut, buffer, sizeof buffer);
      if (n <= 0) break;  // the script ended
      FOutput.append(buffer, static_cast<size_t>(n));
    }
    return FOutput;
  }
  /// Whether the script is still running.
  bool Running() {
    int status = 0;
    return FPid > 0 && ::waitpid(FPid, &status, WNOHANG) == 0;
  }
  /// Waits (bounded) for the script to end; its exit code, or -1.
  int Wait() {
    for (int i = 0; i < 300 && FPid > 0; ++i) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(100000);
    }
    return -1;
  }
  int Pid() const { return FPid; }

 private:
  int FPid = -1;
  int FOut = -1;
  std::string FOutput;
};

// Whether anything answers HTTP on the loopback port.
bool Answers(int port) {
  try {
    return HttpGet("http://127.0.0.1:" + std::to_string(port) + "/version").FStatus != 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

// `make run &` and then curl at once used to find nothing listening: the line came before Apache
// did. Now the server answers as soon as the line is there; and kelvo-setup's advice on enabling
// the module in the system Apache, which does not apply here, is left out.
TEST(RunScript, SaysServingOnlyOnceTheServerAnswersAndGivesNoInstallAdvice) {
  TTempDir run_dir;
  const int port = FreeLoopbackPort();
  TScript run("PORT=" + std::to_string(port) + " RUN_DIR=" + run_dir.Path() + " BUILD_DIR=" + KELVO_BINARY_DIR +
              " exec " + KELVO_SOURCE_DIR + "/scripts/run.sh");
  const std::string serving = "run: serving at http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string output = run.ReadUntil(serving, 120);
  ASSERT_NE(output.find(serving), std::string::npos) << output;
  const auto version = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/version");
  EXPECT_EQ(version.FStatus, 200) << version.FBody;
  EXPECT_NE(output.find("Tenant secret:"), std::string::npos) << output;  // kelvo-setup made the database
  EXPECT_EQ(output.find("Next:"), std::string::npos) << output;
  EXPECT_EQ(output.find("a2enmod"), std::string::npos) << output;
  ::kill(run.Pid(), SIGTERM);  // as Ctrl-C: the script stops Apache and ends
  EXPECT_NE(run.ReadUntil("run: stopped", 30).find("run: stopped"), std::string::npos);
  EXPECT_EQ(run.Wait(), 0);
}

// A build that finds another one holding the lock says that it waits, and goes on once the other
// has finished; without another build it says nothing of the kind.
TEST(RunScript, ABuildThatWaitsForTheBuildLockSaysSo) {
  TTempDir dir;
  const std::string lock = dir.File("build.lock");
  const std::string command = std::string(KELVO_SOURCE_DIR) + "/scripts/with-build-lock.sh " + lock + " echo built";
  {
    TScript alone(command);
    EXPECT_EQ(alone.ReadUntil("built", 30), "built\n");
    EXPECT_EQ(alone.Wait(), 0);
  }
  // Close-on-exec: the script must not inherit the other build's hold on the lock.
  const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // the other build
  TScript waiting(command);
  const std::string said = "build: waiting for another build to finish (it holds " + lock + ")\n";
  EXPECT_EQ(waiting.ReadUntil(said, 30), said);
  ::usleep(300000);
  EXPECT_TRUE(waiting.Running()) << "it must not build while the other build runs";
  ::close(held);
  EXPECT_EQ(waiting.ReadUntil("built", 30), said + "build: the other build has finished; building\nbuilt\n");
  EXPECT_EQ(waiting.Wait(), 0);
}

// A second server on a run directory whose database another one serves, or on a port another one
// listens on, stops at once and says why, instead of leaving the engine's lock error in a log
// while the caller goes on against the other server. `make stop` returns once it has stopped.
TEST(RunScript, SaysPlainlyWhenAnotherServerHasTheDatabaseOrThePortAndStopsOnRequest) {
  TTempDir dir;
  const std::string run = std::string("BUILD_DIR=") + KELVO_BINARY_DIR + " exec " + KELVO_SOURCE_DIR + "/scripts/run.sh";
  const int port = FreeLoopbackPort(), other_port = FreeLoopbackPort();
  TScript first("PORT=" + std::to_string(port) + " RUN_DIR=" + dir.File("first") + " " + run);
  ASSERT_NE(first.ReadUntil("run: serving at", 120).find("run: serving at"), std::string::npos) << first.ReadUntil("", 0);

  TScript same_database("PORT=" + std::to_string(other_port) + " RUN_DIR=" + dir.File("first") + " " + run);
  const std::string in_use = "run: the database " + dir.File("first") + "/kelvoserver.tvl is in use by another server (pid ";
  EXPECT_NE(same_database.ReadUntil(in_use, 30).find(in_use), std::string::npos) << same_database.ReadUntil("", 0);
  EXPECT_NE(same_database.ReadUntil("apache2", 5).find("apache2"), std::string::npos) << same_database.ReadUntil("", 0);
  EXPECT_NE(same_database.ReadUntil("make stop RUN_DIR=" + dir.File("first"), 5).find("make stop"), std::string::npos);
  EXPECT_EQ(same_database.Wait(), 1);
  EXPECT_FALSE(Answers(other_port));

  TScript same_port("PORT=" + std::to_string(port) + " RUN_DIR=" + dir.File("second") + " " + run);
  const std::string port_in_use = "run: port " + std::to_string(port) + " is in use by another server";
  EXPECT_NE(same_port.ReadUntil(port_in_use, 30).find(port_in_use), std::string::npos) << same_port.ReadUntil("", 0);
  EXPECT_EQ(same_port.Wait(), 1);

  // The first one serves on, and `make stop` stops it and returns once it has.
  EXPECT_TRUE(Answers(port));
  const std::string stop = std::string(KELVO_SOURCE_DIR) + "/scripts/stop-run.sh " + dir.File("first");
  TScript stopping(stop);
  EXPECT_NE(stopping.ReadUntil("stop: stopped the make run of", 40).find("stop: stopped"), std::string::npos);
  EXPECT_EQ(stopping.Wait(), 0);
  EXPECT_FALSE(first.Running());
  EXPECT_FALSE(Answers(port));
  EXPECT_FALSE(std::filesystem::exists(dir.File("first/run.pid")));
}

// `make run` with nothing to build serves within seconds, and does not wait for the build of
// another checkout: the build lock is the build directory's own unless BUILD_LOCK names another.
TEST(RunScript, MakeRunWithNothingToBuildServesInSecondsWhileAnotherCheckoutBuilds) {
  // Another checkout's build, holding the lock every checkout used to share (or someone's real
  // build holding it already: just as good).
  const int other_build = ::open("/tmp/kelvoserver-build.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other_build, 0);
  const bool held_here = ::flock(other_build, LOCK_EX | LOCK_NB) == 0;
  TTempDir dir;
  const int port = FreeLoopbackPort();
  const std::string cache = std::string(KELVO_BINARY_DIR) + "/CMakeCache.txt";
  const auto configured = std::filesystem::last_write_time(cache);
  const auto start = std::chrono::steady_clock::now();
  TScript run(std::string("cd ") + KELVO_SOURCE_DIR +
              " && exec env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u BUILD_LOCK make --no-print-directory run BUILD_DIR=" +
              KELVO_BINARY_DIR + " RUN_DIR=" + dir.Path() + " PORT=" + std::to_string(port));
  const std::string output = run.ReadUntil("run: serving at", 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (held_here) ::flock(other_build, LOCK_UN);
  ::close(other_build);
  ASSERT_NE(output.find("run: serving at"), std::string::npos) << output;
  EXPECT_EQ(output.find("build: waiting"), std::string::npos) << output;
  // Not configured again (that alone took seconds, and a changed build type rebuilt everything).
  EXPECT_EQ(std::filesystem::last_write_time(cache), configured);
  // Seconds, even on this small machine while other builds keep both cores busy (about 5 s
  // without them); the wait for another checkout's build it replaces took minutes.
  EXPECT_LT(seconds, 45) << output;
  std::cout << "make run with nothing to build served after " << seconds << " s" << std::endl;
  // make goes, and its run script stops Apache with it.
  ::kill(run.Pid(), SIGTERM);
  run.Wait();
  for (int i = 0; i < 300 && Answers(port); ++i) ::usleep(100000);
  EXPECT_FALSE(Answers(port));
}
