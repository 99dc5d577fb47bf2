// Groups on a real database: the rules of TUserGroupAPI over TUserGroupDAO, tenant scoping,
// member lists and their transactions, and the pipeline's group lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "FirebirdTestSupport.h"
#include "http/KelvoServer.Helpers.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.UserGroupAPI.h"

namespace {

const char* const kTenantA = "tenant-a";
const char* const kTenantB = "tenant-b";

// Adds users (id, name) to a tenant directly through the procedure.
void AddUsers(TConnectionObject& conn, const char* tenant, const std::vector<std::pair<std::string, std::string>>& users) {
  for (const auto& [id, name] : users)
    conn.Connection().ExecProc("ADDUSER", {{"AUSERID", TDBScalar(id)},
                                           {"AUSERNAME", TDBScalar(name)},
                                           {"AHPASSWORD", TDBScalar(std::string("x"))},
                                           {"ASALT", TDBScalar(std::string("s"))},
                                           {"ACREATOR", TDBScalar(std::string("setup"))},
                                           {"ATID", TDBScalar(TBaseWithTenantAPI::GetTIDByTenantId(&conn, tenant))},
                                           {"ACREATED", TDBScalar(TDBNull{})},
                                           {"ALASTMODIFIED", TDBScalar(TDBNull{})}});
}

class UserGroupAPITest : public TFirebirdSuite {
 protected:
  static void SetUpTestSuite() {
    TFirebirdSuite::SetUpTestSuite();
    TConnectionObject conn;
    for (const char* tenant : {kTenantA, kTenantB})
      AddTestTenant(conn, tenant);
    // u1..u6 in tenant A, b1 in tenant B. User names sort opposite to the ids. p1..p3 belong
    // to the test of the pipeline's lookup alone.
    const std::vector<std::tuple<std::string, std::string, const char*>> users = {
        {"u1", "zed", kTenantA}, {"u2", "yan", kTenantA}, {"u3", "xia", kTenantA}, {"u4", "wes", kTenantA},
        {"u5", "val", kTenantA}, {"u6", "uma", kTenantA}, {"b1", "bea", kTenantB},
        {"p1", "pia", kTenantA},  {"p2", "pam", kTenantA}, {"p3", "pat", kTenantA}};
    for (const auto& [id, name, tenant] : users) AddUsers(conn, tenant, {{id, name}});
  }

