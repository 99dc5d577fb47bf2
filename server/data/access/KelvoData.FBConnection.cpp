#include "data/access/KelvoData.FBConnection.h"

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>

#include "api/KelvoServerAPI.Format.h"
#include "data/access/KelvoData.FBEngine.h"
#include "foundation/KelvoServer.Metrics.h"

// ---------------------------------------------------------------------------------------------
// Parameters from lines

TFBConnectParams TFBConnectParams::FromLines(const std::vector<std::string>& lines, const std::string& base_dir) {
  TFBConnectParams p;
  std::string database, server, instance;
  for (const auto& line : lines) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Upper(Trim(line.substr(0, eq)));
    const std::string value = line.substr(eq + 1);
    if (name == "DATABASE") database = value;
    else if (name == "SERVER") server = value;
    else if (name == "INSTANCENAME") instance = value;
    else if (name == "USER_NAME") p.FUserName = value;
    else if (name == "PASSWORD") p.FPassword = value;
    else if (name == "POOLED") p.FPooled = SameText(Trim(value), "True");
    else if (name == "POOL_MAXIMUMITEMS") {
      try {
        p.FPoolMax = std::stoi(value);
      } catch (const std::exception&) {
        p.FPoolMax = 0;
      }
    } else if (name == "PAGEBUFFERS") {
      try {
        p.FPageBuffers = std::stoi(value);
      } catch (const std::exception&) {
        p.FPageBuffers = 0;
      }
    } else if (name == "CHARACTERSET") p.FCharacterSet = Trim(value);
    else if (name == "OPENMODE") p.FCreate = SameText(Trim(value), "Create");
  }
  // A database text of the form host:path names its own server whatever else is set. On Linux a
  // path has no drive letter, so any colon marks a server part.
  const bool names_server = database.find(':') != std::string::npos;
  const bool local = server.empty() || (SameText(server, "localhost") && instance.empty());
  if (names_server) {
    p.FConnectString = database;
    p.FEmbedded = false;
  } else {
    std::string path = database;
    if (!path.empty() && !base_dir.empty() && std::filesystem::path(path).is_relative())
      path = (std::filesystem::path(base_dir) / path).lexically_normal().string();
    if (local) {
      p.FConnectString = path;
      p.FEmbedded = true;
    } else {
      p.FConnectString = server + (instance.empty() ? "" : "/" + instance) + ":" + path;
      p.FEmbedded = false;
    }
  }
  return p;
}

namespace kelvo_fb_engine {

namespace {

// Settings for the embedded engine, given with each attachment in the form of its configuration
// file. The system configuration may list only the remote providers: a plain path must open with
// the embedded engine without editing system files. The page cache lives in this process, so
// its size is ours to choose (a database server's cache is its administrator's); the engine
// takes it from the first attachment and, in this mode, ignores the attachment's own
// page-buffer count.
std::string EmbeddedConfig(const TFBConnectParams& p) {
  std::string config = "Providers=Engine12";
  if (p.FPageBuffers > 0) config += "\nDefaultDbCachePages=" + std::to_string(p.FPageBuffers);
  return config;
}

}  // namespace

std::vector<unsigned char> BuildDPB(const TFBConnectParams& p) {
  TStatus st;
  return Guard([&] {
    IXpbBuilder* dpb = Util()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    if (!p.FUserName.empty()) dpb->insertString(&st, isc_dpb_user_name, p.FUserName.c_str());
    if (!p.FPassword.empty()) dpb->insertString(&st, isc_dpb_password, p.FPassword.c_str());
    if (!p.FCharacterSet.empty()) dpb->insertString(&st, isc_dpb_lc_ctype, p.FCharacterSet.c_str());
    if (p.FEmbedded) dpb->insertString(&st, isc_dpb_config, EmbeddedConfig(p).c_str());
    if (p.FCreate) {
      dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
      dpb->insertInt(&st, isc_dpb_page_size, 8192);
      dpb->insertString(&st, isc_dpb_set_db_charset, p.FCharacterSet.empty() ? "UTF8" : p.FCharacterSet.c_str());
    }
    const unsigned char* b = dpb->getBuffer(&st);
    std::vector<unsigned char> out(b, b + dpb->getBufferLength(&st));
    dpb->dispose();
    return out;
  });
}

}  // namespace kelvo_fb_engine

