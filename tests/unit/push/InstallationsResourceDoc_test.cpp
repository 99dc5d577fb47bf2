// The documentation of the "Installations" resource: its paths, texts and definitions, the same
// in YAML and JSON, and allow-creator registration of its three item endpoints.
#include <gtest/gtest.h>

#include "endpoints/KelvoHosting.ResourceManager.h"
#include "KelvoInProcess.h"
#include "SwaggerCheck.h"
#include "api/KelvoServerAPI.JSON.h"

namespace {

// Fetches the generated JSON documentation, which must report no structural problems. It checks
// each operation's summary, tag and one response description.
TEST(InstallationsResourceDoc, PathsTextsAndDefinitions) {
  TInProcessServer server("");
  const auto json = server.Request("GET", "/api/apidoc.json");
  ASSERT_EQ(json.FStatus, 200);
  EXPECT_EQ(SwaggerProblems(json.FBody), std::vector<std::string>{});
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJSON(json.FBody, doc));
  const auto& paths = doc["paths"];

  struct TCase {
    const char* Path;
    const char* Method;
    const char* Summary;
    int Status;
    const char* Response;
  };
  const TCase cases[] = {
      {"/installations", "get", "Get Installations", 200, "OK"},
      {"/installations/channels", "get", "Get Installation Channels", 200, "OK"},
      {"/installations/fields", "get", "Get Fields", 200, "OK"},
      {"/installations/{id}", "get", "Get Installation", 404, "Group not found / User not found"},
      {"/installations", "post", "Add Installation", 404, "Installation already exists"},
      {"/installations/{id}", "put", "Update Installation", 404, "Not Found"},
      {"/installations/{id}", "delete", "Delete Installation", 204, "No Content"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(paths.HasMember(c.Path) && paths[c.Path].HasMember(c.Method)) << c.Path << " " << c.Method;
    const auto& op = paths[c.Path][c.Method];
    EXPECT_EQ(std::string(op["summary"].GetString()), c.Summary);
    EXPECT_EQ(std::string(op["tags"][0].GetString()), "Installations");
    const std::string status = std::to_string(c.Status);
    ASSERT_TRUE(op["responses"].HasMember(status.c_str())) << c.Summary << " " << status;
    EXPECT_EQ(std::string(op["responses"][status.c_str()]["description"].GetString()), c.Response) << c.Summary;
  }
  // The first parameter of the item GET carries this exact description text.
  EXPECT_EQ(std::string(paths["/installations/{id}"]["get"]["parameters"][0]["description"].GetString()),
            "A Installation ID");
  // The device type of an installation is limited to two allowed values.
  const auto& device_type = doc["definitions"]["installationObject"]["properties"]["deviceType"];
  ASSERT_TRUE(device_type.HasMember("enum"));
  EXPECT_EQ(device_type["enum"].Size(), 2u);

  // The YAML definitions say the same as the JSON ones.
  const auto yaml = server.Request("GET", "/api/installations/apidoc.yaml");
  ASSERT_EQ(yaml.FStatus, 200);
  rapidjson::Document from_yaml;
  ASSERT_TRUE(ParseJSON(YAMLToJSON(yaml.FBody), from_yaml)) << yaml.FBody;
  for (auto it = from_yaml["definitions"].MemberBegin(); it != from_yaml["definitions"].MemberEnd(); ++it)
    EXPECT_TRUE(it->value == doc["definitions"][it->name.GetString()]) << it->name.GetString();
  EXPECT_EQ(from_yaml["definitions"].MemberCount(), 9u);
}

// Only the three endpoints that act on one installation by id allow the creator. The collection,
// add, channel and field endpoints do not.
TEST(InstallationsResourceDoc, ItemEndpointsAllowTheirCreator) {
  TInProcessServer server("");
  auto& authorization = EndpointAuthorization();
  for (const char* name :
       {"Installations.GetInstallation", "Installations.DeleteInstallation", "Installations.UpdateInstallation"})
    EXPECT_TRUE(authorization.AllowCreator(name)) << name;
  for (const char* name : {"Installations.GetInstallations", "Installations.AddInstallation",
                           "Installations.GetChannels", "Installations.GetInstallationFields"})
    EXPECT_FALSE(authorization.AllowCreator(name)) << name;
}

}  // namespace
