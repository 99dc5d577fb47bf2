// Password hashes (MD5 read, Argon2id made and verified, forged column texts refused) and the
// sign-in throttle's counting, with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "identity/store/KelvoServer.PasswordHash.h"
#include "data/access/KelvoServer.Utility.h"
#include "identity/store/KelvoServer.SessionPolicy.h"
#include "identity/store/KelvoServer.SignInThrottle.h"

namespace {

// Builds settings that select Argon2id at the given cost; the defaults, one pass over 8192 KiB,
// keep each of the many hashes these tests make cheap.
TServerPasswords Argon2id(long long ops = 1, long long mem_kib = 8192) {
  TServerPasswords settings;
  settings.FHash = "argon2id";
  settings.FArgon2idOpsLimit = ops;
  settings.FArgon2idMemLimitKiB = mem_kib;
  return settings;
}

}  // namespace

TEST(PasswordHash, MakesAndVerifiesBothMethods) {
  const TServerPasswords md5;
  const auto classic = TPasswordHash::Make("pw", md5);
  // The MD5 hash covers the password followed by its six-character salt, so with a salt of
  // "abc123" the hashed text would be "pwabc123".
  EXPECT_EQ(classic.FHash, TAuthentication::HashMd5("pw" + classic.FSalt));
  EXPECT_EQ(classic.FSalt.size(), 6u);
  const auto modern = TPasswordHash::Make("pw", Argon2id());
  // Argon2id writes its cost and salt into the encoded text itself, which is why FSalt is empty
  // and the prefix carries m=8192, t=1, p=1 from the defaults of Argon2id().
  EXPECT_EQ(modern.FHash.rfind("$argon2id$v=19$m=8192,t=1,p=1$", 0), 0u) << modern.FHash;
  EXPECT_EQ(modern.FSalt, "");
  // Either configuration reads both kinds.
  for (const auto& settings : {md5, Argon2id()}) {
    EXPECT_TRUE(TPasswordHash::Verify("pw", classic.FHash, classic.FSalt, settings));
    EXPECT_FALSE(TPasswordHash::Verify("pw ", classic.FHash, classic.FSalt, settings));
    EXPECT_TRUE(TPasswordHash::Verify("pw", modern.FHash, "", settings));
    EXPECT_FALSE(TPasswordHash::Verify("PW", modern.FHash, "", settings));
  }
  EXPECT_NE(TPasswordHash::Make("pw", Argon2id()).FHash, modern.FHash) << "a fresh salt each time";
}

TEST(PasswordHash, ForgedOrDamagedColumnsMatchNoPassword) {
  const std::string good = TPasswordHash::Make("pw", Argon2id()).FHash;
  const std::string md5 = TAuthentication::HashMd5("pwsalt00");
  // Each entry is a column text that must match no password: a cut or altered MD5 digest, a cut or
  // extended Argon2id text, costs out of range or too large to parse, another parallelism, version
  // or variant, missing parts, an embedded NUL and an over-long body.
  const std::string forged[] = {
      "",
      "not a hash",
      md5.substr(0, 31),
      std::string(md5.begin(), md5.end() - 1) + "G",
      good.substr(0, good.size() - 1),
      good + "A",
      std::string(good).replace(good.find("t=1"), 3, "t=99999999999999999999"),
      "$argon2id$v=19$m=4294967295,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8,t=4294967295,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8192,t=1,p=4$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=16$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=-1,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8192,t=1,p=1",
      "$argon2i$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      std::string("$argon2id$v=19$m=8192,t=1,p=1$\0$x", 34),
      "$argon2id$" + std::string(500, 'A'),
  };
  for (const auto& stored : forged) {
    EXPECT_FALSE(TPasswordHash::Verify("pw", stored, "salt00", Argon2id())) << stored;
    // The empty password is tried as well, so a parse that fell back to matching empty input would
    // also fail here.
    EXPECT_FALSE(TPasswordHash::Verify("", stored, "", Argon2id())) << stored;
  }
  // The untouched MD5 hash still verifies under these settings, so the refusals above come from
  // the damaged texts and not from the configuration.
  EXPECT_TRUE(TPasswordHash::Verify("pw", md5, "salt00", Argon2id()));
}

