// The engine finds the rows of a custom-field filter through the detail tables' key index, for
// every entity that keeps custom fields, rather than reading the whole detail table.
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

TEST_F(QueryPlan, CustomFieldFiltersUseTheDetailKeyIndex) {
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
  // Equality, a text range, a number (name only) and a presence test.
  const char* const filters[] = {R"({"city":"Rome"})", R"({"city":{"$gte":"M"}})", R"({"age":{"$gt":30}})",
                                 R"({"city":{"$exists":true}})", R"({"city":{"$in":["Rome","Oslo"]}})"};
  auto conn = Db().Connect();
  for (const auto& entity : entities)
    for (const char* filter : filters) {
      const std::string plan = conn->Connection().Plan(Statement(entity.FParams, entity.FColumns, filter));
      EXPECT_NE(plan.find("INDEX (IX_" + entity.FParams.DetailTable + "_KEY)"), std::string::npos)
          << entity.FParams.DetailTable << " " << filter << "\n" << plan;
      EXPECT_EQ(plan.find(entity.FParams.DetailTable + " NATURAL"), std::string::npos) << plan;
      // Key order instead of a sort of every match: the first rows end the statement early.
      EXPECT_EQ(plan.find("SORT"), std::string::npos) << filter << "\n" << plan;
    }
}

}  // namespace
