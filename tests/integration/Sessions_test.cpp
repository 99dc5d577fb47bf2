// Sessions that expire, several sessions per user, Argon2id password hashes and sign-in
// throttling, through the real Apache on a fresh database.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;
using TSteady = std::chrono::steady_clock;

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

long MeStatus(const TS& server, const std::string& token) {
  return server.Send("GET", "/users/me", "", {TS::Token(token)}).FStatus;
}

TS::TOptions WithIni(const std::string& ini) {
  TS::TOptions options;
  options.FExtraIni = ini;
  return options;
}

std::string Argon2idHash(const std::string& password) {
  EXPECT_GE(sodium_init(), 0);
  char text[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str_alg(text, password.data(), password.size(), 1, 8192 * 1024, crypto_pwhash_ALG_ARGON2ID13), 0);
  return text;
}

// A user as a server of an earlier version (or a forger with write access to the column) left
// him: stored hash, salt and session token as given, in the first tenant.
void InsertUser(const std::string& file, int uid, const std::string& name, const std::string& hash,
                const std::string& salt, const std::string& session = "") {
  ExecuteOnDatabase(file,
                    "insert into USERS (UID, USERID, USERNAME, HPASSWORD, SALT, SESSIONID, CREATOR, CREATED, "
                    "LASTMODIFIED, TID) values (:uid, :id, :name, :hash, :salt, :session, 'setup', "
                    "'2020-01-02 03:04:05', '2020-01-02 03:04:05', (select min(TID) from TENANTS))",
                    {{"uid", TDBScalar(int32_t{uid})},
                     {"id", TDBScalar("00000000-0000-0000-0000-" + std::string(12 - std::to_string(uid).size(), '0') +
                                      std::to_string(uid))},
                     {"name", TDBScalar(name)},
                     {"hash", hash.empty() ? TDBScalar(TDBNull{}) : TDBScalar(hash)},
                     {"salt", TDBScalar(salt)},
                     {"session", TDBScalar(session)}});
}

