/*
 * Serves the API documentation of the endpoint registry. CollectDocumentation walks every
 * registered resource that carries type metadata, adds its paths to a TAPIDoc, appends its
 * definitions once and finally sorts the paths. The handlers build the document for the request's
 * host and base path, which the YAML route can narrow to paths under one item. They write it as
 * YAML text or through the response's JSON writer. Register puts the texts into
 * TResourceStringsTable first, because the route definitions refer to them by key, and then
 * registers the "API" resource with its own definitions.
 */
#include "endpoints/KelvoHosting.APIDocResource.h"

#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.Resources.h"
#include "foundation/KelvoServer.Config.h"

void TAPIDocResource::CollectDocumentation(TAPIDoc& doc, TAPIDoc::TMode mode, const std::string& item) {
  for (auto* resource : TKelvoEndpointManager::GetInstance().GetResources()) {
    // Only resources declared with metadata have documentation.
    auto* documented = dynamic_cast<TKelvoTypeInfoResource*>(resource);
    if (!documented) continue;
    bool added = false;
    for (auto& path : documented->DocPaths()) {
      // Prefix test: item "API" keeps "/API" and "/API/apidoc.yaml", and also any other path that
      // starts with those characters.
      if (!item.empty() && path.FPath.rfind("/" + item, 0) != 0) continue;
      doc.AddPath(std::move(path));
      added = true;
    }
    // A resource with no kept path adds no definitions, so a narrowed document carries only the
    // definitions of the resources it lists.
    if (!added) continue;
    const auto& definition = documented->Definition();
    doc.AppendDefinitions(mode == TAPIDoc::TMode::YAML ? definition.YAMLDefinitionsText()
                                                       : definition.JSONDefinitionsText());
  }
  // Sorting makes the output independent of the order of the registry.
  doc.SortPaths();
}

namespace {

// The URL path below which resource paths lie: the request URI without the path the
// pipeline routed (what remains is the configured resources root, if any).
std::string DocumentBasePath(TEndpointRequest& request) {
  // Example: URI "/docs/API/apidoc.yaml?x=1" with segments "API/" and "apidoc.yaml" gives routed
  // "/API/apidoc.yaml" and base "/docs". When the path is exactly the routed part, the base is
  // "/".
  const std::string uri = request.BasePath();
  const std::string path = uri.substr(0, uri.find('?'));
  std::string routed = "/";
  for (const auto& segment : request.Segments().ToArray()) routed += segment;
  if (path.size() >= routed.size() && path.compare(path.size() - routed.size(), routed.size(), routed) == 0) {
    std::string base = path.substr(0, path.size() - routed.size());
    return base.empty() ? "/" : base;
  }
  // A URI that does not end with the routed path falls back to the root.
  return "/";
}

void GetDoc(TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) {
  auto& writer = response.Body().GetJSONWriter();
  // The array goes into the buffered JSON writer. The response body's Write later turns that
  // buffer into an application/json stream.
  writer.StartArray();
  for (const char* call : {"apidoc.yaml", "apidoc.json"}) {
    writer.StartObject();
    writer.Key("apicall");
    writer.String(call);
    writer.EndObject();
  }
  writer.EndArray();
}

void GetYamlDoc(TEndpointContext&, TEndpointRequest& request, TEndpointResponse& response) {
  std::string item;
  // Without an "item" parameter, item stays empty and the document covers every resource.
  request.Params().TryGetValue("item", item);
  TAPIDoc doc(request.ServerHost(), DocumentBasePath(request), TAPIDoc::TMode::YAML);
  // Keys are marked optional in the document unless the settings say the server requires them.
  doc.SetKeysOptional(!KelvoSettings<TAPIDocSettings>().FKeysRequired);
  TAPIDocResource::CollectDocumentation(doc, TAPIDoc::TMode::YAML, item);
  response.Body().SetBytes(doc.GetAPIDocYaml(), "text/plain; charset=utf-8");
}

void GetJSONDoc(TEndpointContext&, TEndpointRequest& request, TEndpointResponse& response) {
  TAPIDoc doc(request.ServerHost(), DocumentBasePath(request), TAPIDoc::TMode::JSON);
  doc.SetKeysOptional(!KelvoSettings<TAPIDocSettings>().FKeysRequired);
  // A resource's definitions that are not a JSON object fail the document. The message is the
  // document builder's own and names no more than that, so the reply may say it.
  try {
    // The JSON document always covers every resource, because no route passes an item to this
    // handler.
    TAPIDocResource::CollectDocumentation(doc, TAPIDoc::TMode::JSON, "");
    doc.WriteAPIDocJson(response.Body().GetJSONWriter());
  } catch (const EKelvoHTTPError&) {
    // HTTP errors pass through with their own status. Only other Kelvo exceptions become a 500.
    throw;
  } catch (const EKelvoException& e) {
    RaiseError(500, {}, e.what());
  }
}

const char* const kJSONDefinitions =
    "{\"apicallObject\":{\"type\":\"object\",\"properties\":{\"apicall\":{\"type\":\"string\"}}}}";

}  // namespace

