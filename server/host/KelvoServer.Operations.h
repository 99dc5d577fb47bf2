// What operators and load balancers ask of a running server, beside the API: GET /health (the
// process answers), GET /ready (it can serve: start-up complete, database answering, push
// delivery running), GET /metrics (the counters in the Prometheus text format) and GET /backup
// (a backup of an embedded database, which only the serving process can read). They answer
// before a request slot is taken and without the application's keys, so a full or half-started
// server still says how it is.
#pragma once

#include <string>
#include <vector>

#include "foundation/KelvoServer.IniFile.h"
#include "host/Webvane.HTTP.h"

/// [Server.Metrics]: who may read /metrics besides a caller with the master secret.
struct TMetricsSettings {
  /// Client addresses (IPv4 or IPv6, each optionally with a /prefix length) from `AllowFrom`,
  /// a comma- or space-separated list; empty: only the master secret opens /metrics.
  std::vector<std::string> FAllowFrom;

  static TMetricsSettings Read(const TIniFile& ini);
};

/// Whether `address` lies in one of `allowed` ("10.0.0.0/8", "127.0.0.1", "::1", "fd00::/8").
/// An IPv4 address written as IPv6 ("::ffff:127.0.0.1") counts as the IPv4 address.
bool AddressAllowed(const std::string& address, const std::vector<std::string>& allowed);

/// Answers /health, /ready, /metrics and /backup (the path below the module's location); false for any
/// other path, which the caller then serves as usual.
bool KelvoAnswerOperations(const TWebvaneRequest& request, TWebvaneResponse& response);

/// Counts one answered API request: by resource, method and status, and the time it took.
void KelvoCountRequest(const TWebvaneRequest& request, const TWebvaneResponse& response, double seconds);