// ---------------------------------------------------------------------------------------------
// Definitions and pools

class TFBConnectionDef {
 public:
  explicit TFBConnectionDef(TFBConnectParams params) : FParams(std::move(params)) {}
  ~TFBConnectionDef() { CloseIdle(); }

  const TFBConnectParams& Params() const { return FParams; }
  int Max() const { return FParams.FPoolMax > 0 ? FParams.FPoolMax : TFBConnectParams::kDefaultPoolMax; }

  std::unique_ptr<TFBAttachment> Acquire() {
    if (!FParams.FPooled) return TFBAttachment::Connect(FParams);
    {
      std::unique_lock lock(FLock);
      if (!FClosed && FInUse >= Max()) KelvoCount("kelvo_db_pool_waits_total");
      const bool got = FFree.wait_for(lock, FParams.FPoolWaitTimeout,
                                      [&] { return FClosed || FInUse < Max(); });
      if (FClosed) throw EFBError("The connection definition has been closed", TFBErrorKind::PoolExhausted);
      if (!got) {
        KelvoCount("kelvo_db_pool_timeouts_total");
        throw EFBError(Format("Connection pool exhausted: all %d connections stayed in use for %d ms",
                              {Max(), static_cast<int>(FParams.FPoolWaitTimeout.count())}),
                       TFBErrorKind::PoolExhausted);
      }
      ++FInUse;
      KelvoGaugeAdd("kelvo_db_pool_connections_in_use", {}, 1);
      // Most recently returned first: its pages are the warmest.
      while (!FIdle.empty()) {
        std::unique_ptr<TFBAttachment> a = std::move(FIdle.back());
        FIdle.pop_back();
        lock.unlock();
        // A server restart or a cancelled attachment leaves a dead handle in the pool: check
        // it (outside the lock) and replace it rather than fail the caller's first statement.
        // A round trip per checkout would cost as much as the statement itself, so only an
        // attachment that sat idle for a while is checked; one that served a request a moment
        // ago is alive.
        if (std::chrono::steady_clock::now() - a->FIdleSince < kCheckAfterIdle || a->Ping()) return a;
        a.reset();
        lock.lock();
      }
    }
    try {
      return TFBAttachment::Connect(FParams);
    } catch (...) {
      Release(nullptr);
      throw;
    }
  }

  /// Gives a connection back; nullptr when the checkout produced nothing reusable.
  void Release(std::unique_ptr<TFBAttachment> a) {
    if (!FParams.FPooled) return;  // `a` detaches here
    std::unique_ptr<TFBAttachment> discard;
    {
      std::lock_guard lock(FLock);
      --FInUse;
      KelvoGaugeAdd("kelvo_db_pool_connections_in_use", {}, -1);
      if (a) a->FIdleSince = std::chrono::steady_clock::now();
      if (a && !FClosed) FIdle.push_back(std::move(a));
      else discard = std::move(a);
    }
    FFree.notify_one();
  }

  void Close() {
    {
      std::lock_guard lock(FLock);
      FClosed = true;
    }
    FFree.notify_all();
    CloseIdle();
  }

  int InUse() {
    std::lock_guard lock(FLock);
    return FInUse;
  }
  void ShedIdle(size_t keep) {
    std::vector<std::unique_ptr<TFBAttachment>> shed;
    {
      std::lock_guard lock(FLock);
      if (FIdle.size() <= keep) return;
      // The front holds those returned longest ago; checkouts take from the back.
      const auto end = FIdle.end() - static_cast<std::ptrdiff_t>(keep);
      shed.assign(std::make_move_iterator(FIdle.begin()), std::make_move_iterator(end));
      FIdle.erase(FIdle.begin(), end);
    }
    // They detach here, outside the lock.
  }
  int Idle() {
    std::lock_guard lock(FLock);
    return static_cast<int>(FIdle.size());
  }

