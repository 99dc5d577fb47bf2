// The "Push" resource through the real Apache on a fresh database, with both local gateways on
// loopback (real TLS, a client certificate for the iOS one): target selection, the per-platform
// counts, what each gateway receives, the error replies and gateway failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <rapidjson/document.h>

#include "KelvoServerTestSupport.h"
#include "PushGatewaySupport.h"

namespace {

using TS = TKelvoTestServer;

// Gives failed assertions the server's status and body to print, so a mismatch shows a reply such
// as "400 {...}" rather than the status alone.
std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// Builds a 64-character token from one repeated character, for example '1' gives sixty-four ones,
// so each iOS device in these tests has a distinct token of the same length.
std::string IOSToken(char digit) { return std::string(64, digit); }

// Each test gets two fresh local gateways and a fresh multi-tenant server, so records, logs and
// the NOTIFYQUEUE table start empty.
class ApachePush : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateways must exist before the server, because the ini text below needs their Url() and
    // Port(); FCerts is a member declared earlier, so it is built before SetUp runs.
    FAndroid = std::make_unique<TLocalPushGateway>(TLocalPushGateway::Android, FCerts);
    FIOS = std::make_unique<TLocalPushGateway>(TLocalPushGateway::IOS, FCerts);
    TS::TOptions options;
    options.FMultiTenant = true;
    // Tenant index 0 is the default for Send and Register; index 1 is used only to register a
    // device that a push from tenant 0 must never reach.
    options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
    // Sends Android pushes to the local gateway with an API key and iOS pushes to the local TLS
    // gateway with the client certificate, and logs to push.log in the Apache run directory, which
    // the failure test reads.
    options.FExtraIni = "[Server.Logging]\nFileName=push.log\n"
                        "[Server.Push.GCM]\nAPIKey=test-server-key\nAPIURL=" + FAndroid->Url() +
                        "\nCAFile=" + FCerts.CA() + "\n"
                        "[Server.Push.APNS]\nCertificateFileName=" + FCerts.ClientCertAndKey() +
                        "\nCertificateFilePassword=" + TTestCertificates::kClientKeyPassword +
                        "\nGatewayHost=localhost\nGatewayPort=" + std::to_string(FIOS->Port()) +
                        "\nCAFile=" + FCerts.CA() + "\n";
    FServer = std::make_unique<TS>(options);
  }

  THttpReply Send(const std::string& method, const std::string& path, const std::string& body = {},
                  size_t tenant = 0) {
    return FServer->Send(method, path, body, FServer->TenantHeadersOf(tenant));
  }
  // The extra text is pasted inside the JSON object after the token, so it must begin with a
  // comma, e.g. ",\"channels\":[\"news\"]". A failed ASSERT here returns from Register only, and
  // gtest then marks the test failed.
  void Register(const std::string& type, const std::string& token, const std::string& extra = {},
                size_t tenant = 0) {
    auto reply = Send("POST", "/installations",
                      "{\"deviceType\":\"" + type + "\",\"deviceToken\":\"" + token + "\"" + extra + "}", tenant);
    ASSERT_EQ(reply.FStatus, 201) << Describe(reply);
  }
  // The Android tokens of every message the gateway received, in order, and the iOS tokens.
  static std::multiset<std::string> AndroidTokens(const std::vector<rapidjson::Document>& posts) {
    // A multiset keeps repeats, so a token sent twice counts twice; each record's "body" is a JSON
    // string that is parsed again to reach registration_ids.
    std::multiset<std::string> tokens;
    for (const auto& post : posts) {
      rapidjson::Document body;
      body.Parse(post["body"].GetString());
      for (const auto& token : body["registration_ids"].GetArray()) tokens.insert(token.GetString());
    }
    return tokens;
  }
  static std::multiset<std::string> IOSTokens(const std::vector<rapidjson::Document>& frames) {
    std::multiset<std::string> tokens;
    // Frames without a "token" member are skipped.
    for (const auto& frame : frames)
      if (frame.HasMember("token")) tokens.insert(frame["token"].GetString());
    return tokens;
  }

  TTestCertificates FCerts;
  std::unique_ptr<TLocalPushGateway> FAndroid, FIOS;
  std::unique_ptr<TS> FServer;
};

