// The request pipeline end to end inside the test process: checks, routing, error replies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/KelvoHosting.RequestHandler.h"
#include "KelvoInProcess.h"
#include "KelvoServerTestSupport.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "data/access/KelvoServer.Utility.h"
#include "host/KelvoServer.Redirect.h"
#include "host/KelvoServer.WebvaneModule.h"
#include "host/KelvoServer.WebvaneRequestTypes.h"

namespace {

using THeaders = std::vector<std::pair<std::string, std::string>>;

// Joins status and body with one space, as in "404 {...}", so a whole reply can be compared as one
// string and a failed check prints both parts.
std::string Describe(const TInProcessReply& r) { return std::to_string(r.FStatus) + " " + r.FBody; }

// Answers with the endpoint name, the authentication flags and the request's user id.
void EchoContext(TEndpointContext& context) {
  // Builds a JSON object of three members and writes it as the reply body, so a test can see which
  // endpoint ran and with what authentication. Members are serialized in the order they are added,
  // which fixes the exact body strings the tests compare against.
  rapidjson::Document body;
  body.SetObject();
  auto& a = body.GetAllocator();
  AddMember(body, "endpoint", context.EndpointName(), a);
  // The raw value of Bits() is written as a number; the tables only compare it, for example 2 with
  // no credentials and 1 with the master secret.
  body.AddMember("flags", context.Authenticated().Bits(), a);
  // Item 0 keeps its trailing slash: "/things/1" gives "things/", while "/things" gives "things".
  // A request with no segments writes an empty string instead of reading item 0.
  AddMember(body, "path", context.Request()->Segments().GetCount() > 0 ? context.Request()->Segments().GetItem(0) : "", a);
  context.Response()->Body().SetValue(body);
}

}  // namespace

// One table row. FIni is the configuration text the server starts from, and empty means no
// settings. FPath and FHeaders form a GET request. FStatus and FBody are the expected reply, where
// an empty FBody means no body was written.
struct TCheckCase {
  const char* FName;
  const char* FIni;
  const char* FPath;
  THeaders FHeaders;
  int FStatus;
  const char* FBody;  // exact reply body
};

// Parameterized over TCheckCase; it has no state of its own.
class PipelineChecks : public ::testing::TestWithParam<TCheckCase> {};

// Each row builds its own server from the row's configuration, registers one stub resource
// "Things" at "/things" with the echo endpoint, and sends a single GET.
TEST_P(PipelineChecks, Reply) {
  const auto& c = GetParam();
  // A database with no tenant: tenant checks answer from real (empty) data.
  TInProcessServer server(c.FIni, [](const std::string& dir) { CreateServerDatabase(dir + "/kelvoserver.tvl", {}); });
  RegisterResource(std::make_unique<TStubResource>("Things", "/things", "GetUsers", EchoContext));
  const auto reply = server.Request("GET", c.FPath, c.FHeaders);
  // Describe is streamed with the failure so a wrong status also shows the body that came back.
  EXPECT_EQ(reply.FStatus, c.FStatus) << Describe(reply);
  EXPECT_EQ(reply.FBody, c.FBody);
}

