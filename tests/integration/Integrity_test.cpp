// Tenant isolation, writes without a tenant, reserved and limited custom fields, all-or-nothing
// writes and concurrent group writes through the real Apache on fresh databases; what is stored
// (password hashes, analytics rows) is read back from the database after the server stopped.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <rapidjson/document.h>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

// These are the exact refusal texts for a write without a tenant. The multi-tenant one names the
// two headers to send, and the single-tenant one says no tenant is active. The tests compare whole
// replies, so any change to the server's wording must be copied here.
const char* const kNoTenantMulti = "This request needs a tenant: send X-Vantrel-Tenant-Id and X-Vantrel-Tenant-Secret.";
const char* const kNoTenantSingle = "This request needs a tenant, and the server has no active tenant.";

// Parses with the explicit length, so a body is read in full even if it holds a NUL byte. A parse
// error is not reported: the document is then neither an object nor an array, which callers check
// before indexing where it matters.
rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  return d;
}

// Joins status and body with one space, so 404 and "{...}" become "404 {...}". The tables compare
// against this form, so a failure shows both status and body at once.
std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// Does no escaping, so it is used only for ids and plain names that hold no quote or backslash.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Builds the error body as the server sends it. The description goes in raw, so callers pass inner
// quotes already escaped as \\\" to match the JSON text.
std::string Error(const std::string& description) {
  return "{\"error\":\"Error\",\"description\":\"" + description + "\"}";
}

// Takes the headers by value, so the caller's vector stays as it was. For example, With(b,
// TS::Master()) gives tenant B's headers plus the master-secret header.
std::vector<std::string> With(std::vector<std::string> headers, const std::string& more) {
  headers.push_back(more);
  return headers;
}

// The indices used by TenantHeadersOf and Signup follow this order: TENANT-A is index 0 and
// TENANT-B is index 1.
TS::TOptions TwoTenants() {
  TS::TOptions options;
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-A", "secret-a", "A"}, {"TENANT-B", "secret-b", "B"}};
  return options;
}

// The member names of a JSON object in order, duplicates kept (the DOM keeps them).
std::vector<std::string> MemberNames(const rapidjson::Value& object) {
  std::vector<std::string> names;
  // Returns a readable sentinel instead of failing, so a vector comparison with a non-object shows
  // a clear mismatch.
  if (!object.IsObject()) return {"not an object"};
  // Iteration follows the order in the text, so comparing this vector checks both the order and
  // the set of member names.
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) names.push_back(it->name.GetString());
  return names;
}

// A group or user object without its dates: member names, and the values of string members.
std::string Shape(const std::string& json) {
  const auto doc = Parse(json);
  if (!doc.IsObject()) return "not an object: " + json;
  std::string out;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string name = it->name.GetString();
    // Every member name is listed. A string value is appended as name=value, except for _id and
    // _meta, which differ from run to run. For example,
    // {"groupname":"g","_meta":{..},"city":"Oslo","users":["B","A"]} gives
    // "groupname=g,_meta,city=Oslo,users[A,B]".
    out += (out.empty() ? "" : ",") + name;
    if (name == "users") {
      std::vector<std::string> ids;
      for (const auto& id : it->value.GetArray()) ids.push_back(id.GetString());
      // Sorting makes the result depend only on which users are members, not on the order the
      // server lists them.
      std::sort(ids.begin(), ids.end());
      out += "[";
      for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
      out += "]";
    } else if (name != "_meta" && name != "_id" && it->value.IsString()) {
      out += std::string("=") + it->value.GetString();
    }
  }
  return out;
}

// ",\"f0\":\"v\",...": `count` custom-field members starting at `first`.
std::string Fields(int count, int first = 0) {
  std::string out;
  // Fields(2, 120) gives ",\"f120\":\"v\",\"f121\":\"v\"". The leading comma lets it follow
  // another member, and callers strip it with substr(1) when the fields open the object.
  for (int i = first; i < first + count; ++i) out += ",\"f" + std::to_string(i) + "\":\"v\"";
  return out;
}

}  // namespace

// ---- Tenant isolation -------------------------------------------------------------------------

