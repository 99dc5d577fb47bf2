// Push through the real Apache over today's gateways: FCM HTTP v1 and APNs over HTTP/2 with
// token authentication, against the local fakes (real TLS and HTTP/2, signatures checked), and
// the removal of installations whose tokens a gateway reports dead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "KelvoServerTestSupport.h"
#include "PushGatewayFakes.h"

namespace {

using TS = TKelvoTestServer;

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// The keys live in the test process's directory; Apache's user reads them.
void LetTheServerRead(const TPushTestKeys& keys) {
  ::chmod(keys.FDir.Path().c_str(), 0755);
  for (const auto* file : {&keys.FTlsCert, &keys.FServiceAccountFile, &keys.FEcKey, &keys.FRsaKey})
    ::chmod(file->c_str(), 0644);
}

TEST(ApachePushGateways, TodaysGatewaysDeliverAndDeadTokensAreRemoved) {
  const auto& keys = TPushTestKeys::Get();
  LetTheServerRead(keys);
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS::TOptions options;
  options.FExtraIni = "[Server.Push.GCM]\nServiceAccountFile=" + keys.FServiceAccountFile + "\nFCMURL=" +
                      fcm.BaseUrl() + "\nTokenURL=" + fcm.BaseUrl() + "/token\nCAFile=" + keys.FTlsCert + "\n" +
                      "[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=" + TPushTestKeys::kKeyId +
                      "\nTeamID=" + TPushTestKeys::kTeamId + "\nTopic=" + TPushTestKeys::kTopic + "\nPushURL=" +
                      apns.BaseUrl() + "\nCAFile=" + keys.FTlsCert + "\n" + "[Server.Push]\nRemoveInvalidTokens=true\n";
  TS server(options);
  const std::string live_ios(64, 'c'), dead_ios = "dead" + std::string(60, '0');
  for (const auto& [type, token] : std::vector<std::pair<std::string, std::string>>{
           {"android", "fcm-live"}, {"android", "dead-fcm"}, {"ios", live_ios}, {"ios", dead_ios}})
    ASSERT_EQ(server.Send("POST", "/installations",
                          "{\"deviceType\":\"" + type + "\",\"deviceToken\":\"" + token + "\"}").FStatus,
              201);

  auto reply = server.Send("POST", "/push", R"({"data":{"gcm":{"title":"T","message":"M"},"aps":{"alert":"A"}}})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":1,"android":1}})");

  // Each dead token's installation goes; the live ones stay.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string list;
  while (std::chrono::steady_clock::now() < deadline) {
    list = server.Send("GET", "/installations").FBody;
    if (list.find("dead") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(list.find("dead"), std::string::npos) << list;
  EXPECT_NE(list.find("fcm-live"), std::string::npos) << list;
  EXPECT_NE(list.find(live_ios), std::string::npos) << list;

  const auto sends = fcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) + "/messages:send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(std::string(sends[0]["body"].GetString()).find("\"notification\""), std::string::npos);
  EXPECT_EQ(fcm.RequestsTo("/token").size(), 1u) << "one access token for both sends";
  const auto pushes = apns.Requests();
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& push : pushes) {
    EXPECT_STREQ(push["httpVersion"].GetString(), "2.0");
    EXPECT_STREQ(push["headers"]["apns-topic"].GetString(), TPushTestKeys::kTopic);
  }
  EXPECT_EQ(apns.ConnectionCount(), 1u);

  // The larger payload limit of HTTP/2 applies: 1,000 bytes pass.
  reply = server.Send("POST", "/push", R"({"data":{"aps":{"alert":")" + std::string(1000, 'x') + "\"}}}");
  EXPECT_EQ(reply.FStatus, 200) << Describe(reply);
}

// Both of today's gateways for a server in two tenants; `AExtra` adds to [Server.Push].
TS::TOptions GatewayOptions(const TFakePushGateway& AFcm, const TFakePushGateway& AApns, const std::string& APush) {
  const auto& keys = TPushTestKeys::Get();
  LetTheServerRead(keys);
  TS::TOptions options;
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
  options.FExtraIni = "[Server.Push.GCM]\nServiceAccountFile=" + keys.FServiceAccountFile + "\nFCMURL=" +
                      AFcm.BaseUrl() + "\nTokenURL=" + AFcm.BaseUrl() + "/token\nCAFile=" + keys.FTlsCert + "\n" +
                      "[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=" + TPushTestKeys::kKeyId +
                      "\nTeamID=" + TPushTestKeys::kTeamId + "\nTopic=" + TPushTestKeys::kTopic + "\nPushURL=" +
                      AApns.BaseUrl() + "\nCAFile=" + keys.FTlsCert + "\n[Server.Push]\n" + APush;
  return options;
}

