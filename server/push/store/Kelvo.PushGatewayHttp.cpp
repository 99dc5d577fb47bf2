/*
 * Posts gateway requests over libcurl's multi interface and layers retries and per-device
 * bookkeeping on top. PostAll keeps a window of reusable transfers busy and stores each reply at
 * its request's index, whatever order they finish in. A pool leases clients to parallel channels
 * and keeps a few idle ones, so a connection outlives one send. PostWithRetries rebuilds and
 * resends requests whose verdict is not final, sleeping once per round. ExchangeWithEachDevice
 * maps tokens onto it, and RunGatewaySend folds the per-device results into a single callback.
 */
#include "push/store/Kelvo.PushGatewayHttp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

namespace {

// Longer header lines are cut to this length before parsing; the callback still reports the whole
// line as consumed.
constexpr long kMaxHeaderLine = 8 * 1024;

std::string ToLower(std::string AText) {
  for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AText;
}

std::string Trim(std::string_view AText) {
  size_t begin = 0, end = AText.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(AText[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(AText[end - 1]))) --end;
  return std::string(AText.substr(begin, end - begin));
}

// Runs curl_global_init once for the process, however many threads construct clients at the same
// moment.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Uses the injected hook when one is set, so tests can record waits without sleeping.
void TGatewayOptions::Sleep(std::chrono::milliseconds ADelay) const {
  if (FSleep)
    FSleep(ADelay);
  else
    std::this_thread::sleep_for(ADelay);
}

// Names are stored lower-cased by OnHeader, so the argument must be lower-case too. The first
// match wins, and a missing header gives an empty string, the same as an empty value.
std::string TGatewayReply::Header(const std::string& ALowerName) const {
  for (const auto& [name, value] : FHeaders)
    if (name == ALowerName) return value;
  return {};
}

// One reusable easy handle with its header list, the index of the request it carries, the reply
// being filled and libcurl's error text; owned by FTransfers and freed by the destructor.
struct TGatewayHttpClient::TTransfer {
  CURL* FEasy = nullptr;
  curl_slist* FHeaderList = nullptr;
  size_t FIndex = 0;
  TGatewayReply FReply;
  char FError[CURL_ERROR_SIZE] = {};

  ~TTransfer() {
    curl_slist_free_all(FHeaderList);
    if (FEasy) curl_easy_cleanup(FEasy);
  }

  // Appends only the room left below kMaxReplyBody but returns the full length, because returning
  // less would make libcurl abort the transfer. Example: with 65,000 bytes stored and a 1,000-byte
  // chunk, room is 65,536 − 65,000 = 536, so 536 bytes are kept.
  static size_t OnBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
    auto& reply = static_cast<TTransfer*>(AUser)->FReply;
    const size_t length = ASize * ACount;
    // The min keeps the subtraction from wrapping around when the body is already at the limit.
    const size_t room = TGatewayReply::kMaxReplyBody - std::min(reply.FBody.size(), TGatewayReply::kMaxReplyBody);
    reply.FBody.append(AData, std::min(length, room));
    return length;
  }