TEST(PasswordHash, RehashOnlyTowardsTheConfiguredArgon2idCost) {
  const std::string md5 = TAuthentication::HashMd5("pwsalt00");
  const std::string cheap = TPasswordHash::Make("pw", Argon2id(1, 8192)).FHash;
  // Rehashing only moves upward: MD5 settings never ask for it, while under Argon2id settings an
  // MD5 hash does, and so does an Argon2id hash whose passes or memory are below the configured
  // ones.
  EXPECT_FALSE(TPasswordHash::NeedsRehash(md5, TServerPasswords()));
  EXPECT_FALSE(TPasswordHash::NeedsRehash(cheap, TServerPasswords())) << "never back to MD5";
  EXPECT_TRUE(TPasswordHash::NeedsRehash(md5, Argon2id()));
  EXPECT_FALSE(TPasswordHash::NeedsRehash(cheap, Argon2id(1, 8192)));
  EXPECT_TRUE(TPasswordHash::NeedsRehash(cheap, Argon2id(2, 8192)));
  EXPECT_TRUE(TPasswordHash::NeedsRehash(cheap, Argon2id(1, 16384)));
}

// Each Argon2id hash holds its memory while it runs: a burst of sign-ins runs only as many at once
// as the setting allows, and the others wait their turn instead of failing.
TEST(PasswordHash, Argon2idHashesRunAtMostTheConfiguredNumberAtOnce) {
  const std::string stored = TPasswordHash::Make("pw", Argon2id()).FHash;
  for (const int limit : {1, 2, 6}) {
    SCOPED_TRACE(limit);
    TServerPasswords settings = Argon2id();
    settings.FArgon2idConcurrency = limit;
    // Called before the threads start and its value ignored, so the peak read after them covers
    // this limit's run alone.
    TPasswordHash::TakeArgon2idPeak();
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    // Six threads of three verifications each give the eighteen successes checked below; a limit
    // that turned waiting callers into failures would lower that count.
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int n = 0; n < 3; ++n)
          if (TPasswordHash::Verify("pw", stored, "", settings)) ++verified;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified, 18);
    const int peak = TPasswordHash::TakeArgon2idPeak();
    EXPECT_LE(peak, limit);
    // Six threads of eighteen hashes overlap well beyond one when nothing holds them back.
    if (limit == 6) {
      EXPECT_GT(peak, 2);
    }
  }
}

