/*
 * Runs the application service's start-up and shut-down notifications and carries out in-process
 * resource requests, where an endpoint calls another resource inside the request it is serving.
 * Execute builds a TInprocessWebRequest from the network request behind the caller's context,
 * pairs it with an in-memory TInprocessWebResponse, hands both to the subclass's ExecuteRequest
 * and wraps the filled response in a TKelvoResourceResponseContent. The internal subclass finds
 * the resources by base URL, gives the called endpoint a context that borrows the caller's
 * identity, lets the endpoint manager choose one resource and runs it. The caller reads the body
 * through BodyReader, which copies the reply's stream once and caches the copy.
 */
#include "endpoints/KelvoServer.ExtensionsServices.h"

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "foundation/KelvoServer.IniFile.h"

void TKelvoApplicationService::AddStartupNotification(TNotification notification) {
  FStartupList.push_back(std::move(notification));
}

void TKelvoApplicationService::AddShutdownNotification(TNotification notification) {
  FShutdownList.push_back(std::move(notification));
}

void TKelvoApplicationService::Startup() {
  // Set before the first notification runs, so Started() is already true inside the notifications.
  FStarted = true;
  while (!FStartupList.empty()) {
    // The notification is moved out and erased before it is called, so one that adds another
    // start-up notification appends it to the list and it runs in this same loop: with [A, B],
    // where A adds C, the order is A, B, C.
    TNotification notification = std::move(FStartupList.front());
    FStartupList.erase(FStartupList.begin());
    try {
      notification();
    } catch (...) {
      // A failed notification has logged what it needed to; the next one still runs.
    }
  }
}

void TKelvoApplicationService::Shutdown() {
  FShutdown = true;
  while (!FShutdownList.empty()) {
    // Taken from the back, so [A, B, C] runs C, B, A; a notification added during shut-down is
    // pushed to the back and runs next.
    TNotification notification = std::move(FShutdownList.back());
    FShutdownList.pop_back();
    try {
      notification();
    } catch (...) {
      // Shut-down goes on: every later notification still releases what it owns.
    }
  }
}

// --- in-process resource requests --------------------------------------------------------------

namespace {

// The called endpoint sees the caller's user, tenant and edge module objects themselves: the
// session is not resolved a second time.
class TCallerUser : public TEndpointContext::TUser {
 public:
  // Holds a reference, not a copy, so the caller's user must outlive this wrapper; every call is
  // forwarded as it is.
  explicit TCallerUser(TEndpointContext::TUser& user) : FUser(user) {}
  std::string UserID() const override { return FUser.UserID(); }
  std::string UserName() override { return FUser.UserName(); }
  std::string SessionToken() const override { return FUser.SessionToken(); }
  TEndpointContext::TGroups& Groups() override { return FUser.Groups(); }

 private:
  TEndpointContext::TUser& FUser;
};

class TCallerTenant : public TEndpointContext::TTenant {
 public:
  explicit TCallerTenant(TEndpointContext::TTenant& tenant) : FTenant(tenant) {}
  std::string Id() const override { return FTenant.Id(); }
  std::string Name() override { return FTenant.Name(); }

 private:
  TEndpointContext::TTenant& FTenant;
};

class TCallerEdgemodule : public TEndpointContext::TEdgemodule {
 public:
  explicit TCallerEdgemodule(TEndpointContext::TEdgemodule& module) : FModule(module) {}
  std::string ModuleName() override { return FModule.ModuleName(); }
  std::string ModuleVersion() override { return FModule.ModuleVersion(); }

 private:
  TEndpointContext::TEdgemodule& FModule;
};

// Unwrapping one level is enough: an in-process request's parent is always the network request,
// because each call takes its parent from here. For network N, a first call R1 has parent N; a
// call made inside R1 finds R1 and returns R1's parent, N.
IKelvoHostRequestPtr NetworkRequestOf(TEndpointContextImpl& context) {
  auto* request = dynamic_cast<TEndpointRequestImpl*>(context.Request());
  // Fails when the context's request is not the server's own TEndpointRequestImpl.
  if (!request) throw EKelvoException("Invalid class typecast");
  IKelvoHostRequestPtr host_request = request->HostRequestPtr();
  if (auto* inprocess = dynamic_cast<TInprocessWebRequest*>(host_request.get())) return inprocess->ParentRequest();
  return host_request;
}

}  // namespace

TKelvoResourceRequestContext::TKelvoResourceRequestContext(TEndpointContextImpl& parent_context)
    : FParentContext(parent_context), FParentRequest(NetworkRequestOf(parent_context)) {}

// "orders" with ["a", "b"] gives "/orders/a/b"; "orders/" with ["a"] gives "/orders/a"; an empty
// segment leaves a trailing "/", which keeps the next segment from getting a second one: "orders"
// with ["", "x"] gives "/orders/x".
std::string InprocessPathInfo(const std::string& resource_name, const std::vector<std::string>& segments) {
  std::string path = "/" + resource_name;
  for (const auto& segment : segments) {
    if (path.back() != '/') path += '/';
    path += segment;
  }
  return path;
}

