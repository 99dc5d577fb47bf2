// The reply check that keeps the API documentation honest must itself see the mistakes it is
// there for: a member under another name, an undocumented status, a body the schema does not
// allow, and schema keywords it cannot judge.
#include <gtest/gtest.h>

#include "api/KelvoServerAPI.JSON.h"
#include "SwaggerCheck.h"

namespace {

const char* const kDoc = R"({"swagger":"2.0","produces":["application/json"],
  "paths":{
    "/users/{id}":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/user"}},
                                       "default":{"description":"Error","schema":{"$ref":"#/definitions/error"}}}}},
    "/users/fields":{"get":{"responses":{"200":{"description":"OK","schema":{"type":"array","items":{"type":"string"}}}}}},
    "/users/login":{"post":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/user"}}}}},
    "/users/logout":{"post":{"responses":{"200":{"description":"OK"}}}},
    "/odd":{"get":{"responses":{"200":{"description":"OK","schema":{"type":"string","pattern":"x"}}}}}},
  "definitions":{
    "user":{"type":"object","required":["_id","username"],
            "properties":{"_id":{"type":"string"},"username":{"type":"string"},"ok":{"type":"boolean"}},
            "additionalProperties":{"type":"string"}},
    "error":{"type":"object","required":["error"],"properties":{"error":{"type":"string"},
             "description":{"type":"string"}},"additionalProperties":false}}})";

std::vector<std::string> Check(const std::string& method, const std::string& path, long status, const std::string& body,
                               const std::string& type = "application/json") {
  rapidjson::Document doc;
  EXPECT_TRUE(ParseJSON(kDoc, doc));
  return ReplyProblems(doc, method, path, status, type, body);
}

}  // namespace

TEST(SwaggerReplyCheck, AcceptsRepliesAsDocumented) {
  EXPECT_EQ(Check("GET", "/users/7", 200, R"({"_id":"7","username":"ann","city":"Oslo","ok":true})"),
            std::vector<std::string>{});
  EXPECT_EQ(Check("GET", "/users/7", 404, R"({"error":"Error"})"), std::vector<std::string>{});
  // The literal path wins over the template, and the query is not part of the path.
  EXPECT_EQ(Check("GET", "/users/fields?x=1", 200, R"(["a","b"])", "application/json; charset=utf-8"),
            std::vector<std::string>{});
  EXPECT_EQ(Check("POST", "/users/logout", 200, ""), std::vector<std::string>{});
}

TEST(SwaggerReplyCheck, ReportsWhatTheDocumentDoesNotSay) {
  const struct {
    const char* FMethod;
    const char* FPath;
    long FStatus;
    const char* FBody;
    const char* FProblem;  // a part of one of the problems expected
  } cases[] = {
      {"GET", "/users/7", 200, R"({"id":"7","username":"ann"})", "missing required member _id"},
      {"GET", "/users/7", 200, R"({"_id":"7","username":"ann","age":3})", "body.age: expected string"},
      {"GET", "/users/7", 200, R"({"_id":"7","username":"ann","ok":"yes"})", "expected boolean"},
      {"GET", "/users/7", 200, R"([])", "expected object"},
      {"GET", "/users/7", 201, R"({"_id":"7","username":"ann"})", "missing required member error"},
      {"GET", "/users/7", 500, R"({"error":"Error","detail":"x"})", "member not documented"},
      {"POST", "/users/login", 201, R"({"_id":"7","username":"ann"})", "status not documented"},
      {"POST", "/users/logout", 200, R"({"bye":1})", "a body where the document has no schema"},
      {"DELETE", "/users/7", 204, "", "operation not documented"},
      {"GET", "/users/fields", 200, "not json", "body is not JSON"},
      {"GET", "/odd", 200, R"("x")", "unsupported schema keyword pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath + " " + std::to_string(c.FStatus) + " " + c.FBody);
    const auto problems = Check(c.FMethod, c.FPath, c.FStatus, c.FBody);
    std::string all;
    for (const auto& problem : problems) all += problem + "\n";
    EXPECT_NE(all.find(c.FProblem), std::string::npos) << all;
  }
  // A documented body in a content type the operation does not produce.
  const auto problems = Check("GET", "/users/7", 200, R"({"_id":"7","username":"ann"})", "text/html");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("content type text/html not produced"), std::string::npos) << problems[0];
}
