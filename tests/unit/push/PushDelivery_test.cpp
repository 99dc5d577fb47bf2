// Push delivery without the server: the Android message and the iOS payload and frames built
// from a push request's data, and the two channels against local gateways with real TLS.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "push/store/Kelvo.PushAPNS.h"
#include "PushGatewaySupport.h"
#include "api/KelvoServerAPI.Exceptions.h"
#include "push/store/Kelvo.PushGCM.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(PushMessages, AndroidMessageFromTheData) {
  struct TCase {
    std::string Data, Message;
  };
  const TCase cases[] = {
      {R"({"gcm":{"message":"M","title":"T"},"extras":{"k":"v"}})",
       R"({"registration_ids":["t1"],"data":{"message":"M","title":"T","k":"v"},)"
       R"("notification":{"body":"M","title":"T","k":"v"}})"},
      // "Message" in any case becomes "body" in the notification and stays in the data.
      {R"({"gcm":{"Message":"M"}})", R"({"registration_ids":["t1"],"data":{"Message":"M"},"notification":{"body":"M"}})"},
      // Without "gcm": the data as it is, no notification.
      {R"({"a":1,"b":{"c":true}})", R"({"registration_ids":["t1"],"data":{"a":1,"b":{"c":true}}})"},
      // A name in both "gcm" and "extras" is there twice.
      {R"({"gcm":{"x":"1"},"extras":{"x":"2"}})",
       R"({"registration_ids":["t1"],"data":{"x":"1","x":"2"},"notification":{"x":"1","x":"2"}})"},
      {"", R"({"registration_ids":["t1"]})"},
      {"[1]", R"({"registration_ids":["t1"]})"},
      // A "gcm" that is not an object is data like any other member.
      {R"({"gcm":"text","n":1})", R"({"registration_ids":["t1"],"data":{"gcm":"text","n":1}})"},
      {R"({"gcm":[1,{"m":2}]})", R"({"registration_ids":["t1"],"data":{"gcm":[1,{"m":2}]}})"},
      {R"({"gcm":null})", R"({"registration_ids":["t1"],"data":{"gcm":null}})"},
      // Numbers, true, false and null stay what they are.
      {R"({"gcm":{"n":1,"f":false,"z":null},"extras":{"price":9.5}})",
       R"({"registration_ids":["t1"],"data":{"n":1,"f":false,"z":null,"price":9.5},)"
       R"("notification":{"n":1,"f":false,"z":null,"price":9.5}})"},
      {R"({"gcm":{"message":"Grüß"}})",
       R"({"registration_ids":["t1"],"data":{"message":"Gr\u00FC\u00DF"},"notification":{"body":"Gr\u00FC\u00DF"}})"},
  };
  for (const auto& c : cases) {
    TGcmNotification n;
    n.FDeviceRegistrationIDs = {"t1"};
    n.FJSONText = c.Data;
    EXPECT_EQ(n.GetJSONMsg(), c.Message) << c.Data;
  }
}