std::string LoginBody(const std::string& name, const std::string& password) {
  return "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifetime

TEST(ApacheSessions, ATokenIsRefusedOnceItsLifetimeHasPassedEvenFromTheCache) {
  TS::TOptions options = WithIni("[Server.Sessions]\nLifetime=2\n");
  // Signed in before sessions had a lifetime: its age is unknown, so it counts as expired.
  options.FBeforeStart = [](const std::string& run_dir) {
    InsertUser(run_dir + "/kelvoserver.tvl", 900, "old", "", "", "legacy-token");
  };
  TS server(options);
  EXPECT_EQ(MeStatus(server, "legacy-token"), 401);

  const auto ann = server.Signup("ann", "pw");
  const auto signed_in = TSteady::now();
  ASSERT_EQ(MeStatus(server, ann.FToken), 200);
  // Asked every 100 ms, the token is kept in the per-process cache for up to a second at a time;
  // an entry must still end with the session.
  bool refused = false;
  while (!refused && TSteady::now() < signed_in + std::chrono::seconds(6)) {
    const auto asked = TSteady::now();
    const long status = MeStatus(server, ann.FToken);
    if (asked >= signed_in + std::chrono::milliseconds(2300)) {
      EXPECT_EQ(status, 401) << "still accepted " << std::chrono::duration_cast<std::chrono::milliseconds>(asked - signed_in).count() << " ms after sign-in";
      refused = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(refused);
  // An expired token signs nobody out and reads nothing; a new sign-in works.
  EXPECT_EQ(Describe(server.Send("POST", "/users/logout", "", {TS::Token(ann.FToken)})), "401 {\"error\":\"Error\",\"description\":\"The session token in the X-Vantrel-Session-Token header is unknown, or its session has ended or expired: log in again.\"}");
  const std::string token = server.Login("ann", "pw");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(MeStatus(server, token), 200);
}

TEST(ApacheSessions, ASlidingSessionLivesWhileUsedAndEndsWhenIdle) {
  struct TCase {
    bool FSliding;
    bool FValidAfterUse;
  };
  for (const TCase c : {TCase{true, true}, TCase{false, false}}) {
    TS server(WithIni(std::string("[Server.Sessions]\nLifetime=4\nSliding=") + (c.FSliding ? "true" : "false") + "\n"));
    const auto ann = server.Signup("ann", "pw");
    // Used every half second for longer than the lifetime.
    const auto start = TSteady::now();
    long last = 0;
    while (TSteady::now() < start + std::chrono::milliseconds(6000)) {
      last = MeStatus(server, ann.FToken);
      if (c.FSliding) {
        ASSERT_EQ(last, 200) << "a used sliding session expired";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(last == 200, c.FValidAfterUse) << "sliding " << c.FSliding;
    // Left alone, it ends. Asking would be a use that renews it: wait past the lifetime instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(MeStatus(server, ann.FToken), 401) << "sliding " << c.FSliding;
  }
}

// ---------------------------------------------------------------------------------------------
// Several sessions per user

TEST(ApacheSessions, SeveralSessionsEndOneByOneOrAllAtOnce) {
  TS::TOptions options = WithIni("[Server.Sessions]\nMultiple=true\nMaxPerUser=3\n");
  // A token from before several sessions were allowed stays valid (no lifetime is set).
  options.FBeforeStart = [](const std::string& run_dir) {
    const std::string file = run_dir + "/kelvoserver.tvl";
    InsertUser(file, 900, "old", Md5Hex("pwabcdef"), "abcdef", "legacy-token");
  };
  TS server(options);
  EXPECT_EQ(MeStatus(server, "legacy-token"), 200);
  const std::string old_second = server.Login("old", "pw");
  EXPECT_EQ(MeStatus(server, "legacy-token"), 200) << "a sign-in adds a session";
  EXPECT_EQ(MeStatus(server, old_second), 200);

  const auto ann = server.Signup("ann", "pw");
  const auto bob = server.Signup("bob", "pw");
  std::vector<std::string> tokens = {ann.FToken};
  for (int i = 0; i < 3; ++i) tokens.push_back(server.Login("ann", "pw"));
  // At most three at once: the fourth sign-in ended the oldest session.
  EXPECT_EQ(MeStatus(server, tokens[0]), 401);
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(MeStatus(server, tokens[i]), 200) << i;

  // Logout ends only the session it is sent with.
  EXPECT_EQ(Describe(server.Send("POST", "/users/logout", "", {TS::Token(tokens[2])})), "200 ");
  EXPECT_EQ(MeStatus(server, tokens[2]), 401);
  EXPECT_EQ(MeStatus(server, tokens[1]), 200);
  EXPECT_EQ(MeStatus(server, tokens[3]), 200);

  // Everywhere ends the rest at once, and nobody else's.
  EXPECT_EQ(Describe(server.Send("POST", "/users/logout/everywhere", "", {TS::Token(tokens[1])})), "200 ");
  EXPECT_EQ(MeStatus(server, tokens[1]), 401);
  EXPECT_EQ(MeStatus(server, tokens[3]), 401);
  EXPECT_EQ(MeStatus(server, bob.FToken), 200);
  EXPECT_EQ(server.Send("POST", "/users/logout/everywhere", "", {TS::Token(tokens[3])}).FStatus, 401);
  EXPECT_EQ(server.Send("POST", "/users/logout/everywhere").FStatus, 401);
  EXPECT_EQ(MeStatus(server, server.Login("ann", "pw")), 200);

  // A deleted user's sessions end with him.
  EXPECT_EQ(server.Send("DELETE", "/users/" + bob.FId, "", {TS::Master()}).FStatus, 204);
  EXPECT_EQ(MeStatus(server, bob.FToken), 401);
  auto rows = server.SelectAfterStop(
      "select count(*) as N from USERSESSIONS S join USERS U on U.UID = S.UID where U.USERNAME = 'bob'");
  EXPECT_EQ(rows->AsInteger("N"), 0);
}

// Sign-ins that arrive together are written together; each still gets a session of its own, of
// its own user, and a wrong password among them gets none.
TEST(ApacheSessions, SignInsArrivingTogetherEachGetTheirOwnSession) {
  TS server(WithIni("[Server.Sessions]\nMultiple=true\nMaxPerUser=20\n"));
  const std::vector<std::string> names = {"ann", "bob", "cat"};
  std::map<std::string, std::string> ids;
  for (const auto& name : names) ids[name] = server.Signup(name, "pw").FId;
  constexpr int kPerUser = 8;
  struct TSignIn {
    std::string FName, FPassword;
    long FStatus = 0;
    std::string FToken;
  };
  std::vector<TSignIn> sign_ins;
  for (int i = 0; i < kPerUser; ++i)
    for (const auto& name : names) sign_ins.push_back({name, i == 3 && name == "bob" ? "wrong" : "pw", 0, ""});
  std::atomic<size_t> ready{0};
  std::vector<std::thread> clients;
  for (auto& sign_in : sign_ins)
    clients.emplace_back([&] {
      ++ready;
      while (ready.load() < sign_ins.size()) std::this_thread::yield();
      const auto reply = server.Send("POST", "/users/login",
                                     "{\"username\":\"" + sign_in.FName + "\",\"password\":\"" + sign_in.FPassword + "\"}");
      sign_in.FStatus = reply.FStatus;
      if (reply.FStatus == 201) sign_in.FToken = TS::Member(reply.FBody, "sessionToken");
    });
  for (auto& client : clients) client.join();
  std::set<std::string> tokens;
  for (const auto& sign_in : sign_ins) {
    if (sign_in.FPassword != "pw") {
      EXPECT_EQ(sign_in.FStatus, 401);
      continue;
    }
    ASSERT_EQ(sign_in.FStatus, 201) << sign_in.FName;
    tokens.insert(sign_in.FToken);
    const auto me = server.Send("GET", "/users/me", "", {TS::Token(sign_in.FToken)});
    ASSERT_EQ(me.FStatus, 200) << sign_in.FName;
    EXPECT_EQ(TS::Member(me.FBody, "_id"), ids[sign_in.FName]);
  }
  EXPECT_EQ(tokens.size(), sign_ins.size() - 1);
  // Each user's sign-up and sign-ins, each one row.
  auto rows = server.SelectAfterStop(
      "select U.USERNAME, count(*) as N from USERSESSIONS S join USERS U on U.UID = S.UID group by 1 order by 1");
  for (const auto& name : names) {
    ASSERT_FALSE(rows->Eof());
    EXPECT_EQ(rows->AsString("USERNAME"), name);
    EXPECT_EQ(rows->AsInteger("N"), 1 + kPerUser - (name == "bob" ? 1 : 0)) << name;
    rows->Next();
  }
}

TEST(ApacheSessions, WithOneTokenPerUserEverywhereEndsThatToken) {
  TS server;
  const auto ann = server.Signup("ann", "pw");
  const std::string token = server.Login("ann", "pw");
  EXPECT_EQ(MeStatus(server, ann.FToken), 401) << "a sign-in replaces the one token";
  EXPECT_EQ(Describe(server.Send("POST", "/users/logout/everywhere", "", {TS::Token(token)})), "200 ");
  EXPECT_EQ(MeStatus(server, token), 401);
}

// ---------------------------------------------------------------------------------------------
// Password hashes

TEST(ApacheSessions, SignInRewritesAnMd5HashAsArgon2idAndRefusesForgedHashes) {
  TS::TOptions options = WithIni("[Server.Passwords]\nHash=Argon2id\n");
  options.FBeforeStart = [](const std::string& run_dir) {
    const std::string file = run_dir + "/kelvoserver.tvl";
    InsertUser(file, 901, "old", Md5Hex("pw1abcdef"), "abcdef");
    InsertUser(file, 902, "upper", Md5Hex("pw1abcdef").substr(0, 31) + "X", "abcdef");
    InsertUser(file, 903, "huge-memory", "$argon2id$v=19$m=4294967295,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA", "");
    InsertUser(file, 904, "huge-passes", "$argon2id$v=19$m=8,t=4294967295,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA", "");
    InsertUser(file, 905, "argon2i", "$argon2i$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA", "");
    InsertUser(file, 906, "no-hash", "", "");
    InsertUser(file, 907, "truncated", Argon2idHash("pw1").substr(0, 60), "");
  };
  TS server(options);
  struct TCase {
    std::string FName, FPassword;
    long FStatus;
  };
  const TCase refused[] = {
      {"old", "wrong", 401},       {"old", std::string(1 << 20, 'p'), 401}, {"upper", "pw1", 401},
      {"huge-memory", "pw1", 401}, {"huge-passes", "pw1", 401},              {"argon2i", "pw1", 401},
      {"no-hash", "", 401},        {"truncated", "pw1", 401},
  };
  for (const auto& c : refused)
    EXPECT_EQ(server.Send("POST", "/users/login", LoginBody(c.FName, c.FPassword)).FStatus, c.FStatus) << c.FName;

  ASSERT_FALSE(server.Login("old", "pw1").empty());
  // Read back from the rewritten hash.
  EXPECT_FALSE(server.Login("old", "pw1").empty());
  EXPECT_TRUE(server.Login("old", "pw2").empty());
  const auto bob = server.Signup("bob", std::string(100000, 'b'));
  EXPECT_FALSE(server.Login("bob", std::string(100000, 'b')).empty());
  EXPECT_TRUE(server.Login("bob", std::string(99999, 'b')).empty());

  auto rows = server.SelectAfterStop("select USERNAME, HPASSWORD, SALT, LASTMODIFIED from USERS order by UID");
  std::map<std::string, std::pair<std::string, std::string>> stored;
  std::map<std::string, TDBTimestamp> modified;
  for (rows->First(); !rows->Eof(); rows->Next()) {
    stored[rows->AsString("USERNAME")] = {rows->IsNull("HPASSWORD") ? "" : rows->AsString("HPASSWORD"), rows->AsString("SALT")};
    modified[rows->AsString("USERNAME")] = rows->AsDateTime("LASTMODIFIED");
  }
  // The rewrite is no change of the user: his modification time is the one he was stored with.
  EXPECT_EQ(modified["old"], modified["upper"]);
  const std::string rewritten = stored["old"].first;
  EXPECT_EQ(rewritten.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << rewritten;
  EXPECT_EQ(stored["old"].second, "");
  EXPECT_EQ(crypto_pwhash_str_verify(rewritten.c_str(), "pw1", 3), 0);
  EXPECT_NE(crypto_pwhash_str_verify(rewritten.c_str(), "pw2", 3), 0);
  EXPECT_EQ(stored["bob"].first.rfind("$argon2id$", 0), 0u);
  // Refused hashes stay as they were.
  EXPECT_EQ(stored["upper"].first, Md5Hex("pw1abcdef").substr(0, 31) + "X");
  EXPECT_EQ(stored["huge-memory"].first.rfind("$argon2id$v=19$m=4294967295,", 0), 0u);
}

TEST(ApacheSessions, AnMd5ServerStillReadsArgon2idHashesAndKeepsThem) {
  const std::string modern = Argon2idHash("pw");
  TS::TOptions options;
  options.FBeforeStart = [&](const std::string& run_dir) {
    const std::string file = run_dir + "/kelvoserver.tvl";
    InsertUser(file, 901, "modern", modern, "");
    InsertUser(file, 902, "classic", Md5Hex("pwabcdef"), "abcdef");
  };
  TS server(options);
  EXPECT_FALSE(server.Login("modern", "pw").empty());
  EXPECT_TRUE(server.Login("modern", "PW").empty());
  EXPECT_FALSE(server.Login("classic", "pw").empty());
  auto rows = server.SelectAfterStop("select USERNAME, HPASSWORD from USERS order by UID");
  EXPECT_EQ(rows->AsString("HPASSWORD"), modern);
  rows->Next();
  EXPECT_EQ(rows->AsString("HPASSWORD"), Md5Hex("pwabcdef"));
}

// ---------------------------------------------------------------------------------------------
// Throttling

TEST(ApacheSessions, FailedSignInsAreThrottledPerUserNameAndPerAddress) {
  // Failures are answered later and later (up to 2 s): the window must outlast the pauses.
  TS server(WithIni("[Server.SignInThrottle]\nMaxFailuresPerUser=3\nMaxFailuresPerAddress=6\nWindow=6\n"));
  server.Signup("ann", "pw");
  server.Signup("bob", "pw");
  server.Signup("cid", "pw");
  auto login = [&](const std::string& name, const std::string& password) {
    return server.Send("POST", "/users/login", LoginBody(name, password));
  };
  // A success clears the user name's count.
  EXPECT_EQ(login("ann", "x").FStatus, 401);
  EXPECT_EQ(login("ann", "x").FStatus, 401);
  EXPECT_EQ(login("ann", "pw").FStatus, 201);
  EXPECT_EQ(login("ann", "x").FStatus, 401);
  EXPECT_EQ(login("ann", "x").FStatus, 401);
  EXPECT_EQ(login("ann", "x").FStatus, 401);
  // Three failures in a row: refused for the window, the right password included.
  const auto locked = login("ann", "pw");
  EXPECT_EQ(Describe(locked).substr(0, 4), "429 ") << Describe(locked);
  const std::string retry = locked.Header("Retry-After");
  EXPECT_TRUE(retry >= "1" && retry <= "6" && retry.size() == 1) << retry;
  EXPECT_EQ(locked.FBody, "{\"error\":\"Error\",\"description\":\"Too many failed sign-ins. Try again in " + retry +
                              " seconds.\"}");
  // The lookup ignores trailing blanks, and so does the count: no spelling escapes the lock.
  for (const char* spelling : {"ann ", "ann    "}) EXPECT_EQ(login(spelling, "pw").FStatus, 429) << '[' << spelling << ']';
  // Another name from the same address goes on: the address has 5 failures of 6.
  EXPECT_EQ(login("bob", "pw").FStatus, 201);
  EXPECT_EQ(login("nobody", "pw").FStatus, 404);  // unknown names count as failures too
  EXPECT_EQ(login("cid", "pw").FStatus, 429) << "the address is locked now";

  // After the window every name signs in again.
  const auto deadline = TSteady::now() + std::chrono::seconds(10);
  long status = 0;
  while (TSteady::now() < deadline && (status = login("ann", "pw").FStatus) == 429)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(login("cid", "pw").FStatus, 201);
}

TEST(ApacheSessions, ManyConnectionsAtOnceGetNoMoreGuessesThanOne) {
  TS server(WithIni("[Server.SignInThrottle]\nMaxFailuresPerUser=3\nWindow=60\n"));
  server.Signup("ann", "pw");
  std::vector<std::thread> threads;
  std::vector<long> statuses(24);
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = server.Send("POST", "/users/login", LoginBody("ann", "guess" + std::to_string(i))).FStatus; });
  for (auto& t : threads) t.join();
  std::multiset<long> seen(statuses.begin(), statuses.end());
  EXPECT_LE(seen.count(401), 3u);
  EXPECT_EQ(seen.count(401) + seen.count(429), statuses.size());
  EXPECT_EQ(server.Send("POST", "/users/login", LoginBody("ann", "pw")).FStatus, 429);
}

// ---------------------------------------------------------------------------------------------
// Tenants

TEST(ApacheSessions, SessionsAndThrottlingStayInTheirTenant) {
  TS::TOptions options = WithIni(
      "[Server.Sessions]\nLifetime=600\nMultiple=true\n[Server.SignInThrottle]\nMaxFailuresPerUser=2\nWindow=60\n");
  options.FMultiTenant = true;
  options.FTenants = {{"TENANT-A", "secret-a", "A"}, {"TENANT-B", "secret-b", "B"}};
  TS server(options);
  const auto a = server.TenantHeadersOf(0), b = server.TenantHeadersOf(1);
  auto with = [](std::vector<std::string> headers, const std::string& token) {
    headers.push_back(TS::Token(token));
    return headers;
  };
  const auto ann_a = server.Signup("ann", "pw", 0);
  const auto ann_b = server.Signup("ann", "pw", 1);
  // A token is a session of its own tenant only.
  EXPECT_EQ(server.Send("GET", "/users/me", "", with(a, ann_a.FToken)).FStatus, 200);
  EXPECT_EQ(server.Send("GET", "/users/me", "", with(b, ann_a.FToken)).FStatus, 401);
  // Ending every session of ann in A leaves ann of B signed in.
  EXPECT_EQ(server.Send("POST", "/users/logout/everywhere", "", with(a, ann_a.FToken)).FStatus, 200);
  EXPECT_EQ(server.Send("GET", "/users/me", "", with(a, ann_a.FToken)).FStatus, 401);
  EXPECT_EQ(server.Send("GET", "/users/me", "", with(b, ann_b.FToken)).FStatus, 200);
  // Guessing at ann of A locks ann of A only.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(server.Send("POST", "/users/login", LoginBody("ann", "x"), a).FStatus, 401);
  EXPECT_EQ(server.Send("POST", "/users/login", LoginBody("ann", "pw"), a).FStatus, 429);
  EXPECT_EQ(server.Send("POST", "/users/login", LoginBody("ann", "pw"), b).FStatus, 201);
}
