// The access rules of the configuration that `make run` and `make install` write, through the real
// Apache: every endpoint of Users and Groups, called by nobody, by another signed-in user, by the
// user (or the group's creator) himself and with the master secret. A refused change leaves the
// object as it was.
#include <gtest/gtest.h>

#include <sstream>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

// The [Server.Authorization] section of the shipped configuration, header included.
std::string ShippedAuthorizationSection() {
  std::istringstream in(ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/scripts/kelvoserver.ini.default"));
  std::string line, section;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inside = line == "[Server.Authorization]";
    if (inside) section += line + "\n";
  }
  return section;
}

enum TCaller { kAnonymous, kOther, kHimself, kMaster };
const char* const kCallerNames[] = {"anonymous", "another user", "himself", "master secret"};

struct TCase {
  const char* FMethod;
  std::string FPath;  // "{id}" stands for the user's id, "{group}" for the group's name
  std::string FBody;
  long FStatus[4];  // by caller
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class ApacheShippedAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TS::TOptions options;
    options.FExtraIni = ShippedAuthorizationSection();
    FServer = new TS(options);
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }

  // A fresh user for each case, so that a case that changes or deletes him leaves the next alone.
  TTestUser FreshUser() {
    const std::string name = "user" + std::to_string(++FUsers);
    auto user = FServer->Signup(name, "pw");
    user.FToken = FServer->Login(name, "pw");
    return user;
  }

  // Another signed-in user is signed in afresh for each call: a case may end his session.
  std::vector<std::string> Headers(TCaller caller, const TTestUser& himself) {
    switch (caller) {
      case kAnonymous: return {};
      case kOther: return {TS::Token(FreshUser().FToken)};
      case kHimself: return {TS::Token(himself.FToken)};
      case kMaster: return {TS::Master()};
    }
    return {};
  }

  // What the master secret reads of a path: the object as the server holds it.
  std::string Held(const std::string& path) { return FServer->Send("GET", path, "", {TS::Master()}).FBody; }

  void SetUp() override {
    if (FOther.FId.empty()) FOther = FreshUser();
  }

  static TS* FServer;
  static inline int FUsers = 0;
  static inline TTestUser FOther;
};

TS* ApacheShippedAccess::FServer = nullptr;

TEST_F(ApacheShippedAccess, EveryUsersEndpointByEveryCaller) {
  // 200/201/204: allowed; 401: refused.
  const TCase cases[] = {
      {"GET", "/users", "", {401, 200, 200, 200}},
      {"GET", "/users/fields", "", {401, 200, 200, 200}},
      {"GET", "/users/{id}", "", {401, 200, 200, 200}},
      {"GET", "/users/{id}/groups", "", {401, 200, 200, 200}},
      {"POST", "/users/signup", R"({"username":"{new}","password":"pw"})", {200, 200, 200, 200}},
      {"POST", "/users/login", R"({"username":"{name}","password":"pw"})", {201, 201, 201, 201}},
      {"POST", "/users", R"({"username":"{new}","password":"pw"})", {401, 401, 401, 201}},
      {"PUT", "/users/{id}", R"({"password":"pwned"})", {401, 401, 200, 200}},
      {"PUT", "/users/{id}", R"({"city":"Oslo"})", {401, 401, 200, 200}},
      {"DELETE", "/users/{id}", "", {401, 401, 204, 204}},
      // The master secret is nobody: it has no session to end.
      {"POST", "/users/logout", "", {401, 200, 200, 401}},
      {"POST", "/users/logout/everywhere", "", {401, 200, 200, 401}},
  };
  for (const auto& c : cases) {
    for (const TCaller caller : {kAnonymous, kOther, kHimself, kMaster}) {
      const TTestUser user = FreshUser();
      const std::string name = "user" + std::to_string(FUsers);
      const auto headers = Headers(caller, user);
      const std::string path = Replace(c.FPath, "{id}", user.FId);
      const std::string body =
          Replace(Replace(c.FBody, "{name}", name), "{new}", "new" + std::to_string(FUsers) + "x" + std::to_string(caller));
      SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath + " " + c.FBody + " by " + kCallerNames[caller]);
      const std::string before = Held("/users/" + user.FId);
      const auto reply = FServer->Send(c.FMethod, path, body, headers);
      EXPECT_EQ(reply.FStatus, c.FStatus[caller]) << reply.FBody;
      if (reply.FStatus == 401) {
        // Refused: the user is as he was, and his password still signs him in.
        EXPECT_EQ(Held("/users/" + user.FId), before);
        EXPECT_FALSE(FServer->Login(name, "pw").empty());
      }
    }
  }
  // The signed-in user (not the master secret, who is nobody) is whom /users/me names.
  const TTestUser user = FreshUser();
  EXPECT_EQ(FServer->Send("GET", "/users/me").FStatus, 401);
  EXPECT_EQ(TS::Member(FServer->Send("GET", "/users/me", "", {TS::Token(user.FToken)}).FBody, "_id"), user.FId);
}

TEST_F(ApacheShippedAccess, EveryGroupsEndpointByEveryCaller) {
  const TCase cases[] = {
      {"GET", "/groups", "", {401, 200, 200, 200}},
      {"GET", "/groups/fields", "", {401, 200, 200, 200}},
      {"GET", "/groups/{group}", "", {401, 200, 200, 200}},
      {"POST", "/groups", R"({"groupname":"{group}-new"})", {401, 201, 201, 201}},
      {"PUT", "/groups/{group}", R"({"city":"Oslo"})", {401, 401, 200, 200}},
      {"PUT", "/groups/{group}", R"({"users":["{other}"]})", {401, 401, 200, 200}},
      {"DELETE", "/groups/{group}", "", {401, 401, 204, 204}},
  };
  int groups = 0;
  for (const auto& c : cases) {
    for (const TCaller caller : {kAnonymous, kOther, kHimself, kMaster}) {
      // "Himself" is the group's creator here.
      const TTestUser creator = FreshUser();
      const std::string group = "group" + std::to_string(++groups);
      ASSERT_EQ(FServer->Send("POST", "/groups", R"({"groupname":")" + group + "\"}", {TS::Token(creator.FToken)}).FStatus,
                201);
      const std::string path = Replace(c.FPath, "{group}", group);
      const std::string body = Replace(Replace(c.FBody, "{group}", group), "{other}", FOther.FId);
      SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath + " " + c.FBody + " by " + kCallerNames[caller]);
      const std::string before = Held("/groups/" + group);
      const auto reply = FServer->Send(c.FMethod, path, body, Headers(caller, creator));
      EXPECT_EQ(reply.FStatus, c.FStatus[caller]) << reply.FBody;
      if (reply.FStatus == 401) {
        EXPECT_EQ(Held("/groups/" + group), before);
      }
    }
  }
}

// Every resource of the shipped configuration has an entry, so the server warns of none.
TEST_F(ApacheShippedAccess, NoResourceIsOpenByOmission) {
  EXPECT_EQ(FServer->Apache().ErrorLog().find("has no entry for"), std::string::npos) << FServer->Apache().ErrorLog();
}

}  // namespace
