/*
 * Runs the fake FCM or APNs gateway from the node script as a child process and reads back its
 * record of requests. TPushTestKeys::Get makes the TLS certificate and signing keys with openssl
 * once per process. Launch builds a shell command, forks, and polls for the port file the gateway
 * writes once it listens. Stop sends SIGTERM and then SIGKILL, and Start relaunches on the
 * remembered port. Requests rereads the whole JSONL log on every call, so RequestsTo,
 * ConnectionCount and DeliveredTokens each see the record as it stands at that moment.
 */
#include "PushGatewayFakes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// The arguments are pasted into a shell command, so callers quote paths with single quotes; 2>&1
// merges stderr so that the exception carries openssl's own diagnostics.
void RunOpenSsl(const std::string& AArguments) {
  const std::string command = "openssl " + AArguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run openssl");
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("openssl " + AArguments + " failed: " + output);
}

TPushTestKeys::TPushTestKeys() {
  FTlsCert = FDir.File("gateway.crt");
  FTlsKey = FDir.File("gateway.key");
  FRsaKey = FDir.File("service-account.pem");
  FRsaPublic = FDir.File("service-account.pub");
  FServiceAccountFile = FDir.File("service-account.json");
  FEcKey = FDir.File("AuthKey.p8");
  FEcPublic = FDir.File("AuthKey.pub");
  RunOpenSsl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
             "-addext subjectAltName=IP:127.0.0.1 -keyout '" + FTlsKey + "' -out '" + FTlsCert + "'");
  // The RSA key signs the FCM service account's tokens; Launch hands its public half to the
  // gateway in FCM mode.
  RunOpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + FRsaKey + "'");
  RunOpenSsl("pkey -in '" + FRsaKey + "' -pubout -out '" + FRsaPublic + "'");
  // The P-256 key is the .p8 key for APNs; Launch passes its public half in APNs mode.
  RunOpenSsl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + FEcKey + "'");
  RunOpenSsl("pkey -in '" + FEcKey + "' -pubout -out '" + FEcPublic + "'");

  // The service-account JSON embeds the RSA private key as PEM text; its token_uri is under the
  // reserved .invalid domain, which never resolves.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("type"), writer.String("service_account");
  writer.Key("project_id"), writer.String(kProjectId);
  writer.Key("private_key_id"), writer.String("0123456789abcdef");
  writer.Key("private_key"), writer.String(ReadTextFile(FRsaKey));
  writer.Key("client_email"), writer.String(kClientEmail);
  writer.Key("token_uri"), writer.String("https://oauth2.invalid/token");
  writer.EndObject();
  WriteTextFile(FServiceAccountFile, buffer.GetString());
}

// A function-local static is built on the first call and initialised thread-safely; if openssl
// throws, it stays unbuilt and the next call tries again.
const TPushTestKeys& TPushTestKeys::Get() {
  static const TPushTestKeys keys;
  return keys;
}

// Port 0 lets the gateway pick a free port, and Launch stores the port it reports.
TFakePushGateway::TFakePushGateway(TMode AMode, const std::string& AExtraArguments)
    : FMode(AMode), FExtraArguments(AExtraArguments) {
  Launch(0);
}

