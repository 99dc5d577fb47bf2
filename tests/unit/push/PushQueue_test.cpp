// The persistent push queue on a real database: each entry is claimed by one worker only, an
// entry leaves the store only once its delivery has finished, and what a stop interrupted is
// delivered by the next worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "FirebirdTestSupport.h"
#include "push/store/KelvoServer.PushDAO.h"
#include "push/store/KelvoServer.PushQueue.h"

namespace {

class PushQueueTest : public TFirebirdSuite {
 protected:
  void SetUp() override {
    TConnectionObject conn;
    TPushDAO(&conn).Reset();
  }
  static int64_t Stored() {
    TConnectionObject conn;
    return conn.Connection().Query("select count(*) as N from NOTIFYQUEUE")->AsLargeInt("N");
  }
  static std::unique_ptr<TDataSet> Select(const std::string& sql) {
    TConnectionObject conn;
    return conn.Connection().Query(sql);
  }
  template <class F>
  static bool WaitUntil(F&& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static void StoreEntries(int count, const std::string& type = "test") {
    TConnectionObject conn;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) messages.push_back(type + "=" + std::to_string(i));
    TPushDAO(&conn).Push(messages);
  }
};

TEST_F(PushQueueTest, TwoWorkersNeverClaimTheSameEntry) {
  StoreEntries(200);
  std::mutex lock;
  std::vector<std::string> taken;
  std::vector<std::thread> workers;
  for (const char* token : {"worker-a", "worker-b"})
    workers.emplace_back([&, token] {
      TConnectionObject conn;
      TPushDAO dao(&conn);
      for (TQueueEntry entry = dao.Claim(token); entry.ID > 0; entry = dao.Claim(token)) {
        {
          std::lock_guard<std::mutex> guard(lock);
          taken.push_back(entry.Message);
        }
        dao.Acknowledge(entry.ID, token);
      }
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(taken.size(), 200u);
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), 200u) << "no entry twice";
  EXPECT_EQ(Stored(), 0);
}

TEST_F(PushQueueTest, ClaimsAreGivenBackOrLapse) {
  StoreEntries(2);
  TConnectionObject conn;
  TPushDAO dao(&conn);
  const TQueueEntry first = dao.Claim("a");
  const TQueueEntry second = dao.Claim("a");
  EXPECT_EQ(first.Message, "test=0");
  EXPECT_EQ(second.Message, "test=1");
  EXPECT_EQ(dao.Claim("b").ID, 0) << "both are held";
  dao.Acknowledge(first.ID, "b");
  EXPECT_EQ(Stored(), 2) << "only the holder removes an entry";
  dao.Release("a");
  EXPECT_EQ(dao.Claim("b").Message, "test=0") << "given back, in order";
  // A claim of a process that stopped without giving it back lapses.
  conn.StartTransaction();
  conn.Connection().Execute("update NOTIFYQUEUE set CLAIMTIME = DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)");
  conn.Commit();
  EXPECT_EQ(dao.Claim("c").Message, "test=0");
  EXPECT_EQ(dao.Claim("c").Message, "test=1");
  std::string message;
  TDBTimestamp time;
  EXPECT_FALSE(dao.Pop(message, time)) << "claimed entries are not popped";
}

TEST_F(PushQueueTest, AnEntryLeavesTheStoreOnlyWhenDelivered) {
  TPushQueue queue;
  std::mutex lock;
  std::vector<std::string> seen;
  std::vector<TPushQueue::TFinished> unfinished;
  queue.RegisterItemType("done", [&](const std::string&, const std::string& data, TPushQueue::TFinished finished) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back("done=" + data);
    finished(std::nullopt);
  });
  // Delivery that never finishes, as when the server stops while a send is under way.
  queue.RegisterItemType("stuck", [&](const std::string&, const std::string& data, TPushQueue::TFinished finished) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back("stuck=" + data);
    unfinished.push_back(std::move(finished));
  });
  queue.RegisterItemType("broken", [](const std::string&, const std::string&, TPushQueue::TFinished) {
    throw std::runtime_error("cannot read the entry");
  });
  StoreEntries(2, "done");  // left by an earlier run: delivered with the first new entry
  queue.Add({{"stuck", "s1"}, {"broken", "b1"}, {"done", "d1"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Stored() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Stored(), 1) << "the unfinished entry stays; the broken one is dropped";
  {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"done=0", "done=1", "done=d1", "stuck=s1"}));
  }
  queue.Stop();  // gives the unfinished entry back

  // The next worker delivers it; the finish of the stopped one no longer removes anything.
  TPushQueue next;
  std::atomic<int> redelivered{0};
  next.RegisterItemType("stuck", [&](const std::string&, const std::string&, TPushQueue::TFinished finished) {
    ++redelivered;
    finished(std::nullopt);
  });
  next.Wake();
  while (Stored() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(redelivered.load(), 1);
  EXPECT_EQ(Stored(), 0);
  next.Stop();
}

