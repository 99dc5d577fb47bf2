// Parsing and writing a typical list query: three filters (one on a custom field), a sort and a limit.
#include <benchmark/benchmark.h>

#include <map>

#include "data/query/Kelvo.QueryToSQL.h"
#include "http/KelvoServer.Helpers.h"

namespace {

// The column list each writer is given; "city" in the filter below is not among these names.
const std::vector<std::string> KUserColumns = {"USERID", "USERNAME", "ISACTIVE", "CREATED", "LASTMODIFIED",
                                               "CREATOR", "TID"};
// Three filters, a descending sort (the leading minus) on created, and a page of 20.
const std::map<std::string, std::string> KParams = {
    {"where", R"({"username":{"$like":"a%"},"isactive":true,"city":"Rome"})"}, {"order", "-created"}, {"limit", "20"}};

// The parser asks for parameters by name; names not in the map return false, so it sees only these
// three.
bool Lookup(const std::string& name, std::string& value) {
  auto it = KParams.find(name);
  if (it == KParams.end()) return false;
  value = it->second;
  return true;
}

void BM_QueryParse(benchmark::State& state) {
  // Parsing alone; writing is timed in the next benchmark and both together in the one after.
  for (auto _ : state) benchmark::DoNotOptimize(TQueryHelper::QueryFromParams(Lookup));
}
BENCHMARK(BM_QueryParse);

void BM_QueryWrite(benchmark::State& state) {
  // Parsed once, outside the loop, so only building the writer, validating and writing are timed.
  auto query = TQueryHelper::QueryFromParams(Lookup);
  for (auto _ : state) {
    TStandardQueryWriter writer(query.get(), 1, "USERS", "USERSDETAIL", "UID", "UID", KUserColumns);
    writer.Validate();
    std::string sql;
    TDBParams params;
    writer.Write(sql, params);
    benchmark::DoNotOptimize(sql);
  }
}
BENCHMARK(BM_QueryWrite);

void BM_QueryParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto query = TQueryHelper::QueryFromParams(Lookup);
    TStandardQueryWriter writer(query.get(), 1, "USERS", "USERSDETAIL", "UID", "UID", KUserColumns);
    writer.Validate();
    std::string sql;
    TDBParams params;
    writer.Write(sql, params);
    benchmark::DoNotOptimize(sql);
  }
}
BENCHMARK(BM_QueryParseAndWrite);

}  // namespace

// ---- a list query on a real database ---------------------------------------------------------

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/access/KelvoData.Schema.h"
#include "data/entity/KelvoServer.BaseAPI.h"

namespace {

// One set of entity parameters shared by the DAO and the SQL builder, so both refer to the same
// tables and keys.
const TEntityParams KUsers{"USERS", "USERSDETAIL", "UID", "UID"};
constexpr int KUserCount = 10000;

// 10,000 users of tenant 1 (and 1,000 of tenant 2), each with three custom fields, in a fresh
// database file that is removed when the process ends.
class TBenchDatabase {
 public:
  TBenchDatabase() {
    // mkdtemp replaces the X's in this buffer in place; FDir copies the result into a string that
    // outlives it.
    char dir[] = "/tmp/kelvo-query-bench-XXXXXX";
    FDir = mkdtemp(dir);
    TFBConnectParams params;
    params.FConnectString = FDir + "/bench.fdb";
    params.FEmbedded = true;
    params.FUserName = "SYSDBA";
    params.FCharacterSet = "UTF8";
    // Found from this source file's location, so the binary needs the source tree where it was
    // built.
    const auto schema = std::filesystem::path(__FILE__).parent_path().parent_path() / "server/db/schema.sql";
    std::ifstream in(schema);
    std::stringstream text;
    text << in.rdbuf();
    CreateKelvoDatabase(params, text.str());
    // Set after the database is created and before the definition is registered, so connections
    // opened by this name come from a pool.
    params.FPooled = true;
    TFBConnectionDefs::Add("QUERY_BENCH", params);

    TConnectionObject conn("QUERY_BENCH");
    // All inserts run in one transaction, committed once at the end.
    conn.StartTransaction();
    static const char* const KCities[] = {"Rome", "Paris", "Oslo", "Lima", "Kyiv", "Bern", "Riga", "Nice"};
    std::vector<TDBParams> users, details;
    for (int t = 1; t <= 2; ++t) {
      conn.Connection().Execute("insert into TENANTS (TID, TENANTID, ISACTIVE) values (:t, :id, 1)",
                                {{"t", TDBParamValue(int32_t{t})}, {"id", TDBParamValue("bench" + std::to_string(t))}});
      for (int i = 0; i < (t == 1 ? KUserCount : KUserCount / 10); ++i) {
        // Tenant 1 gets UIDs 100000 to 109999 and tenant 2 gets 200000 to 200999, so the ranges
        // cannot collide.
        const int uid = t * 100000 + i;
        users.push_back({{"uid", TDBParamValue(int32_t{uid})},
                         {"userid", TDBParamValue("u" + std::to_string(uid))},
                         {"username", TDBParamValue("user" + std::to_string(i))},
                         {"tid", TDBParamValue(int32_t{t})}});
        // Three detail rows per user: the city cycles through eight names (1,250 of tenant 1's
        // users are in Rome), the age is 18 + i % 60 (18 to 77), and every fifth user is "true"
        // for vip (2,000 in tenant 1).
        details.push_back({{"uid", TDBParamValue(int32_t{uid})}, {"n", TDBParamValue(std::string("city"))},
                           {"v", TDBParamValue(std::string(KCities[i % 8]))}});
        details.push_back({{"uid", TDBParamValue(int32_t{uid})}, {"n", TDBParamValue(std::string("age"))},
                           {"v", TDBParamValue(std::to_string(18 + i % 60))}});
        details.push_back({{"uid", TDBParamValue(int32_t{uid})}, {"n", TDBParamValue(std::string("vip"))},
                           {"v", TDBParamValue(std::string(i % 5 ? "false" : "true"))}});
      }
    }
    // The rows were collected above and go in as two batches, users before their details.
    conn.Connection().ExecuteBatch(
        "insert into USERS (UID, USERID, USERNAME, ISACTIVE, TID) values (:uid, :userid, :username, 1, :tid)", users);
    conn.Connection().ExecuteBatch("insert into USERSDETAIL (UID, TNAME, TVALUE) values (:uid, :n, :v)", details);
    conn.Commit();
  }
  // Runs at process exit, as the static's destructor; the definition is closed before its
  // directory is removed.
  ~TBenchDatabase() {
    TFBConnectionDefs::Close("QUERY_BENCH");
    std::filesystem::remove_all(FDir);
  }

