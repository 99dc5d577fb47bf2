// A small HTTP client for push gateways over libcurl: one POST with headers, time-outs and the
// TLS trust of the server (the system's store, or a configured CA file), answering the status
// and body instead of raising for a refusal, so the caller can read what the gateway said.
#pragma once

#include <string>
#include <vector>

#include "api/KelvoServerAPI.Exceptions.h"

/// The exchange could not be made (connection, TLS, time-out).
class EPushHTTPError : public EKelvoException {
 public:
  using EKelvoException::EKelvoException;
};

struct TPushHTTPReply {
  long Status = 0;
  std::string Body;
  std::string RetryAfter;  // the Retry-After header, when there was one
};

class TPushHTTP {
 public:
  TPushHTTP();
  ~TPushHTTP();
  TPushHTTP(const TPushHTTP&) = delete;
  TPushHTTP& operator=(const TPushHTTP&) = delete;

  /// "Name: value" lines sent with every request.
  std::vector<std::string> FHeaders;
  long FConnectTimeoutMs = 30000;
  long FReadTimeoutMs = 30000;
  bool FHandleRedirects = true;
  /// Trusted certificates in addition to none of the system's: empty = the system's store.
  std::string FCAFile;

  /// @throws EPushHTTPError when no answer came; a refusal (4xx, 5xx) is an answer.
  TPushHTTPReply Post(const std::string& AURL, const std::string& ABody);

  /// Trimmed; "http://" in front when there is no scheme; no trailing "/".
  static std::string FixupURL(const std::string& AURL);

 private:
  void* FCurl;  // CURL*, kept between requests so a connection can be reused
};
