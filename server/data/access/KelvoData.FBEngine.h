// Plumbing shared by the units of the data-access layer and seen by nothing above it: the
// engine's master interfaces, status objects, the conversion of engine failures, time stamps in
// the engine's form, and one attachment with its prepared statements.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/access/KelvoData.FBConnection.h"

namespace kelvo_fb_engine {

using namespace Firebird;

std::string Upper(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view text);

IMaster* Master();
IUtil* Util();
// The dispatcher is thread-safe and lives for the process.
IProvider* Dispatcher();

// A status object per call; ThrowStatusWrapper raises FbException, which `Guard` converts.
class TStatus {
 public:
  TStatus() : FStatus(Master()->getStatus()), FWrapper(FStatus) {}
  ~TStatus() { FStatus->dispose(); }
  ThrowStatusWrapper* operator&() { return &FWrapper; }

 private:
  IStatus* FStatus;
  ThrowStatusWrapper FWrapper;
};

/// The engine failure a status object holds, classified.
EFBError FromStatus(const IStatus* status);

template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const FbException& e) {
    throw FromStatus(e.getStatus());
  }
}

template <typename T>
struct TReleaser {
  void operator()(T* p) const { if (p) p->release(); }
};
using TMetaPtr = std::unique_ptr<IMessageMetadata, TReleaser<IMessageMetadata>>;

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr int kMJDOf1970 = 40587;  // ISC_DATE counts days from 1858-11-17

TDBTimestamp FromIscTimestamp(ISC_DATE date, ISC_TIME time);
void ToIscTimestamp(const TDBTimestamp& ts, ISC_DATE& date, ISC_TIME& time);
// Civil date from days since 1970-01-01.
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d);
bool IsIdentifier(std::string_view name);

// Where one column of a message lies and what it holds, read from the engine once.
struct TMessageColumn {
  unsigned FNullOffset = 0;
  unsigned FOffset = 0;
  unsigned FType = 0;  // without the nullable bit
  unsigned FLength = 0;
  unsigned FCharSet = 0;
  int FScale = 0;
};

struct TMessageLayout {
  std::vector<TMessageColumn> FColumns;
  unsigned FLength = 0;
};

/// The layout of a message as the engine describes it.
TMessageLayout DescribeMessage(IMessageMetadata* meta);

struct TPrepared {
  IStatement* FStatement = nullptr;
  IMessageMetadata* FInput = nullptr;
  IMessageMetadata* FOutput = nullptr;
  /// Parameter names in order of appearance (upper-cased).
  std::vector<std::string> FNames;
  bool FIsSelect = false;
  // Both messages' layouts and the result's column names are asked of the engine once per
  // statement, not once per row.
  TMessageLayout FInputLayout;
  TMessageLayout FOutputLayout;
  std::vector<std::string> FColumnNames;
  // The input message of the last execution, with the value types put in. The next execution
  // with values of the same types and size classes reuses it instead of building it again.
  std::vector<uint32_t> FMessageShape;
  IMessageMetadata* FMessage = nullptr;
  TMessageLayout FMessageLayout;
};

/// Reads the layouts and column names of a freshly prepared statement.
void DescribeStatement(TPrepared& p);

std::vector<unsigned char> BuildDPB(const TFBConnectParams& p);

}  // namespace kelvo_fb_engine

using namespace kelvo_fb_engine;

class TFBAttachment {
 public:
  explicit TFBAttachment(IAttachment* att) : FAtt(att) {}
  ~TFBAttachment() {
    EndReadTransaction();
    FreeStatements();
    if (FAtt) {
      try {
        TStatus st;
        FAtt->detach(&st);
        FAtt = nullptr;
      } catch (const FbException&) {
        // A dead attachment cannot detach; releasing the interface frees our side of it.
        FAtt->release();
        FAtt = nullptr;
      }
    }
  }

