// Named, pooled connection definitions, transactions and connections. The statements a
// connection runs are implemented beside the binding code, in KelvoData.FBStatement.cpp.
//
// A `TFBConnection` belongs to one thread at a time; the definitions registry and the pools are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/access/KelvoData.FBErrors.h"
#include "data/access/KelvoData.FBStatement.h"

// ---------------------------------------------------------------------------------------------
// Connection definitions and pools

/// Where and how to attach, parsed from "Name=Value" parameter lines.
struct TFBConnectParams {
  /// What the engine is given: a plain path (embedded engine) or "host[/port]:path".
  std::string FConnectString;
  /// The connect string names no server: the embedded engine opens the file in this process.
  bool FEmbedded = true;
  std::string FUserName;
  std::string FPassword;
  /// Connection character set; empty leaves the engine's default.
  std::string FCharacterSet;
  /// Create the database instead of attaching to it (fails when it exists).
  bool FCreate = false;
  bool FPooled = false;
  /// Most connections the pool hands out at once; 0 or less means `kDefaultPoolMax`.
  int FPoolMax = 0;
  /// Pages of the embedded engine's cache (shared by every attachment of the process); 0 leaves
  /// the engine's default (2,048 pages of 8 KB).
  int FPageBuffers = 0;
  /// How long a checkout waits for a free pooled connection before it fails.
  std::chrono::milliseconds FPoolWaitTimeout{10000};
  /// How long a statement in a "wait" transaction waits for a locked row before it fails.
  int FLockTimeoutSeconds = 10;

  // Each attachment of the embedded engine costs a few megabytes in the Apache child (its
  // prepared statements most of all), and more connections than cores only queue inside the
  // engine: 8 serve the default 32 concurrent requests, which hold a connection only for their
  // unit of work.
  static constexpr int kDefaultPoolMax = 8;

  /// Reads the lines "Database=", "Server=", "InstanceName=", "User_Name=", "Password=",
  /// "Pooled=", "POOL_MaximumItems=", "PageBuffers=", "CharacterSet=", "OpenMode=" (names ignore case; others,
  /// such as "SEPassword=", have no Firebird meaning and are ignored). A relative database path
  /// is taken relative to `base_dir` when that is not empty.
  static TFBConnectParams FromLines(const std::vector<std::string>& lines, const std::string& base_dir = {});
};

class TFBConnectionDef;
class TFBAttachment;

/// The process-wide registry of named connection definitions.
class TFBConnectionDefs {
 public:
  /// Registers (or replaces, closing the old pool) a definition.
  static void Add(const std::string& name, const TFBConnectParams& params);
  static bool Exists(const std::string& name);
  /// Closes the definition's idle connections and removes it; connections still checked out
  /// are closed when they come back. Unknown names are ignored.
  static void Close(const std::string& name);
  static void CloseAll();
  /// @throws EFBError when no definition of that name is registered.
  static std::shared_ptr<TFBConnectionDef> Find(const std::string& name);
  /// Connections of the definition that are checked out / idle (tests, diagnostics).
  static int InUseCount(const std::string& name);
  static int IdleCount(const std::string& name);
  /// Detaches the idle connections of every definition but the `keep` most recently used of
  /// each: what a burst of requests attached is given back once the burst is over.
  static void ShedIdle(size_t keep);
};

enum class TFBLockWait { Wait, NoWait };

class TFBConnection;

/// A transaction on a connection. The connection has one of its own (`TFBConnection::
/// StartTransaction`); statements that must not share it (a "nowait" step inside a longer
/// unit of work) use a separate one. Rolled back on destruction when still active; must be
/// destroyed before its connection.
class TFBTransaction {
 public:
  explicit TFBTransaction(TFBConnection& connection) : FConnection(connection) {}
  ~TFBTransaction();
  TFBTransaction(const TFBTransaction&) = delete;
  TFBTransaction& operator=(const TFBTransaction&) = delete;

  /// A read-only transaction may still write the transaction-private TEMPSTRINGS rows, and
  /// its commit costs no disk write.
  void Start(TFBLockWait wait = TFBLockWait::Wait, bool read_only = false);
  void Commit();
  void Rollback();
  bool Active() const { return FHandle != nullptr; }

 private:
  friend class TFBConnection;
  TFBConnection& FConnection;
  void* FHandle = nullptr;  // Firebird::ITransaction*
};

