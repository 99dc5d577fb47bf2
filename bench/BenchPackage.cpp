// The package the HTTP benchmark loads: GET /inprocess makes `calls` in-process GETs of the
// version resource (10 by default), so one HTTP request weighs ten in-process calls against one
// HTTP GET /version.
#include <algorithm>
#include <cstdlib>

#include "KelvoServerAPI.Package.h"
#include "KelvoServerAPI.Resource.h"
#include "KelvoServerAPI.ResourceRequests.h"

namespace {

void CallVersion(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string text = request.Params().GetValue("calls");
  const int calls = text.empty() ? 10 : std::clamp(std::atoi(text.c_str()), 0, 100);
  auto version = KelvoInternalResourceRequest();
  const auto caller = version->CreateRequestContext(context);
  int ok = 0;
  for (int i = 0; i < calls; ++i)
    if (version->Get(caller, "version", {}, {})->StatusCode() == 200) ++ok;
  rapidjson::Document body;
  body.SetObject();
  body.AddMember("calls", ok, body.GetAllocator());
  response.Body().SetValue(body);
}

}  // namespace

KELVO_PACKAGE_UNIT("Bench.Inprocess") {
  TResourceDefinition inprocess("Inprocess");
  inprocess.Get("CallVersion", "", &CallVersion);
  RegisterResource(inprocess);
}