TKelvoHostMethodType InprocessMethodType(TEndpointRequest::TMethod method) {
  switch (method) {
    case TEndpointRequest::TMethod::Put: return TKelvoHostMethodType::Put;
    case TEndpointRequest::TMethod::Post: return TKelvoHostMethodType::Post;
    case TEndpointRequest::TMethod::Delete: return TKelvoHostMethodType::Delete;
    case TEndpointRequest::TMethod::Patch: return TKelvoHostMethodType::Patch;
    // Get and any method not listed above both map to Get.
    default: return TKelvoHostMethodType::Get;
  }
}

TInprocessWebRequest::TInprocessWebRequest(IKelvoHostRequestPtr parent_request, TKelvoHostMethodType method,
                                           const std::string& resource_name, const std::vector<std::string>& segments,
                                           TQueryFields query_fields, const IKelvoResourceRequestContentPtr& content)
    : FParentRequest(std::move(parent_request)),
      FQueryFields(std::move(query_fields)),
      FPathInfo(InprocessPathInfo(resource_name, segments)),
      FMethodType(method),
      FBasePath(FParentRequest->GetPathInfo()),
      FServerHost(FParentRequest->GetServerHost()) {
  // Without content, the content type stays empty and the raw content is empty, so the length is
  // 0.
  if (content) {
    FContentType = content->GetContentType();
    FRawContent = content->GetRawContent();
  }
}

std::string TInprocessWebRequest::GetHeader(const std::string& name) const {
  if (SameText(name, "Content-Type")) return FContentType;
  // With no content this gives an empty value rather than "0".
  if (SameText(name, "Content-Length")) return FRawContent.empty() ? std::string() : std::to_string(FRawContent.size());
  return FParentRequest->GetHeader(name);
}

std::string TInprocessWebRequest::MakeLocation(const std::string& path) const {
  // The parent need not implement IKelvoHostRequestLocation; then the path is handed back
  // unchanged.
  if (auto* location = dynamic_cast<IKelvoHostRequestLocation*>(FParentRequest.get())) return location->MakeLocation(path);
  return path;
}

void TInprocessWebResponse::SetContentStream(std::unique_ptr<std::istream> stream) {
  FContentStream = std::move(stream);
  // Dropping the reader makes the next BodyReader call copy the new stream instead of the old one.
  FBodyReader.reset();
}

std::string TInprocessWebResponse::GetHeader(const std::string& name) const {
  // Location is kept apart from the custom headers: a value stored with SetHeader("Location", ...)
  // is never returned here.
  if (SameText(name, "Location")) return FLocation;
  for (const auto& [n, v] : FCustomHeaders)
    if (SameText(n, name)) return v;
  return {};
}

void TInprocessWebResponse::SetHeader(const std::string& name, const std::string& value) {
  // Names compare ignoring case; a later set replaces the value but keeps the name's first
  // spelling and its place in the list.
  for (auto& [n, v] : FCustomHeaders)
    if (SameText(n, name)) {
      v = value;
      return;
    }
  FCustomHeaders.emplace_back(name, value);
}

TBodyReader& TInprocessWebResponse::BodyReader() {
  // The copy is made on the first call and kept until SetContentStream replaces the stream; the
  // stream is rewound first, so the whole body is read wherever the resource left its position.
  if (!FBodyReader) {
    FContent.clear();
    // With no stream the reader sees an empty body of length 0.
    if (FContentStream) {
      FContentStream->clear();
      FContentStream->seekg(0);
      std::ostringstream copy;
      copy << FContentStream->rdbuf();
      FContent = copy.str();
    }
    FBodyReader = std::make_unique<TBodyReader>(FContentType, FContent, static_cast<long long>(FContent.size()));
  }
  return *FBodyReader;
}

IKelvoResourceResponseContentPtr TKelvoCommonResourceRequest::Execute(const IKelvoResourceRequestContextPtr& context,
                                                                      TMethod method, const std::string& resource_name,
                                                                      const TSegments& segments,
                                                                      const TKelvoQueryParams& query,
                                                                      const IKelvoResourceRequestContentPtr& content) {
  // Only contexts made by CreateRequestContext pass this cast; any other kind raises "Invalid
  // class typecast".
  auto* request_context = dynamic_cast<TKelvoResourceRequestContext*>(context.get());
  if (!request_context) throw EKelvoException("Invalid class typecast");
  auto request = std::make_shared<TInprocessWebRequest>(request_context->ParentRequest(), InprocessMethodType(method),
                                                        resource_name, segments, query, content);
  // The response keeps the request, so GetRequest on it returns this same request.
  auto response = std::make_shared<TInprocessWebResponse>(request);
  ExecuteRequest(*request_context, resource_name, request, response);
  // The returned content holds the response, which keeps the reply's body alive after this call
  // returns.
  return std::make_shared<TKelvoResourceResponseContent>(response);
}