// An acknowledge that removes the row between the claim's select and its update makes the row
// not claimable: the worker goes on with the next one, never fails. Many rounds, so that the
// race is met.
TEST_F(PushQueueTest, AnEntryRemovedWhileBeingClaimedIsSkipped) {
  for (int round = 0; round < 200; ++round) {
    TConnectionObject setup;
    TPushDAO(&setup).Reset();
    StoreEntries(60);
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (const char* token : {"worker-a", "worker-b", "worker-c"})
      workers.emplace_back([&, token] {
        try {
          TConnectionObject conn;
          TPushDAO dao(&conn);
          for (TQueueEntry entry = dao.Claim(token); entry.ID > 0; entry = dao.Claim(token)) {
            ++taken;
            dao.Acknowledge(entry.ID, token);
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          failed = true;
        }
      });
    for (auto& worker : workers) worker.join();
    ASSERT_FALSE(failed) << "round " << round;
    ASSERT_EQ(taken.load(), 60) << "round " << round;
  }
}

TEST_F(PushQueueTest, BackOffGrowsUpToItsMaximum) {
  const std::pair<int, int> cases[] = {{0, 2}, {1, 4}, {2, 8}, {4, 32}, {5, 60}, {6, 60}, {1000, 60}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(TPushQueue::RetryDelaySeconds(attempts), delay) << attempts;
}

// A send that failed for a passing reason leaves the entry stored with what is left to deliver,
// due after the back-off; once delivered it goes. An entry older than the maximum age goes as
// expired instead of being tried again.
TEST_F(PushQueueTest, AFailedSendIsTriedAgainUntilDeliveredOrExpired) {
  TPushQueue queue;
  std::mutex lock;
  std::vector<std::string> tries;
  queue.RegisterItemType("flaky", [&](const std::string&, const std::string& data, TPushQueue::TFinished finished) {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      tries.push_back(data);
      count = tries.size();
    }
    // The first two tries fail for device "b" (device "a" got it); the third delivers.
    finished(count < 3 ? std::optional<std::string>("b") : std::nullopt);
  });
  queue.Add("flaky", "a,b");
  ASSERT_TRUE(WaitUntil([&] {
    auto row = Select("select MESSAGE, ATTEMPTS, DATEDIFF(MILLISECOND FROM CURRENT_TIMESTAMP TO RETRYAT) as WAITMS, "
                      "CLAIMTOKEN from NOTIFYQUEUE");
    return !row->IsEmpty() && row->AsString("MESSAGE") == "flaky=b" && row->AsInteger("ATTEMPTS") == 1 &&
           row->IsNull("CLAIMTOKEN") && row->AsLargeInt("WAITMS") > 0 && row->AsLargeInt("WAITMS") <= 2000;
  })) << "the entry waits with what is left";
  ASSERT_TRUE(WaitUntil([&] { return Stored() == 0; }, 30)) << "tried again after the back-off, then delivered";
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(tries, (std::vector<std::string>{"a,b", "b", "b"}));
  }
  queue.Stop();

  // Past the maximum age the entry is given up (and logged) instead of kept.
  TPushQueue old;
  old.SetMaxAge(60);
  std::atomic<int> calls{0};
  old.RegisterItemType("down", [&](const std::string&, const std::string& data, TPushQueue::TFinished finished) {
    ++calls;
    finished(data);
  });
  StoreEntries(1, "down");
  {
    TConnectionObject conn;
    conn.StartTransaction();
    conn.Connection().Execute("update NOTIFYQUEUE set PUSHTIME = DATEADD(-2 MINUTE TO CURRENT_TIMESTAMP)");
    conn.Commit();
  }
  old.Add("down", "young");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Stored() == 1; }));
  EXPECT_EQ(Select("select MESSAGE from NOTIFYQUEUE")->AsString("MESSAGE"), "down=young");
  old.Stop();
}

