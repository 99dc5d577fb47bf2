// A package that tries to take the name of a built-in resource.
#include "KelvoServerAPI.Package.h"
#include "KelvoServerAPI.Resource.h"

namespace {
void Answer(TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) { response.SetStatusCode(204); }
}  // namespace

KELVO_PACKAGE_UNIT("Taken.Names") {
  TResourceDefinition own("Ownname");
  own.Get("Get", "", &Answer);
  RegisterResource(own);
  TResourceDefinition users("USERS", "otherusers");
  users.Get("Get", "", &Answer);
  RegisterResource(users);
}
