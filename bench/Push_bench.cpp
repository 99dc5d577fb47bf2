// Push on the embedded engine and against the local gateways: selecting 10,000 targets, queueing
// a push to them (selection, grouping, the stored item), and delivery through each channel.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include "FirebirdTestSupport.h"
#include "PushGatewaySupport.h"
#include "push/http/KelvoServer.PushResource.h"
#include "push/store/Kelvo.PushAPNS.h"
#include "push/store/Kelvo.PushGCM.h"
#include "push/store/KelvoServer.InstallationAPI.h"
#include "push/store/KelvoServer.PushDAO.h"

namespace {

// Both the number of rows seeded and the target count each selection must return.
constexpr int kDevices = 10000;
const char* const kTenant = "push-bench";

// One database with 10,000 Android installations in one tenant, for the whole run.
struct TPushBenchDatabase {
  // Members are initialized before the constructor body runs, so this database exists before the
  // body opens a connection and inserts into it.
  TFirebirdTestDatabase FDatabase;
  TPushBenchDatabase() {
    TConnectionObject conn;
    AddTestTenant(conn, kTenant);
    // Looked up after AddTestTenant, so every installation row carries the new tenant's id.
    const int32_t tid = TBaseWithTenantAPI::GetTIDByTenantId(&conn, kTenant);
    std::vector<TDBParams> rows;
    for (int i = 1; i <= kDevices; ++i)
      rows.push_back({{"iid", TDBScalar(int32_t(i))},
                      {"id", TDBScalar("INST-" + std::to_string(i))},
                      {"token", TDBScalar("fcm-token-" + std::to_string(i))},
                      {"tid", TDBScalar(tid)}});
    // All 10,000 rows in one batch, each with device type 'android', IIDs 1 to 10,000 and tokens
    // "fcm-token-1" to "fcm-token-10000".
    conn.Connection().ExecuteBatch(
        "insert into INSTALLATION (IID, INSTALLID, DEVICETYPE, DEVICETOKEN, CREATOR, CREATED, LASTMODIFIED, TID) "
        "values (:iid, :id, 'android', :token, 'bench', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, :tid)",
        rows);
  }
};

// A function-local static: seeding happens once, in whichever benchmark calls this first, and each
// caller does so before its timed loop.
TPushBenchDatabase& Database() {
  static TPushBenchDatabase db;
  return db;
}

void BM_PushTargetSelection10k(benchmark::State& state) {
  Database();
  for (auto _ : state) {
    TConnectionObject conn;
    TInstallationAPI api(&conn, kTenant);
    auto targets = api.GetTargets(nullptr, {});
    // A selection of the wrong size marks the run as an error instead of reporting a figure for
    // other work.
    if (targets.size() != kDevices) state.SkipWithError("wrong number of targets");
    benchmark::DoNotOptimize(targets);
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_PushTargetSelection10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a push request costs up to its reply: the targets, their work item, and the stored entry.
void BM_QueuePushTo10k(benchmark::State& state) {
  Database();
  rapidjson::Document data;
  // The payload is parsed once, outside the loop; the targets are selected again in each
  // iteration, so selection and grouping are part of the timed cost.
  data.Parse(R"({"gcm":{"message":"Hello","title":"Bench"}})");
  for (auto _ : state) {
    TConnectionObject conn;
    TInstallationAPI api(&conn, kTenant);
    std::vector<TInstallationDevice> devices;
    for (const auto& target : api.GetTargets(nullptr, {}))
      devices.push_back({target.DeviceType, target.DeviceToken});
    // The stored item is the work item's type name, an equals sign, then the work item's ToString.
    TPushDAO(&conn).Push(std::string(TGCMWorkItem::kItemType) + "=" + TGCMWorkItem(devices, data, kTenant).ToString());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
  // Runs after the loop, outside the timed region, on a connection of its own.
  TConnectionObject conn;
  TPushDAO(&conn).Reset();
}
BENCHMARK(BM_QueuePushTo10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// RUSAGE_THREAD (Linux) counts only the calling thread, so work on other threads and in other
// processes is left out; user and system times are summed, e.g. 1.2 s + 0.3 s plus 500,000 +
// 250,000 µs gives 2.25 s.
double CPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Delivery of notifications to 1,000 devices each through one channel; items are devices.
template <class TNotification, class TChannel, class TSettings>
void Deliver(benchmark::State& state, TNotification& notification, const TSettings& settings) {
  // Taken before the loop, so the figure covers every iteration, channel construction included.
  const double cpu_before = CPUSeconds();
  for (auto _ : state) {
    // A new channel for each iteration, so connecting is counted in each delivery.
    TChannel channel(settings);
    bool failed = false;
    channel.Send(notification, [&](IPushChannel&, TSendNotificationResult& result) { failed = result.Failed(); });
    if (failed) state.SkipWithError("the send failed");
  }
  state.SetItemsProcessed(state.iterations() * notification.FDeviceRegistrationIDs.size());
  // CPU milliseconds divided by thousands of devices: 5 iterations of 1,000 devices are 5
  // thousand, and 0.4 s of CPU gives 400 / 5 = 80.
  state.counters["cpu_ms_per_1k_devices"] =
      (CPUSeconds() - cpu_before) * 1000.0 / (state.iterations() * notification.FDeviceRegistrationIDs.size() / 1000.0);
}

void BM_DeliverAndroid1k(benchmark::State& state) {
  // Static, so the certificates are made once and reused by later runs, while each run starts its
  // own gateway.
  static TTestCertificates certs;
  TLocalPushGateway gateway(TLocalPushGateway::Android, certs);
  TGcmNotification n;
  for (int i = 0; i < 1000; ++i) n.FDeviceRegistrationIDs.push_back("fcm-token-" + std::to_string(i));
  n.FJSONText = R"({"gcm":{"message":"Hello","title":"Bench"}})";
  // TSettings is deduced from the third argument; only the notification and channel types are
  // given.
  Deliver<TGcmNotification, TGcmPushChannel>(state, n, TGcmPushSettings("key", gateway.Url(), certs.CA()));
}
BENCHMARK(BM_DeliverAndroid1k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeliverIOS1k(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  static TTestCertificates certs;
  TLocalPushGateway gateway(TLocalPushGateway::IOS, certs);
  TApnsPushSettings settings;
  settings.FCertFile = certs.ClientCertAndKey();
  settings.FCertFilePassword = TTestCertificates::kClientKeyPassword;
  settings.FHost = "localhost";
  settings.FPort = gateway.Port();
  settings.FCAFile = certs.CA();
  settings.FAnswerWaitMs = 100;
  TApnsNotification n;
  for (int i = 0; i < 1000; ++i) {
    char token[65];
    // Tokens count from 1 to 1,000, each as 64 zero-padded hex digits.
    snprintf(token, sizeof token, "%064x", i + 1);
    n.FDeviceRegistrationIDs.push_back(token);
  }
  n.FJSONText = R"({"aps":{"alert":"Hello"}})";
  Deliver<TApnsNotification, TApnsPushChannel>(state, n, settings);
}
BENCHMARK(BM_DeliverIOS1k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
