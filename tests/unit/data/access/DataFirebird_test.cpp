// The Firebird layer against real database files: binding, procedures, batches, transactions,
// error classification with two real connections, and the pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FirebirdTestSupport.h"
#include "data/access/KelvoData.Firebird.h"
#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.BaseDAO.h"
#include "data/entity/KelvoServer.BaseAPI.h"

namespace {

class FirebirdLayer : public TFirebirdSuite {};

TDBParams P(std::initializer_list<std::pair<std::string, TDBParamValue>> list) { return TDBParams(list); }

}  // namespace

TEST_F(FirebirdLayer, ValuesRoundTripByTheirType) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  const TDBTimestamp when{1700000000123000};  // 2023-11-14 22:13:20.123
  auto ds = c.Query(
      "select cast(:i as integer) as I, cast(:b as bigint) as B, cast(:d as double precision) as D, "
      "cast(:t as varchar(50)) as T, cast(:ts as timestamp) as TS, cast(:n as varchar(5)) as N, "
      "cast(:bo as boolean) as BO, cast(:s as smallint) as S from RDB$DATABASE",
      P({{"i", TDBScalar(int32_t{-7})},
         {"b", TDBScalar(int64_t{1} << 40)},
         {"d", TDBScalar(2.5)},
         {"t", TDBScalar(std::string("Grüße 'quoted' :notaparam"))},
         {"ts", TDBScalar(when)},
         {"n", TDBScalar(TDBNull{})},
         {"bo", TDBScalar(true)},
         {"s", TDBScalar(true)}}));
  ASSERT_EQ(ds->RecordCount(), 1u);
  EXPECT_EQ(ds->AsInteger("I"), -7);
  EXPECT_EQ(ds->AsLargeInt("b"), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(ds->AsFloat("D"), 2.5);
  EXPECT_EQ(ds->AsString("T"), "Grüße 'quoted' :notaparam");
  EXPECT_EQ(ds->AsDateTime("TS"), when);
  EXPECT_TRUE(ds->IsNull("N"));
  EXPECT_TRUE(ds->AsBoolean("BO"));
  EXPECT_EQ(ds->AsInteger("S"), 1);  // a Boolean bound to a numeric column becomes 1

  // Bytes that are not UTF-8, and text where a number belongs, are refused by the engine.
  EXPECT_THROW(c.Query("select cast(:t as varchar(10)) as T from RDB$DATABASE", P({{"t", TDBScalar(std::string("\xFF\xFE"))}})),
               EFBError);
  EXPECT_THROW(c.Query("select cast(:i as integer) as I from RDB$DATABASE", P({{"i", TDBScalar(std::string("12; drop"))}})),
               EFBError);
  EXPECT_EQ(c.Query("select cast(:i as integer) as I from RDB$DATABASE", P({{"i", TDBScalar(std::string("12"))}}))
                ->AsInteger("I"),
            12);
}

TEST_F(FirebirdLayer, ParameterNamesRepeatAndIgnoreCaseAndMissingOnesAreRefused) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  auto ds = c.Query("select cast(:x as integer) + cast(:X as integer) as SUM2 from RDB$DATABASE",
                    P({{"x", TDBScalar(int32_t{21})}}));
  EXPECT_EQ(ds->AsInteger("SUM2"), 42);
  try {
    c.Query("select cast(:missing as integer) as M from RDB$DATABASE");
    FAIL() << "a missing parameter must not be bound silently";
  } catch (const EFBError& e) {
    EXPECT_NE(std::string(e.what()).find("MISSING"), std::string::npos);
  }
}

