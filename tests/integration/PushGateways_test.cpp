// Push through the real Apache over today's gateways: FCM HTTP v1 and APNs over HTTP/2 with
// token authentication, against the local fakes (real TLS and HTTP/2, signatures checked), and
// the removal of installations whose tokens a gateway reports dead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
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

}  // namespace
