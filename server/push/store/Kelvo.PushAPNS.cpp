/*
 * Sends iOS notifications over the binary gateway interface, on a TLS connection authenticated by
 * a client certificate. ApnsPayload turns the push request's "data" into the gateway payload.
 * TApnsNotification::GetFrames encodes one frame per device token. TApnsPushChannel::Send opens a
 * fresh connection and writes all frames. It then waits briefly for the gateway's refusal record
 * and reports the refused token, plus every token after it that was never taken, to the callback.
 * Every failure is thrown through Fail and reported to the callback as an exception, never thrown
 * out of Send.
 */
#include "push/store/Kelvo.PushAPNS.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.JSON.h"
#include "push/store/Kelvo.PushData.h"

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kIOTimeoutMs = 5000;

// Reports the oldest queued OpenSSL error and then clears the queue, so a later failure does not
// show this one's reason.
[[noreturn]] void Fail(const std::string& AWhat) {
  std::string detail;
  if (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = std::string(": ") + text;
  }
  ERR_clear_error();
  throw EKelvoException("Apple push gateway: " + AWhat + detail);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits per byte, in either case: "0aFF" gives {0x0A, 0xFF}. An odd length or any other
// character throws.
std::vector<uint8_t> TokenBytes(const std::string& AToken) {
  if (AToken.size() % 2 != 0) throw EKelvoException("Device token \"" + AToken + "\" is not hexadecimal");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < AToken.size(); i += 2) {
    const int high = HexDigit(AToken[i]), low = HexDigit(AToken[i + 1]);
    if (high < 0 || low < 0) throw EKelvoException("Device token \"" + AToken + "\" is not hexadecimal");
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

// An item is its id byte, a two-byte big-endian length, then the data. The length is written as
// passed, not taken from the data's size.
void PutItem(std::vector<uint8_t>& out, uint8_t AId, const std::vector<uint8_t>& AData, uint16_t ALength) {
  out.push_back(AId);
  out.push_back(static_cast<uint8_t>(ALength >> 8));
  out.push_back(static_cast<uint8_t>(ALength & 0xFF));
  out.insert(out.end(), AData.begin(), AData.end());
}

// The text of the binary interface's status codes.
std::string StatusText(int AStatus) {
  switch (AStatus) {
    case 1: return "Processing error";
    case 2: return "Missing device token";
    case 3: return "Missing topic";
    case 4: return "Missing payload";
    case 5: return "Invalid token size";
    case 6: return "Invalid topic size";
    case 7: return "Invalid payload size";
    case 8: return "Invalid token";
    case 10: return "Shutdown";
    default: return "Unknown error " + std::to_string(AStatus);
  }
}

// Only IPv4 is asked for, and only the first resolved address is tried.
int ConnectTCP(const std::string& AHost, int APort) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &found) != 0 || !found)
    Fail("cannot resolve " + AHost);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    Fail("no socket");
  }
  // A connect with a time-out: non-blocking, then wait for it to finish.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // The connect counts as done only when the socket became writable within 10 s and SO_ERROR
    // reports no error; a time-out and a refused connection both fail.
    rc = poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
             ? 0
             : -1;
  }
  if (rc != 0) {
    close(fd);
    Fail("cannot connect to " + AHost + ":" + std::to_string(APort));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // After the connect the socket blocks again, with 5 s limits on reads and writes: 5000 ms
  // becomes {5 s, 0 µs}.
  const timeval timeout{kIOTimeoutMs / 1000, (kIOTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// OpenSSL asks for the key's password with this callback. The password is copied up to the
// buffer's size and its length is returned, so no terminator is needed.
int PasswordCallback(char* buffer, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  const int length = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::copy(password->data(), password->data() + length, buffer);
  return length;
}

}  // namespace

// With an "aps" object, that object is copied with "content-available": 1 added, and the members
// of "extras" are raised to the top level. For example, {"aps":{"alert":"hi"},"extras":{"k":"v"}}
// gives {"aps":{"alert":"hi","content-available":1},"k":"v"}. Without one, the whole "data" object
// becomes "aps", and text that does not parse gives {}.
std::string ApnsPayload(const std::string& ADataJSON) {
  rapidjson::Document data;
  rapidjson::Document payload;
  payload.SetObject();
  auto& a = payload.GetAllocator();
  if (ParsePushDataObject(ADataJSON, data)) {
    if (data.HasMember("aps") && data["aps"].IsObject()) {
      rapidjson::Value aps(data["aps"], a);
      aps.AddMember("content-available", 1, a);
      payload.AddMember("aps", aps, a);
      if (data.HasMember("extras") && data["extras"].IsObject())
        for (auto it = data["extras"].MemberBegin(); it != data["extras"].MemberEnd(); ++it)
          payload.AddMember(rapidjson::Value(it->name, a), rapidjson::Value(it->value, a), a);
    } else {
      payload.AddMember("aps", rapidjson::Value(data, a), a);
    }
  }
  return PushDataText(payload, TPushTextForm::ASCII);
}

std::string TApnsNotification::GetJSONMsg() const { return ApnsPayload(FJSONText); }

// A frame is command byte 2, a four-byte big-endian length, then the items. A token's id is its
// 1-based position, written low byte first. Send reads the id back in the same order to find which
// token was refused.
std::vector<uint8_t> TApnsNotification::GetFrames() const {
  const std::string payload = GetJSONMsg();
  if (payload.size() > kMaxPayloadBytes) throw EKelvoException("Payload exceeds maximum of 255 bytes");
  std::vector<uint8_t> frames;
  for (size_t i = 0; i < FDeviceRegistrationIDs.size(); ++i) {
    const auto id = static_cast<uint32_t>(i + 1);
    std::vector<uint8_t> items;
    PutItem(items, 3, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                       static_cast<uint8_t>(id >> 24)}, 4);
    PutItem(items, 4, {0, 0, 0, 0}, 4);
    PutItem(items, 5, {10}, 1);
    PutItem(items, 1, TokenBytes(FDeviceRegistrationIDs[i]), 32);
    PutItem(items, 2, std::vector<uint8_t>(payload.begin(), payload.end()), static_cast<uint16_t>(payload.size()));
    const auto length = static_cast<uint32_t>(items.size());
    frames.push_back(2);
    for (int shift = 24; shift >= 0; shift -= 8) frames.push_back(static_cast<uint8_t>(length >> shift));
    frames.insert(frames.end(), items.begin(), items.end());
  }
  return frames;
}

// A configured host wins; otherwise the environment flag chooses between the two built-in hosts.
std::string TApnsPushSettings::GatewayHost() const {
  if (!FHost.empty()) return FHost;
  return FProductionEnvironment ? kProductionHost : kSandboxHost;
}

struct TApnsPushChannel::TConnection {
  SSL_CTX* Context = nullptr;
  SSL* Session = nullptr;
  int Socket = -1;
  // SSL_set_fd does not hand the socket over to the session, so the socket is closed on its own,
  // after the session and context are freed.
  ~TConnection() {
    if (Session) {
      SSL_shutdown(Session);
      SSL_free(Session);
    }
    if (Context) SSL_CTX_free(Context);
    if (Socket >= 0) close(Socket);
  }
};

TApnsPushChannel::TApnsPushChannel(TApnsPushSettings ASettings) : FSettings(std::move(ASettings)) {}
TApnsPushChannel::~TApnsPushChannel() = default;

namespace {

// The client side: our certificate and key from one file, TLS 1.2 or newer, and the gateway's
// certificate checked against the trusted store and the host name.
void OpenTLS(TApnsPushChannel*, const TApnsPushSettings& s, SSL_CTX*& ctx, SSL*& ssl, int& fd) {
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) Fail("no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, &PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&s.FCertFilePassword));
  // Certificate chain and private key are both read from the one PEM file, and the key must match
  // the certificate.
  if (SSL_CTX_use_certificate_chain_file(ctx, s.FCertFile.c_str()) != 1) Fail("certificate refused");
  if (SSL_CTX_use_PrivateKey_file(ctx, s.FCertFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    Fail("private key refused");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const bool trusted = s.FCAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                         : SSL_CTX_load_verify_locations(ctx, s.FCAFile.c_str(), nullptr) == 1;
  if (!trusted) Fail("cannot read the trusted certificates");
  const std::string host = s.GatewayHost();
  fd = ConnectTCP(host, s.FPort);
  ssl = SSL_new(ctx);
  if (!ssl) Fail("no TLS session");
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // SNI tells the gateway which host is meant, and SSL_set1_host makes verification reject a
  // certificate issued for another name.
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) != 1) Fail("TLS handshake with " + host + " failed");
}

// Reads the gateway's answer (up to 6 bytes) for at most `AWaitMs`; 0 when none came. Records
// of the TLS layer itself (session tickets) may arrive first: they are not an answer, so the
// socket is read without blocking until the time is up.
int ReadAnswer(SSL* ssl, int fd, int AWaitMs, uint8_t (&answer)[6]) {
  // The socket stays non-blocking after this call; Send discards the connection right afterwards.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWaitMs);
  int got = 0;
  while (got < 6) {
    const int n = SSL_read(ssl, answer + got, 6 - got);
    if (n > 0) {
      got += n;
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) break;  // closed without a word: everything was taken
    // With TLS 1.3 a gateway refuses our certificate only after the handshake, with an alert
    // that arrives here: nothing was taken.
    if (error == SSL_ERROR_SSL) Fail("the gateway refused the connection");
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
  }
  return got;
}

}  // namespace

// Send reports through ACallback exactly once and never throws. Any failure is stored as the
// result's exception, and the connection is dropped.
void TApnsPushChannel::Send(TPushNotification& ANotification, const TCallback& ACallback) {
  TSendNotificationResult result;
  try {
    auto& notification = dynamic_cast<TApnsNotification&>(ANotification);
    const std::vector<uint8_t> frames = notification.GetFrames();  // fails before connecting
    if (!FTCPClient) {
      FTCPClient = std::make_unique<TConnection>();
      OpenTLS(this, FSettings, FTCPClient->Context, FTCPClient->Session, FTCPClient->Socket);
    }
    SSL* ssl = FTCPClient->Session;
    size_t written = 0;
    while (written < frames.size()) {
      const int n = SSL_write(ssl, frames.data() + written, static_cast<int>(frames.size() - written));
      if (n <= 0) Fail("write failed");
      written += static_cast<size_t>(n);
    }
    // The gateway answers only when it refuses a frame: command 8, a status, the frame's id;
    // then it closes, and the frames after the refused one are not taken.
    uint8_t answer[6] = {};
    const int got = ReadAnswer(ssl, FTCPClient->Socket, FSettings.FAnswerWaitMs, answer);
    // Fewer than six bytes, or a first byte other than 8, means every frame was taken and no
    // device result is added.
    if (got == 6 && answer[0] == 8) {
      const uint32_t id = answer[2] | answer[3] << 8 | answer[4] << 16 | static_cast<uint32_t>(answer[5]) << 24;
      const auto& tokens = notification.FDeviceRegistrationIDs;
      // Tokens before the refused one were taken and get no entry. For example, with three tokens
      // and id 2, token 2 gets 400 with the status text, and token 3 gets 0 as not taken. An id of
      // 0, or one past the last token, adds nothing.
      for (size_t i = id >= 1 ? id - 1 : tokens.size(); i < tokens.size(); ++i) {
        // The last field is true only for status 8, the code StatusText names "Invalid token".
        if (i == id - 1)
          result.FDeviceResults.push_back({tokens[i], 400, StatusText(answer[1]), answer[1] == 8});
        else
          result.FDeviceResults.push_back({tokens[i], 0, "Not taken: the gateway closed after an earlier error"});
      }
    }
    FTCPClient.reset();  // one send per channel: the connection ends here
  } catch (...) {
    FTCPClient.reset();
    result.FException = std::current_exception();
  }
  ACallback(*this, result);
}