TEST(SessionPolicy, ExpiryAndRenewal) {
  // Stamps are in microseconds: the session started at 1000 s and was last used at 1050 s.
  const TDBTimestamp started{1'000'000'000}, used{1'050'000'000};
  TSessionPolicy policy;
  EXPECT_FALSE(policy.RecordsSessions());
  EXPECT_FALSE(policy.ExpiresAt(started, used));
  policy.FMultiple = true;
  EXPECT_TRUE(policy.RecordsSessions());
  policy = {};
  policy.FLifetimeSeconds = 100;
  // An absolute lifetime counts from the start, 1000 s + 100 s = 1100 s, whatever the last use
  // was.
  EXPECT_EQ(policy.ExpiresAt(started, used)->FMicroseconds, 1'100'000'000);
  EXPECT_FALSE(policy.ShouldRecordUse(used, TDBTimestamp{2'000'000'000})) << "absolute sessions never renew";
  policy.FSliding = true;
  // A sliding lifetime counts from the last use instead: 1050 s + 100 s = 1150 s.
  EXPECT_EQ(policy.ExpiresAt(started, used)->FMicroseconds, 1'150'000'000);
  // A use is written once per twentieth of the lifetime (5 s here).
  EXPECT_FALSE(policy.ShouldRecordUse(used, TDBTimestamp{used.FMicroseconds + 4'999'999}));
  EXPECT_TRUE(policy.ShouldRecordUse(used, TDBTimestamp{used.FMicroseconds + 5'000'000}));
  // At 1200 s with a 100 s lifetime, any session from before 1100 s has expired.
  EXPECT_EQ(policy.ExpiredBefore(TDBTimestamp{1'200'000'000}).FMicroseconds, 1'100'000'000);
}

namespace {

// The settings {3, 5, 10} show up in the tests below as three failures locking a name, five
// locking an address, and a ten-second window and lock.
struct TThrottleTest : ::testing::Test {
  using TClock = TSignInThrottle::TClock;
  TClock::time_point FNow = TClock::time_point{} + std::chrono::hours(1);
  TSignInThrottle FThrottle{TSignInThrottleSettings{3, 5, 10}};

  // One attempt that fails (true) or succeeds; -1 when let through, else the seconds to wait.
  int64_t Attempt(const std::string& user, const std::string& address, bool fails) {
    // Begin returns 0 when the attempt may go ahead and a positive number of seconds to wait
    // otherwise; Finish runs only for an attempt that went ahead, and its third argument is true
    // on success.
    const int64_t wait = FThrottle.Begin(user, address, FNow);
    if (wait > 0) return wait;
    FThrottle.Finish(user, address, !fails, FNow);
    return -1;
  }
};

}  // namespace

TEST_F(TThrottleTest, LocksAKeyForAWindowAfterItsFailures) {
  // Keys join tenant and name, so three failures from three different addresses still add up on
  // "t\nann" and lock it.
  EXPECT_EQ(Attempt("t\nann", "10.0.0.1", true), -1);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.1", true), -1);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.1", false), -1);  // a success clears the name's count
  EXPECT_EQ(Attempt("t\nann", "10.0.0.1", true), -1);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.2", true), -1);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.3", true), -1);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.4", false), 10) << "locked, whichever address and password";
  EXPECT_EQ(Attempt("u\nann", "10.0.0.4", false), -1) << "the same name of another tenant is another key";
  FNow += std::chrono::milliseconds(9500);
  // 9.5 s into the 10 s lock, 0.5 s remain and the reported wait is 1: the seconds are rounded up.
  EXPECT_EQ(Attempt("t\nann", "10.0.0.4", false), 1);
  FNow += std::chrono::milliseconds(500);
  EXPECT_EQ(Attempt("t\nann", "10.0.0.4", true), -1) << "the window is over: counting starts again";
  EXPECT_EQ(Attempt("t\nann", "10.0.0.4", true), -1);
}

TEST_F(TThrottleTest, ALockOutLastsAWindowFromTheFailureThatLockedIt) {
  // Two failures at once, the third late in the window: the lock starts with the third.
  EXPECT_EQ(Attempt("t\nann", "", true), -1);
  EXPECT_EQ(Attempt("t\nann", "", true), -1);
  FNow += std::chrono::seconds(8);
  EXPECT_EQ(Attempt("t\nann", "", true), -1);
  FNow += std::chrono::seconds(3);  // the first failure's window is over, the lock is not
  EXPECT_EQ(Attempt("t\nann", "", false), 7);
  FNow += std::chrono::milliseconds(6500);
  EXPECT_EQ(Attempt("t\nann", "", false), 1);
  FNow += std::chrono::milliseconds(500);
  EXPECT_EQ(Attempt("t\nann", "", false), -1) << "a whole window after the locking failure";
}

TEST_F(TThrottleTest, NamesAndTenantsCountAsTheLookupMatchesThem) {
  // The database compares padded text: trailing blanks name the same user and tenant.
  const std::string key = TSignInThrottle::UserKey("T1", "victim", 100);
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"T1", "victim "}, {"T1", "victim      "}, {"T1 ", "victim"}, {"T1  ", "victim   "}})
    EXPECT_EQ(TSignInThrottle::UserKey(tenant, name, 100), key) << '[' << tenant << "][" << name << ']';
  // What the lookup tells apart stays apart: leading blanks, other blanks, case, other tenants.
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"T1", " victim"}, {"T1", "victim\t"}, {"T1", "Victim"}, {"T2", "victim"}, {"T", "1\nvictim"}})
    EXPECT_NE(TSignInThrottle::UserKey(tenant, name, 100), key) << '[' << tenant << "][" << name << ']';
  // After the trailing blanks go, the name is cut to the given length, here 50 letters down to 10.
  EXPECT_EQ(TSignInThrottle::UserKey("T1", std::string(50, 'a') + "  ", 10), "T1\n" + std::string(10, 'a'));
  // Spread over the spellings, the failures still lock the one name.
  for (const char* name : {"victim", "victim ", "victim  "})
    EXPECT_EQ(Attempt(TSignInThrottle::UserKey("T1 ", name, 100), "", true), -1) << name;
  EXPECT_EQ(Attempt(TSignInThrottle::UserKey("T1", "victim   ", 100), "", false), 10);
}

