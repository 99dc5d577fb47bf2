// Push over today's gateways against the local fakes on loopback (real TLS, real HTTP/2, the
// fake checking every JWT): notifications per second to many devices through each transport,
// and what signing the access assertion (RS256) and the provider token (ES256) costs.
// The fakes run in node on the same machine, so the figures include their share of the CPU.
#include <benchmark/benchmark.h>

#include <memory>

#include "push/store/Kelvo.PushAPNSToken.h"
#include "KelvoTestSupport.h"
#include "PushGatewayFakes.h"
#include "push/store/Kelvo.PushFCM.h"

namespace {

// The only member it overrides is ClassName; it gives the benchmarks a token notification to fill
// with devices and a JSON payload.
class TBenchNotification : public TTokenNotification {
 public:
  const char* ClassName() const override { return "TBenchNotification"; }
};

// Points the CA file at the test keys' TLS certificate, so that the channels' TLS connections to
// the local fakes check the fakes' certificate against it.
TGatewayOptions BenchOptions() {
  TGatewayOptions options;
  options.FCAFile = TPushTestKeys::Get().FTlsCert;
  return options;
}

// Each token is its index as 64 zero-padded lowercase hex digits (index 255 gives 62 zeros
// followed by "ff"), so tokens are distinct and of equal length; the buffer holds 64 digits plus
// the terminator.
std::vector<std::string> HexTokens(size_t ACount) {
  std::vector<std::string> tokens;
  char token[65];
  for (size_t i = 0; i < ACount; ++i) {
    std::snprintf(token, sizeof(token), "%064zx", i);
    tokens.emplace_back(token);
  }
  return tokens;
}

// The token list, of range(0) entries, is built once before the loop; each iteration creates a
// fresh channel, so setting up its connections is counted in every send.
void SendAll(benchmark::State& AState, IPushChannelFactory& AFactory, const std::string& AData) {
  TBenchNotification notification;
  notification.FDeviceRegistrationIDs = HexTokens(static_cast<size_t>(AState.range(0)));
  notification.FJSONText = AData;
  for (auto _ : AState) {
    bool failed = false;
    AFactory.CreateChannel()->Send(notification, [&](IPushChannel&, TSendNotificationResult& AResult) {
      failed = AResult.Failed();
    });
    // A failed send marks the run as an error and ends the loop at once, so no throughput is
    // reported for a broken transport.
    if (failed) {
      AState.SkipWithError("the send failed");
      break;
    }
  }
  // Items are notifications: 3 iterations at Arg(10000) report 30,000 items.
  AState.SetItemsProcessed(AState.iterations() * AState.range(0));
}

void BM_ApnsTokenSend(benchmark::State& AState) {
  // Static, so the fake is started on the first run and kept for both arguments.
  static TFakePushGateway gateway(TFakePushGateway::TMode::Apns);
  TApnsTokenPushSettings settings;
  settings.FKeyFile = TPushTestKeys::Get().FEcKey;
  settings.FKeyID = TPushTestKeys::kKeyId;
  settings.FTeamID = TPushTestKeys::kTeamId;
  settings.FTopic = TPushTestKeys::kTopic;
  settings.FPushURL = gateway.BaseUrl();
  settings.FGateway = BenchOptions();
  TApnsTokenPushChannelFactory factory(settings);
  SendAll(AState, factory, R"({"aps":{"alert":"Hello","badge":1},"extras":{"order":"42"}})");
  // Read from the fake after the sends, so the report shows how many connections the fake saw
  // besides the throughput.
  AState.counters["connections"] = static_cast<double>(gateway.ConnectionCount());
}
BENCHMARK(BM_ApnsTokenSend)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FcmSend(benchmark::State& AState) {
  static TFakePushGateway gateway(TFakePushGateway::TMode::Fcm);
  TFcmPushSettings settings;
  settings.FServiceAccountFile = TPushTestKeys::Get().FServiceAccountFile;
  settings.FSendURL = gateway.BaseUrl();
  // The token endpoint is on the same fake, so the access-token exchange also stays on loopback.
  settings.FTokenURL = gateway.BaseUrl() + "/token";
  settings.FGateway = BenchOptions();
  TFcmPushChannelFactory factory(settings);
  SendAll(AState, factory, R"({"gcm":{"title":"Hello","message":"World"},"extras":{"order":"42"}})");
  AState.counters["connections"] = static_cast<double>(gateway.ConnectionCount());
}
BENCHMARK(BM_FcmSend)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignFcmAssertion(benchmark::State& AState) {
  const TFcmServiceAccount account = LoadFcmServiceAccount(TPushTestKeys::Get().FServiceAccountFile);
  TFcmAccessTokenSource source(account, "https://127.0.0.1/token", TGatewayOptions());
  // Only MakeAssertion runs in the loop: the service account is loaded outside it, so just
  // building and signing the assertion is timed.
  for (auto _ : AState) benchmark::DoNotOptimize(source.MakeAssertion());
}
BENCHMARK(BM_SignFcmAssertion)->Unit(benchmark::kMicrosecond);

void BM_SignApnsProviderToken(benchmark::State& AState) {
  // The key is parsed once, outside the loop; every iteration signs the same fixed header and
  // claims.
  const auto key = LoadPrivateKeyPem(ReadTextFile(TPushTestKeys::Get().FEcKey), TJwtAlgorithm::ES256, "bench key");
  for (auto _ : AState)
    benchmark::DoNotOptimize(
        SignJwt(R"({"alg":"ES256","kid":"KEY1234567"})", R"({"iss":"TEAM123456","iat":1700000000})", key.get(),
                TJwtAlgorithm::ES256));
}
BENCHMARK(BM_SignApnsProviderToken)->Unit(benchmark::kMicrosecond);

}  // namespace
