/*
 * Forwards a client's request to an edge module reachable over plain HTTP and turns the module's
 * answer into the client's response. CreateConnection checks the module's registered properties
 * and turns them into a target URL with timeouts. Each connection's ProcessRequest encodes the
 * request into an edge payload, and Exchange posts it with a libcurl handle taken from a pool
 * shared by all connections of one protocol. ReadAnswerPayload then decodes the reply. Transport
 * and format failures become 502 replies and a timeout becomes 504, while an error status from the
 * module reaches the client as that status.
 */
#include "KelvoServer.ModuleHTTPProtocol.h"

#include <curl/curl.h>

#include <sstream>

#include "KelvoHosting.Endpoints.h"
#include "KelvoServer.Config.h"
#include "KelvoServer.EdgePayload.h"
#include "KelvoServerAPI.Format.h"
#include "KelvoServerAPI.HTTPError.h"
#include "KelvoServerAPI.JSON.h"

namespace {

constexpr const char* kBadGateway = "Bad Gateway";
// Five minutes; TimeoutMember refuses anything above it.
constexpr long kMaxTimeoutMs = 300000;
// The longest module error text, in bytes, that is passed on to the client as the error's
// description.
constexpr size_t kMaxErrorDescription = 4096;

[[noreturn]] void RaiseBadGateway(const std::string& ADescription) { RaiseError(502, kBadGateway, ADescription); }

// An absent member gives ADefault; a present one must be an integer from 1 to kMaxTimeoutMs, so 0,
// 300001 or a string such as "5000" raises 502.
long TimeoutMember(const rapidjson::Value& AProperties, const char* AName, long ADefault) {
  const auto it = AProperties.FindMember(AName);
  if (it == AProperties.MemberEnd()) return ADefault;
  if (!it->value.IsInt64() || it->value.GetInt64() <= 0 || it->value.GetInt64() > kMaxTimeoutMs)
    RaiseBadGateway(Format("Edge module property \"%s\" must be a number of milliseconds from 1 to %d",
                           {AName, static_cast<int>(kMaxTimeoutMs)}));
  return static_cast<long>(it->value.GetInt64());
}

// Host names and addresses only: the properties come from whoever registered the module, and
// must not smuggle user names, paths or other schemes into the URL.
bool IsHostText(const std::string& AHost) {
  // Allows at most 253 characters of letters, digits, '.', '-', ':' and brackets, which covers
  // names and IPv4 and IPv6 literals; "user@host" and "host/x" fail.
  if (AHost.empty() || AHost.size() > 253) return false;
  for (const unsigned char c : AHost)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

bool IsPathText(const std::string& APath) {
  // The path must start with '/' and hold only printable ASCII without space, '?' or '#', so it
  // adds no query or fragment: "/edge/v1" passes and "/a b" fails.
  if (APath.empty() || APath[0] != '/') return false;
  for (const unsigned char c : APath)
    if (c <= ' ' || c >= 0x7F || c == '?' || c == '#') return false;
  return true;
}

size_t CollectAnswer(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* answer = static_cast<std::string*>(AUser);
  const size_t bytes = ASize * ACount;
  // Returning fewer than the offered bytes makes libcurl stop with CURLE_WRITE_ERROR, which
  // Exchange reports as an answer too large, so the answer never grows past kMaxAnswerBytes.
  if (answer->size() + bytes > TModuleHTTPProtocol::kMaxAnswerBytes) return 0;  // ends the transfer
  answer->append(AData, bytes);
  return bytes;
}

// The parts of the client's request that the module sees.
TEdgeRequest EdgeRequestOf(TEndpointContext& AContext) {
  TEndpointRequest& request = *AContext.Request();
  std::string token;
  // The signed-in user's session token wins and the request header is the fallback; both may leave
  // the token empty.
  if (auto* user = AContext.User()) token = user->SessionToken();
  if (token.empty()) request.Headers().TryGetValue("X-Vantrel-Session-Token", token);
  std::string tenant;
  if (auto* t = AContext.Tenant()) tenant = t->Id();
  // The path below the module: the in-process request's path without its leading "/".
  std::string path;
  // Only the in-process request type carries a path, and any other request gives the module an
  // empty path; for example, "/orders/7" becomes "orders/7".
  if (auto* impl = dynamic_cast<TEndpointRequestImpl*>(&request)) path = impl->HostRequest().GetPathInfo();
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return TEdgeRequest(request.MethodString(), request.ServerHost(), request.BasePath(), path,
                      request.Params().ToPairs(), token, tenant);
}

std::string WriteRequestPayload(TEndpointContext& AContext) {
  std::stringstream payload;
  auto writer = TEdgeReadWriterFactoryServer::Instance().CreateRequestWriter(payload);
  writer->WriteRequest(EdgeRequestOf(AContext));
  TBytes body;
  TEndpointRequest& request = *AContext.Request();
  // The content section follows the request record and is written only when the body holds bytes.
  if (request.Body().TryGetBytes(body)) writer->WriteContentBytes(request.Body().GetContentType(), body);
  return payload.str();
}

// Reads the module's answer into the response; an error status is raised for the client.
void ReadAnswerPayload(const std::string& AAnswer, TEndpointResponse& AResponse) {
  std::stringstream payload(AAnswer);
  IEdgeResponsePtr answer;
  std::string content_type;
  TEdgeBytes content;
  bool has_content = false;
  // Only an EEdgeError from decoding becomes a 502 here; other exceptions pass through unchanged.
  try {
    auto reader = TEdgeReadWriterFactoryServer::Instance().CreateResponseReader(payload);
    answer = reader->ReadResponse();
    int length = 0;
    has_content = reader->ReadContentInfo(content_type, length);
    if (has_content) reader->ReadContentBytes(length, content);
  } catch (const EEdgeError& e) {
    RaiseBadGateway(std::string("Edge module answered with an invalid payload: ") + e.what());
  }
  const int status = answer->StatusCode();
  // A status outside 100–599 is treated as a broken answer rather than the module's verdict, and
  // becomes 502.
  if (status < 100 || status > 599) RaiseBadGateway(Format("Edge module answered status %d", {status}));
  if (status >= 400) {
    // The module's own text, when it is short readable text, tells the client why.
    const bool readable = has_content && content.size() <= kMaxErrorDescription && IsValidUTF8(content);
    RaiseError(status, answer->StatusText(), readable ? content : std::string());
  }
  // A success without content leaves the response body as it was.
  if (has_content) AResponse.Body().SetBytes(content, content_type);
}

class TModuleHTTPConnection : public IKelvoModuleConnection {
 public:
  // Holds the protocol by shared_ptr, so the handle pool outlives every connection made from it.
  TModuleHTTPConnection(std::shared_ptr<TModuleHTTPProtocol> AProtocol, TModuleHTTPTarget ATarget)
      : FProtocol(std::move(AProtocol)), FTarget(std::move(ATarget)) {}

  void ProcessRequest(TEndpointContext& AContext) override {
    if (!AContext.Request() || !AContext.Response()) throw EKelvoException("Request or response missing");
    // The payload is built, sent and decoded within this call, and an error from any step is
    // raised to the caller.
    const std::string answer = FProtocol->Exchange(FTarget, WriteRequestPayload(AContext));
    ReadAnswerPayload(answer, *AContext.Response());
  }

 private:
  std::shared_ptr<TModuleHTTPProtocol> FProtocol;
  TModuleHTTPTarget FTarget;
};

}  // namespace

TModuleHTTPTarget TModuleHTTPTarget::FromProperties(const rapidjson::Value& AProperties) {
  // Every failed rule raises 502, since the properties belong to the module's registration rather
  // than to the client's request.
  if (!AProperties.IsObject()) RaiseBadGateway("Edge module properties are not a JSON object");
  const auto host = AProperties.FindMember("host");
  if (host == AProperties.MemberEnd() || !host->value.IsString() || !IsHostText(host->value.GetString()))
    RaiseBadGateway("Edge module property \"host\" must name a host");
  const auto port = AProperties.FindMember("port");
  int port_number = 0;
  // The port may be a JSON integer or a text of 1 to 5 digits: "8080" gives 8080 and "080" gives
  // 80. Anything else leaves 0 and fails the range check below, as "99999" does.
  if (port != AProperties.MemberEnd() && port->value.IsInt()) port_number = port->value.GetInt();
  if (port != AProperties.MemberEnd() && port->value.IsString()) {
    const std::string text = port->value.GetString();
    // Allowing five digits at most keeps std::stoi within int.
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos)
      port_number = std::stoi(text);
  }
  if (port_number < 1 || port_number > 65535) RaiseBadGateway("Edge module property \"port\" must be from 1 to 65535");
  std::string path = "/";
  const auto path_member = AProperties.FindMember("path");
  if (path_member != AProperties.MemberEnd()) {
    if (!path_member->value.IsString() || !IsPathText(path_member->value.GetString()))
      RaiseBadGateway("Edge module property \"path\" must be a path starting with \"/\"");
    path = path_member->value.GetString();
  }
  TModuleHTTPTarget target;
  std::string host_text = host->value.GetString();
  if (host_text.find(':') != std::string::npos && host_text.front() != '[') host_text = "[" + host_text + "]";
  target.FUrl = "http://" + host_text + ":" + std::to_string(port_number) + path;
  // Missing timeouts keep the target's own defaults.
  target.FConnectTimeoutMs = TimeoutMember(AProperties, "connecttimeout", target.FConnectTimeoutMs);
  target.FTimeoutMs = TimeoutMember(AProperties, "timeout", target.FTimeoutMs);
  return target;
}

