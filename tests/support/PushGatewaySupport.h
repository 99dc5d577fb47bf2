// Local push gateways for tests: test certificates (a CA, the gateways' server certificate for
// "localhost", the client certificate the iOS gateway requires) and the gateways themselves,
// each a process on a loopback port that records what it receives.
//
//   TTestCertificates certs;
//   TLocalPushGateway android(TLocalPushGateway::Android, certs);
//   ... "APIURL=" + android.Url() + "\nCAFile=" + certs.CA() ...
//   auto posts = android.WaitForRecords(1);   // one JSON object per request received
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "KelvoTestSupport.h"

class TTestCertificates {
 public:
  static constexpr const char* kClientKeyPassword = "client-pw";
  /// Makes the files (readable by the server's user).
  TTestCertificates();
  std::string CA() const { return FDir.File("ca.pem"); }
  std::string ServerCert() const { return FDir.File("server.pem"); }
  std::string ServerKey() const { return FDir.File("server.key"); }
  /// The client certificate followed by its private key, encrypted with kClientKeyPassword.
  std::string ClientCertAndKey() const { return FDir.File("client.pem"); }
  /// A client certificate with its key that the CA did not sign.
  std::string StrangerCertAndKey() const { return FDir.File("stranger.pem"); }

 private:
  TTempDir FDir;
};

class TLocalPushGateway {
 public:
  enum TKind { Android, IOS };
  /// Starts the gateway and waits until it listens. For Android, `status` and `reply` fix the
  /// answer (empty reply: one result per token, "NotRegistered" for tokens starting "dead").
  TLocalPushGateway(TKind kind, const TTestCertificates& certs, int status = 200, const std::string& reply = {});
  ~TLocalPushGateway();
  TLocalPushGateway(const TLocalPushGateway&) = delete;
  TLocalPushGateway& operator=(const TLocalPushGateway&) = delete;

  int Port() const { return FPort; }
  /// The Android gateway's URL ("https://localhost:port/send").
  std::string Url() const;
  /// The records so far, one JSON document each.
  std::vector<rapidjson::Document> Records() const;
  /// Waits (at most `seconds`) until there are `count` records; the records then.
  std::vector<rapidjson::Document> WaitForRecords(size_t count, int seconds = 20) const;
  /// Stops the gateway (as a gateway that went down).
  void Stop();

 private:
  TTempDir FDir;
  int FPort = 0;
  int FPid = -1;
};