// One statement run again and again with values of other kinds and lengths: each run binds its
// own values, whether the input message of the last run is reused or built anew.
TEST_F(FirebirdLayer, AStatementRunAgainBindsEachRunsValues) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  const std::string sql =
      "select cast(:t as varchar(8000)) as T, char_length(cast(:t as varchar(8000))) as N, "
      "cast(:x as varchar(30)) as X from RDB$DATABASE";
  struct TCase {
    std::string FText;
    TDBScalar FX;
    const char* FExpectedX;
  };
  const TCase cases[] = {
      {"abc", TDBScalar(int32_t{7}), "7"},
      {std::string(70, 'b'), TDBScalar(int32_t{8}), "8"},
      {"", TDBScalar(std::string("text")), "text"},
      {std::string(5000, 'c'), TDBScalar(2.5), "2.500000000000000"},
      {"abc", TDBScalar(int64_t{1} << 40), "1099511627776"},
      {"de", TDBScalar(TDBNull{}), ""},
      {std::string(64, 'e'), TDBScalar(std::string("after null")), "after null"},
  };
  for (const auto& test : cases) {
    auto ds = c.Query(sql, P({{"t", TDBScalar(test.FText)}, {"x", test.FX}}));
    EXPECT_EQ(ds->AsString("T"), test.FText);
    EXPECT_EQ(ds->AsInteger("N"), static_cast<int32_t>(test.FText.size()));
    EXPECT_EQ(ds->AsString("X"), test.FExpectedX) << test.FText.size();
  }
  // Past a VARCHAR's limit a text parameter is refused, but a blob takes it.
  EXPECT_THROW(c.Query(sql, P({{"t", TDBScalar(std::string(40000, 'x'))}, {"x", TDBScalar(int32_t{1})}})),
               EFBError);
  const std::string long_text(40000, 'y');
  c.Execute("insert into LOG (\"CUSTOM\") values (:c)", P({{"c", TDBScalar(long_text)}}));
  auto stored = c.Query("select count(*) as N from LOG where char_length(\"CUSTOM\") = 40000");
  EXPECT_EQ(stored->AsInteger("N"), 1);
  c.Execute("delete from LOG");
}

// The embedded engine's page cache is as large as the connection asks, not the engine's default.
TEST(FirebirdPool, TheEmbeddedPageCacheHasTheSizeAsked) {
  TFirebirdTestDatabase db(false);
  TFBConnectParams p = db.Params();
  p.FPageBuffers = 256;
  TFBConnection c(p);
  EXPECT_EQ(c.Query("select MON$PAGE_BUFFERS as N from MON$DATABASE")->AsInteger("N"), 256);
}

TEST_F(FirebirdLayer, ProcedureOutputsBlobsAndQueueOrder) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  const std::string big(100000, 'x');  // longer than any VARCHAR: must travel as a blob
  c.ExecProc("PUSHQUEUE", P({{"AMESSAGE", TDBScalar(std::string("first"))}}));
  c.ExecProc("PUSHQUEUE", P({{"AMESSAGE", TDBScalar(big)}}));
  c.ExecProc("PUSHQUEUE", P({{"AMESSAGE", TDBScalar(std::string("third"))}}));
  std::vector<std::string> popped;
  for (int i = 0; i < 4; ++i) {
    c.StartTransaction(TFBLockWait::NoWait);
    auto out = c.ExecProc("POPQUEUE");
    c.Commit();
    ASSERT_EQ(out->RecordCount(), 1u);
    if (i < 3) {
      EXPECT_FALSE(out->IsNull("PUSHTIME"));
    }
    popped.push_back(out->AsString("AMESSAGE"));
  }
  EXPECT_EQ(popped[0], "first");
  EXPECT_EQ(popped[1], big);
  EXPECT_EQ(popped[2], "third");
  EXPECT_EQ(popped[3], "") << "an empty queue yields an empty message";
}

TEST_F(FirebirdLayer, BatchInsertsEveryRowInOneTransaction) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  std::vector<TDBParams> rows;
  for (int i = 0; i < 250; ++i)
    rows.push_back(P({{"r", TDBScalar(std::string("batch"))},
                      {"e", TDBScalar(std::string("e") + std::to_string(i))},
                      {"t", TDBScalar(int32_t{i})}}));
  c.ExecuteBatch("insert into LOG (\"RESOURCE\", \"ENDPOINT\", \"TID\") values (:r, :e, :t)", rows);
  auto ds = c.Query("select count(*) as N, sum(TID) as S from LOG where \"RESOURCE\" = 'batch'");
  EXPECT_EQ(ds->AsInteger("N"), 250);
  EXPECT_EQ(ds->AsLargeInt("S"), 249 * 250 / 2);

  // A failing row takes the whole batch with it.
  rows.push_back(P({{"r", TDBScalar(std::string("batch2"))}, {"e", TDBScalar(std::string(300, 'y'))},
                    {"t", TDBScalar(int32_t{0})}}));
  for (auto& row : rows) row[0].second = TDBScalar(std::string("batch2"));
  EXPECT_THROW(c.ExecuteBatch("insert into LOG (\"RESOURCE\", \"ENDPOINT\", \"TID\") values (:r, :e, :t)", rows),
               EFBError);
  EXPECT_EQ(c.Query("select count(*) as N from LOG where \"RESOURCE\" = 'batch2'")->AsInteger("N"), 0);
}