TModuleHTTPProxy TModuleHTTPProxy::FromConfig() {
  const TEdgeHTTP& edge = KelvoConfig().FEdgeHTTP;
  return {edge.FProxyHost, edge.FProxyPort, edge.FProxyUserName, edge.FProxyPassword};
}

TModuleHTTPProtocol::~TModuleHTTPProtocol() {
  for (void* handle : FIdleHandles) curl_easy_cleanup(static_cast<CURL*>(handle));
}

IKelvoModuleConnectionPtr TModuleHTTPProtocol::CreateConnection(const std::string&,
                                                                const rapidjson::Value& AProperties) {
  // shared_from_this needs the protocol itself to be owned by a shared_ptr; the target is
  // validated here, so a bad registration fails when the connection is created.
  return std::make_shared<TModuleHTTPConnection>(shared_from_this(), TModuleHTTPTarget::FromProperties(AProperties));
}

void* TModuleHTTPProtocol::TakeHandle() {
  {
    // The lock covers only the pool; when the pool is empty, a new handle is made outside the
    // lock, so the pool grows to the largest number of exchanges running at once.
    std::lock_guard<std::mutex> guard(FLock);
    if (!FIdleHandles.empty()) {
      void* handle = FIdleHandles.back();
      FIdleHandles.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (!handle) RaiseBadGateway("No HTTP client for the edge module");
  return handle;
}

// Handles are returned rather than destroyed, so each one keeps its open connections for later
// exchanges.
void TModuleHTTPProtocol::GiveBack(void* AHandle) {
  std::lock_guard<std::mutex> guard(FLock);
  FIdleHandles.push_back(AHandle);
}

std::string TModuleHTTPProtocol::Exchange(const TModuleHTTPTarget& ATarget, const std::string& APayload) {
  CURL* curl = static_cast<CURL*>(TakeHandle());
  // Gives the handle back on every exit, including the errors raised below, so a failed exchange
  // does not lose it.
  struct THandleReturn {
    TModuleHTTPProtocol* FOwner;
    CURL* FHandle;
    ~THandleReturn() { FOwner->GiveBack(FHandle); }
  } give_back{this, curl};

  curl_easy_reset(curl);  // options only: the handle's open connections stay for reuse
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // An empty "Expect:" stops libcurl from sending Expect: 100-continue and waiting before a large
  // body.
  headers = curl_slist_append(headers, "Expect:");
  struct THeadersFree {
    curl_slist* FList;
    ~THeadersFree() { curl_slist_free_all(FList); }
  } free_headers{headers};
  curl_easy_setopt(curl, CURLOPT_URL, ATarget.FUrl.c_str());
  // Allows plain http only, matching the http URLs that FromProperties builds.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl reads the body from APayload's buffer without copying it, and the buffer stays valid
  // until this function returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, APayload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(APayload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ATarget.FConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ATarget.FTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx reply fails the status check below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Only the configured proxy: an empty text also keeps proxies of the environment out.
  curl_easy_setopt(curl, CURLOPT_PROXY, FProxy.FHost.c_str());
  if (!FProxy.FHost.empty()) {
    // Without a port, libcurl uses the port in the proxy text or its own default.
    if (FProxy.FPort > 0) curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(FProxy.FPort));
    if (!FProxy.FUserName.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxy.FUserName.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxy.FPassword.c_str());
    }
  }
  const CURLcode result = curl_easy_perform(curl);
  // libcurl reports both the connect and the overall timeout as CURLE_OPERATION_TIMEDOUT; the
  // message names the overall one.
  if (result == CURLE_OPERATION_TIMEDOUT)
    RaiseError(504, "Gateway Timeout", Format("Edge module did not answer within %d ms", {static_cast<int>(ATarget.FTimeoutMs)}));
  if (result == CURLE_WRITE_ERROR) RaiseBadGateway("Edge module answer too large");
  if (result != CURLE_OK) RaiseBadGateway(std::string("Edge module unreachable: ") + curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Only HTTP 200 is accepted; the module's own status travels inside the payload and is handled
  // by ReadAnswerPayload.
  if (status != 200) RaiseBadGateway(Format("Edge module answered HTTP status %d", {static_cast<int>(status)}));
  return answer;
}