  static size_t OnHeader(char* AData, size_t ASize, size_t ACount, void* AUser) {
    auto& reply = static_cast<TTransfer*>(AUser)->FReply;
    const size_t length = ASize * ACount;
    const std::string_view line(AData, std::min<size_t>(length, kMaxHeaderLine));
    // A status line starts the headers of a new reply (after a 100 Continue, for one).
    if (line.rfind("HTTP/", 0) == 0) {
      reply.FHeaders.clear();
      return length;
    }
    // Lines without a colon, such as the blank line ending the headers, are skipped; headers
    // beyond kMaxReplyHeaders are dropped. Trim also strips the trailing CR LF.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && reply.FHeaders.size() < TGatewayReply::kMaxReplyHeaders)
      reply.FHeaders.emplace_back(ToLower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    return length;
  }
};

TGatewayHttpClient::TGatewayHttpClient(const TGatewayOptions& AOptions) : FOptions(AOptions) {
  EnsureCurlInitialised();
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::runtime_error("cannot create an HTTP client");
  FMulti = multi;
  // One connection per gateway, its streams multiplexed; further requests wait for a stream.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  // A configured FMaxStreams of 0 is treated as 1.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(std::max<size_t>(1, FOptions.FMaxStreams)));
}

TGatewayHttpClient::~TGatewayHttpClient() {
  // Transfers, and with them their easy handles, are destroyed before the multi handle they ran
  // on.
  FTransfers.clear();
  curl_multi_cleanup(static_cast<CURLM*>(FMulti));
}

void TGatewayHttpClient::Start(TTransfer& ATransfer, const TGatewayRequest& ARequest, size_t AIndex) {
  // A handle from an earlier request is reset, so none of its previous options carry over, and is
  // then configured afresh below.
  if (!ATransfer.FEasy) {
    ATransfer.FEasy = curl_easy_init();
    if (!ATransfer.FEasy) throw std::runtime_error("cannot create an HTTP request");
  } else {
    curl_easy_reset(ATransfer.FEasy);
  }
  // The previous header list is freed only after the reset, when the handle no longer points at
  // it.
  curl_slist_free_all(ATransfer.FHeaderList);
  ATransfer.FHeaderList = nullptr;
  for (const std::string& header : ARequest.FHeaders) {
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning only on
    // success keeps the list reachable, so the destructor can still free it.
    curl_slist* extended = curl_slist_append(ATransfer.FHeaderList, header.c_str());
    if (!extended) throw std::runtime_error("out of memory for request headers");
    ATransfer.FHeaderList = extended;
  }
  ATransfer.FIndex = AIndex;
  ATransfer.FReply = TGatewayReply();
  ATransfer.FError[0] = '\0';

  CURL* easy = ATransfer.FEasy;
  curl_easy_setopt(easy, CURLOPT_URL, ARequest.FUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl does not copy this body, so the request must stay alive until the transfer finishes;
  // PostAll's argument does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ARequest.FBody.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.FBody.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ATransfer.FHeaderList);
  // HTTP/2 is negotiated over TLS; a plain "http" URL uses HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Wait for the connection being made rather than opening a second one beside it.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // Keeps libcurl from using signals for time-outs, which is needed when several threads send at
  // once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed: a 3xx answer comes back as the reply's status.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FOptions.FConnectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(FOptions.FRequestTimeout.count()));
  // With a CA file given, the directory store is cleared so that only that file is trusted.
  if (!FOptions.FCAFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, FOptions.FCAFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TTransfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ATransfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ATransfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ATransfer.FError);
  // Lets PostAll find the transfer again from the finished easy handle.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &ATransfer);
  if (curl_multi_add_handle(static_cast<CURLM*>(FMulti), easy) != CURLM_OK)
    throw std::runtime_error("cannot start an HTTP request");
}

// Example: 250 requests with FMaxStreams 100 give a window of 100. The first 100 start, and each
// finished transfer goes back to idle and takes the next index. Replies land at FIndex, so their
// order is the request order. An empty request list gives a window of 0, so the loop does not run
// and an empty vector is returned.
std::vector<TGatewayReply> TGatewayHttpClient::PostAll(const std::vector<TGatewayRequest>& ARequests) {
  auto* multi = static_cast<CURLM*>(FMulti);
  std::vector<TGatewayReply> replies(ARequests.size());
  // FTransfers only grows, never beyond the largest window seen, and is reused across calls.
  const size_t window = std::min(ARequests.size(), std::max<size_t>(1, FOptions.FMaxStreams));
  while (FTransfers.size() < window) FTransfers.push_back(std::make_unique<TTransfer>());

  std::vector<TTransfer*> idle;
  for (size_t i = 0; i < window; ++i) idle.push_back(FTransfers[i].get());
  size_t next = 0, running = 0;
  try {
    while (next < ARequests.size() || running > 0) {
      while (!idle.empty() && next < ARequests.size()) {
        Start(*idle.back(), ARequests[next], next);
        idle.pop_back();
        ++next;
        ++running;
      }
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        TTransfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        // CURLE_OK means an HTTP answer arrived, with any status. Otherwise the status is 0 and
        // the text comes from the error buffer, or from curl_easy_strerror when that is empty.
        if (message->data.result == CURLE_OK) {
          curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &transfer->FReply.FStatus);
        } else {
          transfer->FReply.FStatus = 0;
          transfer->FReply.FTransportError =
              transfer->FError[0] ? transfer->FError : curl_easy_strerror(message->data.result);
        }
        curl_multi_remove_handle(multi, message->easy_handle);
        replies[transfer->FIndex] = std::move(transfer->FReply);
        idle.push_back(transfer);
        --running;
      }
      // Every transfer carries its own time-out, so this loop ends; the poll only waits for
      // traffic, at most a second at a time.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  } catch (...) {
    // Detaches every transfer from the multi handle before rethrowing, so a later PostAll or the
    // destructor starts from an empty multi handle.
    for (auto& transfer : FTransfers)
      if (transfer->FEasy) curl_multi_remove_handle(multi, transfer->FEasy);
    throw;
  }
  return replies;
}

// Reuses an idle client, and its open connection, when there is one. A new client is built outside
// the lock, so other channels are not held up while it is made.
TGatewayClientPool::TLease TGatewayClientPool::Take() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FIdle.empty()) {
      auto client = std::move(FIdle.back());
      FIdle.pop_back();
      return TLease(*this, std::move(client));
    }
  }
  return TLease(*this, std::make_unique<TGatewayHttpClient>(FOptions));
}