// The rows cover several groups. Root and empty path answer 200 with no body, and favicon answers
// 404 in any letter case. An unknown resource gives a body with only "error". The version header
// accepts "2.7" and "1" but refuses "3", "abc" and ".5" with 400, except on "/version". Then come
// the application id, app secret and master secret checks, the tenant header rules, and a
// configured resource root that is stripped before routing. Instances are named by FName.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineChecks,
    ::testing::Values(
        TCheckCase{"RootWithoutResource", "", "/", {}, 200, ""},
        TCheckCase{"EmptyPath", "", "", {}, 200, ""},
        TCheckCase{"Favicon", "", "/favicon.ico", {}, 404, ""},
        TCheckCase{"FaviconAnyCase", "", "/FAVICON.ICO", {}, 404, ""},
        TCheckCase{"UnknownResource", "", "/nothing", {}, 404, "{\"error\":\"Resource not found: /nothing\"}"},
        TCheckCase{"KnownResource", "", "/things/1", {}, 200, "{\"endpoint\":\"GetUsers\",\"flags\":2,\"path\":\"things/\"}"},
        TCheckCase{"Version2_7", "", "/", {{"X-Vantrel-Api-Version", "2.7"}}, 200, ""},
        TCheckCase{"Version1", "", "/", {{"X-Vantrel-Api-Version", "1"}}, 200, ""},
        TCheckCase{"Version3", "", "/", {{"X-Vantrel-Api-Version", "3"}}, 400,
                   "{\"error\":\"Error\",\"description\":\"Request version number not supported: 3\"}"},
        TCheckCase{"VersionAbc", "", "/", {{"X-Vantrel-Api-Version", "abc"}}, 400,
                   "{\"error\":\"Error\",\"description\":\"Request version number not supported: abc\"}"},
        TCheckCase{"VersionDot5", "", "/", {{"X-Vantrel-Api-Version", ".5"}}, 400,
                   "{\"error\":\"Error\",\"description\":\"Request version number not supported: .5\"}"},
        TCheckCase{"VersionResourceTakesAnyVersion", "", "/version", {{"X-Vantrel-Api-Version", "99"}}, 200,
                   "{\"version\":\"4.1\",\"server\":\"Brill Server\"}"},
        TCheckCase{"AppIdMissing", "[Server.Keys]\nApplicationID=app\n", "/", {}, 400,
                   "{\"error\":\"Error\",\"description\":\"Application id missing from request\"}"},
        TCheckCase{"AppIdUnknown", "[Server.Keys]\nApplicationID=app\n", "/", {{"X-Vantrel-Application-Id", "x"}}, 404,
                   "{\"error\":\"Error\",\"description\":\"Request has unknown application id: x\"}"},
        TCheckCase{"AppIdWhenNoneConfigured", "", "/", {{"X-Vantrel-Application-Id", "x"}}, 404,
                   "{\"error\":\"Error\",\"description\":\"Request has unknown application id: x\"}"},
        TCheckCase{"AppIdRight", "[Server.Keys]\nApplicationID=app\n", "/", {{"X-Vantrel-Application-Id", "app"}}, 200, ""},
        TCheckCase{"AppSecretMissing", "[Server.Keys]\nAppSecret=s\n", "/", {}, 401,
                   "{\"error\":\"Error\",\"description\":\"The app secret is missing: send it in the X-Vantrel-App-Secret header (or the master secret in X-Vantrel-Master-Secret).\"}"},
        TCheckCase{"AppSecretWrong", "[Server.Keys]\nAppSecret=s\n", "/", {{"X-Vantrel-App-Secret", "t"}}, 401,
                   "{\"error\":\"Error\",\"description\":\"The app secret in the X-Vantrel-App-Secret header is wrong.\"}"},
        TCheckCase{"AppSecretRight", "[Server.Keys]\nAppSecret=s\n", "/things", {{"X-Vantrel-App-Secret", "s"}}, 200,
                   "{\"endpoint\":\"GetUsers\",\"flags\":2,\"path\":\"things\"}"},
        TCheckCase{"MasterWinsOverWrongAppSecret", "[Server.Keys]\nAppSecret=s\nMasterSecret=m\n", "/things",
                   {{"X-Vantrel-App-Secret", "wrong"}, {"X-Vantrel-Master-Secret", "m"}}, 200,
                   "{\"endpoint\":\"GetUsers\",\"flags\":1,\"path\":\"things\"}"},
        TCheckCase{"MasterWrong", "[Server.Keys]\nMasterSecret=m\n", "/", {{"X-Vantrel-Master-Secret", "x"}}, 401,
                   "{\"error\":\"Error\",\"description\":\"The master secret in the X-Vantrel-Master-Secret header is wrong.\"}"},
        TCheckCase{"TenantInSingleTenantMode", "", "/", {{"X-Vantrel-Tenant-Id", "t1"}}, 401,
                   "{\"error\":\"Error\",\"description\":\"Tenant may be specified only for Multi Tenant Mode.\"}"},
        TCheckCase{"TenantUnknownInMultiTenantMode", "[Server.Tenants]\nMultiTenantMode=true\n", "/",
                   {{"X-Vantrel-Tenant-Id", "t1"}, {"X-Vantrel-Tenant-Secret", "s"}}, 401,
                   "{\"error\":\"Error\",\"description\":\"Enter the valid values for Tenant ID and Tenant Secret.\"}"},
        TCheckCase{"RootStrippedFromPath", "[Server.Roots]\nResources=api\n", "/api/things/123", {}, 200,
                   "{\"endpoint\":\"GetUsers\",\"flags\":2,\"path\":\"things/\"}"},
        TCheckCase{"RootWithSlashes", "[Server.Roots]\nResources=/API/\n", "/api/things", {}, 200,
                   "{\"endpoint\":\"GetUsers\",\"flags\":2,\"path\":\"things\"}"},
        TCheckCase{"OutsideRoot", "[Server.Roots]\nResources=api\n", "/other", {}, 404,
                   "{\"error\":\"Resource not found: /other\"}"},
        // Outside the root no check runs: the missing application id goes unnoticed.
        TCheckCase{"OutsideRootSkipsChecks", "[Server.Roots]\nResources=api\n[Server.Keys]\nApplicationID=app\n", "/", {},
                   200, ""}),
    [](const auto& info) { return std::string(info.param.FName); });