THttpReply SendIn(TS& AServer, size_t ATenant, const std::string& AMethod, const std::string& APath,
                  const std::string& ABody = {}) {
  return AServer.Send(AMethod, APath, ABody, AServer.TenantHeadersOf(ATenant));
}

void RegisterDevice(TS& AServer, size_t ATenant, const std::string& AType, const std::string& AToken) {
  const auto reply = SendIn(AServer, ATenant, "POST", "/installations",
                            "{\"deviceType\":\"" + AType + "\",\"deviceToken\":\"" + AToken + "\"}");
  ASSERT_EQ(reply.FStatus, 201) << Describe(reply);
}

template <class F>
bool WaitUntil(F&& ACondition, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Numbers, true, false and null in "aps", "gcm" and "extras" reach both gateways as they were
// sent: the APNs payload byte for byte, the FCM data values as their JSON text (the gateway
// takes strings only). A "gcm" that is not an object is data like any other member.
TEST(ApachePushGateways, ValuesReachBothGatewaysAsSent) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, ""));
  const std::string ios(64, 'c');
  RegisterDevice(server, 0, "android", "fcm-live");
  RegisterDevice(server, 0, "ios", ios);

  auto reply = SendIn(server, 0, "POST", "/push",
                      "{\"data\":{\"aps\":{\"alert\":\"\xC3\x84\",\"badge\":3,\"mutable-content\":1,\"sound\":null,"
                      "\"x\":false},\"gcm\":{\"title\":\"T\",\"n\":1,\"f\":-0.5,\"ok\":true,\"z\":null},"
                      "\"extras\":{\"price\":9.5,\"list\":[1,\"a\",null]}}}");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTokens(fcm).size() == 1 && DeliveredTokens(apns).size() == 1; }, 30));
  EXPECT_EQ(std::string(apns.Requests()[0]["body"].GetString()),
            "{\"aps\":{\"alert\":\"\xC3\x84\",\"badge\":3,\"mutable-content\":1,\"sound\":null,\"x\":false,"
            "\"content-available\":1},\"price\":9.5,\"list\":[1,\"a\",null]}");
  const auto sends = fcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) + "/messages:send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(std::string(sends[0]["body"].GetString()),
            R"({"message":{"token":"fcm-live","notification":{"title":"T"},"data":{"title":"T","n":"1","f":"-0.5",)"
            R"("ok":"true","z":"null","price":"9.5","list":"[1,\"a\",null]"}}})");

  // "gcm" as text or a list: queued and delivered, the server serves on.
  for (const std::string gcm : {"\"text\"", "[1,{\"m\":2}]"}) {
    reply = SendIn(server, 0, "POST", "/push", "{\"data\":{\"gcm\":" + gcm + ",\"n\":2},\"where\":{\"deviceType\":\"android\"}}");
    EXPECT_EQ(reply.FStatus, 200) << gcm << " " << Describe(reply);
  }
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTokens(fcm).size() == 3; }, 30));
  const auto later = fcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) + "/messages:send");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(std::string(later[1]["body"].GetString()), R"({"message":{"token":"fcm-live","data":{"gcm":"text","n":"2"}}})");
  EXPECT_EQ(std::string(later[2]["body"].GetString()),
            R"({"message":{"token":"fcm-live","data":{"gcm":"[1,{\"m\":2}]","n":"2"}}})");
  EXPECT_EQ(SendIn(server, 0, "GET", "/version").FStatus, 200);
}

std::vector<rapidjson::Document> FcmSends(const TFakePushGateway& AFcm) {
  return AFcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) + "/messages:send");
}

