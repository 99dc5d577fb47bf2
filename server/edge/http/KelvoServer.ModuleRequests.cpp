#include "edge/http/KelvoServer.ModuleRequests.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <mutex>
#include <unordered_map>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "edge/http/KelvoServer.ModuleHTTPProtocol.h"
#include "edge/store/KelvoServer.ModuleAPI.h"
#include "endpoints/KelvoServer.ExtensionsServices.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"
#include "foundation/KelvoServer.Metrics.h"
#include "http/KelvoServer.Helpers.h"

namespace {

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A failure of the server's side (500) whose text the client sees: it names what an
// administrator has to mend, and holds nothing the client did not send or register itself.
[[noreturn]] void RaiseServerError(const std::string& ADescription) { RaiseError(500, {}, ADescription); }

bool SameName(const std::string& a, const char* b) { return Upper(a) == Upper(b); }

// The module's properties as a JSON object. Registration refuses anything else; a row written
// another way is the module's fault, answered as the other faults of a module's properties are.
void ParseProtocolProps(const TModuleInfo& AModule, rapidjson::Document& AProperties) {
  if (!TModuleAPI::ReadProtocolProps(AModule.FProtocolProps, AProperties))
    RaiseError(502, "Bad Gateway",
               Format("Edge module \"%s\" has protocol properties that are not a JSON object", {AModule.FModuleName}));
}

// Calls under way per module, by the module's stored identifier: one slow module can take no more
// than its share of the request slots, however its callers spell its name.
class TModuleCallCounter {
 public:
  static TModuleCallCounter& Instance() {
    static TModuleCallCounter counter;
    return counter;
  }
  bool TryEnter(const std::string& AKey, int ALimit) {
    std::lock_guard guard(FLock);
    int& count = FCalls[AKey];
    if (count >= ALimit) {
      if (count == 0) FCalls.erase(AKey);
      return false;
    }
    ++count;
    return true;
  }
  void Leave(const std::string& AKey) {
    std::lock_guard guard(FLock);
    const auto it = FCalls.find(AKey);
    if (it != FCalls.end() && --it->second <= 0) FCalls.erase(it);
  }

 private:
  std::mutex FLock;
  std::unordered_map<std::string, int> FCalls;
};

// Holds one of the module's places for the call; refuses with 503 when they are all taken.
class TModuleCallPlace {
 public:
  TModuleCallPlace(const std::string& AModuleID, const std::string& AModuleName, TEndpointResponse* AResponse)
      : FKey(AModuleID) {
    const TEdgeHTTP& edge = KelvoSettings<TEdgeHTTP>();
    if (TModuleCallCounter::Instance().TryEnter(FKey, edge.InFlightLimit(edge.FServerMaxConnections))) return;
    if (AResponse) AResponse->Headers().SetValue("Retry-After", "1");
    RaiseError(503, "Service Unavailable",
               Format("Too many calls to edge module \"%s\" under way. Try again later.", {AModuleName}));
  }
  ~TModuleCallPlace() { TModuleCallCounter::Instance().Leave(FKey); }
  TModuleCallPlace(const TModuleCallPlace&) = delete;
  TModuleCallPlace& operator=(const TModuleCallPlace&) = delete;

 private:
  std::string FKey;
};

// A content type that would break the header it goes into (or add another) is the module's fault.
void CheckAnswerContentType(const std::string& AType) {
  for (const unsigned char c : AType)
    if (c < 0x20 || c == 0x7F) RaiseError(502, "Bad Gateway", "Edge module answered with an invalid content type");
}

// The module's answer stream, kept alive with the in-process answer that owns it, so that the
// client's response reads it where it is instead of from a copy.
class TModuleAnswerStream : public std::istream {
 public:
  TModuleAnswerStream(IKelvoResourceResponseContentPtr AOwner, std::istream& AStream)
      : std::istream(AStream.rdbuf()), FOwner(std::move(AOwner)) {}

