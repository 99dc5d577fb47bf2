// The list replies over a fixed database (fixed keys, names and times, two tenants whose rows
// interleave) compared byte for byte with reply files kept beside this test: how a list is read
// may change, what it answers may not. Members keep their stored order, custom fields their
// name order, pages their bounds.
//
// After a deliberate change of a reply, write the files anew with KELVO_WRITE_LIST_REPLIES=1 and
// read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "KelvoServerTestSupport.h"
#include "data/access/KelvoData.Firebird.h"

namespace {

// Reply files live in the source tree, not the build directory, so a run with the write switch
// replaces the files that are compared on later runs.
const std::string kRepliesDir = std::string(KELVO_SOURCE_DIR) + "/tests/integration/data/list-replies/";

// Users 1..60, groups 1..130 and a few far keys, installations 1..500; some custom values are
// long. Every fifth user, every seventh group and every fourth installation belong to tenant
// two, so that each read by a run of keys also meets rows of the other tenant. Memberships and channel memberships are stored
// in an order that is neither key order nor the order of the members' names.
const char* kFixedRows = R"SQL(
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE t1 INTEGER;
  DECLARE t2 INTEGER;
  DECLARE t INTEGER;
  DECLARE i INTEGER;
  DECLARE j INTEGER;
  DECLARE u INTEGER;
  DECLARE stamp TIMESTAMP = TIMESTAMP '2026-03-04 05:06:07.1234';
BEGIN
  SELECT TID FROM TENANTS WHERE TENANTID = 'TENANT-ONE' INTO :t1;
  SELECT TID FROM TENANTS WHERE TENANTID = 'TENANT-TWO' INTO :t2;

  i = 1;
  WHILE (i <= 60) DO BEGIN
    t = IIF(MOD(i, 5) = 0, t2, t1);
    INSERT INTO USERS (UID, USERID, USERNAME, HPASSWORD, SALT, SESSIONID, ISACTIVE, CREATOR, CREATED, LASTMODIFIED, TID)
    VALUES (:i, 'FIXED-USER-' || LPAD(:i, 4, '0'), 'user' || LPAD(MOD(:i * 37, 61), 2, '0'), 'x', 's', '', 1, 'seed',
            DATEADD(:i SECOND TO :stamp), DATEADD(:i * 2 MINUTE TO :stamp), :t);
    IF (MOD(i, 3) = 0) THEN
      INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'city', 'Oslo');
    ELSE IF (MOD(i, 3) = 1) THEN
      INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'city', 'Bergen');
    -- Values about as long as a list gives in full, and longer: multi-byte characters across
    -- that bound, and the longest a field holds.
    IF (i IN (6, 9, 12, 30)) THEN
      INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'note', DECODE(:i,
        6, RPAD('', 250, 'a'), 9, RPAD('', 249, 'a') || 'øb', 12, RPAD('', 4000, 'ø'), RPAD('', 1000, '€')));
    IF (MOD(i, 2) = 0) THEN BEGIN
      INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'zone', 'z' || :i);
      INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'Alpha', 'first ' || :i);
    END
    i = i + 1;
  END

  i = 1;
  WHILE (i <= 135) DO BEGIN
    u = IIF(i <= 130, i, DECODE(i, 131, 400, 132, 401, 133, 777, 134, 5000, 5002));
    t = IIF(MOD(u, 7) = 0, t2, t1);
    INSERT INTO GROUPS (GROUPID, GROUPNAME, CREATOR, CREATED, LASTMODIFIED, TID)
    VALUES (:u, 'group-' || LPAD(MOD(:u * 53, 997), 3, '0') || '-' || :u, 'FIXED-USER-0001', DATEADD(:u SECOND TO :stamp),
            DATEADD(:u MINUTE TO :stamp), :t);
    IF (MOD(u, 4) > 0) THEN
      INSERT INTO GROUPSDETAIL (GROUPID, TNAME, TVALUE) VALUES (:u, 'kind', 'k' || MOD(:u, 9));
    IF (MOD(u, 4) = 2) THEN BEGIN
      INSERT INTO GROUPSDETAIL (GROUPID, TNAME, TVALUE) VALUES (:u, 'zeta', 'last');
      INSERT INTO GROUPSDETAIL (GROUPID, TNAME, TVALUE) VALUES (:u, 'Beta', 'upper "quoted" \ value');
    END
    i = i + 1;
  END
  -- Up to twelve members each, stored member by member across all groups.
  j = 0;
  WHILE (j < 12) DO BEGIN
    FOR SELECT GROUPID, TID FROM GROUPS ORDER BY GROUPID DESC INTO :i, :t DO BEGIN
      u = 1 + MOD(:i * 3 + (11 - :j) * 7, 60);
      IF (j < MOD(i, 13) AND EXISTS(SELECT 1 FROM USERS WHERE UID = :u AND TID = :t)
          AND NOT EXISTS(SELECT 1 FROM USERGROUP WHERE GROUPID = :i AND USERID = 'FIXED-USER-' || LPAD(:u, 4, '0'))) THEN
        INSERT INTO USERGROUP (USERID, GROUPID, UID) VALUES ('FIXED-USER-' || LPAD(:u, 4, '0'), :i, :u);
    END
    j = j + 1;
  END

  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (1, 'sports', :t1);
  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (2, 'alerts', :t1);
  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (3, 'news', :t1);
  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (4, 'news', :t2);
  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (5, 'weather', :t1);
  INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (6, 'alerts', :t2);
  i = 1;
  WHILE (i <= 500) DO BEGIN
    t = IIF(MOD(i, 4) = 0, t2, t1);
    INSERT INTO INSTALLATION (IID, INSTALLID, DEVICETYPE, DEVICETOKEN, CREATOR, CREATED, LASTMODIFIED, TID)
    VALUES (:i, 'FIXED-INSTALLATION-' || LPAD(:i, 5, '0'), IIF(MOD(:i, 3) = 0, CAST('ios' AS VARCHAR(50)), 'android'), 'token-' || :i,
            'seed', DATEADD(:i SECOND TO :stamp), DATEADD(:i * 3 SECOND TO :stamp), :t);
    IF (MOD(i, 5) > 0) THEN
      INSERT INTO INSTALLATIONDETAIL (IID, TNAME, TVALUE) VALUES (:i, 'lang', IIF(MOD(:i, 2) = 0, 'en', 'nb'));
    IF (MOD(i, 5) > 2) THEN
      INSERT INTO INSTALLATIONDETAIL (IID, TNAME, TVALUE) VALUES (:i, 'badge', 'b' || :i);
    IF (i IN (3, 6, 9, 33)) THEN
      INSERT INTO INSTALLATIONDETAIL (IID, TNAME, TVALUE) VALUES (:i, 'note', DECODE(:i,
        3, RPAD('', 250, 'a'), 6, RPAD('', 249, 'a') || '€b', 9, RPAD('', 4000, '€'), RPAD('', 300, 'ø')));
    IF (t = t2) THEN BEGIN
      IF (MOD(i, 8) = 0) THEN INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (6, :i);
      INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (4, :i);
    END ELSE BEGIN
      IF (MOD(i, 2) = 1) THEN INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (5, :i);
      IF (MOD(i, 3) > 0) THEN INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (3, :i);
      IF (MOD(i, 7) < 3) THEN INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (1, :i);
      IF (MOD(i, 11) = 0) THEN INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (2, :i);
    END
    i = i + 1;
  END
