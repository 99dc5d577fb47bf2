// A package whose second unit fails half-way: what it registered before stays.
#include <stdexcept>

#include "KelvoServerAPI.Package.h"
#include "KelvoServerAPI.Resource.h"

namespace {
void Answer(TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) { response.SetStatusCode(204); }
}  // namespace

KELVO_PACKAGE_UNIT("Throwing.First") {
  TResourceDefinition partial("Partial");
  partial.Get("Get", "", &Answer);
  RegisterResource(partial);
}

KELVO_PACKAGE_UNIT("Throwing.Second") { throw std::runtime_error("The entry point failed"); }

KELVO_PACKAGE_UNIT("Throwing.Third") {
  TResourceDefinition never("Never");
  never.Get("Get", "", &Answer);
  RegisterResource(never);
}
