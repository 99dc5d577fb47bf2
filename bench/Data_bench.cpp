// Data layer throughput on the embedded engine: a pooled connection checked out and returned,
// and a one-row select by key (checkout, query, return), single-threaded and with 32 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/access/KelvoData.Firebird.h"
#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.BaseDAO.h"

namespace {

constexpr int kUsers = 1000;
const char* const kDefName = "BENCH_DB";

std::string SchemaText() {
  const auto file = std::filesystem::path(__FILE__).parent_path() / ".." / "server" / "db" / "schema.sql";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One database for the whole run, removed at exit.
struct TBenchDatabase {
  std::filesystem::path FDir;
  TBenchDatabase() {
    FDir = std::filesystem::temp_directory_path() / ("kelvo-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(FDir);
    TFBConnectParams p;
    p.FConnectString = (FDir / "bench.fdb").string();
    p.FUserName = "SYSDBA";
    p.FCharacterSet = "UTF8";
    CreateKelvoDatabase(p, SchemaText());
    {
      TFBConnection c(p);
      std::vector<TDBParams> rows;
      for (int i = 1; i <= kUsers; ++i)
        rows.push_back({{"uid", TDBScalar(int32_t(i))},
                        {"userid", TDBScalar("USER-" + std::to_string(i))},
                        {"name", TDBScalar("user" + std::to_string(i))}});
      c.ExecuteBatch("insert into USERS (UID, USERID, USERNAME, TID) values (:uid, :userid, :name, 1)", rows);
    }
    p.FPooled = true;
    p.FPoolMax = 64;
    TFBConnectionDefs::Add(kDefName, p);
  }
  ~TBenchDatabase() {
    TFBConnectionDefs::Close(kDefName);
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
};

void EnsureDatabase() { static TBenchDatabase db; }

void BM_ConnectionCheckoutReturn(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    TConnectionObject conn(kDefName);
    conn.Open();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionCheckoutReturn)->Threads(1)->Threads(32)->UseRealTime();

void BM_SelectOneRowByKey(benchmark::State& state) {
  EnsureDatabase();
  int key = static_cast<int>(state.thread_index()) * 31 % kUsers;
  for (auto _ : state) {
    TConnectionObject conn(kDefName);
    TCommonDAO dao(&conn, {"USERS", "USERSDETAIL", "UID", "UID"});
    key = key % kUsers + 1;
    auto ds = dao.GetAll("select * from USERS where UID = :uid", {{"uid", TDBScalar(int32_t(key))}});
    if (ds->RecordCount() != 1) state.SkipWithError("row not found");
    benchmark::DoNotOptimize(ds);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectOneRowByKey)->Threads(1)->Threads(32)->UseRealTime();

// What a list pays per row: a page of 100 users, every column fetched and read by name.
void BM_SelectPageOfRows(benchmark::State& state) {
  EnsureDatabase();
  int first = 0;
  for (auto _ : state) {
    TConnectionObject conn(kDefName);
    TCommonDAO dao(&conn, {"USERS", "USERSDETAIL", "UID", "UID"});
    first = (first + 100) % (kUsers - 100);
    auto ds = dao.GetAll("select * from USERS where UID > :first and TID = :tid order by UID rows 100",
                         {{"first", TDBScalar(int32_t(first))}, {"tid", TDBScalar(int32_t(1))}});
    size_t bytes = 0;
    for (ds->First(); !ds->Eof(); ds->Next())
      bytes += ds->AsString("USERID").size() + ds->AsString("USERNAME").size() + ds->AsString("CREATOR").size();
    if (ds->RecordCount() != 100) state.SkipWithError("page not full");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SelectPageOfRows)->Threads(1)->UseRealTime();

}  // namespace

// Debian's benchmark_main archive does not reach the link line's main here; one main for the
// micro-benchmark binary lives in this file.
BENCHMARK_MAIN();