void TAPIDocResource::Register() {
  TResourceStringsTable::Add("sResponseOK", "OK");
  TResourceStringsTable::Add("sGetAPITitle", "Get API EndPoints");
  TResourceStringsTable::Add("sGetAPIDesc", " |\r\n    Used to retrieve all the API EndPoints.");
  TResourceStringsTable::Add("sGetAPIYAMLTitle", "Get YAML");
  TResourceStringsTable::Add("sGetAPIJSONTitle", "Get JSON");
  TResourceStringsTable::Add("sGetAPIYAMLDesc", "Get API in YAML format");
  TResourceStringsTable::Add("sGetAPIJSONDesc", "Get API in JSON format");
  TResourceStringsTable::Add("sGetOneAPITitle", "Get API EndPoint");
  TResourceStringsTable::Add("sGetOneAPIDesc", " |\r\n    Used to retrieve an EndPoint for the API EndPoints.");
  TResourceStringsTable::Add("sEndPointPath", "Path Segment to an EndPoint");

  TResourceDefinition api("API");
  // The empty path makes this handler answer the resource root with the list of the two document
  // calls. Its response refers to apicallObject, which kJSONDefinitions declares.
  api.Get("API", "", GetDoc)
      .Summary("sGetAPITitle")
      .Description("sGetAPIDesc")
      .Tags({"API"})
      .Produces({"application/json"})
      .Response(200, "sResponseOK", "#/definitions/apicallObject", true);
  // Shares GetYamlDoc with the plain apidoc.yaml route. The handler reads item from the
  // parameters.
  api.Get("GetAPIYAMLFormat EndPoint", "{item}/apidoc.yaml", GetYamlDoc)
      .Summary("sGetOneAPITitle")
      .Description("sGetOneAPIDesc")
      .Tags({"API"})
      .Produces({"text/plain"})
      .Param({"item", "path", "sEndPointPath", "string", true, ""})
      .Response(200, "sResponseOK");
  api.Get("GetAPIYAMLFormat", "apidoc.yaml", GetYamlDoc)
      .Summary("sGetAPIYAMLTitle")
      .Description("sGetAPIYAMLDesc")
      .Tags({"API"})
      .Produces({"text/plain"})
      .Response(200, "sResponseOK");
  api.Get("GetAPIJSONFormat", "apidoc.json", GetJSONDoc)
      .Summary("sGetAPIJSONTitle")
      .Description("sGetAPIJSONDesc")
      .Tags({"API"})
      .Produces({"application/json"})
      .Response(200, "sResponseOK");
  // These definitions are what CollectDocumentation appends for this resource when one of its
  // paths is kept.
  api.Definitions(kJSONDefinitions);
  RegisterResource(api);
}
