// Writes of concurrent requests sharing one transaction, against a real database file: who
// commits together, and what a declined or failing work leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FirebirdTestSupport.h"
#include "data/access/KelvoServer.CommitGroup.h"

namespace {

using KelvoData::TCommitGroup;
using TOutcome = TCommitGroup::TOutcome;

// A work that writes a LOG row marked with `AMark`.
TCommitGroup::TWork Insert(const std::string& AMark) {
  return [AMark](TConnectionObject& AConnection) {
    AConnection.Connection().Execute("insert into LOG (\"RESOURCE\", \"ENDPOINT\") values ('group', :e)",
                                     {{"e", TDBScalar(AMark)}});
    return true;
  };
}

std::vector<std::string> Marks(TFirebirdTestDatabase& ADb) {
  auto conn = ADb.Connect();
  auto ds = conn->Connection().Query("select \"ENDPOINT\" from LOG where \"RESOURCE\" = 'group' order by 1");
  std::vector<std::string> marks;
  for (; !ds->Eof(); ds->Next()) marks.push_back(ds->AsString("ENDPOINT"));
  return marks;
}

// Runs `AWorks` from one thread each so that they form one shared transaction: a first request
// leads a transaction of its own and holds it until every other one has joined the queue, and
// the next transaction then takes them all. Returns their outcomes.
std::vector<TOutcome> RunTogether(TFirebirdTestDatabase& ADb, const std::vector<TCommitGroup::TWork>& AWorks) {
  std::atomic<bool> holding{false};
  std::atomic<size_t> joining{0};
  std::vector<TOutcome> outcomes(AWorks.size(), TOutcome::Failed);
  std::thread holder([&] {
    auto conn = ADb.Connect();
    TCommitGroup::Of(*conn)->Run(*conn, [&](TConnectionObject&) {
      holding = true;
      while (joining.load() < AWorks.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // From joining to queued is a few instructions; this is ample for them.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    });
  });
  std::vector<std::thread> requests;
  for (size_t i = 0; i < AWorks.size(); ++i)
    requests.emplace_back([&, i] {
      while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto conn = ADb.Connect();
      ++joining;
      outcomes[i] = TCommitGroup::Of(*conn)->Run(*conn, AWorks[i]);
    });
  holder.join();
  for (auto& request : requests) request.join();
  return outcomes;
}

}  // namespace

TEST(CommitGroup, WaitingWorksShareOneTransaction) {
  TFirebirdTestDatabase db(false, 32);
  auto conn = db.Connect();
  TCommitGroup* group = TCommitGroup::Of(*conn);
  ASSERT_NE(group, nullptr);
  const uint64_t before = group->Transactions();
  std::vector<TCommitGroup::TWork> works;
  for (int i = 0; i < 10; ++i) works.push_back(Insert("w" + std::to_string(i)));
  EXPECT_EQ(RunTogether(db, works), std::vector<TOutcome>(works.size(), TOutcome::Committed));
  EXPECT_EQ(group->Transactions() - before, 2u);  // the holder's, then one for all ten
  EXPECT_EQ(Marks(db), (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}));
}

// What a work wrote before it declined or failed is undone; the others' works are kept.
TEST(CommitGroup, ADeclinedOrFailingWorkLeavesNothingAndTheOthersCommit) {
  TFirebirdTestDatabase db(false, 32);
  const auto then = [](TCommitGroup::TWork AFirst, std::function<bool(TConnectionObject&)> AThen) {
    return [AFirst, AThen](TConnectionObject& AConnection) { return AFirst(AConnection) && AThen(AConnection); };
  };
  const auto decline = [](TConnectionObject&) { return false; };
  const auto fail = [](TConnectionObject&) -> bool { throw std::runtime_error("refused"); };
  EXPECT_EQ(RunTogether(db, {Insert("a1"), then(Insert("a2"), decline), Insert("a3"), then(Insert("a4"), fail),
                             Insert("a5")}),
            (std::vector<TOutcome>{TOutcome::Committed, TOutcome::Declined, TOutcome::Committed, TOutcome::Failed,
                                   TOutcome::Committed}));
  EXPECT_EQ(Marks(db), (std::vector<std::string>{"a1", "a3", "a5"}));

  // A row that another transaction holds fails the work that meets it at once, without waiting
  // for that transaction (and holding up the others) until the lock times out.
  {
    auto other = db.Connect();
    other->StartTransaction();
    other->Connection().Execute("update LOG set \"ENDPOINT\" = 'held' where \"ENDPOINT\" = 'a3'");
    const auto start = std::chrono::steady_clock::now();
    const auto touch_a3 = [](TConnectionObject& AConnection) {
      AConnection.Connection().Execute("update LOG set \"ENDPOINT\" = 'b' where \"ENDPOINT\" = 'a3'");
      return true;
    };
    EXPECT_EQ(RunTogether(db, {Insert("b1"), then(Insert("b2"), touch_a3), Insert("b3")}),
              (std::vector<TOutcome>{TOutcome::Committed, TOutcome::Failed, TOutcome::Committed}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    other->Rollback();
  }
  EXPECT_EQ(Marks(db), (std::vector<std::string>{"a1", "a3", "a5", "b1", "b3"}));
}

TEST(CommitGroup, ARequestInItsOwnTransactionOrOnAStandAloneConnectionTakesItsOwnWay) {
  TFirebirdTestDatabase db(false, 4);
  auto conn = db.Connect();
  conn->StartTransaction();
  EXPECT_EQ(TCommitGroup::Of(*conn)->Run(*conn, Insert("x")), TOutcome::Failed);
  conn->Rollback();
  EXPECT_TRUE(Marks(db).empty());

  TConnectionObject alone("", db.FileName(), "SYSDBA", "", {});
  EXPECT_EQ(TCommitGroup::Of(alone), nullptr);
}