// Numbers reach both gateways as the client wrote them: beyond a double's precision, with an
// exponent, a negative zero, trailing zeros. APNs gets them as numbers, FCM (strings only) as
// their text.
TEST(ApachePushGateways, NumbersReachBothGatewaysAsTheClientWroteThem) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, ""));
  RegisterDevice(server, 0, "android", "fcm-live");
  RegisterDevice(server, 0, "ios", std::string(64, 'c'));
  const std::vector<std::string> numbers = {"123456789012345678901234567890", "1e2", "-0", "1.50", "-0.0",
                                            "0.1", "1E+2", "18446744073709551616", "2.5e-3", "7"};
  std::string members, text_members;
  for (size_t i = 0; i < numbers.size(); ++i) {
    members += ",\"n" + std::to_string(i) + "\":" + numbers[i];
    text_members += ",\"n" + std::to_string(i) + "\":\"" + numbers[i] + "\"";
  }
  const auto reply = SendIn(server, 0, "POST", "/push",
                            "{\"data\":{\"aps\":{\"alert\":\"a\"" + members + "},\"gcm\":{\"title\":\"T\"" + members +
                                "},\"extras\":{\"list\":[" + numbers[0] + "," + numbers[1] + "]}}}");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTokens(fcm).size() == 1 && DeliveredTokens(apns).size() == 1; }, 30));
  EXPECT_EQ(std::string(apns.Requests()[0]["body"].GetString()),
            "{\"aps\":{\"alert\":\"a\"" + members + ",\"content-available\":1},\"list\":[" + numbers[0] + "," +
                numbers[1] + "]}");
  EXPECT_EQ(std::string(FcmSends(fcm)[0]["body"].GetString()),
            "{\"message\":{\"token\":\"fcm-live\",\"notification\":{\"title\":\"T\"},\"data\":{\"title\":\"T\"" +
                text_members + ",\"list\":\"[" + numbers[0] + "," + numbers[1] + "]\"}}}");
}

// A push that could not be sent on as it came is refused before anything is queued: a member
// named twice in one object (which one would a gateway take?), a string whose escapes decode to
// something that is not text (a lone surrogate), wherever it is in the request. A surrogate
// pair is a character like any other and reaches both gateways as its UTF-8 bytes.
TEST(ApachePushGateways, PushesThatCannotBeSentAsTheyCameAreRefused) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, ""));
  const std::string ios(64, 'c');
  RegisterDevice(server, 0, "android", "fcm-live");
  RegisterDevice(server, 0, "ios", ios);
  // The text of a lone surrogate's refusal may come from the shared reading of request bodies
  // or from push's own: any clear text will do.
  const std::string twice = "appears twice in one object", not_text;
  const std::pair<const char*, std::string> refused[] = {
      {R"({"data":{"aps":{"alert":"a"},"aps":{"alert":"b"}}})", "Member \"aps\" " + twice},
      {R"({"data":{"aps":{"alert":"a","alert":"b"}}})", "Member \"alert\" " + twice},
      {R"({"data":{"aps":{"alert":"a"},"extras":{"k":1,"k":2}}})", "Member \"k\" " + twice},
      {R"({"data":{"gcm":{"message":"m"},"extras":{"list":[{"x":1,"x":1}]}}})", "Member \"x\" " + twice},
      {R"({"data":{"aps":{"alert":"\udc00"}}})", not_text},
      {R"({"data":{"gcm":{"message":"a\udfffb"},"aps":{"alert":"a"}}})", not_text},
      {R"({"data":{"aps":{"alert":"a"},"extras":{"\udc00":"key"}}})", not_text},
      {R"({"data":{"aps":{"alert":"a"}},"channels":["\udc00"]})", not_text},
      {R"({"data":{"aps":{"alert":"a"}},"where":{"lang":"\udc00"}})", not_text},
      {R"({"data":{"aps":{"alert":"\ud800"}}})", not_text},
      // A number no reader of it could hold.
      {R"({"data":{"aps":{"alert":"a","n":1e400}}})", "Unexpected request body"},
  };
  for (const auto& [body, why] : refused) {
    const auto reply = SendIn(server, 0, "POST", "/push", body);
    EXPECT_EQ(reply.FStatus, 400) << body << " " << Describe(reply);
    const std::string description = TS::Member(reply.FBody, "description");
    EXPECT_FALSE(description.empty()) << body << " " << Describe(reply);
    EXPECT_NE(description.find(why), std::string::npos) << body << " " << Describe(reply);
  }
  const auto reply = SendIn(server, 0, "POST", "/push",
                            R"({"data":{"aps":{"alert":"ok \ud83d\ude00"},"gcm":{"message":"ok \ud83d\ude00"}}})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTokens(fcm).size() == 1 && DeliveredTokens(apns).size() == 1; }, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(apns.Requests().size(), 1u) << "nothing refused was queued";
  ASSERT_EQ(FcmSends(fcm).size(), 1u) << "nothing refused was queued";
  EXPECT_EQ(std::string(apns.Requests()[0]["body"].GetString()),
            "{\"aps\":{\"alert\":\"ok \xF0\x9F\x98\x80\",\"content-available\":1}}");
  EXPECT_EQ(std::string(FcmSends(fcm)[0]["body"].GetString()),
            "{\"message\":{\"token\":\"fcm-live\",\"notification\":{\"body\":\"ok \xF0\x9F\x98\x80\"},"
            "\"data\":{\"message\":\"ok \xF0\x9F\x98\x80\"}}}");
}

