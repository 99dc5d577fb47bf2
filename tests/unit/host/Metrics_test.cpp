// The operators' counters across processes (as Apache's children count them), and who may read them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/KelvoServer.Metrics.h"
#include "host/KelvoServer.Operations.h"

namespace {

// Forks a process that takes a region, runs `work`, writes what `work` returns to `pipe_out`, and
// then either exits without detaching (as a crashed child would) or waits to be killed.
template <class F>
pid_t ForkChild(int pipe_out, bool stay, F work) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  KelvoMetrics::AttachProcess();
  const std::string text = work();
  (void)!::write(pipe_out, text.data(), text.size());
  ::close(pipe_out);
  if (stay) ::pause();
  ::_exit(0);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

std::string LineOf(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

}  // namespace

// What children forked after the mapping count adds up in a scrape; a child that exited without
// detaching (a crash) keeps its counts but not its gauges. The scrape is read in the parent,
// which takes no region of its own, so no live process stands in for the dead child.
TEST(Metrics, ChildrenForkedAfterTheSharedMappingAddUpAndADeadChildKeepsOnlyItsCounters) {
  KelvoMetrics::MapShared(4);
  // Each pipe is made just before its child: a child that stays must not hold the write end of
  // a later pipe, whose reader waits for its end.
  int running_pipe[2], crashed_pipe[2];
  const TMetricLabels module = {{"module", "M"}};
  ASSERT_EQ(::pipe(running_pipe), 0);
  const pid_t running = ForkChild(running_pipe[1], true, [&] {
    KelvoCount("kelvo_edge_calls_total", module, 4);
    KelvoGaugeAdd("kelvo_edge_calls_in_flight", module, 2);
    KelvoObserveSeconds("kelvo_http_request_duration_seconds", {{"resource", "Users"}}, 0.003);
    return std::string("x");
  });
  ::close(running_pipe[1]);
  char ready = 0;
  ASSERT_EQ(::read(running_pipe[0], &ready, 1), 1);
  ASSERT_EQ(::pipe(crashed_pipe), 0);
  const pid_t crashed = ForkChild(crashed_pipe[1], false, [&] {
    KelvoCount("kelvo_edge_calls_total", module, 3);
    KelvoGaugeAdd("kelvo_edge_calls_in_flight", module, 1);
    return std::string("x");
  });
  ::close(crashed_pipe[1]);
  EXPECT_EQ(ReadAll(crashed_pipe[0]), "x");
  ::waitpid(crashed, nullptr, 0);
  const std::string text = KelvoMetrics::RenderText();
  ::kill(running, SIGTERM);
  ::waitpid(running, nullptr, 0);
  for (const int fd : {running_pipe[0], crashed_pipe[0]}) ::close(fd);
  KelvoMetrics::UnmapShared();

  EXPECT_EQ(LineOf(text, R"(kelvo_edge_calls_total{module="M"})"), R"(kelvo_edge_calls_total{module="M"} 7)") << text;
  EXPECT_EQ(LineOf(text, R"(kelvo_edge_calls_in_flight{module="M"})"), R"(kelvo_edge_calls_in_flight{module="M"} 2)")
      << text;
  // Cumulative buckets: below 2.5 ms none, from 5 ms on the one observation.
  EXPECT_NE(text.find(R"(kelvo_http_request_duration_seconds_bucket{resource="Users",le="0.0025"} 0)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(kelvo_http_request_duration_seconds_bucket{resource="Users",le="0.005"} 1)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(kelvo_http_request_duration_seconds_sum{resource="Users"} 0.003)"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE kelvo_http_request_duration_seconds histogram\n"), std::string::npos) << text;
  // Memory is reported for the child that lives, not for the one that is gone.
  EXPECT_NE(text.find("kelvo_process_resident_memory_bytes{child=\"" + std::to_string(running) + "\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("kelvo_process_resident_memory_bytes{child=\"" + std::to_string(crashed) + "\"}"),
            std::string::npos)
      << text;
}

TEST(Metrics, AddressesAllowedToReadThem) {
  const std::vector<std::string> allowed = {"127.0.0.1", "10.0.0.0/8", "fd00::/8", "::1", "192.168.1.0/33", "junk"};
  struct TCase {
    const char* FAddress;
    bool FAllowed;
  };
  const TCase cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", false},         {"10.200.3.4", true},
      {"11.0.0.1", false},         {"::ffff:10.1.2.3", true},    {"::1", true},
      {"fd12:3456::1", true},      {"fe80::1", false},           {"192.168.1.5", false},  // a prefix over 32 is no entry
      {"", false},                 {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressAllowed(c.FAddress, allowed), c.FAllowed) << c.FAddress;
  EXPECT_FALSE(AddressAllowed("127.0.0.1", {}));
}