 private:
  void CloseIdle() {
    std::vector<std::unique_ptr<TFBAttachment>> idle;
    {
      std::lock_guard lock(FLock);
      idle.swap(FIdle);
    }
  }

  static constexpr std::chrono::seconds kCheckAfterIdle{2};

  TFBConnectParams FParams;
  std::mutex FLock;
  std::condition_variable FFree;
  std::vector<std::unique_ptr<TFBAttachment>> FIdle;
  int FInUse = 0;
  bool FClosed = false;
};

namespace {

struct TDefsRegistry {
  std::mutex FLock;
  std::map<std::string, std::shared_ptr<TFBConnectionDef>> FDefs;  // upper-cased names
};

// Never destroyed: connections may still come back while the process exits.
TDefsRegistry& Registry() {
  static TDefsRegistry* registry = new TDefsRegistry;
  return *registry;
}

}  // namespace

void TFBConnectionDefs::Add(const std::string& name, const TFBConnectParams& params) {
  auto def = std::make_shared<TFBConnectionDef>(params);
  std::shared_ptr<TFBConnectionDef> old;
  {
    std::lock_guard lock(Registry().FLock);
    auto& slot = Registry().FDefs[Upper(name)];
    old = std::move(slot);
    slot = std::move(def);
  }
  if (old) old->Close();
}

bool TFBConnectionDefs::Exists(const std::string& name) {
  std::lock_guard lock(Registry().FLock);
  return Registry().FDefs.count(Upper(name)) > 0;
}

void TFBConnectionDefs::Close(const std::string& name) {
  std::shared_ptr<TFBConnectionDef> old;
  {
    std::lock_guard lock(Registry().FLock);
    auto it = Registry().FDefs.find(Upper(name));
    if (it == Registry().FDefs.end()) return;
    old = std::move(it->second);
    Registry().FDefs.erase(it);
  }
  old->Close();
}

void TFBConnectionDefs::CloseAll() {
  std::map<std::string, std::shared_ptr<TFBConnectionDef>> all;
  {
    std::lock_guard lock(Registry().FLock);
    all.swap(Registry().FDefs);
  }
  for (auto& [name, def] : all) def->Close();
}

std::shared_ptr<TFBConnectionDef> TFBConnectionDefs::Find(const std::string& name) {
  std::lock_guard lock(Registry().FLock);
  auto it = Registry().FDefs.find(Upper(name));
  if (it == Registry().FDefs.end())
    throw EFBError(Format("Connection definition \"%s\" is not registered", {name}));
  return it->second;
}

int TFBConnectionDefs::InUseCount(const std::string& name) { return Find(name)->InUse(); }
int TFBConnectionDefs::IdleCount(const std::string& name) { return Find(name)->Idle(); }

