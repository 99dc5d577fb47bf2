// What the other integration tests rely on from the test support itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KelvoTestSupport.h"

namespace {

// A process that exists and is not a zombie.
bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Processes whose command line mentions `text` (Apache's parent and children name their
// configuration file, which lies in the run directory).
int ProcessesMentioning(const std::string& text) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos && ProcessRuns(std::stoi(name))) ++count;
  }
  return count;
}

}  // namespace

// A test runner that gives up on a test kills its process outright: no destructor runs. The
// Apache it started must stop anyway, children and all.
TEST(ApacheLifetime, ApacheStopsWhenItsTestProcessIsKilled) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(channel[0]);
    try {
      TApacheServer apache("[Data]\nDatabase=kelvoserver.tvl\n", 4);
      const std::string line = std::to_string(apache.Pid()) + " " + apache.RunDir() + "\n";
      if (::write(channel[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(channel[1]);
  std::string line;
  char c = 0;
  while (::read(channel[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(channel[0]);
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the helper process could not start Apache";
  const pid_t apache = std::stoi(line.substr(0, space));
  const std::string run_dir = line.substr(space + 1);
  EXPECT_TRUE(ProcessRuns(apache));
  EXPECT_GE(ProcessesMentioning(run_dir), 2) << "Apache's parent and its child";

  ::kill(test_process, SIGKILL);
  ::waitpid(test_process, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ProcessesMentioning(run_dir) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ProcessRuns(apache));
  EXPECT_EQ(ProcessesMentioning(run_dir), 0);
  // Leave nothing behind even when failing: Apache's own stop signal takes its children along.
  if (ProcessRuns(apache)) {
    ::kill(apache, SIGTERM);
    for (int i = 0; i < 150 && ProcessRuns(apache); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ProcessRuns(apache)) ::kill(apache, SIGKILL);
  }
  std::error_code ec;
  std::filesystem::remove_all(run_dir, ec);
}
