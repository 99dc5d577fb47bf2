// The documentation documents: assembled from every resource declared with metadata.
#include <gtest/gtest.h>

#include "KelvoInProcess.h"
#include "SwaggerCheck.h"
#include "api/KelvoServerAPI.Resource.h"

namespace {

// Builds a resource with a GET on its base path and a PUT on "{id}/sub/{key}" with a body
// parameter, both referring to "<name>Object", plus YAML and JSON definitions of that object.
// "Alpha" yields the paths "/alpha" and "/alpha/{id}/sub/{key}".
TResourceDefinition Documented(const std::string& name, const std::string& json_definitions) {
  TResourceDefinition r(name);
  r.Get("Get" + name, "", nullptr).Summary("List").Response(200, "OK", "#/definitions/" + name + "Object", true);
  r.Put("Put" + name, "{id}/sub/{key}", nullptr)
      .Param({"body", "body", "The new value", "", true, "#/definitions/" + name + "Object"})
      .Response(200, "Done");
  r.YAMLDefinitions(name + "Object:\n  type: object\n").JSONDefinitions(json_definitions);
  return r;
}

// For "Alpha" this gives {"AlphaObject":{"type":"object"}}.
std::string JSONDefs(const std::string& name) { return "{\"" + name + "Object\":{\"type\":\"object\"}}"; }

}  // namespace

TEST(APIDoc, JSONJoinsTheDefinitionsOfAllResources) {
  TInProcessServer server("");
  RegisterResource(Documented("Alpha", JSONDefs("Alpha")));
  // The surrounding whitespace must not stop Beta's definitions from being parsed and joined.
  RegisterResource(Documented("Beta", "  " + JSONDefs("Beta") + "\n"));
  // A resource without metadata adds no path and no definition to the document.
  RegisterResource(std::make_unique<TStubResource>("Plain", "/plain", "X"));  // no metadata, no documentation
  const auto reply = server.Request("GET", "/api/apidoc.json");
  ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
  EXPECT_EQ(reply.FContentType, "application/json");
  EXPECT_EQ(SwaggerProblems(reply.FBody), std::vector<std::string>{});
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJSON(reply.FBody, doc));
  // VersionObject and apicallObject come from the server's own resources, which are documented
  // next to the registered ones.
  for (const char* def : {"AlphaObject", "BetaObject", "VersionObject", "apicallObject"})
    EXPECT_TRUE(doc["definitions"].HasMember(def)) << def;
  std::vector<std::string> paths;
  for (auto it = doc["paths"].MemberBegin(); it != doc["paths"].MemberEnd(); ++it) paths.push_back(it->name.GetString());
  // The comparison is order-sensitive, and the list is in byte order of the paths, which puts "{"
  // after every letter.
  EXPECT_EQ(paths, (std::vector<std::string>{"/alpha", "/alpha/{id}/sub/{key}", "/api", "/api/apidoc.json",
                                             "/api/apidoc.yaml", "/api/{item}/apidoc.yaml", "/beta",
                                             "/beta/{id}/sub/{key}", "/edgemodules", "/edgemodules/fields",
                                             "/edgemodules/resources", "/edgemodules/resources/fields",
                                             "/edgemodules/{mname}", "/edgemodules/{mname}/resources",
                                             "/edgemodules/{mname}/resources/{name}", "/edgemodules/{mname}/{rname}",
                                             "/edgemodules/{mname}/{rname}/*", "/groups", "/groups/fields",
                                             "/groups/{item}", "/installations",
                                             "/installations/channels", "/installations/fields",
                                             "/installations/{id}", "/push", "/users", "/users/fields", "/users/login",
                                             "/users/logout", "/users/logout/everywhere", "/users/signup",
                                             "/users/{id}", "/users/{id}/groups", "/version"}));
  EXPECT_EQ(std::string(doc["paths"]["/version"]["get"]["description"].GetString()),
            "Used to retrieve the `Version` of the Brill Server.");
}

