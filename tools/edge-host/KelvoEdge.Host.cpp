/*
 * Serves edge payloads over HTTP/1.1. Start binds and listens, then an accept thread starts one
 * thread per connection. Each thread reads requests with TConnectionReader, passes every POST body
 * through Dispatch to the resource named by the path's first segment, and wraps the answer with
 * AnswerPayload. FLock guards the lists of open sockets and connection threads, which AcceptLoop
 * fills and Serve prunes. Stop sets FStopping, closes the listener, joins the accept thread, shuts
 * down the open sockets so blocked reads return, and joins the connection threads.
 */
#include "KelvoEdge.Host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. An error or a zero-byte send returns false.
bool SendAll(int ASocket, const std::string& AData) {
  size_t sent = 0;
  while (sent < AData.size()) {
    const ssize_t n = ::send(ASocket, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Carries ADetail as plain-text content, so the caller sees the reason behind a 400, 404 or 500.
TEdgeAnswer Failure(int AStatus, const std::string& AText, const std::string& ADetail) {
  TEdgeAnswer answer;
  answer.FStatusCode = AStatus;
  answer.FStatusText = AText;
  answer.FHasContent = true;
  answer.FContentType = "text/plain";
  answer.FContent = ADetail;
  return answer;
}

// One HTTP request read from a connection: false when the peer closed it or sent nonsense.
struct THTTPRequest {
  std::string FMethod;
  std::string FBody;
  bool FKeepAlive = true;
};

class TConnectionReader {
 public:
  explicit TConnectionReader(int ASocket) : FSocket(ASocket) {}

  // Bytes past this request stay in FBuffer for the next call, so pipelined keep-alive requests
  // are read in turn.
  bool Next(THTTPRequest& ARequest) {
    size_t header_end;
    while ((header_end = FBuffer.find("\r\n\r\n")) == std::string::npos) {
      // Gives up when 64 KiB arrive without a blank line, or when the peer closes or fails.
      if (FBuffer.size() > 64 * 1024 || !Fill()) return false;
    }
    const std::string head = FBuffer.substr(0, header_end);
    FBuffer.erase(0, header_end + 4);
    std::istringstream lines(head);
    std::string line, version;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> ARequest.FMethod;
    std::string target;
    first >> target >> version;
    // HTTP/1.1 defaults to keep-alive; 1.0 or a missing version defaults to close. A Connection
    // header below overrides either.
    ARequest.FKeepAlive = version.find("1.1") != std::string::npos;
    size_t length = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = Lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") {
        // At most ten plain digits keeps stoull from throwing. Signs, spaces and empty values end
        // the connection: "123" passes, "+5" and "12a" do not.
        if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
          return false;
        length = std::stoull(value);
        // A body above the limit is refused before any of it is buffered.
        if (length > TEdgeHost::kMaxRequestBytes) return false;
      } else if (name == "connection") {
        ARequest.FKeepAlive = Lower(value) != "close";
      } else if (name == "transfer-encoding") {
        return false;  // the server sends a length; anything else is not ours to read
      }
    }
    // Without Content-Length the length stays 0 and the body is empty.
    while (FBuffer.size() < length)
      if (!Fill()) return false;
    ARequest.FBody = FBuffer.substr(0, length);
    FBuffer.erase(0, length);
    return true;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    FBuffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int FSocket;
  std::string FBuffer;
};

// The exact Content-Length keeps replies framed on a kept-alive connection.
std::string HTTPReply(int AStatus, const char* AReason, const std::string& ABody, bool AKeepAlive) {
  std::string reply = "HTTP/1.1 " + std::to_string(AStatus) + " " + AReason + "\r\n";
  reply += "Content-Type: application/octet-stream\r\n";
  reply += "Content-Length: " + std::to_string(ABody.size()) + "\r\n";
  reply += AKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return reply + ABody;
}

}  // namespace

std::vector<std::string> TEdgeHost::ResourceNames() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : FResources) names.push_back(name);
  return names;
}