/// One database connection: drawn from a definition's pool (returned on `Close` or
/// destruction) or attached on its own. Attaches lazily on first use.
///
/// Statements run in the transaction given, else in the connection's own transaction when
/// one is active, else in a transaction of their own that is committed at once. Parameters
/// are named (":name" in the text, names ignore case); a value absent from the list is an error,
/// except for stored-procedure calls, where it is bound as NULL.
class TFBConnection {
 public:
  /// A connection of a registered definition (pooled when the definition is).
  explicit TFBConnection(std::shared_ptr<TFBConnectionDef> definition);
  /// A stand-alone connection (never pooled).
  explicit TFBConnection(const TFBConnectParams& params);
  ~TFBConnection();
  TFBConnection(const TFBConnection&) = delete;
  TFBConnection& operator=(const TFBConnection&) = delete;

  void Open();
  bool Connected() const { return FAttachment != nullptr; }
  /// Rolls back an open transaction and returns the connection to its pool (or detaches).
  void Close();
  /// Gives the attachment back to the pool when the connection is pooled and no transaction is
  /// open; the next statement takes one again. Other connections keep theirs.
  void ReleaseToPool();

  void StartTransaction(TFBLockWait wait = TFBLockWait::Wait, bool read_only = false);
  void Commit();
  void Rollback();
  bool InTransaction() const { return FTransaction.Active(); }

  /// Runs a statement and returns every row it yields (none for statements without output).
  /// Without a transaction it runs in a read-only one of its own: statements that write go
  /// through `Execute`, `ExecProc`, `SelectProc` or an explicit transaction.
  std::unique_ptr<TDataSet> Query(const std::string& sql, const TDBParams& params = {},
                                  TFBTransaction* transaction = nullptr);
  void Execute(const std::string& sql, const TDBParams& params = {}, TFBTransaction* transaction = nullptr);
  /// One statement executed once per row of parameters, prepared once, in one transaction.
  void ExecuteBatch(const std::string& sql, const std::vector<TDBParams>& rows,
                    TFBTransaction* transaction = nullptr);
  /// "EXECUTE PROCEDURE": its output parameters as one row (no row when it has none).
  std::unique_ptr<TDataSet> ExecProc(const std::string& procedure, const TDBParams& params = {},
                                     TFBTransaction* transaction = nullptr);
  /// The procedure's first output parameter, its "function result" (NULL when it has none).
  TDBScalar ExecProcFunction(const std::string& procedure, const TDBParams& params = {},
                             TFBTransaction* transaction = nullptr);
  /// "select * from PROCEDURE(...)" for a procedure that returns rows.
  std::unique_ptr<TDataSet> SelectProc(const std::string& procedure, const TDBParams& params = {},
                                       TFBTransaction* transaction = nullptr);
  /// Runs a DDL script (";"-separated, "SET TERM" understood, comments skipped); each
  /// statement is committed before the next runs.
  void ExecuteScript(const std::string& script);
  /// One statement of a script (a DDL statement, a procedure with its body), committed at once.
  void ExecuteDDL(const std::string& statement);
  /// Drops the attached database (kelvo-setup, tests). The connection is closed afterwards.
  void DropDatabase();
  /// The engine's plan for a statement ("PLAN JOIN (...)"), prepared as the statement would be.
  std::string Plan(const std::string& sql);
  /// The engine's id of this attachment (CURRENT_CONNECTION).
  int64_t AttachmentId();
  /// The definition this connection was drawn from; none for a stand-alone connection.
  const TFBConnectionDef* Definition() const { return FDefinition.get(); }

 private:
  friend class TFBTransaction;
  TFBAttachment& Attachment();
  void ReleaseAttachment(bool reusable);
  std::unique_ptr<TDataSet> Run(const std::string& sql, const TDBParams& params, bool missing_is_null,
                                TFBTransaction* transaction, bool read_only = false);
  void NoteFailure(const EFBError& error);
  /// After a failure: when the attachment just came from the pool unchecked and turns out to be
  /// dead, with no transaction on it, gives it up so that the next use attaches anew.
  bool ReplaceIfFreshAndLost(const EFBError& error);

  std::shared_ptr<TFBConnectionDef> FDefinition;
  std::unique_ptr<TFBConnectParams> FOwnParams;
  std::unique_ptr<TFBAttachment> FAttachment;
  TFBTransaction FTransaction{*this};
  bool FBroken = false;
  // The attachment came from the pool and has served nothing yet.
  bool FFresh = false;
};
