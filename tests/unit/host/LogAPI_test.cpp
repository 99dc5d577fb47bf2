// Analytics rows in a real database: batches as the table sees them, tenant keys, shut-down,
// the synchronous path and the helper the request pipeline calls.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "FirebirdTestSupport.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "host/KelvoServer.LogAPI.h"
#include "host/KelvoServer.LogWriter.h"
#include "host/KelvoServer.MEAPThreadPool.h"

namespace {

using namespace std::chrono_literals;

// One LOG row as read back. FTID stays empty when TID is NULL. FCustomIsNull is kept apart because
// AsString yields text whether or not CUSTOM is NULL.
struct TStoredRow {
  std::string FResource, FEndpoint, FMethod, FUserID, FCustom;
  std::optional<int32_t> FTID;
  TDBTimestamp FTime;
  bool FCustomIsNull = false;
};

// Local wall-clock time expressed as if it were UTC: localtime_r splits the local time into
// fields, and timegm reads those fields back as UTC. At an offset of +02:00 the result is two
// hours ahead of the true epoch time, which matches the local time the table stores in ATIME.
TDBTimestamp LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return TDBTimestamp{static_cast<int64_t>(::timegm(&local)) * 1000000};
}

// Each test gets its own connection and an empty LOG table, so row counts start at zero.
class LogAPIDatabase : public TFirebirdSuite {
 protected:
  void SetUp() override {
    FConn = std::make_unique<TConnectionObject>();
    TLogAPI(FConn.get()).DeleteAllLogs();
  }

