#include "data/access/KelvoData.FBServices.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "data/access/KelvoData.FBEngine.h"

namespace {

using TBuilderPtr = std::unique_ptr<IXpbBuilder, void (*)(IXpbBuilder*)>;

TBuilderPtr NewBuilder(unsigned kind) {
  TStatus st;
  return TBuilderPtr(Guard([&] { return Util()->getXpbBuilder(&st, kind, nullptr, 0); }),
                     [](IXpbBuilder* b) { b->dispose(); });
}

// The service manager of the engine that opens the database, and the database's name as that
// engine knows it: a file opened here, or "host[/port]:path" on a server.
struct TServiceTarget {
  std::string FManager;
  std::string FDatabase;
};

TServiceTarget TargetOf(const TFBConnectParams& params) {
  if (params.FEmbedded) return {"service_mgr", params.FConnectString};
  const auto colon = params.FConnectString.find(':');
  if (colon == std::string::npos) return {"service_mgr", params.FConnectString};
  return {params.FConnectString.substr(0, colon + 1) + "service_mgr", params.FConnectString.substr(colon + 1)};
}

class TServiceSession {
 public:
  TServiceSession(const TFBConnectParams& params, const std::string& manager) {
    TBuilderPtr spb = NewBuilder(IXpbBuilder::SPB_ATTACH);
    TStatus st;
    Guard([&] {
      if (!params.FUserName.empty()) spb->insertString(&st, isc_spb_user_name, params.FUserName.c_str());
      if (!params.FPassword.empty()) spb->insertString(&st, isc_spb_password, params.FPassword.c_str());
      FService = Dispatcher()->attachServiceManager(&st, manager.c_str(), spb->getBufferLength(&st),
                                                    spb->getBuffer(&st));
    });
  }
  ~TServiceSession() {
    if (!FService) return;
    try {
      TStatus st;
      FService->detach(&st);
    } catch (const FbException&) {
      FService->release();
    }
  }
  TServiceSession(const TServiceSession&) = delete;
  TServiceSession& operator=(const TServiceSession&) = delete;

  // Starts the action `start` describes (with verbose output) and reads its lines until the
  // empty one that marks its end: the service runs on after a detach, so returning earlier
  // would call a backup done while it is still being written. A failure comes as the status
  // of a query or as lines of the output that say ERROR.
  void Run(IXpbBuilder& start) {
    TStatus st;
    Guard([&] { FService->start(&st, start.getBufferLength(&st), start.getBuffer(&st)); });
    const unsigned char items[] = {isc_info_svc_line};
    std::vector<unsigned char> buffer(16384);
    std::string errors;
    for (;;) {
      Guard([&] {
        FService->query(&st, 0, nullptr, sizeof items, items, static_cast<unsigned>(buffer.size()), buffer.data());
      });
      if (buffer[0] != isc_info_svc_line) break;
      const auto length = static_cast<unsigned>(isc_portable_integer(buffer.data() + 1, 2));
      if (length == 0) break;  // the service has ended
      const std::string line(reinterpret_cast<const char*>(buffer.data() + 3), std::min<size_t>(length, buffer.size() - 3));
      if (line.find("ERROR") != std::string::npos) errors += (errors.empty() ? "" : "\n") + line;
    }
    if (!errors.empty()) throw EFBError(errors);
  }

 private:
  IService* FService = nullptr;
};

}  // namespace

void FBBackupDatabase(const TFBConnectParams& params, const std::string& backup_file) {
  const TServiceTarget target = TargetOf(params);
  TServiceSession session(params, target.FManager);
  TBuilderPtr start = NewBuilder(IXpbBuilder::SPB_START);
  TStatus st;
  Guard([&] {
    start->insertTag(&st, isc_action_svc_backup);
    start->insertString(&st, isc_spb_dbname, target.FDatabase.c_str());
    start->insertString(&st, isc_spb_bkp_file, backup_file.c_str());
    start->insertTag(&st, isc_spb_verbose);
  });
  session.Run(*start);
}

void FBRestoreDatabase(const std::string& backup_file, const TFBConnectParams& params, bool replace) {
  const TServiceTarget target = TargetOf(params);
  TServiceSession session(params, target.FManager);
  TBuilderPtr start = NewBuilder(IXpbBuilder::SPB_START);
  TStatus st;
  Guard([&] {
    start->insertTag(&st, isc_action_svc_restore);
    start->insertString(&st, isc_spb_bkp_file, backup_file.c_str());
    start->insertString(&st, isc_spb_dbname, target.FDatabase.c_str());
    start->insertInt(&st, isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
    start->insertTag(&st, isc_spb_verbose);
  });
  session.Run(*start);
}
