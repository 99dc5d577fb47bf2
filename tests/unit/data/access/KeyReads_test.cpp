// Reads of rows by a set of keys: which keys become ranges and which stay in lists, and that
// the rows handed on are exactly those of the asked keys, each once, in the order the engine
// keeps them within a key.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "FirebirdTestSupport.h"
#include "data/access/KelvoServer.BaseDAO.h"

namespace {

std::vector<int> KeyRun(int first, int count, int step = 1) {
  std::vector<int> keys;
  for (int i = 0; i < count; ++i) keys.push_back(first + i * step);
  return keys;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TPlanCase {
  const char* FName;
  std::vector<int> FKeys;
  std::vector<std::pair<int, int>> FRanges;
  std::vector<int> FListed;
};

TEST(KeyReadPlan, DenseRunsBecomeRangesTheRestStaysListed) {
  const std::vector<TPlanCase> cases = {
      {"nothing", {}, {}, {}},
      {"seven keys in a row are too few", KeyRun(1, 7), {}, KeyRun(1, 7)},
      {"eight keys in a row", KeyRun(1, 8), {{1, 8}}, {}},
      {"unsorted with repeats", {8, 3, 1, 2, 2, 7, 5, 4, 6, 6, 1}, {{1, 8}}, {}},
      {"every fourth key is dense enough", KeyRun(10, 8, 4), {{10, 38}}, {}},
      {"every fifth key is not", KeyRun(10, 8, 5), {}, KeyRun(10, 8, 5)},
      {"a gap splits the runs", Join(KeyRun(1, 10), Join(KeyRun(100, 3), KeyRun(200, 9))), {{1, 10}, {200, 208}},
       KeyRun(100, 3)},
      {"negative keys and the ends of the range", Join(KeyRun(-5, 10), {INT_MIN, INT_MAX}), {{-5, 4}},
       {INT_MIN, INT_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    const auto plan = PlanKeyRead(c.FKeys);
    EXPECT_EQ(plan.FRanges, c.FRanges);
    EXPECT_EQ(plan.FListed, c.FListed);
  }
}

class KeyReads : public TFirebirdSuite {};

TEST_F(KeyReads, OnlyTheAskedKeysRowsInStoredOrder) {
  auto conn = Db().Connect();
  auto& c = conn->Connection();
  // Memberships of groups 1..40 and 300, stored member by member across the groups, so that
  // the stored order within a group is not the order of the member names.
  for (int member = 9; member >= 0; --member)
    for (int group = 1; group <= 41; ++group)
      if (member < group % 4 + 1)
        c.Execute("insert into USERGROUP (USERID, GROUPID, UID) values (:u, :g, :g)",
                  {{"u", TDBScalar("m" + std::to_string(member))},
                   {"g", TDBScalar(static_cast<int32_t>(group == 41 ? 300 : group))}});

  const auto members_of = [](const std::vector<int>& groups) {
    std::map<int, std::vector<std::string>> members;
    for (const int group : std::set<int>(groups.begin(), groups.end())) {
      if (group == 12345) continue;
      const int count = (group == 300 ? 41 : group) % 4 + 1;
      for (int member = count - 1; member >= 0; --member) members[group].push_back("m" + std::to_string(member));
    }
    return members;
  };
  const auto read = [&](const std::vector<int>& groups) {
    std::map<int, std::vector<std::string>> got;
    ReadRowsOfKeys(c, "select GROUPID, USERID from USERGROUP", "GROUPID", groups,
                   [&](int group, std::vector<TDBScalar>& values) { got[group].push_back(TakeText(values[1])); });
    return got;
  };

  // Every third group belongs to someone else: its rows lie inside the ranges read. The two
  // keys apart from the run are read one by one.
  std::vector<int> asked;
  for (int group = 40; group >= 1; --group)
    if (group % 3 != 0) asked.push_back(group);
  asked.push_back(300);
  asked.push_back(12345);  // no rows
  const auto expected = members_of(asked);
  EXPECT_EQ(read(asked), expected);
  // Keys too far apart for a range and too many to read one by one: a list.
  const std::vector<int> sparse = {300, 1, 12345, 10, 20, 30, 10};
  EXPECT_EQ(read(sparse), members_of(sparse));

  // A further condition and its parameter narrow every statement.
  std::map<int, std::vector<std::string>> got;
  ReadRowsOfKeys(
      c, "select GROUPID, USERID from USERGROUP", "GROUPID", asked,
      [&](int group, std::vector<TDBScalar>& values) { got[group].push_back(TakeText(values[1])); }, "USERID = :who",
      {{"who", TDBScalar("m3")}});
  std::map<int, std::vector<std::string>> with_m3;
  for (const auto& [group, members] : expected)
    if (members.size() > 3) with_m3[group] = {"m3"};
  EXPECT_EQ(got, with_m3);
}

}  // namespace
