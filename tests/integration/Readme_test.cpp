// The access-control example of the guide (docs/security.md) allows what the guide says it
// allows, through the real Apache. (The guides' shell blocks run in DocsShellBlocks_test.cpp.)
#include <gtest/gtest.h>

#include <sstream>

#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

// The lines of the first fenced block of `file` whose first line is `first_line`.
std::vector<std::string> FencedBlock(const std::string& file, const std::string& first_line) {
  std::istringstream in(ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/" + file));
  std::vector<std::string> block;
  std::string line;
  bool fence = false, first = false, inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inside) break;
      fence = !fence;
      first = fence;
      continue;
    }
    if (first && line == first_line) inside = true;
    first = false;
    if (inside) block.push_back(line);
  }
  return block;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

}  // namespace

TEST(ApacheGuides, ExampleAccessControlAllowsWhatTheGuideSays) {
  const auto lines = FencedBlock("docs/security.md", "[Server.Authorization]");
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