TEST(ApacheTenantIsolation, ListsReadsAndFieldListsStayInTheirTenant) {
  TS server(TwoTenants());
  const auto a = server.TenantHeadersOf(0), b = server.TenantHeadersOf(1);
  // Each tenant's user and group carry a custom field that only that tenant has. The field lists
  // below can then show whether one tenant's names leak into the other.
  const auto ann = server.Signup("ann", "pw", 0, ",\"onlyA\":\"1\"");
  const auto zoe = server.Signup("zoe", "pw", 1, ",\"onlyB\":\"1\"");
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"ga\",\"gOnlyA\":\"1\",\"users\":[" + Quoted(ann.FId) + "]}", a)
                .FStatus,
            201);
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"gb\",\"gOnlyB\":\"1\",\"users\":[" + Quoted(zoe.FId) + "]}", b)
                .FStatus,
            201);

  // Left without its closing bracket so a case can append a tenant's custom-field entries before
  // closing the array.
  const std::string userFields =
      "[{\"name\":\"username\"},{\"name\":\"_id\"},{\"name\":\"_meta\",\"fields\":[{\"name\":\"creator\"},"
      "{\"name\":\"created\"},{\"name\":\"updated\"}]}";
  const std::string groupFields =
      "[{\"name\":\"groupname\"},{\"name\":\"_meta\",\"fields\":[{\"name\":\"creator\"},{\"name\":\"created\"},"
      "{\"name\":\"updated\"}]},{\"name\":\"users\"}";
  // none sends no header at all. master sends the master-secret header alone, which names no
  // tenant and so must see nothing.
  const std::vector<std::string> none, master = {TS::Master()};
  struct TCase {
    std::string Path;
    std::vector<std::string> Headers;
    std::string Reply;
  };
  const TCase cases[] = {
      // Without a tenant nothing is listed or read, with the master secret neither.
      {"/groups", none, "200 []"},
      {"/groups", master, "200 []"},
      {"/users", master, "200 []"},
      {"/groups/ga", none, "404 {\"error\":\"Error\",\"description\":\"No group with this name in the request's tenant.\"}"},
      {"/groups/ga", master, "404 {\"error\":\"Error\",\"description\":\"No group with this name in the request's tenant.\"}"},
      {"/users/fields", none, "200 " + userFields + "]"},
      {"/users/fields", master, "200 " + userFields + "]"},
      {"/groups/fields", none, "200 " + groupFields + "]"},
      // Each tenant sees its own custom-field names only.
      {"/users/fields", a, "200 " + userFields + ",{\"name\":\"onlyA\",\"custom\":true}]"},
      {"/users/fields", b, "200 " + userFields + ",{\"name\":\"onlyB\",\"custom\":true}]"},
      {"/groups/fields", a, "200 " + groupFields + ",{\"name\":\"gOnlyA\",\"custom\":true}]"},
      {"/groups/fields", With(b, TS::Master()), "200 " + groupFields + ",{\"name\":\"gOnlyB\",\"custom\":true}]"},
      // Reads of another tenant's objects.
      {"/groups/ga", b, "404 {\"error\":\"Error\",\"description\":\"No group with this name in the request's tenant.\"}"},
      {"/users/" + ann.FId, b, "404 {\"error\":\"Error\",\"description\":\"No user with this id in the request's tenant.\"}"},
      {"/users/" + ann.FId + "/groups", b, "200 []"},
      {"/users/" + ann.FId + "/groups", a, "200 [\"ga\"]"},
  };
  // On failure the message names the path and the first header sent, or "(no tenant)".
  for (const auto& c : cases)
    EXPECT_EQ(Describe(server.Send("GET", c.Path, {}, c.Headers)), c.Reply)
        << c.Path << " " << (c.Headers.empty() ? "(no tenant)" : c.Headers[0]);

  // The lists of each tenant hold its own group and members only.
  auto list = Parse(server.Send("GET", "/groups", {}, b).FBody);
  // Tenant B's group list must hold exactly one group, gb, whose only member is zoe, even though
  // ga exists in tenant A.
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(std::string(list[0]["groupname"].GetString()), "gb");
  EXPECT_EQ(std::string(list[0]["users"][0].GetString()), zoe.FId);
  // Tenant A's user list holds only ann, although zoe exists in tenant B.
  list = Parse(server.Send("GET", "/users", {}, a).FBody);
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(std::string(list[0]["_id"].GetString()), ann.FId);
}

