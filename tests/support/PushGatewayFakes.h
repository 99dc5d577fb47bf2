// The local FCM and APNs gateways (tools/push-gateways/fake-gateways.js) for tests and
// benchmarks: keys made at test time with openssl, the gateway run by node on loopback with
// real TLS and HTTP/2, and its record of every request.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "KelvoTestSupport.h"

/// Keys and certificates made once per process in a temporary directory: the gateways' TLS
/// certificate (self-signed for 127.0.0.1), an RSA service-account key with its JSON file, and
/// a P-256 .p8 key, each with its public half for the gateways to check signatures with.
struct TPushTestKeys {
  TTempDir FDir;
  std::string FTlsCert, FTlsKey;
  std::string FRsaKey, FRsaPublic, FServiceAccountFile;
  std::string FEcKey, FEcPublic;
  static constexpr const char* kClientEmail = "push-sender@kelvo-test.iam.gserviceaccount.com";
  static constexpr const char* kProjectId = "kelvo-test";
  static constexpr const char* kKeyId = "KEY1234567";
  static constexpr const char* kTeamId = "TEAM123456";
  static constexpr const char* kTopic = "com.example.kelvo";

  static const TPushTestKeys& Get();

 private:
  TPushTestKeys();
};

/// Runs `openssl` with `AArguments`; raises with its output when it fails.
void RunOpenSsl(const std::string& AArguments);

class TFakePushGateway {
 public:
  enum class TMode { Fcm, Apns };
  /// Starts the gateway and waits (bounded) until it listens. `AExtraArguments` are passed
  /// on, e.g. "--token-lifetime 2".
  explicit TFakePushGateway(TMode AMode, const std::string& AExtraArguments = "");
  TMode Mode() const { return FMode; }
  ~TFakePushGateway();
  TFakePushGateway(const TFakePushGateway&) = delete;
  TFakePushGateway& operator=(const TFakePushGateway&) = delete;

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(FPort); }
  int Port() const { return FPort; }
  /// Every request so far, one JSON object each, in arrival order.
  std::vector<rapidjson::Document> Requests() const;
  /// The requests whose path is `APath`.
  std::vector<rapidjson::Document> RequestsTo(const std::string& APath) const;
  /// How many TLS connections the requests so far came over.
  size_t ConnectionCount() const;
  void Stop();
  /// Starts a stopped gateway again on the same port.
  void Start();

 private:
  void Launch(int APort);

  TMode FMode;
  std::string FExtraArguments;
  TTempDir FDir;
  int FPid = -1;
  int FPort = 0;
};

/// The device tokens the gateway answered with success, each as often as it was delivered (the
/// FCM gateway's own token requests are not deliveries).
std::multiset<std::string> DeliveredTokens(const TFakePushGateway& AGateway);