 private:
  std::string FDir;
};

// Seeds on first use; RunListQuery calls it before its timed loop, so creating the database is
// never measured.
TBenchDatabase& BenchDatabase() {
  static TBenchDatabase db;
  return db;
}

// Each iteration takes a pooled connection, parses the query, builds the SQL and runs it, so the
// figure covers the whole list request.
void RunListQuery(benchmark::State& state, const std::map<std::string, std::string>& AParams, TQueryWriterKind AKind) {
  BenchDatabase();
  size_t rows = 0;
  for (auto _ : state) {
    TConnectionObject conn("QUERY_BENCH");
    auto query = TQueryHelper::QueryFromParams([&](const std::string& name, std::string& value) {
      auto it = AParams.find(name);
      if (it == AParams.end()) return false;
      value = it->second;
      return true;
    });
    // "bench1" is the TENANTID the constructor inserted for TID 1.
    TBaseWithTenantAPI api(&conn, "bench1");
    TCommonDAO dao(&conn, KUsers);
    std::string sql;
    TDBParams params;
    api.BuildQuerySQL(query.get(), KUsers, KUserColumns, {}, AKind, sql, params);
    // Count queries return a total; list queries fetch rows and count them. Only the last
    // iteration's value is kept, for the rows counter.
    if (AKind == TQueryWriterKind::Count) rows = static_cast<size_t>(dao.GetTotalFiltered(sql, params));
    else rows = dao.GetAll(sql, params)->RecordCount();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// One page of the users of a city, sorted by name.
void BM_DBListCustomFilterPage(benchmark::State& state) {
  // 1,250 of tenant 1's users are in Rome, more than the limit of 50.
  RunListQuery(state, {{"where", R"({"city":"Rome"})"}, {"order", "username"}, {"limit", "50"}},
               TQueryWriterKind::Standard);
}
BENCHMARK(BM_DBListCustomFilterPage)->Unit(benchmark::kMillisecond);

// Every match of a numeric custom-field test together with a static one.
void BM_DBListNumericFilterAll(benchmark::State& state) {
  // An age of 70 or more means i % 60 between 52 and 59, combined with names that begin with
  // "user1".
  RunListQuery(state, {{"where", R"({"age":{"$gte":70},"username":{"$like":"user1%"}})"}},
               TQueryWriterKind::Standard);
}
BENCHMARK(BM_DBListNumericFilterAll)->Unit(benchmark::kMillisecond);

// A page sorted on a custom field.
void BM_DBListSortOnCustomField(benchmark::State& state) {
  // Every fifth user has vip set to "true"; the page is sorted on city, descending.
  RunListQuery(state, {{"where", R"({"vip":true})"}, {"order", "-city"}, {"limit", "50"}},
               TQueryWriterKind::Standard);
}
BENCHMARK(BM_DBListSortOnCustomField)->Unit(benchmark::kMillisecond);

// The total for the same filter.
void BM_DBCountCustomFilter(benchmark::State& state) {
  // The same city filter as the page above, through the Count writer.
  RunListQuery(state, {{"where", R"({"city":"Rome"})"}}, TQueryWriterKind::Count);
}
BENCHMARK(BM_DBCountCustomFilter)->Unit(benchmark::kMillisecond);

}  // namespace
