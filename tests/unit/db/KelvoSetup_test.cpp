// kelvo-setup as a user runs it: a new database with schema, version row and initial tenant,
// and an existing one left alone unless --force is given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "data/access/KelvoData.Firebird.h"
#include "FirebirdTestSupport.h"
#include "KelvoTestSupport.h"
#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.Utility.h"

namespace {

// Result of one kelvo-setup run. FExitCode stays -1 when the process could not be started or did
// not exit normally, so such a run fails any check against 0, 1 or 2.
struct TRun {
  int FExitCode = -1;
  std::string FOutput;
};

// Runs the built kelvo-setup with args passed to the shell exactly as written and returns its exit
// code and output. The appended "2>&1" puts stderr into the same stream, so the tests can look for
// error messages in FOutput.
TRun RunSetup(const std::string& args) {
  const std::string binary = std::string(KELVO_BINARY_DIR) + "/bin/kelvo-setup";
  TRun run;
  // If popen fails, the default TRun comes back with exit code -1 and empty output.
  FILE* p = popen((binary + " " + args + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.FOutput.append(buf, n);
  // pclose waits for the child and returns its wait status. WIFEXITED and WEXITSTATUS turn that
  // into the exit code, and a child ended by a signal is reported as -1.
  const int status = pclose(p);
  run.FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Returns the rest of the line after the first occurrence of label, with leading spaces skipped.
// For example, "Tenant id:   TEN-1\n" with label "Tenant id:" gives "TEN-1". A label that is not
// found gives an empty string.
std::string Field(const std::string& output, const std::string& label) {
  const auto at = output.find(label);
  if (at == std::string::npos) return {};
  const auto start = output.find_first_not_of(' ', at + label.size());
  // When no newline follows the value, find returns npos and substr takes everything to the end of
  // the output.
  return output.substr(start, output.find('\n', start) - start);
}

// Parameters for opening a database file directly. Only the connect string, user name and UTF8
// character set are set.
TFBConnectParams FileParams(const std::string& file) {
  TFBConnectParams p;
  p.FConnectString = file;
  p.FUserName = "SYSDBA";
  p.FCharacterSet = "UTF8";
  return p;
}

// Each test gets its own temporary directory. SetUp skips the test instead of failing it when the
// kelvo-setup binary has not been built.
class KelvoSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(KELVO_BINARY_DIR) + "/bin/kelvo-setup"))
      GTEST_SKIP() << "kelvo-setup is not built";
  }
  // Temporary directory. FDir.File(name) gives a path inside it for databases, schema files and
  // configuration files.
  TTempDir FDir;
};

}  // namespace

TEST_F(KelvoSetup, CreatesSchemaVersionAndAnActiveTenantAndRefusesToOverwrite) {
  const std::string db = FDir.File("k.fdb");
  // A new file with the tenant id, name and secret given explicitly. The "Tenant id:" and "Tenant
  // secret:" lines of the output must echo them back.
  const TRun first = RunSetup("--database " + db + " --tenant-id TEN-1 --tenant-name Acme --tenant-secret s3cret");
  ASSERT_EQ(first.FExitCode, 0) << first.FOutput;
  EXPECT_EQ(Field(first.FOutput, "Tenant id:"), "TEN-1");
  EXPECT_EQ(Field(first.FOutput, "Tenant secret:"), "s3cret");
  {
    // The connection lives in its own block, so it is closed before the next kelvo-setup run opens
    // the same file.
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), kKelvoDBVersion);
    auto t = c.Query("select * from TENANTS");
    ASSERT_EQ(t->RecordCount(), 1u);
    EXPECT_EQ(t->AsString("TENANTID"), "TEN-1");
    EXPECT_EQ(t->AsString("TENANTNAME"), "Acme");
    EXPECT_EQ(t->AsInteger("ISACTIVE"), 1);
    // The stored value is the MD5 of the secret followed by the row's own SALT. The check
    // recomputes it from the plain secret and the stored salt.
    EXPECT_EQ(t->AsString("HTENANTSECRET"), TAuthentication::HashMd5("s3cret" + t->AsString("SALT")));
    // A marker row in LOG. Later steps tell from it whether the database was kept or recreated.
    c.Execute("insert into LOG (\"RESOURCE\") values ('keep me')");
  }

  // An existing file without --force or --if-missing is refused with exit code 2 and an "exists
  // already" message. The LOG marker shows nothing was written.
  const TRun again = RunSetup("--database " + db + " --tenant-id TEN-2");
  EXPECT_EQ(again.FExitCode, 2) << again.FOutput;
  EXPECT_NE(again.FOutput.find("exists already"), std::string::npos) << again.FOutput;
  {
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select count(*) as N from LOG")->AsInteger("N"), 1) << "the old data is untouched";
  }

  // --if-missing turns an existing file into a success without change: the tenant is still TEN-1,
  // not one newly made.
  const TRun if_missing = RunSetup("--database " + db + " --if-missing");
  EXPECT_EQ(if_missing.FExitCode, 0) << if_missing.FOutput;
  {
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select TENANTID from TENANTS")->AsString("TENANTID"), "TEN-1");
  }

  // --force recreates the database, so the LOG marker is gone. With no --tenant-id given, the tool
  // generates a 36-character tenant id and a 32-character secret, and the stored TENANTID is the
  // one it printed.
  const TRun forced = RunSetup("--database " + db + " --force");
  ASSERT_EQ(forced.FExitCode, 0) << forced.FOutput;
  const std::string generated = Field(forced.FOutput, "Tenant id:");
  EXPECT_EQ(generated.size(), 36u) << forced.FOutput;
  EXPECT_EQ(Field(forced.FOutput, "Tenant secret:").size(), 32u);
  TFBConnection c(FileParams(db));
  EXPECT_EQ(c.Query("select count(*) as N from LOG")->AsInteger("N"), 0);
  EXPECT_EQ(c.Query("select TENANTID from TENANTS")->AsString("TENANTID"), generated);
}

