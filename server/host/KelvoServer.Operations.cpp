#include "host/KelvoServer.Operations.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "api/KelvoServerAPI.JSON.h"
#include "data/access/KelvoData.FBServices.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.Metrics.h"
#include "host/KelvoServer.Module.h"
#include "push/store/KelvoServer.PushDAO.h"
#include "push/store/KelvoServer.PushQueue.h"

namespace {

// How long /ready waits for the database before it calls the server not ready.
constexpr auto kDatabaseAnswerTime = std::chrono::seconds(1);

// --- addresses ---------------------------------------------------------------------------------

struct TAddress {
  int FFamily = 0;  // AF_INET or AF_INET6
  unsigned char FBytes[16] = {};
};

bool ParseAddress(const std::string& text, TAddress& out) {
  if (::inet_pton(AF_INET, text.c_str(), out.FBytes) == 1) {
    out.FFamily = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.FBytes) != 1) return false;
  out.FFamily = AF_INET6;
  // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.FBytes, kMapped, 12) == 0) {
    std::memmove(out.FBytes, out.FBytes + 12, 4);
    out.FFamily = AF_INET;
  }
  return true;
}

bool InNetwork(const TAddress& address, const std::string& entry) {
  const auto slash = entry.find('/');
  TAddress network;
  if (!ParseAddress(entry.substr(0, slash), network) || network.FFamily != address.FFamily) return false;
  const int width = address.FFamily == AF_INET ? 32 : 128;
  int prefix = width;
  if (slash != std::string::npos) {
    try {
      size_t used = 0;
      prefix = std::stoi(entry.substr(slash + 1), &used);
      if (used != entry.size() - slash - 1 || prefix < 0 || prefix > width) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  for (int bit = 0; bit < prefix; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((address.FBytes[bit / 8] & mask) != (network.FBytes[bit / 8] & mask)) return false;
  }
  return true;
}

// --- replies -----------------------------------------------------------------------------------

void Reply(TWebvaneResponse& response, int status, const std::string& content_type, std::string body) {
  response = TWebvaneResponse();
  response.FStatusCode = status;
  response.FContentType = content_type;
  // A load balancer or a scraper must see the state of now, never a cached one.
  response.SetCustomHeader("Cache-Control", "no-store");
  response.FContentStream = std::make_unique<std::istringstream>(std::move(body));
}

// The server's one error format: {"error": ..., "description": ...}.
void ReplyError(TWebvaneResponse& response, int status, const std::string& error, const std::string& description) {
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "error", error, body.GetAllocator());
  if (!description.empty()) AddMember(body, "description", description, body.GetAllocator());
  Reply(response, status, "application/json", JSONToText(body));
}

void ReplyStatus(TWebvaneResponse& response, const char* status) {
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "status", status, body.GetAllocator());
  Reply(response, 200, "application/json", JSONToText(body));
}

// --- readiness ---------------------------------------------------------------------------------

// Whether the database answers, and with this server's schema, within the answer time. The
// check runs on a thread of its own, so that a database that hangs holds that thread and not
// the load balancer's request; while such a check still waits, no other one starts.
std::string DatabaseProblem() {
  static std::atomic<bool> checking{false};
  if (checking.exchange(true))
    return "the database did not answer within 1 s (an earlier check still waits for it)";
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  std::thread([answer] {
    std::string problem;
    try {
      auto connection = TServerAPIHelpers::CreateConnection();
      std::string message;
      if (!TServerAPIHelpers::CheckDBVersion(connection.get(), message)) problem = message;
    } catch (const std::exception& e) {
      problem = std::string("the database cannot be reached: ") + e.what();
    }
    checking = false;
    answer->set_value(problem);
  }).detach();
  if (result.wait_for(kDatabaseAnswerTime) != std::future_status::ready)
    return "the database did not answer within 1 s";
  return result.get();
}

std::vector<std::string> ReadinessProblems() {
  std::vector<std::string> problems;
  const std::string startup = KelvoStartupProblem();
  if (!startup.empty()) {
    problems.push_back(startup);
    return problems;  // nothing else is set up
  }
  const std::string database = DatabaseProblem();
  if (!database.empty()) problems.push_back(database);
  if (!TPushQueue::Instance().Serving()) problems.push_back("push delivery does not run");
  return problems;
}

void AnswerReady(TWebvaneResponse& response) {
  const std::vector<std::string> problems = ReadinessProblems();
  if (problems.empty()) return ReplyStatus(response, "ready");
  std::string description;
  for (const auto& problem : problems) description += (description.empty() ? "" : "; ") + problem;
  ReplyError(response, 503, "Not Ready", description);
}

// --- metrics -----------------------------------------------------------------------------------

// The master secret, in the server's own header or as a bearer token (what a scraper sends).
bool HasMasterSecret(const TWebvaneRequest& request) {
  const std::string& secret = KelvoConfig().FServerKeys.FMasterSecret;
  if (secret.empty()) return false;
  if (request.GetHeader("X-Vantrel-Master-Secret") == secret) return true;
  return request.GetHeader("Authorization") == "Bearer " + secret;
}