TEST_F(ApachePush, TargetsAreQueuedPerPlatformAndDelivered) {
  for (char d : {'1', '2', '3'}) Register("ios", IOSToken(d), ",\"channels\":[\"news\"]");
  for (int i = 1; i <= 5; ++i)
    Register("android", "a" + std::to_string(i), i <= 2 ? ",\"channels\":[\"news\"],\"lang\":\"nb\"" : "");
  Register("ios", IOSToken('9'), {}, 1);  // the other tenant's device is never a target

  const std::string data = R"({"gcm":{"message":"Hi","title":"T"},"aps":{"alert":"Hi"},"extras":{"k":"v"}})";
  auto reply = Send("POST", "/push", "{\"data\":" + data + "}");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  // The counts are queue items per platform, not devices: five Android and three iOS devices give
  // one item each.
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":1,"android":1}})");

  // All five Android tokens travel in one POST, under registration_ids.
  auto posts = FAndroid->WaitForRecords(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_STREQ(posts[0]["authorization"].GetString(), "key=test-server-key");
  EXPECT_EQ(AndroidTokens(posts), (std::multiset<std::string>{"a1", "a2", "a3", "a4", "a5"}));
  rapidjson::Document body;
  body.Parse(posts[0]["body"].GetString());
  EXPECT_STREQ(body["notification"]["body"].GetString(), "Hi");
  EXPECT_STREQ(body["data"]["k"].GetString(), "v");
  auto frames = FIOS->WaitForRecords(3);
  EXPECT_EQ(IOSTokens(frames), (std::multiset<std::string>{IOSToken('1'), IOSToken('2'), IOSToken('3')}));
  ASSERT_FALSE(frames.empty());
  // The gcm part is not sent to iOS; aps gains content-available 1 and the extras are merged at
  // the top level.
  EXPECT_STREQ(frames[0]["payload"].GetString(), R"({"aps":{"alert":"Hi","content-available":1},"k":"v"})");

  // By channel, by query, and both.
  reply = Send("POST", "/push", R"({"data":{"aps":{"alert":"x"},"gcm":{"message":"x"}},"channels":["news"]})");
  // Channel news matches a1, a2 and the three iOS devices, still one item per platform.
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":1,"android":1}})") << Describe(reply);
  reply = Send("POST", "/push", R"({"data":{"gcm":{"message":"x"}},"where":{"lang":"nb"}})");
  // Only a1 and a2 have lang nb, and the data has no aps part, so iOS gets nothing.
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":0,"android":1}})") << Describe(reply);
  reply = Send("POST", "/push", R"({"data":{"a":1},"where":{"deviceType":"ios"},"channels":["news","none"]})");
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":1,"android":0}})") << Describe(reply);
  // Records accumulate across pushes: three posts are the first push plus the two later ones that
  // included Android.
  posts = FAndroid->WaitForRecords(3);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<rapidjson::Document> later;
  // The first post, with a1 to a5, is skipped, leaving only the two restricted pushes.
  for (size_t i = 1; i < posts.size(); ++i) later.push_back(std::move(posts[i]));
  EXPECT_EQ(AndroidTokens(later), (std::multiset<std::string>{"a1", "a2", "a1", "a2"}));
  // Nine frames: three devices for each of the three pushes that reached iOS, and never the other
  // tenant's token.
  frames = FIOS->WaitForRecords(9);
  EXPECT_EQ(frames.size(), 9u);
  EXPECT_EQ(IOSTokens(frames).count(IOSToken('9')), 0u);
  // The push to iOS devices only sent Android nothing: the first push's five and the two
  // restricted ones' two each.
  EXPECT_EQ(AndroidTokens(FAndroid->Records()),
            (std::multiset<std::string>{"a1", "a2", "a3", "a4", "a5", "a1", "a2", "a1", "a2"}));

  // Device types that differ in case are two groups: two iOS items.
  Register("IOS", IOSToken('4'));
  reply = Send("POST", "/push", R"({"data":{"aps":{"alert":"x"}},"where":{"deviceType":{"$in":["ios","IOS"]}}})");
  // One item each for the "ios" and "IOS" groups.
  EXPECT_EQ(reply.FBody, R"({"queued":{"ios":2,"android":0}})") << Describe(reply);
}

TEST_F(ApachePush, BadRequestsAreRefusedAndQueueNothing) {
  struct TCase {
    std::string Body;
    long Status;
    std::string Description;
  };
  // With no installation at all the 404 names that case; an empty channel list once devices exist
  // gives a different description.
  const TCase before_any[] = {
      {R"({"data":{"a":1}})", 404, "No installation registered."},
      {R"({"data":{"a":1},"channels":[]})", 404, "No installation matches the request."},
  };
  for (const auto& c : before_any) {
    auto reply = Send("POST", "/push", c.Body);
    EXPECT_EQ(reply.FStatus, c.Status) << c.Body << " -> " << Describe(reply);
    EXPECT_EQ(TS::Member(reply.FBody, "description"), c.Description) << c.Body;
  }
  Register("ios", IOSToken('1'));
  Register("android", "a1");
  Register("windows", "w1", ",\"channels\":[\"win\"]");
  const TCase cases[] = {
      {R"([1])", 400, "Unexpected request body"},
      {R"({})", 400, "JSON object expected for name: data"},
      {R"({"data":"hello"})", 400, "JSON object expected for name: data"},
      {R"({"data":{},"where":[1]})", 400, "JSON object expected for name: where"},
      {R"({"data":{},"channels":"news"})", 400, "JSON array expected for name: channels"},
      {R"({"data":{},"where":{"deviceType":{"$nope":1}}})", 400, ""},
      {R"({"data":{},"where":{"deviceType":"blackberry"}})", 404, "No installation matches the request."},
      {R"({"data":{},"channels":["win"]})", 400, "Unknown device: windows"},
      {R"({"data":{"aps":{"alert":")" + std::string(300, 'x') + R"("}}})", 400, "Payload exceeds maximum of 255 bytes"},
  };
  for (const auto& c : cases) {
    auto reply = Send("POST", "/push", c.Body);
    // The body is cut to 80 characters so the long-payload case stays readable.
    EXPECT_EQ(reply.FStatus, c.Status) << c.Body.substr(0, 80) << " -> " << Describe(reply);
    if (!c.Description.empty()) {
      EXPECT_EQ(TS::Member(reply.FBody, "description"), c.Description) << c.Body;
    }
  }
  // Gives any wrongly queued send time to reach a gateway before the records are checked for
  // emptiness.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(FAndroid->Records().empty());
  EXPECT_TRUE(FIOS->Records().empty());
  // The server is stopped before the query, so nothing is still in flight when the queue is
  // counted.
  auto stored = FServer->SelectAfterStop("select count(*) as N from NOTIFYQUEUE");
  EXPECT_EQ(stored->AsLargeInt("N"), 0) << "nothing was queued";
}

