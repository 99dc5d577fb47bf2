// The HTTPS client the FCM and APNs transports share: libcurl's multi interface with HTTP/2, so
// the requests of one send travel as streams over one connection; bounded time-outs, reply sizes
// and retries of transient failures with back-off that honours Retry-After.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "push/store/Kelvo.PushCommon.h"

using TGatewayClock = std::chrono::system_clock;

/// What both transports need to reach a gateway. Copied into each factory.
struct TGatewayOptions {
  /// Certificate authorities (PEM) trusted instead of the system's (a private gateway, tests);
  /// empty: the system's.
  std::string FCAFile;
  std::chrono::milliseconds FConnectTimeout{10000};
  /// Whole-request limit, from the moment a request is handed to the connection.
  std::chrono::milliseconds FRequestTimeout{30000};
  /// Tries per request, the first included.
  int FMaxAttempts = 4;
  /// Back-off before the first retry; doubled for each further one.
  std::chrono::milliseconds FFirstRetryDelay{500};
  /// The longest wait between tries. A gateway asking (Retry-After) for a longer pause is not
  /// retried: a push task must not hold a pool thread for minutes.
  std::chrono::milliseconds FMaxRetryDelay{30000};
  /// Requests in flight at once on the connection (HTTP/2 streams).
  size_t FMaxStreams = 100;
  /// The time tokens are stamped and judged by; tests turn it.
  std::function<TGatewayClock::time_point()> FNow;
  /// How a retry waits; tests record instead of sleeping.
  std::function<void(std::chrono::milliseconds)> FSleep;

  TGatewayClock::time_point Now() const { return FNow ? FNow() : TGatewayClock::now(); }
  void Sleep(std::chrono::milliseconds ADelay) const;
};

struct TGatewayRequest {
  std::string FUrl;
  /// "Name: value" lines.
  std::vector<std::string> FHeaders;
  /// Sent with POST.
  std::string FBody;
};

struct TGatewayReply {
  /// The HTTP status; 0 when no answer came (connection refused or lost, time-out, TLS failure).
  long FStatus = 0;
  /// At most `kMaxReplyBody` bytes; the rest of a larger body is dropped.
  std::string FBody;
  /// Reply headers with lower-case names, at most `kMaxReplyHeaders` of them.
  std::vector<std::pair<std::string, std::string>> FHeaders;
  /// libcurl's account of a failure without an answer.
  std::string FTransportError;

  static constexpr size_t kMaxReplyBody = 64 * 1024;
  static constexpr size_t kMaxReplyHeaders = 32;
  std::string Header(const std::string& ALowerName) const;
};

/// One HTTP/2 connection per host (a multi handle). Not thread-safe: one send at a time.
class TGatewayHttpClient {
 public:
  explicit TGatewayHttpClient(const TGatewayOptions& AOptions);
  ~TGatewayHttpClient();
  TGatewayHttpClient(const TGatewayHttpClient&) = delete;
  TGatewayHttpClient& operator=(const TGatewayHttpClient&) = delete;

  /// POSTs every request, at most `FMaxStreams` in flight, and returns the replies in request
  /// order. Never raises for what a gateway does; only when libcurl cannot be set up.
  std::vector<TGatewayReply> PostAll(const std::vector<TGatewayRequest>& ARequests);

 private:
  struct TTransfer;
  void Start(TTransfer& ATransfer, const TGatewayRequest& ARequest, size_t AIndex);

  TGatewayOptions FOptions;
  void* FMulti = nullptr;
  std::vector<std::unique_ptr<TTransfer>> FTransfers;
};

/// Clients kept between sends so that a connection outlives one notification. Channels run in
/// parallel: each takes a client of its own and gives it back.
class TGatewayClientPool {
 public:
  explicit TGatewayClientPool(TGatewayOptions AOptions, size_t AMaxIdle = 4)
      : FOptions(std::move(AOptions)), FMaxIdle(AMaxIdle) {}

  class TLease {
   public:
    TLease(TGatewayClientPool& APool, std::unique_ptr<TGatewayHttpClient> AClient)
        : FPool(APool), FClient(std::move(AClient)) {}
    ~TLease() { FPool.GiveBack(std::move(FClient)); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    TGatewayHttpClient& operator*() const { return *FClient; }
    TGatewayHttpClient* operator->() const { return FClient.get(); }

   private:
    TGatewayClientPool& FPool;
    std::unique_ptr<TGatewayHttpClient> FClient;
  };

  TLease Take();
  const TGatewayOptions& Options() const { return FOptions; }

 private:
  void GiveBack(std::unique_ptr<TGatewayHttpClient> AClient);

  const TGatewayOptions FOptions;
  const size_t FMaxIdle;
  std::mutex FLock;
  std::vector<std::unique_ptr<TGatewayHttpClient>> FIdle;
};

/// What to do with one reply.
enum class TReplyVerdict {
  Final,
  /// 429, 5xx or no answer: try again after the back-off.
  Transient,
  /// The caller's credential was refused as stale and has been dropped: try again at once
  /// with a fresh one.
  Credentials,
};

/// Transient failures by the HTTP rule: no answer, 429, or any 5xx.
bool IsTransientReply(const TGatewayReply& AReply);

/// The pause before try `AAttempt` + 1 after a transient failure of try `AAttempt` (1-based):
/// the larger of the doubling back-off and the reply's Retry-After (seconds or an HTTP date);
/// none when Retry-After asks for longer than `FMaxRetryDelay`.
std::optional<std::chrono::milliseconds> RetryDelay(const TGatewayReply& AReply, int AAttempt,
                                                    const TGatewayOptions& AOptions);

/// Sends `ACount` requests and tries again those whose verdict is not final, at most
/// `FMaxAttempts` tries each; a round of retries waits once, for the longest delay any of
/// them needs. Requests are built anew for every try, so a fresh credential goes in.
std::vector<TGatewayReply> PostWithRetries(TGatewayHttpClient& AClient, size_t ACount,
                                           const std::function<TGatewayRequest(size_t)>& ABuild,
                                           const std::function<TReplyVerdict(size_t, const TGatewayReply&)>& AJudge,
                                           const TGatewayOptions& AOptions);


/// How one transport talks to its gateway about one device.
struct TDeviceExchange {
  /// False for a token that cannot be one: it is reported dead with `FMalformedReason` and
  /// never sent.
  std::function<bool(const std::string&)> FIsWellFormed;
  std::string FMalformedReason;
  /// The request for a token; built anew for every try.
  std::function<TGatewayRequest(const std::string&)> FBuild;
  std::function<TReplyVerdict(const TGatewayReply&)> FJudge;
  /// What the final reply says of the device.
  std::function<TDeviceSendResult(const std::string&, const TGatewayReply&)> FRead;
};

/// One request per well-formed token through `PostWithRetries`; one result per token, in order.
std::vector<TDeviceSendResult> ExchangeWithEachDevice(TGatewayHttpClient& AClient, const std::vector<std::string>& ATokens,
                                                      const TDeviceExchange& AExchange, const TGatewayOptions& AOptions);

/// Runs one channel send over the devices of a token notification and reports it to
/// `ACallback` exactly once. `ASendToDevices` returns one result per token, in order; the send
/// fails as a whole when it raises, or when a device failed for a reason other than a dead
/// token (those are the device's fault, listed but not a failure of the transport).
void RunGatewaySend(IPushChannel& AChannel, TPushNotification& ANotification, const IPushChannel::TCallback& ACallback,
                    const char* AGatewayName,
                    const std::function<std::vector<TDeviceSendResult>(const TTokenNotification&)>& ASendToDevices);
