#include "edge/http/KelvoServer.ModuleHTTPProtocol.h"

#include <curl/curl.h>

#include <algorithm>
#include <sstream>
#include <streambuf>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "edge/store/KelvoServer.EdgePayload.h"
#include "endpoints/KelvoHosting.Endpoints.h"
#include "foundation/KelvoHosting.LoggingService.h"
#include "foundation/KelvoHosting.RequestTypes.h"
#include "foundation/KelvoServer.Config.h"

namespace {

constexpr const char* kBadGateway = "Bad Gateway";
constexpr size_t kMaxErrorDescription = 4096;
// One text whatever kept the module from answering with a payload: refused, nothing listening,
// another kind of service, an HTTP error. Telling them apart would let whoever registers a module
// map the ports of the server's network; the detail goes to the diagnostic log.
constexpr const char* kUnreachable = "Edge module unreachable";

[[noreturn]] void RaiseBadGateway(const std::string& ADescription) { RaiseError(502, kBadGateway, ADescription); }

[[noreturn]] void RaiseUnreachable(const std::string& AUrl, const std::string& ADetail) {
  KelvoLogOtherError("EdgeModuleUnreachable", AUrl + ": " + ADetail);
  RaiseBadGateway(kUnreachable);
}

// A time-out from the properties, capped at `AMax`: a module must not hold a request slot longer
// than the administrator allows, whatever its registration asks for.
long TimeoutMember(const rapidjson::Value& AProperties, const char* AName, long ADefault, long AMax) {
  const auto it = AProperties.FindMember(AName);
  if (it == AProperties.MemberEnd()) return std::min(ADefault, AMax);
  if (!it->value.IsInt64() || it->value.GetInt64() <= 0)
    RaiseBadGateway(Format("Edge module property \"%s\" must be a positive number of milliseconds", {AName}));
  return static_cast<long>(std::min<int64_t>(it->value.GetInt64(), AMax));
}

// Host names and addresses only: the properties come from whoever registered the module, and
// must not smuggle user names, paths or other schemes into the URL.
bool IsHostText(const std::string& AHost) {
  if (AHost.empty() || AHost.size() > 253) return false;
  for (const unsigned char c : AHost)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

bool IsPathText(const std::string& APath) {
  if (APath.empty() || APath[0] != '/') return false;
  for (const unsigned char c : APath)
    if (c <= ' ' || c >= 0x7F || c == '?' || c == '#') return false;
  return true;
}

// The answer as it arrives, up to the limit; the transfer ends at the first byte beyond it, so
// that no more than the limit is ever held.
struct TAnswerBuffer {
  CURL* FHandle = nullptr;
  size_t FLimit = 0;
  bool FTooLarge = false;
  std::string FData;
};

size_t CollectAnswer(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* answer = static_cast<TAnswerBuffer*>(AUser);
  const size_t bytes = ASize * ACount;
  if (answer->FData.size() + bytes > answer->FLimit) {
    answer->FTooLarge = true;
    return 0;  // ends the transfer
  }
  if (answer->FData.empty()) {
    // A declared length is reserved at once: growing by doubling would hold up to twice the answer.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(answer->FHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0 && static_cast<size_t>(declared) <= answer->FLimit)
      answer->FData.reserve(static_cast<size_t>(declared));
  }
  answer->FData.append(AData, bytes);
  return bytes;
}

// Reads from text that someone else holds, without copying it.
class TTextReadBuffer : public std::streambuf {
 public:
  explicit TTextReadBuffer(const std::string& AText) {
    char* begin = const_cast<char*>(AText.data());
    setg(begin, begin, begin + AText.size());
  }

 protected:
  pos_type seekoff(off_type AOffset, std::ios_base::seekdir ADir, std::ios_base::openmode) override {
    char* target = (ADir == std::ios_base::beg ? eback() : ADir == std::ios_base::cur ? gptr() : egptr()) + AOffset;
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  pos_type seekpos(pos_type APos, std::ios_base::openmode AMode) override {
    return seekoff(off_type(APos), std::ios_base::beg, AMode);
  }
};

// The parts of the client's request that the module sees.
TEdgeRequest EdgeRequestOf(TEndpointContext& AContext) {
  TEndpointRequest& request = *AContext.Request();
  std::string token;
  if (auto* user = AContext.User()) token = user->SessionToken();
  if (token.empty()) request.Headers().TryGetValue("X-Vantrel-Session-Token", token);
  std::string tenant;
  if (auto* t = AContext.Tenant()) tenant = t->Id();
  // The path below the module: the in-process request's path without its leading "/".
  std::string path;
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
  if (request.Body().TryGetBytes(body)) writer->WriteContentBytes(request.Body().GetContentType(), body);
  return payload.str();
}

// Reads the module's answer into the response; an error status is raised for the client. The
// content is handed on in the answer's own memory: the payload's head is cut off in place.
void ReadAnswerPayload(std::string AAnswer, TEndpointResponse& AResponse) {
  IEdgeResponsePtr answer;
  std::string content_type;
  int length = 0;
  bool has_content = false;
  size_t content_start = 0;
  try {
    TTextReadBuffer buffer(AAnswer);
    std::iostream payload(&buffer);  // the reader takes a stream it could write; it only reads
    auto reader = TEdgeReadWriterFactoryServer::Instance().CreateResponseReader(payload);
    answer = reader->ReadResponse();
    has_content = reader->ReadContentInfo(content_type, length);
    content_start = static_cast<size_t>(payload.tellg());
    if (has_content && static_cast<size_t>(length) > AAnswer.size() - content_start)
      throw EEdgeReadError(kEdgeUnexpectedEof);
  } catch (const EEdgeError& e) {
    // Something answered HTTP, but no edge module: one text with the other failures to reach one.
    RaiseUnreachable("edge payload", e.what());
  }
  const int status = answer->StatusCode();
  if (status < 100 || status > 599) RaiseBadGateway(Format("Edge module answered status %d", {status}));
  if (has_content) {
    AAnswer.resize(content_start + static_cast<size_t>(length));
    AAnswer.erase(0, content_start);
  }
  if (status >= 400) {
    // The module's own text, when it is short readable text, tells the client why.
    const bool readable = has_content && AAnswer.size() <= kMaxErrorDescription && IsValidUTF8(AAnswer);
    RaiseError(status, answer->StatusText(), readable ? AAnswer : std::string());
  }
  if (has_content) AResponse.Body().SetStream(std::make_unique<std::istringstream>(std::move(AAnswer)), content_type);
}

class TModuleHTTPConnection : public IKelvoModuleConnection {
 public:
  TModuleHTTPConnection(std::shared_ptr<TModuleHTTPProtocol> AProtocol, TModuleHTTPTarget ATarget)
      : FProtocol(std::move(AProtocol)), FTarget(std::move(ATarget)) {}

  void ProcessRequest(TEndpointContext& AContext) override {
    if (!AContext.Request() || !AContext.Response()) throw EKelvoException("Request or response missing");
    ReadAnswerPayload(FProtocol->Exchange(FTarget, WriteRequestPayload(AContext)), *AContext.Response());
  }

 private:
  std::shared_ptr<TModuleHTTPProtocol> FProtocol;
  TModuleHTTPTarget FTarget;
};

}  // namespace

TModuleHTTPTarget TModuleHTTPTarget::FromProperties(const rapidjson::Value& AProperties, long AMaxTimeoutMs) {
  if (!AProperties.IsObject()) RaiseBadGateway("Edge module properties are not a JSON object");
  const auto host = AProperties.FindMember("host");
  if (host == AProperties.MemberEnd() || !host->value.IsString() || !IsHostText(host->value.GetString()))
    RaiseBadGateway("Edge module property \"host\" must name a host");
  const auto port = AProperties.FindMember("port");
  int port_number = 0;
  if (port != AProperties.MemberEnd() && port->value.IsInt()) port_number = port->value.GetInt();
  if (port != AProperties.MemberEnd() && port->value.IsString()) {
    const std::string text = port->value.GetString();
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
  target.FConnectTimeoutMs = TimeoutMember(AProperties, "connecttimeout", target.FConnectTimeoutMs, AMaxTimeoutMs);
  target.FTimeoutMs = TimeoutMember(AProperties, "timeout", target.FTimeoutMs, AMaxTimeoutMs);
  return target;
}

TEdgeHTTP TEdgeHTTP::Read(const TIniFile& AIni) {
  TEdgeHTTP edge;
  edge.FProxyPort = AIni.ReadInteger("Server.EdgeHTTP", "ProxyPort", 0);
  edge.FProxyHost = ReadSettingText(AIni, "Server.EdgeHTTP", "ProxyHost", "");
  edge.FProxyPassword = ReadSettingText(AIni, "Server.EdgeHTTP", "ProxyPassword", "");
  edge.FProxyUserName = ReadSettingText(AIni, "Server.EdgeHTTP", "ProxyUserName", "");
  edge.FMaxAnswerSize = ReadSettingBounded(AIni, "Server.EdgeHTTP", "MaxAnswerSize", 8LL * 1024 * 1024, 1, 0x7FFFFFFF);
  edge.FMaxInFlight = static_cast<int>(ReadSettingBounded(AIni, "Server.EdgeHTTP", "MaxInFlight", 0, 0, 100000));
  edge.FMaxTimeout = static_cast<long>(ReadSettingBounded(AIni, "Server.EdgeHTTP", "MaxTimeout", 60000, 1, 3600000));
  edge.FServerMaxConnections = AIni.ReadInteger("Server.Limits", "MaxConnections", 32);
  return edge;
}

TModuleHTTPProxy TModuleHTTPProxy::FromConfig() {
  const TEdgeHTTP& edge = KelvoSettings<TEdgeHTTP>();
  return {edge.FProxyHost, edge.FProxyPort, edge.FProxyUserName, edge.FProxyPassword};
}

TModuleHTTPLimits TModuleHTTPLimits::FromConfig() {
  const TEdgeHTTP& edge = KelvoSettings<TEdgeHTTP>();
  return {static_cast<size_t>(edge.FMaxAnswerSize), edge.FMaxTimeout};
}

TModuleHTTPProtocol::~TModuleHTTPProtocol() {
  for (void* handle : FIdleHandles) curl_easy_cleanup(static_cast<CURL*>(handle));
}

IKelvoModuleConnectionPtr TModuleHTTPProtocol::CreateConnection(const std::string&,
                                                                const rapidjson::Value& AProperties) {
  return std::make_shared<TModuleHTTPConnection>(shared_from_this(),
                                                 TModuleHTTPTarget::FromProperties(AProperties, FLimits.FMaxTimeoutMs));
}

void* TModuleHTTPProtocol::TakeHandle() {
  {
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

void TModuleHTTPProtocol::GiveBack(void* AHandle) {
  std::lock_guard<std::mutex> guard(FLock);
  FIdleHandles.push_back(AHandle);
}

std::string TModuleHTTPProtocol::Exchange(const TModuleHTTPTarget& ATarget, const std::string& APayload) {
  CURL* curl = static_cast<CURL*>(TakeHandle());
  struct THandleReturn {
    TModuleHTTPProtocol* FOwner;
    CURL* FHandle;
    ~THandleReturn() { FOwner->GiveBack(FHandle); }
  } give_back{this, curl};

  curl_easy_reset(curl);  // options only: the handle's open connections stay for reuse
  TAnswerBuffer answer;
  answer.FHandle = curl;
  answer.FLimit = FLimits.FMaxAnswerBytes;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  // The hop marker: a module that points back at this server gets its call refused at once
  // (508, passed on to the client) instead of each call making another until every request slot
  // is taken.
  headers = curl_slist_append(headers, (std::string(kEdgeHopHeader) + ": 1").c_str());
  struct THeadersFree {
    curl_slist* FList;
    ~THeadersFree() { curl_slist_free_all(FList); }
  } free_headers{headers};
  curl_easy_setopt(curl, CURLOPT_URL, ATarget.FUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, APayload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(APayload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // A declared length over the limit ends the transfer before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(FLimits.FMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ATarget.FConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ATarget.FTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Only the configured proxy: an empty text also keeps proxies of the environment out.
  curl_easy_setopt(curl, CURLOPT_PROXY, FProxy.FHost.c_str());
  if (!FProxy.FHost.empty()) {
    if (FProxy.FPort > 0) curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(FProxy.FPort));
    if (!FProxy.FUserName.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxy.FUserName.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxy.FPassword.c_str());
    }
  }
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OPERATION_TIMEDOUT)
    RaiseError(504, "Gateway Timeout", Format("Edge module did not answer within %d ms", {static_cast<int>(ATarget.FTimeoutMs)}));
  if (result == CURLE_FILESIZE_EXCEEDED || (result == CURLE_WRITE_ERROR && answer.FTooLarge)) {
    answer.FData.clear();
    answer.FData.shrink_to_fit();
    RaiseBadGateway("Edge module answer larger than " + std::to_string(FLimits.FMaxAnswerBytes) + " bytes");
  }
  if (result != CURLE_OK) RaiseUnreachable(ATarget.FUrl, curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The hop marker came back: the module's address is this server or another one that forwards
  // calls to edge modules. The client is told so, not that nothing answered.
  if (status == 508)
    RaiseError(508, "Loop Detected",
               "The edge module's address leads back to a server that forwards calls to edge modules");
  if (status != 200) RaiseUnreachable(ATarget.FUrl, Format("HTTP status %d", {static_cast<int>(status)}));
  return std::move(answer.FData);
}