TEST(PushMessages, IOSPayloadAndFrames) {
  struct TCase {
    std::string Data, Payload;
  };
  const TCase cases[] = {
      {R"({"aps":{"alert":"A","badge":"B"},"extras":{"k":"v"}})",
       R"({"aps":{"alert":"A","badge":"B","content-available":1},"k":"v"})"},
      {R"({"alert":"A"})", R"({"aps":{"alert":"A"}})"},
      {"", "{}"},
      {"\"text\"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApnsPayload(c.Data), c.Payload) << c.Data;

  TApnsNotification n;
  const std::string t1(64, 'a'), t2 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  n.FDeviceRegistrationIDs = {t1, t2};
  n.FJSONText = R"({"alert":"A"})";
  const std::string payload = R"({"aps":{"alert":"A"}})";  // 21 bytes
  const std::string items1 = "030004" "01000000" "040004" "00000000" "050001" "0a" "010020" + t1 + "020015" +
                             Hex(std::vector<uint8_t>(payload.begin(), payload.end()));
  std::string items2 = items1;
  items2.replace(6, 8, "02000000");
  items2.replace(items1.find(t1), 64, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const auto length = [](const std::string& hex) {
    char text[24];
    snprintf(text, sizeof text, "%08zx", hex.size() / 2);
    return std::string(text);
  };
  EXPECT_EQ(Hex(n.GetFrames()), "02" + length(items1) + items1 + "02" + length(items2) + items2);

  // The payload limit is 255 bytes exactly; tokens must be hexadecimal in pairs.
  const std::string prefix = R"({"alert":")";
  const size_t room = 255 - std::string(R"({"aps":{"alert":""}})").size();
  n.FDeviceRegistrationIDs = {t1};
  n.FJSONText = prefix + std::string(room, 'x') + "\"}";
  EXPECT_EQ(n.GetFrames().size(), 5u + 3 + 4 + 3 + 4 + 3 + 1 + 3 + 32 + 3 + 255);
  n.FJSONText = prefix + std::string(room + 1, 'x') + "\"}";
  EXPECT_THROW(n.GetFrames(), EKelvoException);
  for (const std::string& token : std::vector<std::string>{"abc", "zz" + std::string(62, '0')}) {
    n.FJSONText = "{}";
    n.FDeviceRegistrationIDs = {token};
    EXPECT_THROW(n.GetFrames(), EKelvoException) << token;
  }
}

// The channels against the local gateways: what arrives, and what a refusal or a failure reports.
class PushChannels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  template <class TChannel, class TSettings>
  static TSendNotificationResult SendThrough(const TSettings& settings, TTokenNotification& notification) {
    TChannel channel(settings);
    TSendNotificationResult out;
    int calls = 0;
    channel.Send(notification, [&](IPushChannel&, TSendNotificationResult& result) {
      ++calls;
      out.FException = result.FException;
      out.FDeviceResults = result.FDeviceResults;
    });
    EXPECT_EQ(calls, 1);
    return out;
  }
  static std::string Message(const TSendNotificationResult& result) {
    if (!result.Failed()) return {};
    try {
      std::rethrow_exception(result.FException);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TTestCertificates FCerts;
};

TEST_F(PushChannels, AndroidPostsTheMessageAndReadsTheAnswer) {
  TLocalPushGateway gateway(TLocalPushGateway::Android, FCerts);
  TGcmNotification n;
  n.FDeviceRegistrationIDs = {"live-1", "dead-2"};
  n.FJSONText = R"({"gcm":{"message":"hi"}})";
  auto result = SendThrough<TGcmPushChannel>(TGcmPushSettings("server-key", gateway.Url(), FCerts.CA()), n);
  EXPECT_FALSE(result.Failed()) << Message(result);
  ASSERT_EQ(result.FDeviceResults.size(), 1u) << "the refused token is reported";
  EXPECT_EQ(result.FDeviceResults[0].Token, "dead-2");
  EXPECT_TRUE(result.FDeviceResults[0].InvalidToken);
  const auto records = gateway.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0]["authorization"].GetString(), "key=server-key");
  EXPECT_STREQ(records[0]["contentType"].GetString(), "application/json");
  EXPECT_EQ(std::string(records[0]["body"].GetString()), n.GetJSONMsg());

  // Refusals and failures fail the send, in bounded time.
  TLocalPushGateway refusing(TLocalPushGateway::Android, FCerts, 500, R"({"error":"boom"})");
  result = SendThrough<TGcmPushChannel>(TGcmPushSettings("k", refusing.Url(), FCerts.CA()), n);
  EXPECT_NE(Message(result).find("HTTP 500"), std::string::npos) << Message(result);
  result = SendThrough<TGcmPushChannel>(TGcmPushSettings("k", gateway.Url()), n);
  EXPECT_TRUE(result.Failed()) << "a gateway the system does not trust is refused";
  const int port = gateway.Port();
  gateway.Stop();
  const auto start = std::chrono::steady_clock::now();
  result = SendThrough<TGcmPushChannel>(
      TGcmPushSettings("k", "https://localhost:" + std::to_string(port) + "/send", FCerts.CA()), n);
  EXPECT_TRUE(result.Failed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The legacy gateway's answer per device: NotRegistered and InvalidRegistration mark the token
// dead; Unavailable is a failure that can pass, and that device alone is tried again.
TEST_F(PushChannels, AndroidAnswersPerDeviceTellDeadTokensFromPassingFailures) {
  TLocalPushGateway gateway(TLocalPushGateway::Android, FCerts, 200,
                            R"({"success":1,"failure":3,"results":[{"error":"InvalidRegistration"},)"
                            R"({"error":"NotRegistered"},{"error":"Unavailable"},{"message_id":"m3"}]})");
  TGcmNotification n;
  n.FDeviceRegistrationIDs = {"bad-format", "gone", "busy", "fine"};
  n.FJSONText = R"({"gcm":{"message":"hi"}})";
  const auto result = SendThrough<TGcmPushChannel>(TGcmPushSettings("k", gateway.Url(), FCerts.CA()), n);
  EXPECT_FALSE(result.Failed()) << Message(result);
  std::vector<std::pair<std::string, bool>> dead;
  for (const auto& device : result.FDeviceResults) dead.emplace_back(device.Token, device.InvalidToken);
  EXPECT_EQ(dead, (std::vector<std::pair<std::string, bool>>{{"bad-format", true}, {"gone", true}, {"busy", false}}));
  EXPECT_EQ(result.TokensToRetry(n), std::vector<std::string>{"busy"});
}

// What is tried again after a send: devices that failed for a reason that can pass; all of them
// when the send failed before any device was answered, unless the payload itself was refused.
TEST(PushRetry, OnlyFailuresThatCanPassAreTriedAgain) {
  TGcmNotification n;
  n.FDeviceRegistrationIDs = {"t1", "t2", "t3", "t4", "t5", "t6", "t7"};
  TSendNotificationResult result;
  result.FDeviceResults = {{"t1", 200, "", false},  {"t2", 0, "timed out", false}, {"t3", 429, "", false},
                           {"t4", 503, "", false},  {"t5", 410, "Unregistered", true}, {"t6", 400, "BadPayload", false},
                           {"t7", 0, "malformed", true}};
  EXPECT_EQ(result.TokensToRetry(n), (std::vector<std::string>{"t2", "t3", "t4"}));
  result.FDeviceResults.clear();
  EXPECT_TRUE(result.TokensToRetry(n).empty()) << "sent";
  result.FException = std::make_exception_ptr(std::runtime_error("cannot connect"));
  EXPECT_EQ(result.TokensToRetry(n), n.FDeviceRegistrationIDs);
  result.FException = std::make_exception_ptr(std::length_error("payload too large"));
  EXPECT_TRUE(result.TokensToRetry(n).empty());
}

TEST_F(PushChannels, IOSWritesFramesWithTheClientCertificate) {
  TLocalPushGateway gateway(TLocalPushGateway::IOS, FCerts);
  TApnsPushSettings settings;
  settings.FCertFile = FCerts.ClientCertAndKey();
  settings.FCertFilePassword = TTestCertificates::kClientKeyPassword;
  settings.FHost = "localhost";
  settings.FPort = gateway.Port();
  settings.FCAFile = FCerts.CA();

  TApnsNotification n;
  const std::string live(64, 'a'), dead = "dead" + std::string(60, '0'), after(64, 'b');
  n.FDeviceRegistrationIDs = {live, dead, after};
  n.FJSONText = R"({"aps":{"alert":"hi"}})";
  auto result = SendThrough<TApnsPushChannel>(settings, n);
  EXPECT_FALSE(result.Failed()) << Message(result);
  const auto records = gateway.WaitForRecords(2);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(std::string(records[0]["token"].GetString()), live);
  EXPECT_EQ(records[0]["id"].GetInt(), 1);
  EXPECT_EQ(records[0]["priority"].GetInt(), 10);
  EXPECT_EQ(std::string(records[0]["payload"].GetString()), n.GetJSONMsg());
  EXPECT_EQ(std::string(records[0]["hex"].GetString()) + records[1]["hex"].GetString(),
            Hex(n.GetFrames()).substr(0, std::string(records[0]["hex"].GetString()).size() * 2));
  // The gateway refused the second device and closed: the third was not taken.
  ASSERT_EQ(result.FDeviceResults.size(), 2u);
  EXPECT_EQ(result.FDeviceResults[0].Token, dead);
  EXPECT_TRUE(result.FDeviceResults[0].InvalidToken);
  EXPECT_EQ(result.FDeviceResults[0].Reason, "Invalid token");
  EXPECT_EQ(result.FDeviceResults[1].Token, after);

  // A certificate the gateway does not know, a gateway we do not trust, a wrong pass phrase.
  TApnsPushSettings stranger = settings;
  stranger.FCertFile = FCerts.StrangerCertAndKey();
  n.FDeviceRegistrationIDs = {live};
  EXPECT_TRUE(SendThrough<TApnsPushChannel>(stranger, n).Failed());
  TApnsPushSettings untrusting = settings;
  untrusting.FCAFile = FCerts.StrangerCertAndKey();
  EXPECT_NE(Message(SendThrough<TApnsPushChannel>(untrusting, n)).find("TLS handshake"), std::string::npos);
  TApnsPushSettings wrong_password = settings;
  wrong_password.FCertFilePassword = "nope";
  EXPECT_NE(Message(SendThrough<TApnsPushChannel>(wrong_password, n)).find("private key"), std::string::npos);
  // Too large a payload fails before anything is written.
  const size_t before = gateway.Records().size();
  n.FJSONText = R"({"aps":{"alert":")" + std::string(300, 'x') + "\"}}";
  EXPECT_EQ(Message(SendThrough<TApnsPushChannel>(settings, n)), "Payload exceeds maximum of 255 bytes");
  EXPECT_EQ(gateway.Records().size(), before);
}

}  // namespace
