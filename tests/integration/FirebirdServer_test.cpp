// Two Apache instances on one private Firebird server on loopback: what one process writes, the
// other sees; sessions and analytics hold across processes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "data/access/KelvoData.Firebird.h"
#include "FirebirdServerProcess.h"
#include "KelvoServerTestSupport.h"

namespace {

THttpReply Send(TApacheServer& apache, const std::string& method, const std::string& path, const std::string& body,
                const std::string& token = {}) {
  THttpRequest request;
  request.FMethod = method;
  request.FUrl = apache.Url(path);
  if (!body.empty()) request.FHeaders.push_back("Content-Type: application/json");
  if (!token.empty()) request.FHeaders.push_back("X-Vantrel-Session-Token: " + token);
  request.FBody = body;
  return HttpExchange(request);
}

// A private Firebird server holding the server's database, and two Apache instances on it.
struct TTwoInstances {
  TFirebirdServer FDatabase;
  bool FReady = Listening(FDatabase.Port()) && FDatabase.CreateKelvoDatabase() == 0;
  TApacheServer FA{FDatabase.DataSection(), 16};
  TApacheServer FB{FDatabase.DataSection(), 16};
};

}  // namespace

TEST(FirebirdServer, TwoApacheInstancesShareUsersSessionsAndAnalytics) {
  TTwoInstances servers;
  ASSERT_TRUE(servers.FReady);
  TFirebirdServer& database = servers.FDatabase;
  TApacheServer& a = servers.FA;
  TApacheServer& b = servers.FB;

  const auto signup = Send(a, "POST", "/users/signup", "{\"username\":\"ann\",\"password\":\"pw\"}");
  ASSERT_EQ(signup.FStatus, 200) << signup.FBody;
  // Signed up on one, signed in on the other; the session made there works on the first.
  const auto login = Send(b, "POST", "/users/login", "{\"username\":\"ann\",\"password\":\"pw\"}");
  ASSERT_EQ(login.FStatus, 201) << login.FBody;
  const std::string token = TKelvoTestServer::Member(login.FBody, "sessionToken");
  EXPECT_EQ(TKelvoTestServer::Member(Send(a, "GET", "/users/me", "", token).FBody, "username"), "ann");
  EXPECT_EQ(Send(b, "GET", "/users/me", "", token).FStatus, 200);

  // Signed out on the first: the other refuses the token within its one-second session memory.
  ASSERT_EQ(Send(a, "POST", "/users/logout", "", token).FStatus, 200);
  EXPECT_EQ(Send(a, "GET", "/users/me", "", token).FStatus, 401);
  long status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 40 && status != 401; ++attempt) {
    status = Send(b, "GET", "/users/me", "", token).FStatus;
    if (status != 401) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Every analytics row of both instances is stored.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(HttpGet(a.Url("/version")).FStatus, 200);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(HttpGet(b.Url("/version")).FStatus, 200);
  a.Stop();
  b.Stop();
  TFBConnection connection(database.ConnectParams());
  connection.Open();
  EXPECT_EQ(connection.Query("select count(*) as N from LOG where RESOURCE = 'Version'")->AsInteger("N"), 50);
}

// Sign-ins of one process share a transaction that does not wait for rows; when the other
// instance holds the user's row, a sign-in leaves it for a transaction of its own. Every sign-in
// still succeeds, and the token stored last is the one that works everywhere.
TEST(FirebirdServer, TwoInstancesSigningInOneUserAtOnceAllSucceed) {
  TTwoInstances servers;
  ASSERT_TRUE(servers.FReady);
  TFirebirdServer& database = servers.FDatabase;
  TApacheServer& a = servers.FA;
  TApacheServer& b = servers.FB;
  ASSERT_EQ(Send(a, "POST", "/users/signup", "{\"username\":\"busy\",\"password\":\"pw\"}").FStatus, 200);
  constexpr int kPerInstance = 12;
  std::vector<long> statuses(2 * kPerInstance);
  std::vector<std::string> tokens(2 * kPerInstance);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kPerInstance; ++i)
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2 * kPerInstance) std::this_thread::yield();
      const auto reply = Send(i % 2 ? b : a, "POST", "/users/login", "{\"username\":\"busy\",\"password\":\"pw\"}");
      statuses[i] = reply.FStatus;
      tokens[i] = TKelvoTestServer::Member(reply.FBody, "sessionToken");
    });
  for (auto& client : clients) client.join();
  for (int i = 0; i < 2 * kPerInstance; ++i) EXPECT_EQ(statuses[i], 201) << i;
  // Past the instances' one-second session memory, exactly one token is the user's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<std::string> valid;
  for (const auto& token : tokens)
    if (Send(a, "GET", "/users/me", "", token).FStatus == 200) valid.push_back(token);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(Send(b, "GET", "/users/me", "", valid[0]).FStatus, 200);
  a.Stop();
  b.Stop();
  TFBConnection connection(database.ConnectParams());
  connection.Open();
  EXPECT_EQ(connection.Query("select SESSIONID from USERS where USERNAME = 'busy'")->AsString("SESSIONID"), valid[0]);
}

