/*
 * Receives every web request and answers it through a chain of steps. Edge-module loops are
 * refused first, then operations probes are answered, and only then is a request slot taken.
 * Inside the slot, TWebvaneModule1 answers CORS preflight, tries the static-file dispatchers, and
 * otherwise hands the request to a fresh TWebvaneRequestHandler, turning any exception into the
 * handler's error reply. The handler's identity and tenant operations each call a hook from the
 * process-wide TKelvoRequestServices when one is installed, and TIdentityHelpers otherwise. The
 * file dispatchers are a static list built at start-up by BuildKelvoFileDispatchers and shared by
 * every module instance.
 */
#include "host/KelvoServer.WebvaneModule.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "data/entity/KelvoServer.EntityRules.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "endpoints/KelvoServer.ExtensionsServices.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.Metrics.h"
#include "host/KelvoServer.Operations.h"
#include "host/KelvoServer.PublicPaths.h"
#include "host/KelvoServer.Redirect.h"
#include "host/KelvoServer.WebvaneRequestTypes.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"

namespace {

// Sent on the OPTIONS preflight so browsers may send the server's own key and session headers
// cross-origin.
const char* const kAllowHeaders =
    "Origin, X-Requested-With, Content-Type, Accept, X-Vantrel-Application-Id, X-Vantrel-App-Secret, "
    "X-Vantrel-Master-Secret, X-Vantrel-Tenant-Id, X-Vantrel-Tenant-Secret, X-Vantrel-Session-Token, "
    "X-Vantrel-Api-Version";
const char* const kAllowMethods = "GET, PUT, POST, HEAD, DELETE, PATCH";

// Reads an integer the way configuration integers are read: anything that is not a number is 0.
int LeadingInteger(const std::string& text) {
  try {
    size_t used = 0;
    // std::stol skips leading whitespace and accepts a sign; the text must then be used up
    // entirely, so "2" gives 2 while "2.1" or "2x" give 0, and "" or "abc" throw and give 0.
    const long value = std::stol(text, &used);
    if (used != text.size()) return 0;
    // A long outside the int range is narrowed here without a check.
    return static_cast<int>(value);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

TKelvoRequestServices& KelvoRequestServices() {
  // A function-local static, so every caller sees one instance, initialised on first call.
  static TKelvoRequestServices services;
  return services;
}

// --- request handler ---------------------------------------------------------------------------

// Each operation asks identity, unless a test or an embedding host installed its own.

bool TWebvaneRequestHandler::UserIDOfSession(IKelvoHostContext* context, const std::string& session_token,
                                             const std::string& tenant_id, std::string& user_id) {
  const auto& hook = KelvoRequestServices().UserIDOfSession;
  // The installed hook receives the caller's context; the identity fallback is always called with
  // a null context.
  return hook ? hook(context, session_token, tenant_id, user_id)
              : TIdentityHelpers::UserIDOfSession(nullptr, session_token, tenant_id, user_id);
}

bool TWebvaneRequestHandler::UserNameOfID(IKelvoHostContext* context, const std::string& user_id,
                                          const std::string& tenant_id, std::string& user_name) {
  const auto& hook = KelvoRequestServices().UserNameOfID;
  return hook ? hook(context, user_id, tenant_id, user_name)
              : TIdentityHelpers::UserNameOfID(nullptr, user_id, tenant_id, user_name);
}

std::vector<std::string> TWebvaneRequestHandler::GetGroupsByUser(IKelvoHostContext* context,
                                                                  const std::string& user_id,
                                                                  const std::string& tenant_id) {
  const auto& hook = KelvoRequestServices().GetGroupsByUser;
  return hook ? hook(context, user_id, tenant_id) : TIdentityHelpers::GetGroupsByUser(nullptr, user_id, tenant_id);
}

bool TWebvaneRequestHandler::IsUserBelongsToTenant(const std::string& user_id, const std::string& tenant_id) {
  const auto& hook = KelvoRequestServices().IsUserBelongsToTenant;
  return hook ? hook(user_id, tenant_id) : TIdentityHelpers::IsUserBelongsToTenant(user_id, tenant_id);
}

std::string TWebvaneRequestHandler::GetTenantName(const std::string& tenant_id, IKelvoHostContext* context) {
  const auto& hook = KelvoRequestServices().GetTenantName;
  // The context parameter is not passed on to either the hook or identity.
  return hook ? hook(tenant_id) : TIdentityHelpers::GetTenantNameByTenantId(tenant_id);
}

namespace {

bool ValidateTenant(const std::string& tenant_id) {
  const auto& hook = KelvoRequestServices().ValidateTenant;
  return hook ? hook(tenant_id) : TIdentityHelpers::ValidateTenant(nullptr, tenant_id);
}

bool ValidateTenantWithSecret(const std::string& tenant_id, const std::string& secret) {
  const auto& hook = KelvoRequestServices().ValidateTenantWithSecret;
  return hook ? hook(tenant_id, secret) : TIdentityHelpers::ValidateTenant(nullptr, tenant_id, secret);
}

}  // namespace

void TWebvaneRequestHandler::LogEndpoint(const std::string& resource, const std::string& endpoint,
                                         const std::string& method, const std::string& user_id,
                                         const std::string& custom, const std::string& tenant_id) {
  // With no writer installed, endpoint calls are silently not recorded.
  if (KelvoRequestServices().LogEndpoint)
    KelvoRequestServices().LogEndpoint(resource, endpoint, method, user_id, custom, tenant_id);
}

void TWebvaneRequestHandler::CheckRequest(const std::vector<TKelvoResource*>& resources,
                                          const TKelvoHostRequestProps& props,
                                          TEndpointContext::TAuthenticated& flags) {
  using TFlag = TEndpointContext::TAuthenticatedFlag;
  // The flags collect what was proven (tenant, master or app secret); checks run in order B1 to B5
  // and each failure raises, so the first failing check decides the reply.
  const TKelvoConfiguration& config = KelvoConfig();

  // B1: tenant.
  if (!props.FTenantId.empty()) {
    // A tenant header in single-tenant mode is refused, not ignored.
    if (!KelvoSettings<TServerTenants>().FMultiTenantMode)
      RaiseUnauthorized("", "Tenant may be specified only for Multi Tenant Mode.");
    if (!ValidateTenantWithSecret(props.FTenantId, props.FTenantSecret))
      RaiseUnauthorized("", "Enter the valid values for Tenant ID and Tenant Secret.");
    flags.Include(TFlag::Tenant);
  }

  // B2: API version, except for the version resource, which answers every client.
  const bool version_only = resources.size() == 1 && SameText(resources[0]->GetName(), "version");
  // With no version header no check is made; otherwise only majors 1 and 2 pass, and any major
  // that does not parse becomes 0 and is refused.
  if (!version_only && !props.FApiVersion.empty()) {
    const int major = LeadingInteger(props.FApiMajorVersion);
    if (major < 1 || major > 2)
      RaiseBadRequest("", Format("Request version number not supported: %s", {props.FApiVersion}));
  }

  // The API document answers without the keys: the documentation viewer, served to every
  // browser, loads it before anyone has entered a key, and it holds no data, only the API's shape.
  const bool documentation_only = resources.size() == 1 && SameText(resources[0]->GetName(), "API");
  // Returns before the key checks, so no secret flag is set for the API document.
  if (documentation_only) return;

  // B3: application id.
  if (props.FApplicationId != config.FServerKeys.FApplicationId) {
    if (!props.FApplicationId.empty())
      RaiseNotFound("", Format("Request has unknown application id: %s", {props.FApplicationId}));
    RaiseBadRequest("", "Application id missing from request");
  }

  // B4, B5: the master secret, when sent, decides alone; otherwise the app secret.
  if (!props.FMasterSecret.empty()) {
    // When a master secret is sent the app secret is not looked at, even if it is wrong or
    // missing.
    if (props.FMasterSecret != config.FServerKeys.FMasterSecret)
      RaiseUnauthorized("", "The master secret in the X-Vantrel-Master-Secret header is wrong.");
    flags.Include(TFlag::MasterSecret);
  } else {
    // The separate missing-secret message applies only when the server has an app secret
    // configured; when it has none, an empty request secret matches and AppSecret is still
    // included.
    if (props.FAppSecret.empty() && !config.FServerKeys.FAppSecret.empty())
      RaiseUnauthorized("", "The app secret is missing: send it in the X-Vantrel-App-Secret header (or the master "
                            "secret in X-Vantrel-Master-Secret).");
    if (props.FAppSecret != config.FServerKeys.FAppSecret)
      RaiseUnauthorized("", "The app secret in the X-Vantrel-App-Secret header is wrong.");
    flags.Include(TFlag::AppSecret);
  }
}

void TWebvaneRequestHandler::RedirectEndpoint(TEndpointContext& context, TKelvoResource*& resource,
                                              std::string& endpoint_name) {
  std::string destination;
  // Without a redirect entry the resource and endpoint are left as they were.
  if (!TRedirectHelpers::FindRedirect(resource->GetName(), endpoint_name, destination)) return;
  // The old names are copied before resource and endpoint_name are overwritten, since the log
  // record needs both pairs.
  const std::string old_resource = resource->GetName();
  const std::string old_endpoint = endpoint_name;
  TKelvoResource* target = EndpointManager().FindByName(destination);
  if (!target) RaiseNotFound("", Format("Redirect resource not found: %s", {destination}));
  std::string new_endpoint;
  // The target chooses its own endpoint for this request; the original endpoint name is not
  // carried across.
  if (!target->CanHandleRequest(context, new_endpoint))
    RaiseNotFound("", Format("Redirect resource \"%s\" does not have an endpoint to handle request",
                             {target->GetName()}));
  resource = target;
  endpoint_name = new_endpoint;
  if (KelvoLoggingEnabled()) {
    rapidjson::Document record;
    record.SetObject();
    auto& a = record.GetAllocator();
    AddMember(record, "Resource", old_resource, a);
    AddMember(record, "Endpoint", old_endpoint, a);
    AddMember(record, "DestinationResource", target->GetName(), a);
    AddMember(record, "DestinationEndpoint", new_endpoint, a);
    AddMember(record, "Time", LogTimeText(), a);
    KelvoLog("Redirect", record);
  }
}

std::string TWebvaneRequestHandler::GetResourcesRoot() { return KelvoConfig().FServerRoots.FResources; }

std::string TWebvaneRequestHandler::GetDefaultTenantId() {
  const TServerTenants& tenancy = KelvoSettings<TServerTenants>();
  // In multi-tenant mode there is no default tenant; the client must name one.
  if (tenancy.FMultiTenantMode) return {};
  const std::string& configured = tenancy.FDefaultTenantId;
  if (configured.empty()) {
    const auto& hook = KelvoRequestServices().GetDefaultTenantId;
    // Only when no default tenant is configured does the hook or identity supply one.
    return hook ? hook() : TIdentityHelpers::GetDefaultTenantId(nullptr);
  }
  // A configured default is validated on every call, so a tenant removed later fails requests with
  // 401.
  if (!ValidateTenant(configured)) RaiseUnauthorized("", "Default Tenant ID is not valid.");
  return configured;
}

// --- web module --------------------------------------------------------------------------------

void TWebvaneModule1::WebModuleBeforeDispatch(TWebvaneRequest& request, TWebvaneResponse& response) {
  const std::string& cross_domain = KelvoConfig().FAPICrossDomain;
  // The allowed-origin header is added to every reply, not only to preflight.
  if (!cross_domain.empty()) response.SetCustomHeader("Access-Control-Allow-Origin", cross_domain);
  if (request.FMethod == "OPTIONS") {
    response.SetCustomHeader("Access-Control-Allow-Headers", kAllowHeaders);
    response.SetCustomHeader("Access-Control-Allow-Methods", kAllowMethods);
    // Marks the response sent, which makes Dispatch stop before file and handler dispatch.
    response.SendResponse();
  }
}

void TWebvaneModule1::WebModule1DefaultHandlerAction(TWebvaneRequest& request, TWebvaneResponse& response,
                                                     bool& handled) {
  // A body over the limit was never read: refuse it before anything looks at it.
  if (request.FContentTooLarge)
    RaiseError(413, "", Format("Request body larger than %s bytes", {KelvoConfig().FServerLimits.FMaxContentLength}));
  // The adapter wraps the web response; its GetRequest builds, and then keeps, the one request
  // adapter the handler sees.
  auto host_response = std::make_shared<TWebvaneServerWebResponse>(response, request);
  IKelvoHostRequestPtr host_request = host_response->GetRequest();
  TWebvaneRequestHandler handler;
  // Noted also when the endpoint fails: its error reply counts for its resource.
  struct TNoteResource {
    TWebvaneRequestHandler& FHandler;
    TWebvaneResponse& FResponse;
    // Runs when the handler returns and also while an exception unwinds, so a failed endpoint is
    // still counted under the resource it chose.
    ~TNoteResource() { FResponse.FResourceName = FHandler.ChosenResource(); }
  } note{handler, response};
  handler.HandleRequest(nullptr, host_request, host_response, handled);
}

void TWebvaneModule1::WebModuleException(std::exception_ptr error, TWebvaneRequest& request,
                                         TWebvaneResponse& response, bool& handled) {
  // A new adapter and handler are built here because the exception may have come before or from
  // the default action's own ones.
  TWebvaneServerWebResponse host_response(response, request);
  TWebvaneRequestHandler handler;
  handler.HandleException(error, host_response, handled);
}

bool TWebvaneModule1::DispatchFile(const TWebvaneRequest& request, TWebvaneResponse& response) const {
  for (const auto& dispatcher : FFileDispatchers)
    if (dispatcher->Dispatch(request, response)) return true;
  return false;
}

void TWebvaneModule1::Dispatch(TWebvaneRequest& request, TWebvaneResponse& response) {
  bool handled = false;
  try {
    WebModuleBeforeDispatch(request, response);
    // A preflight that was already sent, or a request a file dispatcher answered, never reaches
    // the request handler.
    if (response.FSent || DispatchFile(request, response)) return;
    WebModule1DefaultHandlerAction(request, response, handled);
  } catch (...) {
    WebModuleException(std::current_exception(), request, response, handled);
  }
}

// --- application -------------------------------------------------------------------------------

namespace {

TWebvaneFileDispatchers& FileDispatchers() {
  static TWebvaneFileDispatchers dispatchers;
  return dispatchers;
}

}  // namespace

void BuildKelvoFileDispatchers() {
  // Clearing first lets a second build replace the dispatchers instead of appending to them.
  ReleaseKelvoFileDispatchers();
  try {
    TKelvoPublicPaths::Instance().AddDispatchers(FileDispatchers());
  } catch (const std::exception& e) {
    // Start-up goes on without static files rather than not at all.
    std::cerr << "kelvoserver: public paths are not served: " << e.what() << std::endl;
  }
}

void ReleaseKelvoFileDispatchers() { FileDispatchers().clear(); }

TWebvaneApplication& KelvoWebApplication() {
  // A module is built for each request, borrowing the static dispatcher list, which lives as long
  // as the process.
  static TWebvaneApplication application([](TWebvaneRequest& request, TWebvaneResponse& response) {
    TWebvaneModule1 module(FileDispatchers());
    module.Dispatch(request, response);
  });
  return application;
}

namespace {

// The web layer's own page for a request it could not hand to the server.
void ErrorPage(TWebvaneResponse& response, int status, std::string page) {
  // Replacing the whole response also drops headers set earlier in the dispatch, such as
  // Access-Control-Allow-Origin.
  response = TWebvaneResponse();
  response.FStatusCode = status;
  response.FContentType = "text/html";
  response.FContentStream = std::make_unique<std::istringstream>(std::move(page));
}

}  // namespace

void KelvoHandleWebRequest(TWebvaneRequest& request, TWebvaneResponse& response) {
  // Any non-empty value of the hop header triggers the refusal.
  if (!request.GetHeader(kEdgeHopHeader).empty()) {
    // A call that this server (or another) forwarded to an edge module has come back: refused
    // before it takes a request slot, so that a module pointing at the server cannot nest calls
    // until every slot is taken.
    response = TWebvaneResponse();
    response.FStatusCode = 508;
    response.FReasonPhrase = "Loop Detected";
    response.FContentType = "application/json";
    response.FContentStream = std::make_unique<std::istringstream>(
        R"({"error":"Loop Detected","description":"A call forwarded to an edge module came back to the server"})");
    return;
  }
  // Health, readiness and metrics answer before a request slot is taken: a full server is
  // still alive, and its metrics show why it is full.
  if (KelvoAnswerOperations(request, response)) return;
  const auto arrived = std::chrono::steady_clock::now();
  {
    // The gauge counts this request for the lifetime of the hold; the braces end it before the
    // request is counted.
    const TKelvoGaugeHold in_flight("kelvo_http_requests_in_flight", {});
    try {
      KelvoWebApplication().HandleRequest(request, response);
    } catch (const EWebvaneException& e) {
      // Every slot is busy: the server is well but full. 503 with Retry-After is what clients and
      // load balancers retry on, where a 500 would mark the server as failing.
      KelvoCount("kelvo_http_requests_refused_total");
      ErrorPage(response, 503, ServiceUnavailablePage(e.what()));
      // The header value is the text constant KBusyRetryAfterSeconds.
      response.SetCustomHeader("Retry-After", KBusyRetryAfterSeconds);
    } catch (const std::exception& e) {
      // An exception that escapes the application shows its class name and message on the page.
      ErrorPage(response, 500, InternalServerErrorPage(ExceptionClassName(e), e.what()));
    } catch (...) {
      ErrorPage(response, 500, InternalServerErrorPage("", ""));
    }
  }
  // Duration is measured on the steady clock from before the slot was requested, so time spent
  // waiting for a slot is included.
  KelvoCountRequest(request, response,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
}
