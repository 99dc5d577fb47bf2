// The FCM and APNs channels against local gateways on loopback: real TLS, real HTTP/2, JWTs
// checked by the gateway against the test keys, answers chosen by token prefix (see
// tools/push-gateways/fake-gateways.js).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>

#include "push/store/Kelvo.PushAPNSToken.h"
#include "KelvoTestSupport.h"
#include "PushGatewayFakes.h"
#include "push/store/Kelvo.PushFCM.h"
#include "push/store/Kelvo.PushGatewaySupport.h"

namespace {

using namespace std::chrono_literals;

struct TSendOutcome {
  int FCalls = 0;
  TSendNotificationResult FResult;

  std::string Error() const {
    if (!FResult.FException) return {};
    try {
      std::rethrow_exception(FResult.FException);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  const TDeviceSendResult& Device(const std::string& AToken) const {
    for (const auto& result : FResult.FDeviceResults)
      if (result.Token == AToken) return result;
    throw std::runtime_error("no result for " + AToken);
  }
};

// The legacy notification classes belong to the broker; the channels take any notification to
// device tokens.
class TTestTokenNotification : public TTokenNotification {
 public:
  const char* ClassName() const override { return "TTestTokenNotification"; }
};

TSendOutcome SendThrough(IPushChannelFactory& AFactory, const std::vector<std::string>& ATokens, const std::string& AData) {
  TTestTokenNotification notification;
  notification.FDeviceRegistrationIDs = ATokens;
  notification.FJSONText = AData;
  notification.FTenantId = "tenant-1";
  TSendOutcome outcome;
  AFactory.CreateChannel()->Send(notification, [&](IPushChannel&, TSendNotificationResult& AResult) {
    ++outcome.FCalls;
    outcome.FResult = AResult;
  });
  return outcome;
}

/// Options for the local gateways: their CA trusted, short back-off, waits recorded instead of
/// slept, and a clock the test can turn.
struct TTestClock {
  std::shared_ptr<std::atomic<long long>> FOffsetSeconds = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<std::vector<std::chrono::milliseconds>> FWaits = std::make_shared<std::vector<std::chrono::milliseconds>>();

  TGatewayOptions Options(int AMaxAttempts = 3) const {
    TGatewayOptions options;
    options.FCAFile = TPushTestKeys::Get().FTlsCert;
    options.FConnectTimeout = 5s;
    options.FRequestTimeout = 10s;
    options.FMaxAttempts = AMaxAttempts;
    options.FFirstRetryDelay = 10ms;
    options.FMaxRetryDelay = 5s;
    auto offset = FOffsetSeconds;
    options.FNow = [offset] { return TGatewayClock::now() + std::chrono::seconds(offset->load()); };
    auto waits = FWaits;
    options.FSleep = [waits](std::chrono::milliseconds ADelay) { waits->push_back(ADelay); };
    return options;
  }
  void Set(std::chrono::seconds AOffset) const { FOffsetSeconds->store(AOffset.count()); }
};

/// Tokens sent to `APath`-style targets: how many requests each token got.
std::map<std::string, int> CountBy(const std::vector<rapidjson::Document>& ARequests,
                                   const std::function<std::string(const rapidjson::Document&)>& AKey) {
  std::map<std::string, int> counts;
  for (const auto& request : ARequests) ++counts[AKey(request)];
  return counts;
}

std::string FcmTokenOf(const rapidjson::Document& ARequest) {
  rapidjson::Document body;
  body.Parse(ARequest["body"].GetString());
  return body["message"]["token"].GetString();
}

std::string ApnsTokenOf(const rapidjson::Document& ARequest) {
  return std::string(ARequest["path"].GetString()).substr(std::string("/3/device/").size());
}

// ---------------------------------------------------------------------------------------------
// FCM

class FcmChannel : public ::testing::Test {
 protected:
  TFcmPushSettings Settings(int AMaxAttempts = 3) const {
    TFcmPushSettings settings;
    settings.FServiceAccountFile = TPushTestKeys::Get().FServiceAccountFile;
    settings.FSendURL = FGateway.BaseUrl() + "/";
    settings.FTokenURL = FGateway.BaseUrl() + "/token";
    settings.FGateway = FClock.Options(AMaxAttempts);
    return settings;
  }
  std::vector<rapidjson::Document> Sends() const {
    return FGateway.RequestsTo(std::string("/v1/projects/") + TPushTestKeys::kProjectId + "/messages:send");
  }

  TFakePushGateway FGateway{TFakePushGateway::TMode::Fcm};
  TTestClock FClock;
};

TEST_F(FcmChannel, SendsOneMessagePerTokenWithASignedAccessTokenAndReadsTheAnswers) {
  TFcmPushChannelFactory factory(Settings());
  const std::string data = R"({"gcm":{"title":"Hello","message":"World"},"extras":{"order":"42"}})";
  const auto outcome = SendThrough(factory, {"ok-1", "dead-1", "badd-1", "a400-1", "", "ok-2"}, data);

  ASSERT_EQ(outcome.FCalls, 1);
  ASSERT_EQ(outcome.FResult.FDeviceResults.size(), 6u);
  EXPECT_EQ(outcome.Device("ok-1").Status, 200);
  EXPECT_EQ(outcome.Device("ok-2").Status, 200);
  EXPECT_TRUE(outcome.Device("dead-1").InvalidToken);
  EXPECT_TRUE(outcome.Device("badd-1").InvalidToken);
  EXPECT_TRUE(outcome.Device("").InvalidToken);
  // An argument error about the message is the sender's fault, not the token's.
  EXPECT_FALSE(outcome.Device("a400-1").InvalidToken);
  EXPECT_EQ(outcome.Device("a400-1").Status, 400);
  EXPECT_NE(outcome.Error().find("FCM: 1 of 6 devices failed"), std::string::npos) << outcome.Error();

  const auto token_requests = FGateway.RequestsTo("/token");
  ASSERT_EQ(token_requests.size(), 1u);
  const auto& jwt = token_requests[0]["jwt"];
  EXPECT_TRUE(jwt["valid"].GetBool()) << jwt["error"].GetString();
  EXPECT_STREQ(jwt["header"]["alg"].GetString(), "RS256");
  EXPECT_STREQ(jwt["claims"]["iss"].GetString(), TPushTestKeys::kClientEmail);
  EXPECT_EQ(jwt["claims"]["aud"].GetString(), FGateway.BaseUrl() + "/token");
  EXPECT_EQ(jwt["claims"]["exp"].GetInt64() - jwt["claims"]["iat"].GetInt64(), 3600);

  const auto sends = Sends();
  ASSERT_EQ(sends.size(), 5u);  // the empty token never left
  for (const auto& send : sends) {
    EXPECT_STREQ(send["headers"]["authorization"].GetString(), "Bearer fake-access-1");
    EXPECT_STREQ(send["httpVersion"].GetString(), "2.0");
    EXPECT_EQ(send["body"].GetString(), TFcmMessage(data).ForToken(FcmTokenOf(send)));
  }
  EXPECT_EQ(FGateway.ConnectionCount(), 1u);
}

TEST_F(FcmChannel, KeepsTheAccessTokenUntilShortlyBeforeItExpiresAndRenewsARefusedOne) {
  TFcmPushChannelFactory factory(Settings());
  // Issued 3400 s ago with an hour to live: still good for the first two sends.
  FClock.Set(-3400s);
  EXPECT_FALSE(SendThrough(factory, {"ok-1"}, "{}").FResult.Failed());
  EXPECT_FALSE(SendThrough(factory, {"ok-2"}, "{}").FResult.Failed());
  EXPECT_EQ(FGateway.RequestsTo("/token").size(), 1u);
  // Now it is within five minutes of its end: a new one is fetched before sending.
  FClock.Set(0s);
  EXPECT_FALSE(SendThrough(factory, {"ok-3"}, "{}").FResult.Failed());
  EXPECT_EQ(FGateway.RequestsTo("/token").size(), 2u);
  // The gateway revokes it: the channel fetches another and sends again.
  const auto revoked = SendThrough(factory, {"a401-1"}, "{}");
  EXPECT_FALSE(revoked.FResult.Failed()) << revoked.Error();
  EXPECT_EQ(FGateway.RequestsTo("/token").size(), 3u);
  const auto sends = Sends();
  EXPECT_STREQ(sends.back()["headers"]["authorization"].GetString(), "Bearer fake-access-3");
}

TEST_F(FcmChannel, RetriesTransientFailuresABoundedNumberOfTimesHonouringRetryAfter) {
  TFcmPushChannelFactory factory(Settings(3));
  const auto outcome = SendThrough(factory, {"a429-1", "a501-1", "a500-1", "ok-1"}, "{}");
  EXPECT_EQ(outcome.Device("a429-1").Status, 200);
  EXPECT_EQ(outcome.Device("a501-1").Status, 200);
  EXPECT_EQ(outcome.Device("a500-1").Status, 500);
  EXPECT_FALSE(outcome.Device("a500-1").InvalidToken);
  EXPECT_NE(outcome.Error().find("1 of 4"), std::string::npos) << outcome.Error();
  const auto counts = CountBy(Sends(), FcmTokenOf);
  EXPECT_EQ(counts.at("a429-1"), 2);
  EXPECT_EQ(counts.at("a501-1"), 2);
  EXPECT_EQ(counts.at("a500-1"), 3);
  EXPECT_EQ(counts.at("ok-1"), 1);
  // The first round waits for the Retry-After of one second, the second for the back-off.
  ASSERT_EQ(FClock.FWaits->size(), 2u);
  EXPECT_EQ((*FClock.FWaits)[0], 1000ms);
  EXPECT_EQ((*FClock.FWaits)[1], 20ms);

  // A connection lost in the middle: the request goes again over a new one.
  const auto dropped = SendThrough(factory, {"a502-1"}, "{}");
  EXPECT_FALSE(dropped.FResult.Failed()) << dropped.Error();
  EXPECT_EQ(CountBy(Sends(), FcmTokenOf).at("a502-1"), 2);
  EXPECT_EQ(FGateway.ConnectionCount(), 2u);
}

TEST_F(FcmChannel, AnAccessTokenRefusedOrOutOfReachFailsTheSendOnce) {
  TTempDir dir;
  RunOpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + dir.File("other.pem") + "'");
  std::string account = ReadTextFile(TPushTestKeys::Get().FServiceAccountFile);
  rapidjson::Document document;
  document.Parse(account.c_str());
  document["private_key"].SetString(ReadTextFile(dir.File("other.pem")), document.GetAllocator());
  WriteTextFile(dir.File("account.json"), JsonText(document));

  TFcmPushSettings settings = Settings();
  settings.FServiceAccountFile = dir.File("account.json");
  TFcmPushChannelFactory wrong_key(settings);
  const auto refused = SendThrough(wrong_key, {"ok-1", "ok-2"}, "{}");
  EXPECT_EQ(refused.FCalls, 1);
  EXPECT_EQ(refused.Error(), "FCM access token request failed: HTTP 400, invalid_grant");
  EXPECT_TRUE(Sends().empty());
  EXPECT_FALSE(FGateway.RequestsTo("/token")[0]["jwt"]["valid"].GetBool());

  settings = Settings(2);
  settings.FTokenURL = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/token";
  TFcmPushChannelFactory unreachable(settings);
  const auto lost = SendThrough(unreachable, {"ok-1"}, "{}");
  EXPECT_EQ(lost.FCalls, 1);
  EXPECT_EQ(lost.Error().rfind("FCM access token request failed: ", 0), 0u) << lost.Error();

  class TOther : public TPushNotification {
    const char* ClassName() const override { return "TOther"; }
  } other;
  int calls = 0;
  TFcmPushChannelFactory(Settings()).CreateChannel()->Send(other, [&](IPushChannel&, TSendNotificationResult& AResult) {
    ++calls;
    EXPECT_TRUE(AResult.Failed());
  });
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------------
// APNs

std::string HexToken(const std::string& APrefix, int ANumber) {
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "%08x", ANumber);
  return APrefix + std::string(64 - APrefix.size() - 8, '0') + suffix;
}

class ApnsChannel : public ::testing::Test {
 protected:
  TApnsTokenPushSettings Settings(int AMaxAttempts = 3) const {
    TApnsTokenPushSettings settings;
    settings.FKeyFile = TPushTestKeys::Get().FEcKey;
    settings.FKeyID = TPushTestKeys::kKeyId;
    settings.FTeamID = TPushTestKeys::kTeamId;
    settings.FTopic = TPushTestKeys::kTopic;
    settings.FPushURL = "127.0.0.1:" + std::to_string(FGateway.Port());
    settings.FGateway = FClock.Options(AMaxAttempts);
    return settings;
  }