TEST(ApacheTenantIsolation, MembersAreUsersOfTheGroupsOwnTenant) {
  TS server(TwoTenants());
  const auto a = server.TenantHeadersOf(0), b = server.TenantHeadersOf(1);
  const auto ann = server.Signup("ann", "pw", 0);  // tenant A
  const auto bob = server.Signup("bob", "pw", 1);  // tenant B
  // A well-formed id that matches no user in either tenant. Each probe compares its reply with the
  // reply for ann's real id from tenant A.
  const std::string ghost = "0B0E5C3D-1111-4222-8333-444455556666";  // no user anywhere
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"gb\",\"users\":[" + Quoted(bob.FId) + "]}", b).FStatus, 201);

  // Tenant B cannot tell a user of tenant A from an id that does not exist: both are "not
  // found", with the same reply, and nothing is stored.
  struct TCase {
    const char* Method;
    std::string Path;
    std::string Body;  // "%s" stands for the probed id
  };
  // Three write shapes: a create with a valid and a probed member, a replace with both, and a
  // field change whose only member is the probed id.
  const TCase cases[] = {
      {"POST", "/groups", "{\"groupname\":\"probe\",\"users\":[" + Quoted(bob.FId) + ",\"%s\"]}"},
      {"PUT", "/groups/gb", "{\"users\":[" + Quoted(bob.FId) + ",\"%s\"]}"},
      {"PUT", "/groups/gb", "{\"note\":\"x\",\"users\":[\"%s\"]}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> replies;
    for (const auto& probed : {ann.FId, ghost}) {
      std::string body = c.Body;
      // Replaces only the first "%s", and each body holds exactly one.
      body.replace(body.find("%s"), 2, probed);
      auto reply = Describe(server.Send(c.Method, c.Path, body, b));
      // Masking the probed id makes the two replies of a case equal when the rest of the text
      // matches. The reply must echo the id; if it does not, find returns npos and replace throws
      // std::out_of_range, which fails the test.
      reply.replace(reply.find(probed), probed.size(), "<id>");
      replies.push_back(reply);
    }
    // The escaped quotes match the JSON text of the description, where the id stands in quotes.
    EXPECT_EQ(replies[0], "404 " + Error("User \\\"<id>\\\" not found")) << c.Method << " " << c.Body;
    EXPECT_EQ(replies[0], replies[1]) << c.Method << " " << c.Body;
  }
  // The create case must not have left a group named probe.
  EXPECT_EQ(server.Send("GET", "/groups/probe", {}, b).FStatus, 404);
  // gb must still have bob as its only member and no note field, so neither PUT changed anything.
  EXPECT_EQ(Shape(server.Send("GET", "/groups/gb", {}, b).FBody), "groupname=gb,_meta,users[" + bob.FId + "]");
  // Tenant B's failed writes must not have put ann, from tenant A, in any group.
  EXPECT_EQ(Describe(server.Send("GET", "/users/" + ann.FId + "/groups", {}, a)), "200 []");
}

// Table: every write without a tenant, in both tenant modes, is refused with a text that says
// what is missing, and leaves no row in any table of users or groups.
TEST(ApacheTenantIsolation, WritesWithoutATenantAreRefusedAndStoreNothing) {
  struct TSetup {
    const char* Name;
    bool MultiTenant;
    std::vector<TTestTenant> Tenants;
    std::vector<std::string> Headers;
    const char* Message;
  };
  // The setups are multi-tenant with no tenant headers, multi-tenant with only the master secret,
  // and single-tenant with no tenant configured. The first two expect the same message.
  const TSetup setups[] = {
      {"multi-tenant, no tenant headers", true, {{"TENANT-A", "secret-a", "A"}}, {}, kNoTenantMulti},
      {"multi-tenant, master secret without tenant", true, {{"TENANT-A", "secret-a", "A"}}, {TS::Master()},
       kNoTenantMulti},
      {"single-tenant, no active tenant", false, {}, {}, kNoTenantSingle},
  };
  // Any id will do: each request must get 401 whether or not its target exists.
  const std::string someone = "0B0E5C3D-1111-4222-8333-444455556666";
  struct TRequest {
    const char* Method;
    std::string Path;
    std::string Body;
  };
  // Login is included; although it stores nothing, it must be refused with the same 401.
  const TRequest requests[] = {
      {"POST", "/users/signup", "{\"username\":\"nt\",\"password\":\"pw\",\"city\":\"x\"}"},
      {"POST", "/users", "{\"username\":\"nt2\",\"password\":\"pw\",\"city\":\"x\"}"},
      {"POST", "/users/login", "{\"username\":\"nt\",\"password\":\"pw\"}"},
      {"PUT", "/users/" + someone, "{\"password\":\"x\",\"city\":\"y\"}"},
      {"DELETE", "/users/" + someone, ""},
      {"POST", "/groups", "{\"groupname\":\"ng\",\"city\":\"x\",\"users\":[]}"},
      {"PUT", "/groups/ng", "{\"city\":\"y\",\"users\":[]}"},
      {"DELETE", "/groups/ng", ""},
  };
  for (const auto& setup : setups) {
    TS::TOptions options;
    options.FMultiTenant = setup.MultiTenant;
    options.FTenants = setup.Tenants;
    // A fresh server for each setup, so the counts below come only from that setup's requests.
    TS server(options);
    for (const auto& r : requests)
      EXPECT_EQ(Describe(server.Send(r.Method, r.Path, r.Body, setup.Headers)), "401 " + Error(setup.Message))
          << setup.Name << ": " << r.Method << " " << r.Path;
    // The tables are read after the server has stopped. Each scalar subquery over the one-row
    // RDB$DATABASE gives a single row of five counts.
    auto counts = server.SelectAfterStop(
        "select (select count(*) from USERS) as U, (select count(*) from USERSDETAIL) as UD, "
        "(select count(*) from GROUPS) as G, (select count(*) from GROUPSDETAIL) as GD, "
        "(select count(*) from USERGROUP) as M from RDB$DATABASE");
    for (const char* table : {"U", "UD", "G", "GD", "M"}) EXPECT_EQ(counts->AsInteger(table), 0) << setup.Name << " " << table;
  }
}