TEST_F(TThrottleTest, AnAddressCountsEveryNameAndASuccessDoesNotClearIt) {
  // Four failures of different names from one address, a success, then a fifth failure reach the
  // address limit of five; the success did not lower the count, so even a right password is held
  // back.
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(Attempt(name, "10.0.0.9", true), -1);
  EXPECT_EQ(Attempt("mine", "10.0.0.9", false), -1);
  EXPECT_EQ(Attempt("e", "10.0.0.9", true), -1);
  EXPECT_EQ(Attempt("mine", "10.0.0.9", false), 10);
  EXPECT_EQ(Attempt("mine", "", false), -1) << "no address, no address limit";
  // Failures that lie a window apart never add up.
  for (int i = 0; i < 6; ++i) {
    FNow += std::chrono::seconds(10);
    EXPECT_EQ(Attempt("f", "10.0.0.10", true), -1) << i;
  }
}

TEST_F(TThrottleTest, AttemptsUnderWayCountAndPausesGrow) {
  // An attempt counts from Begin until Finish or Cancel, so three open attempts already fill the
  // name's limit of three.
  ASSERT_EQ(FThrottle.Begin("ann", "", FNow), 0);
  ASSERT_EQ(FThrottle.Begin("ann", "", FNow), 0);
  ASSERT_EQ(FThrottle.Begin("ann", "", FNow), 0);
  EXPECT_EQ(FThrottle.Begin("ann", "", FNow), 1) << "three guesses under way use up the limit";
  // The returned pause grows with the failures in the window: 0 after the first, 250 after the
  // second, 500 after the third.
  EXPECT_EQ(FThrottle.Finish("ann", "", false, FNow).count(), 0);
  EXPECT_EQ(FThrottle.Finish("ann", "", false, FNow).count(), 250);
  // The third open attempt ends without a failure, which leaves room for one more attempt; that
  // attempt's failure is the third and locks the name.
  FThrottle.Cancel("ann", "");  // a server failure counts for nothing
  EXPECT_EQ(FThrottle.Begin("ann", "", FNow), 0);
  EXPECT_EQ(FThrottle.Finish("ann", "", false, FNow).count(), 500);
  EXPECT_EQ(FThrottle.Begin("ann", "", FNow), 10);
  {
    // Default-built settings turn the throttle off, so every attempt is let through.
    TSignInThrottle off{TSignInThrottleSettings{}};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(off.Begin("ann", "x", FNow), 0);
  }
}

TEST_F(TThrottleTest, KeysAreBoundedButLocksAreKept) {
  ASSERT_EQ(Attempt("locked", "", true), -1);
  ASSERT_EQ(Attempt("locked", "", true), -1);
  ASSERT_EQ(Attempt("locked", "", true), -1);
  // Fills more distinct keys than kMaxKeys with failures after the name is locked; the lock still
  // holds, so keeping within the bound does not drop a locked key.
  for (size_t i = 0; i < TSignInThrottle::kMaxKeys + 10; ++i) Attempt("spray" + std::to_string(i), "", true);
  EXPECT_GT(Attempt("locked", "", false), 0);
}