// Each gateway's limit (4096 bytes) is checked against what that gateway would be sent: FCM's
// notification and data together (a "gcm" message travels in both), APNs' payload as UTF-8.
// What fits is queued and taken by the gateway; what does not is refused before anything is
// queued.
TEST(ApachePushGateways, PayloadsAreMeasuredAsEachGatewayWouldReceiveThem) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, ""));
  RegisterDevice(server, 0, "android", "fcm-live");
  RegisterDevice(server, 0, "ios", std::string(64, 'c'));
  const auto repeat = [](const std::string& AUnit, size_t ACount) {
    std::string text;
    for (size_t i = 0; i < ACount; ++i) text += AUnit;
    return text;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes as UTF-8, six as an escape
  const size_t data_fits = 4096 - std::string(R"({"data":{"k":""}})").size();
  const size_t message_fits = (4096 - std::string(R"({"notification":{"body":""},"data":{"message":""}})").size()) / 2;
  const size_t alert_fits = 4096 - std::string(R"({"aps":{"alert":"","content-available":1}})").size();
  struct TCase {
    std::string FName, FWhere, FData;
    long FStatus;
  } cases[] = {
      {"data alone, at the limit", "android", R"({"k":")" + std::string(data_fits, 'x') + "\"}", 200},
      {"data alone, a byte over", "android", R"({"k":")" + std::string(data_fits + 1, 'x') + "\"}", 400},
      {"a message, sent twice, at the limit", "android", R"({"gcm":{"message":")" + std::string(message_fits, 'x') + "\"}}", 200},
      {"a message of 2,100 bytes, sent twice", "android", R"({"gcm":{"message":")" + std::string(2100, 'x') + "\"}}", 400},
      {"a message of 2,000 two-byte characters", "android", R"({"gcm":{"message":")" + repeat(e_acute, 1000) + "\"}}", 200},
      {"an alert at the limit", "ios", R"({"aps":{"alert":")" + std::string(alert_fits, 'x') + "\"}}", 200},
      {"an alert a byte over", "ios", R"({"aps":{"alert":")" + std::string(alert_fits + 1, 'x') + "\"}}", 400},
      {"an alert of 2,000 two-byte characters", "ios", R"({"aps":{"alert":")" + repeat(e_acute, 2000) + "\"}}", 200},
  };
  size_t accepted_android = 0, accepted_ios = 0;
  for (const auto& c : cases) {
    const auto reply = SendIn(server, 0, "POST", "/push",
                              "{\"data\":" + c.FData + ",\"where\":{\"deviceType\":\"" + c.FWhere + "\"}}");
    EXPECT_EQ(reply.FStatus, c.FStatus) << c.FName << ": " << Describe(reply).substr(0, 300);
    if (reply.FStatus == 400) {
      EXPECT_EQ(TS::Member(reply.FBody, "description"), "Payload exceeds maximum of 4096 bytes") << c.FName;
    }
    if (reply.FStatus == 200) ++(c.FWhere == "ios" ? accepted_ios : accepted_android);
  }
  // Every one that was accepted is taken by its gateway, which refuses anything over its limit.
  ASSERT_TRUE(WaitUntil([&] { return FcmSends(fcm).size() == accepted_android && apns.Requests().size() == accepted_ios; }, 30))
      << FcmSends(fcm).size() << " FCM, " << apns.Requests().size() << " APNs requests";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(DeliveredTokens(fcm).size(), accepted_android) << "FCM took every message it was sent";
  EXPECT_EQ(DeliveredTokens(apns).size(), accepted_ios) << "APNs took every payload it was sent";
  EXPECT_EQ(FcmSends(fcm).size(), accepted_android);
  const long huge = SendIn(server, 0, "POST", "/push", R"({"data":{"k":")" + std::string(5 * 1024 * 1024, 'x') + "\"}}").FStatus;
  EXPECT_TRUE(huge == 400 || huge == 413) << huge;
}