 private:
  IKelvoResourceResponseContentPtr FOwner;
};

}  // namespace

// --- protocols --------------------------------------------------------------------------------------

TKelvoModuleRequestProtocols& TKelvoModuleRequestProtocols::Instance() {
  static TKelvoModuleRequestProtocols protocols;
  return protocols;
}

void TKelvoModuleRequestProtocols::AddProtocol(const std::string& AName, IKelvoModuleRequestProtocolPtr AProtocol) {
  if (!FProtocols.emplace(Upper(AName), std::move(AProtocol)).second)
    throw EKelvoException(Format("Duplicates not allowed: protocol \"%s\"", {AName}));
}

void TKelvoModuleRequestProtocols::RemoveProtocol(const std::string& AName) { FProtocols.erase(Upper(AName)); }

bool TKelvoModuleRequestProtocols::TryGetValue(const std::string& AName,
                                               IKelvoModuleRequestProtocolPtr& AProtocol) const {
  const auto it = FProtocols.find(Upper(AName));
  AProtocol = it == FProtocols.end() ? nullptr : it->second;
  return AProtocol != nullptr;
}

std::vector<std::string> TKelvoModuleRequestProtocols::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, protocol] : FProtocols) names.push_back(name);
  return names;
}

// --- the forwarded request --------------------------------------------------------------------------

IKelvoModuleConnection& TKelvoModuleResourceRequest::ModuleConnection(TEndpointContext& AContext) {
  if (FModuleConnection) return *FModuleConnection;
  // No module has a blank name (registration refuses one): such a call names none.
  if (Trim(FModuleName).empty()) RaiseNotFound({}, Format("Module not found: \"%s\"", {FModuleName}));
  // The module is looked up in the caller's tenant, where it was registered: each tenant
  // reaches its own modules only.
  TModuleInfo module;
  const bool found = TResourceHelper::WithAPI<TModuleAPI>(
      TResourceHelper::TenantIdOf(AContext), [&](TModuleAPI& api) { return api.GetModuleByName(FModuleName, module); });
  if (!found) RaiseNotFound({}, Format("Module not found: \"%s\"", {FModuleName}));
  rapidjson::Document properties;
  ParseProtocolProps(module, properties);
  IKelvoModuleRequestProtocolPtr protocol;
  if (!TKelvoModuleRequestProtocols::Instance().TryGetValue(module.FProtocol, protocol))
    RaiseNotFound({}, Format("Protocol not found: \"%s\"", {module.FProtocol}));
  FModuleConnection = protocol->CreateConnection(module.FProtocol, properties);
  if (!FModuleConnection) throw EKelvoException(Format("Protocol \"%s\" gave no connection", {module.FProtocol}));
  FModuleID = module.FModuleID;
  FStoredName = module.FModuleName;
  return *FModuleConnection;
}

void TKelvoModuleResourceRequest::ExecuteRequest(TKelvoResourceRequestContext& AContext, const std::string&,
                                                 const std::shared_ptr<TInprocessWebRequest>& ARequest,
                                                 const std::shared_ptr<TInprocessWebResponse>& AResponse) {
  TEndpointRequestImpl request(ARequest);
  TEndpointContextImpl& caller = AContext.ParentContext();
  IKelvoModuleConnection& connection = ModuleConnection(caller);
  // Counted once the lookup has found the module: every spelling of its name that the lookup
  // matches takes one of the same places.
  const TModuleCallPlace place(FModuleID, FModuleName, caller.Response());
  TEndpointResponseImpl response(AResponse);

  // The caller's user, flags and tenant; no edge module and no endpoint name of its own.
  TEndpointContextImpl context;
  ShareCallerIdentity(caller, context, false);
  context.FOnGetRequest = [&request] { return &request; };
  context.FOnGetResponse = [&response] { return &response; };
  // Counted under the name the module was stored with: neither a name a client made up nor
  // another spelling of a stored one makes a series of its own.
  const std::string module = Upper(FStoredName);
  KelvoCount("kelvo_edge_calls_total", {{"module", module}});
  try {
    const TKelvoGaugeHold in_flight("kelvo_edge_calls_in_flight", {{"module", module}});
    connection.ProcessRequest(context);
  } catch (...) {
    KelvoCount("kelvo_edge_errors_total", {{"module", module}});
    throw;
  }
  response.Write();
}

