// The built-in resources answering through the real Apache.
#include <gtest/gtest.h>

#include <regex>

#include <rapidjson/document.h>

#include "KelvoTestSupport.h"
#include "SwaggerCheck.h"

// Every case sends the app secret, and all get the same 200 JSON reply: the empty string sends no
// version header at all, and the others include values that are not plain numbers.
TEST(ApacheResources, VersionAnswersEveryApiVersion) {
  TApacheServer server("[Server.Keys]\nAppSecret=s\n");
  for (const char* version : {"", "1", "2.7", "3", "abc", ".5"}) {
    std::vector<std::string> headers = {"X-Vantrel-App-Secret: s"};
    if (*version) headers.push_back(std::string("X-Vantrel-Api-Version: ") + version);
    const auto reply = HttpGet(server.Url("/version"), headers);
    EXPECT_EQ(reply.FStatus, 200) << version;
    EXPECT_EQ(reply.FBody, "{\"version\":\"4.1\",\"server\":\"Brill Server\"}");
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  }
  // Version skips only the version check, not the keys.
  EXPECT_EQ(HttpGet(server.Url("/version")).FStatus, 401);
  // Any other resource refuses an unsupported version.
  EXPECT_EQ(HttpGet(server.Url("/api"), {"X-Vantrel-App-Secret: s", "X-Vantrel-Api-Version: 3"}).FStatus, 400);
}

TEST(ApacheResources, APIDocumentation) {
  TApacheServer server("");
  auto reply = HttpGet(server.Url("/api"));
  EXPECT_EQ(reply.FBody, "[{\"apicall\":\"apidoc.yaml\"},{\"apicall\":\"apidoc.json\"}]");

  // SwaggerProblems returns the list of problems found, so an empty vector means the document
  // passed; the host must carry the port this server was actually given.
  const auto json = HttpGet(server.Url("/api/apidoc.json"));
  ASSERT_EQ(json.FStatus, 200);
  EXPECT_EQ(SwaggerProblems(json.FBody), std::vector<std::string>{});
  EXPECT_NE(json.FBody.find("\"host\":\"127.0.0.1:" + std::to_string(server.Port()) + "\""), std::string::npos);
  // What a module's "protocolprops" holds is documented as a pattern that a viewer can check.
  rapidjson::Document doc;
  doc.Parse(json.FBody.c_str());
  ASSERT_TRUE(doc.IsObject());
  // Both definitions get the same three samples: a numeric port must match, while a quoted port
  // and a one-digit port must not.
  for (const char* definition : {"edgeModuleAddObject", "edgeModuleUpdateObject"}) {
    const auto& props = doc["definitions"][definition]["properties"]["protocolprops"];
    ASSERT_TRUE(props.IsObject() && props.HasMember("pattern")) << definition;
    // std::regex defaults to the ECMAScript grammar, and regex_match needs the whole sample to
    // match, not just part of it.
    const std::regex pattern(props["pattern"].GetString());
    EXPECT_TRUE(std::regex_match(R"({"port":20950,"host":"127.0.0.1"})", pattern)) << definition;
    EXPECT_FALSE(std::regex_match(R"({"port":"20950","host":"127.0.0.1"})", pattern)) << definition;
    EXPECT_FALSE(std::regex_match(R"({"port":2,"host":"127.0.0.1"})", pattern)) << definition;
  }

  const auto yaml = HttpGet(server.Url("/api/apidoc.yaml"));
  ASSERT_EQ(yaml.FStatus, 200);
  EXPECT_EQ(yaml.Header("Content-Type"), "text/plain; charset=utf-8");
  // The YAML form is converted and checked like the JSON one; an empty conversion stops the test
  // and prints the YAML.
  const std::string yaml_as_json = YAMLToJSON(yaml.FBody);
  ASSERT_FALSE(yaml_as_json.empty()) << yaml.FBody;
  EXPECT_EQ(SwaggerProblems(yaml_as_json), std::vector<std::string>{});

  // The per-resource document must describe /version and must not contain the /api path.
  const auto item = HttpGet(server.Url("/api/version/apidoc.yaml"));
  ASSERT_EQ(item.FStatus, 200);
  const std::string item_json = YAMLToJSON(item.FBody);
  EXPECT_NE(item_json.find("\"/version\""), std::string::npos) << item.FBody;
  EXPECT_EQ(item_json.find("\"/api\""), std::string::npos) << item.FBody;
}

// The malformed Users entry leaves the root answering 200, but /version is missing and gets the
// plain not-found body.
TEST(ApacheResources, BadACLEntryStopsRegistrationButTheServerAnswers) {
  TApacheServer server("[Server.Authorization]\nUsers={\"Users\":[\"x\"]}\n");
  EXPECT_EQ(HttpGet(server.Url("/")).FStatus, 200);
  const auto reply = HttpGet(server.Url("/version"));
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /version\"}");
}

TEST(ApacheResources, DocumentationBehindAResourcesRoot) {
  TApacheServer server("[Server.Roots]\nResources=/rest\n");
  const auto json = HttpGet(server.Url("/rest/api/apidoc.json"));
  ASSERT_EQ(json.FStatus, 200);
  // Only the first 300 characters are printed on failure, to keep the message short.
  EXPECT_NE(json.FBody.find("\"basePath\":\"/rest\""), std::string::npos) << json.FBody.substr(0, 300);
  EXPECT_EQ(HttpGet(server.Url("/rest/version")).FBody, "{\"version\":\"4.1\",\"server\":\"Brill Server\"}");
}
