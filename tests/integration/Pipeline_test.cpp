// The module inside the real apache2: what a client on the network sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KelvoServerTestSupport.h"
#include "KelvoTestSupport.h"

namespace {

// Builds a request for any method, which HttpGet cannot send; headers and body are moved in, and
// `chunked` sends the body without a declared length, as RequestBodies relies on.
THttpReply Send(const TApacheServer& server, const std::string& method, const std::string& path,
                std::vector<std::string> headers = {}, std::string body = {}, bool chunked = false) {
  THttpRequest request;
  request.FMethod = method;
  request.FUrl = server.Url(path);
  request.FHeaders = std::move(headers);
  request.FBody = std::move(body);
  request.FChunked = chunked;
  return HttpExchange(request);
}

}  // namespace

TEST(ApachePipeline, RoutingAndErrorReplies) {
  // An empty configuration sets no keys, so requests here pass the application checks without any
  // headers.
  TApacheServer server("");
  auto reply = HttpGet(server.Url("/"));
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_EQ(reply.FBody, "");

  // The favicon is refused with an empty body, unlike other unknown paths, which get the JSON
  // error below.
  reply = HttpGet(server.Url("/favicon.ico"));
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "");

  reply = HttpGet(server.Url("/nothing"));
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /nothing\"}");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");

  // Query strings are not part of the path.
  reply = HttpGet(server.Url("/nothing/more?where=%7B%7D&x"));
  // The query is cut off before routing: "/nothing/more?where=%7B%7D&x" is reported as
  // "/nothing/more".
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /nothing/more\"}");

  // Characters outside ASCII travel as \u escapes.
  reply = HttpGet(server.Url("/caf%C3%A9"));
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /caf\\u00E9\"}");

  // A method the server does not know is handled like GET.
  reply = Send(server, "BREW", "/");
  // An unknown method such as BREW on "/" gets the same 200 as a GET.
  EXPECT_EQ(reply.FStatus, 200);
}

TEST(ApachePipeline, ApiVersionHeader) {
  TApacheServer server("");
  // "2.7" and "1" are accepted; "3", a non-number, a value with no leading digit and zero are
  // refused with 400.
  const std::pair<const char*, long> cases[] = {{"2.7", 200}, {"1", 200}, {"3", 400}, {"abc", 400}, {".5", 400}, {"0", 400}};
  for (const auto& [version, status] : cases) {
    const auto reply = HttpGet(server.Url("/"), {std::string("X-Vantrel-Api-Version: ") + version});
    EXPECT_EQ(reply.FStatus, status) << version;
    if (status == 400) {
      // The refusal repeats the header value exactly as it was sent.
      EXPECT_EQ(reply.FBody, std::string("{\"error\":\"Error\",\"description\":\"Request version number not supported: ") +
                                 version + "\"}");
    }
  }
}

TEST(ApachePipeline, ApplicationIdAndSecrets) {
  TApacheServer server("[Server.Keys]\nApplicationID=app1\nAppSecret=apps\nMasterSecret=mast\n");
  struct TCase {
    std::vector<std::string> FHeaders;
    long FStatus;
    const char* FBody;
  };
  // The cases follow the order of the checks. A missing id gets 400 and an unknown id 404. A
  // missing or wrong app secret gets 401. A right master secret lets a wrong app secret through,
  // but a wrong master secret fails even beside the right app secret. A tenant header is refused
  // outside multi-tenant mode.
  const TCase cases[] = {
      {{}, 400, "{\"error\":\"Error\",\"description\":\"Application id missing from request\"}"},
      {{"X-Vantrel-Application-Id: other"}, 404,
       "{\"error\":\"Error\",\"description\":\"Request has unknown application id: other\"}"},
      {{"X-Vantrel-Application-Id: app1"}, 401, "{\"error\":\"Error\",\"description\":\"The app secret is missing: send it in the X-Vantrel-App-Secret header (or the master secret in X-Vantrel-Master-Secret).\"}"},
      {{"X-Vantrel-Application-Id: app1", "X-Vantrel-App-Secret: apps"}, 200, ""},
      {{"X-Vantrel-Application-Id: app1", "X-Vantrel-App-Secret: wrong"}, 401, "{\"error\":\"Error\",\"description\":\"The app secret in the X-Vantrel-App-Secret header is wrong.\"}"},
      {{"X-Vantrel-Application-Id: app1", "X-Vantrel-Master-Secret: mast", "X-Vantrel-App-Secret: wrong"}, 200, ""},
      {{"X-Vantrel-Application-Id: app1", "X-Vantrel-Master-Secret: nope", "X-Vantrel-App-Secret: apps"}, 401,
       "{\"error\":\"Error\",\"description\":\"The master secret in the X-Vantrel-Master-Secret header is wrong.\"}"},
      {{"X-Vantrel-Application-Id: app1", "X-Vantrel-App-Secret: apps", "X-Vantrel-Tenant-Id: t"}, 401,
       "{\"error\":\"Error\",\"description\":\"Tenant may be specified only for Multi Tenant Mode.\"}"},
  };
  for (const auto& c : cases) {
    const auto reply = HttpGet(server.Url("/"), c.FHeaders);
    // The last header names the case in a failure message; the first case has no headers, hence
    // the empty text.
    EXPECT_EQ(reply.FStatus, c.FStatus) << (c.FHeaders.empty() ? "" : c.FHeaders.back());
    EXPECT_EQ(reply.FBody, c.FBody);
  }
}