// The advice on enabling the module in Apache is for an installation; `make run` serves the
// database itself and asks for none.
TEST_F(KelvoSetup, TheNextStepsAdviceIsLeftOutWhenAScriptServesTheDatabase) {
  // A plain run prints a "Next:" section that includes the a2enmod advice.
  const TRun installation = RunSetup("--database " + FDir.File("a.fdb"));
  ASSERT_EQ(installation.FExitCode, 0) << installation.FOutput;
  EXPECT_NE(installation.FOutput.find("Next:\n"), std::string::npos) << installation.FOutput;
  EXPECT_NE(installation.FOutput.find("a2enmod kelvoserver"), std::string::npos) << installation.FOutput;
  // --no-next-steps removes the whole "Next:" section but still prints the tenant details. On a
  // new file, --if-missing together with --upgrade still creates the database and exits 0.
  const TRun run = RunSetup("--database " + FDir.File("b.fdb") + " --if-missing --upgrade --no-next-steps");
  ASSERT_EQ(run.FExitCode, 0) << run.FOutput;
  EXPECT_NE(run.FOutput.find("Tenant secret:"), std::string::npos) << run.FOutput;
  EXPECT_EQ(run.FOutput.find("Next:"), std::string::npos) << run.FOutput;
  EXPECT_EQ(run.FOutput.find("a2enmod"), std::string::npos) << run.FOutput;
}

// A relative Database entry in the [Data] section of the --config file is resolved against that
// file's directory. Here it is resolved inside FDir, not the test's working directory.
TEST_F(KelvoSetup, RelativeDatabaseIsBesideTheConfigurationFile) {
  std::filesystem::create_directory(FDir.File("data"));
  WriteTextFile(FDir.File("kelvoserver.ini"), "[Data]\nDatabase=data/server.fdb\n");
  const TRun run = RunSetup("--config " + FDir.File("kelvoserver.ini"));
  ASSERT_EQ(run.FExitCode, 0) << run.FOutput;
  EXPECT_TRUE(std::filesystem::exists(FDir.File("data/server.fdb")));
}

TEST_F(KelvoSetup, BadInputEndsWithAMessage) {
  // Each bad input ends with exit code 1: --database without a value, an unknown option, a config
  // file that does not exist, and a database in a directory that does not exist.
  EXPECT_EQ(RunSetup("--database").FExitCode, 1);
  EXPECT_EQ(RunSetup("--no-such-option").FExitCode, 1);
  EXPECT_EQ(RunSetup("--config " + FDir.File("missing.ini")).FExitCode, 1);
  const TRun bad_dir = RunSetup("--database " + FDir.File("no/such/dir/k.fdb"));
  EXPECT_EQ(bad_dir.FExitCode, 1);
  // Error messages carry the "kelvo-setup:" prefix.
  EXPECT_NE(bad_dir.FOutput.find("kelvo-setup:"), std::string::npos);
  // The second statement has a misspelled keyword. The schema therefore fails after its first
  // statement has already run.
  WriteTextFile(FDir.File("bad.sql"), "create table A (X integer);\ncreate tabel B;\n");
  const TRun bad_schema = RunSetup("--database " + FDir.File("b.fdb") + " --schema " + FDir.File("bad.sql"));
  EXPECT_EQ(bad_schema.FExitCode, 1);
  // Although the table A statement ran, the failed setup removes the database file.
  EXPECT_FALSE(std::filesystem::exists(FDir.File("b.fdb"))) << "a half-made database is not left behind";
}

