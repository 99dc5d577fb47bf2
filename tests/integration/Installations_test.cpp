// The "Installations" resource through the real Apache on a fresh database: registration and
// re-registration of a device, channels, custom fields, list queries, the error replies, tenant
// isolation and creator-only access.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <rapidjson/document.h>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

constexpr const char* kAnonymous = "00000000-0000-0000-0000-000000000000";

// Parse errors are not checked here. Strings and Count test IsArray before walking a reply, so a
// body that is not a JSON list yields "" or 0 there instead of a crash.
rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  return d;
}

// Status, a space, then the body, such as "404 {...}". Failure messages use it, and
// InstallationShape returns it in place of a shape.
std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// An installation object without its id and dates, members in order:
// "deviceToken=t,deviceType=android,_meta{creator,created},city=Oslo,channels[a,b]".
std::string Shape(const rapidjson::Value& object) {
  // Produces a string that compares the installation's members and their order with no parse on
  // the test side. For example, {"_id":"X","deviceToken":"t","channels":["b","a"],"n":5} becomes
  // "deviceToken=t,channels[a,b],n".
  std::string out;
  // Members are visited in the order the server wrote them, so a shape also checks the member
  // order of the reply.
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = it->name.GetString();
    // The id differs on each run and is compared separately, so it is left out.
    if (name == "_id") continue;
    if (!out.empty()) out += ",";
    out += name;
    // Only the names inside _meta are kept, since its values are ids and times. "updated" is
    // dropped so that one expected shape serves both before and after a PUT.
    if (name == "_meta") {
      out += "{";
      for (auto m = it->value.MemberBegin(); m != it->value.MemberEnd(); ++m)
        if (std::string(m->name.GetString()) != "updated")
          out += std::string(m != it->value.MemberBegin() ? "," : "") + m->name.GetString();
      out += "}";
    } else if (it->value.IsArray()) {
      std::vector<std::string> items;
      for (const auto& item : it->value.GetArray()) items.push_back(item.GetString());
      std::sort(items.begin(), items.end());
      out += "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
      out += "]";
    } else if (it->value.IsString()) {
      out += std::string("=") + it->value.GetString();
    }
  }
  return out;
}

