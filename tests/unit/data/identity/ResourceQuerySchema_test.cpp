// The column types the users and groups resources check list queries against are the types of
// the database schema: a column added or widened there without the check would let values reach
// the engine that it refuses, or refuse values that fit.
#include <gtest/gtest.h>

#include <regex>

#include "identity/http/KelvoServer.GroupsResource.h"
#include "KelvoTestSupport.h"
#include "http/KelvoServer.Helpers.h"
#include "identity/http/KelvoServer.UsersResource.h"
#include "identity/store/KelvoServer.UserGroupAPI.h"

namespace {

// "VARCHAR(255)", "INTEGER", ... of a column of a table in schema.sql; empty when not found.
std::string ColumnType(const std::string& schema, const std::string& table, const std::string& column) {
  const auto start = schema.find("CREATE TABLE " + table + " (");
  if (start == std::string::npos) return {};
  const std::string body = schema.substr(start, schema.find(");", start) - start);
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\\n  " + column + " ([A-Z]+(\\([0-9]+\\))?)"))) return {};
  return match[1];
}

std::string SchemaType(const TQueryColumn& column) {
  switch (column.Kind) {
    case TQueryColumn::TKind::Text: return "VARCHAR(" + std::to_string(column.Length) + ")";
    case TQueryColumn::TKind::Integer: return "INTEGER";
    case TQueryColumn::TKind::SmallInt: return "SMALLINT";
    case TQueryColumn::TKind::Timestamp: return "TIMESTAMP";
  }
  return {};
}

void ExpectSchemaOf(const TQuerySchema& query_schema, const std::vector<std::string>& static_fields,
                    const std::string& table) {
  const std::string schema = ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/server/db/schema.sql");
  std::vector<std::string> names;
  for (const auto& column : query_schema.StaticColumns) {
    names.push_back(column.Name);
    EXPECT_EQ(SchemaType(column), ColumnType(schema, table, column.Name)) << table << "." << column.Name;
  }
  EXPECT_EQ(names, static_fields) << table;
  EXPECT_EQ("VARCHAR(" + std::to_string(query_schema.CustomNameLength) + ")", ColumnType(schema, table + "DETAIL", "TNAME"));
  EXPECT_EQ("VARCHAR(" + std::to_string(query_schema.CustomValueLength) + ")", ColumnType(schema, table + "DETAIL", "TVALUE"));
}

}  // namespace

TEST(ResourceQuerySchema, UsersAndGroupsMatchTheirTables) {
  ExpectSchemaOf(TUsersResource::QuerySchema(), TUserAPI::StaticFields(), "USERS");
  ExpectSchemaOf(TGroupsResource::QuerySchema(), TUserGroupAPI::StaticFields(), "GROUPS");
}
