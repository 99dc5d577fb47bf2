// A private Firebird server on loopback (scripts/firebird-server.sh in a directory of its own),
// for tests of several Apache children or instances on one database; stopped by its PID.
#pragma once

#include <sys/types.h>

#include <string>

#include "KelvoTestSupport.h"
#include "data/access/KelvoData.Firebird.h"

/// Whether something accepts connections on 127.0.0.1:`port`.
bool Listening(int port);

class TFirebirdServer {
 public:
  static constexpr const char* kPassword = "kelvo-test";

  TFirebirdServer();
  /// Bounded: a server that does not end on SIGTERM (it can wait for attachments of processes
  /// that are gone) is killed after 10 s instead of holding the test until its time-out.
  ~TFirebirdServer() { StopChildProcess(FPid); }
  TFirebirdServer(const TFirebirdServer&) = delete;
  TFirebirdServer& operator=(const TFirebirdServer&) = delete;

  int Port() const { return FPort; }
  std::string Database() const { return FDir.File("kelvoserver.fdb"); }
  std::string Instance() const { return "127.0.0.1/" + std::to_string(FPort); }
  /// A file in the server's own directory (which the server may read and write).
  std::string File(const std::string& name) const { return FDir.File(name); }
  /// kelvo-setup's exit status for a database with one tenant on this server. Bounded: a server
  /// that accepts but never answers must fail the test, not hang it.
  int CreateKelvoDatabase() const;
  /// The [Data] section of a kelvoserver.ini that uses this server.
  std::string DataSection() const;
  /// A direct connection of the test to the database.
  TFBConnectParams ConnectParams() const;

 private:
  /// True when the server listens on FPort and is still running.
  bool Start();

  TTempDir FDir;
  int FPort = 0;
  pid_t FPid = -1;
};
