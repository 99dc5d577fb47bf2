// What operators and load balancers ask of the running module: /health, /ready and /metrics,
// scraped by Debian's own Prometheus and checked with its promtool, and the counters of several
// Apache children (some of them replaced on the way) added up in one scrape.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "FirebirdServerProcess.h"
#include "KelvoServerTestSupport.h"
#include "PushGatewayFakes.h"

namespace {

std::string MasterHeader() { return TKelvoTestServer::Master(); }

// The value of one series in a scrape (`name{labels}` written exactly as the server writes it),
// -1 when the scrape has no such line.
double SeriesValue(const std::string& scrape, const std::string& series) {
  const std::string prefix = series + " ";
  for (size_t at = 0; (at = scrape.find(prefix, at)) != std::string::npos; at += prefix.size())
    if (at == 0 || scrape[at - 1] == '\n') return std::stod(scrape.substr(at + prefix.size()));
  return -1;
}

// The `child` labels of the resident-memory lines: the Apache children the scrape saw.
std::set<std::string> ChildrenOf(const std::string& scrape) {
  std::set<std::string> children;
  const std::regex line(R"re(kelvo_process_resident_memory_bytes\{child="(\d+)"\} (\d+))re");
  for (std::sregex_iterator it(scrape.begin(), scrape.end(), line), end; it != end; ++it)
    if (std::stod((*it)[2]) > 0) children.insert((*it)[1]);
  return children;
}

// Runs a program with `input` on its standard input; its exit status and its output.
std::pair<int, std::string> RunWithInput(const std::string& command, const std::string& input) {
  TTempDir dir;
  WriteTextFile(dir.File("in"), input);
  FILE* p = ::popen((command + " < " + dir.File("in") + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The test keys of the push gateways, readable by Apache's user.
const TPushTestKeys& PushKeys() {
  const auto& keys = TPushTestKeys::Get();
  ::chmod(keys.FDir.Path().c_str(), 0755);
  for (const auto* file : {&keys.FTlsCert, &keys.FServiceAccountFile, &keys.FEcKey}) ::chmod(file->c_str(), 0644);
  return keys;
}

// Debian's Prometheus, on loopback, scraping one target every second; stopped by its PID.
class TPrometheus {
 public:
  explicit TPrometheus(int target_port) {
    FPort = FreeLoopbackPort();
    WriteTextFile(FDir.File("prometheus.yml"),
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: kelvo\n    metrics_path: /metrics\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(target_port) + "']\n");
    const std::string config = "--config.file=" + FDir.File("prometheus.yml");
    const std::string storage = "--storage.tsdb.path=" + FDir.File("data");
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(FPort);
    const std::string log = FDir.File("prometheus.log");
    const pid_t test_process = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test_process) ::_exit(126);
      std::freopen(log.c_str(), "w", stderr);
      std::freopen(log.c_str(), "a", stdout);
      ::execlp("prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TPrometheus() { StopChildProcess(FPid); }

  /// The value of the instant query's first series, or "" (no answer yet, or no series).
  std::string Query(const std::string& expression) const {
    std::string encoded;
    for (const unsigned char c : expression) {
      char hex[4];
      if (std::isalnum(c)) {
        encoded += static_cast<char>(c);
      } else {
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    try {
      const auto reply = HttpGet("http://127.0.0.1:" + std::to_string(FPort) + "/api/v1/query?query=" + encoded);
      rapidjson::Document answer;
      answer.Parse(reply.FBody.c_str());
      if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("data")) return {};
      const auto& result = answer["data"]["result"];
      if (!result.IsArray() || result.Empty()) return {};
      return result[0]["value"][1].GetString();
    } catch (const std::exception&) {
      return {};
    }
  }
  std::string Log() const { return ReadTextFile(FDir.File("prometheus.log")); }

 private:
  TTempDir FDir;
  int FPort = 0;
  pid_t FPid = -1;
};

}  // namespace

// /health answers whatever the keys; /ready says the server can serve; /metrics opens to the
// master secret (header or bearer token) or to a listed address, and to nothing else.
TEST(Operations, HealthReadyAndMetricsAnswerWithoutTheApplicationKeys) {
  TKelvoTestServer server;  // ApplicationID and AppSecret set: an API request without them fails
  const std::string url = server.Apache().Url("");
  EXPECT_EQ(HttpGet(server.Apache().Url("/version")).FStatus, 400);

  struct TCase {
    std::string FMethod, FPath;
    std::vector<std::string> FHeaders;
    long FStatus;
    std::string FBodyPart;
  };
  const TCase cases[] = {
      {"GET", "/health", {}, 200, R"({"status":"ok"})"},
      {"HEAD", "/health", {}, 200, ""},
      {"GET", "/ready", {}, 200, R"({"status":"ready"})"},
      {"POST", "/health", {}, 405, "answers GET and HEAD only"},
      {"DELETE", "/metrics", {MasterHeader()}, 405, "answers GET and HEAD only"},
      {"GET", "/metrics", {}, 403, "[Server.Metrics] AllowFrom"},
      {"GET", "/metrics", {"X-Vantrel-Master-Secret: wrong"}, 403, "master secret"},
      {"GET", "/metrics", {"Authorization: Bearer wrong"}, 403, "master secret"},
      {"GET", "/metrics", {MasterHeader()}, 200, "# TYPE kelvo_http_requests_total counter"},
      {"GET", "/metrics", {std::string("Authorization: Bearer ") + TKelvoTestServer::kMasterSecret}, 200,
       "kelvo_http_requests_in_flight"},
      {"GET", "/backup", {}, 403, "master secret"},
      {"HEAD", "/backup", {MasterHeader()}, 405, ""},
      {"GET", "/healthz", {}, 400, "Application id missing"},  // not ours: the API's checks apply
  };
  for (const auto& c : cases) {
    THttpRequest request;
    request.FMethod = c.FMethod;
    request.FUrl = url + c.FPath;
    request.FHeaders = c.FHeaders;
    const THttpReply reply = HttpExchange(request);
    EXPECT_EQ(reply.FStatus, c.FStatus) << c.FMethod << " " << c.FPath << ": " << reply.FBody;
    EXPECT_NE(reply.FBody.find(c.FBodyPart), std::string::npos) << c.FMethod << " " << c.FPath << ": " << reply.FBody;
    if (c.FStatus == 200) {
      EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << c.FPath;
    }
    if (c.FStatus == 405) {
      EXPECT_FALSE(reply.Header("Allow").empty()) << c.FPath;
    }
  }
}

// A server that cannot serve says why with 503, while /health still answers 200.
TEST(Operations, ReadyNamesWhatKeepsTheServerFromServing) {
  struct TCase {
    std::string FIni;
    std::string FReason;
  };
  const TCase cases[] = {
      // The database file was never made.
      {"[Data]\nDatabase=missing.tvl\n", "An error occurred when connecting to the Kelvo database"},
      // Start-up stopped at the push settings (a key without its id): no resource is served.
      {"[Data]\nDatabase=kelvoserver.tvl\n[Server.Push.APNS]\nKeyFile=" + PushKeys().FEcKey +
           "\nTeamID=TEAM123456\nTopic=com.example.app\n",
       "start-up failed: APNs token authentication needs KeyID"},
  };
  for (const auto& c : cases) {
    TApacheServer apache(c.FIni, 16, "mod_kelvoserver-handler", [](const std::string& dir) {
      CreateServerDatabase(dir + "/kelvoserver.tvl", {{"TENANT-ONE", "secret-one", "One"}});
    });
    const THttpReply ready = HttpGet(apache.Url("/ready"));
    EXPECT_EQ(ready.FStatus, 503) << c.FIni << ready.FBody;
    EXPECT_NE(ready.FBody.find(R"("error":"Not Ready")"), std::string::npos) << ready.FBody;
    EXPECT_NE(ready.FBody.find(c.FReason), std::string::npos) << c.FIni << ready.FBody;
    EXPECT_EQ(HttpGet(apache.Url("/health")).FStatus, 200) << c.FIni;
  }
}

// A child whose request slots are all taken still answers its operators: each API request is
// refused with 503 and counted as refused, while /health and /metrics answer.
TEST(Operations, RefusedRequestsAreCountedAndTheOperatorsPathsStillAnswer) {
  TApacheServer server("[Server.Limits]\nMaxConnections=0\n[Server.Metrics]\nAllowFrom=127.0.0.1\n");
  const std::string refused = "kelvo_http_requests_refused_total";
  const std::string counted = R"(kelvo_http_requests_total{resource="none",method="GET",status="503"})";
  const THttpReply before = HttpGet(server.Url("/metrics"));
  ASSERT_EQ(before.FStatus, 200) << before.FBody;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(server.Url("/version")).FStatus, 503);
  EXPECT_EQ(HttpGet(server.Url("/health")).FStatus, 200);
  const THttpReply after = HttpGet(server.Url("/metrics"));
  ASSERT_EQ(after.FStatus, 200) << after.FBody;
  EXPECT_EQ(SeriesValue(after.FBody, refused) - SeriesValue(before.FBody, refused), 3) << after.FBody;
  EXPECT_EQ(SeriesValue(after.FBody, counted) - std::max(0.0, SeriesValue(before.FBody, counted)), 3) << after.FBody;
}

// Debian's Prometheus scrapes the module on loopback (an address the new setting lists, so no
// secret is sent) and answers a query for the counter the test moved; promtool finds nothing to
// complain of in the scrape.
TEST(Operations, PrometheusScrapesTheModuleAndAnswersForTheCounterTheTestMoved) {
  TKelvoTestServer::TOptions options;
  options.FExtraIni = "[Server.Metrics]\nAllowFrom=10.0.0.0/8, 127.0.0.1\n[Server.SignInThrottle]\nMaxFailuresPerUser=1\n";
  TKelvoTestServer server(options);
  const TTestUser ann = server.Signup("ann", "pw");
  constexpr int kReads = 7;
  for (int i = 0; i < kReads; ++i)
    ASSERT_EQ(server.Send("GET", "/users/me", "", {TKelvoTestServer::Token(ann.FToken)}).FStatus, 200);
  EXPECT_EQ(server.Send("GET", "/users/nobody-has-this-id").FStatus, 404);
  EXPECT_EQ(server.Login("ann", "wrong"), "");
  EXPECT_EQ(server.Login("ann", "wrong"), "");  // refused by the throttle (429): a lock-out, not a failure

  const THttpReply scrape = HttpGet(server.Apache().Url("/metrics"));
  ASSERT_EQ(scrape.FStatus, 200) << scrape.FBody;
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(SeriesValue(scrape.FBody, R"(kelvo_http_requests_total{resource="Users",method="GET",status="200"})"),
            kReads)
      << scrape.FBody;
  EXPECT_EQ(SeriesValue(scrape.FBody, R"(kelvo_http_requests_total{resource="Users",method="GET",status="404"})"), 1);
  EXPECT_EQ(SeriesValue(scrape.FBody, "kelvo_signin_failures_total"), 1);
  EXPECT_EQ(SeriesValue(scrape.FBody, "kelvo_signin_lockouts_total"), 1);
  EXPECT_EQ(SeriesValue(scrape.FBody, R"(kelvo_http_requests_total{resource="Users",method="POST",status="429"})"), 1);
  EXPECT_EQ(SeriesValue(scrape.FBody, "kelvo_http_requests_in_flight"), 0);
  EXPECT_EQ(SeriesValue(scrape.FBody, "kelvo_push_queue_depth"), 0);
  // Every answered request lies in the histogram's +Inf bucket; the cumulative buckets never fall.
  EXPECT_EQ(SeriesValue(scrape.FBody, R"(kelvo_http_request_duration_seconds_bucket{resource="Users",le="+Inf"})"),
            kReads + 4);  // sign-up, the reads, the unknown id, the failed and the refused sign-in
  EXPECT_LE(SeriesValue(scrape.FBody, R"(kelvo_http_request_duration_seconds_bucket{resource="Users",le="0.001"})"),
            SeriesValue(scrape.FBody, R"(kelvo_http_request_duration_seconds_bucket{resource="Users",le="10"})"));
  EXPECT_EQ(ChildrenOf(scrape.FBody).size(), 1u) << scrape.FBody;

  const auto [status, complaints] = RunWithInput("promtool check metrics", scrape.FBody);
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "") << complaints;

  TPrometheus prometheus(server.Apache().Port());
  const std::string query = R"(kelvo_http_requests_total{job="kelvo",resource="Users",method="GET",status="200"})";
  std::string value;
  for (int attempt = 0; attempt < 300 && value.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    value = prometheus.Query(query);
  }
  EXPECT_EQ(value, std::to_string(kReads)) << prometheus.Log();
  // The scrape is healthy by Prometheus's own account.
  EXPECT_EQ(prometheus.Query(R"(up{job="kelvo"})"), "1") << prometheus.Log();
}

// The push counters say per gateway what the gateways said of each device: one live and one dead
// token on each of today's gateways (the local fakes report tokens starting "dead" as gone).
TEST(Operations, PushCountersFollowWhatEachGatewaySaid) {
  const auto& keys = PushKeys();
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TKelvoTestServer::TOptions options;
  options.FExtraIni = "[Server.Push.GCM]\nServiceAccountFile=" + keys.FServiceAccountFile + "\nFCMURL=" +
                      fcm.BaseUrl() + "\nTokenURL=" + fcm.BaseUrl() + "/token\nCAFile=" + keys.FTlsCert +
                      "\n[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=" + TPushTestKeys::kKeyId +
                      "\nTeamID=" + TPushTestKeys::kTeamId + "\nTopic=" + TPushTestKeys::kTopic +
                      "\nPushURL=" + apns.BaseUrl() + "\nCAFile=" + keys.FTlsCert + "\n";
  TKelvoTestServer server(options);
  for (const auto& [type, token] : std::vector<std::pair<std::string, std::string>>{
           {"android", "fcm-live"}, {"android", "dead-fcm"}, {"ios", std::string(64, 'c')},
           {"ios", "dead" + std::string(60, '0')}})
    ASSERT_EQ(server.Send("POST", "/installations",
                          "{\"deviceType\":\"" + type + "\",\"deviceToken\":\"" + token + "\"}").FStatus,
              201);
  ASSERT_EQ(server.Send("POST", "/push", R"({"data":{"gcm":{"title":"T"},"aps":{"alert":"A"}}})",
                        {MasterHeader()}).FStatus,
            200);
  const std::map<std::string, double> expected = {
      {R"(kelvo_push_delivered_total{gateway="android"})", 1}, {R"(kelvo_push_delivered_total{gateway="ios"})", 1},
      {R"(kelvo_push_failed_total{gateway="android"})", 1},    {R"(kelvo_push_failed_total{gateway="ios"})", 1},
      {R"(kelvo_push_dead_tokens_total{gateway="android"})", 1}, {R"(kelvo_push_dead_tokens_total{gateway="ios"})", 1},
      {"kelvo_push_queue_depth", 0}};
  std::string scrape;
  auto matches = [&] {
    scrape = HttpGet(server.Apache().Url("/metrics"), {MasterHeader()}).FBody;
    for (const auto& [series, value] : expected)
      if (SeriesValue(scrape, series) != value) return false;
    return true;
  };
  bool met = false;
  for (int attempt = 0; attempt < 150 && !(met = matches()); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(met) << scrape;
}

// Several Apache children on a Firebird server, each replaced after a few connections: every
// scrape, whichever child answers it, adds up the counts of all children, including those that
// have exited since.
TEST(Operations, CountersAddUpOverEveryChildIncludingThoseThatExited) {
  TFirebirdServer database;
  ASSERT_TRUE(Listening(database.Port()));
  ASSERT_EQ(database.CreateKelvoDatabase(), 0);
  TApacheServer apache(database.DataSection() + "[Server.Metrics]\nAllowFrom=127.0.0.1\n", 8,
                       "mod_kelvoserver-handler", [](const std::string& dir) {
                         WriteTextFile(dir + "/extra.conf",
                                       "ServerLimit 2\nStartServers 2\nMaxRequestWorkers 16\nMaxSpareThreads 16\n"
                                       "MaxConnectionsPerChild 15\nKeepAlive Off\n");
                       });
  // Requests from several threads at once, so that both children serve some.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        if (HttpGet(apache.Url("/version")).FStatus == 200) ++answered;
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(answered, kThreads * kPerThread);

  const std::string series = R"(kelvo_http_requests_total{resource="Version",method="GET",status="200"})";
  std::set<std::string> children_seen;
  for (int scrape = 0; scrape < 12; ++scrape) {
    const THttpReply reply = HttpGet(apache.Url("/metrics"));
    ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
    EXPECT_EQ(SeriesValue(reply.FBody, series), kThreads * kPerThread) << reply.FBody;
    for (const auto& child : ChildrenOf(reply.FBody)) children_seen.insert(child);
  }
  // 100 connections at 15 per child: children were replaced, and the scrapes saw several.
  EXPECT_GE(children_seen.size(), 2u);
}