// Three routing outcomes when several resources share a URL, or when the only matching one
// declines.
TEST(Pipeline, ResourceChoice) {
  TInProcessServer server("");
  auto first = std::make_unique<TStubResource>("A", "/things", "FromA", EchoContext);
  // With FCanHandle false, A declines, so "/things" must fall through to B, which is registered
  // later at the same URL.
  first->FCanHandle = false;
  RegisterResource(std::move(first));
  RegisterResource(std::make_unique<TStubResource>("B", "/things", "FromB", EchoContext));
  // The second resource's endpoint name is the one used.
  auto reply = server.Request("GET", "/things");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_NE(reply.FBody.find("\"endpoint\":\"FromB\""), std::string::npos) << reply.FBody;

  // Built without an endpoint function and set to decline, so "/empty" has a resource but no
  // endpoint that accepts the request.
  auto none = std::make_unique<TStubResource>("C", "/empty", "X");
  none->FCanHandle = false;
  RegisterResource(std::move(none));
  reply = server.Request("GET", "/empty/1");
  // Unlike the UnknownResource row, whose body has only "error", here a resource matched the URL
  // but declined. The reply then carries "error":"Error" plus a description.
  EXPECT_EQ(Describe(reply), "404 {\"error\":\"Error\",\"description\":\"Resource not found: /empty/1\"}");

  // D and E both keep the default FCanHandle and both accept "/twice". The request then resolves
  // to two endpoints, and the pipeline answers 500 instead of picking one.
  RegisterResource(std::make_unique<TStubResource>("D", "/twice", "One"));
  RegisterResource(std::make_unique<TStubResource>("E", "/twice", "Two"));
  reply = server.Request("GET", "/twice");
  EXPECT_EQ(Describe(reply), "500 {\"error\":\"Resource error\",\"description\":\"Unable to resolve request to a single endpoint\"}");
}