void TFakePushGateway::Start() {
  // A running gateway is left as it is; after Stop, FPort still holds the old port.
  if (FPid > 0) return;
  // The same port, as a gateway that comes back after an outage; the record goes on.
  for (int attempt = 0;; ++attempt) {
    // Launch throws when the gateway exits or never reports its port; up to 51 attempts with 100
    // ms between them, and then the last error is rethrown.
    try {
      Launch(FPort);
      return;
    } catch (const std::runtime_error&) {
      // The old socket may linger a moment.
      if (attempt >= 50) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void TFakePushGateway::Launch(int APort) {
  const TPushTestKeys& keys = TPushTestKeys::Get();
  const bool fcm = FMode == TMode::Fcm;
  const std::string port_file = FDir.File("port");
  // Removes the previous launch's port file so that the wait below only sees this launch's file.
  std::filesystem::remove(port_file);
  // exec replaces the shell with node, so FPid is the gateway's own PID and Stop's signals reach
  // it; stderr goes to a file that is quoted when the gateway exits early.
  std::string command = "exec node '" + std::string(KELVO_SOURCE_DIR) + "/tools/push-gateways/fake-gateways.js'" +
                        " --mode " + (fcm ? "fcm" : "apns") + " --cert '" + keys.FTlsCert + "' --key '" + keys.FTlsKey +
                        "' --public-key '" + (fcm ? keys.FRsaPublic : keys.FEcPublic) + "' --log '" +
                        FDir.File("requests.jsonl") + "' --port-file '" + port_file + "' --port " + std::to_string(APort);
  command += fcm ? std::string(" --client-email ") + TPushTestKeys::kClientEmail
                 : std::string(" --key-id ") + TPushTestKeys::kKeyId + " --team-id " + TPushTestKeys::kTeamId +
                       " --topic " + TPushTestKeys::kTopic;
  command += " " + FExtraArguments + " 2>'" + FDir.File("stderr") + "'";

  // Taken before fork so that the child can check that its parent is still the test process.
  const pid_t test_process = ::getpid();
  FPid = ::fork();
  if (FPid < 0) throw std::runtime_error("cannot fork for the gateway");
  if (FPid == 0) {
    // The gateway must not outlive a test process that is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the child was already reparented and the death signal
    // would never come, so it exits with 126.
    if (::getppid() != test_process) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls 200 times at 50 ms, about 10 seconds in all.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (std::filesystem::exists(port_file)) {
      FPort = std::stoi(ReadTextFile(port_file));
      return;
    }
    int status = 0;
    // With WNOHANG, waitpid returns FPid only once the child has exited, and this also reaps it;
    // resetting FPid makes the destructor's Stop do nothing.
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      throw std::runtime_error("fake gateway exited: " + ReadTextFile(FDir.File("stderr")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Kills the gateway that never reported, so that no process outlives the failed start.
  Stop();
  throw std::runtime_error("fake gateway did not start listening");
}

TFakePushGateway::~TFakePushGateway() { Stop(); }

void TFakePushGateway::Stop() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  // Waits about 2 seconds (100 × 20 ms) after SIGTERM before SIGKILL; the blocking waitpid reaps
  // the child on that path as well.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

std::vector<rapidjson::Document> TFakePushGateway::Requests() const {
  std::vector<rapidjson::Document> requests;
  // A missing log gives an empty vector; any line that is not valid JSON throws.
  std::ifstream log(FDir.File("requests.jsonl"));
  std::string line;
  while (std::getline(log, line)) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    if (document.HasParseError()) throw std::runtime_error("unreadable gateway record: " + line);
    requests.push_back(std::move(document));
  }
  return requests;
}

std::vector<rapidjson::Document> TFakePushGateway::RequestsTo(const std::string& APath) const {
  std::vector<rapidjson::Document> matching;
  for (auto& request : Requests())
    if (APath == request["path"].GetString()) matching.push_back(std::move(request));
  return matching;
}

size_t TFakePushGateway::ConnectionCount() const {
  std::set<int> connections;
  // Counts distinct connection ids, e.g. records on connections 1, 1 and 2 give 2.
  for (const auto& request : Requests()) connections.insert(request["connection"].GetInt());
  return connections.size();
}

// Only replies with status 200 count. For APNs the token is the last path segment, e.g. "/x/abc"
// gives "abc". For FCM the requests to "/token" are skipped and the token is read from
// message.token in the request body.
std::multiset<std::string> DeliveredTokens(const TFakePushGateway& AGateway) {
  const bool fcm = AGateway.Mode() == TFakePushGateway::TMode::Fcm;
  std::multiset<std::string> tokens;
  for (const auto& request : AGateway.Requests()) {
    if (request["status"].GetInt() != 200) continue;
    const std::string path = request["path"].GetString();
    if (!fcm) {
      tokens.insert(path.substr(path.rfind('/') + 1));
    } else if (path != "/token") {
      rapidjson::Document body;
      body.Parse(request["body"].GetString());
      tokens.insert(body["message"]["token"].GetString());
    }
  }
  return tokens;
}