// What only the database knows: the push queue as every process sees it.
std::vector<TKelvoScrapeGauge> DatabaseGauges() {
  try {
    auto connection = TServerAPIHelpers::CreateConnection();
    const TPushDAO::TQueueState queue = TPushDAO(connection.get()).QueueState();
    return {{"kelvo_push_queue_depth", {}, static_cast<double>(queue.FDepth)},
            {"kelvo_push_queue_oldest_age_seconds", {}, static_cast<double>(queue.FOldestAgeSeconds)}};
  } catch (const std::exception&) {
    return {};  // the database is /ready's to report; the counters are still worth reading
  }
}

void AnswerMetrics(const TWebvaneRequest& request, TWebvaneResponse& response) {
  if (!HasMasterSecret(request) &&
      !AddressAllowed(request.FClientAddress, KelvoSettings<TMetricsSettings>().FAllowFrom))
    return ReplyError(response, 403, "Forbidden",
                      "The metrics are read with the master secret (X-Vantrel-Master-Secret, or Authorization: Bearer) "
                      "or from an address listed in [Server.Metrics] AllowFrom");
  Reply(response, 200, KelvoMetrics::kContentType, KelvoMetrics::RenderText(DatabaseGauges()));
}

// --- backup ------------------------------------------------------------------------------------

// An embedded database is open in this process alone, so no other process can back it up while
// the server serves: the server runs Firebird's backup service itself, into a file beside the
// database (a directory the server's user may write), and sends that file. The file is removed
// as soon as it is open, so that neither a finished nor a broken transfer leaves it behind.
void AnswerBackup(const TWebvaneRequest& request, TWebvaneResponse& response) {
  if (!HasMasterSecret(request))
    return ReplyError(response, 403, "Forbidden", "A backup is read with the master secret (X-Vantrel-Master-Secret)");
  const TFBConnectParams params = KelvoDatabaseParams(KelvoConfig());
  if (!params.FEmbedded)
    return ReplyError(response, 409, "Conflict",
                      "The database is on a Firebird server: back it up with kelvo-setup --backup, which asks that "
                      "server directly");
  std::string file = params.FConnectString + ".backup-XXXXXX";
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return ReplyError(response, 500, "Error", "Cannot make a file for the backup beside " + params.FConnectString);
  ::close(fd);
  std::unique_ptr<std::ifstream> stream;
  try {
    FBBackupDatabase(params, file);
    stream = std::make_unique<std::ifstream>(file, std::ios::binary);
  } catch (const std::exception& e) {
    ::unlink(file.c_str());
    return ReplyError(response, 500, "Error", std::string("The backup failed: ") + e.what());
  }
  ::unlink(file.c_str());
  if (!*stream) return ReplyError(response, 500, "Error", "The backup file could not be read");
  response = TWebvaneResponse();
  response.FStatusCode = 200;
  response.FContentType = "application/octet-stream";
  response.SetCustomHeader("Cache-Control", "no-store");
  response.SetCustomHeader("Content-Disposition", "attachment; filename=\"kelvoserver.fbk\"");
  response.FContentStream = std::move(stream);
}

std::string MethodLabel(const std::string& method) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
  for (const char* known : kMethods)
    if (method == known) return method;
  return "other";  // a made-up method makes no series of its own
}

}  // namespace

TMetricsSettings TMetricsSettings::Read(const TIniFile& ini) {
  TMetricsSettings settings;
  std::string list = ReadSettingText(ini, "Server.Metrics", "AllowFrom", "");
  for (char& c : list)
    if (c == ',' || c == ';' || c == '\t') c = ' ';
  std::istringstream words(list);
  for (std::string word; words >> word;) settings.FAllowFrom.push_back(word);
  return settings;
}

bool AddressAllowed(const std::string& address, const std::vector<std::string>& allowed) {
  TAddress client;
  if (!ParseAddress(address, client)) return false;
  for (const auto& entry : allowed)
    if (InNetwork(client, entry)) return true;
  return false;
}

bool KelvoAnswerOperations(const TWebvaneRequest& request, TWebvaneResponse& response) {
  const std::string& path = request.FPathInfo;
  if (path != "/health" && path != "/ready" && path != "/metrics" && path != "/backup") return false;
  // A backup is work, not a look: HEAD would make one only to throw it away.
  const bool head_allowed = path != "/backup";
  if (request.FMethod != "GET" && !(head_allowed && request.FMethod == "HEAD")) {
    ReplyError(response, 405, "Method Not Allowed", path + (head_allowed ? " answers GET and HEAD only" : " answers GET only"));
    response.SetCustomHeader("Allow", head_allowed ? "GET, HEAD" : "GET");
    return true;
  }
  if (path == "/health") ReplyStatus(response, "ok");
  else if (path == "/ready") AnswerReady(response);
  else if (path == "/metrics") AnswerMetrics(request, response);
  else AnswerBackup(request, response);
  return true;
}

void KelvoCountRequest(const TWebvaneRequest& request, const TWebvaneResponse& response, double seconds) {
  const std::string resource = response.FResourceName.empty() ? "none" : response.FResourceName;
  KelvoCount("kelvo_http_requests_total", {{"resource", resource},
                                           {"method", MethodLabel(request.FMethod)},
                                           {"status", std::to_string(response.FStatusCode)}});
  KelvoObserveSeconds("kelvo_http_request_duration_seconds", {{"resource", resource}}, seconds);
}
