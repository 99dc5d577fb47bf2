/*
 * Runs the whole server inside the test process. TInProcessServer writes kelvoserver.ini into its
 * own temporary directory, lets an optional callback prepare that directory, starts the server
 * from the file and shuts it down on destruction. Request builds a web request the way the host
 * would and copies the response into plain reply fields. TStubResource matches a base URL,
 * ignoring a trailing slash, and hands every request it accepts to a test-supplied handler.
 */
#include "KelvoInProcess.h"

#include "foundation/KelvoServer.IniFile.h"
#include "host/KelvoServer.Module.h"
#include "host/KelvoServer.WebvaneModule.h"

std::string TInProcessReply::Header(const std::string& name) const {
  // Header names compare without regard to case; the first match wins, and the result is empty
  // when none matches.
  for (const auto& [n, v] : FHeaders)
    if (SameText(n, name)) return v;
  return {};
}

TInProcessServer::TInProcessServer(const std::string& ini_text, const TBeforeStart& before_start) {
  WriteTextFile(FDir.File("kelvoserver.ini"), ini_text);
  if (before_start) before_start(FDir.Path());
  KelvoServerStartup(FDir.File("kelvoserver.ini"));
}

TInProcessServer::~TInProcessServer() { KelvoServerShutdown(); }

TInProcessReply TInProcessServer::Request(const std::string& method, const std::string& uri,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body) {
  TWebvaneRequest request;
  request.FMethod = method;
  request.FUnparsedURI = uri;
  // Split at the first '?': "/users/me?x=1" gives path "/users/me" and query "x=1"; with no '?'
  // the path is the whole URI.
  const auto question = uri.find('?');
  request.FPathInfo = uri.substr(0, question);
  if (question != std::string::npos) request.FQueryString = uri.substr(question + 1);
  // Host and port are fixed values for every request.
  request.FHost = "127.0.0.1";
  request.FServerPort = 8080;
  request.FHeaders = headers;
  // The content type is read from the headers the caller passed, so a body needs a Content-Type
  // header for the server to see one.
  request.FContentType = request.GetHeader("Content-Type");
  request.FContent = body;
  request.FContentLength = static_cast<long long>(body.size());
  TWebvaneResponse response;
  KelvoHandleWebRequest(request, response);
  TInProcessReply reply;
  reply.FStatus = response.FStatusCode;
  reply.FContentType = response.FContentType;
  reply.FBody = response.ContentText();
  reply.FHeaders = response.FCustomHeaders;
  reply.FLocation = response.FLocation;
  reply.FFileName = response.FFileName;
  return reply;
}

bool TStubResource::IsBaseURL(const std::string& base_url) const {
  // "/users/" and "/users" both belong to the resource at "/users".
  std::string url = base_url;
  // Only a trailing slash after some other character is removed, so "/" itself stays "/".
  if (url.size() > 1 && url.back() == '/') url.pop_back();
  return SameText(url, FBaseURL);
}

bool TStubResource::CanHandleRequest(TEndpointContext&, std::string& endpoint_name) {
  // A test clears FCanHandle to make the resource decline; endpoint_name is then left untouched.
  if (!FCanHandle) return false;
  endpoint_name = FEndpoint;
  return true;
}

void TStubResource::HandleRequest(TEndpointContext& context) {
  // Without a handler the response is left as the server set it up.
  if (FHandler) FHandler(context);
}
