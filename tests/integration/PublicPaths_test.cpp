// Public paths and redirects in the real apache2: static files as a client receives them (types,
// default files, conditional and range requests, large files), what never leaves the configured
// directory, and calls sent on to another resource.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "KelvoServerTestSupport.h"
#include "KelvoTestSupport.h"

namespace {

using TS = TKelvoTestServer;

const char* const kSecret = "TOP-SECRET-OUTSIDE";

std::string BigContent() {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  return content;
}

// Two public directories and the traps around them, created in the server's run directory
// (which the server's user owns).
void CreatePublicFiles(const std::string& run_dir) {
  namespace fs = std::filesystem;
  for (const char* dir : {"site", "site/templates", "site/sub", "docs", "outside"}) fs::create_directories(run_dir + "/" + dir);
  const std::pair<const char*, const char*> files[] = {
      {"site/index.html", "<h1>site</h1>"}, {"site/style.css", "body{}"}, {"site/app.js", "var a;"},
      {"site/logo.png", "PNG"}, {"site/data.json", "{}"}, {"site/notes.txt", "notes"},
      {"site/sub/deep.htm", "deep"}, {"site/templates/page.html", "template"}, {"site/.hidden.css", "hidden"},
      {"docs/readme.txt", "read me"}, {"docs/page.html", "<p>"}, {"docs/data.json", "[]"},
      {"docs/image.svg", "<svg/>"}, {"docs/pic.png", "PNG"}, {"outside/secret.css", kSecret},
  };
  for (const auto& [name, text] : files) WriteTextFile(run_dir + "/" + name, text);
  WriteTextFile(run_dir + "/site/big.png", BigContent());
  fs::create_symlink("../outside/secret.css", run_dir + "/site/leak.css");
  fs::create_symlink("../outside", run_dir + "/site/outlink");
}

TS::TOptions PublicPathOptions() {
  TS::TOptions options;
  options.FExtraIni =
      "[Server.PublicPaths]\n"
      "site={\"path\":\"site\",\"directory\":\"site\",\"default\":\"index.html\"}\n"
      "docs={\"path\":\"/docs/\",\"directory\":\"docs\",\"default\":\"readme.txt\",\"mimes\":[\"text/*\"],"
      "\"extensions\":[\"json\",\"*.svg\"],\"charset\":\"utf-8\"}\n"
      "missing={\"path\":\"missing\",\"directory\":\"no-such-directory\"}\n";
  options.FBeforeStart = CreatePublicFiles;
  return options;
}

THttpReply Get(TS& server, const std::string& path, std::vector<std::string> headers = {},
               const std::string& method = "GET") {
  THttpRequest request;
  request.FMethod = method;
  request.FUrl = server.Apache().Url(path);
  // With the keys, a request that no public path serves gets the resources' own answer.
  request.FHeaders = {std::string("X-Vantrel-Application-Id: ") + TS::kApplicationId,
                      std::string("X-Vantrel-App-Secret: ") + TS::kAppSecret};
  request.FHeaders.insert(request.FHeaders.end(), headers.begin(), headers.end());
  request.FPathAsIs = true;
  return HttpExchange(request);
}

// One server for the file tests: starting Apache with a database is the slow part.
class ApachePublicPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FServer = std::make_unique<TS>(PublicPathOptions()); }
  static void TearDownTestSuite() { FServer.reset(); }
  static std::unique_ptr<TS> FServer;
};
std::unique_ptr<TS> ApachePublicPaths::FServer;

}  // namespace

TEST_F(ApachePublicPaths, FilesUnderTwoPathsWithDefaultAndConfiguredTables) {
  struct TCase {
    const char* FPath;
    long FStatus;
    const char* FContentType;
    const char* FBody;
  };
  const TCase cases[] = {
      // The default table: css, html, htm, js, jpeg, jpg, png and nothing else.
      {"/site/", 200, "text/html", "<h1>site</h1>"},
      {"/site/index.html", 200, "text/html", "<h1>site</h1>"},
      {"/SITE/style.css", 200, "text/css", "body{}"},
      {"/site/app.js", 200, "application/javascript", "var a;"},
      {"/site/logo.png", 200, "image/png", "PNG"},
      {"/site/sub/deep.htm", 200, "text/html", "deep"},
      {"/site/data.json", 404, "application/json", nullptr},
      {"/site/notes.txt", 404, "application/json", nullptr},
      // A configured table from the system's MIME types; the charset only on text.
      {"/docs/", 200, "text/plain; charset=utf-8", "read me"},
      {"/docs/page.html", 200, "text/html; charset=utf-8", "<p>"},
      {"/docs/data.json", 200, "application/json; charset=utf-8", "[]"},
      {"/docs/image.svg", 200, "image/svg+xml; charset=utf-8", "<svg/>"},
      {"/docs/pic.png", 404, "application/json", nullptr},
      // Templates and hidden files are never served.
      {"/site/templates/page.html", 404, "application/json", nullptr},
      {"/site/.hidden.css", 404, "application/json", nullptr},
      // A path whose directory is missing serves nothing; the rest serves.
      {"/missing/", 404, "application/json", nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = Get(*FServer, c.FPath);
    EXPECT_EQ(reply.FStatus, c.FStatus) << c.FPath << " " << reply.FBody;
    EXPECT_EQ(reply.Header("Content-Type"), c.FContentType) << c.FPath;
    if (c.FBody) {
      EXPECT_EQ(reply.FBody, c.FBody) << c.FPath;
    }
  }

  // The bare prefix goes to the directory, so relative links of its default file resolve.
  auto reply = Get(*FServer, "/site?x=1");
  EXPECT_EQ(reply.FStatus, 301);
  EXPECT_EQ(reply.Header("Location"), "site/?x=1");
  // Files are only read: other methods go on to the resources.
  reply = Get(*FServer, "/site/style.css", {}, "DELETE");
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Resource not found: /site/style.css\"}");
  // The resources still answer, and the administrator was told what is not served.
  EXPECT_EQ(FServer->Send("GET", "/version").FStatus, 200);
  EXPECT_NE(FServer->Apache().ErrorLog().find("Public path \"missing\" is not served: Directory not found: "),
            std::string::npos)
      << FServer->Apache().ErrorLog();
}