TEST(ApachePipeline, ResourcesRoot) {
  // Only paths under "/api" get the application checks, and "api" is stripped before routing.
  TApacheServer server("[Server.Roots]\nResources=api\n[Server.Keys]\nApplicationID=app1\n");
  // Below the root the checks run; the path is routed without the root.
  auto reply = HttpGet(server.Url("/api/things/123"), {"X-Vantrel-Application-Id: app1"});
  // "/api/things/123" passes the id check and is then reported as "/things/123".
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /things/123\"}");
  reply = HttpGet(server.Url("/api/"));
  // "/api/" sends no application id, so the check under the root answers 400.
  EXPECT_EQ(reply.FStatus, 400);
  // Outside the root nothing is checked.
  reply = HttpGet(server.Url("/"));
  EXPECT_EQ(reply.FStatus, 200);
  reply = HttpGet(server.Url("/other"));
  // Outside the root the module still routes, so an unknown path still gets its JSON 404.
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /other\"}");
}

TEST(ApachePipeline, CrossOrigin) {
  {
    // CrossDomain=* adds the origin header. AppSecret makes a secret required, so a request
    // without one fails below.
    TApacheServer server("[Server.APICrossDomain]\nCrossDomain=*\n[Server.Keys]\nAppSecret=s\n");
    // The preflight OPTIONS is answered 200 with an empty body even though it carries no secret.
    auto reply = Send(server, "OPTIONS", "/users/1");
    EXPECT_EQ(reply.FStatus, 200);
    EXPECT_EQ(reply.FBody, "");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET, PUT, POST, HEAD, DELETE, PATCH");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, X-Vantrel-Application-Id, X-Vantrel-App-Secret, "
              "X-Vantrel-Master-Secret, X-Vantrel-Tenant-Id, X-Vantrel-Tenant-Secret, X-Vantrel-Session-Token, "
              "X-Vantrel-Api-Version");
    reply = HttpGet(server.Url("/"), {"X-Vantrel-App-Secret: s"});
    EXPECT_EQ(reply.FStatus, 200);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    reply = HttpGet(server.Url("/"));
    // The 401 for the missing secret still carries Access-Control-Allow-Origin.
    EXPECT_EQ(reply.FStatus, 401);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  }
  // Without CrossDomain, OPTIONS still lists the allowed methods but sends no origin header.
  // Neither does a 404.
  TApacheServer server("");
  auto reply = Send(server, "OPTIONS", "/");
  EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_TRUE(reply.HasHeader("Access-Control-Allow-Methods"));
  EXPECT_FALSE(HttpGet(server.Url("/nothing")).HasHeader("Access-Control-Allow-Origin"));
}

TEST(ApachePipeline, OverMaxConnectionsGetsTheErrorPageWith503) {
  // No request may run at all: every one is refused with the page, as "busy, try again".
  TApacheServer server("[Server.Limits]\nMaxConnections=0\n");
  const auto reply = HttpGet(server.Url("/"));
  EXPECT_EQ(reply.FStatus, 503);
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  // `rfind(..., 0) == 0` checks only the prefix, so a charset may follow "text/html".
  EXPECT_EQ(reply.Header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(reply.FBody,
            "<html><title>Service Unavailable 503</title>\r\n<h1>Service Unavailable 503</h1><hr>\r\n"
            "Message: Maximum number of concurrent connections exceeded.  "
            "Please try again later<br></html>\r\n");
}

TEST(ApachePipeline, RequestBodies) {
  TApacheServer server("[Server.Limits]\nMaxContentLength=1000\n");
  // Within the limit, with a length or chunked: read completely, then routed.
  EXPECT_EQ(Send(server, "POST", "/", {"Content-Type: application/json"}, std::string(1000, 'x')).FStatus, 200);
  EXPECT_EQ(Send(server, "POST", "/", {}, std::string(999, 'y'), true).FStatus, 200);
  // Over the limit: 413 with the JSON error reply, whether the length is declared or not.
  auto reply = Send(server, "POST", "/", {}, std::string(1001, 'x'));
  EXPECT_EQ(reply.FStatus, 413);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Error\",\"description\":\"Request body larger than 1000 bytes\"}");
  // A chunked body declares no length, yet it is also stopped at the limit.
  reply = Send(server, "PUT", "/users", {}, std::string(5000, 'z'), true);
  EXPECT_EQ(reply.FStatus, 413);
  // The server goes on answering.
  EXPECT_EQ(HttpGet(server.Url("/")).FStatus, 200);
}

