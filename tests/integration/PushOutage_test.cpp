// Mixed load through the real Apache while both push gateways are down for a minute and the
// Apache child is killed with SIGKILL in the middle: every sign-up, installation and push that
// was acknowledged is found afterwards (the users and installations in the database, each push
// at its gateway), and no device gets a push twice (sends that the outage holds up for longer
// than the claim lapse are not taken over and sent again). Bounded: the outage lasts
// PUSH_OUTAGE_SECONDS (default 60), the whole test a few minutes at most. The lost and
// duplicated counts are printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "KelvoServerTestSupport.h"
#include "PushGatewayFakes.h"

namespace {

using TS = TKelvoTestServer;
using TClock = std::chrono::steady_clock;

// The children of the Apache parent, from /proc.
std::vector<int> ChildrenOf(int AParent) {
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == AParent)
      children.push_back(std::stoi(name));
  }
  return children;
}

int OutageSeconds() {
  const char* text = std::getenv("PUSH_OUTAGE_SECONDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 60;
}

TEST(ApachePushOutage, MixedLoadWithAGatewayOutageAndAKilledChildLosesAndDuplicatesNothing) {
  const auto& keys = TPushTestKeys::Get();
  ::chmod(keys.FDir.Path().c_str(), 0755);
  for (const auto* file : {&keys.FTlsCert, &keys.FServiceAccountFile, &keys.FEcKey, &keys.FRsaKey})
    ::chmod(file->c_str(), 0644);
  TFakePushGateway fcm(TFakePushGateway::TMode::Fcm), apns(TFakePushGateway::TMode::Apns);
  TS::TOptions options;
  options.FExtraIni = "[Server.Push.GCM]\nServiceAccountFile=" + keys.FServiceAccountFile + "\nFCMURL=" +
                      fcm.BaseUrl() + "\nTokenURL=" + fcm.BaseUrl() + "/token\nCAFile=" + keys.FTlsCert + "\n" +
                      "[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=" + TPushTestKeys::kKeyId +
                      "\nTeamID=" + TPushTestKeys::kTeamId + "\nTopic=" + TPushTestKeys::kTopic + "\nPushURL=" +
                      apns.BaseUrl() + "\nCAFile=" + keys.FTlsCert + "\n" +
                      "[Server.Push]\nClaimLapse=10\nGatewayTimeout=5\n";
  TS server(options);

  std::mutex lock;
  std::set<std::string> signed_up, installed;
  std::set<std::string> pushed_android, pushed_ios;  // the token of each acknowledged push
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  // A request the kill cuts off is not acknowledged: it counts as refused.
  const auto send = [&](const std::string& APath, const std::string& ABody) {
    try {
      return server.Send("POST", APath, ABody).FStatus;
    } catch (const std::runtime_error&) {
      return 0L;
    }
  };
  const auto load = [&](int AWorker) {
    for (int n = 0; !stop; ++n) {
      const std::string id = std::to_string(AWorker) + "-" + std::to_string(n);
      long status = send("/users/signup", R"({"username":"load-)" + id + R"(","password":"pw"})");
      if (status == 200) {
        std::lock_guard<std::mutex> guard(lock);
        signed_up.insert("load-" + id);
      } else {
        ++refused;
      }
      const bool ios = n % 2 == 0;
      char hex[65];
      std::snprintf(hex, sizeof hex, "%064x", AWorker * 1000000 + n);
      const std::string token = ios ? std::string(hex) : "load-" + id;
      status = send("/installations", std::string(R"({"deviceType":")") + (ios ? "ios" : "android") +
                                          R"(","deviceToken":")" + token + "\"}");
      if (status != 201) {
        ++refused;
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        installed.insert(token);
      }
      status = send("/push", R"({"data":{"aps":{"alert":"a","badge":1},"gcm":{"message":"m","n":1}},)"
                             R"("where":{"deviceToken":")" + token + "\"}}");
      if (status == 200) {
        std::lock_guard<std::mutex> guard(lock);
        (ios ? pushed_ios : pushed_android).insert(token);
      } else {
        ++refused;
      }
    }
  };

  const int outage = OutageSeconds();
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back(load, w);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  fcm.Stop();
  apns.Stop();
  const auto outage_start = TClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(outage / 3));
  const auto children = ChildrenOf(server.Apache().Pid());
  ASSERT_FALSE(children.empty());
  for (const int child : children) ::kill(child, SIGKILL);
  std::this_thread::sleep_until(outage_start + std::chrono::seconds(outage));
  fcm.Start();
  apns.Start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& worker : workers) worker.join();

  // Every acknowledged push reaches its gateway: delivered within the back-off's reach.
  const auto delivered = [](const TFakePushGateway& AGateway) {
    const auto tokens = DeliveredTokens(AGateway);
    return std::set<std::string>(tokens.begin(), tokens.end());
  };
  const auto missing = [&](const std::set<std::string>& AWanted, const std::set<std::string>& AGot) {
    size_t count = 0;
    for (const auto& token : AWanted) count += AGot.count(token) ? 0 : 1;
    return count;
  };
  // Devices that got their one push more than once.
  const auto duplicated = [](const std::set<std::string>& AWanted, const TFakePushGateway& AGateway) {
    const auto tokens = DeliveredTokens(AGateway);
    size_t count = 0;
    for (const auto& token : AWanted) count += tokens.count(token) > 1 ? 1 : 0;
    return count;
  };
  size_t lost_android = 0, lost_ios = 0;
  const auto deadline = TClock::now() + std::chrono::seconds(150);
  do {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lost_android = missing(pushed_android, delivered(fcm));
    lost_ios = missing(pushed_ios, delivered(apns));
  } while ((lost_android || lost_ios) && TClock::now() < deadline);
  // A second copy of a send that was taken over would arrive with the first or soon after.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  auto users = server.SelectAfterStop("select USERNAME from USERS where USERNAME starting with 'load-'");
  std::set<std::string> stored_users;
  for (; !users->Eof(); users->Next()) stored_users.insert(users->AsString("USERNAME"));
  auto devices = SelectFromDatabase(server.DatabaseFile(), "select DEVICETOKEN from INSTALLATION");
  std::set<std::string> stored_devices;
  for (; !devices->Eof(); devices->Next()) stored_devices.insert(devices->AsString("DEVICETOKEN"));
  const size_t lost_users = missing(signed_up, stored_users), lost_devices = missing(installed, stored_devices);
  // Nothing was left to send when the server stopped: no later copy is missing from the count.
  auto queued = SelectFromDatabase(server.DatabaseFile(), "select count(*) as N from NOTIFYQUEUE");
  EXPECT_EQ(queued->AsLargeInt("N"), 0);
  const size_t duplicated_android = duplicated(pushed_android, fcm), duplicated_ios = duplicated(pushed_ios, apns);
  std::printf("mixed load: %zu sign-ups, %zu installations, %zu pushes acknowledged (%d requests refused or cut "
              "by the kill); lost: %zu sign-ups, %zu installations, %zu pushes (%zu android, %zu ios); devices "
              "that got their push more than once: %zu (%zu android, %zu ios); outage %d s\n",
              signed_up.size(), installed.size(), pushed_android.size() + pushed_ios.size(), refused.load(), lost_users,
              lost_devices, lost_android + lost_ios, lost_android, lost_ios, duplicated_android + duplicated_ios,
              duplicated_android, duplicated_ios, outage);
  EXPECT_GT(pushed_android.size() + pushed_ios.size(), 20u) << "the load ran";
  EXPECT_EQ(lost_users, 0u);
  EXPECT_EQ(lost_devices, 0u);
  EXPECT_EQ(lost_android, 0u);
  EXPECT_EQ(lost_ios, 0u);
  EXPECT_EQ(duplicated_android, 0u);
  EXPECT_EQ(duplicated_ios, 0u);
}

}  // namespace
