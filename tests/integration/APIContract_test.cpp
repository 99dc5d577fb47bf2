// The served API documentation describes the server: every reply of a walk through the users
// and groups endpoints, successes and errors alike, is checked against /api/apidoc.json (the
// status is documented for its operation and the body validates against the documented schema).
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.JSON.h"
#include "KelvoServerTestSupport.h"
#include "SwaggerCheck.h"

namespace {

using TS = TKelvoTestServer;

class TContractWalk {
 public:
  explicit TContractWalk(const TKelvoTestServer& server) : FServer(server) {
    const auto reply = server.Send("GET", "/api/apidoc.json");
    if (reply.FStatus != 200 || !ParseJSON(reply.FBody, FDoc)) ADD_FAILURE() << "no document: " << reply.FBody;
  }

  // Sends the request, checks the reply against the document and that its status is `expected`
  // (so the walk really goes where it says); returns the reply.
  THttpReply Call(const std::string& method, const std::string& path, long expected, const std::string& body = {},
                  const std::vector<std::string>& headers = {}) {
    const auto reply = FServer.Send(method, path, body, headers);
    EXPECT_EQ(reply.FStatus, expected) << method << " " << path << ": " << reply.FBody;
    for (auto& problem : ReplyProblems(FDoc, method, path, reply.FStatus, reply.Header("Content-Type"), reply.FBody))
      FProblems.push_back(std::move(problem));
    ++FCalls;
    return reply;
  }

  const std::vector<std::string>& Problems() const { return FProblems; }
  int Calls() const { return FCalls; }

 private:
  const TKelvoTestServer& FServer;
  rapidjson::Document FDoc;
  std::vector<std::string> FProblems;
  int FCalls = 0;
};

}  // namespace

TEST(ApacheAPIContract, UsersAndGroupsRepliesMatchTheServedDocumentation) {
  TKelvoTestServer server;
  TContractWalk walk(server);

  // Users: sign-up, sign-in, the signed-in user, lists, fields, changes.
  const auto signup = walk.Call("POST", "/users/signup", 200, "{\"username\":\"ann\",\"password\":\"pw\",\"city\":\"Oslo\"}");
  const std::string ann = TS::Member(signup.FBody, "_id");
  walk.Call("POST", "/users/signup", 409, "{\"username\":\"ann\",\"password\":\"pw\"}");
  walk.Call("POST", "/users/signup", 400, "{\"password\":\"pw\"}");
  const auto login = walk.Call("POST", "/users/login", 201, "{\"username\":\"ann\",\"password\":\"pw\"}");
  const std::string token = TS::Member(login.FBody, "sessionToken");
  walk.Call("POST", "/users/login", 401, "{\"username\":\"ann\",\"password\":\"wrong\"}");
  walk.Call("POST", "/users/login", 404, "{\"username\":\"nobody\",\"password\":\"pw\"}");
  walk.Call("GET", "/users/me", 200, "", {TS::Token(token)});
  walk.Call("GET", "/users/me", 401);
  walk.Call("GET", "/users/" + ann, 200);
  walk.Call("GET", "/users/no-such-id", 404);
  walk.Call("GET", "/users?where=%7B%22city%22%3A%22Oslo%22%7D&order=-username&limit=5", 200);
  walk.Call("GET", "/users?where=%7Bbad", 400);
  walk.Call("GET", "/users/fields", 200);
  walk.Call("PUT", "/users/" + ann, 200, "{\"team\":\"red\",\"city\":null}", {TS::Token(token)});
  walk.Call("PUT", "/users/" + ann, 400, "{\"username\":\"bob\"}", {TS::Token(token)});
  const auto bob = walk.Call("POST", "/users", 201, "{\"username\":\"bob\",\"password\":\"pw\"}");
  const std::string bob_id = TS::Member(bob.FBody, "_id");
  walk.Call("POST", "/users", 403, "{\"username\":\"cid\",\"2x\":\"y\"}");

  // Groups: add with members and a field, the errors of adding, list, read, change, delete.
  walk.Call("POST", "/groups", 201, "{\"groupname\":\"crew\",\"users\":[\"" + ann + "\",\"" + bob_id + "\"],\"motto\":\"go\"}");
  walk.Call("POST", "/groups", 409, "{\"groupname\":\"crew\"}");
  walk.Call("POST", "/groups", 404, "{\"groupname\":\"ghosts\",\"users\":[\"no-such-id\"]}");
  walk.Call("POST", "/groups", 400, "[1]");
  walk.Call("GET", "/groups", 200);
  walk.Call("GET", "/groups?where=%7B%22motto%22%3A%22go%22%7D", 200);
  walk.Call("GET", "/groups/crew", 200);
  walk.Call("GET", "/groups/nothing", 404);
  walk.Call("GET", "/groups/fields", 200);
  walk.Call("GET", "/users/" + ann + "/groups", 200);
  walk.Call("PUT", "/groups/crew", 200, "{\"motto\":\"onward\",\"users\":[\"" + ann + "\"]}");
  walk.Call("PUT", "/groups/crew", 404, "{\"users\":[\"no-such-id\"]}");
  walk.Call("DELETE", "/groups/crew", 204);
  walk.Call("DELETE", "/groups/crew", 404);

  // Leaving: delete a user, sign out.
  walk.Call("DELETE", "/users/" + bob_id, 204);
  walk.Call("DELETE", "/users/" + bob_id, 404);
  walk.Call("POST", "/users/logout", 200, "", {TS::Token(token)});
  walk.Call("POST", "/users/logout", 401, "", {TS::Token(token)});
  const std::string again = server.Login("ann", "pw");
  walk.Call("POST", "/users/logout/everywhere", 200, "", {TS::Token(again)});
  walk.Call("POST", "/users/logout/everywhere", 401, "", {TS::Token(again)});

  EXPECT_EQ(walk.Problems(), std::vector<std::string>{});
  EXPECT_GE(walk.Calls(), 18);
}