  TFakePushGateway FGateway{TFakePushGateway::TMode::Apns};
  TTestClock FClock;
};

TEST_F(ApnsChannel, SendsEveryDeviceAsAStreamOverOneConnection) {
  TApnsTokenPushChannelFactory factory(Settings());
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) tokens.push_back(HexToken("", i));
  tokens.push_back(HexToken("dead", 1));
  tokens.push_back(HexToken("badd", 1));
  tokens.push_back("not-hex/../../x");
  const std::string data = R"({"aps":{"alert":"Hi","badge":3},"extras":{"order":"42"}})";
  const auto outcome = SendThrough(factory, tokens, data);

  ASSERT_EQ(outcome.FCalls, 1);
  EXPECT_FALSE(outcome.FResult.Failed()) << outcome.Error();  // dead tokens are the devices' fault
  ASSERT_EQ(outcome.FResult.FDeviceResults.size(), tokens.size());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(outcome.FResult.FDeviceResults[i].Status, 200);
  EXPECT_TRUE(outcome.Device(HexToken("dead", 1)).InvalidToken);
  EXPECT_EQ(outcome.Device(HexToken("dead", 1)).Status, 410);
  EXPECT_TRUE(outcome.Device(HexToken("badd", 1)).InvalidToken);
  EXPECT_TRUE(outcome.Device("not-hex/../../x").InvalidToken);