IKelvoResourceResponseContentPtr TKelvoCommonResourceRequest::Execute(const IKelvoResourceRequestContextPtr& context,
                                                                      TMethod method, const std::string& resource_name,
                                                                      const TSegments& segments,
                                                                      const TKelvoQueryParams& query) {
  // With no content the request has an empty content type and body.
  return Execute(context, method, resource_name, segments, query, nullptr);
}

IKelvoResourceRequestContextPtr TKelvoCommonResourceRequest::CreateRequestContext(TEndpointContext& context) {
  auto* impl = dynamic_cast<TEndpointContextImpl*>(&context);
  if (!impl) throw EKelvoException("Invalid class typecast");
  return std::make_shared<TKelvoResourceRequestContext>(*impl);
}

IKelvoResourceRequestContentPtr TKelvoCommonResourceRequest::CreateRequestContent(const rapidjson::Value& value) {
  // The JSON value is turned into text and sent as "application/json".
  return std::make_shared<TKelvoResourceRequestContent>("application/json", JSONToText(value));
}

IKelvoResourceRequestContentPtr TKelvoCommonResourceRequest::CreateRequestContent(const std::string& content_type,
                                                                                  std::istream& stream) {
  // Clearing the error flags lets the rewind work on a stream already read to its end; the whole
  // stream is copied from the start, not from its current position.
  stream.clear();
  stream.seekg(0);
  std::ostringstream copy;
  copy << stream.rdbuf();
  return std::make_shared<TKelvoResourceRequestContent>(content_type, copy.str());
}

IKelvoResourceRequestContentPtr TKelvoCommonResourceRequest::CreateRequestContent(const std::string& content_type,
                                                                                  const TBytes& bytes) {
  return std::make_shared<TKelvoResourceRequestContent>(content_type, bytes);
}

void TKelvoCommonResourceRequest::ShareCallerIdentity(TEndpointContextImpl& parent, TEndpointContextImpl& context,
                                                      bool with_edgemodule) {
  // Each lambda captures `parent` by reference, so the parent context must outlive `context`; each
  // returns null when the parent has no such object.
  context.FOnCreateUser = [&parent](TEndpointContextImpl&) -> std::unique_ptr<TEndpointContext::TUser> {
    auto* user = parent.User();
    return user ? std::make_unique<TCallerUser>(*user) : nullptr;
  };
  context.FOnGetTenant = [&parent](TEndpointContextImpl&) -> std::unique_ptr<TEndpointContext::TTenant> {
    auto* tenant = parent.Tenant();
    return tenant ? std::make_unique<TCallerTenant>(*tenant) : nullptr;
  };
  // Without the edge module, the context's own edge module callback is left as it was.
  if (with_edgemodule) {
    context.FOnCreateEdgemodule = [&parent](TEndpointContextImpl&) -> std::unique_ptr<TEndpointContext::TEdgemodule> {
      auto* module = parent.Edgemodule();
      return module ? std::make_unique<TCallerEdgemodule>(*module) : nullptr;
    };
  }
  context.FOnGetAuthenticated = [&parent] { return parent.Authenticated(); };
}

void TKelvoInternalResourceRequest::ExecuteRequest(TKelvoResourceRequestContext& context,
                                                   const std::string& resource_name,
                                                   const std::shared_ptr<TInprocessWebRequest>& request,
                                                   const std::shared_ptr<TInprocessWebResponse>& response) {
  std::string base_url = resource_name;
  // "orders" becomes "/orders"; "/orders" is kept as it is; a blank name gets no "/" and is looked
  // up as it is.
  if (!Trim(base_url).empty() && base_url[0] != '/') base_url.insert(0, "/");
  const auto resources = EndpointManager().FindByBaseURL(base_url);
  if (resources.empty()) RaiseNotFound(Format("Resource not found: %s", {base_url}), "");

  // Request, response, endpoint name and context are locals captured by reference in the callbacks
  // below; they stay valid because the resource handles the request and the response is written
  // before this method returns.
  TEndpointRequestImpl endpoint_request(request);
  TEndpointResponseImpl endpoint_response(response);
  std::string endpoint_name;
  TEndpointContextImpl endpoint_context;
  ShareCallerIdentity(context.ParentContext(), endpoint_context, true);
  endpoint_context.FOnGetRequest = [&endpoint_request] { return &endpoint_request; };
  endpoint_context.FOnGetResponse = [&endpoint_response] { return &endpoint_response; };
  // The lambda reads endpoint_name when called, so it sees whatever value the name holds after
  // ChooseResource has been given it.
  endpoint_context.FOnGetEndpointName = [&endpoint_name] { return endpoint_name; };

  TKelvoResource* resource = TKelvoEndpointManagerImpl::ChooseResource(resources, endpoint_context, endpoint_name);
  if (!resource) RaiseNotFound("", Format("Resource not found: %s", {base_url}));
  resource->HandleRequest(endpoint_context);
  endpoint_response.Write();
}