void TGatewayClientPool::GiveBack(std::unique_ptr<TGatewayHttpClient> AClient) {
  if (!AClient) return;
  std::lock_guard<std::mutex> guard(FLock);
  // Beyond FMaxIdle idle clients, the returned one is dropped and destroyed with its connection.
  if (FIdle.size() < FMaxIdle) FIdle.push_back(std::move(AClient));
}

bool IsTransientReply(const TGatewayReply& AReply) {
  return AReply.FStatus == 0 || AReply.FStatus == 429 || AReply.FStatus >= 500;
}

namespace {

// Retry-After is either delay-seconds or an HTTP date; none or garbage gives no opinion.
std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& AValue, TGatewayClock::time_point ANow) {
  if (AValue.empty()) return std::nullopt;
  long long seconds = 0;
  // Only an all-digit value counts as seconds: "120" gives 120 s, capped at 24 hours, and "-5"
  // gives none. A number too large to parse gives 24 hours. Anything else is tried as an HTTP
  // date, and a date already past gives 0.
  const auto [end, error] = std::from_chars(AValue.data(), AValue.data() + AValue.size(), seconds);
  if (error == std::errc() && end == AValue.data() + AValue.size()) {
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(std::min<long long>(seconds, 24LL * 3600));
  }
  if (error == std::errc::result_out_of_range) return std::chrono::hours(24);
  const time_t when = curl_getdate(AValue.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto delay = TGatewayClock::from_time_t(when) - ANow;
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryDelay(const TGatewayReply& AReply, int AAttempt,
                                                    const TGatewayOptions& AOptions) {
  // Doubles once per earlier attempt and stops doubling at the maximum, so a large attempt count
  // cannot overflow. Example with defaults 500 ms and 30 s: attempt 3 gives 500, 1000, 2000 ms. A
  // Retry-After of 5 then raises the delay to 5000 ms, while one of 60 exceeds 30 s and gives
  // none.
  std::chrono::milliseconds delay = AOptions.FFirstRetryDelay;
  for (int i = 1; i < AAttempt && delay < AOptions.FMaxRetryDelay; ++i) delay *= 2;
  delay = std::min(delay, AOptions.FMaxRetryDelay);
  if (const auto asked = ParseRetryAfter(AReply.Header("retry-after"), AOptions.Now())) {
    if (*asked > AOptions.FMaxRetryDelay) return std::nullopt;
    delay = std::max(delay, *asked);
  }
  return delay;
}

// Each round resends only pending indices, rebuilding their requests. A Final verdict, or any
// verdict on the last attempt, keeps the reply as it is. A Transient one is retried after its
// delay, and dropped when RetryDelay gives none. A Credentials verdict is retried without adding
// to the wait. Every index ends with the reply of its last try.
std::vector<TGatewayReply> PostWithRetries(TGatewayHttpClient& AClient, size_t ACount,
                                           const std::function<TGatewayRequest(size_t)>& ABuild,
                                           const std::function<TReplyVerdict(size_t, const TGatewayReply&)>& AJudge,
                                           const TGatewayOptions& AOptions) {
  std::vector<TGatewayReply> replies(ACount);
  std::vector<size_t> pending(ACount);
  for (size_t i = 0; i < ACount; ++i) pending[i] = i;
  const int max_attempts = std::max(1, AOptions.FMaxAttempts);

  for (int attempt = 1; attempt <= max_attempts && !pending.empty(); ++attempt) {
    std::vector<TGatewayRequest> requests;
    requests.reserve(pending.size());
    for (const size_t index : pending) requests.push_back(ABuild(index));
    std::vector<TGatewayReply> answers = AClient.PostAll(requests);

    std::vector<size_t> again;
    std::chrono::milliseconds wait{0};
    for (size_t k = 0; k < pending.size(); ++k) {
      const size_t index = pending[k];
      replies[index] = std::move(answers[k]);
      const TReplyVerdict verdict = AJudge(index, replies[index]);
      if (verdict == TReplyVerdict::Final || attempt == max_attempts) continue;
      if (verdict == TReplyVerdict::Transient) {
        const auto delay = RetryDelay(replies[index], attempt, AOptions);
        if (!delay) continue;
        wait = std::max(wait, *delay);
      }
      again.push_back(index);
    }
    // The round sleeps once, for the longest delay any of its retries needs, and not at all when
    // only credential retries remain.
    if (!again.empty() && wait.count() > 0) AOptions.Sleep(wait);
    pending = std::move(again);
  }
  return replies;
}

std::vector<TDeviceSendResult> ExchangeWithEachDevice(TGatewayHttpClient& AClient, const std::vector<std::string>& ATokens,
                                                      const TDeviceExchange& AExchange, const TGatewayOptions& AOptions) {
  // Malformed tokens get status 0, FMalformedReason and the dead-token flag without ever being
  // sent.
  std::vector<TDeviceSendResult> results(ATokens.size());
  std::vector<size_t> sendable;
  for (size_t i = 0; i < ATokens.size(); ++i) {
    if (AExchange.FIsWellFormed(ATokens[i]))
      sendable.push_back(i);
    else
      results[i] = TDeviceSendResult{ATokens[i], 0, AExchange.FMalformedReason, true};
  }
  if (sendable.empty()) return results;
  // The retry loop works on positions within sendable; these lambdas and the loop below map each
  // position k back to its token index.
  const auto replies = PostWithRetries(
      AClient, sendable.size(), [&](size_t k) { return AExchange.FBuild(ATokens[sendable[k]]); },
      [&](size_t, const TGatewayReply& AReply) { return AExchange.FJudge(AReply); }, AOptions);
  for (size_t k = 0; k < sendable.size(); ++k) results[sendable[k]] = AExchange.FRead(ATokens[sendable[k]], replies[k]);
  return results;
}

namespace {

bool Delivered(const TDeviceSendResult& AResult) { return AResult.Status >= 200 && AResult.Status < 300; }

// Returns null when every device was delivered or has a dead token. Otherwise it counts the rest
// and describes the first of them. Example: 2 of 5 failing, the first with status 0 and reason
// "timeout", gives "<name>: 2 of 5 devices failed; first: no answer, timeout".
std::exception_ptr DeviceFailures(const char* AGatewayName, const std::vector<TDeviceSendResult>& AResults) {
  size_t failed = 0;
  const TDeviceSendResult* first = nullptr;
  for (const TDeviceSendResult& result : AResults) {
    if (Delivered(result) || result.InvalidToken) continue;
    if (!first) first = &result;
    ++failed;
  }
  if (!first) return nullptr;
  const std::string status = first->Status ? "HTTP " + std::to_string(first->Status) : "no answer";
  return std::make_exception_ptr(std::runtime_error(
      std::string(AGatewayName) + ": " + std::to_string(failed) + " of " + std::to_string(AResults.size()) +
      " devices failed; first: " + status + (first->Reason.empty() ? "" : ", " + first->Reason)));
}

}  // namespace

void RunGatewaySend(IPushChannel& AChannel, TPushNotification& ANotification, const IPushChannel::TCallback& ACallback,
                    const char* AGatewayName,
                    const std::function<std::vector<TDeviceSendResult>(const TTokenNotification&)>& ASendToDevices) {
  TSendNotificationResult result;
  try {
    // A notification that is not a token notification becomes an invalid_argument, caught below
    // into the result.
    const auto* notification = dynamic_cast<const TTokenNotification*>(&ANotification);
    if (!notification)
      throw std::invalid_argument(std::string(AGatewayName) + ": not a notification to device tokens");
    result.FDeviceResults = ASendToDevices(*notification);
    result.FException = DeviceFailures(AGatewayName, result.FDeviceResults);
  } catch (...) {
    result.FException = std::current_exception();
  }
  // Outside the guard: a callback that raises must not be called a second time.
  ACallback(AChannel, result);
}
