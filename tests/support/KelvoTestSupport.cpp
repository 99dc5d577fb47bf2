/*
 * Shared test helpers: temporary directories deleted with their contents, whole-file text I/O,
 * HTTP exchanges through libcurl with headers stored under lowercase names, a raw-socket status
 * probe, free-port lookup, a real Apache run as a child process, and an MD5 hex digest.
 * TApacheServer picks a port, writes the INI, runs the before-start callback, generates httpd.conf
 * with apache-conf.sh, forks and execs Apache, then polls with HttpGet until it answers. Stop
 * sends SIGTERM and falls back to SIGKILL after about 10 s; the destructor calls it.
 */
#include "KelvoTestSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

TTempDir::TTempDir() {
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the path it created.
  char pattern[] = "/tmp/kelvotest.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
  // mkdtemp creates the directory with mode 0700; widening it to 0755 lets other processes, such
  // as the server children, read and enter it.
  std::filesystem::permissions(FPath, std::filesystem::perms(0755));
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload makes failures silent, so the destructor never throws.
  std::filesystem::remove_all(FPath, ec);
}

void WriteTextFile(const std::string& file_name, const std::string& text) {
  // Binary and truncating: the text is written byte for byte over any earlier content.
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadTextFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool THttpReply::HasHeader(const std::string& name) const {
  std::string lower = name;
  // Lowercased to match the keys CollectHeader stores.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return FHeaders.count(lower) > 0;
}

std::string THttpReply::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = FHeaders.find(lower);
  return it == FHeaders.end() ? std::string() : it->second;
}

namespace {

// libcurl treats a return smaller than size * count as an error and aborts the transfer, so all
// bytes are always accepted.
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers.
size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  auto* headers = static_cast<std::map<std::string, std::string>*>(target);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    // Surrounding blanks and the line end are trimmed: "Content-Type:  text/html\r\n" is stored as
    // "content-type" = "text/html"; a repeated name keeps only its last value.
    const auto last = value.find_last_not_of(" \t\r\n");
    (*headers)[name] = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply (after 100 Continue) starts over
  }
  return size * count;
}

struct TChunkedSource {
  const std::string* FBody;
  size_t FOffset = 0;
};

// Returning 0 tells libcurl the upload is complete.
size_t ReadChunk(char* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<TChunkedSource*>(source);
  // Small pieces, so the server really sees several chunks.
  const size_t n = std::min({size * count, s->FBody->size() - s->FOffset, size_t(1000)});
  std::copy_n(s->FBody->data() + s->FOffset, n, buffer);
  s->FOffset += n;
  return n;
}

}  // namespace

THttpReply HttpExchange(const THttpRequest& request) {
  // A function-local static, so libcurl's global set-up runs once even when requests come from
  // several threads.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  THttpReply reply;
  curl_slist* headers = nullptr;
  for (const auto& h : request.FHeaders) headers = curl_slist_append(headers, h.c_str());
  TChunkedSource source{&request.FBody};
  curl_easy_setopt(curl, CURLOPT_URL, request.FUrl.c_str());
  // Keeps libcurl from using signals for its time-outs, so requests may run on any thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 60 s for the whole transfer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (request.FMethod == "HEAD") {
    // HEAD goes through NOBODY so libcurl does not wait for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.FMethod.c_str());
  }
  if (request.FChunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    // Set again after UPLOAD, so the request keeps the given method rather than the PUT that an
    // upload implies.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.FMethod.c_str());
  } else if (!request.FBody.empty()) {
    // libcurl reads the caller's buffer rather than copying it; the request outlives
    // curl_easy_perform, so the pointer stays valid.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.FBody.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.FBody.size()));
  }
  if (request.FPathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // An empty "Expect:" header stops libcurl from sending Expect: 100-continue and waiting for it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.FBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.FHeaders);
  const CURLcode rc = curl_easy_perform(curl);
  // The status stays 0 when no response line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.FStatus);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only a failure with no status at all throws; a transfer that breaks after the status arrived
  // returns the partial reply.
  if (rc != CURLE_OK && reply.FStatus == 0)
    throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  return reply;
}

THttpReply HttpGet(const std::string& url, const std::vector<std::string>& headers) {
  THttpRequest request;
  request.FUrl = url;
  request.FHeaders = headers;
  return HttpExchange(request);
}

// Sends the bytes exactly as given, without libcurl, and returns the status code, or 0 when
// connecting, sending or reading fails.
long RawHttpStatus(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Both send and receive are bounded at 10 s, so a silent server cannot hang the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    // The status line is all that is needed; a bounded number of reads gets it.
    for (int reads = 0; reads < 16 && reply.find("\r\n") == std::string::npos; ++reads) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 404 Not Found"
  if (reply.rfind("HTTP/", 0) != 0 || reply.size() < 12) return 0;
  // The code begins at offset 9: "HTTP/1.1 404 Not Found" gives 404; the check above requires at
  // least 12 characters.
  return std::strtol(reply.c_str() + 9, nullptr, 10);
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TApacheServer::TApacheServer(const std::string& ini_text, int threads, const std::string& handler,
                             const TBeforeStart& before_start) {
  FPort = FreeLoopbackPort();
  WriteTextFile(FDir.File("kelvoserver.ini"), ini_text);
  // The "firebird" directory serves Apache's children as Firebird's lock and temporary directory.
  std::filesystem::create_directories(FDir.File("firebird"));
  if (before_start) before_start(FDir.Path());
  const std::string conf_cmd = std::string(KELVO_SOURCE_DIR) + "/scripts/apache-conf.sh '" + FDir.Path() +
                               "' " + std::to_string(FPort) + " '" + KELVO_MODULE_PATH + "' " +
                               std::to_string(threads) + " '" + handler + "'";
  // The script is expected to write httpd.conf into the run directory, which the child then loads.
  if (std::system(conf_cmd.c_str()) != 0) throw std::runtime_error("apache-conf.sh failed");

  const std::string conf = FDir.File("httpd.conf");
  const std::string lock = FDir.File("firebird");
  const pid_t test_process = ::getpid();
  FPid = ::fork();
  if (FPid == 0) {
    // When the test process dies without running its destructors (a test runner's timeout
    // kills it), Apache must not outlive it: it gets SIGTERM, its usual stop signal. The signal
    // follows the forking thread, which is the test's own; and a parent that died before this
    // line would never send it, hence the check.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != test_process) ::_exit(126);
    ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
    ::setenv("FIREBIRD_TMP", lock.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::execl(APACHE2_BINARY, APACHE2_BINARY, "-f", conf.c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait (bounded) until the module answers.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = 0;
    // A child that has already exited ends the wait at once, and the error log goes into the
    // exception.
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      throw std::runtime_error("apache2 exited at start-up: " + ErrorLog());
    }
    try {
      // Any HTTP status counts as an answer, because HttpExchange throws only when no status
      // arrives; 200 tries 50 ms apart give about 10 s.
      HttpGet(Url("/"));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The child is stopped before throwing, so a server that never answered does not keep running.
  Stop();
  throw std::runtime_error("apache2 did not answer: " + ErrorLog());
}

TApacheServer::~TApacheServer() { Stop(); }

void TApacheServer::Stop() {
  // A negative or zero PID means there is nothing to stop, which makes Stop safe to call
  // repeatedly.
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  // 200 checks 50 ms apart, about 10 s, before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

std::string TApacheServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

std::string TApacheServer::ErrorLog() const { return ReadTextFile(FDir.File("logs/error.log")); }

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // length becomes the digest size in bytes, 16 for MD5.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two lowercase hex digits, high nibble first: 0x3f becomes "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}