// The YAML document is converted to JSON and must equal the JSON document as parsed values, so
// both modes carry the same content.
TEST(APIDoc, YAMLIsTheSameDocument) {
  TInProcessServer server("");
  RegisterResource(Documented("Alpha", JSONDefs("Alpha")));
  const auto yaml = server.Request("GET", "/api/apidoc.yaml");
  ASSERT_EQ(yaml.FStatus, 200);
  EXPECT_EQ(yaml.FContentType, "text/plain; charset=utf-8");
  const std::string as_json = YAMLToJSON(yaml.FBody);
  ASSERT_FALSE(as_json.empty()) << yaml.FBody;
  EXPECT_EQ(SwaggerProblems(as_json), std::vector<std::string>{});
  rapidjson::Document from_yaml;
  rapidjson::Document from_json;
  ASSERT_TRUE(ParseJSON(as_json, from_yaml));
  ASSERT_TRUE(ParseJSON(server.Request("GET", "/api/apidoc.json").FBody, from_json));
  EXPECT_TRUE(from_yaml == from_json) << as_json;
}

TEST(APIDoc, ItemSelectsPaths) {
  TInProcessServer server("");
  RegisterResource(Documented("Alpha", JSONDefs("Alpha")));
  // The item keeps only the paths that start with "/alpha", here two, and only the definitions
  // they use, so VersionObject is dropped.
  auto reply = server.Request("GET", "/api/alpha/apidoc.yaml");
  ASSERT_EQ(reply.FStatus, 200);
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJSON(YAMLToJSON(reply.FBody), doc));
  EXPECT_EQ(doc["paths"].MemberCount(), 2u);
  EXPECT_TRUE(doc["definitions"].HasMember("AlphaObject"));
  EXPECT_FALSE(doc["definitions"].HasMember("VersionObject"));
  // Paths are compared exactly: no path starts with "/ALPHA".
  reply = server.Request("GET", "/api/ALPHA/apidoc.yaml");
  ASSERT_TRUE(ParseJSON(YAMLToJSON(reply.FBody), doc));
  // Nothing matches, so both the paths and the definitions come back empty rather than as an
  // error.
  EXPECT_EQ(doc["paths"].MemberCount(), 0u);
  EXPECT_EQ(doc["definitions"].MemberCount(), 0u);
  // The query parameter "item" works on the plain call too.
  reply = server.Request("GET", "/api/apidoc.yaml?item=version");
  ASSERT_TRUE(ParseJSON(YAMLToJSON(reply.FBody), doc));
  // "version" selects the single "/version" path.
  EXPECT_EQ(doc["paths"].MemberCount(), 1u);
}

TEST(APIDoc, BadDefinitionsFailTheJSONDocument) {
  {
    TInProcessServer server("");
    RegisterResource(Documented("Alpha", "{not json"));
    // Definitions that are not valid JSON turn the JSON document into an error body instead of a
    // document.
    EXPECT_EQ(server.Request("GET", "/api/apidoc.json").FBody,
              "{\"error\":\"Error\",\"description\":\"Wrong deinitions. Invalid JSON Objects\"}");
    EXPECT_EQ(server.Request("GET", "/api/apidoc.yaml").FStatus, 200);  // YAML mode does not read them
  }
  TInProcessServer server("");
  // "[1,2]" is valid JSON but not an object, so it fails differently, with status 500.
  RegisterResource(Documented("Alpha", "[1,2]"));
  const auto reply = server.Request("GET", "/api/apidoc.json");
  EXPECT_EQ(reply.FStatus, 500);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Error\",\"description\":\"Invalid class typecast\"}");
}

TEST(APIDoc, CallList) {
  TInProcessServer server("");
  const auto reply = server.Request("GET", "/api");
  // The call list names the two documentation calls, YAML first.
  EXPECT_EQ(reply.FBody, "[{\"apicall\":\"apidoc.yaml\"},{\"apicall\":\"apidoc.json\"}]");
  EXPECT_EQ(reply.FContentType, "application/json");
}