TEST_F(FirebirdLayer, TwoConnectionsProvokeLockConflictAndKeyViolation) {
  auto first = Db().Connect();
  auto second = Db().Connect();
  first->Connection().Execute("insert into VERSION (VERSION) values ('lock')");

  first->StartTransaction();
  first->Connection().Execute("update VERSION set VERSION = 'lock2' where VERSION = 'lock'");
  second->StartTransaction(TFBLockWait::NoWait);
  TCommonDAO dao(second.get(), {"VERSION", "", "", ""});
  try {
    DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
      second->Connection().Execute("update VERSION set VERSION = 'other' where VERSION = 'lock'");
    });
    FAIL() << "the row is locked by the first connection";
  } catch (const EBaseDAODVDeadlockError& e) {
    EXPECT_EQ(std::string(e.what()).find("Database request failure"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("update conflicts"), std::string::npos) << e.what();
    EXPECT_TRUE(e.InnerException() != nullptr);
  }
  second->Rollback();
  first->Rollback();

  // Two tenants with one id: the unique key stops the second insert of another connection.
  first->StartTransaction();
  first->Connection().Execute(
      "insert into TENANTS (TID, TENANTID, ISACTIVE) values (9001, 'DUP-TENANT', 1)");
  first->Commit();
  second->StartTransaction(TFBLockWait::NoWait);
  EXPECT_THROW(DAOGuard(&RaiseDAOError<EUserDAODVError>, [&] {
                 second->Connection().Execute(
                     "insert into TENANTS (TID, TENANTID, ISACTIVE) values (9002, 'DUP-TENANT', 1)");
               }),
               EBaseDAODVIntegrityViolationError);
  second->Rollback();

  // Any other failure keeps the caller's class and gets the prefix.
  try {
    DAOGuard(&RaiseDAOError<EUserDAODVError>, [&] { second->Connection().Execute("select * from NO_SUCH_TABLE"); });
    FAIL();
  } catch (const EUserDAODVError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database request failure. ", 0), 0u) << e.what();
  }
}

// A row that another transaction deletes and commits while this one waits to change it is a
// conflict that goes away when the work is repeated, whichever words the engine uses for it.
TEST_F(FirebirdLayer, ARowErasedWhileWaitingToChangeItIsAConflict) {
  auto first = Db().Connect();
  auto second = Db().Connect();
  first->Connection().Execute("insert into VERSION (VERSION) values ('gone')");
  first->StartTransaction();
  first->Connection().Execute("delete from VERSION where VERSION = 'gone'");
  second->StartTransaction();
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->Commit();
  });
  std::string outcome = "no failure";
  try {
    DAOGuard(&RaiseDAOError<EBaseDAODVError>, [&] {
      second->Connection().Execute("update VERSION set VERSION = 'changed' where VERSION = 'gone'");
    });
  } catch (const EBaseDAODVDeadlockError&) {
    outcome = "conflict";
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  committer.join();
  second->Rollback();
  EXPECT_EQ(outcome, "conflict");

  // The engine names an erased row only in its text, under its general code.
  constexpr intptr_t kGeneralCode = 335544382;  // isc_random
  EXPECT_EQ(ClassifyFBError({kGeneralCode}, "cannot update erased record"), TFBErrorKind::RecordLocked);
  EXPECT_EQ(ClassifyFBError({kGeneralCode}, "something else"), TFBErrorKind::Other);
}

