// A small edge-module host: resources written in C++ behind the server's "http" protocol. It
// listens on one address, reads each POSTed edge payload, runs the resource named by the first
// segment of the payload's path, and answers with an edge payload. Connections are kept open
// (HTTP/1.1 keep-alive), one thread per connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edge/store/KelvoHosting.EdgePayload.h"

/// What a resource sees of a forwarded call.
struct TEdgeCall {
  IEdgeRequestPtr FRequest;
  std::string FContentType;  // empty without content
  TEdgeBytes FContent;
  bool FHasContent = false;
};

/// What a resource answers.
struct TEdgeAnswer {
  int FStatusCode = 200;
  std::string FStatusText = "OK";
  bool FHasContent = false;
  std::string FContentType;
  TEdgeBytes FContent;
  /// Sent as the HTTP body instead of a payload (a broken module, for tests).
  bool FRawHTTPBody = false;
};

using TEdgeResourceHandler = std::function<TEdgeAnswer(const TEdgeCall&)>;

class TEdgeHost {
 public:
  /// Largest HTTP request accepted (headers and body).
  static constexpr size_t kMaxRequestBytes = 64 * 1024 * 1024;

  /// Resources are added before `Start`.
  void AddResource(const std::string& AName, TEdgeResourceHandler AHandler) { FResources[AName] = std::move(AHandler); }
  std::vector<std::string> ResourceNames() const;

  /// Listens on `AAddress`:`APort` (0: a free port); returns the port.
  /// @throws std::runtime_error when it cannot listen.
  int Start(const std::string& AAddress, int APort);
  /// Stops listening and waits for the connections to end.
  void Stop();

  /// The answer to one payload (exposed for tests): a bad payload answers 400 with the reason.
  TEdgeAnswer Dispatch(const std::string& APayload) const;
  static std::string AnswerPayload(const TEdgeAnswer& AAnswer);

 private:
  void AcceptLoop();
  void Serve(int ASocket);

  std::map<std::string, TEdgeResourceHandler> FResources;
  int FListener = -1;
  std::atomic<bool> FStopping{false};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<std::thread> FConnections;
  std::vector<int> FSockets;
};
