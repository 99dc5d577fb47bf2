// Backups of a serving database with kelvo-setup (Firebird's own backup service): taken while
// clients keep writing, a backup restores to a database that holds every write acknowledged
// before the backup began, passes --upgrade, and serves.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FirebirdServerProcess.h"
#include "KelvoServerTestSupport.h"
#include "data/access/KelvoData.Firebird.h"
#include "data/access/KelvoData.Schema.h"

namespace {

struct TRun {
  int FExitCode = -1;
  std::string FOutput;
};

TRun RunSetup(const std::string& args) {
  TRun run;
  FILE* p = ::popen(("timeout 120 " + std::string(KELVO_BINARY_DIR) + "/bin/kelvo-setup " + args + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.FOutput.append(buffer, n);
  const int status = ::pclose(p);
  run.FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Clients that sign users up without pause, each name once, until stopped; the names whose
// sign-up was answered 200 are the acknowledged writes.
class TWriteLoad {
 public:
  using TSignup = std::function<long(const std::string& name)>;
  explicit TWriteLoad(TSignup signup, int writers = 4) {
    for (int w = 0; w < writers; ++w)
      FThreads.emplace_back([this, signup, w] {
        for (int i = 0; !FStop; ++i) {
          const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
          if (signup(name) != 200) continue;
          std::lock_guard lock(FLock);
          FAcknowledged.insert(name);
        }
      });
  }
  ~TWriteLoad() { Stop(); }
  void Stop() {
    FStop = true;
    for (auto& thread : FThreads)
      if (thread.joinable()) thread.join();
  }
  std::set<std::string> Acknowledged() {
    std::lock_guard lock(FLock);
    return FAcknowledged;
  }

 private:
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::set<std::string> FAcknowledged;
  std::vector<std::thread> FThreads;
};

std::set<std::string> UserNames(TDataSet& rows) {
  std::set<std::string> names;
  for (; !rows.Eof(); rows.Next()) names.insert(rows.AsString("USERNAME"));
  return names;
}

std::vector<std::string> Missing(const std::set<std::string>& wanted, const std::set<std::string>& held) {
  std::vector<std::string> missing;
  for (const auto& name : wanted)
    if (!held.count(name)) missing.push_back(name);
  return missing;
}

// Lets the load run a moment, notes what is acknowledged, takes the backup with `backup_args`,
// and lets the load run on until the backup is done. What was acknowledged before; fails the
// test when the backup failed or the writes did not go on during it.
std::set<std::string> BackupUnderLoad(TWriteLoad& load, const std::string& backup_args) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::set<std::string> before = load.Acknowledged();
  const TRun backup = RunSetup(backup_args);
  const size_t after = load.Acknowledged().size();
  load.Stop();
  EXPECT_EQ(backup.FExitCode, 0) << backup.FOutput;
  EXPECT_NE(backup.FOutput.find("backed up"), std::string::npos) << backup.FOutput;
  EXPECT_GT(before.size(), 20u) << "too little load to test with";
  EXPECT_GT(after, before.size()) << "no write was acknowledged while the backup ran";
  return before;
}

}  // namespace

// The embedded engine gives the database file to the serving Apache child alone: kelvo-setup
// has the server make the backup (GET /backup with the master secret) and writes it to a file.
TEST(Backup, AnEmbeddedDatabaseBackedUpUnderLoadRestoresUpgradesAndServes) {
  TKelvoTestServer server;
  TTempDir dir;
  TWriteLoad load([&](const std::string& name) {
    return server.Send("POST", "/users/signup", R"({"username":")" + name + R"(","password":"pw"})").FStatus;
  });
  const std::string backup = dir.File("nightly.fbk");
  // Without the server, the file is in the serving child's hands: kelvo-setup says so, and how.
  const TRun direct = RunSetup("--database " + server.DatabaseFile() + " --backup " + backup);
  EXPECT_EQ(direct.FExitCode, 1) << direct.FOutput;
  EXPECT_NE(direct.FOutput.find("--server URL"), std::string::npos) << direct.FOutput;
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(backup + ".partial"));

  const std::set<std::string> before = BackupUnderLoad(
      load, "--backup " + backup + " --server " + server.Apache().Url("/") + " --master-secret " +
                TKelvoTestServer::kMasterSecret);
  // A second run does not overwrite the first backup; a wrong secret writes nothing.
  EXPECT_EQ(RunSetup("--backup " + backup + " --server " + server.Apache().Url("/") + " --master-secret x").FExitCode, 2);
  const TRun refused = RunSetup("--backup " + dir.File("other.fbk") + " --server " + server.Apache().Url("/") +
                                " --master-secret wrong");
  EXPECT_EQ(refused.FExitCode, 1) << refused.FOutput;
  EXPECT_NE(refused.FOutput.find("answered 403"), std::string::npos) << refused.FOutput;
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.fbk")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.fbk.partial")));

  const std::string restored = dir.File("restored.tvl");
  const TRun restore = RunSetup("--restore " + backup + " --database " + restored + " --no-next-steps");
  ASSERT_EQ(restore.FExitCode, 0) << restore.FOutput;
  EXPECT_NE(restore.FOutput.find("schema version " + std::string(kKelvoDBVersion)), std::string::npos)
      << restore.FOutput;
  // A restore never lands on a database that exists.
  EXPECT_EQ(RunSetup("--restore " + backup + " --database " + restored).FExitCode, 2);
  const TRun upgrade = RunSetup("--database " + restored + " --upgrade");
  EXPECT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("already; schema left as it is"), std::string::npos) << upgrade.FOutput;

  auto rows = SelectFromDatabase(restored, "select USERNAME from USERS");
  const std::set<std::string> held = UserNames(*rows);
  rows.reset();
  EXPECT_EQ(Missing(before, held), std::vector<std::string>{}) << before.size() << " acknowledged before the backup";

  // The restored database serves: a user written before the backup signs in and reads itself.
  TKelvoTestServer::TOptions options;
  options.FBeforeStart = [&](const std::string& run_dir) {
    std::filesystem::copy_file(restored, run_dir + "/kelvoserver.tvl", std::filesystem::copy_options::overwrite_existing);
  };
  TKelvoTestServer again(options);
  const std::string name = *before.begin();
  const std::string token = again.Login(name, "pw");
  ASSERT_FALSE(token.empty()) << name;
  const THttpReply me = again.Send("GET", "/users/me", "", {TKelvoTestServer::Token(token)});
  EXPECT_EQ(me.FStatus, 200) << me.FBody;
  EXPECT_EQ(TKelvoTestServer::Member(me.FBody, "username"), name);
  EXPECT_EQ(HttpGet(again.Apache().Url("/ready")).FStatus, 200);
}