namespace {

// Turns a new database back into the layout of schema version 1.33: no custom-field key or
// unique-name indexes, and detail writes that match names by exact case.
void MakeVersion133(TFBConnection& c) {
  // Collects the indexes whose names end in DETAIL_KEY or DETAIL_NAME. A new database must have
  // exactly 12 of them, and all are dropped to reach the 1.33 layout.
  auto indexes = c.Query(
      "select trim(RDB$INDEX_NAME) as N from RDB$INDICES where trim(RDB$INDEX_NAME) like '%DETAIL_KEY' or "
      "trim(RDB$INDEX_NAME) like '%DETAIL_NAME'");
  std::vector<std::string> names;
  for (indexes->First(); !indexes->Eof(); indexes->Next()) names.push_back(indexes->AsString("N"));
  ASSERT_EQ(names.size(), 12u);
  for (const auto& name : names) c.ExecuteDDL("drop index " + name);
  // Replaces ADDUSERDETAIL with a body that matches on UID and TNAME as stored. With it, "city"
  // and "City" end up as two separate rows.
  c.ExecuteDDL(
      "CREATE OR ALTER PROCEDURE ADDUSERDETAIL (ATNAME VARCHAR(255), ATVALUE VARCHAR(4000), AUPDATETIME BOOLEAN, "
      "AUID INTEGER) AS BEGIN UPDATE OR INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:AUID, :ATNAME, "
      ":ATVALUE) MATCHING (UID, TNAME); END");
  // The version row is changed last, after the schema changes, so the next --upgrade treats the
  // file as 1.33.
  c.Execute("update VERSION set VERSION = '1.33'");
}

int IndexCount(TFBConnection& c) {
  return c.Query("select count(*) as N from RDB$INDICES where trim(RDB$INDEX_NAME) like '%DETAIL_KEY' or "
                 "trim(RDB$INDEX_NAME) like '%DETAIL_NAME'")
      ->AsInteger("N");
}

}  // namespace

TEST_F(KelvoSetup, UpgradeBringsAnOlderDatabaseToThisSchemaAndKeepsEveryRow) {
  const std::string db = FDir.File("old.fdb");
  ASSERT_EQ(RunSetup("--database " + db + " --tenant-id OLD").FExitCode, 0);
  {
    TFBConnection c(FileParams(db));
    MakeVersion133(c);
    // Three users, each with one "city" detail written through the 1.33 procedure. The upgrade
    // must keep all 3 detail rows.
    for (int i = 1; i <= 3; ++i) {
      c.Execute("insert into USERS (UID, USERID, USERNAME, TID) values (:i, :id, :name, 1)",
                {{"i", TDBScalar(int32_t{i})}, {"id", TDBScalar("U" + std::to_string(i))},
                 {"name", TDBScalar("user" + std::to_string(i))}});
      c.ExecProc("ADDUSERDETAIL", {{"ATNAME", TDBScalar(std::string("city"))}, {"ATVALUE", TDBScalar("C" + std::to_string(i))},
                                   {"AUID", TDBScalar(int32_t{i})}});
    }
    c.Execute("insert into LOG (\"RESOURCE\") values ('keep me')");
  }

  // The upgrade output must name both the old version and kKelvoDBVersion.
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("from version 1.33 to " + std::string(kKelvoDBVersion)), std::string::npos)
      << upgrade.FOutput;
  {
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), kKelvoDBVersion);
    // All 12 dropped indexes are built again by the upgrade.
    EXPECT_EQ(IndexCount(c), 12);
    EXPECT_EQ(c.Query("select count(*) as N from USERSDETAIL")->AsInteger("N"), 3);
    EXPECT_EQ(c.Query("select count(*) as N from LOG")->AsInteger("N"), 1);
    EXPECT_EQ(c.Query("select TENANTID from TENANTS")->AsString("TENANTID"), "OLD");
    // The procedures are this version's: another spelling replaces the field.
    c.ExecProc("ADDUSERDETAIL", {{"ATNAME", TDBScalar(std::string("CITY"))}, {"ATVALUE", TDBScalar(std::string("X"))},
                                 {"AUID", TDBScalar(int32_t{1})}});
    // After the call with "CITY", UID 1 still has a single detail row, and its name is now spelled
    // CITY. This shows the upgraded procedure matches names regardless of case.
    auto fields = c.Query("select TNAME, TVALUE from USERSDETAIL where UID = 1");
    ASSERT_EQ(fields->RecordCount(), 1u);
    EXPECT_EQ(fields->AsString("TNAME"), "CITY");
  }
  // A second upgrade of a current database exits 0 and says the schema is current already.
  const TRun again = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(again.FExitCode, 0) << again.FOutput;
  EXPECT_NE(again.FOutput.find("already"), std::string::npos) << again.FOutput;
}