// --- the invoker endpoints --------------------------------------------------------------------------

void InvokeModuleResourceEndpoint(TEndpointContext& AContext, TEndpointRequest& ARequest,
                                  TEndpointResponse& AResponse) {
  auto service = KelvoServices().Get<IKelvoModuleResourceRequestService>();
  if (!service) RaiseServerError("Service not available");

  // The path's names come first among the parameters: a query field of the same name can
  // neither redirect the call nor reach the module.
  std::string module_name, resource_name;
  bool have_module = false, have_resource = false;
  std::vector<std::pair<std::string, std::string>> query;
  for (auto& [name, value] : ARequest.Params().ToPairs()) {
    if (SameName(name, "mname")) {
      if (!have_module) module_name = value;
      have_module = true;
    } else if (SameName(name, "rname")) {
      if (!have_resource) resource_name = value;
      have_resource = true;
    } else {
      query.emplace_back(std::move(name), std::move(value));
    }
  }
  auto request = service->CreateRequest(module_name);
  const auto caller = request->CreateRequestContext(AContext);

  // Segments: resource, module, module resource, then the part matched by "*".
  std::vector<std::string> extra;
  const auto segments = ARequest.Segments().ToArray();
  if (segments.size() >= 4) extra.assign(segments.begin() + 3, segments.end());

  const auto method = ARequest.MethodType();
  IKelvoResourceResponseContentPtr result;
  std::istream* body = nullptr;
  std::string content_type;
  const bool with_body = method == TEndpointRequest::TMethod::Put || method == TEndpointRequest::TMethod::Post ||
                         method == TEndpointRequest::TMethod::Patch;
  if (with_body && ARequest.Body().TryGetStream(body, content_type)) {
    result = request->Execute(caller, method, resource_name, extra, query,
                              request->CreateRequestContent(content_type, *body));
  } else {
    // A write without a body is forwarded without content, as a read is.
    result = request->Execute(caller, method, resource_name, extra, query);
  }
  // A module's answer comes from outside, on the API's own origin: no browser may guess another
  // type for it, and HTML in it runs in a sandbox, without script or the origin's cookies.
  AResponse.Headers().SetValue("X-Content-Type-Options", "nosniff");
  AResponse.Headers().SetValue("Content-Security-Policy", "sandbox");
  if (!result) return;
  // The module's answer is read from the in-process reply's own stream: an answer is held once
  // on its way to the client.
  const auto* reply = dynamic_cast<const TKelvoResourceResponseContent*>(result.get());
  std::istream* stream = reply ? reply->ContentStream() : nullptr;
  std::string type = result->ContentType();
  if (!stream && !result->TryGetStream(stream, type)) return;
  CheckAnswerContentType(type);
  stream->clear();
  stream->seekg(0);
  AResponse.Body().SetStream(std::make_unique<TModuleAnswerStream>(result, *stream), type);
}

void RegisterModuleRequestServices() {
  KelvoServices().Add<IKelvoModuleResourceRequestService>(std::make_shared<TKelvoModuleResourceRequestService>());
  auto& protocols = TKelvoModuleRequestProtocols::Instance();
  protocols.Clear();
  protocols.AddProtocol(TModuleHTTPProtocol::kName, std::make_shared<TModuleHTTPProtocol>());
}

void UnregisterModuleRequestServices() {
  TKelvoModuleRequestProtocols::Instance().Clear();
  KelvoServices().Remove<IKelvoModuleResourceRequestService>();
}