TEST_F(FirebirdLayer, WaitTransactionTimesOutInsteadOfHanging) {
  TFBConnectParams p = Db().Params();
  p.FLockTimeoutSeconds = 1;
  TFBConnection holder(p), waiter(p);
  holder.Execute("insert into VERSION (VERSION) values ('wait')");
  holder.StartTransaction();
  holder.Execute("update VERSION set VERSION = 'wait2' where VERSION = 'wait'");
  waiter.StartTransaction(TFBLockWait::Wait);
  const auto start = std::chrono::steady_clock::now();
  try {
    waiter.Execute("update VERSION set VERSION = 'wait3' where VERSION = 'wait'");
    FAIL();
  } catch (const EFBError& e) {
    EXPECT_EQ(e.Kind(), TFBErrorKind::RecordLocked) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  waiter.Rollback();
  holder.Rollback();
}

TEST_F(FirebirdLayer, SeparateTransactionOnTheSameConnection) {
  TFBConnection c(TFBConnectionDefs::Find(Db().DefName()));
  c.StartTransaction();
  c.Execute("insert into VERSION (VERSION) values ('main-tx')");
  {
    TFBTransaction side(c);
    side.Start(TFBLockWait::NoWait);
    c.Execute("insert into VERSION (VERSION) values ('side-tx')", {}, &side);
    side.Commit();
  }
  c.Rollback();
  auto ds = c.Query("select VERSION from VERSION where VERSION in ('main-tx', 'side-tx')");
  ASSERT_EQ(ds->RecordCount(), 1u);
  EXPECT_EQ(ds->AsString("VERSION"), "side-tx");
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST(FirebirdPool, ThirtyTwoThreadsShareASmallPool) {
  TFirebirdTestDatabase db(false, 8);
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 20; ++i) {
          auto conn = db.Connect();
          auto ds = conn->Connection().Query("select cast(:v as integer) as V from RDB$DATABASE",
                                             {{"v", TDBScalar(int32_t{t * 100 + i})}});
          if (ds->AsInteger("V") != t * 100 + i) ++failures;
          ++done;
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(done.load(), 32 * 20);
  EXPECT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 0);
  EXPECT_LE(TFBConnectionDefs::IdleCount(db.DefName()), 8);
}

TEST(FirebirdPool, ExhaustedPoolFailsClearlyAfterItsWaitTime) {
  TFirebirdTestDatabase db(false);
  TFBConnectParams p = db.Params();
  p.FPooled = true;
  p.FPoolMax = 2;
  p.FPoolWaitTimeout = std::chrono::milliseconds(200);
  TFBConnectionDefs::Add("SMALLPOOL", p);
  {
    TConnectionObject a("SMALLPOOL"), b("SMALLPOOL"), c("SMALLPOOL");
    a.Open();
    b.Open();
    const auto start = std::chrono::steady_clock::now();
    try {
      c.Open();
      FAIL() << "a third connection cannot come from a pool of two";
    } catch (const EBaseDAODVError& e) {
      EXPECT_NE(std::string(e.what()).find("Connection pool exhausted"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Returning one lets the next caller in.
    b.Connection().Close();
    EXPECT_NO_THROW(c.Open());
  }
  EXPECT_EQ(TFBConnectionDefs::InUseCount("SMALLPOOL"), 0);
  TFBConnectionDefs::Close("SMALLPOOL");
}

// After a burst the pool detaches its idle connections but the most recently used ones; one
// still checked out is not touched.
TEST(FirebirdPool, SheddingKeepsTheMostRecentlyUsedIdleConnections) {
  TFirebirdTestDatabase db(false, 6);
  std::vector<std::unique_ptr<TConnectionObject>> burst;
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(db.Connect());
    ids.push_back(burst.back()->Connection().AttachmentId());
  }
  auto busy = std::move(burst.front());  // stays checked out through the shedding
  burst.erase(burst.begin());
  for (auto& connection : burst) connection.reset();  // returned in order: ids[5] is the most recent
  ASSERT_EQ(TFBConnectionDefs::IdleCount(db.DefName()), 5);
  TFBConnectionDefs::ShedIdle(2);
  EXPECT_EQ(TFBConnectionDefs::IdleCount(db.DefName()), 2);
  EXPECT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 1);
  EXPECT_EQ(busy->Connection().AttachmentId(), ids[0]);
  auto next = db.Connect();
  EXPECT_EQ(next->Connection().AttachmentId(), ids[5]);
  auto after = db.Connect();
  EXPECT_EQ(after->Connection().AttachmentId(), ids[4]);
  auto fresh = db.Connect();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), fresh->Connection().AttachmentId()), 0);
}