  const auto requests = FGateway.Requests();
  ASSERT_EQ(requests.size(), 302u);  // the malformed token never left
  std::set<std::string> authorizations;
  for (const auto& request : requests) {
    EXPECT_TRUE(request["jwt"]["valid"].GetBool()) << request["jwt"]["error"].GetString();
    EXPECT_STREQ(request["httpVersion"].GetString(), "2.0");
    EXPECT_STREQ(request["headers"]["apns-topic"].GetString(), TPushTestKeys::kTopic);
    EXPECT_STREQ(request["headers"]["apns-push-type"].GetString(), "alert");
    EXPECT_STREQ(request["headers"]["apns-priority"].GetString(), "10");
    EXPECT_STREQ(request["body"].GetString(), R"({"aps":{"alert":"Hi","badge":3,"content-available":1},"order":"42"})");
    authorizations.insert(request["headers"]["authorization"].GetString());
  }
  EXPECT_EQ(authorizations.size(), 1u);
  const auto& jwt = requests[0]["jwt"];
  EXPECT_STREQ(jwt["header"]["alg"].GetString(), "ES256");
  EXPECT_STREQ(jwt["header"]["kid"].GetString(), TPushTestKeys::kKeyId);
  EXPECT_STREQ(jwt["claims"]["iss"].GetString(), TPushTestKeys::kTeamId);