  int RowCount() {
    return FConn->Connection().Query("select count(*) as N from LOG")->AsInteger("N");
  }
  // Polls the table (each query sees what is committed by then); gives up after 10 s.
  bool WaitForRows(int at_least) {
    for (int i = 0; i < 2000; ++i) {
      if (RowCount() >= at_least) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Rows are ordered by USERID so that they line up with each test's case list. The ids used ("u1"
  // to "u6", "s1" to "s3", "h1", "h2") sort in the order they were posted.
  std::vector<TStoredRow> Rows() {
    auto ds = FConn->Connection().Query(
        "select \"RESOURCE\", \"ENDPOINT\", \"METHOD\", \"USERID\", \"ATIME\", \"CUSTOM\", \"TID\" "
        "from LOG order by \"USERID\"");
    std::vector<TStoredRow> rows;
    for (ds->First(); !ds->Eof(); ds->Next()) {
      // The brace order follows the fields of TStoredRow. FTID starts empty and is set only when
      // TID is not NULL.
      TStoredRow row{ds->AsString("RESOURCE"), ds->AsString("ENDPOINT"), ds->AsString("METHOD"),
                     ds->AsString("USERID"),   ds->AsString("CUSTOM"),   std::nullopt,
                     ds->AsDateTime("ATIME")};
      if (!ds->IsNull("TID")) row.FTID = ds->AsInteger("TID");
      row.FCustomIsNull = ds->IsNull("CUSTOM");
      rows.push_back(row);
    }
    return rows;
  }

  std::unique_ptr<TConnectionObject> FConn;
};

// Builds a row with empty custom text and, by default, no tenant key.
TLogEndpoint Row(const std::string& user, const std::string& tenant = "") {
  return TLogEndpoint("Users", "GetUser", "GET", user, std::chrono::system_clock::now(), "",
                      tenant);
}

}  // namespace

// 2500 rows at 1000 per batch give two full batches, written without waiting, then 500 rows
// written once posting has been quiet. The exact count of 2000 relies on the quiet period being
// longer than the polling needs to see the full batches.
TEST_F(LogAPIDatabase, BurstIsWrittenAsFullBatchesThenTheRestAfterTheQuietPeriod) {
  TLogAPI api(FConn.get());
  // Two full batches of 1,000 rows and a partial one.
  for (int n = 0; n < 2500; ++n) api.Log(Row(std::to_string(10000 + n)), true);
  ASSERT_TRUE(WaitForRows(2000));
  EXPECT_EQ(RowCount(), 2000);  // the partial batch waits for the quiet period
  ASSERT_TRUE(WaitForRows(2500));
  EXPECT_EQ(RowCount(), 2500);
  // Everything was already stored, so shut-down has nothing left to write and the count stays
  // 2500.
  api.Shutdown();
  EXPECT_EQ(RowCount(), 2500);
}

// Shut-down writes the 30 queued rows before it returns, so the count can be checked at once.
// Later posts are dropped, and a second shut-down changes nothing.
TEST_F(LogAPIDatabase, ShutdownWritesPendingRows) {
  TLogAPI api(FConn.get());
  for (int n = 0; n < 30; ++n) api.Log(Row(std::to_string(n)), true);
  api.Shutdown();
  EXPECT_EQ(RowCount(), 30);
  api.Log(Row("late"), true);  // after shut-down: not taken, and no crash
  api.Shutdown();
  EXPECT_EQ(RowCount(), 30);
}

// Tenant 41 is active and tenant 42 is inactive. A key becomes a TID only when it names an active
// tenant. Unknown, inactive and empty keys store NULL.
TEST_F(LogAPIDatabase, ValuesAndTenantKeysAsStored) {
  FConn->Connection().Execute(
      "insert into TENANTS (TID, TENANTID, TENANTNAME, ISACTIVE) values (:tid, :id, :name, :active)",
      {{"tid", TDBScalar(int32_t{41})}, {"id", TDBScalar(std::string("tenant-a"))},
       {"name", TDBScalar(std::string("A"))}, {"active", TDBScalar(int32_t{1})}});
  FConn->Connection().Execute(
      "insert into TENANTS (TID, TENANTID, TENANTNAME, ISACTIVE) values (:tid, :id, :name, :active)",
      {{"tid", TDBScalar(int32_t{42})}, {"id", TDBScalar(std::string("tenant-off"))},
       {"name", TDBScalar(std::string("Off"))}, {"active", TDBScalar(int32_t{0})}});

  struct TCase {
    TLogEndpoint FRow;
    std::optional<int32_t> FTID;
  };
  const auto now = std::chrono::system_clock::now();
  // Two constructor forms are used: (..., time, custom, tenant key) and (..., custom, numeric TID,
  // time). The fifth case gives TID 41 directly, and it is stored as given.
  const TCase cases[] = {
      {TLogEndpoint("Users", "LoginUser", "POST", "u1", now, "", "tenant-a"), 41},
      {TLogEndpoint("Users", "GetUser", "GET", "u2", now, "", "no-such-tenant"), std::nullopt},
      {TLogEndpoint("Users", "GetUser", "GET", "u3", now, "", "tenant-off"), std::nullopt},
      {TLogEndpoint("Users", "GetUser", "GET", "u4", now, "", ""), std::nullopt},
      {TLogEndpoint("Users", "AddUser", "POST", "u5", "new-user-id", 41, now), 41},
  };
  TLogAPI api(FConn.get());
  for (const auto& c : cases) api.Log(c.FRow, true);
  // A method text longer than its column must not cost the batch it travels in.
  api.Log(TLogEndpoint("Users", "GetUser", std::string(50, 'M'), "u6", now, "", ""), true);
  api.Shutdown();

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(rows[i].FUserID);
    EXPECT_EQ(rows[i].FResource, cases[i].FRow.Resource);
    EXPECT_EQ(rows[i].FEndpoint, cases[i].FRow.EndpointName);
    EXPECT_EQ(rows[i].FMethod, cases[i].FRow.Method);
    EXPECT_EQ(rows[i].FUserID, cases[i].FRow.UserID);
    EXPECT_EQ(rows[i].FCustom, cases[i].FRow.Custom);
    // Empty custom text is stored as NULL, and non-empty text as its value.
    EXPECT_EQ(rows[i].FCustomIsNull, cases[i].FRow.Custom.empty()) << "no text, no blob";
    EXPECT_EQ(rows[i].FTID, cases[i].FTID);
    // Local wall-clock time of the post.
    EXPECT_LT(std::abs(rows[i].FTime.FMicroseconds - LocalNow().FMicroseconds), 60'000'000);
  }
  EXPECT_EQ(rows[5].FMethod, std::string(20, 'M'));
}