// A request that works without the database for a while (a slow password hash) lends its
// attachment back to the pool; an open transaction keeps it.
TEST(FirebirdPool, AnIdleConnectionLendsItsAttachmentBackButATransactionKeepsIt) {
  TFirebirdTestDatabase db(false, 1);
  auto first = db.Connect();
  EXPECT_EQ(first->Connection().Query("select 1 as X from RDB$DATABASE")->AsInteger("X"), 1);
  ASSERT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 1);
  first->ReleaseWhileIdle();
  EXPECT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 0);
  {
    auto second = db.Connect();  // the pool holds one: this waits unless it was given back
    EXPECT_EQ(second->Connection().Query("select 2 as X from RDB$DATABASE")->AsInteger("X"), 2);
  }
  EXPECT_EQ(first->Connection().Query("select 3 as X from RDB$DATABASE")->AsInteger("X"), 3) << "taken again";
  first->StartTransaction();
  first->Connection().Execute("insert into VERSION (VERSION) values ('lent')");
  first->ReleaseWhileIdle();
  EXPECT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 1);
  first->Commit();
  EXPECT_EQ(first->Connection().Query("select count(*) as N from VERSION where VERSION = 'lent'")->AsInteger("N"), 1);
}

TEST(FirebirdPool, DroppedConnectionIsReplacedOnCheckout) {
  TFirebirdTestDatabase db(false, 1);
  int64_t first_id = 0;
  {
    auto conn = db.Connect();
    first_id = conn->Connection().AttachmentId();
  }
  ASSERT_EQ(TFBConnectionDefs::IdleCount(db.DefName()), 1);
  // Another attachment cancels the pooled one, as a server restart or an administrator would.
  TFBConnection killer(db.Params());
  killer.Execute("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = :id", {{"id", TDBScalar(first_id)}});

  auto conn = db.Connect();
  const int64_t second_id = conn->Connection().AttachmentId();
  EXPECT_NE(second_id, first_id);

  // Dropped while checked out: the statement fails, and the dead connection is not pooled again.
  killer.Execute("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = :id", {{"id", TDBScalar(second_id)}});
  try {
    conn->Connection().Query("select 1 as X from RDB$DATABASE");
    FAIL() << "the attachment was cancelled";
  } catch (const EFBError& e) {
    EXPECT_EQ(e.Kind(), TFBErrorKind::ConnectionLost) << e.what();
  }
  conn.reset();
  EXPECT_EQ(TFBConnectionDefs::IdleCount(db.DefName()), 0);
  EXPECT_EQ(TFBConnectionDefs::InUseCount(db.DefName()), 0);
  EXPECT_EQ(db.Connect()->Connection().Query("select 1 as X from RDB$DATABASE")->AsInteger("X"), 1);
}

TEST(FirebirdPool, MissingDatabaseGivesTranslatedErrorNotACrash) {
  TTempDir dir;
  TFBConnectParams p;
  p.FConnectString = dir.File("nope.fdb");
  p.FUserName = "SYSDBA";
  p.FPooled = true;
  TFBConnectionDefs::Add("MISSINGDB", p);
  TConnectionObject conn("MISSINGDB");
  try {
    TCommonDAO dao(&conn, {"USERS", "USERSDETAIL", "UID", "UID"});
    dao.GetTotalMain(-1);
    FAIL();
  } catch (const ESelectDAODVError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database request failure. ", 0), 0u) << e.what();
  }
  EXPECT_EQ(TFBConnectionDefs::InUseCount("MISSINGDB"), 0) << "a failed attach must not leak a pool slot";
  TFBConnectionDefs::Close("MISSINGDB");
  EXPECT_THROW(TConnectionObject("MISSINGDB"), EBaseDAODVError);
}

TEST(FirebirdPool, CreateRefusesAnExistingDatabase) {
  TFirebirdTestDatabase db(false);
  EXPECT_THROW(CreateKelvoDatabase(db.Params(), "create table X (A integer);"), EFBError);
  // ... and left the existing one intact.
  TFBConnection c(db.Params());
  EXPECT_EQ(c.Query("select VERSION from VERSION")->AsString("VERSION"), kKelvoDBVersion);
}

