// The persistent push queue on a real database: each entry is claimed by one worker only, an
// entry leaves the store only once its delivery has finished, and what a stop interrupted is
// delivered by the next worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "FirebirdTestSupport.h"
#include "KelvoServer.PushDAO.h"
#include "KelvoServer.PushQueue.h"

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
  std::vector<std::function<void()>> unfinished;
  queue.RegisterItemType("done", [&](const std::string&, const std::string& data, std::function<void()> finished) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back("done=" + data);
    finished();
  });
  // Delivery that never finishes, as when the server stops while a send is under way.
  queue.RegisterItemType("stuck", [&](const std::string&, const std::string& data, std::function<void()> finished) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back("stuck=" + data);
    unfinished.push_back(std::move(finished));
  });
  queue.RegisterItemType("broken", [](const std::string&, const std::string&, std::function<void()>) {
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
  next.RegisterItemType("stuck", [&](const std::string&, const std::string&, std::function<void()> finished) {
    ++redelivered;
    finished();
  });
  next.Wake();
  while (Stored() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(redelivered.load(), 1);
  EXPECT_EQ(Stored(), 0);
  next.Stop();
}

}  // namespace