// The documentation viewer loads the document before anyone entered a key, from a server that
// asks every other call for them; the document declares the headers that carry the keys, the
// session token and the tenant, so that the viewer's Authorize dialog sends them.
TEST(APIDoc, TheDocumentAnswersWithoutKeysAndDeclaresTheKeyHeaders) {
  // The server is configured with an application id, an app secret and a master secret, so
  // ordinary calls require keys.
  TInProcessServer server("[Server.Keys]\nApplicationID=app\nAppSecret=s\nMasterSecret=m\n");
  // Without keys an ordinary call answers 400.
  EXPECT_EQ(server.Request("GET", "/users").FStatus, 400) << "every other call still needs the keys";
  EXPECT_EQ(server.Request("GET", "/api/apidoc.yaml").FStatus, 200);
  const auto reply = server.Request("GET", "/api/apidoc.json");
  ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
  EXPECT_EQ(SwaggerProblems(reply.FBody), std::vector<std::string>{});
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJSON(reply.FBody, doc));
  // The schemes must come out in this order, each pairing a scheme name with the header it names.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ApplicationId", "X-Vantrel-Application-Id"}, {"AppSecret", "X-Vantrel-App-Secret"},
      {"MasterSecret", "X-Vantrel-Master-Secret"},   {"SessionToken", "X-Vantrel-Session-Token"},
      {"TenantId", "X-Vantrel-Tenant-Id"},           {"TenantSecret", "X-Vantrel-Tenant-Secret"}};
  std::vector<std::pair<std::string, std::string>> declared;
  for (const auto& scheme : doc["securityDefinitions"].GetObject()) {
    EXPECT_EQ(std::string(scheme.value["type"].GetString()), "apiKey");
    EXPECT_EQ(std::string(scheme.value["in"].GetString()), "header");
    declared.emplace_back(scheme.name.GetString(), scheme.value["name"].GetString());
  }
  EXPECT_EQ(declared, expected);
  // Each may be sent on its own: one requirement per scheme.
  std::vector<std::string> required;
  // Each requirement must hold exactly one scheme, so that any single key is enough, and they
  // follow the order of the schemes.
  for (const auto& requirement : doc["security"].GetArray()) {
    ASSERT_EQ(requirement.MemberCount(), 1u);
    required.push_back(requirement.MemberBegin()->name.GetString());
  }
  ASSERT_EQ(required.size(), expected.size());
  for (size_t i = 0; i < required.size(); ++i) EXPECT_EQ(required[i], expected[i].first);
}

// "No key at all" is one of the alternatives exactly when the server asks for none, so that a
// contract checker accepts the plain calls of such a server and still wants a key of the other.
TEST(APIDoc, NoKeyIsAnAlternativeOnlyWhenTheServerAsksForNone) {
  // Each entry pairs the server's configuration with whether it asks for no key: a master secret
  // alone counts as none, while an application id or an app secret alone does not.
  const std::pair<const char*, bool> servers[] = {
      {"", true},
      {"[Server.Keys]\nMasterSecret=m\n", true},
      {"[Server.Keys]\nApplicationID=app\n", false},
      {"[Server.Keys]\nAppSecret=s\n", false},
  };
  for (const auto& [ini, keyless] : servers) {
    SCOPED_TRACE(ini);
    TInProcessServer server(ini);
    const auto reply = server.Request("GET", "/api/apidoc.json");
    ASSERT_EQ(reply.FStatus, 200) << reply.FBody;
    EXPECT_EQ(SwaggerProblems(reply.FBody), std::vector<std::string>{});
    rapidjson::Document doc;
    ASSERT_TRUE(ParseJSON(reply.FBody, doc));
    size_t empty = 0;
    // An empty requirement object is the "no key" alternative; it is counted separately from the
    // six schemes.
    for (const auto& requirement : doc["security"].GetArray()) empty += requirement.ObjectEmpty() ? 1 : 0;
    EXPECT_EQ(empty, keyless ? 1u : 0u);
    // The six schemes always appear; the empty alternative is a seventh only for a keyless server.
    EXPECT_EQ(doc["security"].Size(), keyless ? 7u : 6u);
  }
}