TEST_F(ApachePublicPaths, LargeFilesConditionalAndRangeRequests) {
  const std::string big = BigContent();
  auto reply = Get(*FServer, "/site/big.png");
  ASSERT_EQ(reply.FStatus, 200);
  EXPECT_TRUE(reply.FBody == big) << "body differs, " << reply.FBody.size() << " bytes";
  const std::string etag = reply.Header("ETag");
  const std::string modified = reply.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");

  reply = Get(*FServer, "/site/big.png", {}, "HEAD");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(reply.FBody, "");

  for (const std::string& condition : {"If-None-Match: " + etag, "If-Modified-Since: " + modified}) {
    reply = Get(*FServer, "/site/big.png", {condition});
    EXPECT_EQ(reply.FStatus, 304) << condition;
    EXPECT_EQ(reply.FBody, "") << condition;
  }
  reply = Get(*FServer, "/site/big.png", {"If-None-Match: \"other\""});
  EXPECT_EQ(reply.FStatus, 200);

  reply = Get(*FServer, "/site/big.png", {"Range: bytes=1000-1999"});
  EXPECT_EQ(reply.FStatus, 206);
  EXPECT_TRUE(reply.FBody == big.substr(1000, 1000));
  EXPECT_EQ(reply.Header("Content-Range"), "bytes 1000-1999/" + std::to_string(big.size()));
}

TEST_F(ApachePublicPaths, TraversalAttemptsNeverLeaveTheDirectory) {
  const std::string long_name(3000, 'a');
  for (const std::string& path : std::vector<std::string>{
           "/site/../kelvoserver.ini", "/site/%2e%2e/kelvoserver.ini", "/site/%2E%2E/outside/secret.css",
        "/site/%2e%2e%2foutside/secret.css", "/site/..%2f..%2fetc/passwd", "/site/sub/../../outside/secret.css",
        "/site/leak.css", "/site/outlink/secret.css", "/site//etc/passwd", "/site/%2fetc/passwd",
        "/site/style.css%00.png", "/site/%00.css", ("/site/" + long_name + ".css")}) {
    const auto reply = Get(*FServer, path);
    EXPECT_TRUE(reply.FStatus == 404 || reply.FStatus == 400) << path << " " << reply.FStatus;
    EXPECT_EQ(reply.FBody.find(kSecret), std::string::npos) << path;
    EXPECT_EQ(reply.FBody.find("ApplicationID"), std::string::npos) << path;
  }
  // What no ordinary client sends: a NUL byte, "..", a path far over the line limit.
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int port = FServer->Apache().Port();
  for (const std::string& target : {std::string("/site/style.css\0.png", 20), std::string("/../../etc/passwd"),
                                    std::string("/site/../../outside/secret.css"),
                                    "/site/" + std::string(20000, 'a') + ".css"}) {
    const long status = RawHttpStatus(port, "GET " + target + " HTTP/1.1\r\n" + host);
    EXPECT_TRUE(status == 400 || status == 404 || status == 414) << target.substr(0, 60) << " " << status;
  }
  EXPECT_EQ(Get(*FServer, "/site/style.css").FStatus, 200);  // still serving
}

TEST(ApacheRedirects, AResourceAndOneEndpoint) {
  TS::TOptions options;
  options.FExtraIni =
      "[Server.Redirect]\n"
      "Version={\"destination\":\"API\"}\n"
      "users.getuser={\"destination\":\"Groups\"}\n"
      "Groups.GetGroupFields={\"destination\":\"Nowhere\"}\n";
  TS server(options);
  const auto ann = server.Signup("ann", "pw");
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"anns\"}", {TS::Token(ann.FToken)}).FStatus, 201);

  // The whole resource: every call of Version is answered by API.
  const auto api = server.Send("GET", "/api");
  ASSERT_EQ(api.FStatus, 200);
  auto reply = server.Send("GET", "/version");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_EQ(reply.FBody, api.FBody);

  // One endpoint: reading one user is answered by Groups; the list of users is not redirected.
  const auto group = server.Send("GET", "/groups/anns");
  ASSERT_EQ(group.FStatus, 200) << group.FBody;
  reply = server.Send("GET", "/users/anns");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_EQ(reply.FBody, group.FBody);
  reply = server.Send("GET", "/users");
  EXPECT_EQ(reply.FStatus, 200);
  EXPECT_NE(reply.FBody.find("\"username\":\"ann\""), std::string::npos) << reply.FBody;

  // A destination that names no resource.
  reply = server.Send("GET", "/groups/fields");
  EXPECT_EQ(reply.FStatus, 404);
  EXPECT_EQ(reply.FBody, "{\"error\":\"Error\",\"description\":\"Redirect resource not found: Nowhere\"}");
}