// Memberships stored before group members were looked up in the group's own tenant: an upgrade
// removes those whose user is of another tenant, says how many, and keeps the rest.
TEST_F(KelvoSetup, UpgradeRemovesGroupMembershipsAcrossTenantsAndCountsThem) {
  const std::string db = FDir.File("members.fdb");
  ASSERT_EQ(RunSetup("--database " + db).FExitCode, 0);
  {
    TFBConnection c(FileParams(db));
    // Two extra tenants with explicit TIDs. Users and groups below are tied to them.
    c.Execute("insert into TENANTS (TID, TENANTID, ISACTIVE) values (901, 'T-ONE', 1)");
    c.Execute("insert into TENANTS (TID, TENANTID, ISACTIVE) values (902, 'T-TWO', 1)");
    c.Execute("insert into USERS (UID, USERID, USERNAME, TID) values (1, 'U-ANN', 'ann', 901)");
    c.Execute("insert into USERS (UID, USERID, USERNAME, TID) values (2, 'U-ZOE', 'zoe', 902)");
    c.Execute("insert into USERS (UID, USERID, USERNAME, TID) values (3, 'U-BOB', 'bob', 902)");
    c.Execute("insert into GROUPS (GROUPID, GROUPNAME, TID) values (1, 'team', 901)");
    c.Execute("insert into GROUPS (GROUPID, GROUPNAME, TID) values (2, 'crew', 902)");
    // Group 1 belongs to tenant 901 and has members ZOE and BOB of tenant 902. Group 2 belongs to
    // 902 and has member ANN of 901. That makes 3 cross-tenant rows to remove. U-GONE has no USERS
    // row (UID 9), so only a user found in another tenant counts, and that membership stays.
    for (const char* row : {"'U-ANN', 1, 1", "'U-ZOE', 1, 2", "'U-BOB', 1, 3", "'U-ZOE', 2, 2", "'U-ANN', 2, 1",
                            "'U-GONE', 1, 9"})
      c.Execute(std::string("insert into USERGROUP (USERID, GROUPID, UID) values (") + row + ")");
  }
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("removed 3 group memberships whose user belongs to another tenant"), std::string::npos)
      << upgrade.FOutput;
  {
    TFBConnection c(FileParams(db));
    auto rows = c.Query("select GROUPID, USERID from USERGROUP order by GROUPID, USERID");
    std::vector<std::string> kept;
    for (; !rows->Eof(); rows->Next())
      kept.push_back(std::to_string(rows->AsInteger("GROUPID")) + ":" + rows->AsString("USERID"));
    // The query orders by GROUPID then USERID, so the expected list can be compared in a fixed
    // order.
    EXPECT_EQ(kept, (std::vector<std::string>{"1:U-ANN", "1:U-GONE", "2:U-ZOE"}));
  }
  const TRun again = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(again.FExitCode, 0) << again.FOutput;
  // Nothing left to remove: the second run says only that the schema is as it was.
  EXPECT_EQ(again.FOutput.find("group memberships"), std::string::npos) << again.FOutput;
  // The second upgrade prints no removal count, only that the schema was left as it was.
  EXPECT_NE(again.FOutput.find("already; schema left as it is"), std::string::npos) << again.FOutput;
}