TEST(FirebirdPool, DatabaseHeldByAnotherProcessFailsFastWithTranslatedError) {
  const char* isql = "/usr/bin/isql-fb";
  if (access(isql, X_OK) != 0) GTEST_SKIP() << "isql-fb is not installed";
  TFirebirdTestDatabase db(false);
  TFBConnectionDefs::Close(db.DefName());  // this process lets go of the file

  // Another process attaches with its own embedded engine and holds the file until its input
  // ends; it says so by answering a query.
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  std::string file = db.FileName();
  std::vector<char*> argv = {const_cast<char*>(isql), const_cast<char*>("-user"), const_cast<char*>("SYSDBA"),
                             file.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, isql, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  const std::string probe = "select 'HOLDING' from RDB$DATABASE;\n";
  ASSERT_EQ(write(input[1], probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
  std::string seen;
  char buf[256];
  ssize_t got;
  while (seen.find("HOLDING") == std::string::npos && (got = read(output[0], buf, sizeof buf)) > 0)
    seen.append(buf, static_cast<size_t>(got));
  ASSERT_NE(seen.find("HOLDING"), std::string::npos) << seen;

  TFBConnectParams p = db.Params();
  p.FPooled = true;
  TFBConnectionDefs::Add("HELDDB", p);
  bool refused = false;
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  try {
    TConnectionObject conn("HELDDB");
    TCommonDAO dao(&conn, {"USERS", "USERSDETAIL", "UID", "UID"});
    dao.GetTotalMain(-1);
  } catch (const EBaseDAODVError& e) {
    refused = true;
    message = e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no hang";
  EXPECT_EQ(TFBConnectionDefs::InUseCount("HELDDB"), 0);
  close(input[1]);
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  TFBConnectionDefs::Close("HELDDB");
  ASSERT_TRUE(refused) << "the file is held by another process";
  EXPECT_EQ(message.rfind("Database request failure. ", 0), 0u) << message;
  EXPECT_NE(message.find("lock"), std::string::npos) << message;
}

// Writers rewrite one wide row over and over and commit at once; readers look it up by a column
// the writers never change, on the pooled connections' shared read transaction. The row is
// committed all along, so every read finds it. Reading a changing row's previous version lost
// it now and then: the engine cleaned that version away between finding the newest one
// uncommitted and reading the one before. Quick commits (forced writes off) and wide rows (whose
// previous versions are stored as differences) make that window wide; both write modes are run.
TEST(FirebirdPool, AReadFindsACommittedRowWhileOthersKeepRewritingIt) {
  TFirebirdTestDatabase db(false, 8);
  {
    TFBConnection setup(db.Params());
    setup.ExecuteDDL("create table HOT (ID integer not null primary key, NAME varchar(40) not null, "
                     "N integer, WIDE varchar(6000))");
    setup.ExecuteDDL("create index IX_HOT_NAME on HOT (NAME)");
    for (int id = 1; id <= 50; ++id)
      setup.Execute("insert into HOT (ID, NAME, N, WIDE) values (:id, :name, 0, :wide)",
                    {{"id", TDBScalar(int32_t{id})}, {"name", TDBScalar("row" + std::to_string(id))},
                     {"wide", TDBScalar(std::string(6000, static_cast<char>('a' + id % 26)))}});
  }
  for (const bool forced_writes : {false, true}) {
    SCOPED_TRACE(forced_writes ? "forced writes on" : "forced writes off");
    SetForcedWrites(db.Params(), forced_writes);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::atomic<long> reads{0}, writes{0}, missed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&] {
        auto conn = db.Connect();
        while (std::chrono::steady_clock::now() < until) {
          try {
            conn->StartTransaction();
            conn->Connection().Execute("update HOT set N = N + 1 where ID = 7");
            conn->Commit();
            ++writes;
          } catch (const EFBError& e) {
            // The other writer had the row: an update conflict, not a lost read.
            if (e.Kind() != TFBErrorKind::RecordLocked) throw;
            conn->Rollback();
          }
        }
      });
    for (int r = 0; r < 3; ++r)
      threads.emplace_back([&] {
        auto conn = db.Connect();
        while (std::chrono::steady_clock::now() < until) {
          try {
            auto found = conn->Connection().Query("select ID from HOT where NAME = 'row7'");
            ++reads;
            if (found->IsEmpty() || found->AsInteger("ID") != 7) ++missed;
          } catch (const std::exception& e) {
            if (failed++ == 0) ADD_FAILURE() << e.what();
          }
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missed, 0) << "of " << reads << " reads beside " << writes << " writes";
    EXPECT_EQ(failed, 0);
    EXPECT_GT(writes, 100);
  }
}
