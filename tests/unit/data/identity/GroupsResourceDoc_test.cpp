// The documentation of the "Groups" resource: its paths, texts and definitions, the same in
// YAML and JSON, and allow-creator registration of its three item endpoints.
#include <gtest/gtest.h>

#include "endpoints/KelvoHosting.ResourceManager.h"
#include "KelvoInProcess.h"
#include "SwaggerCheck.h"
#include "api/KelvoServerAPI.JSON.h"

namespace {

// Collects the strings of a JSON array in order, so that tags, produces and consumes compare as
// whole vectors; every element is read with GetString, so the array must hold only strings.
std::vector<std::string> Texts(const rapidjson::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.GetArray()) out.emplace_back(v.GetString());
  return out;
}

TEST(GroupsResourceDoc, PathsTextsAndDefinitions) {
  TInProcessServer server("");
  const auto json = server.Request("GET", "/api/apidoc.json");
  ASSERT_EQ(json.FStatus, 200);
  // An empty result from SwaggerProblems means the whole JSON document passed the check; comparing
  // against an empty vector makes a failure print every problem found.
  EXPECT_EQ(SwaggerProblems(json.FBody), std::vector<std::string>{});
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJSON(json.FBody, doc));
  const auto& paths = doc["paths"];

  struct TCase {
    const char* Path;
    const char* Method;
    const char* Summary;
    std::vector<std::string> Produces, Consumes;
  };
  const std::vector<std::string> json_type = {"application/json"};
  // Each row names one operation; an empty Produces or Consumes list is met either by an empty
  // array or by the member being absent, since an absent member is compared as an empty list.
  const TCase cases[] = {
      {"/groups", "get", "Get Groups", json_type, {}},
      {"/groups/{item}", "get", "Get Group", json_type, {}},
      {"/groups/fields", "get", "Get Fields", json_type, {}},
      {"/groups", "post", "Add Group", json_type, json_type},
      {"/groups/{item}", "put", "Update Group", json_type, json_type},
      {"/groups/{item}", "delete", "Delete Group", {}, {}},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT stops the test before a path or method that is not there gets
    // indexed below.
    ASSERT_TRUE(paths.HasMember(c.Path) && paths[c.Path].HasMember(c.Method)) << c.Path << " " << c.Method;
    const auto& op = paths[c.Path][c.Method];
    EXPECT_EQ(std::string(op["summary"].GetString()), c.Summary);
    EXPECT_EQ(Texts(op["tags"]), std::vector<std::string>{"Groups"});
    EXPECT_EQ(op.HasMember("produces") ? Texts(op["produces"]) : std::vector<std::string>{}, c.Produces) << c.Summary;
    EXPECT_EQ(op.HasMember("consumes") ? Texts(op["consumes"]) : std::vector<std::string>{}, c.Consumes) << c.Summary;
  }
  // The description keeps its backticks, bold markers and line breaks exactly as written.
  EXPECT_EQ(std::string(paths["/groups"]["get"]["description"].GetString()),
            "Used to retrieve all data from `Groups`.\nOptional query param of **skip, limit, order, where** "
            "determines\nsize of returned array, filtered and order by.");
  EXPECT_EQ(std::string(paths["/groups/{item}"]["delete"]["responses"]["404"]["description"].GetString()),
            "Group not found");
  EXPECT_EQ(std::string(paths["/groups"]["post"]["responses"]["409"]["description"].GetString()),
            "Group already exist");
  EXPECT_EQ(std::string(paths["/groups/{item}"]["put"]["responses"]["404"]["description"].GetString()),
            "Group not found / User not found");
  for (const char* def : {"_metaGroupObject", "groupObject", "groupAddObject", "updateGroupObject",
                          "updatedGroupObject", "fieldGroupObject", "errorGroupObject"})
    EXPECT_TRUE(doc["definitions"].HasMember(def)) << def;

  // The YAML definitions say the same as the JSON ones.
  const auto yaml = server.Request("GET", "/api/groups/apidoc.yaml");
  ASSERT_EQ(yaml.FStatus, 200);
  rapidjson::Document from_yaml;
  ASSERT_TRUE(ParseJSON(YAMLToJSON(yaml.FBody), from_yaml)) << yaml.FBody;
  // Each YAML definition, converted to JSON, is compared with the JSON definition of the same name
  // by rapidjson's deep value equality.
  for (auto it = from_yaml["definitions"].MemberBegin(); it != from_yaml["definitions"].MemberEnd(); ++it)
    EXPECT_TRUE(it->value == doc["definitions"][it->name.GetString()]) << it->name.GetString();
  // The count closes the gap the loop leaves: a YAML document missing some of the seven
  // definitions would pass the loop but not this check.
  EXPECT_EQ(from_yaml["definitions"].MemberCount(), 7u);
}

TEST(GroupsResourceDoc, ItemEndpointsAllowTheirCreator) {
  TInProcessServer server("");
  auto& authorization = EndpointAuthorization();
  // Only the three endpoints that address one group by item let its creator through; the list, add
  // and fields endpoints must not.
  for (const char* name : {"Groups.GetGroup", "Groups.DeleteGroup", "Groups.UpdateGroup"})
    EXPECT_TRUE(authorization.AllowCreator(name)) << name;
  for (const char* name : {"Groups.GetGroups", "Groups.AddGroup", "Groups.GetGroupFields"})
    EXPECT_FALSE(authorization.AllowCreator(name)) << name;
}

}  // namespace
