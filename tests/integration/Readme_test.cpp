// The README's examples against the real Apache: the curl walk-through runs as a bash script
// exactly as written, and the access-control example allows what the README says it allows.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

std::string Readme() { return ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/README.md"); }

// The lines (without their four-space indentation) of the first indented block whose first
// line is `first_line`, or, with `after_heading`, the first indented block after that heading.
std::vector<std::string> IndentedBlock(const std::string& text, const std::string& marker, bool after_heading) {
  std::istringstream in(text);
  std::vector<std::string> block;
  std::string line;
  bool armed = !after_heading, inside = false;
  while (std::getline(in, line)) {
    const bool indented = line.rfind("    ", 0) == 0;
    if (!inside) {
      if (after_heading && line == marker) armed = true;
      if (armed && indented && (after_heading || line.substr(4) == marker)) inside = true;
      if (!inside) continue;
    }
    if (!indented && !line.empty()) break;
    block.push_back(line.empty() ? line : line.substr(4));
  }
  while (!block.empty() && block.back().empty()) block.pop_back();
  return block;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

}  // namespace

// Runs the first indented block after `heading` as a bash script under `set -eu` (a variable
// used before it is set stops it) against `apache`; its standard output.
std::string RunWalk(const std::string& heading, TApacheServer& apache) {
  const auto lines = IndentedBlock(Readme(), heading, true);
  EXPECT_GT(lines.size(), 10u) << heading;
  std::string script = "set -eu\n" + Join(lines);
  const std::string host = "127.0.0.1:" + std::to_string(apache.Port());
  for (size_t at = script.find("localhost:8080"); at != std::string::npos; at = script.find("localhost:8080", at))
    script.replace(at, 14, host);
  TTempDir dir;
  WriteTextFile(dir.File("walk.sh"), script);
  const std::string command = "bash '" + dir.File("walk.sh") + "' >'" + dir.File("out") + "' 2>'" + dir.File("err") + "'";
  const int status = std::system(command.c_str());
  const std::string out = ReadTextFile(dir.File("out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadTextFile(dir.File("err")) << "\n" << out;
  return out;
}

std::unique_ptr<TApacheServer> ReadmeServer() {
  return std::make_unique<TApacheServer>("[Data]\nDatabase=kelvoserver.tvl\n", 16, "mod_kelvoserver-handler",
                                         [](const std::string& dir) {
                                           CreateServerDatabase(dir + "/kelvoserver.tvl",
                                                                {{"TENANT-README", "secret", "Readme"}});
                                         });
}

TEST(ApacheReadme, CurlWalkThroughRunsAsWritten) {
  auto server = ReadmeServer();
  TApacheServer& apache = *server;
  const std::string out = RunWalk("## Users and sessions with curl", apache);
  EXPECT_NE(out.find("{\"sessionToken\":\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"username\":\"ann\",\"_id\":\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"updated\":\""), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out;

  // The change of the walk-through reached ann: new password, city removed, team set.
  THttpRequest login;
  login.FMethod = "POST";
  login.FUrl = apache.Url("/users/login");
  login.FHeaders = {"Content-Type: application/json"};
  login.FBody = "{\"username\":\"ann\",\"password\":\"n3w\"}";
  const auto reply = HttpExchange(login);
  ASSERT_EQ(reply.FStatus, 201) << reply.FBody;
  EXPECT_NE(reply.FBody.find("\"team\":\"red\""), std::string::npos) << reply.FBody;
  EXPECT_EQ(reply.FBody.find("\"city\""), std::string::npos) << reply.FBody;
}

TEST(ApacheReadme, InstallationsWalkRunsAsWritten) {
  auto server = ReadmeServer();
  const std::string out = RunWalk("## Installations with curl", *server);
  // The re-registration answered with the first id; the changed installation shows its new
  // channels; the deleted one is gone.
  const std::string first = out.substr(0, out.find('\n'));
  EXPECT_NE(first.find("{\"_id\":\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"deviceType\":\"ios\""), std::string::npos) << out;
  EXPECT_NE(out.find("[\"news\",\"sport\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"channels\":[\"sport\",\"promo\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("204\n404"), std::string::npos) << out;
  THttpRequest list;
  list.FUrl = server->Url("/installations");
  const auto reply = HttpExchange(list);
  EXPECT_EQ(std::count(reply.FBody.begin(), reply.FBody.end(), '{'), 2) << "one installation with its _meta: "
                                                                        << reply.FBody;
}

TEST(ApacheReadme, ExampleAccessControlAllowsWhatTheReadmeSays) {
  const auto lines = IndentedBlock(Readme(), "[Server.Authorization]", false);
  ASSERT_GT(lines.size(), 3u);
  TS::TOptions options;
  options.FExtraIni = Join(lines);
  TS server(options);
  const auto ann = server.Signup("ann", "pw");
  const auto bob = server.Signup("bob", "pw");
  const std::vector<std::string> none, annT = {TS::Token(ann.FToken)}, master = {TS::Master()};
  const std::string bobToken = server.Login("bob", "pw");  // anyone signs in
  ASSERT_FALSE(bobToken.empty());
  const std::vector<std::string> bobT = {TS::Token(bobToken)};
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"anns\"}", annT).FStatus, 201);

  struct TCase {
    const char* Method;
    std::string Path;
    std::string Body;
    std::vector<std::string> Headers;
    long Status;
  };
  const TCase cases[] = {
      // Users: signed-in users list and read; nobody else.
      {"GET", "/users", "", none, 401},
      {"GET", "/users", "", bobT, 200},
      {"GET", "/users/fields", "", none, 401},
      {"GET", "/users/fields", "", bobT, 200},
      {"GET", "/users/" + ann.FId, "", none, 401},
      {"GET", "/users/" + ann.FId, "", bobT, 200},
      {"GET", "/users/" + ann.FId + "/groups", "", bobT, 200},
      // Only the master secret adds users.
      {"POST", "/users", "{\"username\":\"cy\",\"password\":\"pw\"}", none, 401},
      {"POST", "/users", "{\"username\":\"cy\",\"password\":\"pw\"}", bobT, 401},
      {"POST", "/users", "{\"username\":\"cy\",\"password\":\"pw\"}", master, 201},
      // Nobody changes or deletes another user; a user changes himself.
      {"PUT", "/users/" + ann.FId, "{\"password\":\"hacked\"}", bobT, 401},
      {"PUT", "/users/" + ann.FId, "{\"city\":\"x\"}", bobT, 401},
      {"PUT", "/users/" + ann.FId, "{\"password\":\"hacked\"}", none, 401},
      {"DELETE", "/users/" + ann.FId, "", bobT, 401},
      {"DELETE", "/users/" + ann.FId, "", none, 401},
      {"PUT", "/users/" + bob.FId, "{\"city\":\"Oslo\"}", bobT, 200},
      {"PUT", "/users/" + ann.FId, "{\"password\":\"pw2\"}", annT, 200},
      // Groups: signed-in users list, read and create; only the creator changes and deletes.
      {"GET", "/groups", "", none, 401},
      {"GET", "/groups", "", bobT, 200},
      {"GET", "/groups/anns", "", bobT, 200},
      {"POST", "/groups", "{\"groupname\":\"open\"}", none, 401},
      {"POST", "/groups", "{\"groupname\":\"bobs\"}", bobT, 201},
      {"PUT", "/groups/anns", "{\"x\":\"1\",\"users\":[\"" + bob.FId + "\"]}", bobT, 401},
      {"DELETE", "/groups/anns", "", bobT, 401},
      {"PUT", "/groups/anns", "{\"x\":\"1\",\"users\":[\"" + bob.FId + "\"]}", annT, 200},
      {"DELETE", "/groups/bobs", "", annT, 401},
      {"DELETE", "/groups/bobs", "", bobT, 204},
      {"DELETE", "/groups/anns", "", annT, 204},
      // Sign-out needs a session; a user deletes himself.
      {"POST", "/users/logout", "", none, 401},
      {"DELETE", "/users/" + bob.FId, "", bobT, 204},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server.Send(c.Method, c.Path, c.Body, c.Headers).FStatus, c.Status)
        << c.Method << " " << c.Path << " " << c.Body << " as "
        << (c.Headers.empty() ? "anonymous" : c.Headers[0] == annT[0] ? "ann" : c.Headers[0] == bobT[0] ? "bob" : "master");
  EXPECT_EQ(server.Login("ann", "hacked"), "");
  EXPECT_FALSE(server.Login("ann", "pw2").empty());
  EXPECT_EQ(Describe(server.Send("GET", "/users/" + bob.FId, "", master)), "404 {\"error\":\"Error\",\"description\":\"No user with this id in the request's tenant.\"}");
}
