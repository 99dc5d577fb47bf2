/*
 * Fetches the internal resource request service from KelvoServices() and returns a new request
 * from it, raising EKelvoException when no such service is registered.
 */
#include "KelvoServerAPI.ResourceRequests.h"

#include "KelvoServerAPI.Exceptions.h"
#include "KelvoServerAPI.Services.h"

IKelvoResourceRequestPtr KelvoInternalResourceRequest() {
  auto service = KelvoServices().Get<IKelvoInternalResourceRequestService>();
  if (!service) throw EKelvoException("The internal resource request service is not registered");
  return service->CreateRequest();
}
