/*
 * Registers a "Version" resource whose GET handler replies with a JSON object holding a version
 * string and a server name. Register first adds the resource strings that the summary, description
 * and 200 response refer to by key. It then builds the definition, attaches the JSON schema and
 * hands it to RegisterResource.
 */
#include "endpoints/KelvoServer.VersionResource.h"

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"

namespace {

void Get(TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) {
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "version", "4.1", body.GetAllocator());
  AddMember(body, "server", Format("Brill %sServer", {""}), body.GetAllocator());
  response.Body().SetValue(body);
}

// Schema that the 200 response refers to as #/definitions/VersionObject; its two property names
// match the members Get writes.
const char* const kJSONDefinitions =
    "{\"VersionObject\":{\"type\":\"object\",\"properties\":{\"version\":{\"type\":\"string\"},"
    "\"server\":{\"type\":\"string\"}}}}";

}  // namespace

void TVersionResource::Register() {
  TResourceStringsTable::Add("sGetVersion200Response", "Ok. Provides the current version of the Brill Server");
  TResourceStringsTable::Add("sGetVersionSummaryTitle", "Get version");
  TResourceStringsTable::Add("sGetVersionSummaryDesc",
                             " |\r\n    Used to retrieve the `Version` of the Brill Server.");
  TResourceStringsTable::Add("sResponseOK", "OK");

  TResourceDefinition version("Version");
  version.Get("Get", "", Get)
      .Summary("sGetVersionSummaryTitle")
      .Description("sGetVersionSummaryDesc")
      .Tags({"Version"})
      .Produces({"application/json"})
      .Response(200, "sGetVersion200Response", "#/definitions/VersionObject");
  version.Definitions(kJSONDefinitions);
  RegisterResource(version);
}