TEST_F(KelvoSetup, UpgradeRefusesWhatItCannotDoAndChangesNothing) {
  const std::string db = FDir.File("clash.fdb");
  ASSERT_EQ(RunSetup("--database " + db).FExitCode, 0);
  {
    TFBConnection c(FileParams(db));
    MakeVersion133(c);
    // Two details of UID 5 whose names differ only in case. The upgrade must refuse, naming the
    // UID, the upper-case name and how many spellings there are.
    c.Execute("insert into USERSDETAIL (UID, TNAME, TVALUE) values (5, 'city', 'a')");
    c.Execute("insert into USERSDETAIL (UID, TNAME, TVALUE) values (5, 'City', 'b')");
  }
  const TRun clash = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(clash.FExitCode, 1) << clash.FOutput;
  EXPECT_NE(clash.FOutput.find("USERSDETAIL UID=5: field \"CITY\" in 2 spellings"), std::string::npos) << clash.FOutput;
  {
    TFBConnection c(FileParams(db));
    // After the refusal the version is still 1.33, none of the 12 indexes exist and both rows
    // remain. The check comes before any change.
    EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), "1.33");
    EXPECT_EQ(IndexCount(c), 0);
    EXPECT_EQ(c.Query("select count(*) as N from USERSDETAIL")->AsInteger("N"), 2);
    // A stored version above this server's makes --upgrade fail with a "newer than this server"
    // message.
    c.Execute("update VERSION set VERSION = '9.0'");
  }
  const TRun newer = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(newer.FExitCode, 1) << newer.FOutput;
  EXPECT_NE(newer.FOutput.find("newer than this server"), std::string::npos) << newer.FOutput;
  // --upgrade on a file that does not exist fails with exit code 1 instead of creating a database.
  EXPECT_EQ(RunSetup("--database " + FDir.File("none.fdb") + " --upgrade").FExitCode, 1);
}

