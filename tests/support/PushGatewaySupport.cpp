/*
 * Makes a small certificate set with openssl shell commands and runs the python gateway script as
 * a child process. TTestCertificates writes a CA, a server certificate for localhost signed by it,
 * a client certificate with an encrypted key signed by it, and a self-signed stranger certificate.
 * TLocalPushGateway passes those paths to the script, waits on a pipe for it to print "ready", and
 * reads its JSONL records from its own temporary directory. The destructor stops the child before
 * that directory is removed.
 */
#include "PushGatewaySupport.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Output is discarded; a nonzero shell status throws with the failing command text.
void Run(const std::string& command) {
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

TTestCertificates::TTestCertificates() {
  const std::string d = FDir.Path();
  ::chmod(d.c_str(), 0755);  // the server's user reads the client certificate
  // The spaces on both sides let the value be spliced between other arguments.
  const std::string days = " -days 2 ";
  Run("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem" + days +
      "-subj '/CN=Kelvo Test CA'");
  // The server certificate is signed by the CA with subjectAltName DNS:localhost, matching the
  // host in Url; -CAcreateserial writes the serial file that later signings reuse.
  Run("cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'"
      " && printf 'subjectAltName=DNS:localhost\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem" + days +
      "-extfile server.ext");
  // Without -nodes the client key is encrypted with kClientKeyPassword; client.pem holds the
  // certificate followed by the key.
  Run("cd '" + d + "' && openssl req -newkey rsa:2048 -keyout client.key -passout pass:" + kClientKeyPassword +
      " -out client.csr -subj '/CN=Kelvo Test Client'"
      " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.crt" + days +
      " && cat client.crt client.key > client.pem");
  // Self-signed, so a gateway that trusts only ca.pem rejects it.
  Run("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.crt" + days +
      "-subj '/CN=Stranger' && cat stranger.crt stranger.key > stranger.pem");
  // Makes the files readable by other users, such as the server's user.
  for (const char* file : {"ca.pem", "server.pem", "server.key", "client.pem", "stranger.pem"})
    ::chmod(FDir.File(file).c_str(), 0644);
}

TLocalPushGateway::TLocalPushGateway(TKind kind, const TTestCertificates& certs, int status, const std::string& reply) {
  FPort = FreeLoopbackPort();
  const std::string script = std::string(KELVO_SOURCE_DIR) + "/tests/support/push_gateways.py";
  std::vector<std::string> args = {"python3",   script,  kind == Android ? "android" : "ios",
                                   "--port",    std::to_string(FPort),
                                   "--cert",    certs.ServerCert(),
                                   "--key",     certs.ServerKey(),
                                   "--record",  FDir.File("records.jsonl"),
                                   "--ca",      certs.CA(),
                                   "--status",  std::to_string(status)};
  // With an empty reply the option is left out, so the script uses its own default answer.
  if (!reply.empty()) args.insert(args.end(), {"--reply", reply});
  // The child's stdout goes to the write end, and the parent reads the readiness line from the
  // read end.
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t test_process = ::getpid();
  FPid = ::fork();
  if (FPid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already died before prctl, no death signal would come, so the child exits with
    // 126.
    if (::getppid() != test_process) ::_exit(126);
    ::dup2(ready[1], STDOUT_FILENO);
    ::close(ready[0]);
    std::vector<char*> argv;
    // string::data() is non-const from C++17 on; argv points into the child's own copy of args.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  // "ready" once it listens; nothing (EOF) when it failed. Bounded by the gateway's own start.
  char buffer[16] = {};
  // A single read of at most 15 bytes; the zeroed buffer keeps the text terminated.
  const ssize_t got = ::read(ready[0], buffer, sizeof buffer - 1);
  ::close(ready[0]);
  // rfind with position 0 tests whether the output starts with "ready".
  if (got <= 0 || std::string(buffer).rfind("ready", 0) != 0) {
    Stop();
    throw std::runtime_error("the local push gateway did not start");
  }
}

TLocalPushGateway::~TLocalPushGateway() { Stop(); }

// Blocks until the child exits after SIGTERM; there is no escalation to SIGKILL.
void TLocalPushGateway::Stop() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

std::string TLocalPushGateway::Url() const { return "https://localhost:" + std::to_string(FPort) + "/send"; }

std::vector<rapidjson::Document> TLocalPushGateway::Records() const {
  std::vector<rapidjson::Document> records;
  std::ifstream in(FDir.File("records.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document record;
    // Lines that fail to parse are skipped rather than reported.
    record.Parse(line.c_str(), line.size());
    if (!record.HasParseError()) records.push_back(std::move(record));
  }
  return records;
}

// Polls every 50 ms. Once the deadline passes it returns whatever exists, possibly fewer than
// count records, so callers must check the size.
std::vector<rapidjson::Document> TLocalPushGateway::WaitForRecords(size_t count, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto records = Records();
    if (records.size() >= count || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