// ---- Reserved names and limits ----------------------------------------------------------------

TEST(ApacheCustomFields, ReservedNamesAreNeverStored) {
  TS server;
  // The reserved names come in several casings next to one ordinary member, city. The checks below
  // expect none of the variants to be stored.
  const std::string reserved =
      ",\"_id\":\"fake\",\"_meta\":{\"creator\":\"x\"},\"sessionToken\":\"t\",\"_ID\":\"F\",\"SessionToken\":\"T\","
      "\"_Meta\":\"m\",\"city\":\"Oslo\"";
  // Sign-up and add: the reserved members are ignored, the others stored.
  std::vector<std::string> ids;
  // Sign-up answers 200 while a plain add answers 201; both must ignore the reserved members.
  auto signup = server.Send("POST", "/users/signup", "{\"username\":\"u1\",\"password\":\"pw\"" + reserved + "}");
  ASSERT_EQ(signup.FStatus, 200) << signup.FBody;
  ids.push_back(TS::Member(signup.FBody, "_id"));
  auto add = server.Send("POST", "/users", "{\"username\":\"u2\",\"password\":\"pw\"" + reserved + "}");
  ASSERT_EQ(add.FStatus, 201) << add.FBody;
  ids.push_back(TS::Member(add.FBody, "_id"));
  // u3 starts with city Rome. The PUT below must change it to Oslo while still dropping the
  // reserved members.
  auto plain = server.Signup("u3", "pw", 0, ",\"city\":\"Rome\"");
  ids.push_back(plain.FId);
  // Update: the same.
  auto put = server.Send("PUT", "/users/" + plain.FId, "{" + reserved.substr(1) + "}");
  ASSERT_EQ(put.FStatus, 200) << put.FBody;

  // Each of the three users must show exactly these four members in this order, and the server's
  // own id rather than "fake".
  for (const auto& id : ids) {
    const auto reply = server.Send("GET", "/users/" + id);
    const auto user = Parse(reply.FBody);
    EXPECT_EQ(MemberNames(user), (std::vector<std::string>{"username", "_id", "_meta", "city"})) << reply.FBody;
    EXPECT_EQ(std::string(user["_id"].GetString()), id);
    EXPECT_EQ(std::string(user["city"].GetString()), "Oslo");
  }
  // Login appends sessionToken after the stored members, and only once, although the body that
  // created u1 sent one.
  const auto login = server.Send("POST", "/users/login", "{\"username\":\"u1\",\"password\":\"pw\"}");
  EXPECT_EQ(MemberNames(Parse(login.FBody)),
            (std::vector<std::string>{"username", "_id", "_meta", "city", "sessionToken"}))
      << login.FBody;
  const auto fields = server.Send("GET", "/users/fields").FBody;
  EXPECT_NE(fields.find("{\"name\":\"city\",\"custom\":true}]"), std::string::npos) << fields;
  // Seven braces count the three fixed fields, the three _meta sub-fields and city. A reserved
  // name stored as a custom field would add another.
  EXPECT_EQ(std::count(fields.begin(), fields.end(), '{'), 7) << fields;  // 3 fixed, 3 of _meta, city
}

