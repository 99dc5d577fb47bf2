// Installations on a real database: push targeting by query and channels, channel scoping per
// tenant, and what an update or delete leaves of channels and custom fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FirebirdTestSupport.h"
#include "http/KelvoServer.Helpers.h"
#include "push/store/KelvoServer.InstallationAPI.h"

namespace {

// Two tenants, so that channels and installations with the same names can be checked for
// separation.
const char* const kTenantA = "inst-a";
const char* const kTenantB = "inst-b";

class InstallationAPITest : public TFirebirdSuite {
 protected:
  // Runs once for the suite: the base setup, then both tenants added through one connection.
  static void SetUpTestSuite() {
    TFirebirdSuite::SetUpTestSuite();
    TConnectionObject conn;
    for (const char* tenant : {kTenantA, kTenantB})
      AddTestTenant(conn, tenant);
  }

  // Registers a device; its installation id.
  static std::string Add(const char* tenant, const std::string& type, const std::string& token,
                         const std::vector<std::string>& channels, const TNameValuePairs& fields = {}) {
    // Each call opens its own connection and a fresh installation id. The device is given as type
    // and token.
    TConnectionObject conn;
    TInstallationAPI api(&conn, tenant);
    std::string id = TInstallationAPI::NewInstallationID();
    api.AddInstallation(id, "setup", {type, token}, channels, fields);
    return id;
  }