END^
SET TERM ; ^
SET GENERATOR GEN_USERS TO 60;
SET GENERATOR GEN_GROUPS TO 5002;
SET GENERATOR GEN_INSTALLATION TO 500;
SET GENERATOR GEN_CHANNEL TO 6;
)SQL";

// Seeds the fixed rows straight into the database file through an embedded connection, before the
// server has opened it. The script looks up the TIDs of TENANT-ONE and TENANT-TWO, so these tenant
// ids must match the ones the test passes in options.FTenants.
void AddFixedRows(const std::string& database) {
  TFBConnectParams connect;
  connect.FConnectString = database;
  connect.FEmbedded = true;
  connect.FUserName = "SYSDBA";
  // UTF8 keeps the multi-byte ø and € values of the script stored as the same characters. The
  // long-field cases depend on them.
  connect.FCharacterSet = "UTF8";
  TFBConnection connection(connect);
  connection.Open();
  // The script also moves the generators past the highest seeded keys (users 60, groups 5002,
  // installations 500, channels 6), so rows the server creates later do not collide with fixed
  // ones.
  connection.ExecuteScript(kFixedRows);
}

// Binary mode keeps line endings byte for byte. A file that cannot be opened yields an empty
// string, which the caller treats as a missing reply file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Percent-encodes only braces, quotes and colons, enough for the flat JSON filters used here. For
// example, {"kind":"k3"} becomes %7B%22kind%22%3A%22k3%22%7D. Spaces, ampersands and other
// characters pass unchanged, so filter values must not contain them.
std::string Where(const std::string& json) {
  std::string out;
  for (const char c : json) {
    if (c == '{') out += "%7B";
    else if (c == '}') out += "%7D";
    else if (c == '"') out += "%22";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  return out;
}

// Where two replies first differ, with some text of each around it.
std::string FirstDifference(const std::string& got, const std::string& expected) {
  // Stops at the first unequal byte, or at the shorter length when one reply is a prefix of the
  // other.
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  // Shows up to 80 bytes before the difference and 200 in all. For example, at = 300 gives bytes
  // 220 to 419 of each reply, while at = 50 starts at 0. substr clamps the window at the end of a
  // shorter reply.
  const size_t from = at < 80 ? 0 : at - 80;
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) +
         "\n  got:      ..." + got.substr(from, 200) + "\n  expected: ..." + expected.substr(from, 200);
}