  static std::unique_ptr<TFBAttachment> Connect(const TFBConnectParams& p) {
    const auto dpb = BuildDPB(p);
    TStatus st;
    IAttachment* att = Guard([&] {
      return p.FCreate ? Dispatcher()->createDatabase(&st, p.FConnectString.c_str(), static_cast<unsigned>(dpb.size()), dpb.data())
                       : Dispatcher()->attachDatabase(&st, p.FConnectString.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
    });
    auto a = std::make_unique<TFBAttachment>(att);
    a->FLockTimeout = p.FLockTimeoutSeconds;
    return a;
  }

  /// Stops the statement running on the attachment from another thread; it fails with the
  /// engine's "operation was cancelled" and the attachment stays usable.
  void Cancel() {
    try {
      TStatus st;
      FAtt->cancelOperation(&st, fb_cancel_raise);
    } catch (const FbException&) {
      // Nothing running, or the attachment is gone: nothing to stop.
    }
  }

  bool Ping() {
    try {
      TStatus st;
      FAtt->ping(&st);
      return true;
    } catch (const FbException&) {
      return false;
    }
  }

  // Transactions are read committed and read past a row another transaction is changing (they
  // see its last committed version) instead of waiting for it; see RunStatement for the one
  // case where that read can come back empty.
  ITransaction* Start(TFBLockWait wait, bool read_only) {
    std::vector<unsigned char> tpb = {isc_tpb_version3, static_cast<unsigned char>(read_only ? isc_tpb_read : isc_tpb_write),
                                      isc_tpb_read_committed, isc_tpb_rec_version};
    if (wait == TFBLockWait::Wait) {
      tpb.push_back(isc_tpb_wait);
      // A bounded wait: a row held by a stuck transaction becomes a lock error, never a hang.
      tpb.push_back(isc_tpb_lock_timeout);
      tpb.push_back(4);
      const uint32_t t = static_cast<uint32_t>(FLockTimeout);
      for (int i = 0; i < 4; ++i) tpb.push_back(static_cast<unsigned char>((t >> (8 * i)) & 0xFF));
    } else {
      tpb.push_back(isc_tpb_nowait);
    }
    TStatus st;
    return Guard([&] { return FAtt->startTransaction(&st, static_cast<unsigned>(tpb.size()), tpb.data()); });
  }

  TPrepared& Prepare(const std::string& sql, ITransaction* tra) {
    auto it = FStatements.find(sql);
    if (it != FStatements.end()) return it->second;
    if (FStatements.size() >= kMaxCachedStatements) FreeStatements();
    TFBNamedSQL named = TranslateNamedParameters(sql);
    TPrepared prepared;
    TStatus st;
    Guard([&] {
      prepared.FStatement = FAtt->prepare(&st, tra, 0, named.FSQL.c_str(), SQL_DIALECT_V6,
                                          IStatement::PREPARE_PREFETCH_METADATA);
      try {
        prepared.FInput = prepared.FStatement->getInputMetadata(&st);
        prepared.FOutput = prepared.FStatement->getOutputMetadata(&st);
        const unsigned type = prepared.FStatement->getType(&st);
        prepared.FIsSelect = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
        DescribeStatement(prepared);
      } catch (...) {
        Free(prepared);
        throw;
      }
    });
    prepared.FNames = std::move(named.FNames);
    return FStatements.emplace(sql, prepared).first->second;
  }

  // The transaction that reads outside any unit of work. It is read-only and read committed, so
  // each statement sees what was committed, and the engine lets such a transaction run for the
  // life of the attachment without holding back the clean-up of old record versions. Sharing it
  // saves a transaction start and commit per read. It never waits for a row a writer holds.
  ITransaction* ReadTransaction() {
    if (!FReadTransaction) FReadTransaction = Start(TFBLockWait::NoWait, true);
    return FReadTransaction;
  }

  /// Ends the shared read transaction (after a failure in it, or before detaching); the next
  /// read starts a new one.
  void EndReadTransaction() {
    ITransaction* tra = FReadTransaction;
    FReadTransaction = nullptr;
    if (!tra) return;
    try {
      TStatus st;
      tra->commit(&st);
    } catch (const FbException&) {
      tra->release();
    }
  }

  /// When the pool last took the attachment back.
  std::chrono::steady_clock::time_point FIdleSince = std::chrono::steady_clock::now();

  void FreeStatements() {
    for (auto& [sql, p] : FStatements) Free(p);
    FStatements.clear();
  }

  IAttachment* Handle() { return FAtt; }
  void Forget() {
    if (FReadTransaction) FReadTransaction->release();
    FReadTransaction = nullptr;
    FAtt = nullptr;
  }
  /// Call texts of stored procedures, built once per attachment from the system tables.
  std::unordered_map<std::string, std::string> FProcCalls;

 private:
  static void Free(TPrepared& p) {
    if (p.FMessage) p.FMessage->release();
    if (p.FInput) p.FInput->release();
    if (p.FOutput) p.FOutput->release();
    if (p.FStatement) {
      try {
        TStatus st;
        p.FStatement->free(&st);
      } catch (const FbException&) {
        p.FStatement->release();
      }
    }
    p = TPrepared{};
  }

  // Prepared statements kept per attachment. The texts a server runs again and again are few;
  // list queries write a new text per shape of filter, and each prepared statement holds engine
  // memory for as long as it is kept.
  static constexpr size_t kMaxCachedStatements = 64;
  IAttachment* FAtt;
  ITransaction* FReadTransaction = nullptr;
  int FLockTimeout = 10;
  std::unordered_map<std::string, TPrepared> FStatements;
};