namespace {

// A client that sends `request` and keeps the connection open; returns the socket.
int SendAndKeepOpen(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes `fd` so that the peer sees a reset, as a client that gives up with unread data does.
void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// What arrives on `fd` until the peer closes it or `limit` passes.
std::string ReadUntilClosed(int fd, std::chrono::seconds limit) {
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

// A request waiting to change a row that another transaction holds keeps its slot until the
// lock time-out (10 s). When its client gives up (its connection is reset), the wait is stopped
// and the slot serves others; the Apache error log says so in one line for many such requests.
// A client that only shuts its sending side, as `nc -N` and some proxies do, still waits for its
// reply and gets it.
TEST(FirebirdServer, AClientThatGivesUpFreesItsRequestSlotOneThatHalfClosesGetsItsReply) {
  TFirebirdServer database;
  ASSERT_TRUE(Listening(database.Port()));
  ASSERT_EQ(database.CreateKelvoDatabase(), 0);
  TApacheServer apache(database.DataSection() + "[Server.Limits]\nMaxConnections=1\n", 8);
  ASSERT_EQ(Send(apache, "POST", "/users/signup", "{\"username\":\"ann\",\"password\":\"pw\"}").FStatus, 200);
  const auto login = Send(apache, "POST", "/users/login", "{\"username\":\"ann\",\"password\":\"pw\"}");
  ASSERT_EQ(login.FStatus, 201) << login.FBody;
  const std::string token = TKelvoTestServer::Member(login.FBody, "sessionToken");
  const std::string id = TKelvoTestServer::Member(login.FBody, "_id");
  const auto change = [&](const std::string& city) {
    const std::string body = R"({"city":")" + city + R"("})";
    return SendAndKeepOpen(apache.Port(), "PUT /users/" + id + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                          "X-Vantrel-Session-Token: " + token + "\r\n"
                                          "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto slot_freed_within = [&](std::chrono::seconds limit) {
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < limit) {
      if (HttpGet(apache.Url("/version")).FStatus == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  TFBConnection holder(database.ConnectParams());
  holder.Open();
  holder.StartTransaction();
  holder.Execute("update USERS set ISACTIVE = ISACTIVE where USERNAME = 'ann'");

  // Three clients in turn give up on a waiting change: each frees the slot at once.
  for (int i = 0; i < 3; ++i) {
    const int client = change("Oslo");
    ASSERT_GE(client, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(HttpGet(apache.Url("/version")).FStatus, 503) << "the waiting request holds the only slot";
    Reset(client);
    EXPECT_TRUE(slot_freed_within(std::chrono::seconds(2)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = apache.ErrorLog();
  size_t lines = 0;
  for (auto at = log.find("stopped because the client closed"); at != std::string::npos;
       at = log.find("stopped because the client closed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(log.find("request failed"), std::string::npos) << log;

  // A half-closed client keeps its request: the slot stays taken until the row is free, then
  // the change is made and the reply arrives.
  const int patient = change("Bergen");
  ASSERT_GE(patient, 0);
  ASSERT_EQ(::shutdown(patient, SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(HttpGet(apache.Url("/version")).FStatus, 503) << "the half-closed client's request still runs";
  holder.Rollback();
  const std::string reply = ReadUntilClosed(patient, std::chrono::seconds(15));
  ::close(patient);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"updated\""), std::string::npos) << reply;
  // The stopped changes left nothing behind; the half-closed one was made.
  EXPECT_EQ(TKelvoTestServer::Member(Send(apache, "GET", "/users/me", "", token).FBody, "city"), "Bergen");
}
