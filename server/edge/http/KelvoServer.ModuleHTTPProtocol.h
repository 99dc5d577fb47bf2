// The built-in protocol "http": a forwarded request travels to the edge module as an edge payload
// in the body of an HTTP POST, and the module's answer comes back as an edge payload in the
// reply's body.
//
// Properties of a module ("protocolprops"): "host" and "port" of the module's HTTP server
// (required), "path" (default "/"), and the time-outs "connecttimeout" (default 5000) and
// "timeout" (the whole exchange, default 30000), in milliseconds. Connections are kept and
// reused across requests; the proxy of section Server.EdgeHTTP is used when one is configured.
// Time-outs are capped at [Server.EdgeHTTP] MaxTimeout (default 60 s), answers at MaxAnswerSize
// (default 8 MiB). Each call carries the hop marker header.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edge/http/KelvoServer.ModuleRequests.h"
#include "foundation/KelvoServer.Config.h"

/// Where and how long to reach one module; read from its properties.
struct TModuleHTTPTarget {
  std::string FUrl;
  long FConnectTimeoutMs = 5000;
  long FTimeoutMs = 30000;

  /// Time-outs above `AMaxTimeoutMs` are capped to it.
  /// @throws EKelvoHTTPError 502 naming what is wrong with the properties.
  static TModuleHTTPTarget FromProperties(const rapidjson::Value& AProperties, long AMaxTimeoutMs = 60000);
};

/// Edge's settings, `[Server.EdgeHTTP]`. The module reads them at start and hands them over
/// (`KelvoSettings<TEdgeHTTP>()`); until then every setting has its default.
struct TEdgeHTTP {
  int FProxyPort = 0;
  std::string FProxyPassword;
  std::string FProxyHost;
  std::string FProxyUserName;
  /// Largest answer of a module in bytes; a larger one fails with 502 and is not held.
  long long FMaxAnswerSize = 8LL * 1024 * 1024;
  /// Calls to one module under way at once; more get 503. 0: a quarter of MaxConnections.
  int FMaxInFlight = 0;
  /// The longest time-out a module's properties may ask for, in milliseconds.
  long FMaxTimeout = 60000;
  /// `[Server.Limits] MaxConnections`, which the default in-flight limit follows.
  int FServerMaxConnections = 32;

  /// `FMaxInFlight`, or its default for `AMaxConnections`.
  int InFlightLimit(int AMaxConnections) const {
    return FMaxInFlight > 0 ? FMaxInFlight : (AMaxConnections / 4 > 0 ? AMaxConnections / 4 : 1);
  }

  static TEdgeHTTP Read(const TIniFile& AIni);
};

/// The proxy through which modules are reached; empty host: none.
struct TModuleHTTPProxy {
  std::string FHost;
  int FPort = 0;
  std::string FUserName;
  std::string FPassword;
  /// From the edge settings handed over at start.
  static TModuleHTTPProxy FromConfig();
};

/// What one exchange may hold and take ([Server.EdgeHTTP] MaxAnswerSize and MaxTimeout).
struct TModuleHTTPLimits {
  size_t FMaxAnswerBytes = 8 * 1024 * 1024;
  long FMaxTimeoutMs = 60000;
  static TModuleHTTPLimits FromConfig();
};

class TModuleHTTPProtocol : public IKelvoModuleRequestProtocol,
                            public std::enable_shared_from_this<TModuleHTTPProtocol> {
 public:
  static constexpr const char* kName = "http";
  TModuleHTTPProtocol() : FProxy(TModuleHTTPProxy::FromConfig()), FLimits(TModuleHTTPLimits::FromConfig()) {}
  explicit TModuleHTTPProtocol(TModuleHTTPProxy AProxy, TModuleHTTPLimits ALimits = {})
      : FProxy(std::move(AProxy)), FLimits(ALimits) {}
  ~TModuleHTTPProtocol() override;

  IKelvoModuleConnectionPtr CreateConnection(const std::string& AProtocolName,
                                             const rapidjson::Value& AProperties) override;

  /// Sends one payload and returns the answer's body.
  /// @throws EKelvoHTTPError 502 when the module cannot be reached, answers other than 200 or
  /// more than the limit allows, 504 when it does not answer in time, 508 when its address leads
  /// back to a forwarding server.
  std::string Exchange(const TModuleHTTPTarget& ATarget, const std::string& APayload);

 private:
  // Idle libcurl handles: each keeps its connections open for the next request that takes it.
  void* TakeHandle();
  void GiveBack(void* AHandle);

  TModuleHTTPProxy FProxy;
  TModuleHTTPLimits FLimits;
  std::mutex FLock;
  std::vector<void*> FIdleHandles;
};