  std::vector<std::string> Members(const std::string& group, const char* tenant = kTenantA) {
    TUserGroupAPI api(&FConn, tenant);
    std::vector<std::string> ids;
    api.GetUsersByGroup(group, ids);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  TNameValuePairs Details(const std::string& group, const char* tenant = kTenantA) {
    TUserGroupAPI api(&FConn, tenant);
    TGroupInfo info;
    EXPECT_TRUE(api.GetGroupByName(group, info)) << group;
    return info.Details;
  }

  TConnectionObject FConn;
};

template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception of the expected class";
  return {};
}

// Adds a group with two custom fields, reads it back, then shows that a second group of the same
// name is refused in one tenant but accepted in the other.
TEST_F(UserGroupAPITest, AddReadsBackAndNamesAreUniquePerTenant) {
  TUserGroupAPI a(&FConn, kTenantA);
  a.AddGroup("staff", "creator-1", {{"city", "Rome"}, {"Zip", "00100"}});
  TGroupInfo info;
  ASSERT_TRUE(a.GetGroupByName("staff", info));
  EXPECT_EQ(info.GroupName, "staff");
  EXPECT_EQ(info.Creator, "creator-1");
  EXPECT_EQ(info.TID, a.GetTID());
  // Created is set by the store, not by the caller; only a positive microsecond count is checked,
  // no exact time.
  EXPECT_GT(info.Created.FMicroseconds, 0);
  EXPECT_EQ(info.Details, (TNameValuePairs{{"Zip", "00100"}, {"city", "Rome"}}));  // by TNAME
  // A name differing only in case does not find the group, so lookups are case sensitive here.
  EXPECT_FALSE(a.GetGroupByName("Staff", info)) << "names compare as the database does";

  // Both AddGroup forms, with an empty field list and with none, throw the same duplicate error
  // with the name quoted.
  EXPECT_EQ(MessageOf<EUserGroupDuplicateError>([&] { a.AddGroup("staff", "other", {}); }),
            "Group \"staff\" already exists");
  EXPECT_EQ(MessageOf<EUserGroupDuplicateError>([&] { a.AddGroup("staff", "other"); }),
            "Group \"staff\" already exists");

  // Tenant B does not see A's "staff" and may create its own; a group added without fields reads
  // back with empty Details.
  TUserGroupAPI b(&FConn, kTenantB);
  EXPECT_FALSE(b.GetGroupByName("staff", info));
  b.AddGroup("staff", "creator-2");
  ASSERT_TRUE(b.GetGroupByName("staff", info));
  EXPECT_EQ(info.Creator, "creator-2");
  EXPECT_TRUE(info.Details.empty());
}

// Each refused field list must throw EUserGroupInvalidParameters with its exact message and leave
// neither a group nor an open transaction.
TEST_F(UserGroupAPITest, RefusedCustomFieldsLeaveNoGroup) {
  struct TCase {
    TNameValuePairs Details;
    std::string Message;
  };
  // In the first case "creator" conflicts although the field reads back as Creator, and the
  // conflicts are reported as "GroupName,creator" although they were sent in the other order.
  const TCase cases[] = {
      {{{"city", "x"}, {"creator", "x"}, {"GroupName", "y"}},
       "Operation could not be completed because one or more dynamic names conflicts with a static name.  "
       "Conflict(s): GroupName,creator"},
      {{{"2nd", "x"}}, "First key character cannot be numeric \"2nd\""},
      {{{"a/b", "x"}}, "Invalid character found in Key Name \"a/b\""},
  };
  TUserGroupAPI api(&FConn, kTenantA);
  for (const auto& c : cases) {
    // After each refusal the group must be absent and FConn must not be inside a transaction, so
    // the refusal left nothing half done.
    EXPECT_EQ(MessageOf<EUserGroupInvalidParameters>([&] { api.AddGroup("refused", "me", c.Details); }), c.Message);
    TGroupInfo info;
    EXPECT_FALSE(api.GetGroupByName("refused", info)) << c.Message;
    // A failed add that left its transaction open would make this check fail for every case.
    EXPECT_FALSE(FConn.InTransaction());
  }
}

// Each case sets Before, then replaces the whole list with Set and expects After.
TEST_F(UserGroupAPITest, SettingMembers) {
  struct TCase {
    std::vector<std::string> Before, Set, After;
  };
  // Case two drops u1, keeps u2 and adds u3; case three empties the list; case four shows a
  // repeated id stored once.
  const TCase cases[] = {
      {{}, {"u1", "u2"}, {"u1", "u2"}},
      {{"u1", "u2"}, {"u2", "u3"}, {"u2", "u3"}},
      {{"u1", "u2"}, {}, {}},
      {{"u1"}, {"u1", "u1"}, {"u1"}},
  };
  TUserGroupAPI api(&FConn, kTenantA);
  int n = 0;
  for (const auto& c : cases) {
    // A fresh group per case, members-1 to members-4, so no case starts with another case's
    // members.
    const std::string group = "members-" + std::to_string(++n);
    api.AddGroup(group, "me", {});
    // A null callback skips the creator check, as every call with nullptr in these tests does.
    api.UpdateGroupUsers(group, c.Before, nullptr);
    api.UpdateGroupUsers(group, c.Set, nullptr);
    EXPECT_EQ(Members(group), c.After) << group;
  }
  // Members are users of the group's own tenant: another tenant's user is not found, exactly
  // like an id that does not exist, and the list stays as it was.
  api.AddGroup("members-foreign", "me", {});
  api.UpdateGroupUsers("members-foreign", {"u1"}, nullptr);
  // The other tenant's user b1 and an id that exists nowhere must fail alike for replacing the
  // list, adding one member and creating a group with members.
  for (const char* id : {"b1", "no-such-id"}) {
    EXPECT_EQ(MessageOf<EUserGroupUserNotFoundError>([&] { api.UpdateGroupUsers("members-foreign", {id}, nullptr); }),
              "User \"" + std::string(id) + "\" not found");
    EXPECT_EQ(MessageOf<EUserGroupUserNotFoundError>([&] { api.AddUserToGroup(id, "members-foreign", nullptr); }),
              "User \"" + std::string(id) + "\" not found");
    const std::vector<std::string> users = {"u2", id};
    // The AddGroup form with a member list must undo the whole group, field a=1 and member u2
    // included, when its second id is unknown.
    EXPECT_THROW(api.AddGroup("members-new", "me", {{"a", "1"}}, &users, nullptr), EUserGroupUserNotFoundError);
    TGroupInfo info;
    EXPECT_FALSE(api.GetGroupByName("members-new", info)) << "a refused member leaves no group";
  }
  EXPECT_EQ(Members("members-foreign"), (std::vector<std::string>{"u1"}));
}

// Replacing the list is all or nothing, while single adds and removes each store at once.
TEST_F(UserGroupAPITest, UnknownMemberLeavesTheListAsItWas) {
  TUserGroupAPI api(&FConn, kTenantA);
  api.AddGroup("keepers", "me", {});
  api.UpdateGroupUsers("keepers", {"u1", "u2"}, nullptr);
  // The unknown id comes last in id order, after the removals and the add it must undo.
  EXPECT_EQ(MessageOf<EUserGroupUserNotFoundError>([&] { api.UpdateGroupUsers("keepers", {"u3", "zz-ghost"}, nullptr); }),
            "User \"zz-ghost\" not found");
  // The failed replace is undone entirely: u3, added before the unknown id was reached, is gone
  // and u1 and u2 are back.
  EXPECT_EQ(Members("keepers"), (std::vector<std::string>{"u1", "u2"}));
  // The exception must not leave FConn inside the transaction the replace used.
  EXPECT_FALSE(FConn.InTransaction());

  // A single add stores at once: the members added before a failing one stay.
  api.AddUserToGroup("u3", "keepers", nullptr);
  EXPECT_EQ(MessageOf<EUserGroupUserNotFoundError>([&] { api.AddUserToGroup("nobody", "keepers", nullptr); }),
            "User \"nobody\" not found");
  EXPECT_EQ(Members("keepers"), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_TRUE(api.IsUserInGroup("u3", "keepers"));
  EXPECT_FALSE(api.IsUserInGroup("u4", "keepers"));
  // DeleteGroupUser reports with true that a membership was removed; for a missing group it
  // returns false instead of throwing, unlike IsUserInGroup.
  EXPECT_TRUE(api.DeleteGroupUser("u3", "keepers", nullptr));
  EXPECT_FALSE(api.IsUserInGroup("u3", "keepers"));
  EXPECT_FALSE(api.DeleteGroupUser("u1", "no-such-group", nullptr));
}

// Every name-based call but DeleteGroup throws EUserGroupNotFoundError with the same quoted
// message for a missing group.
TEST_F(UserGroupAPITest, NameOperationsOnAMissingGroup) {
  TUserGroupAPI api(&FConn, kTenantA);
  std::vector<std::string> ids;
  TNameValuePairs page;
  int total = 0;
  const std::string expected = "Group \"nope\" not found";
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>([&] { api.UpdateGroup("nope", {{"a", "b"}}, nullptr); }), expected);
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>([&] { api.UpdateGroupUsers("nope", {}, nullptr); }), expected);
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>([&] { api.AddUserToGroup("u1", "nope", nullptr); }), expected);
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>([&] { api.GetUsersByGroup("nope", ids); }), expected);
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>([&] { api.IsUserInGroup("u1", "nope"); }), expected);
  EXPECT_EQ(MessageOf<EUserGroupNotFoundError>(
                [&] { api.GetUserInfoByGroup("nope", TUserGroupAPI::TUserGroupInfoOrder::USERID, 0, 0, page, total); }),
            expected);
  bool called = false;
  // DeleteGroup returns false and never calls the callback, so the creator check runs only on a
  // group that was found.
  EXPECT_FALSE(api.DeleteGroup("nope", [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
}

// Tenant A can neither delete, change nor list tenant B's group, and B's fields and members are
// checked unchanged afterwards.
TEST_F(UserGroupAPITest, AnotherTenantsGroupIsInvisible) {
  TUserGroupAPI b(&FConn, kTenantB);
  b.AddGroup("foreign", "b-creator", {{"x", "1"}});
  b.UpdateGroupUsers("foreign", {"b1"}, nullptr);

  TUserGroupAPI a(&FConn, kTenantA);
  bool called = false;
  // The group is reported missing rather than refused, and the callback is not reached.
  EXPECT_FALSE(a.DeleteGroup("foreign", [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_THROW(a.UpdateGroup("foreign", {{"x", "2"}}, nullptr), EUserGroupNotFoundError);
  EXPECT_THROW(a.UpdateGroupUsers("foreign", {}, nullptr), EUserGroupNotFoundError);
  std::vector<TGroupInfo> list;
  a.GetGroups(list);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const TGroupInfo& g) { return g.GroupName == "foreign"; }));
  // Reading through tenant B still finds b1 and x=1 after A's attempts.
  EXPECT_EQ(Members("foreign", kTenantB), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(Details("foreign", kTenantB), (TNameValuePairs{{"x", "1"}}));

  // An unknown tenant has no scope for name lookups: nothing matches.
  TUserGroupAPI unknown(&FConn, "no-such-tenant");
  TGroupInfo info;
  EXPECT_FALSE(unknown.GetGroupByName("foreign", info));
}

// Each case creates a group with Before, applies Changes through UpdateGroup and expects After.
TEST_F(UserGroupAPITest, UpdatingCustomFields) {
  struct TCase {
    TNameValuePairs Before, Changes, After;
  };
  // An empty value deletes a field, the text "null" is stored as text, new names are added beside
  // old ones, and an empty change list keeps every field.
  const TCase cases[] = {
      {{{"city", "Rome"}, {"zip", "1"}}, {{"city", ""}}, {{"zip", "1"}}},
      {{{"city", "Rome"}}, {{"city", "null"}, {"Country", "IT"}}, {{"Country", "IT"}, {"city", "null"}}},
      {{{"city", "Rome"}}, {{"City", "Oslo"}}, {{"City", "Oslo"}}},  // one field per name in any case
      {{{"city", "Rome"}}, {{"city", "Oslo"}, {"city", ""}}, {}},                      // later changes win
      {{}, {{"city", "Rome"}, {"zip", ""}}, {{"city", "Rome"}, {"zip", ""}}},  // no fields yet: stored as sent
      {{{"a", "1"}}, {}, {{"a", "1"}}},
  };
  TUserGroupAPI api(&FConn, kTenantA);
  int n = 0;
  for (const auto& c : cases) {
    const std::string group = "fields-" + std::to_string(++n);
    api.AddGroup(group, "me", c.Before);
    api.UpdateGroup(group, c.Changes, nullptr);
    EXPECT_EQ(Details(group), c.After) << group;
  }
  api.AddGroup("fields-bad", "me", {{"keep", "1"}});
  // The refused name "tid" fails the whole call: "extra", valid on its own, must not be stored
  // either.
  EXPECT_THROW(api.UpdateGroup("fields-bad", {{"extra", "1"}, {"tid", "2"}}, nullptr), EUserGroupInvalidParameters);
  EXPECT_EQ(Details("fields-bad"), (TNameValuePairs{{"keep", "1"}}));
}

// Every changing call hands the group's creator to the callback before it writes, and a throwing
// callback stops the change.
TEST_F(UserGroupAPITest, CallbackSeesTheCreatorAndCanRefuse) {
  TUserGroupAPI api(&FConn, kTenantA);
  api.AddGroup("guarded", "the-creator", {{"a", "1"}});
  api.UpdateGroupUsers("guarded", {"u1"}, nullptr);
  std::vector<std::string> seen;
  // Records the creator it is given, then throws, so each call reaches the callback exactly once
  // before failing.
  const auto refuse = [&](const std::string& creator) {
    seen.push_back(creator);
    throw EKelvoException("refused");
  };
  EXPECT_THROW(api.UpdateGroup("guarded", {{"a", "2"}}, refuse), EKelvoException);
  // Even an empty change list consults the callback.
  EXPECT_THROW(api.UpdateGroup("guarded", {}, refuse), EKelvoException);
  EXPECT_THROW(api.UpdateGroupUsers("guarded", {}, refuse), EKelvoException);
  EXPECT_THROW(api.AddUserToGroup("u2", "guarded", refuse), EKelvoException);
  EXPECT_THROW(api.DeleteGroupUser("u1", "guarded", refuse), EKelvoException);
  EXPECT_THROW(api.DeleteGroup("guarded", refuse), EKelvoException);
  // Six calls, six records: each refused call called the callback once with the stored creator.
  EXPECT_EQ(seen, std::vector<std::string>(6, "the-creator"));
  EXPECT_EQ(Details("guarded"), (TNameValuePairs{{"a", "1"}}));
  EXPECT_EQ(Members("guarded"), (std::vector<std::string>{"u1"}));

  // A callback that returns normally lets the delete go through, and DeleteGroup reports true.
  EXPECT_TRUE(api.DeleteGroup("guarded", [](const std::string&) {}));
  TGroupInfo info;
  EXPECT_FALSE(api.GetGroupByName("guarded", info));
  // Deleting takes the fields and memberships along: a new group of that name starts empty.
  api.AddGroup("guarded", "me", {});
  EXPECT_TRUE(Details("guarded").empty());
  EXPECT_TRUE(Members("guarded").empty());
}

// Pages of a group's members by order, skip and limit, with the total count reported beside each
// page.
TEST_F(UserGroupAPITest, MemberPages) {
  using O = TUserGroupAPI::TUserGroupInfoOrder;
  TUserGroupAPI api(&FConn, kTenantA);
  api.AddGroup("paged", "me", {});
  // Five members; their names, zed down to val, sort opposite to the ids.
  api.UpdateGroupUsers("paged", {"u1", "u2", "u3", "u4", "u5"}, nullptr);
  struct TCase {
    O Order;
    int Skip, Limit;
    std::vector<std::string> Ids;
  };
  // Limit 0 gives all rows; USERNAME_DESC orders u1,u2,u3 by zed,yan,xia, and skip 1 limit 2 gives
  // u2,u3; skip 3 limit 10 gives the short tail; skip 5 is past the end.
  const TCase cases[] = {
      {O::USERID, 0, 0, {"u1", "u2", "u3", "u4", "u5"}},
      {O::USERID_DESC, 0, 2, {"u5", "u4"}},
      {O::USERNAME, 0, 2, {"u5", "u4"}},  // names sort opposite to ids
      {O::USERNAME_DESC, 1, 2, {"u2", "u3"}},
      {O::USERID, 3, 10, {"u4", "u5"}},
      {O::USERID, 5, 2, {}},
  };
  for (const auto& c : cases) {
    TNameValuePairs page;
    int total = -1;
    // The result is true only when the page holds rows, and total is the group's five members
    // whatever the skip or limit.
    EXPECT_EQ(api.GetUserInfoByGroup("paged", c.Order, c.Skip, c.Limit, page, total), !c.Ids.empty());
    std::vector<std::string> ids;
    for (const auto& p : page) ids.push_back(p.first);
    EXPECT_EQ(ids, c.Ids) << c.Skip << "/" << c.Limit;
    EXPECT_EQ(total, 5);
  }
  TNameValuePairs page;
  int total = 0;
  api.GetUserInfoByGroup("paged", O::USERID, 0, 1, page, total);
  // Each page entry pairs a user id with that user's name.
  EXPECT_EQ(page, (TNameValuePairs{{"u1", "zed"}}));
  // A skip without a limit is refused, and so are a negative skip and a negative limit.
  EXPECT_EQ(MessageOf<EUserGroupInvalidParameters>([&] { api.GetUserInfoByGroup("paged", O::USERID, 1, 0, page, total); }),
            "Invalid parameters \"Cannot skip rows without a limit value\".");
  EXPECT_THROW(api.GetUserInfoByGroup("paged", O::USERID, -3, 2, page, total), EUserGroupInvalidParameters);
  EXPECT_THROW(api.GetUserInfoByGroup("paged", O::USERID, 0, -1, page, total), EUserGroupInvalidParameters);
}

// Groups, counts, filters and field names are checked on a tenant whose only groups are the three
// made here.
TEST_F(UserGroupAPITest, ListsAndCountsAreScopedToTheTenant) {
  TConnectionObject conn;
  // A tenant of its own, so that other tests' groups do not count.
  AddTestTenant(conn, "tenant-c");
  AddUsers(conn, "tenant-c", {{"c-u1", "c1"}, {"c-u2", "c2"}, {"c-u3", "c3"}});
  TUserGroupAPI c(&conn, "tenant-c");
  std::vector<TGroupInfo> list;
  // With no groups yet, GetGroups returns false and leaves the list empty.
  EXPECT_FALSE(c.GetGroups(list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(c.GetTotalGroups(), 0);
  c.AddGroup("c1", "me", {{"color", "red"}});
  c.AddGroup("c2", "me", {{"color", "blue"}});
  c.AddGroup("c3", "me", {});
  ASSERT_TRUE(c.GetGroups(list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(c.GetTotalGroups(), 3);
  c.UpdateGroupUsers("c1", {"c-u1", "c-u2"}, nullptr);
  c.UpdateGroupUsers("c3", {"c-u3"}, nullptr);
  c.UpdateGroup("c1", {{"size", "L"}}, nullptr);
  ASSERT_TRUE(c.GetGroups(list));
  // The page's fields and members are read in one statement each: every group gets its own.
  const auto members = c.GetUsersByGroups(list);
  // GetUsersByGroups returns one id list per group, in the order of the list it was given.
  ASSERT_EQ(members.size(), list.size());
  std::map<std::string, std::pair<TNameValuePairs, std::vector<std::string>>> byName;
  for (size_t i = 0; i < list.size(); ++i) {
    auto ids = members[i];
    std::sort(ids.begin(), ids.end());
    byName[list[i].GroupName] = {list[i].Details, ids};
  }
  EXPECT_EQ(byName["c1"].first, (TNameValuePairs{{"color", "red"}, {"size", "L"}}));
  EXPECT_EQ(byName["c1"].second, (std::vector<std::string>{"c-u1", "c-u2"}));
  EXPECT_EQ(byName["c2"].first, (TNameValuePairs{{"color", "blue"}}));
  EXPECT_TRUE(byName["c2"].second.empty());
  EXPECT_TRUE(byName["c3"].first.empty());
  EXPECT_EQ(byName["c3"].second, (std::vector<std::string>{"c-u3"}));
  // An empty group list gives an empty result.
  EXPECT_TRUE(c.GetUsersByGroups({}).empty());

  // A where parameter in JSON filters on a custom field; the lambda reports any other parameter
  // name as absent.
  const std::map<std::string, std::string> params = {{"where", R"({"color":"blue"})"}};
  auto query = TQueryHelper::QueryFromParams([&](const std::string& name, std::string& value) {
    auto it = params.find(name);
    if (it == params.end()) return false;
    value = it->second;
    return true;
  });
  ASSERT_TRUE(query);
  ASSERT_TRUE(c.GetGroups(query.get(), list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GroupName, "c2");
  // The filtered count agrees with the filtered list; with no query it counts all three groups.
  EXPECT_EQ(c.GetTotalFiltered(query.get()), 1);
  EXPECT_EQ(c.GetTotalFiltered(nullptr), 3);

  std::vector<std::string> keys;
  ASSERT_TRUE(c.GetDetailKeys(keys));
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), "color") != keys.end());
  // GetDetailKeys returns names in sorted order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Pages are read in chunks of keys: a page over several chunks, the last one short, must give
// every group exactly its own fields and members.
TEST_F(UserGroupAPITest, LongPagesKeepEachGroupsOwnFieldsAndMembers) {
  TConnectionObject conn;
  AddTestTenant(conn, "tenant-d");
  AddUsers(conn, "tenant-d", {{"d-u1", "d1"}, {"d-u2", "d2"}, {"d-u3", "d3"}, {"d-u4", "d4"}, {"d-u5", "d5"}, {"d-u6", "d6"}});
  TUserGroupAPI d(&conn, "tenant-d");
  const std::vector<std::string> ids = {"d-u1", "d-u2", "d-u3", "d-u4", "d-u5", "d-u6"};
  // 205 groups: every third, starting with d0, has no fields; every fourth has no members; the
  // rest get two neighbouring ids, d5 for example getting d-u6 and d-u1.
  for (int i = 0; i < 205; ++i) {
    const std::string name = "d" + std::to_string(i);
    TNameValuePairs fields;
    if (i % 3 != 0) fields = {{"n", std::to_string(i)}, {"A", "x"}};
    d.AddGroup(name, "me", fields);
    if (i % 4 != 0) d.UpdateGroupUsers(name, {ids[i % 6], ids[(i + 1) % 6]}, nullptr);
  }
  std::vector<TGroupInfo> list;
  ASSERT_TRUE(d.GetGroups(list));
  ASSERT_EQ(list.size(), 205u);
  const auto members = d.GetUsersByGroups(list);
  for (size_t k = 0; k < list.size(); ++k) {
    // The number in the name, d17 giving 17, recomputes what that group must hold.
    const int i = std::stoi(list[k].GroupName.substr(1));
    const TNameValuePairs fields =
        i % 3 != 0 ? TNameValuePairs{{"A", "x"}, {"n", std::to_string(i)}} : TNameValuePairs{};
    EXPECT_EQ(list[k].Details, fields) << list[k].GroupName;
    auto got = members[k];
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    if (i % 4 != 0) want = {ids[i % 6], ids[(i + 1) % 6]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << list[k].GroupName;
  }
}

// GetGroupsByUser returns only the groups of the user's own tenant.
TEST_F(UserGroupAPITest, GroupsOfAUserForThePipeline) {
  TUserGroupAPI a(&FConn, kTenantA);
  a.AddGroup("g-one", "me", {});
  a.AddGroup("g-two", "me", {});
  a.AddGroup("g-three", "me", {});
  a.UpdateGroupUsers("g-one", {"p1"}, nullptr);
  a.UpdateGroupUsers("g-two", {"p1", "p2"}, nullptr);
  TUserGroupAPI b(&FConn, kTenantB);
  b.AddGroup("g-b", "me", {});
  // A user of tenant A is no member candidate of a group of tenant B.
  EXPECT_THROW(b.UpdateGroupUsers("g-b", {"p1"}, nullptr), EUserGroupUserNotFoundError);

  // A null connection still finds p1's two groups.
  auto groups = TIdentityHelpers::GetGroupsByUser(nullptr, "p1", kTenantA);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"g-one", "g-two"}));
  // Asked about tenant B, p1 has no groups; p2 has only g-two, p3 has none, and an empty tenant id
  // finds nothing.
  EXPECT_TRUE(TIdentityHelpers::GetGroupsByUser(&FConn, "p1", kTenantB).empty());
  EXPECT_EQ(TIdentityHelpers::GetGroupsByUser(&FConn, "p2", kTenantA), (std::vector<std::string>{"g-two"}));
  EXPECT_TRUE(TIdentityHelpers::GetGroupsByUser(&FConn, "p3", kTenantA).empty());
  EXPECT_TRUE(TIdentityHelpers::GetGroupsByUser(&FConn, "p1", "").empty());
}

// Without a tenant (an unknown tenant id resolves to no key) nothing is written and nothing of
// any tenant is read, listed or counted.
TEST_F(UserGroupAPITest, WithoutATenantNothingIsReadOrWritten) {
  TUserGroupAPI a(&FConn, kTenantA);
  a.AddGroup("visible", "me", {{"seen", "1"}});
  // An empty tenant id and an unknown one are treated alike: writes throw ENoTenantError, and
  // reads return false, zero or empty.
  for (const char* tenant : {"", "no-such-tenant"}) {
    TUserGroupAPI none(&FConn, tenant);
    EXPECT_THROW(none.AddGroup("nt", "me"), ENoTenantError) << tenant;
    EXPECT_THROW(none.AddGroup("nt", "me", {{"a", "1"}}), ENoTenantError);
    EXPECT_THROW(none.UpdateGroup("visible", {{"a", "1"}}, nullptr), ENoTenantError);
    EXPECT_THROW(none.UpdateGroupUsers("visible", {}, nullptr), ENoTenantError);
    EXPECT_THROW(none.AddUserToGroup("u1", "visible", nullptr), ENoTenantError);
    EXPECT_THROW(none.DeleteGroupUser("u1", "visible", nullptr), ENoTenantError);
    // DeleteGroup throws here rather than returning false as it does for a missing group in a
    // known tenant.
    EXPECT_THROW(none.DeleteGroup("visible", nullptr), ENoTenantError);
    std::vector<TGroupInfo> list;
    EXPECT_FALSE(none.GetGroups(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(none.GetTotalGroups(), 0);
    EXPECT_EQ(none.GetTotalFiltered(nullptr), 0);
    std::vector<std::string> keys;
    EXPECT_FALSE(none.GetDetailKeys(keys));
    TGroupInfo info;
    EXPECT_FALSE(none.GetGroupByName("visible", info));
  }
  // Tenant A's group is untouched by all the attempts above.
  EXPECT_EQ(Details("visible"), (TNameValuePairs{{"seen", "1"}}));
  TConnectionObject conn;
  // A fresh connection counts rows stored with a non-positive TID, which must be zero after the
  // refused writes.
  auto rows = conn.Connection().Query("select count(*) as N from GROUPS where TID <= 0");
  EXPECT_EQ(rows->AsInteger("N"), 0);
}

TEST_F(UserGroupAPITest, FieldNamesAreThoseOfTheTenant) {
  TUserGroupAPI a(&FConn, kTenantA), b(&FConn, kTenantB);
  a.AddGroup("names-a", "me", {{"onlyInA", "1"}});
  b.AddGroup("names-b", "me", {{"onlyInB", "1"}});
  std::vector<std::string> keys;
  ASSERT_TRUE(a.GetDetailKeys(keys));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "onlyInA"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "onlyInB"), keys.end());
  // The keys vector still holds A's names here; B must not see onlyInA, so the call does not keep
  // earlier contents.
  ASSERT_TRUE(b.GetDetailKeys(keys));
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "onlyInA"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "onlyInB"), keys.end());
}

// One transaction per call: the fields of a call whose member list fails stay as they were.
TEST_F(UserGroupAPITest, FieldsAndMembersChangeTogetherOrNotAtAll) {
  TUserGroupAPI api(&FConn, kTenantA);
  api.AddGroup("together", "me", {{"city", "Rome"}});
  api.UpdateGroupUsers("together", {"u1"}, nullptr);
  const std::vector<std::string> bad = {"u2", "zz-ghost"};
  // The UpdateGroup form with a member list: the field changes and the members are meant to be
  // applied together.
  EXPECT_THROW(api.UpdateGroup("together", {{"city", "Oslo"}, {"pet", "cat"}}, &bad, nullptr),
               EUserGroupUserNotFoundError);
  // The unknown member rolled back the field changes too: city is still Rome and pet was never
  // added.
  EXPECT_EQ(Details("together"), (TNameValuePairs{{"city", "Rome"}}));
  EXPECT_EQ(Members("together"), (std::vector<std::string>{"u1"}));
  const std::vector<std::string> good = {"u2", "u3"};
  api.UpdateGroup("together", {{"city", "Oslo"}}, &good, nullptr);
  EXPECT_EQ(Details("together"), (TNameValuePairs{{"city", "Oslo"}}));
  EXPECT_EQ(Members("together"), (std::vector<std::string>{"u2", "u3"}));
  // Too many fields after the merge: refused, nothing changed.
  TNameValuePairs many;
  // kMaxCustomFields new names plus the kept city go past the limit; the expected exception is the
  // field one, although the member list would fail too.
  for (size_t i = 0; i < KelvoEntity::kMaxCustomFields; ++i) many.emplace_back("m" + std::to_string(i), "1");
  EXPECT_THROW(api.UpdateGroup("together", many, &bad, nullptr), EUserGroupInvalidParameters);
  EXPECT_EQ(Details("together"), (TNameValuePairs{{"city", "Oslo"}}));
}

}  // namespace