// Joins a JSON list of strings with commas: ["a","b"] gives "a,b". A non-string item shows as "?",
// and a reply that is not a list gives "".
std::string Strings(const std::string& json) {
  auto doc = Parse(json);
  std::vector<std::string> items;
  if (doc.IsArray())
    for (const auto& item : doc.GetArray()) items.push_back(item.IsString() ? item.GetString() : "?");
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Joins the "name" member of each element of a /installations/fields reply, in the server's order.
std::string FieldNames(const std::string& json) {
  const auto doc = Parse(json);
  std::string out;
  for (const auto& field : doc.GetArray()) out += (out.empty() ? "" : ",") + std::string(field["name"].GetString());
  return out;
}

// Each test gets a new multi-tenant server from SetUp. Because of that, counts such as Count()==0
// start from an empty store.
class ApacheInstallations : public ::testing::Test {
 protected:
  // The helpers below take a tenant index that goes to TenantHeadersOf. The tests use 0 and 1 for
  // the two tenants set here.
  static TKelvoTestServer::TOptions TwoTenants() {
    TKelvoTestServer::TOptions options;
    options.FMultiTenant = true;
    options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
    return options;
  }

  void SetUp() override { FServer = std::make_unique<TKelvoTestServer>(TwoTenants()); }

  // Sends only the tenant headers and no session token, so the caller is anonymous unless a test
  // builds its own headers.
  THttpReply Send(const std::string& method, const std::string& path, const std::string& body = {},
                  size_t tenant = 0) {
    return FServer->Send(method, path, body, FServer->TenantHeadersOf(tenant));
  }
  // Registers a device; the new installation's id.
  std::string Register(const std::string& body, size_t tenant = 0) {
    auto reply = Send("POST", "/installations", body, tenant);
    // This is EXPECT_EQ rather than ASSERT_EQ because gtest's fatal assertions only compile in
    // functions returning void, and this helper returns the id.
    EXPECT_EQ(reply.FStatus, 201) << body << " -> " << Describe(reply);
    return TS::Member(reply.FBody, "_id");
  }
  std::string InstallationShape(const std::string& id, size_t tenant = 0) {
    auto reply = Send("GET", "/installations/" + id, {}, tenant);
    // On any status but 200 it returns the status and body, so a 404 shows in the comparison
    // instead of the shape of an error body.
    if (reply.FStatus != 200) return Describe(reply);
    return Shape(Parse(reply.FBody));
  }
  size_t Count(size_t tenant = 0) {
    // A reply that is not a JSON list counts as zero installations.
    auto doc = Parse(Send("GET", "/installations", {}, tenant).FBody);
    return doc.IsArray() ? doc.Size() : 0;
  }

  std::unique_ptr<TKelvoTestServer> FServer;
};

TEST_F(ApacheInstallations, RegisteringAndReregisteringADevice) {
  // The "_id" and "_meta" sent by the client are not stored as given. The id is checked to be a
  // server GUID, and the shape shows only creator and created under _meta.
  auto add = Send("POST", "/installations",
                  "{\"deviceType\":\"android\",\"deviceToken\":\"tok-a\",\"channels\":[\"news\",\"sport\"],"
                  "\"city\":\"Oslo\",\"_id\":\"ignored\",\"_meta\":{\"creator\":\"ignored\"}}");
  ASSERT_EQ(add.FStatus, 201) << Describe(add);
  const std::string a = TS::Member(add.FBody, "_id");
  // 36 characters is a hyphenated GUID without braces. The next check also rules out lower-case
  // hex letters.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a.find_first_of("abcdef{}"), std::string::npos) << "upper-case GUID without braces: " << a;
  EXPECT_NE(add.Header("Location").find("/installations/" + a), std::string::npos) << add.Header("Location");
  EXPECT_EQ(InstallationShape(a), "deviceToken=tok-a,deviceType=android,_meta{creator,created},city=Oslo,"
                                  "channels[news,sport]");
  auto get = Parse(Send("GET", "/installations/" + a).FBody);
  EXPECT_EQ(std::string(get["_meta"]["creator"].GetString()), kAnonymous);

  // The same token again from the same caller: the existing installation answers, keeps its
  // fields and channels and gains the new ones. (Anonymous callers are nobody: see below.)
  const auto ann = FServer->Signup("ann", "pw", 0);
  // The tenant headers plus ann's session token, so the next two registrations come from the same
  // signed-in caller.
  const auto annHeaders = [&] {
    auto headers = FServer->TenantHeadersOf(0);
    headers.push_back(TS::Token(ann.FToken));
    return headers;
  }();
  const auto first = FServer->Send("POST", "/installations",
                                   "{\"deviceType\":\"android\",\"deviceToken\":\"tok-b\",\"channels\":[\"news\"],"
                                   "\"city\":\"Oslo\"}",
                                   annHeaders);
  ASSERT_EQ(first.FStatus, 201) << Describe(first);
  const std::string b = TS::Member(first.FBody, "_id");
  // The same token from the same caller keeps id b. The shape shows "city" kept, "lang" added, and
  // channels merged into news,promo.
  auto again = FServer->Send("POST", "/installations",
                             "{\"deviceType\":\"android\",\"deviceToken\":\"tok-b\",\"channels\":[\"promo\"],"
                             "\"lang\":\"nb\"}",
                             annHeaders);
  ASSERT_EQ(again.FStatus, 201) << Describe(again);
  EXPECT_EQ(TS::Member(again.FBody, "_id"), b);
  EXPECT_EQ(InstallationShape(b), "deviceToken=tok-b,deviceType=android,_meta{creator,created},city=Oslo,lang=nb,"
                                  "channels[news,promo]");
  get = Parse(Send("GET", "/installations/" + b).FBody);
  EXPECT_EQ(std::string(get["_meta"]["creator"].GetString()), ann.FId);
  // Two installations: a, registered anonymously, and b. Deleting b brings tenant 0 back to one
  // before the tenant check.
  EXPECT_EQ(Count(), 2u);
  ASSERT_EQ(Send("DELETE", "/installations/" + b).FStatus, 204);

  // The same token in the other tenant is another installation.
  const std::string other = Register("{\"deviceType\":\"android\",\"deviceToken\":\"tok-a\"}", 1);
  EXPECT_NE(other, a);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(Count(1), 1u);

  // Registrations of one new token at once still make one installation. (Without a session each
  // starts afresh, so the one that stays is the last one's.)
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      auto reply = Send("POST", "/installations", "{\"deviceType\":\"ios\",\"deviceToken\":\"tok-race\"}");
      ids[i] = reply.FStatus == 201 ? TS::Member(reply.FBody, "_id") : Describe(reply);
    });
  for (auto& t : threads) t.join();
  // Only one of the returned ids must still be readable. The total of two is installation a plus
  // that one.
  const auto held = std::count_if(ids.begin(), ids.end(), [&](const std::string& id) {
    return Send("GET", "/installations/" + id).FStatus == 200;
  });
  EXPECT_EQ(held, 1) << ids[0] << " / " << ids[1];
  EXPECT_EQ(Count(), 2u);
}