// A send that takes longer than the claim lapse (a gateway that is down, sends queued before
// it) keeps its claim while its worker lives: another worker never takes the entry over and
// sends it a second time. Once the holder stops renewing (a process killed), the claim lapses.
TEST_F(PushQueueTest, AClaimUnderWayIsRenewedUntilItsHolderStops) {
  constexpr int kLapse = 2;
  std::atomic<int> first_calls{0}, second_calls{0};
  std::mutex lock;
  std::vector<TPushQueue::TFinished> held;
  auto first = std::make_unique<TPushQueue>();
  first->SetClaimLapse(kLapse);
  first->RegisterItemType("slow", [&](const std::string&, const std::string&, TPushQueue::TFinished finished) {
    ++first_calls;
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(std::move(finished));
  });
  TPushQueue second;
  second.SetClaimLapse(kLapse);
  second.RegisterItemType("slow", [&](const std::string&, const std::string&, TPushQueue::TFinished finished) {
    ++second_calls;
    finished(std::nullopt);
  });
  StoreEntries(3, "slow");
  first->Wake();
  ASSERT_TRUE(WaitUntil([&] { return first_calls.load() == 3; }));
  second.Wake();
  // Three lapses long, the other worker looking all the while.
  for (int i = 0; i < 3 * kLapse * 4; ++i) {
    second.Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(second_calls.load(), 0) << "a claim under way was taken over";
  EXPECT_EQ(Stored(), 3);
  // The first send finishes: its entry goes, and the other two are still held.
  {
    std::lock_guard<std::mutex> guard(lock);
    held.front()(std::nullopt);
  }
  ASSERT_TRUE(WaitUntil([&] { return Stored() == 2; }));
  // The holder dies without giving its claims back (its worker and renewals stop, as with
  // kill -9): the claims lapse and the other worker delivers the entries once each.
  first->StopWorker();
  ASSERT_TRUE(WaitUntil([&] {
    second.Wake();
    return Stored() == 0;
  }));
  EXPECT_EQ(second_calls.load(), 2);
  EXPECT_EQ(first_calls.load(), 3);
  second.Stop();
  first.reset();
}

// A worker holds a bounded number of entries claimed; the rest wait in the store until sends
// finish.
TEST_F(PushQueueTest, AWorkerHoldsABoundedNumberOfClaims) {
  TPushQueue queue;
  std::mutex lock;
  std::vector<TPushQueue::TFinished> held;
  queue.RegisterItemType("slow", [&](const std::string&, const std::string&, TPushQueue::TFinished finished) {
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(std::move(finished));
  });
  StoreEntries(TPushQueue::kMaxInFlight * 3, "slow");
  queue.Wake();
  const auto claimed = [] { return Select("select count(*) as N from NOTIFYQUEUE where CLAIMTOKEN is not null")->AsLargeInt("N"); };
  ASSERT_TRUE(WaitUntil([&] { return claimed() == TPushQueue::kMaxInFlight; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(claimed(), TPushQueue::kMaxInFlight) << "no more than the bound";
  EXPECT_EQ(queue.InFlight(), TPushQueue::kMaxInFlight);
  // Finishing the held sends makes room: everything is delivered in the end.
  const auto finish_held = [&] {
    std::vector<TPushQueue::TFinished> now;
    {
      std::lock_guard<std::mutex> guard(lock);
      now.swap(held);
    }
    for (auto& finished : now) finished(std::nullopt);
  };
  ASSERT_TRUE(WaitUntil([&] {
    finish_held();
    return Stored() == 0;
  }));
  EXPECT_EQ(queue.InFlight(), 0);
  queue.Stop();
}

}  // namespace