TEST(ApachePipeline, HostileHeadersNeverCrashTheChild) {
  // Multi-tenant mode lets the tenant headers below reach their checks. The lambda creates the
  // database file before Apache starts.
  TApacheServer server("[Server.Tenants]\nMultiTenantMode=true\n", 64, "mod_kelvoserver-handler",
                       [](const std::string& dir) { CreateServerDatabase(dir + "/kelvoserver.tvl", {}); });
  // The cases are malformed and oversized percent escapes, version numbers that overflow or are
  // malformed, a 6000-byte token, and malformed Accept and Content-Type values.
  const std::vector<std::vector<std::string>> cases = {
      {"X-Vantrel-Tenant-Id: %", "X-Vantrel-Tenant-Secret: %%%"},
      {"X-Vantrel-Tenant-Id: %7B" + std::string(4000, 'a') + "%7D"},
      {"X-Vantrel-Api-Version: 99999999999999999999999"},
      {"X-Vantrel-Api-Version: -1.-1"},
      {"X-Vantrel-Session-Token: " + std::string(6000, '~')},
      {"Accept: ;;;,,,q=;", "Content-Type: /"},
  };
  for (const auto& headers : cases) {
    const auto reply = HttpGet(server.Url("/users/me"), headers);
    // Any of the three refusals is accepted, but the body must begin as a JSON error object.
    EXPECT_TRUE(reply.FStatus == 400 || reply.FStatus == 401 || reply.FStatus == 404) << reply.FStatus << reply.FBody;
    EXPECT_EQ(reply.FBody.rfind("{\"error\":", 0), 0u) << reply.FBody;
  }
  EXPECT_EQ(HttpGet(server.Url("/")).FStatus, 200);
  // A "Segmentation" line in the error log would show that a child process crashed, even if every
  // reply looked right.
  EXPECT_EQ(server.ErrorLog().find("Segmentation"), std::string::npos) << server.ErrorLog();
}

TEST(ApachePipeline, HandlerNameComparedIgnoringCase) {
  {
    // The handler name is given in upper case and the module still answers with its JSON 404.
    TApacheServer server("", 8, "MOD_KELVOSERVER-HANDLER");
    EXPECT_EQ(HttpGet(server.Url("/nothing")).FBody, "{\"error\":\"Resource not found: /nothing\"}");
  }
  // Under another handler name the 404 comes from Apache itself, so it has no JSON error body.
  TApacheServer server("", 8, "some-other-handler");
  const auto reply = HttpGet(server.Url("/nothing"));
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody.find("{\"error\""), std::string::npos) << "the module answered a request not meant for it";
}

// The module's requests skip Apache's walk of the document root's directories (no file stands
// behind them), but <Location> sections still apply to them. A broken .htaccess in the document
// root shows which requests still walk it: Apache answers those with 500.
TEST(ApachePipeline, ModuleRequestsSkipTheDocumentRootButKeepLocationRules) {
  // Before start-up this writes a docroot whose .htaccess holds an invalid directive. It also
  // writes extra.conf, which sets AllowOverride All so that file is read, denies /version and
  // takes /plain away from any handler.
  TApacheServer server("", 8, "mod_kelvoserver-handler", [](const std::string& dir) {
    std::filesystem::create_directories(dir + "/docroot");
    WriteTextFile(dir + "/docroot/.htaccess", "ThisIsNoDirective on\n");
    WriteTextFile(dir + "/extra.conf", "DocumentRoot \"" + dir + "/docroot\"\n<Directory \"" + dir +
                                           "/docroot\">\n    AllowOverride All\n</Directory>\n"
                                           "<Location /version>\n    Require all denied\n</Location>\n"
                                           "<Location /plain>\n    SetHandler none\n</Location>\n");
  });
  const struct {
    const char* FPath;
    long FStatus;
  } cases[] = {
      {"/", 200},                // the module's: no walk, so the broken file is never read
      {"/users/me", 401},        // the module's, deeper
      {"/version", 403},         // the module's, and its <Location> denies it
      {"/plain/file.txt", 500},  // not the module's: Apache walks the document root as ever
  };
  // Only "/plain/file.txt" walks the docroot and hits the broken .htaccess (500); "/version" is
  // denied by its <Location> (403).
  for (const auto& c : cases) EXPECT_EQ(HttpGet(server.Url(c.FPath)).FStatus, c.FStatus) << c.FPath;
}
