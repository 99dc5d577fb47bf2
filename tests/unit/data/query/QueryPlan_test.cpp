// The engine finds the rows of a custom-field filter through the detail tables' key indexes, for
// every entity that keeps custom fields, rather than reading the whole detail table: a test of one
// text through the value-and-owner index, in the owners' key order, a short list of texts through
// it as well; every other test through the name-and-value index.
#include <gtest/gtest.h>

#include "FirebirdTestSupport.h"
#include "data/query/Kelvo.QueryFromJSON.h"
#include "data/query/Kelvo.QueryToSQL.h"
#include "http/KelvoServer.Helpers.h"

namespace {

class QueryPlan : public TFirebirdSuite {};

std::string Statement(const TEntityParams& AEntity, const std::vector<std::string>& AColumns, const char* AWhere) {
  auto query = TQueryHelper::QueryFromParams([&](const std::string& name, std::string& value) {
    if (name == "where") value = AWhere;
    else if (name == "limit") value = "10";
    else return false;
    return true;
  });
  TStandardQueryWriter writer(query.get(), 1, AEntity.MainTable, AEntity.DetailTable, AEntity.Primarykey,
                              AEntity.ForeignKey, AColumns);
  writer.Validate();
  std::string sql;
  TDBParams params;
  writer.Write(sql, params);
  return sql;
}

TEST_F(QueryPlan, CustomFieldFiltersUseTheDetailKeyIndexes) {
  struct TEntity {
    TEntityParams FParams;
    std::vector<std::string> FColumns;
  };
  const TEntity entities[] = {
      {{"USERS", "USERSDETAIL", "UID", "UID"}, {"USERID", "USERNAME", "CREATED", "TID"}},
      {{"GROUPS", "GROUPSDETAIL", "GROUPID", "GROUPID"}, {"GROUPNAME", "CREATED", "TID"}},
      {{"INSTALLATION", "INSTALLATIONDETAIL", "IID", "IID"}, {"INSTALLID", "DEVICETYPE", "TID"}},
      {{"MODULES", "MODULESDETAIL", "MID", "MID"}, {"MODULEID", "MODULENAME", "TID"}},
  };
  // The plan's part that reads the detail table, "@" standing for the detail table's name.
  struct TCase {
    const char* FWhere;
    const char* FPlan;
  };
  const TCase cases[] = {
      // One text: the matches in the owners' key order, read until the page is full.
      {R"({"city":"Rome"})", "@ ORDER IX_@_VALUEKEY"},
      {R"({"vip":true})", "@ ORDER IX_@_VALUEKEY"},
      {R"({"city":"Rome","age":{"$gt":30}})", "@ ORDER IX_@_VALUEKEY"},
      // A short list of texts: the matches of each value, beside a walk in the owners' key order.
      {R"({"city":{"$in":["Rome","Oslo"]}})", "INDEX (IX_@_VALUEKEY, IX_@_VALUEKEY)"},
      // A text range, a number (name only), a presence test and a list of numbers: the
      // name-and-value index beside a walk in the owners' key order.
      {R"({"city":{"$gte":"M"}})", "INDEX (IX_@_KEY)"},
      {R"({"age":{"$gt":30}})", "INDEX (IX_@_KEY)"},
      {R"({"city":{"$exists":true}})", "INDEX (IX_@_KEY)"},
      {R"({"age":{"$in":[30,40]}})", "INDEX (IX_@_KEY)"},
  };
  auto named = [](std::string text, const std::string& detail) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + detail.size()))
      text.replace(at, 1, detail);
    return text;
  };
  auto conn = Db().Connect();
  for (const auto& entity : entities)
    for (const auto& c : cases) {
      const std::string& detail = entity.FParams.DetailTable;
      const std::string plan = conn->Connection().Plan(Statement(entity.FParams, entity.FColumns, c.FWhere));
      EXPECT_NE(plan.find(named(c.FPlan, detail)), std::string::npos) << detail << " " << c.FWhere << "\n" << plan;
      EXPECT_EQ(plan.find(detail + " NATURAL"), std::string::npos) << plan;
      // Key order instead of a sort of every match: the first rows end the statement early.
      EXPECT_EQ(plan.find("SORT"), std::string::npos) << c.FWhere << "\n" << plan;
    }
}

}  // namespace