TEST(ApacheCustomFields, LimitsOfFieldsPerObjectAndMembersPerBody) {
  TS server;
  // "full" holds f0..f119, 120 custom fields. Adding the nine fields f120..f128 would give 129,
  // one over the limit.
  const auto full = server.Signup("full", "pw", 0, Fields(120));
  ASSERT_FALSE(full.FId.empty());
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"big\"" + Fields(120) + "}").FStatus, 201);
  // The two limits are 256 members per body and 128 custom fields per object. Sign-up with 255
  // fields plus username and password has 257 members, so the member check answers before the
  // field check.
  const std::string tooManyMembers = Error("Too many members in the request body: 257 (at most 256).");
  const std::string tooManyFields = Error("Too many custom fields: the object would have 129 (at most 128).");
  struct TCase {
    const char* Method;
    std::string Path;
    std::string Body;
    std::string Reply;
  };
  // The cases run in order against the same user and group. The accepted PUTs at the end rely on
  // every earlier refusal having stored nothing, so "full" still has 120 fields. Nulling f0 and f1
  // while adding 11 gives 120 - 2 + 11 = 129, which is refused. Nulling f0 while adding 9 gives
  // 128, which is accepted; so does an empty f0 on the group.
  const TCase cases[] = {
      {"POST", "/users/signup", "{\"username\":\"s1\",\"password\":\"pw\"" + Fields(128) + "}", ""},
      {"POST", "/users/signup", "{\"username\":\"s2\",\"password\":\"pw\"" + Fields(129) + "}", "400 " + tooManyFields},
      {"POST", "/users/signup", "{\"username\":\"s3\",\"password\":\"pw\"" + Fields(255) + "}", "400 " + tooManyMembers},
      {"POST", "/users", "{\"username\":\"a1\",\"password\":\"pw\"" + Fields(129) + "}", "400 " + tooManyFields},
      {"PUT", "/users/" + full.FId, "{" + Fields(9, 120).substr(1) + "}", "400 " + tooManyFields},
      {"PUT", "/users/" + full.FId, "{\"password\":\"new\"" + Fields(9, 120) + "}", "400 " + tooManyFields},
      {"PUT", "/users/" + full.FId, "{" + Fields(257).substr(1) + "}", "400 " + tooManyMembers},
      {"PUT", "/users/" + full.FId, "{\"f0\":null,\"f1\":null" + Fields(11, 120) + "}", "400 " + tooManyFields},
      {"POST", "/groups", "{\"groupname\":\"g1\"" + Fields(129) + "}", "400 " + tooManyFields},
      {"POST", "/groups", "{\"groupname\":\"g2\"" + Fields(128) + "}", ""},
      {"PUT", "/groups/big", "{" + Fields(9, 120).substr(1) + "}", "400 " + tooManyFields},
      // At the limit after the merge: accepted.
      {"PUT", "/users/" + full.FId, "{\"f0\":null" + Fields(9, 120) + "}", ""},
      {"PUT", "/groups/big", "{\"f0\":\"\"" + Fields(9, 120) + "}", ""},
  };
  // An empty expected reply means the case must only succeed, with a status below 300.
  for (const auto& c : cases) {
    const auto reply = server.Send(c.Method, c.Path, c.Body);
    if (c.Reply.empty())
      EXPECT_LT(reply.FStatus, 300) << c.Method << " " << c.Path << " " << Describe(reply).substr(0, 200);
    else
      EXPECT_EQ(Describe(reply), c.Reply) << c.Method << " " << c.Path << " " << c.Body.substr(0, 60);
  }
  // The refused requests stored nothing: no user s2, s3 or a1, no group g1; the old password.
  for (const char* name : {"s2", "s3", "a1"}) EXPECT_EQ(server.Login(name, "pw"), "") << name;
  // The refused g1 was not created, while g2 was accepted and must exist.
  EXPECT_EQ(server.Send("GET", "/groups/g1").FStatus, 404);
  // The PUT that paired password "new" with too many fields was refused, so the old password still
  // works.
  EXPECT_FALSE(server.Login("full", "pw").empty());
  const auto user = Parse(server.Send("GET", "/users/" + full.FId).FBody);
  // Three fixed members plus 128 custom fields: f0 was removed by the null, and f120..f128 were
  // added.
  EXPECT_EQ(user.MemberCount(), 3u + 128u);
  EXPECT_FALSE(user.HasMember("f0"));
  EXPECT_TRUE(user.HasMember("f128"));
  // The group has two members besides its 128 custom fields; its f0 was emptied by the final case.
  const auto group = Parse(server.Send("GET", "/groups/big").FBody);
  EXPECT_EQ(group.MemberCount(), 2u + 128u);
}

// ---- All or nothing ---------------------------------------------------------------------------