// A device token that is registered already is no key to its installation: only the creator and
// the master secret continue it. Anybody else, with or without a session, gets a new installation
// holding only what he sent, and the old one (fields, channels, id) is gone.
TEST_F(ApacheInstallations, ReregisteringSomeoneElsesDeviceStartsFromNothing) {
  const auto alice = FServer->Signup("alice", "pw", 0);
  const auto mallory = FServer->Signup("mallory", "pw", 0);
  // Tenant headers plus the given header. An empty string means a caller without a session.
  const auto with = [&](const std::string& header) {
    auto headers = FServer->TenantHeadersOf(0);
    if (!header.empty()) headers.push_back(header);
    return headers;
  };
  struct TCase {
    const char* FCaller;
    std::string FHeader;
    bool FContinues;
  };
  // Alice's own token and the master secret continue her installation. No session, or another
  // signed-up user, starts a new one.
  const TCase cases[] = {
      {"alice herself", TS::Token(alice.FToken), true},
      {"the master secret", TS::Master(), true},
      {"a caller without a session", "", false},
      {"mallory", TS::Token(mallory.FToken), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FCaller);
    // Each case uses a new token ("tok-1", "tok-2", ...) so that no case meets another case's
    // installation.
    const std::string token = "tok-" + std::to_string(++n);
    // Alice registers first, with a "private" channel and a "secret" field. These are what the
    // later checks look for.
    const auto mine = FServer->Send("POST", "/installations",
                                    "{\"deviceType\":\"ios\",\"deviceToken\":\"" + token +
                                        "\",\"channels\":[\"private\"],\"secret\":\"alice's\"}",
                                    with(TS::Token(alice.FToken)));
    ASSERT_EQ(mine.FStatus, 201) << Describe(mine);
    const std::string id = TS::Member(mine.FBody, "_id");

    const auto again = FServer->Send("POST", "/installations",
                                     "{\"deviceType\":\"android\",\"deviceToken\":\"" + token +
                                         "\",\"channels\":[\"new\"],\"lang\":\"nb\"}",
                                     with(c.FHeader));
    ASSERT_EQ(again.FStatus, 201) << Describe(again);
    const std::string now = TS::Member(again.FBody, "_id");
    // A continued registration keeps the id and merges fields and channels. The type switches to
    // android, secret stays, and channels become new,private.
    if (c.FContinues) {
      EXPECT_EQ(now, id);
      EXPECT_EQ(InstallationShape(now), "deviceToken=" + token +
                                            ",deviceType=android,_meta{creator,created},lang=nb,secret=alice's,"
                                            "channels[new,private]");
    } else {
      EXPECT_NE(now, id);
      // A new holder's installation has only what the second request sent, and alice's old id
      // answers 404 even to alice.
      EXPECT_EQ(InstallationShape(now),
                "deviceToken=" + token + ",deviceType=android,_meta{creator,created},lang=nb,channels[new]");
      EXPECT_EQ(Send("GET", "/installations/" + id).FStatus, 404) << "alice's installation is gone";
      EXPECT_EQ(FServer->Send("GET", "/installations/" + id, {}, with(TS::Token(alice.FToken))).FStatus, 404);
      // The new holder reads what he sent and nothing of alice's; alice cannot read his.
      if (!c.FHeader.empty()) {
        const auto his = FServer->Send("GET", "/installations/" + now, {}, with(c.FHeader));
        EXPECT_EQ(his.FStatus, 200) << Describe(his);
        EXPECT_EQ(his.FBody.find("alice's"), std::string::npos) << his.FBody;
        EXPECT_EQ(his.FBody.find("private"), std::string::npos) << his.FBody;
      }
    }
    // One installation holds the token either way.
    const auto list = Parse(Send("GET", "/installations?where=" + std::string("%7B%22deviceToken%22%3A%22") + token +
                                 "%22%7D")
                                .FBody);
    ASSERT_TRUE(list.IsArray());
    EXPECT_EQ(list.Size(), 1u);
  }
}

