#include "data/access/KelvoData.Schema.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "api/KelvoServerAPI.Format.h"

namespace {

std::string UpperWord(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The words of a statement's head, upper-cased ("CREATE", "UNIQUE", "INDEX", "NAME", ...).
std::vector<std::string> HeadWords(const std::string& statement, size_t count) {
  std::vector<std::string> words;
  std::istringstream in(statement);
  std::string word;
  while (words.size() < count && in >> word) {
    const size_t paren = word.find('(');
    if (paren != std::string::npos) word.resize(paren);
    if (!word.empty()) words.push_back(UpperWord(word));
  }
  return words;
}

// The system table and column that list objects of a kind, for the statements that create one.
struct TCreatedObject {
  const char* FTable = nullptr;
  const char* FColumn = nullptr;
  std::string FName;
};

TCreatedObject ObjectCreatedBy(const std::string& statement) {
  const auto w = HeadWords(statement, 6);
  auto at = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (at(0) != "CREATE") return {};
  if (at(1) == "TABLE") return {"RDB$RELATIONS", "RDB$RELATION_NAME", at(2)};
  if (at(1) == "GLOBAL" && at(3) == "TABLE") return {"RDB$RELATIONS", "RDB$RELATION_NAME", at(4)};
  if (at(1) == "INDEX") return {"RDB$INDICES", "RDB$INDEX_NAME", at(2)};
  if ((at(1) == "UNIQUE" || at(1) == "ASC" || at(1) == "DESC") && at(2) == "INDEX")
    return {"RDB$INDICES", "RDB$INDEX_NAME", at(3)};
  if (at(1) == "GENERATOR" || at(1) == "SEQUENCE") return {"RDB$GENERATORS", "RDB$GENERATOR_NAME", at(2)};
  return {};
}

bool RedefinesProcedure(const std::string& statement) {
  const auto w = HeadWords(statement, 4);
  return w.size() == 4 && w[0] == "CREATE" && w[1] == "OR" && w[2] == "ALTER" && w[3] == "PROCEDURE";
}

bool ObjectExists(TFBConnection& connection, const TCreatedObject& object) {
  const std::string sql = std::string("select count(*) as N from ") + object.FTable + " where trim(" + object.FColumn +
                          ") = :name";
  return connection.Query(sql, {{"name", TDBScalar(object.FName)}})->AsLargeInt("N") > 0;
}

// Versions compare by their dot-separated numbers ("1.4" < "1.33").
int CompareVersions(const std::string& a, const std::string& b) {
  std::istringstream ia(a), ib(b);
  std::string pa, pb;
  for (;;) {
    const bool ha = static_cast<bool>(std::getline(ia, pa, '.'));
    const bool hb = static_cast<bool>(std::getline(ib, pb, '.'));
    if (!ha && !hb) return 0;
    const long na = ha ? std::strtol(pa.c_str(), nullptr, 10) : 0;
    const long nb = hb ? std::strtol(pb.c_str(), nullptr, 10) : 0;
    if (na != nb) return na < nb ? -1 : 1;
  }
}

// Custom-field names are unique per entity whatever their case since 1.34; older databases may
// hold names that differ only in case, which no automatic choice may merge.
void CheckDetailNamesUnique(TFBConnection& connection) {
  static const std::pair<const char*, const char*> kDetailTables[] = {
      {"TENANTSDETAIL", "TID"}, {"USERSDETAIL", "UID"},   {"GROUPSDETAIL", "GROUPID"},
      {"INSTALLATIONDETAIL", "IID"}, {"MODULESDETAIL", "MID"}, {"RESOURCESDETAIL", "RID"}};
  std::string clashes;
  for (const auto& [table, key] : kDetailTables) {
    if (!ObjectExists(connection, {"RDB$RELATIONS", "RDB$RELATION_NAME", table})) continue;
    auto rows = connection.Query(Format("select first 20 %1:s as K, UPPER(TNAME) as N, count(*) as C from %0:s "
                                        "group by %1:s, UPPER(TNAME) having count(*) > 1",
                                        {std::string(table), std::string(key)}));
    for (rows->First(); !rows->Eof(); rows->Next())
      clashes += Format("\n  %s %s=%s: field \"%s\" in %d spellings",
                        {std::string(table), std::string(key), rows->AsString("K"), rows->AsString("N"),
                         static_cast<int>(rows->AsLargeInt("C"))});
  }
  if (!clashes.empty())
    throw EFBError("Custom-field names that differ only in case must be merged before the upgrade; nothing was "
                   "changed:" + clashes);
}

// Module names are unique in their tenant whatever their case since 1.37 (forwarded calls find a
// module ignoring case); older databases may hold two that differ only in case, and which of them
// is the real one only their owners can say.
void CheckModuleNamesUnique(TFBConnection& connection) {
  if (!ObjectExists(connection, {"RDB$RELATIONS", "RDB$RELATION_NAME", "MODULES"})) return;
  auto rows = connection.Query(
      "select first 20 TID as T, UPPER(MODULENAME) as N, count(*) as C from MODULES group by TID, UPPER(MODULENAME) "
      "having count(*) > 1");
  std::string clashes;
  for (rows->First(); !rows->Eof(); rows->Next())
    clashes += Format("\n  MODULES TID=%s: module \"%s\" in %d spellings",
                      {rows->AsString("T"), rows->AsString("N"), static_cast<int>(rows->AsLargeInt("C"))});
  if (!clashes.empty())
    throw EFBError("Module names that differ only in case must be renamed or removed before the upgrade; nothing was "
                   "changed:" + clashes);
}

// Columns added to tables that older databases have already, created before any procedure that
// reads them is redefined.
struct TAddedColumn {
  const char* FTable;
  const char* FColumn;
  const char* FDefinition;
};
constexpr TAddedColumn kAddedColumns[] = {
    // 1.36: a queue entry is claimed by one worker and removed once it is delivered.
    {"NOTIFYQUEUE", "CLAIMTOKEN", "VARCHAR(40)"},
    {"NOTIFYQUEUE", "CLAIMTIME", "TIMESTAMP"},
    // 1.37: an entry whose send failed for a passing reason is tried again after a back-off.
    {"NOTIFYQUEUE", "ATTEMPTS", "INTEGER"},
    {"NOTIFYQUEUE", "RETRYAT", "TIMESTAMP"},
};

void AddMissingColumns(TFBConnection& connection, TKelvoUpgradeReport& report) {
  for (const auto& column : kAddedColumns) {
    if (!ObjectExists(connection, {"RDB$RELATIONS", "RDB$RELATION_NAME", column.FTable})) continue;
    const bool present =
        connection
            .Query("select count(*) as N from RDB$RELATION_FIELDS where trim(RDB$RELATION_NAME) = :t and "
                   "trim(RDB$FIELD_NAME) = :c",
                   {{"t", TDBScalar(std::string(column.FTable))}, {"c", TDBScalar(std::string(column.FColumn))}})
            ->AsLargeInt("N") > 0;
    if (present) continue;
    const std::string statement =
        std::string("ALTER TABLE ") + column.FTable + " ADD " + column.FColumn + " " + column.FDefinition;
    connection.ExecuteDDL(statement);
    report.FSteps.push_back(statement);
  }
}

// Text columns that a later version made longer. Firebird widens a VARCHAR in place and keeps
// its rows; an existing column that is long enough already is left alone.
struct TWidenedColumn {
  const char* FTable;
  const char* FColumn;
  int FLength;
};
constexpr TWidenedColumn kWidenedColumns[] = {
    {"USERS", "HPASSWORD", 255},  // 1.35: Argon2id hashes are longer than the 32 digits of MD5
};

std::vector<std::string> WidenColumns(TFBConnection& connection) {
  std::vector<std::string> steps;
  for (const auto& column : kWidenedColumns) {
    auto ds = connection.Query(
        "select F.RDB$CHARACTER_LENGTH as N from RDB$RELATION_FIELDS R join RDB$FIELDS F on F.RDB$FIELD_NAME = "
        "R.RDB$FIELD_SOURCE where trim(R.RDB$RELATION_NAME) = :t and trim(R.RDB$FIELD_NAME) = :c",
        {{"t", TDBScalar(std::string(column.FTable))}, {"c", TDBScalar(std::string(column.FColumn))}});
    if (ds->IsEmpty() || ds->AsInteger("N") >= column.FLength) continue;
    const std::string statement = Format("ALTER TABLE %s ALTER COLUMN %s TYPE VARCHAR(%d)",
                                         {std::string(column.FTable), std::string(column.FColumn), column.FLength});
    connection.ExecuteDDL(statement);
    steps.push_back(statement);
  }
  return steps;
}

// Indexes that a later version dropped because another index serves every query they served.
constexpr const char* kDroppedIndexes[] = {
    "IX_USERS_SESSIONID",  // 1.38: IX_USERS_SESSION_TID starts with the same column
};

void DropObsoleteIndexes(TFBConnection& connection, TKelvoUpgradeReport& report) {
  for (const char* index : kDroppedIndexes) {
    if (!ObjectExists(connection, {"RDB$INDICES", "RDB$INDEX_NAME", index})) continue;
    const std::string statement = std::string("DROP INDEX ") + index;
    connection.ExecuteDDL(statement);
    report.FSteps.push_back(statement);
  }
}

// The system type of a column (RDB$FIELD_TYPE); nullopt when the table has no such column.
std::optional<int> ColumnType(TFBConnection& connection, const std::string& table, const std::string& column) {
  auto ds = connection.Query(
      "select F.RDB$FIELD_TYPE as T from RDB$RELATION_FIELDS R join RDB$FIELDS F on F.RDB$FIELD_NAME = "
      "R.RDB$FIELD_SOURCE where trim(R.RDB$RELATION_NAME) = :t and trim(R.RDB$FIELD_NAME) = :c",
      {{"t", TDBScalar(table)}, {"c", TDBScalar(column)}});
  if (ds->IsEmpty()) return std::nullopt;
  return ds->AsInteger("T");
}

// 1.38: the analytics text LOG.CUSTOM is a text blob, NULL when empty, no longer a VARCHAR(4000).
// The engine cannot change a column's type to a blob, so the text moves through a new column:
// add it, copy every row, drop the old column, give the new one the old name and place. Each
// step commits on its own; a run that stopped between steps goes on from where the columns are.
void MoveLogTextToBlob(TFBConnection& connection, TKelvoUpgradeReport& report) {
  constexpr int kBlobType = 261;
  const char* const kMoving = "CUSTOM_BLOB";
  const auto custom = ColumnType(connection, "LOG", "CUSTOM");
  if (custom == kBlobType) return;  // this version's layout, or no LOG table at all
  const auto moving = ColumnType(connection, "LOG", kMoving);
  if (!custom && !moving) return;  // no LOG table; the schema script creates it
  auto step = [&](const std::string& statement) {
    connection.ExecuteDDL(statement);
    report.FSteps.push_back(statement);
  };
  if (custom) {
    if (!moving) step(std::string("ALTER TABLE LOG ADD ") + kMoving + " BLOB SUB_TYPE TEXT CHARACTER SET UTF8");
    connection.Execute(std::string("update LOG set ") + kMoving + " = nullif(\"CUSTOM\", '')");
    step("ALTER TABLE LOG DROP \"CUSTOM\"");
  }
  step(std::string("ALTER TABLE LOG ALTER COLUMN ") + kMoving + " TO \"CUSTOM\"");
  step("ALTER TABLE LOG ALTER COLUMN \"CUSTOM\" POSITION 6");
}

// A membership whose user and group belong to different tenants: stored by servers before group
// members were looked up in the group's own tenant. No tenant may see another's users in its
// member lists, so such rows are removed; memberships of users that no longer exist stay (no
// tenant is exposed by them).
const char* const kCrossTenantMemberships =
    "from USERGROUP UG where exists (select 1 from USERS U, GROUPS G where U.USERID = UG.USERID and "
    "G.GROUPID = UG.GROUPID and U.TID <> G.TID)";

int RemoveCrossTenantMemberships(TFBConnection& connection) {
  if (!ObjectExists(connection, {"RDB$RELATIONS", "RDB$RELATION_NAME", "USERGROUP"})) return 0;
  const int count =
      static_cast<int>(connection.Query(std::string("select count(*) as N ") + kCrossTenantMemberships)->AsLargeInt("N"));
  if (count > 0) connection.Execute(std::string("delete ") + kCrossTenantMemberships);
  return count;
}

}  // namespace


void CreateKelvoDatabase(TFBConnectParams params, const std::string& schema_sql) {
  params.FCreate = true;
  params.FPooled = false;
  TFBConnection connection(params);
  connection.Open();  // fails for an existing database, which is then left alone
  try {
    connection.ExecuteScript(schema_sql);
    connection.Execute("insert into VERSION (VERSION) values (:version)",
                       {{"version", TDBScalar(std::string(kKelvoDBVersion))}});
  } catch (...) {
    // A half-made database would pass for a real one on the next run.
    try {
      connection.DropDatabase();
    } catch (const EFBError&) {
    }
    throw;
  }
}

TKelvoUpgradeReport UpgradeKelvoDatabase(TFBConnectParams params, const std::string& schema_sql) {
  params.FCreate = false;
  params.FPooled = false;
  TFBConnection connection(params);
  TKelvoUpgradeReport report;
  auto version = connection.Query("select first 1 VERSION from VERSION");
  report.FFromVersion = version->IsEmpty() ? std::string() : version->AsString("VERSION");
  const int order = CompareVersions(report.FFromVersion, kKelvoDBVersion);
  if (order == 0) {
    // Rows that no schema change removes are cleaned in a database of this version as well.
    report.FRemovedMemberships = RemoveCrossTenantMemberships(connection);
    return report;
  }
  if (order > 0)
    throw EFBError(Format("The database is of version %s, newer than this server's %s; nothing was changed",
                          {report.FFromVersion, std::string(kKelvoDBVersion)}));
  CheckDetailNamesUnique(connection);
  CheckModuleNamesUnique(connection);
  report.FSteps = WidenColumns(connection);
  AddMissingColumns(connection, report);
  MoveLogTextToBlob(connection, report);
  DropObsoleteIndexes(connection, report);
  for (const std::string& statement : SplitSQLScript(schema_sql)) {
    const TCreatedObject object = ObjectCreatedBy(statement);
    const bool run = object.FTable ? !ObjectExists(connection, object) : RedefinesProcedure(statement);
    if (!run) continue;
    // Each statement commits on its own, as when the database was made.
    connection.ExecuteDDL(statement);
    report.FSteps.push_back(statement.substr(0, statement.find('\n')));
  }
  report.FRemovedMemberships = RemoveCrossTenantMemberships(connection);
  connection.Execute(version->IsEmpty() ? "insert into VERSION (VERSION) values (:version)"
                                        : "update VERSION set VERSION = :version",
                     {{"version", TDBScalar(std::string(kKelvoDBVersion))}});
  return report;
}