// Table: a password change together with a field the server refuses (before the database or in
// it) changes neither the password nor any field.
TEST(ApacheAllOrNothing, UserUpdateWithANewPasswordAndABadField) {
  TS server;
  const auto ann = server.Signup("ann", "old", 0, ",\"city\":\"Oslo\"");
  // A snapshot of the whole reply, compared byte for byte after each refusal, so even the update
  // date must stay the same.
  const std::string before = server.Send("GET", "/users/" + ann.FId).FBody;
  struct TCase {
    const char* What;
    std::string Member;
    long Status;  // 0: any error status
  };
  // The first three cases expect exactly 400. The others accept any error status, whichever layer
  // refuses them.
  const TCase cases[] = {
      {"a name that starts with a digit", "\"2x\":\"y\"", 400},
      {"a name with a refused character", "\"a/b\":\"y\"", 400},
      {"a static name", "\"UserName\":\"bob\"", 400},
      {"a value over 4,000 characters", "\"long\":\"" + std::string(4001, 'x') + "\"", 0},
      {"a name over 255 characters", "\"" + std::string(256, 'n') + "\":\"y\"", 0},
      {"a value that is not UTF-8", "\"bytes\":\"\xff\xfe\"", 0},
  };
  // Gives each case its own new password, so each login check tests only what that case might have
  // kept.
  int n = 0;
  for (const auto& c : cases) {
    const std::string password = "new" + std::to_string(++n);
    const auto put = server.Send("PUT", "/users/" + ann.FId,
                                 "{\"password\":\"" + password + "\",\"city\":\"Bergen\",\"pet\":\"cat\"," + c.Member + "}");
    if (c.Status)
      EXPECT_EQ(put.FStatus, c.Status) << c.What << ": " << Describe(put).substr(0, 200);
    else
      EXPECT_GE(put.FStatus, 400) << c.What << ": " << Describe(put).substr(0, 200);
    // Login returning an empty string means the password was refused, so the refused PUT did not
    // store the new password.
    EXPECT_EQ(server.Login("ann", password), "") << c.What << ": the new password was kept";
    EXPECT_FALSE(server.Login("ann", "old").empty()) << c.What;
    EXPECT_EQ(server.Send("GET", "/users/" + ann.FId).FBody, before) << c.What;
  }
}

TEST(ApacheAllOrNothing, GroupWritesWithAnUnknownMemberChangeNothing) {
  TS server;
  const auto ann = server.Signup("ann", "pw");
  const auto bob = server.Signup("bob", "pw");
  // The unknown member "x" is echoed in quotes, which are escaped in the JSON text.
  const std::string notFound = "404 " + Error("User \\\"x\\\" not found");

  // A new group with an unknown member: no group, so that the corrected request succeeds.
  EXPECT_EQ(Describe(server.Send("POST", "/groups", "{\"groupname\":\"g\",\"city\":\"Oslo\",\"users\":[" +
                                                        Quoted(ann.FId) + ",\"x\"," + Quoted(bob.FId) + "]}")),
            notFound);
  EXPECT_EQ(server.Send("GET", "/groups/g").FStatus, 404);
  // Reusing the name g succeeds only if the failed create left no group behind.
  auto add = server.Send("POST", "/groups", "{\"groupname\":\"g\",\"city\":\"Oslo\",\"users\":[" + Quoted(ann.FId) + "]}");
  ASSERT_EQ(add.FStatus, 201) << Describe(add);
  const std::string shape = "groupname=g,_meta,city=Oslo,users[" + ann.FId + "]";
  EXPECT_EQ(Shape(add.FBody), shape);

  // Changes of an existing group: nothing of a failed request stays.
  struct TCase {
    std::string Body;
    std::string Reply;
  };
  // The cases are a valid member with an unknown one, an empty city with an unknown member, a name
  // starting with a digit, and an over-long value where only an error status is required.
  const TCase cases[] = {
      {"{\"pet\":\"cat\",\"users\":[" + Quoted(bob.FId) + ",\"x\"]}", notFound},
      {"{\"city\":\"\",\"users\":[\"x\"]}", notFound},
      {"{\"pet\":\"cat\",\"2x\":\"1\",\"users\":[" + Quoted(bob.FId) + "]}",
       "400 " + Error("First key character cannot be numeric \\\"2x\\\"")},
      {"{\"pet\":\"" + std::string(4001, 'x') + "\",\"users\":[" + Quoted(bob.FId) + "]}", ""},
  };
  for (const auto& c : cases) {
    const auto put = server.Send("PUT", "/groups/g", c.Body);
    if (c.Reply.empty())
      EXPECT_GE(put.FStatus, 400) << c.Body.substr(0, 60);
    else
      EXPECT_EQ(Describe(put), c.Reply) << c.Body.substr(0, 60);
    // After each refusal the group must still have city Oslo, no pet field, and ann as its only
    // member.
    EXPECT_EQ(Shape(server.Send("GET", "/groups/g").FBody), shape) << c.Body.substr(0, 60);
  }
}