// A raw answer bypasses the writer. Otherwise the response line is written first, and content only
// when FHasContent is set.
std::string TEdgeHost::AnswerPayload(const TEdgeAnswer& AAnswer) {
  if (AAnswer.FRawHTTPBody) return AAnswer.FContent;
  std::stringstream payload;
  auto writer = TEdgeReaderWriterFactory::Instance().CreateResponseWriter(payload);
  writer->WriteResponse(TEdgeResponse(AAnswer.FStatusCode, AAnswer.FStatusText));
  if (AAnswer.FHasContent) writer->WriteContentBytes(AAnswer.FContentType, AAnswer.FContent);
  return payload.str();
}

// Parse errors become 400 before any resource runs, and std::exception from a handler becomes 500,
// so a failing handler still yields an answer.
TEdgeAnswer TEdgeHost::Dispatch(const std::string& APayload) const {
  TEdgeCall call;
  try {
    std::stringstream payload(APayload);
    auto reader = TEdgeReaderWriterFactory::Instance().CreateRequestReader(payload);
    call.FRequest = reader->ReadRequest();
    int length = 0;
    call.FHasContent = reader->ReadContentInfo(call.FContentType, length);
    if (call.FHasContent) reader->ReadContentBytes(length, call.FContent);
  } catch (const EEdgeError& e) {
    return Failure(400, "Bad Request", e.what());
  }
  // The resource is the first segment of the path; the rest belongs to it.
  const std::string path = call.FRequest->Path();
  // For "echo/a/b" the name is "echo". A path without '/' is used whole.
  const std::string name = path.substr(0, path.find('/'));
  const auto it = FResources.find(name);
  if (it == FResources.end()) return Failure(404, "Not Found", "Resource not found: " + name);
  try {
    return it->second(call);
  } catch (const std::exception& e) {
    return Failure(500, "Internal Server Error", e.what());
  }
}

int TEdgeHost::Start(const std::string& AAddress, int APort) {
  FListener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FListener < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // SO_REUSEADDR lets a restarted host bind a port still in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(APort));
  if (::inet_pton(AF_INET, AAddress.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + AAddress);
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListener, 64) != 0)
    throw std::runtime_error("cannot listen on " + AAddress + ":" + std::to_string(APort) + ": " +
                             std::strerror(errno));
  // Reads the bound address back, so port 0 returns the port the kernel chose.
  socklen_t size = sizeof address;
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return ntohs(address.sin_port);
}

void TEdgeHost::AcceptLoop() {
  while (!FStopping) {
    // Stop's shutdown of the listener makes accept fail, and FStopping then ends the loop. Other
    // failures are retried.
    const int client = ::accept(FListener, nullptr, nullptr);
    if (client < 0) {
      if (FStopping) break;
      continue;
    }
    const int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard<std::mutex> guard(FLock);
    FSockets.push_back(client);
    FConnections.emplace_back([this, client] { Serve(client); });
  }
}

void TEdgeHost::Serve(int ASocket) {
  TConnectionReader reader(ASocket);
  THTTPRequest request;
  // FStopping is checked only between requests. A thread blocked in recv wakes when Stop shuts its
  // socket down.
  while (!FStopping && reader.Next(request)) {
    std::string reply;
    if (request.FMethod != "POST") {
      reply = HTTPReply(405, "Method Not Allowed", "", request.FKeepAlive);
    } else {
      // HTTP always says 200 here; the resource's own status travels inside the edge payload.
      reply = HTTPReply(200, "OK", AnswerPayload(Dispatch(request.FBody)), request.FKeepAlive);
    }
    if (!SendAll(ASocket, reply) || !request.FKeepAlive) break;
  }
  std::lock_guard<std::mutex> guard(FLock);
  // Close happens while still under the lock, so Stop cannot shut down a descriptor number the
  // kernel has already reused.
  FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), ASocket), FSockets.end());
  ::close(ASocket);
}

void TEdgeHost::Stop() {
  FStopping = true;
  if (FListener >= 0) {
    ::shutdown(FListener, SHUT_RDWR);
    ::close(FListener);
  }
  // Joining first means no connection thread is added after the swap below.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (int socket : FSockets) ::shutdown(socket, SHUT_RDWR);
    // Threads are joined outside FLock, because each Serve needs that lock to remove its socket.
    connections.swap(FConnections);
  }
  for (auto& connection : connections) connection.join();
}