void TFBConnectionDefs::ShedIdle(size_t keep) {
  std::vector<std::shared_ptr<TFBConnectionDef>> defs;
  {
    std::lock_guard lock(Registry().FLock);
    for (auto& [name, def] : Registry().FDefs) defs.push_back(def);
  }
  for (auto& def : defs) def->ShedIdle(keep);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TFBTransaction::~TFBTransaction() {
  if (!FHandle) return;
  try {
    Rollback();
  } catch (const EFBError&) {
    // The attachment is gone; its transaction went with it.
    FHandle = nullptr;
  }
}

void TFBTransaction::Start(TFBLockWait wait, bool read_only) {
  if (FHandle) throw EFBError("A transaction is already active");
  try {
    FHandle = FConnection.Attachment().Start(wait, read_only);
  } catch (const EFBError& e) {
    FConnection.NoteFailure(e);
    if (!FConnection.ReplaceIfFreshAndLost(e)) throw;
    FHandle = FConnection.Attachment().Start(wait, read_only);
  }
  FConnection.FFresh = false;
}

void TFBTransaction::Commit() {
  if (!FHandle) throw EFBError("No transaction is active");
  auto* tra = static_cast<ITransaction*>(FHandle);
  try {
    TStatus st;
    Guard([&] { tra->commit(&st); });
    FHandle = nullptr;
  } catch (const EFBError& e) {
    FConnection.NoteFailure(e);
    throw;
  }
}

void TFBTransaction::Rollback() {
  if (!FHandle) throw EFBError("No transaction is active");
  auto* tra = static_cast<ITransaction*>(FHandle);
  FHandle = nullptr;
  try {
    TStatus st;
    Guard([&] { tra->rollback(&st); });
  } catch (const EFBError& e) {
    tra->release();
    FConnection.NoteFailure(e);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

TFBConnection::TFBConnection(std::shared_ptr<TFBConnectionDef> definition) : FDefinition(std::move(definition)) {}

TFBConnection::TFBConnection(const TFBConnectParams& params)
    : FOwnParams(std::make_unique<TFBConnectParams>(params)) {
  FOwnParams->FPooled = false;
}

TFBConnection::~TFBConnection() { Close(); }

void TFBConnection::Open() { Attachment(); }

TFBAttachment& TFBConnection::Attachment() {
  if (!FAttachment) {
    FBroken = false;
    FAttachment = FDefinition ? FDefinition->Acquire() : TFBAttachment::Connect(*FOwnParams);
    FFresh = FDefinition != nullptr;
    // Creating happens once; later attaches of a stand-alone connection open what was created.
    if (FOwnParams) FOwnParams->FCreate = false;
  }
  return *FAttachment;
}

void TFBConnection::NoteFailure(const EFBError& error) {
  if (error.Kind() == TFBErrorKind::ConnectionLost) FBroken = true;
}

bool TFBConnection::ReplaceIfFreshAndLost(const EFBError& error) {
  if (!FFresh || error.Kind() != TFBErrorKind::ConnectionLost || FTransaction.Active()) return false;
  FBroken = true;
  ReleaseAttachment(false);
  return true;
}

void TFBConnection::ReleaseAttachment(bool reusable) {
  std::unique_ptr<TFBAttachment> a = std::move(FAttachment);
  if (!a) return;
  if (!reusable) {
    // Do not try to detach a handle the engine already dropped.
    if (FBroken) {
      a->FreeStatements();
      IAttachment* handle = a->Handle();
      a->Forget();
      handle->release();
    }
    a.reset();
  }
  if (FDefinition) FDefinition->Release(std::move(a));
}

void TFBConnection::Close() {
  if (!FAttachment) return;
  bool reusable = !FBroken;
  if (FTransaction.Active()) {
    try {
      FTransaction.Rollback();
    } catch (const EFBError&) {
      reusable = false;
    }
  }
  ReleaseAttachment(reusable && !FBroken);
}

void TFBConnection::ReleaseToPool() {
  if (!FAttachment || FTransaction.Active() || !FDefinition || !FDefinition->Params().FPooled) return;
  ReleaseAttachment(!FBroken);
}

void TFBConnection::StartTransaction(TFBLockWait wait, bool read_only) { FTransaction.Start(wait, read_only); }
void TFBConnection::Commit() { FTransaction.Commit(); }
void TFBConnection::Rollback() { FTransaction.Rollback(); }

void TFBConnection::DropDatabase() {
  if (FTransaction.Active()) FTransaction.Rollback();
  TFBAttachment& a = Attachment();
  a.EndReadTransaction();
  a.FreeStatements();
  TStatus st;
  Guard([&] { a.Handle()->dropDatabase(&st); });
  a.Forget();
  FAttachment.reset();
  if (FDefinition) FDefinition->Release(nullptr);
}