namespace {

// The schema as version 1.34 had it: no recorded sessions, password hashes of 64 characters.
std::string SchemaOfVersion134() {
  // Rebuilds the current schema text line by line. Every line from "CREATE TABLE USERSESSIONS"
  // through its closing ");" is dropped, as is any other line naming USERSESSIONS. HPASSWORD
  // VARCHAR(255) is narrowed to VARCHAR(64).
  std::istringstream in(TFirebirdTestDatabase::SchemaText());
  std::string out, line;
  bool in_sessions_table = false;
  while (std::getline(in, line)) {
    // The flag is set before skip is computed, so the CREATE line itself is skipped. It is cleared
    // only after that, so the closing ");" line is skipped too.
    if (line.rfind("CREATE TABLE USERSESSIONS", 0) == 0) in_sessions_table = true;
    const bool skip = in_sessions_table || line.find("USERSESSIONS") != std::string::npos;
    if (in_sessions_table && line == ");") in_sessions_table = false;
    if (skip) continue;
    for (const char* wide : {"HPASSWORD VARCHAR(255)"}) {
      const auto at = line.find(wide);
      if (at != std::string::npos) line.replace(at, std::string(wide).size(), "HPASSWORD VARCHAR(64)");
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

TEST_F(KelvoSetup, UpgradeFrom134WidensPasswordHashesAndKeepsSessions) {
  const std::string schema = SchemaOfVersion134();
  // Makes sure no reference to USERSESSIONS is left, so the upgrade itself has to create the
  // table.
  ASSERT_EQ(schema.find("USERSESSIONS"), std::string::npos);
  WriteTextFile(FDir.File("old.sql"), schema);
  const std::string db = FDir.File("v134.fdb");
  // --schema makes kelvo-setup build the database from the given file, here the reduced 1.34 text.
  ASSERT_EQ(RunSetup("--database " + db + " --schema " + FDir.File("old.sql")).FExitCode, 0);
  {
    TFBConnection c(FileParams(db));
    c.Execute("update VERSION set VERSION = '1.34'");
    c.Execute("insert into USERS (UID, USERID, USERNAME, HPASSWORD, SALT, SESSIONID, TID) values "
              "(1, 'U1', 'ann', :hash, 'abcdef', 'token-1', 1)",
              {{"hash", TDBScalar(TAuthentication::HashMd5("pwabcdef"))}});
    // A 97-character value does not fit the 64-character column, so UPDATEPASSWORD raises EFBError
    // before the upgrade.
    EXPECT_THROW(c.ExecProc("UPDATEPASSWORD", {{"AUID", TDBScalar(int32_t{1})}, {"AHPASSWORD", TDBScalar(std::string(97, 'h'))}}),
                 EFBError)
        << "an Argon2id hash does not fit a 1.34 database";
  }
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  // The upgrade prints the statements it runs, so both the widening and the new table can be found
  // in its output.
  EXPECT_NE(upgrade.FOutput.find("ALTER TABLE USERS ALTER COLUMN HPASSWORD TYPE VARCHAR(255)"), std::string::npos)
      << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("CREATE TABLE USERSESSIONS"), std::string::npos) << upgrade.FOutput;
  TFBConnection c(FileParams(db));
  auto user = c.Query("select HPASSWORD, SALT, SESSIONID from USERS where UID = 1");
  // The existing hash and SESSIONID survive the column change unaltered.
  EXPECT_EQ(user->AsString("HPASSWORD"), TAuthentication::HashMd5("pwabcdef"));
  EXPECT_EQ(user->AsString("SESSIONID"), "token-1");
  const std::string argon2id(97, 'h');
  // The same 97-character value that failed before the upgrade is now stored in full.
  c.ExecProc("UPDATEPASSWORD", {{"AUID", TDBScalar(int32_t{1})}, {"AHPASSWORD", TDBScalar(argon2id)}, {"ASALT", TDBScalar(std::string())}});
  EXPECT_EQ(c.Query("select HPASSWORD from USERS where UID = 1")->AsString("HPASSWORD"), argon2id);
  // Deleting the user also takes his recorded sessions (the procedure is this version's).
  c.Execute("insert into USERSESSIONS (TOKEN, UID, STARTED, LASTUSED) values ('t', 1, current_timestamp, current_timestamp)");
  // The DELETEUSER result is read as a boolean. The empty USERSESSIONS afterwards shows the
  // upgraded procedure removes the user's sessions as well.
  EXPECT_TRUE(DBScalarToBool(c.ExecProcFunction("DELETEUSER", {{"AUID", TDBScalar(int32_t{1})}})));
  EXPECT_EQ(c.Query("select count(*) as N from USERSESSIONS")->AsInteger("N"), 0);
}

TEST_F(KelvoSetup, UpgradeListsModuleNamesThatDifferOnlyInCaseAndThenMakesThemUnique) {
  const std::string db = FDir.File("modules.fdb");
  ASSERT_EQ(RunSetup("--database " + db).FExitCode, 0);
  // Inserts a MODULES row with MODULEID "M" followed by mid and protocol http, so that only the
  // name and tenant differ between calls.
  auto add_module = [](TFBConnection& c, int mid, const std::string& name, int tid) {
    c.Execute("insert into MODULES (MID, MODULEID, MODULENAME, PROTOCOL, TID) values (:mid, :id, :name, 'http', :tid)",
              {{"mid", TDBScalar(int32_t{mid})}, {"id", TDBScalar("M" + std::to_string(mid))},
               {"name", TDBScalar(name)}, {"tid", TDBScalar(int32_t{tid})}});
  };
  {
    // A database of 1.36, where a second user squatted another's module name in other case.
    TFBConnection c(FileParams(db));
    // Without this index, names that differ only in case can be stored, as in a 1.36 database.
    c.ExecuteDDL("drop index UQ_MODULES_TENANT_NAME");
    c.Execute("update VERSION set VERSION = '1.36'");
    add_module(c, 1, "OMEGA", 1);
    add_module(c, 2, "omega", 1);
    add_module(c, 3, "Omega", 2);  // another tenant's module of that name is no clash
  }
  const TRun clash = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(clash.FExitCode, 1) << clash.FOutput;
  // Only tenant 1 is reported, with the upper-case name and the count of spellings. Omega of
  // tenant 2 has no clash and must not appear.
  EXPECT_NE(clash.FOutput.find("MODULES TID=1: module \"OMEGA\" in 2 spellings"), std::string::npos) << clash.FOutput;
  EXPECT_EQ(clash.FOutput.find("TID=2"), std::string::npos) << clash.FOutput;
  {
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), "1.36") << "nothing was changed";
    EXPECT_EQ(c.Query("select count(*) as N from MODULES")->AsInteger("N"), 3);
    // Renaming one of the pair removes the clash, so the next upgrade can make names unique.
    c.Execute("update MODULES set MODULENAME = 'omega2' where MID = 2");
  }
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  TFBConnection c(FileParams(db));
  EXPECT_EQ(c.Query("select count(*) as N from MODULES")->AsInteger("N"), 3);
  // After the upgrade, "oMeGa" in tenant 1 collides with the existing OMEGA. The same name in
  // tenant 3 is accepted because uniqueness is per tenant.
  EXPECT_THROW(add_module(c, 4, "oMeGa", 1), EFBError) << "the database keeps names unique in any case";
  EXPECT_NO_THROW(add_module(c, 5, "OMEGA", 3));
}

namespace {

// The schema as version 1.37 had it: the analytics text a VARCHAR(4000), and an index of the
// session token alone beside the one of token and tenant.
std::string SchemaOfVersion137() {
  // Current schema with LOG's CUSTOM BLOB line replaced by VARCHAR(4000). An index on SESSIONID
  // alone is added after the line that starts with IX_USERS_SESSION_TID.
  std::istringstream in(TFirebirdTestDatabase::SchemaText());
  std::string out, line;
  while (std::getline(in, line)) {
    // The replacement ends with a comma because TID follows CUSTOM in LOG.
    if (line.find("\"CUSTOM\" BLOB") != std::string::npos) line = "  \"CUSTOM\" VARCHAR(4000),";
    out += line + "\n";
    // The check runs after the line is appended, so the extra index lands right after it.
    if (line.rfind("CREATE INDEX IX_USERS_SESSION_TID", 0) == 0)
      out += "CREATE INDEX IX_USERS_SESSIONID ON USERS (SESSIONID);\n";
  }
  return out;
}

}  // namespace

TEST_F(KelvoSetup, UpgradeFrom137MovesAnalyticsTextIntoABlobAndDropsTheTokenOnlyIndex) {
  const std::string schema = SchemaOfVersion137();
  // Guard that the replacement really happened. Otherwise the upgrade would find a blob already.
  ASSERT_NE(schema.find("\"CUSTOM\" VARCHAR(4000)"), std::string::npos);
  WriteTextFile(FDir.File("old.sql"), schema);
  const std::string db = FDir.File("v137.fdb");
  ASSERT_EQ(RunSetup("--database " + db + " --schema " + FDir.File("old.sql")).FExitCode, 0);
  // Text of the full 4,000 characters, most of them two bytes long; an empty text; none at all.
  std::string longest;
  // Alternates one ASCII character with a two-byte sequence. That gives 4000 characters but 6000
  // bytes, so the copy into the blob must keep the full text.
  for (int i = 0; i < 4000; ++i) longest += i % 2 ? "\xC3\xA9" : "x";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"long", longest}, {"empty", std::string()}, {"none", std::nullopt}, {"short", std::string("new-user-id")}};
  {
    TFBConnection c(FileParams(db));
    c.Execute("update VERSION set VERSION = '1.37'");
    // An empty optional is bound as TDBNull, giving a real NULL instead of an empty string.
    for (const auto& [resource, custom] : rows)
      c.Execute("insert into LOG (\"RESOURCE\", \"CUSTOM\", \"TID\") values (:r, :c, 7)",
                {{"r", TDBScalar(resource)}, {"c", custom ? TDBScalar(*custom) : TDBScalar(TDBNull{})}});
  }
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("DROP INDEX IX_USERS_SESSIONID"), std::string::npos) << upgrade.FOutput;
  {
    TFBConnection c(FileParams(db));
    // Reads the column's type and position from the system tables to check the new column kept its
    // place in LOG.
    auto type = c.Query(
        "select F.RDB$FIELD_TYPE as T, R.RDB$FIELD_POSITION as P from RDB$RELATION_FIELDS R join RDB$FIELDS F on "
        "F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE where trim(R.RDB$RELATION_NAME) = 'LOG' and "
        "trim(R.RDB$FIELD_NAME) = 'CUSTOM'");
    ASSERT_FALSE(type->IsEmpty());
    EXPECT_EQ(type->AsInteger("T"), 261) << "a blob";
    EXPECT_EQ(type->AsInteger("P"), 5) << "in its old place, before TID";
    EXPECT_EQ(c.Query("select count(*) as N from RDB$INDICES where trim(RDB$INDEX_NAME) = 'IX_USERS_SESSIONID'")
                  ->AsInteger("N"), 0);
    auto stored = c.Query("select \"RESOURCE\", \"CUSTOM\", \"TID\" from LOG");
    std::map<std::string, std::optional<std::string>> kept;
    for (; !stored->Eof(); stored->Next()) {
      EXPECT_EQ(stored->AsInteger("TID"), 7);
      // NULL is read into nullopt, so the empty-text and no-text rows can be compared with the
      // expected values.
      kept[stored->AsString("RESOURCE")] =
          stored->IsNull("CUSTOM") ? std::nullopt : std::optional<std::string>(stored->AsString("CUSTOM"));
    }
    EXPECT_EQ(kept.size(), rows.size()) << "every row is kept";
    EXPECT_EQ(kept["long"], longest);
    EXPECT_EQ(kept["empty"], std::nullopt) << "an empty text becomes no blob";
    EXPECT_EQ(kept["none"], std::nullopt);
    EXPECT_EQ(kept["short"], "new-user-id");
  }
  // Running the upgrade again finds nothing to do.
  const TRun again = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(again.FExitCode, 0) << again.FOutput;
  EXPECT_NE(again.FOutput.find("already"), std::string::npos) << again.FOutput;
}