// Pushes acknowledged while the gateways are down, hung or trickling are delivered once they
// answer again: nothing acknowledged is lost. Dead tokens still end their entries at once.
TEST(ApachePushGateways, AcknowledgedPushesSurviveAnOutage) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, "GatewayTimeout=2\nRemoveInvalidTokens=true\n"));
  const std::string ios(64, 'e');
  RegisterDevice(server, 0, "android", "fcm-live");
  RegisterDevice(server, 0, "android", "hang-android");
  RegisterDevice(server, 0, "android", "tric-android");
  RegisterDevice(server, 0, "ios", ios);
  fcm.Stop();
  apns.Stop();
  constexpr int kPushes = 10;
  for (int i = 0; i < kPushes; ++i) {
    const auto reply = SendIn(server, 0, "POST", "/push",
                              "{\"data\":{\"aps\":{\"alert\":\"n" + std::to_string(i) + "\"},\"gcm\":{\"message\":\"m\"}}}");
    ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  }
  // The outage outlasts the sends' own retries.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  fcm.Start();
  apns.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto android = DeliveredTokens(fcm);
        return DeliveredTokens(apns).size() >= kPushes && android.count("fcm-live") >= kPushes &&
               android.count("hang-android") >= kPushes && android.count("tric-android") >= kPushes;
      },
      120))
      << "android " << DeliveredTokens(fcm).size() << ", ios " << DeliveredTokens(apns).size();
  EXPECT_EQ(DeliveredTokens(apns).count(ios), static_cast<size_t>(kPushes));
  for (const char* token : {"fcm-live", "hang-android", "tric-android"})
    EXPECT_EQ(DeliveredTokens(fcm).count(token), static_cast<size_t>(kPushes)) << token << ": each push once";
  auto stored = server.SelectAfterStop("select count(*) as N from NOTIFYQUEUE");
  EXPECT_EQ(stored->AsLargeInt("N"), 0) << "every entry delivered and gone";
}

// A dead-token answer removes the installation of the tenant that pushed only, and only when
// RemoveInvalidTokens is on.
TEST(ApachePushGateways, DeadTokensAreRemovedInTheirTenantOnlyAndOnlyWhenAsked) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "RemoveInvalidTokens=true" : "RemoveInvalidTokens=false");
    TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
    TS server(GatewayOptions(fcm, apns, remove ? "RemoveInvalidTokens=true\n" : "RemoveInvalidTokens=false\n"));
    const std::string dead_ios = "dead" + std::string(60, '1');
    for (size_t tenant : {0u, 1u}) {
      RegisterDevice(server, tenant, "android", "dead-shared");
      RegisterDevice(server, tenant, "ios", dead_ios);
    }
    ASSERT_EQ(SendIn(server, 0, "POST", "/push", R"({"data":{"aps":{"alert":"x"},"gcm":{"message":"x"}}})").FStatus, 200);
    ASSERT_TRUE(WaitUntil([&] { return fcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) +
                                                      "/messages:send").size() == 1 && apns.Requests().size() == 1; },
                          30));
    const auto list = [&](size_t tenant) { return SendIn(server, tenant, "GET", "/installations").FBody; };
    if (remove) {
      EXPECT_TRUE(WaitUntil([&] { return list(0).find("dead") == std::string::npos; }, 30)) << list(0);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_NE(list(0).find("dead-shared"), std::string::npos) << list(0);
      EXPECT_NE(list(0).find(dead_ios), std::string::npos) << list(0);
    }
    EXPECT_NE(list(1).find("dead-shared"), std::string::npos) << "the other tenant's installation stays: " << list(1);
    EXPECT_NE(list(1).find(dead_ios), std::string::npos) << list(1);
  }
}

// A stop while sends are under way gives their entries back: they are stored unclaimed, so the
// next start delivers them at once instead of after the claims lapse.
TEST(ApachePushGateways, ClaimsAreGivenBackAtShutDown) {
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS server(GatewayOptions(fcm, apns, "GatewayTimeout=60\n"));
  RegisterDevice(server, 0, "android", "hang-at-stop");
  ASSERT_EQ(SendIn(server, 0, "POST", "/push", R"({"data":{"gcm":{"message":"x"}}})").FStatus, 200);
  ASSERT_TRUE(WaitUntil([&] { return fcm.RequestsTo("/v1/projects/" + std::string(TPushTestKeys::kProjectId) +
                                                    "/messages:send").size() == 1; }, 30))
      << "the send hangs at the gateway";
  auto stored = server.SelectAfterStop("select count(*) as N, max(CLAIMTOKEN) as C from NOTIFYQUEUE");
  EXPECT_EQ(stored->AsLargeInt("N"), 1) << "not delivered, still stored";
  EXPECT_TRUE(stored->IsNull("C")) << "given back, not left claimed";
}

}  // namespace