  // The next notification of the service goes over the same connection.
  EXPECT_FALSE(SendThrough(factory, {HexToken("", 1000)}, R"({"aps":{"content-available":1}})").FResult.Failed());
  const auto after = FGateway.Requests();
  EXPECT_STREQ(after.back()["headers"]["apns-push-type"].GetString(), "background");
  EXPECT_STREQ(after.back()["headers"]["apns-priority"].GetString(), "5");
  EXPECT_EQ(FGateway.ConnectionCount(), 1u);
}

TEST_F(ApnsChannel, RenewsTheProviderTokenBeforeItIsAnHourOldOrWhenCalledExpired) {
  TApnsTokenPushChannelFactory factory(Settings());
  FClock.Set(-55min);
  EXPECT_FALSE(SendThrough(factory, {HexToken("", 1)}, "{}").FResult.Failed());
  EXPECT_FALSE(SendThrough(factory, {HexToken("", 2)}, "{}").FResult.Failed());
  FClock.Set(0s);
  EXPECT_FALSE(SendThrough(factory, {HexToken("", 3)}, "{}").FResult.Failed());
  const auto expired = SendThrough(factory, {HexToken("a403", 1)}, "{}");
  EXPECT_FALSE(expired.FResult.Failed()) << expired.Error();

  const auto requests = FGateway.Requests();
  ASSERT_EQ(requests.size(), 5u);
  auto authorization = [&](size_t i) { return std::string(requests[i]["headers"]["authorization"].GetString()); };
  EXPECT_EQ(authorization(0), authorization(1));
  EXPECT_NE(authorization(1), authorization(2));
  EXPECT_EQ(authorization(2), authorization(3));
  EXPECT_NE(authorization(3), authorization(4));  // after ExpiredProviderToken
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(TGatewayClock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(requests[0]["jwt"]["claims"]["iat"].GetInt64()), now - 55 * 60, 30);
  EXPECT_NEAR(static_cast<double>(requests[2]["jwt"]["claims"]["iat"].GetInt64()), now, 30);
}

TEST_F(ApnsChannel, RetriesTransientFailuresAndGivesUpAfterTheLastTry) {
  TApnsTokenPushChannelFactory factory(Settings(3));
  const auto outcome =
      SendThrough(factory, {HexToken("a429", 1), HexToken("a501", 1), HexToken("a500", 1), HexToken("", 1)}, "{}");
  EXPECT_EQ(outcome.Device(HexToken("a429", 1)).Status, 200);
  EXPECT_EQ(outcome.Device(HexToken("a501", 1)).Status, 200);
  EXPECT_EQ(outcome.Device(HexToken("a500", 1)).Status, 500);
  EXPECT_NE(outcome.Error().find("APNs: 1 of 4 devices failed; first: HTTP 500, InternalServerError"), std::string::npos)
      << outcome.Error();
  const auto counts = CountBy(FGateway.Requests(), ApnsTokenOf);
  EXPECT_EQ(counts.at(HexToken("a429", 1)), 2);
  EXPECT_EQ(counts.at(HexToken("a500", 1)), 3);
  EXPECT_EQ((*FClock.FWaits)[0], 1000ms);

  const auto dropped = SendThrough(factory, {HexToken("a502", 1)}, "{}");
  EXPECT_FALSE(dropped.FResult.Failed()) << dropped.Error();
  EXPECT_EQ(CountBy(FGateway.Requests(), ApnsTokenOf).at(HexToken("a502", 1)), 2);
}

TEST_F(ApnsChannel, RefusedKeysAndOversizedPayloadsFailTheWholeSend) {
  // A payload APNs would refuse is not sent at all.
  TApnsTokenPushChannelFactory factory(Settings());
  const auto large = SendThrough(factory, {HexToken("", 1)}, R"({"aps":{"alert":")" + std::string(5000, 'x') + "\"}}");
  EXPECT_EQ(large.FCalls, 1);
  EXPECT_NE(large.Error().find("exceeds the maximum of 4096"), std::string::npos) << large.Error();
  EXPECT_TRUE(FGateway.Requests().empty());

  // A key the gateway does not know: refused, not retried, and no token is called dead.
  TTempDir dir;
  RunOpenSsl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + dir.File("other.p8") + "'");
  TApnsTokenPushSettings settings = Settings();
  settings.FKeyFile = dir.File("other.p8");
  TApnsTokenPushChannelFactory wrong_key(settings);
  const auto refused = SendThrough(wrong_key, {HexToken("", 2)}, "{}");
  EXPECT_NE(refused.Error().find("HTTP 403, InvalidProviderToken"), std::string::npos) << refused.Error();
  EXPECT_FALSE(refused.FResult.FDeviceResults[0].InvalidToken);
  EXPECT_EQ(FGateway.Requests().size(), 1u);

  // Nobody listening: a bounded number of tries, then a failure.
  settings = Settings(2);
  settings.FPushURL = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  TApnsTokenPushChannelFactory unreachable(settings);
  const auto lost = SendThrough(unreachable, {HexToken("", 3)}, "{}");
  EXPECT_EQ(lost.FCalls, 1);
  EXPECT_NE(lost.Error().find("first: no answer"), std::string::npos) << lost.Error();
}

}  // namespace