// One request to replay. FFile is the reply file's name inside kRepliesDir, FTenant indexes
// options.FTenants through TenantHeadersOf, and FPath is the path with its query.
struct TListCase {
  const char* FFile;
  size_t FTenant;
  std::string FPath;
};

// Runs every case in order against one server. In write mode it stores each 200 reply; otherwise
// it compares each reply with its file.
TEST(ListReplies, SameBytesOverAFixedDatabase) {
  TKelvoTestServer::TOptions options;
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-ONE", "secret-one", "One"}, {"TENANT-TWO", "secret-two", "Two"}};
  // FBeforeStart receives the server's directory, so the seed lands in the kelvoserver.tvl the
  // server will open.
  options.FBeforeStart = [](const std::string& dir) { AddFixedRows(dir + "/kelvoserver.tvl"); };
  TKelvoTestServer server(options);

  // The seed shapes the pages. ios installations are multiples of 3; tenant one holds 125 of them
  // (166 in 1..500, less the 41 multiples of 12). The first page of 100 is therefore full and the
  // second holds the rest.
  const std::vector<TListCase> cases = {
      {"groups-tenant-one.json", 0, "/groups"},
      {"groups-tenant-two.json", 1, "/groups"},
      {"groups-page.json", 0, "/groups?limit=30&skip=10"},
      {"groups-by-field.json", 0, "/groups?where=" + Where(R"({"kind":"k3"})")},
      {"installations-ios-page-1.json", 0, "/installations?limit=100&where=" + Where(R"({"deviceType":"ios"})")},
      {"installations-ios-page-2.json", 0,
       "/installations?limit=100&skip=100&where=" + Where(R"({"deviceType":"ios"})")},
      {"installations-tenant-two.json", 1, "/installations?limit=100"},
      // Sorted on a custom field (some installations lack it), with both tenants' channels of one name.
      {"installations-by-badge.json", 0, "/installations?limit=40&skip=5&order=-badge"},
      {"installations-android-by-token.json", 1,
       "/installations?limit=30&order=deviceToken&where=" + Where(R"({"deviceType":"android"})")},
      {"installation-with-fields.json", 0, "/installations/FIXED-INSTALLATION-00033"},
      {"installation-without-fields.json", 0, "/installations/FIXED-INSTALLATION-00105"},
      {"installation-of-tenant-two.json", 1, "/installations/FIXED-INSTALLATION-00104"},
      {"users-by-field.json", 0, "/users?where=" + Where(R"({"city":"Oslo"})")},
      {"users-by-field-tenant-two.json", 1, "/users?where=" + Where(R"({"city":"Oslo"})")},
      {"users-by-name.json", 0, "/users?where=" + Where(R"({"username":"user17"})")},
      {"user-with-long-field.json", 0, "/users/FIXED-USER-0009"},
  };
  // Only the variable's presence counts, so any value, even 0, switches the test to writing.
  const bool write = std::getenv("KELVO_WRITE_LIST_REPLIES") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FPath);
    // Each case is sent with the headers of its own tenant, so the same path can be checked from
    // both sides of the tenant split.
    const auto reply = server.Send("GET", c.FPath, {}, server.TenantHeadersOf(c.FTenant));
    // The status is asserted before writing, so an error reply is never stored as an expected
    // file. ASSERT stops the remaining cases.
    ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
    const std::string file = kRepliesDir + c.FFile;
    if (write) {
      // The body is written raw, without a trailing newline or reformatting, so the next
      // comparison is byte for byte.
      std::ofstream(file, std::ios::binary) << reply.FBody;
      // In write mode nothing is compared, so the test passes whatever the replies are.
      continue;
    }
    const std::string expected = ReadFile(file);
    // Reports an absent or empty reply file by its path, instead of a difference at byte 0.
    ASSERT_FALSE(expected.empty()) << file;
    // The comparison uses EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints only the
    // excerpt around the first difference and not both whole bodies.
    EXPECT_TRUE(reply.FBody == expected) << c.FFile << ": " << FirstDifference(reply.FBody, expected);
  }
}

}  // namespace