// A database on a Firebird server is backed up and restored by that server, while two Apache
// children write to it.
TEST(Backup, AServerDatabaseBackedUpUnderLoadRestoresUpgradesAndServes) {
  TFirebirdServer database;
  ASSERT_TRUE(Listening(database.Port()));
  ASSERT_EQ(database.CreateKelvoDatabase(), 0);
  TApacheServer apache(database.DataSection(), 16, "mod_kelvoserver-handler", [](const std::string& dir) {
    WriteTextFile(dir + "/extra.conf", "ServerLimit 2\nStartServers 2\nMaxRequestWorkers 32\nMaxSpareThreads 32\n");
  });
  TWriteLoad load([&](const std::string& name) {
    THttpRequest request;
    request.FMethod = "POST";
    request.FUrl = apache.Url("/users/signup");
    request.FHeaders = {"Content-Type: application/json"};
    request.FBody = R"({"username":")" + name + R"(","password":"pw"})";
    return HttpExchange(request).FStatus;
  });
  const std::string login = " --instance " + database.Instance() + " --user SYSDBA --password " +
                            TFirebirdServer::kPassword;
  const std::string backup = database.File("nightly.fbk");
  const std::set<std::string> before = BackupUnderLoad(load, "--database " + database.Database() + login + " --backup " + backup);

  const std::string restored = database.File("restored.fdb");
  const TRun restore = RunSetup("--restore " + backup + " --database " + restored + login + " --no-next-steps");
  ASSERT_EQ(restore.FExitCode, 0) << restore.FOutput;
  const TRun upgrade = RunSetup("--database " + restored + login + " --upgrade");
  EXPECT_EQ(upgrade.FExitCode, 0) << upgrade.FOutput;
  EXPECT_NE(upgrade.FOutput.find("already"), std::string::npos) << upgrade.FOutput;

  TFBConnectParams params = database.ConnectParams();
  params.FConnectString = database.Instance() + ":" + restored;
  std::set<std::string> held;
  {
    TFBConnection connection(params);
    auto rows = connection.Query("select USERNAME from USERS");
    held = UserNames(*rows);
  }
  EXPECT_EQ(Missing(before, held), std::vector<std::string>{}) << before.size() << " acknowledged before the backup";

  std::string section = database.DataSection();
  section.replace(section.find(database.Database()), database.Database().size(), restored);
  TApacheServer served(section, 16);
  THttpRequest signin;
  signin.FMethod = "POST";
  signin.FUrl = served.Url("/users/login");
  signin.FHeaders = {"Content-Type: application/json"};
  signin.FBody = R"({"username":")" + *before.begin() + R"(","password":"pw"})";
  EXPECT_EQ(HttpExchange(signin).FStatus, 201);
  EXPECT_EQ(HttpGet(served.Url("/ready")).FStatus, 200);
}