// A gateway that is down or refuses: logged, the server serves on. A refusal ends the entry;
// a gateway that cannot be reached leaves it stored to be tried again.
TEST_F(ApachePush, GatewayFailuresAreLoggedAndTheServerServesOn) {
  Register("android", "dead-token");
  Register("android", "live-token");
  Register("ios", "dead" + std::string(60, '0'));
  // The test then waits for the refusals "Invalid token" and "NotRegistered" to reach the log for
  // this push.
  auto reply = Send("POST", "/push", R"({"data":{"gcm":{"message":"x"},"aps":{"alert":"x"}}})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  // The refusals reach the log; then the iOS gateway goes down and the next send fails there.
  const std::string log_file = FServer->Apache().RunDir() + "/push.log";
  // Polls the log every 100 ms for up to 20 seconds and returns the last text read even if the
  // wanted words never appeared, so the checks below can print it.
  const auto wait_for = [&](const std::string& text) {
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      log = ReadTextFile(log_file);
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return log;
  };
  wait_for("Invalid token");
  wait_for("NotRegistered");
  // With the iOS gateway stopped, the next iOS-only push is accepted with 200 but its send cannot
  // connect.
  FIOS->Stop();
  reply = Send("POST", "/push", R"({"data":{"aps":{"alert":"again"}}})");
  ASSERT_EQ(reply.FStatus, 200) << Describe(reply);
  const std::string log = wait_for("cannot connect");
  EXPECT_NE(log.find("\"action\":\"Refused\""), std::string::npos) << log;
  EXPECT_NE(log.find("NotRegistered"), std::string::npos);
  EXPECT_NE(log.find("Invalid token"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot connect"), std::string::npos);
  EXPECT_NE(log.find("\"action\":\"Sent\""), std::string::npos);
  // The server still answers after the failures.
  EXPECT_EQ(Send("GET", "/version").FStatus, 200);
  auto stored = FServer->SelectAfterStop("select count(*) as N, min(ATTEMPTS) as A from NOTIFYQUEUE");
  // The refused sends are removed from the queue; the one the stopped gateway never took stays,
  // with at least one attempt counted.
  EXPECT_EQ(stored->AsLargeInt("N"), 1) << "only the entry the down gateway did not take is kept";
  EXPECT_GE(stored->AsInteger("A"), 1);
}

TEST(ApachePushConfiguration, PlatformsWithoutSettingsAreRefused) {
  // Default options carry no push sections, so neither platform is configured.
  TS server;
  ASSERT_EQ(server.Send("POST", "/installations", R"({"deviceType":"ios","deviceToken":"t"})").FStatus, 201);
  auto reply = server.Send("POST", "/push", R"({"data":{"aps":{"alert":"x"}}})");
  // The push is refused with 500 at request time, naming Apple because only an iOS device is
  // registered.
  EXPECT_EQ(reply.FStatus, 500) << Describe(reply);
  EXPECT_EQ(TS::Member(reply.FBody, "description"), "Kelvo is not configured to send Apple push notifications.");
  // Posts the same iOS token again and deletes the installation whose _id that reply carries,
  // expecting 204.
  ASSERT_EQ(server.Send("DELETE", "/installations/" +
                                      TS::Member(server.Send("POST", "/installations",
                                                             R"({"deviceType":"ios","deviceToken":"t"})").FBody,
                                                 "_id")).FStatus,
            204);
  ASSERT_EQ(server.Send("POST", "/installations", R"({"deviceType":"Android","deviceToken":"t"})").FStatus, 201);
  reply = server.Send("POST", "/push", R"({"data":{}})");
  // A device typed "Android" with a capital A still draws the GCM refusal.
  EXPECT_EQ(TS::Member(reply.FBody, "description"), "Kelvo is not configured to send Android GCM notifications.");
}

}  // namespace