TEST_F(LogAPIDatabase, SynchronousWriteStoresAtOnceAndReportsFailure) {
  TLogAPI api(FConn.get());
  const auto now = std::chrono::system_clock::now();
  // With the second argument false the row is stored before Log returns. TID 0 is stored as NULL
  // and 5 is stored unchanged, with no tenant row needed for it.
  api.Log(TLogEndpoint("Users", "GetUser", "GET", "s1", "", 0, now), false);
  api.Log(TLogEndpoint("Users", "GetUser", "GET", "s2", "", 5, now), false);
  // The synchronous path stores the key as given and does not resolve tenant ids.
  api.Log(TLogEndpoint("Users", "GetUser", "GET", "s3", now, "", "tenant-a"), false);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].FTID, std::nullopt);
  EXPECT_EQ(rows[1].FTID, 5);
  EXPECT_EQ(rows[2].FTID, std::nullopt);

  TTempDir nowhere;
  // The connection names a database file that does not exist. A synchronous write through it must
  // raise ELogAPIError with the fixed message.
  TConnectionObject broken("", nowhere.File("missing.fdb"), "SYSDBA", "", {});
  TLogAPI failing(&broken);
  try {
    failing.Log(Row("s4"), false);
    FAIL() << "no error";
  } catch (const ELogAPIError& e) {
    EXPECT_STREQ(e.what(), "LogAPI error - failed to log data");
  }
}

TEST_F(LogAPIDatabase, PipelineHelperReachesTheTableThroughTheModuleWriter) {
  // Rows are dropped before Startup and after shut-down, so only h1 and h2 reach the table.
  TKelvoLogWriter::LogEndpoint("Users", "LoginUser", "POST", "", "", "");  // not started
  TKelvoLogWriter::Startup();
  TKelvoLogWriter::LogEndpoint("Users", "AddUser", "POST", "h1", "h1", "");
  TKelvoLogWriter::LogEndpoint("Users", "DeleteUser", "DELETE", "h2", "gone", "");
  // Shut-down writes the module writer's queued rows, so they are in LOG before Rows() runs. The
  // second call has no effect.
  KelvoLoggingShutdown();
  KelvoLoggingShutdown();
  TKelvoLogWriter::LogEndpoint("Users", "GetUser", "GET", "h3", "", "");  // stopped
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].FEndpoint, "AddUser");
  EXPECT_EQ(rows[0].FCustom, "h1");
  EXPECT_EQ(rows[1].FMethod, "DELETE");
  EXPECT_EQ(rows[1].FCustom, "gone");
}

TEST_F(LogAPIDatabase, ModuleTaskPoolItemsGetAConnectionOfTheirOwn) {
  TMEAPThreadPool::CreateThreadPool();
  std::mutex lock;
  std::vector<int> counts;
  for (int i = 0; i < 3; ++i) {
    // Each item receives a connection passed in by the pool. All three see the table that SetUp
    // emptied, so each counts 0.
    TMEAPThreadPool::QueueWorkItem([&](TConnectionObject& conn) {
      const int n = conn.Connection().Query("select count(*) as N from LOG")->AsInteger("N");
      std::lock_guard<std::mutex> guard(lock);
      counts.push_back(n);
    });
  }
  // The test waits, for up to about 10 s, until the pool's counter drops to zero and then treats
  // all three items as finished.
  for (int i = 0; i < 2000 && TMEAPThreadPool::GetCounter() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counts, (std::vector<int>{0, 0, 0}));

  // Released at shut-down: late items are refused until the pool is created again.
  TMEAPThreadPool::ReleaseThreadPool();
  TMEAPThreadPool::ReleaseThreadPool();
  // After release, QueueWorkItem returns nullptr. Once the pool is created again it returns a
  // non-null handle.
  EXPECT_EQ(TMEAPThreadPool::QueueWorkItem([](TConnectionObject&) {}), nullptr);
  TMEAPThreadPool::CreateThreadPool();
  EXPECT_NE(TMEAPThreadPool::QueueWorkItem([](TConnectionObject&) {}), nullptr);
  TMEAPThreadPool::ReleaseThreadPool();
  EXPECT_EQ(TMEAPThreadPool::GetCounter(), 0);
}