  // Returned as sets, so order is ignored and repeats collapse. The tests check list sizes
  // separately to catch duplicates.
  static std::set<std::string> Tokens(const std::vector<TInstallationInfo>& list) {
    std::set<std::string> tokens;
    for (const auto& info : list) tokens.insert(info.Device.DeviceToken);
    return tokens;
  }
  static std::set<std::string> Tokens(const std::vector<TInstallationTarget>& list) {
    std::set<std::string> tokens;
    for (const auto& target : list) tokens.insert(target.DeviceToken);
    return tokens;
  }
};

TEST_F(InstallationAPITest, PushTargetsByQueryAndChannels) {
  Add(kTenantA, "ios", "i1", {"news"});
  Add(kTenantA, "ios", "i2", {"sport", "news"});
  Add(kTenantA, "android", "a1", {"sport"});
  Add(kTenantA, "android", "a2", {});
  Add(kTenantB, "ios", "b1", {"news"});  // another tenant's channel of the same name

  TConnectionObject conn;
  TInstallationAPI api(&conn, kTenantA);
  // The parameter callback answers only "where", with a filter on device type "ios"; any other
  // name reports no value.
  auto ios = TQueryHelper::QueryFromParams([](const std::string& name, std::string& value) {
    if (name != "where") return false;
    value = R"({"deviceType":"ios"})";
    return true;
  });
  struct TCase {
    const TQuery* Query;
    std::vector<std::string> Channels;
    std::set<std::string> Expected;
  };
  // Listed channels are joined as a union, and a query narrows the result further. "sport" with
  // the ios query leaves only i2. Tenant B's "news" device b1 never appears.
  const TCase cases[] = {
      {nullptr, {}, {"i1", "i2", "a1", "a2"}},
      {ios.get(), {}, {"i1", "i2"}},
      {nullptr, {"news"}, {"i1", "i2"}},
      {nullptr, {"news", "sport"}, {"i1", "i2", "a1"}},  // i2 is in both: once
      {nullptr, {"nobody"}, {}},
      {ios.get(), {"sport"}, {"i2"}},
      {ios.get(), {"sport", "nobody"}, {"i2"}},
  };
  for (const auto& c : cases) {
    std::vector<TInstallationInfo> list;
    // The call returns true only when at least one installation was found.
    EXPECT_EQ(api.GetInstallations(c.Query, c.Channels, list), !c.Expected.empty());
    EXPECT_EQ(Tokens(list), c.Expected) << c.Channels.size();
    EXPECT_EQ(list.size(), c.Expected.size()) << "each installation once";
    const auto targets = api.GetTargets(c.Query, c.Channels);
    EXPECT_EQ(Tokens(targets), c.Expected) << "the lean path selects the same devices";
    EXPECT_EQ(targets.size(), c.Expected.size());
  }
  std::vector<std::string> channels;
  // Only tenant A's channel names, sorted.
  api.GetChannels(channels);
  EXPECT_EQ(channels, (std::vector<std::string>{"news", "sport"}));
  // An empty tenant gives no targets, and GetChannels reports false.
  TInstallationAPI none(&conn, "");
  EXPECT_TRUE(none.GetTargets(nullptr, {}).empty()) << "no tenant, no targets";
  EXPECT_FALSE(none.GetChannels(channels));
}

TEST_F(InstallationAPITest, ChannelsAreTheTenantsOwn) {
  const std::string a = Add(kTenantA, "ios", "c-a", {"shared"});
  const std::string b = Add(kTenantB, "ios", "c-b", {"shared"});
  TConnectionObject conn;
  TInstallationAPI api_a(&conn, kTenantA), api_b(&conn, kTenantB);
  std::vector<std::pair<std::string, int>> of_b;
  api_b.GetChannels(of_b);
  // The key of B's channel "shared", which A then tries to use.
  const int b_shared = std::find_if(of_b.begin(), of_b.end(), [](auto& c) { return c.first == "shared"; })->second;
  // Tenant A can neither join nor delete tenant B's channel through its key.
  EXPECT_THROW(api_a.AddChannelInstallation(b_shared, a), EInstallationInvalidParameters);
  // Deleting through A with B's key does not throw. B's channel keeps its member, as the next
  // checks show.
  api_a.DeleteChannels(std::vector<int>{b_shared});
  std::vector<TInstallationInfo> members;
  EXPECT_TRUE(api_b.GetInstallationsByChannel("shared", members));
  EXPECT_EQ(Tokens(members), std::set<std::string>{"c-b"});
  // The overload taking a channel key, unlike the one taking a name above, finds nothing of B's
  // through A.
  EXPECT_FALSE(api_a.GetInstallationsByChannel(b_shared, members)) << "B's members are not A's";
  EXPECT_THROW(api_a.AddInstallationToChannel(b, "x"), EInstallationNotFoundError);

  // Deleting removes the installation's links and fields with it.
  EXPECT_TRUE(api_b.DeleteInstallation(b, nullptr));
  EXPECT_FALSE(api_b.GetInstallationsByChannel("shared", members));
  // Deleting again gives false without calling the callback.
  EXPECT_FALSE(api_b.DeleteInstallation(b, [](const std::string&) { FAIL() << "no callback for a missing one"; }));
}

TEST_F(InstallationAPITest, RefusedUpdateChangesNothing) {
  const std::string id = Add(kTenantA, "ios", "u-1", {"x"}, {{"city", "Oslo"}});
  TConnectionObject conn;
  TInstallationAPI api(&conn, kTenantA);
  using O = TInstallationAPI::TUpdateOption;
  // The update options are combined as bits, so one call asks to change device, channels and
  // details.
  const auto all = static_cast<unsigned>(O::Device) | static_cast<unsigned>(O::Channels) |
                   static_cast<unsigned>(O::Details);
  // The callback refuses after the checks: nothing of the change is stored.
  EXPECT_THROW(api.UpdateInstallation(id, all, {"android", "u-2"}, {"y"}, {{"city", "Bergen"}},
                                      [](const std::string&) { throw EBaseAPIAuthenticateError("no"); }),
               EBaseAPIAuthenticateError);
  TInstallationInfo info;
  ASSERT_TRUE(api.GetInstallation(id, info));
  EXPECT_EQ(info.Device.DeviceToken, "u-1");
  EXPECT_EQ(info.Channels, std::vector<std::string>{"x"});
  EXPECT_EQ(info.Details, (TNameValuePairs{{"city", "Oslo"}}));
  // An unknown id is refused with not-found even when no callback is given.
  EXPECT_THROW(api.UpdateInstallation("nope", all, {}, {}, {}, nullptr), EInstallationNotFoundError);
}

}  // namespace