// ---- Concurrent writes of one group -------------------------------------------------------------

// Rounds of concurrent PUTs of one group, each setting a field to its own name and the members
// to its own set: after a round the group is exactly what one of them set (no member lost,
// none added by another request), and every request succeeded.
TEST(ApacheGroupConcurrency, WritesOfOneGroupFollowOneAnother) {
  TS::TOptions options;
  // Set above kClients, the number of clients that write at once in each round.
  options.FMaxConnections = 32;
  TS server(options);
  constexpr int kUsers = 8, kClients = 16, kRounds = 3;
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(server.Signup("u" + std::to_string(i), "pw").FId);
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"busy\",\"users\":[" + Quoted(users[0]) + "]}").FStatus, 201);

  // Each client's member set is two or three users picked by fixed formulas. Client 0 gets users
  // 0, 1 and 5; client 3 gets users 3 and 2. The set is sorted so it compares with the sorted
  // members read back.
  auto setOf = [&](int client) {
    std::vector<std::string> set = {users[client % kUsers], users[(client * 3 + 1) % kUsers]};
    if (client % 4 == 0) set.push_back(users[(client + 5) % kUsers]);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> replies(kClients);
    // The threads wait at this barrier: each one builds its body, increments the counter, and
    // yields until all kClients have arrived, so the PUTs start close together.
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        std::string list;
        for (const auto& id : setOf(i)) list += (list.empty() ? "" : ",") + Quoted(id);
        // writer is overwritten by every PUT, so it ends naming the last one applied, while each
        // client's own w<i> field adds to the others.
        const std::string body =
            "{\"writer\":\"" + std::to_string(i) + "\",\"w" + std::to_string(i) + "\":\"1\",\"users\":[" + list + "]}";
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        // Each thread writes only its own slot of replies, so the vector needs no lock.
        replies[i] = Describe(server.Send("PUT", "/groups/busy", body));
      });
    for (auto& c : clients) c.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i].substr(0, 4), "200 ") << "round " << round << ": " << replies[i];

    const auto group = Parse(server.Send("GET", "/groups/busy").FBody);
    ASSERT_TRUE(group.IsObject());
    ASSERT_TRUE(group.HasMember("writer"));
    // The members must equal the set of the request whose writer value won. A mixed or partial
    // list would show member writes interleaving.
    const int writer = std::stoi(group["writer"].GetString());
    std::vector<std::string> members;
    for (const auto& id : group["users"].GetArray()) members.push_back(id.GetString());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, setOf(writer)) << "round " << round << ": the members are not those the last writer set";
    // Field changes merge: every request of the round added its own field.
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(group.HasMember(("w" + std::to_string(i)).c_str())) << i;
    // Start the next round from a known state.
    ASSERT_EQ(server.Send("PUT", "/groups/busy", "{\"users\":[" + Quoted(users[0]) + "]}").FStatus, 200);
  }
}

// ---- What is stored and sent ------------------------------------------------------------------

TEST(ApacheStored, PasswordHashIsTheHashOfPasswordAndStoredSalt) {
  TS server;
  const auto ann = server.Signup("ann", "pw-ann");
  const auto bob = server.Signup("bob", "pw-bob");
  ASSERT_EQ(server.Send("PUT", "/users/" + bob.FId, "{\"password\":\"pw-new\"}").FStatus, 200);
  // Ann signs in before the read; her stored hash must still match her original password.
  ASSERT_FALSE(server.Login("ann", "pw-ann").empty());  // a sign-in must not change the hash
  // Ordered by USERNAME so ann's row comes before bob's, as in expected.
  auto rows = server.SelectAfterStop("select USERID, HPASSWORD, SALT from USERS order by USERNAME");
  const std::pair<std::string, std::string> expected[] = {{ann.FId, "pw-ann"}, {bob.FId, "pw-new"}};
  for (const auto& [id, password] : expected) {
    ASSERT_FALSE(rows->Eof());
    EXPECT_EQ(rows->AsString("USERID"), id);
    const std::string salt = rows->AsString("SALT");
    // The salt read back must be six characters long.
    EXPECT_EQ(salt.size(), 6u);
    // The stored hash must equal Md5Hex of the password followed by the salt. For bob that is
    // "pw-new" plus his salt, since the PUT changed his password.
    EXPECT_EQ(rows->AsString("HPASSWORD"), Md5Hex(password + salt)) << "salt " << salt;
    // Rules out a hash that ignores the salt.
    EXPECT_NE(rows->AsString("HPASSWORD"), Md5Hex(password));
    rows->Next();
  }
}