// Five endpoints fail in different ways. A standard exception, an out-of-range segment read and a
// thrown int all become the same generic 500. RaiseDuplicate keeps its own 409 error and
// description. The deadlock error becomes 503.
TEST(Pipeline, ExceptionsBecomeTheErrorReply) {
  TInProcessServer server("");
  RegisterResource(std::make_unique<TStubResource>("Boom", "/boom", "Boom", [](TEndpointContext& c) {
    c.Response()->Body().SetValue(rapidjson::Value("partial"));  // replaced by the error reply
    throw std::runtime_error("database is down");
  }));
  RegisterResource(std::make_unique<TStubResource>("Http", "/http", "Http", [](TEndpointContext&) {
    RaiseDuplicate("Duplicate", "Name taken");
  }));
  RegisterResource(std::make_unique<TStubResource>("Range", "/range", "Range", [](TEndpointContext& c) {
    // "/range" has far fewer than eight segments, so this read throws. The log check below expects
    // "out of range" in that entry's text.
    c.Request()->Segments().GetItem(7);
  }));
  // A thrown int has no exception type name, so its log line starts with ": ".
  RegisterResource(std::make_unique<TStubResource>("Odd", "/odd", "Odd", [](TEndpointContext&) { throw 42; }));
  RegisterResource(std::make_unique<TStubResource>("Busy", "/busy", "Busy", [](TEndpointContext&) {
    throw EBaseDAODVDeadlockError("lock conflict on no wait transaction");
  }));
  // What failed inside is for the diagnostic log; the client learns only that the server failed.
  std::vector<std::string> logged;
  // Collects only "Error" entries whose "Type" is "Other", as "Exception: Message". The entry is
  // an object keyed by the category name.
  KelvoServices().Get<IKelvoLoggingSetupService>()->SetupCustomOutput(
      nullptr,
      [&](const std::string& category, const rapidjson::Value& entry) {
        const auto& r = entry[category.c_str()];
        if (category == "Error" && std::string(r["Type"].GetString()) == "Other")
          logged.push_back(std::string(r["Exception"].GetString()) + ": " + r["Message"].GetString());
      },
      true);
  // The one reply every unexpected failure gets; nothing of the exception's message reaches the
  // client.
  const std::string internal = "500 {\"error\":\"Error\",\"description\":\"The server could not complete the request\"}";
  auto reply = server.Request("GET", "/boom");
  EXPECT_EQ(Describe(reply), internal);
  // The error reply is sent as JSON even though the endpoint had already set a body before
  // throwing.
  EXPECT_EQ(reply.FContentType, "application/json");
  EXPECT_EQ(Describe(server.Request("GET", "/http")), "409 {\"error\":\"Duplicate\",\"description\":\"Name taken\"}");
  EXPECT_EQ(Describe(server.Request("GET", "/range")), internal);
  EXPECT_EQ(Describe(server.Request("GET", "/odd")), internal);
  // Rows held by others through every retry: busy, to be tried again, never an internal failure.
  reply = server.Request("GET", "/busy");
  EXPECT_EQ(Describe(reply),
            "503 {\"error\":\"Error\",\"description\":\"The data is in use by other requests; try again\"}");
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  // The requests run in order boom, http, range, odd, busy. Index 1 holds the range failure, so
  // the 409 request logged nothing of type "Other". The fourth entry can then only come from the
  // busy request.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "runtime_error: database is down");
  EXPECT_NE(logged[1].find("out of range"), std::string::npos) << logged[1];
  EXPECT_EQ(logged[2], ": Unknown exception");
}

// With an allowed origin and an app secret configured, an OPTIONS request passes without any
// secret. An ordinary request that fails the key check still carries the origin header. Without a
// configured origin, no origin header is sent at all.
TEST(Pipeline, CrossOrigin) {
  {
    TInProcessServer server("[Server.APICrossDomain]\nCrossDomain=https://app.example\n[Server.Keys]\nAppSecret=s\n");
    // Preflight: answered before any key check, with an empty body.
    auto reply = server.Request("OPTIONS", "/users");
    EXPECT_EQ(reply.FStatus, 200);
    EXPECT_EQ(reply.FBody, "");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET, PUT, POST, HEAD, DELETE, PATCH");
    EXPECT_NE(reply.Header("Access-Control-Allow-Headers").find("X-Vantrel-Session-Token"), std::string::npos);
    // Error replies carry the origin header too.
    reply = server.Request("GET", "/nothing");
    // 401 rather than 404: the missing app secret is reported although "/nothing" matches no
    // resource, so the key check comes before the resource lookup.
    EXPECT_EQ(reply.FStatus, 401);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "https://app.example");
  }
  // A second server with no settings, started after the first one's block has ended.
  TInProcessServer server("");
  auto reply = server.Request("OPTIONS", "/");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "");
  // The methods header is still sent on a preflight even with no allowed origin configured.
  EXPECT_NE(reply.Header("Access-Control-Allow-Methods"), "");
  EXPECT_EQ(server.Request("GET", "/").Header("Access-Control-Allow-Origin"), "");
}