TEST_F(ApacheInstallations, UpdatingDeviceChannelsAndFields) {
  // Every step below PUTs to this one installation in order, so each expected shape builds on the
  // steps before it.
  const std::string id = Register(
      "{\"deviceType\":\"ios\",\"deviceToken\":\"t1\",\"channels\":[\"a\",\"b\"],\"city\":\"Oslo\",\"zip\":\"1\"}");
  struct TStep {
    std::string Body;
    std::string Shape;  // after the PUT
  };
  // In the second step "DeviceToken", with a capital D, is taken as the token. A "channels" value
  // that is not a list empties the channels, as the fifth step shows.
  const TStep steps[] = {
      // Only one of the two device members changes nothing of the device.
      {"{\"deviceToken\":\"t2\"}", "deviceToken=t1,deviceType=ios,_meta{creator,created},city=Oslo,zip=1,channels[a,b]"},
      {"{\"deviceType\":\"android\",\"DeviceToken\":\"t2\"}",
       "deviceToken=t2,deviceType=android,_meta{creator,created},city=Oslo,zip=1,channels[a,b]"},
      // No "channels": they stay; null and "" remove fields; a new field is added.
      {"{\"city\":null,\"zip\":\"\",\"lang\":\"en\"}",
       "deviceToken=t2,deviceType=android,_meta{creator,created},lang=en,channels[a,b]"},
      {"{\"channels\":[\"c\",\"a\"]}", "deviceToken=t2,deviceType=android,_meta{creator,created},lang=en,channels[a,c]"},
      {"{\"channels\":\"not a list\"}", "deviceToken=t2,deviceType=android,_meta{creator,created},lang=en,channels[]"},
      {"{\"channels\":[\"d\"]}", "deviceToken=t2,deviceType=android,_meta{creator,created},lang=en,channels[d]"},
      {"{\"channels\":[]}", "deviceToken=t2,deviceType=android,_meta{creator,created},lang=en,channels[]"},
      {"{\"lang\":null}", "deviceToken=t2,deviceType=android,_meta{creator,created},channels[]"},
      // Without stored fields an empty value is stored as it is.
      {"{\"note\":\"\"}", "deviceToken=t2,deviceType=android,_meta{creator,created},note=,channels[]"},
  };
  for (const auto& step : steps) {
    auto put = Send("PUT", "/installations/" + id, step.Body);
    ASSERT_EQ(put.FStatus, 200) << step.Body << " -> " << Describe(put);
    // Every successful PUT reply carries an "updated" member.
    EXPECT_FALSE(TS::Member(put.FBody, "updated").empty()) << put.FBody;
    EXPECT_EQ(InstallationShape(id), step.Shape) << step.Body;
  }
  // Channels of the tenant: every name ever used, each once.
  EXPECT_EQ(Strings(Send("GET", "/installations/channels").FBody), "a,b,c,d");
  // The field list has note but none of city, zip and lang, which the PUTs removed.
  EXPECT_EQ(FieldNames(Send("GET", "/installations/fields").FBody),
            "_id,deviceToken,deviceType,_meta,channels,note");

  EXPECT_EQ(Send("DELETE", "/installations/" + id).FStatus, 204);
  EXPECT_EQ(Send("GET", "/installations/" + id).FStatus, 404);
  // A second DELETE of the same id gives 404, not 204.
  EXPECT_EQ(Send("DELETE", "/installations/" + id).FStatus, 404);
  auto put = Send("PUT", "/installations/" + id, "{\"x\":\"1\"}");
  // A PUT on a deleted id answers 401 with the tenant message, not 404.
  EXPECT_EQ(put.FStatus, 401) << Describe(put);
  EXPECT_EQ(TS::Member(put.FBody, "description"), "This entity does not belong to the selected Tenant.");
}