TEST(ApacheStored, SignupReplyIsExactlyTheTokenThenTheId) {
  TS server;
  const auto reply = server.Send("POST", "/users/signup", "{\"username\":\"ann\",\"password\":\"pw\",\"city\":\"x\"}");
  ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
  // The whole body must match: exactly two members, the token first as 32 lowercase hex digits,
  // then the id as an uppercase GUID. Any extra member fails the match.
  EXPECT_TRUE(std::regex_match(reply.FBody, std::regex("\\{\"sessionToken\":\"[0-9a-f]{32}\",\"_id\":\"[0-9A-F]{8}-"
                                                       "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\"\\}")))
      << reply.FBody;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  // The token is the session of that id.
  const auto me = server.Send("GET", "/users/me", {}, {TS::Token(TS::Member(reply.FBody, "sessionToken"))});
  EXPECT_EQ(TS::Member(me.FBody, "_id"), TS::Member(reply.FBody, "_id"));
}

// Tenant secrets travel URL-encoded: a space as %20, a percent sign as %25.
TEST(ApacheStored, TenantSecretIsURLDecoded) {
  TS::TOptions options;
  options.FMultiTenant = true;
  // A secret that holds spaces and percent signs, so decoding must turn %20 and %25 back into
  // them.
  options.FTenants = {{"TENANT-SP", "s p%ce 100%", "Spaces"}};
  TS server(options);
  const std::vector<std::string> encoded = {"X-Vantrel-Tenant-Id: TENANT-SP", "X-Vantrel-Tenant-Secret: s%20p%25ce%20100%25"};
  const auto signup = server.Send("POST", "/users/signup", "{\"username\":\"ann\",\"password\":\"pw\"}", encoded);
  EXPECT_EQ(signup.FStatus, 200) << signup.FBody;
  EXPECT_EQ(server.Send("GET", "/users", {}, encoded).FStatus, 200);
  // Both wrong secrets below must get this same refusal.
  const std::string refused = "401 " + Error("Enter the valid values for Tenant ID and Tenant Secret.");
  // Drops the final %25, so the decoded secret lacks its last percent sign.
  EXPECT_EQ(Describe(server.Send("GET", "/users", {}, {encoded[0], "X-Vantrel-Tenant-Secret: s%20p%25ce%20100"})), refused);
  // Ends with an extra x, so it differs from the secret whatever '+' decodes to.
  EXPECT_EQ(Describe(server.Send("GET", "/users", {}, {encoded[0], "X-Vantrel-Tenant-Secret: s+p%25ce+100%25x"})), refused);
}

TEST(ApacheStored, AnalyticsRowsOfSignupAndDeleteCarryTheUser) {
  TS server;
  const auto ann = server.Signup("ann", "pw");
  const auto bob = server.Signup("bob", "pw");
  // Ann deletes herself with her own session token, while bob is deleted with the master secret.
  ASSERT_EQ(server.Send("DELETE", "/users/" + ann.FId, {}, {TS::Token(ann.FToken)}).FStatus, 204);  // himself
  ASSERT_EQ(server.Send("DELETE", "/users/" + bob.FId, {}, {TS::Master()}).FStatus, 204);
  // coalesce turns a null USERID or CUSTOM into an empty string, so a missing user shows as
  // "user=".
  auto rows = server.SelectAfterStop(
      "select ENDPOINT, METHOD, coalesce(USERID, '') as U, coalesce(CUSTOM, '') as C from LOG "
      "where RESOURCE = 'Users' order by ATIME, ENDPOINT");
  std::vector<std::string> got;
  for (; !rows->Eof(); rows->Next())
    got.push_back(rows->AsString("ENDPOINT") + " " + rows->AsString("METHOD") + " user=" + rows->AsString("U") +
                  " custom=" + rows->AsString("C"));
  // Rows with the same ATIME could come in any order, so both lists are sorted before comparing.
  std::sort(got.begin(), got.end());
  // The master-secret delete has no USERID, but its CUSTOM column still carries bob's id. Sign-ups
  // and the self-delete carry the id in both columns.
  std::vector<std::string> want = {
      "DeleteUser DELETE user=" + ann.FId + " custom=" + ann.FId,
      "DeleteUser DELETE user= custom=" + bob.FId,
      "SignupUser POST user=" + ann.FId + " custom=" + ann.FId,
      "SignupUser POST user=" + bob.FId + " custom=" + bob.FId,
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}
