/*
 * Turns one host request into an endpoint call, and any failure into a JSON error reply.
 * HandleRequest strips the resources root from the path and reads the custom headers into
 * TKelvoHostRequestProps. It refuses text that is not UTF-8, keeps the registered resources whose
 * base URL matches, and lets the endpoint manager choose one. It runs that resource, inside a
 * change-count scope for methods other than GET, and then writes the response and analytics.
 * Tenant, user and groups are built lazily through callbacks on the endpoint context, so their
 * lookups run only when something asks. HandleException maps each exception type to a status and
 * description, and logs internal failures while replying with fixed text.
 */
#include "host/KelvoHosting.RequestHandler.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "data/access/KelvoServer.Utility.h"
#include "endpoints/KelvoHosting.Endpoints.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "foundation/KelvoHosting.LoggingService.h"
#include "foundation/KelvoServer.ChangeCount.h"
#include "foundation/KelvoServer.ClientWatch.h"
#include "foundation/KelvoServer.IniFile.h"

using TFlag = TEndpointContext::TAuthenticatedFlag;

// --- request properties ------------------------------------------------------------------------

std::string URLDecode(const std::string& text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' decodes only when two hex digits follow, so "a%2Fb" gives "a/b" while "50%" or "%zz"
    // are copied as they stand.
    if (c == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// When the first segment is "/", the resource is "/" plus the second segment: segments "/",
// "users", "42" give "/users". No segments, or only "/", give "/". Any other first segment is
// returned unchanged.
std::string ResourceURLOfPath(const std::string& path) {
  const auto segments = SplitPathSegments(path);
  if (segments.empty()) return "/";
  if (segments[0] != "/") return segments[0];
  if (segments.size() < 2) return "/";
  return "/" + segments[1];
}

TKelvoHostRequestProps TKelvoHostRequestProps::Read(const IKelvoHostRequest& request) {
  TKelvoHostRequestProps p;
  p.FApplicationId = request.GetHeader("X-Vantrel-Application-Id");
  p.FApiVersion = request.GetHeader("X-Vantrel-Api-Version");
  // "2.5" gives major "2" and minor "5". "2" (no dot) or ".5" (dot first) go whole into the major
  // version, and the minor stays empty.
  const auto dot = p.FApiVersion.find('.');
  if (dot == std::string::npos || dot == 0) {
    p.FApiMajorVersion = p.FApiVersion;
  } else {
    p.FApiMajorVersion = p.FApiVersion.substr(0, dot);
    p.FApiMinorVersion = p.FApiVersion.substr(dot + 1);
  }
  p.FSessionToken = request.GetHeader("X-Vantrel-Session-Token");
  // The request here is the wrapper from HandleRequest, so this path has the resources root
  // already removed.
  p.FResourceURL = ResourceURLOfPath(request.GetPathInfo());
  p.FAppSecret = request.GetHeader("X-Vantrel-App-Secret");
  p.FMasterSecret = request.GetHeader("X-Vantrel-Master-Secret");
  // The header is decoded before the brace check, so "%7B...%7D" also loses its braces.
  p.FTenantId = URLDecode(request.GetHeader("X-Vantrel-Tenant-Id"));
  // A GUID in braces ("{...}", 38 characters) names the tenant without its braces.
  if (p.FTenantId.size() > 32 && p.FTenantId.front() == '{' && p.FTenantId.back() == '}')
    p.FTenantId = p.FTenantId.substr(1, p.FTenantId.size() - 2);
  p.FTenantSecret = URLDecode(request.GetHeader("X-Vantrel-Tenant-Secret"));
  return p;
}

std::string LogTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct rather than shared static storage, so concurrent
  // requests do not overwrite each other's time. The 19-character result fits the 32-byte buffer.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// --- lazy user, groups and tenant --------------------------------------------------------------

namespace {

class TGroupsImpl : public TEndpointContext::TGroups {
 public:
  TGroupsImpl(IKelvoHostContext* context, TKelvoHostRequestHandler& handler, std::string user_id,
              std::string tenant_id)
      : FContext(context), FRequestHandler(handler), FUserID(std::move(user_id)), FTenantId(std::move(tenant_id)) {}
  bool Contains(const std::string& name) override {
    for (const auto& group : Load())
      if (group == name) return true;
    return false;
  }
  int GetCount() override { return static_cast<int>(Load().size()); }
  std::vector<std::string> ToArray() override { return Load(); }

 private:
  // Fetches the groups on the first call only; an empty result is cached too, so it is never
  // fetched again for this object.
  const std::vector<std::string>& Load() {
    if (!FLoaded) {
      FGroups = FRequestHandler.GetGroupsByUser(FContext, FUserID, FTenantId);
      FLoaded = true;
    }
    return FGroups;
  }
  IKelvoHostContext* FContext;
  TKelvoHostRequestHandler& FRequestHandler;
  std::string FUserID;
  std::string FTenantId;
  std::vector<std::string> FGroups;
  bool FLoaded = false;
};

class TUserImpl : public TEndpointContext::TUser {
 public:
  TUserImpl(IKelvoHostContext* context, TKelvoHostRequestHandler& handler, TEndpointContext& endpoint_context,
            std::string user_id, std::string session_token)
      : FContext(context),
        FRequestHandler(handler),
        FEndpointContext(endpoint_context),
        FUserID(std::move(user_id)),
        FSessionToken(std::move(session_token)) {}
  std::string UserID() const override { return FUserID; }
  std::string SessionToken() const override { return FSessionToken; }
  // FUserNameLoaded is set only after a successful lookup, so a missing user raises on every call
  // instead of caching an empty name.
  std::string UserName() override {
    if (!FUserNameLoaded) {
      if (!FRequestHandler.UserNameOfID(FContext, FUserID, TenantId(), FUserName))
        RaiseNotFound("", "The signed-in user no longer exists.");
      FUserNameLoaded = true;
    }
    return FUserName;
  }
  TEndpointContext::TGroups& Groups() override {
    // The tenant id is taken once, when the groups are first asked for.
    if (!FGroups) FGroups = std::make_unique<TGroupsImpl>(FContext, FRequestHandler, FUserID, TenantId());
    return *FGroups;
  }

 private:
  // Tenant() may run FOnGetTenant, which falls back to the default tenant; with no tenant at all
  // the id is empty.
  std::string TenantId() {
    auto* tenant = FEndpointContext.Tenant();
    return tenant ? tenant->Id() : std::string();
  }
  IKelvoHostContext* FContext;
  TKelvoHostRequestHandler& FRequestHandler;
  TEndpointContext& FEndpointContext;
  std::string FUserID;
  std::string FUserName;
  bool FUserNameLoaded = false;
  std::string FSessionToken;
  std::unique_ptr<TGroupsImpl> FGroups;
};

class TTenantImpl : public TEndpointContext::TTenant {
 public:
  TTenantImpl(IKelvoHostContext* context, TKelvoHostRequestHandler& handler, std::string tenant_id)
      : FContext(context), FRequestHandler(handler), FTenantId(std::move(tenant_id)) {}
  std::string Id() const override { return FTenantId; }
  // Not cached: each call asks the handler again.
  std::string Name() override { return FRequestHandler.GetTenantName(FTenantId, FContext); }

 private:
  IKelvoHostContext* FContext;
  TKelvoHostRequestHandler& FRequestHandler;
  std::string FTenantId;
};

class TEdgemoduleImpl : public TEndpointContext::TEdgemodule {
 public:
  explicit TEdgemoduleImpl(IKelvoEdgeHostContext& context) : FContext(context) {}
  std::string ModuleName() override { return FContext.GetModuleName(); }
  std::string ModuleVersion() override { return FContext.GetModuleVersion(); }

 private:
  IKelvoEdgeHostContext& FContext;
};

rapidjson::Document NewRecord() {
  // AddMember needs an object, so the document is set to one before any member is added.
  rapidjson::Document record;
  record.SetObject();
  return record;
}

void LogRequest(const std::string& resource, const std::string& endpoint, const std::string& method,
                const std::string& user_id) {
  if (!KelvoLoggingEnabled()) return;
  auto record = NewRecord();
  auto& a = record.GetAllocator();
  AddMember(record, "Resource", resource, a);
  AddMember(record, "Endpoint", endpoint, a);
  AddMember(record, "Method", method, a);
  // An anonymous request is logged with "(blank)" rather than an empty field.
  AddMember(record, "User", user_id.empty() ? "(blank)" : user_id, a);
  AddMember(record, "Time", LogTimeText(), a);
  KelvoLog("Request", record);
}

void LogHTTPError(int code, const std::string& reason, const std::string& error, const std::string& description) {
  if (!KelvoLoggingEnabled()) return;
  auto record = NewRecord();
  auto& a = record.GetAllocator();
  AddMember(record, "Type", "HTTP", a);
  AddMember(record, "Code", std::to_string(code), a);
  AddMember(record, "Reason", reason, a);
  AddMember(record, "Error", error, a);
  AddMember(record, "Description", description, a);
  KelvoLog("Error", record);
}

// An internal failure's reply says only that the server failed; what failed (often the
// database engine's own text, naming tables, columns or the database file) is for the
// administrator: the diagnostic log and Apache's error log.
void LogInternalFailure(const std::string& class_name, const std::string& message) {
  std::string line = message;  // one line per failure in Apache's error log
  for (auto& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  // std::endl flushes, so the line reaches the error log at once.
  std::cerr << "kelvoserver: request failed: " << class_name << ": " << line << std::endl;
  KelvoLogOtherError(class_name, message);
}

// The status of a request whose client left before its reply (as other servers log it).
constexpr int kClientClosedRequest = 499;

// Requests whose work was stopped because their client closed the connection: no fault of the
// server, and one probe can close thousands. At most one line per interval says how many ended
// since the last line.
void LogClientsGone() {
  using TClock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::seconds(10);
  // Statics shared by all threads that handle requests; the mutex serialises the count and the
  // timestamp.
  static std::mutex lock;
  static TClock::time_point last{};
  static long unreported = 0;
  std::lock_guard guard(lock);
  ++unreported;
  const auto now = TClock::now();
  // The first call ever (last still default) prints "1 request was ...". After that, closes within
  // 10 s only add to the count. For example, 500 closes in the 3 s after a line stay silent, and
  // the first close after 10 s prints 501.
  if (last != TClock::time_point{} && now - last < kInterval) return;
  std::cerr << "kelvoserver: " << unreported
            << (unreported == 1 ? " request was" : " requests were")
            << " stopped because the client closed the connection (at most one line every 10 s)" << std::endl;
  last = now;
  unreported = 0;
}

// Everything a request carries as text reaches the database as UTF-8 parameters. Text that is not
// UTF-8 is refused here, in our own words, before anything looks it up.
void CheckRequestText(const IKelvoHostRequest& request, const TKelvoHostRequestProps& props) {
  if (!IsValidUTF8(request.GetPathInfo())) RaiseBadRequest({}, "Request path is not valid UTF-8");
  // The tenant fields are checked after URL decoding, so escapes that decode to invalid bytes are
  // refused as well.
  const std::pair<const char*, const std::string*> headers[] = {
      {"X-Vantrel-Application-Id", &props.FApplicationId}, {"X-Vantrel-Api-Version", &props.FApiVersion},
      {"X-Vantrel-Session-Token", &props.FSessionToken},   {"X-Vantrel-App-Secret", &props.FAppSecret},
      {"X-Vantrel-Master-Secret", &props.FMasterSecret},   {"X-Vantrel-Tenant-Id", &props.FTenantId},
      {"X-Vantrel-Tenant-Secret", &props.FTenantSecret}};
  for (const auto& [name, value] : headers)
    if (!IsValidUTF8(*value)) RaiseBadRequest({}, Format("Request header %s is not valid UTF-8", {name}));
  for (const auto& [name, value] : request.GetQueryFields())
    if (!IsValidUTF8(name) || !IsValidUTF8(value)) RaiseBadRequest({}, "Request query is not valid UTF-8");
}

}  // namespace

const char* const TKelvoHostRequestHandler::KInternalErrorText =
    "The server could not complete the request";
const char* const TKelvoHostRequestHandler::KBusyText =
    "The data is in use by other requests; try again";

// --- pipeline ----------------------------------------------------------------------------------

std::vector<std::string> TKelvoHostRequestHandler::GetGroupsByUser(IKelvoHostContext*, const std::string&,
                                                                    const std::string&) {
  // Returns no groups, so TGroupsImpl reports an empty list for every user.
  return {};
}

// An empty root leaves the path unchanged in HandleRequest.
std::string TKelvoHostRequestHandler::GetResourcesRoot() { return {}; }

void TKelvoHostRequestHandler::InstallContextCallbacks(TEndpointContextImpl& context, IKelvoHostContext* host_context,
                                                       TKelvoHostRequestProps& props, TEndpointRequest& request,
                                                       TEndpointResponse*& response, std::string& endpoint_name,
                                                       TEndpointContext::TAuthenticated& flags) {
  // Tenant: the header's, else the default tenant (which is then also what analytics records).
  context.FOnGetTenant = [this, host_context, &props](TEndpointContextImpl&) -> std::unique_ptr<TEndpointContext::TTenant> {
    // Writing the default into props, which the lambda captures by reference, is what makes
    // LogEndpoint record it later. Every callback here captures locals of HandleRequest by
    // reference, so none may outlive that call.
    if (props.FTenantId.empty()) props.FTenantId = GetDefaultTenantId();
    if (props.FTenantId.empty()) return nullptr;
    return std::make_unique<TTenantImpl>(host_context, *this, props.FTenantId);
  };
  // User: only with a session token and a tenant. A token of another tenant's user makes the
  // request anonymous rather than failing it.
  context.FOnCreateUser = [this, host_context, &props](TEndpointContextImpl& ctx) -> std::unique_ptr<TEndpointContext::TUser> {
    // No token means an anonymous request, with no lookup made.
    if (props.FSessionToken.empty()) return nullptr;
    auto* tenant = ctx.Tenant();
    if (!tenant) return nullptr;
    std::string user_id;
    // A token unknown for this tenant fails the request with 401, whereas a user of another tenant
    // only makes the request anonymous.
    if (!UserIDOfSession(host_context, props.FSessionToken, tenant->Id(), user_id))
      RaiseUnauthorized("", "The session token in the X-Vantrel-Session-Token header is unknown, or its session "
                            "has ended or expired: log in again.");
    if (!IsUserBelongsToTenant(user_id, tenant->Id())) return nullptr;
    return std::make_unique<TUserImpl>(host_context, *this, ctx, user_id, props.FSessionToken);
  };
  // The edge callback is installed only when the host context is an edge context; otherwise
  // FOnCreateEdgemodule stays unset.
  if (auto* edge = dynamic_cast<IKelvoEdgeHostContext*>(host_context)) {
    context.FOnCreateEdgemodule = [edge](TEndpointContextImpl&) -> std::unique_ptr<TEndpointContext::TEdgemodule> {
      return std::make_unique<TEdgemoduleImpl>(*edge);
    };
  }
  context.FOnGetRequest = [&request] { return &request; };
  // Captures the pointer variable itself, so this returns null until HandleRequest sets
  // response_ref just before the endpoint runs.
  context.FOnGetResponse = [&response] { return response; };
  context.FOnGetEndpointName = [&endpoint_name] { return endpoint_name; };
  // Starts from the flags CheckRequest set and adds User when a user resolves. Calling User() runs
  // FOnCreateUser, which can raise 401.
  context.FOnGetAuthenticated = [&context, &flags] {
    auto result = flags;
    if (context.User()) result.Include(TFlag::User);
    return result;
  };
}

void TKelvoHostRequestHandler::HandleRequest(IKelvoHostContext* context, const IKelvoHostRequestPtr& request,
                                             const IKelvoHostResponsePtr& response, bool& handled) {
  // A1: per-request state.
  TEndpointContext::TAuthenticated flags;
  std::string path = request->GetPathInfo();
  bool match = true;

  // A2: the resources root.
  if (!path.empty()) {
    std::string root = GetResourcesRoot();
    if (!root.empty()) {
      // Root "api/" with path "/api/users" becomes root "/api", so the path left is "/users". The
      // prefix is compared with SameText.
      if (root[0] != '/' && path[0] == '/') root.insert(0, "/");
      while (!root.empty() && root.back() == '/') root.pop_back();
      if (path.size() >= root.size() && SameText(path.substr(0, root.size()), root))
        path.erase(0, root.size());
      else
        match = false;
    }
  }

  // A3: the request properties over the path without the root.
  auto wrapper = std::make_shared<TKelvoHostRequestWrapper>(path, request);
  TKelvoHostRequestProps props = TKelvoHostRequestProps::Read(*wrapper);
  // Runs before any resource lookup, so bad text never reaches the database.
  CheckRequestText(*wrapper, props);

  // A4: resources for the base URL, and the key, version and tenant checks.
  std::vector<TKelvoResource*> resources;
  if (match) {
    for (auto* resource : TKelvoEndpointManager::GetInstance().GetResources())
      if (resource->IsBaseURL(props.FResourceURL)) resources.push_back(resource);
    CheckRequest(resources, props, flags);
  }

  // A5: nothing registered for the base URL.
  if (resources.empty()) {
    // An empty "/" is answered 200 and "/favicon.ico" 404 without raising, so neither passes
    // through HandleException or its error logging.
    if (props.FResourceURL == "/") {
      response->SetStatusCode(200);
      handled = true;
      return;
    }
    if (SameText(props.FResourceURL, "/favicon.ico")) {
      response->SetStatusCode(404);
      handled = true;
      return;
    }
    RaiseNotFound(Format("Resource not found: %s", {path}), "");
  }

  // A6: endpoint request and context (A15: all released when this function ends).
  TEndpointRequestImpl endpoint_request(wrapper);
  std::unique_ptr<TEndpointResponseImpl> endpoint_response;
  TEndpointResponse* response_ref = nullptr;
  std::string endpoint_name;
  TEndpointContextImpl endpoint_context;
  InstallContextCallbacks(endpoint_context, context, props, endpoint_request, response_ref, endpoint_name, flags);

  // A7 to A9: one resource, perhaps redirected.
  TKelvoResource* resource = TKelvoEndpointManagerImpl::ChooseResource(resources, endpoint_context, endpoint_name);
  // RedirectEndpoint receives endpoint_name by reference, and the endpoint-name callback reads
  // that same variable.
  if (resource) RedirectEndpoint(endpoint_context, resource, endpoint_name);
  if (!resource) RaiseNotFound("", Format("Resource not found: %s", {path}));
  FChosenResource = resource->GetName();

  // A10, A11: resolve the session (every request with a token has it checked) and log.
  std::string user_id;
  // User() is asked here whatever the endpoint needs, so an unknown token raises 401 before
  // anything is logged or run.
  if (auto* user = endpoint_context.User()) user_id = user->UserID();
  LogRequest(resource->GetName(), endpoint_name, endpoint_request.MethodString(), user_id);

  // A12: run the endpoint and flush its response.
  endpoint_response = std::make_unique<TEndpointResponseImpl>(response);
  // Set before the endpoint runs, so FOnGetResponse returns this response inside
  // resource->HandleRequest.
  response_ref = endpoint_response.get();
  // Set before the endpoint runs; if it throws, HandleException also sets handled.
  handled = true;
  {
    std::optional<TChangeCount::TChangingRequest> changing;
    // The TChangingRequest lives only for the endpoint call, so its scope ends before the response
    // is written.
    if (endpoint_request.MethodType() != TEndpointRequest::TMethod::Get) changing.emplace();
    resource->HandleRequest(endpoint_context);
  }
  endpoint_response->Write();

  // A13, A14: analytics.
  using TDataType = TEndpointContextImpl::TEndpointDataType;
  const auto data_type = endpoint_context.EndpointDataType();
  std::string custom;
  // DeletedUser and AddUser put the data value in custom. AddUser and LoginUser also supply it as
  // the user id, but only when no signed-in user was found.
  if (data_type == TDataType::AddUser || data_type == TDataType::DeletedUser) custom = endpoint_context.EndpointDataValue();
  if ((data_type == TDataType::AddUser || data_type == TDataType::LoginUser) && user_id.empty())
    user_id = endpoint_context.EndpointDataValue();
  LogEndpoint(resource->GetName(), endpoint_name, endpoint_request.MethodString(), user_id, custom, props.FTenantId);
}

void TKelvoHostRequestHandler::HandleException(std::exception_ptr error, IKelvoHostResponse& response, bool& handled) {
  handled = true;
  int status = 500;
  std::string error_text;
  std::string description;
  bool retry_later = false;
  // Checked before rethrowing, so any exception type becomes 499 once the watch has stopped the
  // request.
  if (TClientWatch::CurrentRequestStopped()) {
    // The work failed because the watch stopped it: nobody reads this reply, and the status
    // tells the access log what happened.
    LogClientsGone();
    status = kClientClosedRequest;
    error_text = "Client Closed Request";
    description = "The client closed the connection before the reply";
  } else try {
    // The catch clauses are tried in order, so the specific types come before std::exception and
    // the catch-all.
    std::rethrow_exception(error);
  } catch (const EKelvoHTTPError& e) {
    // HTTP errors carry their own status and text; they go to the diagnostic log below but not to
    // Apache's error log.
    status = e.GetCode();
    error_text = e.GetError();
    description = e.GetDescription();
  } catch (const EBaseDAODVDeadlockError& e) {
    // Other requests held the rows this one needed through every retry: the server is busy, not
    // broken, and the same request can succeed a moment later.
    LogInternalFailure(ExceptionClassName(e), e.what());
    status = 503;
    description = KBusyText;
    retry_later = true;
  } catch (const EKelvoConfigurationError& e) {
    // The server's own words about its settings: they tell the caller why, and reveal nothing.
    LogInternalFailure(ExceptionClassName(e), e.what());
    // The status stays 500.
    description = e.what();
  } catch (const std::exception& e) {
    LogInternalFailure(ExceptionClassName(e), e.what());
    description = KInternalErrorText;
  } catch (...) {
    LogInternalFailure("", "Unknown exception");
    description = KInternalErrorText;
  }
  response.SetStatusCode(status);
  // The Retry-After header is set only when the response also implements
  // IKelvoHostResponseHeaders; otherwise dynamic_cast gives null and the header is left out.
  if (retry_later)
    if (auto* headers = dynamic_cast<IKelvoHostResponseHeaders*>(&response))
      headers->SetHeader("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  response.SetReasonPhrase(error_text);
  // The reason is read back after it is set; when error_text is empty, the body's "error" uses
  // whatever reason the response reports.
  const std::string reason = response.GetReason();

  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "error", error_text.empty() ? reason : error_text, body.GetAllocator());
  if (!description.empty()) AddMember(body, "description", description, body.GetAllocator());

  // Every error reply is logged here, 499 and plain HTTP errors included.
  LogHTTPError(status, reason, error_text, description);

  response.SetContentType("application/json");
  response.SetContentStream(std::make_unique<std::istringstream>(JSONToText(body)));
}