TEST_F(ApacheInstallations, BadInputIsRefusedAndLeavesNothingBehind) {
  // A 501-character token draws "Device token too long".
  const std::string long_token(501, 'f');
  // 256 characters is too long for a channel. The 255-character name registered further down is
  // accepted.
  const std::string long_channel(256, 'c');
  struct TCase {
    std::string Body;
    long Status;
    std::string Description;
  };
  // The last two cases use "tid" and "Creator". The capital C in "Creator" still conflicts with a
  // static name.
  const TCase cases[] = {
      {"[1]", 400, "Unexpected request body"},
      {"not json", 400, "Unexpected request body"},
      {"{\"deviceType\":\"ios\"}", 400, "Device token not specified"},
      {"{\"deviceToken\":\"t\"}", 400, "Device type not specified"},
      {"{\"deviceToken\":\"\",\"deviceType\":\"ios\"}", 400, "Device token not specified"},
      {"{\"deviceToken\":{},\"deviceType\":\"ios\"}", 400,
       "The value of \"deviceToken\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"{\"deviceToken\":\"" + long_token + "\",\"deviceType\":\"ios\"}", 400,
       "Invalid parameters \"Device token too long\"."},
      {"{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"channels\":[\"ok\",\"" + long_channel + "\"]}", 400,
       "Invalid parameters \"Channel name too long\"."},
      {"{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"channels\":[\"ok\",\"\"]}", 400,
       "Invalid parameters \"Channel name cannot be empty\"."},
      {"{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"channels\":[\"ok\",{\"a\":1}]}", 400,
       "The value of \"channels\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"tid\":\"7\"}", 400,
       "Operation could not be completed because one or more dynamic names conflicts with a static name.  "
       "Conflict(s): tid"},
      {"{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"Creator\":\"x\"}", 400,
       "Operation could not be completed because one or more dynamic names conflicts with a static name.  "
       "Conflict(s): Creator"},
  };
  for (const auto& c : cases) {
    auto reply = Send("POST", "/installations", c.Body);
    EXPECT_EQ(reply.FStatus, c.Status) << c.Body.substr(0, 80) << " -> " << Describe(reply);
    EXPECT_EQ(TS::Member(reply.FBody, "description"), c.Description) << c.Body.substr(0, 80);
  }
  // After every refusal above, nothing was stored, and the channel list is still exactly "[]".
  EXPECT_EQ(Count(), 0u) << "a refused registration stores nothing";
  EXPECT_EQ(Send("GET", "/installations/channels").FBody, "[]");

  // Names of any script are fine, at the column's full width.
  const std::string channel = "новости-" + std::string(247, 'x');  // 255 characters, more bytes
  const std::string id = Register("{\"deviceToken\":\"t\",\"deviceType\":\"ios\",\"channels\":[\"" + channel +
                                  "\",\"日本\"]}");
  EXPECT_EQ(Strings(Send("GET", "/installations/channels").FBody), "новости-" + std::string(247, 'x') + ",日本");
  // A PUT that fails half-way changes nothing: the channels stay as they were.
  auto put = Send("PUT", "/installations/" + id, "{\"city\":\"x\",\"channels\":[\"a\",\"" + long_channel + "\"]}");
  EXPECT_EQ(put.FStatus, 400) << Describe(put);
  EXPECT_EQ(InstallationShape(id), "deviceToken=t,deviceType=ios,_meta{creator,created},channels[" + channel + ",日本]");
  EXPECT_EQ(Send("GET", "/installations/x").FStatus, 404);
  // 51 characters is longer than any id the server hands out, and gives 404.
  EXPECT_EQ(Send("GET", "/installations/" + std::string(51, 'A')).FStatus, 404) << "longer than any id";
  // Apache itself refuses a path segment longer than a file name may be.
  const long very_long = Send("GET", "/installations/" + std::string(5000, 'A')).FStatus;
  // With 5000 characters Apache may answer 403 itself before the module sees the path, so either
  // status passes.
  EXPECT_TRUE(very_long == 403 || very_long == 404) << very_long;
  // The where value decodes to {"nope":1 with no closing brace and is refused with 400.
  EXPECT_EQ(Send("GET", "/installations?where=" + std::string("%7B%22nope%22%3A1") /* not closed */).FStatus, 400);
}

TEST_F(ApacheInstallations, AnotherTenantsInstallationsAreOutOfReach) {
  const std::string two = Register("{\"deviceType\":\"ios\",\"deviceToken\":\"t2\",\"channels\":[\"secret-plans\"],"
                                   "\"hidden\":\"1\"}",
                                   1);
  Register("{\"deviceType\":\"ios\",\"deviceToken\":\"t1\",\"channels\":[\"mine\"],\"seen\":\"1\"}", 0);

  // Another tenant's id reads as 404 and its DELETE gives 404, but its PUT gives 401, as after a
  // delete in UpdatingDeviceChannelsAndFields.
  EXPECT_EQ(Send("GET", "/installations/" + two).FStatus, 404);
  auto put = Send("PUT", "/installations/" + two, "{\"x\":\"1\"}");
  EXPECT_EQ(put.FStatus, 401) << Describe(put);
  EXPECT_EQ(Send("DELETE", "/installations/" + two).FStatus, 404);
  EXPECT_EQ(Count(), 1u);
  // A where clause for tenant 1's token finds nothing from tenant 0.
  EXPECT_EQ(Send("GET", "/installations?where=%7B%22deviceToken%22%3A%22t2%22%7D").FBody, "[]");
  EXPECT_EQ(Strings(Send("GET", "/installations/channels").FBody), "mine");
  // Field names come only from tenant 0's installations: "seen" is listed and "hidden" is not.
  EXPECT_EQ(FieldNames(Send("GET", "/installations/fields").FBody), "_id,deviceToken,deviceType,_meta,channels,seen");
  // The other tenant still has its own, unchanged.
  EXPECT_EQ(InstallationShape(two, 1), "deviceToken=t2,deviceType=ios,_meta{creator,created},hidden=1,"
                                       "channels[secret-plans]");
}

// List queries over a fixture, each result compared with the same condition evaluated here.
TEST_F(ApacheInstallations, WhereMatchesADirectEvaluation) {
  struct TDevice {
    std::string Type, Token, City;
    int Level;
  };
  std::vector<TDevice> devices;
  const char* cities[] = {"Oslo", "oslo", "Bergen", ""};
  // Twenty-four devices. Those with i%3==0 are ios (eight), the rest android (sixteen). Cities
  // cycle over four values, and the level is i%5. For example, i=6 is ios, Bergen, level 1.
  for (int i = 0; i < 24; ++i)
    devices.push_back({i % 3 == 0 ? "ios" : "android", "tok" + std::to_string(i), cities[i % 4], i % 5});
  for (const auto& d : devices) {
    // The level is sent as a string, which is why the $in case below lists "1" and "3" as strings.
    std::string body = "{\"deviceType\":\"" + d.Type + "\",\"deviceToken\":\"" + d.Token + "\",\"level\":\"" +
                       std::to_string(d.Level) + "\"";
    // An empty city sends no "city" member at all. That is what the $exists:false case matches.
    if (!d.City.empty()) body += ",\"city\":\"" + d.City + "\"";
    Register(body + "}");
  }
  struct TCase {
    std::string Where;
    std::function<bool(const TDevice&)> Expected;
  };
  // Each condition is paired with the same test evaluated here. "Oslo" and "oslo" are separate
  // cities, so value matches are expected to be case-sensitive.
  const TCase cases[] = {
      {"{\"deviceType\":\"ios\"}", [](const TDevice& d) { return d.Type == "ios"; }},
      {"{\"city\":\"Oslo\"}", [](const TDevice& d) { return d.City == "Oslo"; }},
      {"{\"deviceType\":\"android\",\"city\":\"Bergen\"}",
       [](const TDevice& d) { return d.Type == "android" && d.City == "Bergen"; }},
      {"{\"city\":{\"$exists\":false}}", [](const TDevice& d) { return d.City.empty(); }},
      {"{\"level\":{\"$in\":[\"1\",\"3\"]}}", [](const TDevice& d) { return d.Level == 1 || d.Level == 3; }},
      {"{\"$or\":[{\"deviceType\":\"ios\"},{\"city\":\"oslo\"}]}",
       [](const TDevice& d) { return d.Type == "ios" || d.City == "oslo"; }},
      {"{\"deviceToken\":{\"$ne\":\"tok3\"},\"deviceType\":\"ios\"}",
       [](const TDevice& d) { return d.Type == "ios" && d.Token != "tok3"; }},
  };
  for (const auto& c : cases) {
    std::string encoded;
    for (const unsigned char ch : c.Where) {
      char hex[4];
      // Every non-alphanumeric byte becomes %XX in upper-case hex, so '{' gives %7B. The 4-byte
      // buffer holds '%', two digits and the terminator.
      snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
    }
    auto reply = Send("GET", "/installations?where=" + encoded);
    ASSERT_EQ(reply.FStatus, 200) << c.Where << " -> " << Describe(reply);
    std::set<std::string> got, expected;
    const auto list = Parse(reply.FBody);
    // The tokens are gathered into sets, so the comparison ignores the order of the reply.
    for (const auto& item : list.GetArray()) got.insert(item["deviceToken"].GetString());
    for (const auto& d : devices)
      if (c.Expected(d)) expected.insert(d.Token);
    EXPECT_EQ(got, expected) << c.Where;
  }
  // Paging keeps a stable order.
  auto page = Parse(Send("GET", "/installations?where=%7B%22deviceType%22%3A%22android%22%7D&limit=5&skip=5").FBody);
  ASSERT_TRUE(page.IsArray());
  EXPECT_EQ(page.Size(), 5u);
}

// A resource entry gives the allow-creator endpoints a copy that lets an installation's creator in.
TEST(ApacheInstallationACL, CreatorOnlyAccess) {
  TKelvoTestServer::TOptions options;
  // The whole Installations resource is limited to the group "admins", while AddInstallation is
  // open to "*" users.
  options.FExtraIni =
      "[Server.Authorization]\n"
      "Installations={\"groups\":[\"admins\"]}\n"
      "Installations.AddInstallation={\"users\":[\"*\"]}\n";
  TKelvoTestServer server(options);
  const auto ann = server.Signup("ann", "pw");
  const auto bob = server.Signup("bob", "pw");
  const auto T = [](const TTestUser& u) { return std::vector<std::string>{TS::Token(u.FToken)}; };

  auto add = server.Send("POST", "/installations", "{\"deviceType\":\"ios\",\"deviceToken\":\"t\"}", T(ann));
  ASSERT_EQ(add.FStatus, 201) << Describe(add);
  const std::string id = TS::Member(add.FBody, "_id");
  // Without a session the "*" entry does not let the registration in, and it gives 401.
  EXPECT_EQ(server.Send("POST", "/installations", "{\"deviceType\":\"ios\",\"deviceToken\":\"u\"}").FStatus, 401);

  EXPECT_EQ(server.Send("GET", "/installations/" + id, {}, T(bob)).FStatus, 401);
  EXPECT_EQ(server.Send("PUT", "/installations/" + id, "{\"x\":\"1\"}", T(bob)).FStatus, 401);
  EXPECT_EQ(server.Send("DELETE", "/installations/" + id, {}, T(bob)).FStatus, 401);
  // Ann created the installation, but the list endpoint has no creator copy, so she gets 401
  // there.
  EXPECT_EQ(server.Send("GET", "/installations", {}, T(ann)).FStatus, 401) << "the list is not a creator endpoint";

  auto get = server.Send("GET", "/installations/" + id, {}, T(ann));
  ASSERT_EQ(get.FStatus, 200) << Describe(get);
  // Bob's earlier PUT was refused with 401, so member "x" must be absent before ann's own PUT adds
  // it.
  EXPECT_EQ(get.FBody.find("\"x\""), std::string::npos) << "bob's PUT changed nothing";
  EXPECT_EQ(server.Send("PUT", "/installations/" + id, "{\"x\":\"1\"}", T(ann)).FStatus, 200);
  // The master secret passes the admins-only rule on the list.
  EXPECT_EQ(server.Send("GET", "/installations", {}, {TS::Master()}).FStatus, 200);
  EXPECT_EQ(server.Send("DELETE", "/installations/" + id, {}, T(ann)).FStatus, 204);
}

}  // namespace