// 1.39 indexes custom fields by name, value and owner as well. Rows stored before the upgrade are
// in the new index, so that a list of one value finds them through it.
TEST_F(KelvoSetup, UpgradeFrom138IndexesCustomFieldsByValueAndOwner) {
  const std::string db = FDir.File("v138.fdb");
  ASSERT_EQ(RunSetup("--database " + db + " --tenant-id OLD").FExitCode, 0);
  // The backslash escapes the underscore, so only names ending in DETAIL_VALUEKEY match. Inactive
  // indexes are not counted.
  const char* const kValueKeyIndexes =
      "select trim(RDB$INDEX_NAME) as N from RDB$INDICES where trim(RDB$INDEX_NAME) like '%DETAIL\\_VALUEKEY' "
      "escape '\\' and coalesce(RDB$INDEX_INACTIVE, 0) = 0";
  {
    TFBConnection c(FileParams(db));
    auto indexes = c.Query(kValueKeyIndexes);
    std::vector<std::string> names;
    for (indexes->First(); !indexes->Eof(); indexes->Next()) names.push_back(indexes->AsString("N"));
    ASSERT_EQ(names.size(), 6u) << "one for each detail table";
    // Dropping the six indexes and then setting version 1.38 gives a database as 1.38 had it.
    for (const auto& name : names) c.ExecuteDDL("drop index " + name);
    c.Execute("insert into USERS (UID, USERID, USERNAME, TID) values (-5, 'U1', 'user1', 1)");
    // A negative UID, a mixed-case name and a trailing blank in the value test the key built by
    // the upgrade. The name is upper-cased and the value trimmed of trailing blanks, so 'CITY' and
    // 'Oslo' find this row.
    c.Execute("insert into USERSDETAIL (UID, TNAME, TVALUE) values (-5, 'City', 'Oslo ')");
    c.Execute("update VERSION set VERSION = '1.38'");
  }
  const TRun upgrade = RunSetup("--database " + db + " --upgrade");
  ASSERT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("CREATE INDEX IX_USERSDETAIL_VALUEKEY"), std::string::npos) << upgrade.FOutput;
  {
    TFBConnection c(FileParams(db));
    EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), kKelvoDBVersion);
    EXPECT_EQ(c.Query(kValueKeyIndexes)->RecordCount(), 6u);
    // The STARTING WITH prefix is name and value, each followed by ASCII_CHAR(1), so it matches
    // that pair for any owner. The plan check proves the created index is of this very expression.
    const std::string read =
        "select UID from USERSDETAIL where UPPER(TNAME) || ASCII_CHAR(1) || TRIM(TRAILING FROM SUBSTRING(TVALUE FROM "
        "1 FOR 240)) || ASCII_CHAR(1) || LPAD(UID + 2147483648, 10, '0') STARTING WITH 'CITY' || ASCII_CHAR(1) || "
        "'Oslo' || ASCII_CHAR(1)";
    // The plan must name the new index, not a table scan, for rows that were stored before the
    // upgrade.
    EXPECT_NE(c.Plan(read).find("IX_USERSDETAIL_VALUEKEY"), std::string::npos) << c.Plan(read);
    auto found = c.Query(read);
    ASSERT_EQ(found->RecordCount(), 1u);
    EXPECT_EQ(found->AsInteger("UID"), -5);
  }
  const TRun again = RunSetup("--database " + db + " --upgrade");
  EXPECT_EQ(again.FExitCode, 0) << again.FOutput;
  EXPECT_NE(again.FOutput.find("already"), std::string::npos) << again.FOutput;
}