// "Old" redirects to "New", "Stuck" redirects to "Closed", and "Old.Special" names an endpoint
// that Old does not have. The GET of "/old" still reaches New's endpoint "Fresh", so that line
// does not disturb the Old to New redirect. "Closed" declines, so "/stuck" gets a 404 that names
// it.
TEST(Pipeline, Redirects) {
  TInProcessServer server(
      "[Server.Redirect]\nOld={\"destination\":\"New\"}\nOld.Special={\"destination\":\"Missing\"}\n"
      "Stuck={\"destination\":\"Closed\"}\n");
  RegisterResource(std::make_unique<TStubResource>("Old", "/old", "Plain", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("Special", "/special", "Special", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("New", "/new", "Fresh", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("Stuck", "/stuck", "S", EchoContext));
  auto closed = std::make_unique<TStubResource>("Closed", "/closed", "C", EchoContext);
  closed->FCanHandle = false;
  RegisterResource(std::move(closed));

  auto reply = server.Request("GET", "/old");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_NE(reply.FBody.find("\"endpoint\":\"Fresh\""), std::string::npos) << reply.FBody;
  EXPECT_EQ(Describe(server.Request("GET", "/stuck")),
            "404 {\"error\":\"Error\",\"description\":\"Redirect resource \\\"Closed\\\" does not have an endpoint to handle request\"}");
}

// "A.Go" matches A's endpoint "Go", so "/a" is redirected to "Nowhere", which no resource has,
// giving 404. "B" redirects to "twin". "Twin" and "TWIN" differ only in case, and the reply is the
// generic 500 rather than "not found", so the lookup matched more than one of them.
TEST(Pipeline, RedirectToUnknownAndDuplicateNames) {
  TInProcessServer server("[Server.Redirect]\nA.Go={\"destination\":\"Nowhere\"}\nB={\"destination\":\"twin\"}\n");
  RegisterResource(std::make_unique<TStubResource>("A", "/a", "Go", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("B", "/b", "Go", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("Twin", "/t1", "X", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("TWIN", "/t2", "X", EchoContext));
  EXPECT_EQ(Describe(server.Request("GET", "/a")),
            "404 {\"error\":\"Error\",\"description\":\"Redirect resource not found: Nowhere\"}");
  EXPECT_EQ(Describe(server.Request("GET", "/b")),
            "500 {\"error\":\"Error\",\"description\":\"The server could not complete the request\"}");
}

// "[1]" is refused as a redirect line (see RedirectLineErrors), yet the server still starts and
// answers. "/a" has no resource and gets 404.
TEST(Pipeline, BadRedirectLineStopsRegistrationButServerAnswers) {
  TInProcessServer server("[Server.Redirect]\nA=[1]\n");
  EXPECT_EQ(server.Request("GET", "/").FStatus, 200);
  EXPECT_EQ(server.Request("GET", "/a").FStatus, 404);
}

// Each value makes RegisterFromConfig throw EKelvoConfigurationError. The message repeats the
// value, except for an unexpected element, which is named instead. "Destination" with a capital
// letter counts as unexpected, and a repeated "destination" key is refused.
TEST(Pipeline, RedirectLineErrors) {
  struct TCase {
    const char* FValue;
    const char* FMessage;
  };
  const TCase cases[] = {
      {"nope", "Invalid JSON Redirect : nope"},
      {"[1]", "Invalid JSON Redirect : [1]"},
      {"{}", "Invalid JSON Redirect : {}"},
      {"{\"Destination\":\"X\"}", "Unexpected JSON Redirect elements: Destination"},
      {"{\"destination\":1}", "Cannot parse JSON Redirect.  JSON string expected: {\"destination\":1}"},
      {"{\"destination\":\"X\",\"destination\":\"Y\"}", "Invalid JSON Redirect : {\"destination\":\"X\",\"destination\":\"Y\"}"},
  };
  for (const auto& c : cases) {
    TKelvoEndpointRedirect table;
    try {
      table.RegisterFromConfig("R", c.FValue);
      // Reached only when registration accepted the value. An exception of another type escapes
      // the catch and fails the test on its own.
      ADD_FAILURE() << "accepted " << c.FValue;
    } catch (const EKelvoConfigurationError& e) {
      EXPECT_STREQ(e.what(), c.FMessage);
    }
  }
}

// With one connection allowed, a slow request holds the only slot inside its endpoint while a
// second request is sent.
TEST(Pipeline, TooManyConcurrentRequestsGetTheErrorPageWith503) {
  TInProcessServer server("[Server.Limits]\nMaxConnections=1\n");
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // The endpoint signals that it has entered, then blocks until the test sets release, keeping its
  // slot taken.
  RegisterResource(std::make_unique<TStubResource>("Slow", "/slow", "Slow", [&](TEndpointContext&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  // The slow request's own reply is not checked; only its holding of the slot matters.
  std::thread slow([&] { server.Request("GET", "/slow"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting for entered makes sure the slot is taken before the second request. Without it, the
    // second request could win the slot and get 200.
    cv.wait(lock, [&] { return entered; });
  }
  const auto reply = server.Request("GET", "/");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so the endpoint's wait predicate cannot miss it between its check and
    // its sleep.
    release = true;
  }
  cv.notify_all();
  // Joined before the checks, so the slot has been given back by the time of the final request.
  slow.join();
  // The server is full, not failing: 503 with a hint when to try again, and the error page.
  EXPECT_EQ(reply.FStatus, 503);
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  // This rejection is an HTML page, unlike the JSON error replies from inside the pipeline.
  EXPECT_EQ(reply.FContentType, "text/html");
  EXPECT_EQ(reply.FBody,
            "<html><title>Service Unavailable 503</title>\r\n<h1>Service Unavailable 503</h1><hr>\r\n"
            "Message: Maximum number of concurrent connections exceeded.  "
            "Please try again later<br></html>\r\n");
  // The slot is free again.
  EXPECT_EQ(server.Request("GET", "/").FStatus, 200);
}

// Reads request properties through the adapter from a bare web request. A tenant id is
// percent-decoded, and its braces are dropped in the GUID case but kept for "{short}". A malformed
// escape leaves the whole value as it came, and an empty header stays empty. The lowercase version
// header is still found and splits at its first dot, so "2.7.1" gives major "2" and minor "7.1".
TEST(RequestProps, HeadersAndTenantDecoding) {
  struct TCase {
    std::string FTenantHeader;
    std::string FTenantId;
  };
  const TCase cases[] = {
      {"%7B3F2504E0-4F89-11D3-9A0C-0305E82C3301%7D", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"{short}", "{short}"},
      {"plain%20id", "plain id"},
      {"bad%zzescape%", "bad%zzescape%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TWebvaneRequest web;
    web.FHeaders = {{"X-Vantrel-Tenant-Id", c.FTenantHeader}, {"x-vantrel-api-version", "2.7.1"}};
    web.FPathInfo = "/users/123";
    TWebvaneResponse response;
    // The adapter pairs the response with the web request; Read takes the request it exposes.
    TWebvaneServerWebResponse adapter(response, web);
    const auto props = TKelvoHostRequestProps::Read(*adapter.GetRequest());
    EXPECT_EQ(props.FTenantId, c.FTenantId) << c.FTenantHeader;
    EXPECT_EQ(props.FApiMajorVersion, "2");
    EXPECT_EQ(props.FApiMinorVersion, "7.1");
    EXPECT_EQ(props.FResourceURL, "/users/");
  }
}

// The first path segment is kept with its trailing slash, and a path without further segments is
// returned whole. An empty path becomes "/".
TEST(RequestProps, ResourceURLOfPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/users/123", "/users/"}, {"/users", "/users"}, {"users", "users"}, {"", "/"}, {"/", "/"},
      {"//x", "//"},  // a second "/" is its own segment
      {"/favicon.ico", "/favicon.ico"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(ResourceURLOfPath(path), url) << path;
}

// The default tenant is absent from the empty database, yet "/lazy" succeeds because its endpoint
// never asks for the tenant. Only the call to Tenant() in "/eager" makes the lookup run and fail
// with 401.
TEST(Pipeline, TenantIsResolvedOnlyWhenAskedFor) {
  TInProcessServer server("[Server.Tenants]\nDefaultTenantId=unknown-tenant\n",
                          [](const std::string& dir) { CreateServerDatabase(dir + "/kelvoserver.tvl", {}); });
  RegisterResource(std::make_unique<TStubResource>("Lazy", "/lazy", "Lazy", EchoContext));
  RegisterResource(std::make_unique<TStubResource>("Eager", "/eager", "Eager", [](TEndpointContext& c) {
    c.Tenant();
  }));
  EXPECT_EQ(server.Request("GET", "/lazy").FStatus, 200);
  EXPECT_EQ(Describe(server.Request("GET", "/eager")),
            "401 {\"error\":\"Error\",\"description\":\"Default Tenant ID is not valid.\"}");
}

TEST(Pipeline, SessionTokenWithoutTenantIsIgnored) {
  // Multi-tenant mode without a tenant header: no tenant, so the token is never looked up.
  TInProcessServer server("[Server.Tenants]\nMultiTenantMode=true\n");
  RegisterResource(std::make_unique<TStubResource>("Things", "/things", "Me", EchoContext));
  // The flags match those of the table's requests without credentials, so the token changed
  // nothing.
  const auto reply = server.Request("GET", "/things", {{"X-Vantrel-Session-Token", "abc"}});
  EXPECT_EQ(Describe(reply), "200 {\"endpoint\":\"Me\",\"flags\":2,\"path\":\"things\"}");
}
