// Public paths inside the test process: the configuration entries, the extension tables built
// from a MIME table, and which request paths name a file to serve.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KelvoInProcess.h"
#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Services.h"
#include "foundation/KelvoHosting.LoggingService.h"
#include "host/KelvoServer.PublicPaths.h"

namespace {

using TPublicPath = TKelvoPublicPaths::TPublicPath;

// A MIME table in the mime.types layout: whole-line and trailing comments, tabs or spaces between
// fields, several extensions per type, and a type with no extensions, which can give no table
// entry.
const char* const kMimeTypes =
    "# comment line\n"
    "text/html\t\t\thtml htm shtml\n"
    "text/css css\n"
    "text/plain txt text # trailing comment\n"
    "image/png png\n"
    "image/jpeg jpeg jpg jpe\n"
    "image/svg+xml svg svgz\n"
    "application/json json\n"
    "application/javascript js mjs\n"
    "application/x-nothing\n";

// Only the filters and the charset vary; the logical path and directory are fixed because
// ExtensionTableOf is checked on these three fields alone. With the default empty charset the
// expected types carry no "; charset=" suffix, as in the "one MIME type" case.
TPublicPath Path(std::vector<std::string> mimes, std::vector<std::string> exts, std::string charset = {}) {
  TPublicPath path;
  path.FLogicalPath = "pub";
  path.FDirectory = "/tmp";
  path.FMimes = std::move(mimes);
  path.FExts = std::move(exts);
  path.FCharset = std::move(charset);
  return path;
}

// A directory with files to serve and the traps a public directory may hold.
struct TPublicTree {
  // The tree to serve; TPublicTree's constructor fills it.
  TTempDir FDir;
  // A second directory outside the tree, holding secret.css, which the links out.css and outdir
  // lead to.
  TTempDir FOutside;
  TPublicTree() {
    const std::string root = FDir.Path();
    // dir.css is a directory with a servable extension, so refusal must rest on the file type and
    // not the extension; Templates2 sits beside templates to show that only a whole component
    // named templates, in any case, is refused.
    for (const char* dir : {"/sub", "/templates", "/Templates2", "/sub/templates", "/.git", "/dir.css"})
      ::mkdir((root + dir).c_str(), 0755);
    for (const char* file : {"/index.html", "/a.css", "/sub/b.js", "/templates/t.html", "/sub/templates/t.css",
                             "/.git/config.css", "/.hidden.css", "/noext", "/data.bin", "/UPPER.PNG",
                             "/Templates2/ok.css"})
      WriteTextFile(root + file, "x");
    // Links: out.css and outdir lead out of the tree, tpl leads into templates, and alias.css
    // stays inside; symlink failures are ignored.
    WriteTextFile(FOutside.File("secret.css"), "secret");
    (void)::symlink(FOutside.File("secret.css").c_str(), (root + "/out.css").c_str());
    (void)::symlink(FOutside.Path().c_str(), (root + "/outdir").c_str());
    (void)::symlink((root + "/templates").c_str(), (root + "/tpl").c_str());
    (void)::symlink((root + "/a.css").c_str(), (root + "/alias.css").c_str());
  }
};

}  // namespace

// The valid entry sets all six fields. Each bad entry is refused: text that is no JSON object, a
// missing path or directory, a repeated key, a wrongly typed value, a null charset, or a key
// differing from a known one only in case.
TEST(PublicPaths, EntriesAreParsedOrRefusedWithTheEntryText) {
  const auto path = TKelvoPublicPaths::ParseEntry(
      "{\"path\":\"docs\",\"directory\":\"d\",\"default\":\"i.html\",\"mimes\":[\"text/*\"],"
      "\"extensions\":[\"png\"],\"charset\":\"utf-8\"}");
  EXPECT_EQ(path.FLogicalPath, "docs");
  EXPECT_EQ(path.FDirectory, "d");
  EXPECT_EQ(path.FDefaultFile, "i.html");
  EXPECT_EQ(path.FMimes, std::vector<std::string>{"text/*"});
  EXPECT_EQ(path.FExts, std::vector<std::string>{"png"});
  EXPECT_EQ(path.FCharset, "utf-8");

  for (const char* bad : {"nope", "[1]", "{}", "{\"path\":\"p\"}", "{\"directory\":\"d\"}",
                          "{\"path\":\"p\",\"directory\":\"d\",\"path\":\"q\"}",
                          "{\"path\":1,\"directory\":\"d\"}", "{\"path\":\"p\",\"directory\":\"d\",\"mimes\":\"text/html\"}",
                          "{\"path\":\"p\",\"directory\":\"d\",\"extensions\":[1]}",
                          "{\"path\":\"p\",\"directory\":\"d\",\"charset\":null}",
                          "{\"path\":\"p\",\"directory\":\"d\",\"Default\":\"x\"}"}) {
    // Any exception other than EKelvoConfigurationError escapes the loop and fails the test;
    // ADD_FAILURE is reached only when nothing is thrown.
    try {
      TKelvoPublicPaths::ParseEntry(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EKelvoConfigurationError& e) {
      // The message is a fixed prefix followed by the entry text exactly as given.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid JSON Public Path : ") + bad);
    }
  }
}

TEST(PublicPaths, ExtensionTables) {
  const auto mime = TMimeTable::FromText(kMimeTypes);
  using TTable = TWebvaneExtensionTable;
  struct TCase {
    const char* FName;
    TPublicPath FPath;
    TTable FTable;
  };
  // Rules the cases show: without filters a fixed set of seven extensions results and the charset
  // is left off; the charset is added to text types, svg, JavaScript and JSON but never to png or
  // jpeg; extensions match in any case, with a leading "." or "*." dropped; "j?g" matches jpg but
  // not jpe or jpeg.
  const TCase cases[] = {
      {"default without mimes and extensions", Path({}, {}, "utf-8"),
       {{"css", "text/css"}, {"htm", "text/html"}, {"html", "text/html"}, {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"}, {"js", "application/javascript"}, {"png", "image/png"}}},
      {"one MIME type", Path({"image/png"}, {}), {{"png", "image/png"}}},
      {"MIME pattern, charset only on text", Path({"image/*", "text/h*"}, {}, "utf-8"),
       {{"png", "image/png"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"jpe", "image/jpeg"},
        {"svg", "image/svg+xml; charset=utf-8"}, {"svgz", "image/svg+xml; charset=utf-8"},
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"shtml", "text/html; charset=utf-8"}}},
      {"extensions and patterns, any spelling", Path({}, {"CSS", ".txt", "*.json", "j?g"}, "latin1"),
       {{"css", "text/css; charset=latin1"}, {"txt", "text/plain; charset=latin1"},
        {"json", "application/json; charset=latin1"}, {"jpg", "image/jpeg"}}},
      {"script is text", Path({"application/javascript"}, {}, "utf-8"),
       {{"js", "application/javascript; charset=utf-8"}, {"mjs", "application/javascript; charset=utf-8"}}},
      {"nothing matches", Path({"video/*"}, {"exe"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TKelvoPublicPaths::ExtensionTableOf(c.FPath, mime), c.FTable) << c.FName;
}

TEST(PublicPaths, OnlyFilesInsideTheDirectoryAreServed) {
  TPublicTree tree;
  const std::string root = tree.FDir.Path();
  // data.bin is served only because bin is added here; noext has no extension and stays refused.
  auto table = DefaultExtensionTable();
  table["bin"] = "application/octet-stream";
  const TWebvaneFileDispatcher dispatcher(root, "/pub/", "index.html", table);
  struct TCase {
    std::string FRelative;
    std::string FFile;  // empty: refused
    std::string FType;
  };
  // Expected paths are built from the resolved root, which may differ from the configured
  // temporary path when that path runs through a link.
  const std::string real_root = dispatcher.RootDirectory();
  // A doubled slash is collapsed and a link inside resolves to its target, while "." and ".."
  // components are refused even when they would stay inside, as are hidden names, any templates
  // component, links leading out or into templates, an embedded NUL, a name over kMaxRelativePath
  // and the empty path.
  const TCase cases[] = {
      {"a.css", real_root + "/a.css", "text/css"},
      {"sub/b.js", real_root + "/sub/b.js", "application/javascript"},
      {"sub//b.js", real_root + "/sub/b.js", "application/javascript"},
      {"UPPER.PNG", real_root + "/UPPER.PNG", "image/png"},
      {"alias.css", real_root + "/a.css", "text/css"},  // a link that stays inside
      {"Templates2/ok.css", real_root + "/Templates2/ok.css", "text/css"},
      {"data.bin", real_root + "/data.bin", "application/octet-stream"},
      {"missing.css", "", ""},
      {"noext", "", ""},
      {"dir.css", "", ""},  // a directory, not a file
      {"templates/t.html", "", ""},
      {"TEMPLATES/t.html", "", ""},
      {"sub/templates/t.css", "", ""},
      {"tpl/t.html", "", ""},  // a link into the templates
      {"out.css", "", ""},     // a link out of the directory
      {"outdir/secret.css", "", ""},
      {"../" + tree.FOutside.Path().substr(tree.FOutside.Path().rfind('/') + 1) + "/secret.css", "", ""},
      {"sub/../a.css", "", ""},
      {"./a.css", "", ""},
      {".hidden.css", "", ""},
      {".git/config.css", "", ""},
      {"a.css" + std::string(1, '\0') + ".png", "", ""},
      {std::string(TWebvaneFileDispatcher::kMaxRelativePath, 'a') + ".css", "", ""},
      {"", "", ""},
  };
  // The type is checked only when a file is returned; after a refusal its value is not compared.
  for (const auto& c : cases) {
    std::string type;
    EXPECT_EQ(dispatcher.ResolveFile(c.FRelative, type), c.FFile) << c.FRelative;
    if (!c.FFile.empty()) {
      EXPECT_EQ(type, c.FType) << c.FRelative;
    }
  }
}

// A root reached through a link, beside a directory whose name starts with the root's: only
// what lies below the resolved root and its separator is served.
TEST(PublicPaths, ALinkIntoASiblingDirectoryOfTheSameNamePrefixIsRefused) {
  TTempDir base;
  ::mkdir(base.File("pub").c_str(), 0755);
  ::mkdir(base.File("pub-secret").c_str(), 0755);
  WriteTextFile(base.File("pub/ok.css"), "ok");
  WriteTextFile(base.File("pub-secret/s.css"), "secret");
  // "../pub-secret/s.css" resolves to a path beginning with the root's text, so a plain string
  // prefix test would accept it; all three links must be refused.
  ASSERT_EQ(::symlink("../pub-secret/s.css", base.File("pub/leak.css").c_str()), 0);
  ASSERT_EQ(::symlink("../pub-secret", base.File("pub/secrets").c_str()), 0);
  ASSERT_EQ(::symlink("pub", base.File("site").c_str()), 0);
  // The root given directly, through the link site, and through the link with a trailing slash
  // must resolve alike.
  for (const std::string& configured : {base.File("pub"), base.File("site"), base.File("site/")}) {
    const TWebvaneFileDispatcher dispatcher(configured, "/pub/", "", DefaultExtensionTable());
    const std::string real_root = dispatcher.RootDirectory();
    std::string type;
    EXPECT_EQ(dispatcher.ResolveFile("ok.css", type), real_root + "/ok.css") << configured;
    EXPECT_EQ(dispatcher.ResolveFile("leak.css", type), "") << configured;
    EXPECT_EQ(dispatcher.ResolveFile("secrets/s.css", type), "") << configured;
  }
}

TEST(PublicPaths, DispatchByPrefixMethodAndDefaultFile) {
  TPublicTree tree;
  // The prefix is given without slashes; the cases show it matches in any case and must be
  // followed by a slash, so "/docs/apix/" is not dispatched.
  const TWebvaneFileDispatcher dispatcher(tree.FDir.Path(), "docs/api", "index.html", DefaultExtensionTable());
  // With no default file, requests naming the directory itself fall through instead of being
  // served.
  const TWebvaneFileDispatcher no_default(tree.FDir.Path(), "raw", "", DefaultExtensionTable());
  struct TCase {
    const TWebvaneFileDispatcher* FDispatcher;
    const char* FMethod;
    const char* FPath;
    const char* FQuery;
    int FStatus;  // 0: not dispatched
    std::string FFile;
    const char* FLocation;
  };
  const std::string root = dispatcher.RootDirectory();
  // Only GET and HEAD are dispatched. "/docs/api" with query "x=1" gets a 301 to the relative
  // "api/?x=1": the last segment plus a slash, query kept. A missing file is not dispatched, which
  // lets later handlers answer.
  const TCase cases[] = {
      {&dispatcher, "GET", "/docs/api/a.css", "", 200, root + "/a.css", ""},
      {&dispatcher, "HEAD", "/DOCS/Api/a.css", "", 200, root + "/a.css", ""},
      {&dispatcher, "GET", "/docs/api/", "", 200, root + "/index.html", ""},
      // Paths that name the directory itself get its default file too.
      {&dispatcher, "GET", "/docs/api//", "", 200, root + "/index.html", ""},
      {&dispatcher, "GET", "/docs/api/./", "", 200, root + "/index.html", ""},
      {&dispatcher, "GET", "/docs/api/.//.", "", 200, root + "/index.html", ""},
      {&dispatcher, "GET", "/docs/api/../", "", 0, "", ""},
      {&dispatcher, "GET", "/docs/api/sub/", "", 0, "", ""},
      {&dispatcher, "GET", "/docs/api", "x=1", 301, "", "api/?x=1"},
      {&dispatcher, "POST", "/docs/api/a.css", "", 0, "", ""},
      {&dispatcher, "GET", "/docs/apix/a.css", "", 0, "", ""},
      {&dispatcher, "GET", "/docs/a.css", "", 0, "", ""},
      {&dispatcher, "GET", "docs/api/a.css", "", 0, "", ""},
      {&dispatcher, "GET", "/docs/api/nothing.css", "", 0, "", ""},
      {&no_default, "GET", "/raw/", "", 0, "", ""},
      {&no_default, "GET", "/raw", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    TWebvaneRequest request;
    request.FMethod = c.FMethod;
    request.FPathInfo = c.FPath;
    request.FQueryString = c.FQuery;
    TWebvaneResponse response;
    const bool dispatched = c.FDispatcher->Dispatch(request, response);
    // Dispatch must return true exactly for the cases with a nonzero status.
    EXPECT_EQ(dispatched, c.FStatus != 0) << c.FMethod << " " << c.FPath;
    if (!dispatched) continue;
    EXPECT_EQ(response.FStatusCode, c.FStatus) << c.FPath;
    EXPECT_EQ(response.FFileName, c.FFile) << c.FPath;
    EXPECT_EQ(response.FLocation, c.FLocation) << c.FPath;
    // Each dispatched response is marked as sent.
    EXPECT_TRUE(response.FSent);
  }
  // The constructor throws for a missing directory and for a path naming a file.
  EXPECT_THROW(TWebvaneFileDispatcher(tree.FDir.File("nothing"), "x", "", {}), EWebvaneException);
  EXPECT_THROW(TWebvaneFileDispatcher(tree.FDir.File("a.css"), "x", "", {}), EWebvaneException);
}

// The server as configured: registration, replacement, the viewer's path, a missing directory.
TEST(PublicPaths, ServerServesConfiguredPathsAndTheViewer) {
  TPublicTree tree;
  TTempDir viewer;
  WriteTextFile(viewer.File("index.html"), "<html>");
  WriteTextFile(viewer.File("swagger-ui-bundle.js.map"), "{}");
  const std::string log_file = tree.FDir.File("server.log");
  // Logging is registered before the server starts so that its entries reach log_file.
  RegisterKelvoLoggingService();
  {
    // Entries a and b name the same path once case and slashes are ignored, so b replaces a; c's
    // directory is missing. Three entries thus leave two registered, as checked below.
    TInProcessServer server("[Server.Logging]\nFileName=" + log_file +
                            "\n[Server.PublicPaths]\n"
                            "a={\"path\":\"first\",\"directory\":\"/nonexistent\"}\n"
                            "b={\"path\":\"/FIRST/\",\"directory\":\"" + tree.FDir.Path() + "\",\"default\":\"index.html\","
                            "\"mimes\":[\"text/html\"],\"charset\":\"utf-8\"}\n"
                            "c={\"path\":\"gone\",\"directory\":\"missing-dir\"}\n"
                            "[Console.Paths.Apache]\nSwaggerFiles=" + viewer.Path() + "\n");
    TKelvoPublicPaths::TPublicPath found;
    ASSERT_TRUE(TKelvoPublicPaths::Instance().FindLogicalPath("first", found));
    EXPECT_EQ(found.FLogicalPath, "/FIRST/");  // the second entry replaced the first
    EXPECT_EQ(TKelvoPublicPaths::Instance().Count(), 2u);

    // FFileName is compared from its last slash because the served path is built on the resolved
    // root.
    auto reply = server.Request("GET", "/first/index.html");
    EXPECT_EQ(reply.FStatus, 200);
    EXPECT_EQ(reply.FContentType, "text/html; charset=utf-8");
    EXPECT_EQ(reply.FFileName.substr(reply.FFileName.rfind('/')), "/index.html");
    // Not listed: goes on to the resources, which know no such path.
    EXPECT_EQ(server.Request("GET", "/first/a.css").FStatus, 404);
    // A registered path whose directory is missing serves nothing and the request falls through to
    // 404.
    EXPECT_EQ(server.Request("GET", "/gone/x.css").FStatus, 404);

    // The viewer is served from the SwaggerFiles directory under /swagger-ui/, its HTML with a
    // utf-8 charset.
    reply = server.Request("GET", "/swagger-ui/");
    EXPECT_EQ(reply.FContentType, "text/html; charset=utf-8");
    EXPECT_EQ(reply.FFileName.substr(reply.FFileName.rfind('/')), "/index.html");
    // A name ending in .js.map is served as JavaScript with the charset.
    EXPECT_EQ(server.Request("GET", "/swagger-ui/swagger-ui-bundle.js.map").FContentType,
              "application/javascript; charset=utf-8");
    // The bare viewer path is redirected to the relative "swagger-ui/".
    EXPECT_EQ(server.Request("GET", "/swagger-ui").FLocation, "swagger-ui/");
    // The resources still answer.
    EXPECT_EQ(server.Request("GET", "/version").FStatus, 200);
  }
  // The log is read only after the server's scope closes and logging is unregistered.
  UnregisterKelvoLoggingService();
  const std::string log = ReadTextFile(log_file);
  // Each entry is logged as given, the charset and default file included when set.
  EXPECT_NE(log.find("\"PublicPath\":{\"LogicalPath\":\"/FIRST/\",\"PublicDirectory\":\"" + tree.FDir.Path() +
                     "\",\"DefaultFile\":\"index.html\",\"Mimes\":[\"text/html\"],\"Charset\":\"utf-8\"}}"),
            std::string::npos)
      << log;
  // Fields the entry omits are left out of its log record.
  EXPECT_NE(log.find("\"PublicPath\":{\"LogicalPath\":\"gone\",\"PublicDirectory\":\"missing-dir\"}}"), std::string::npos)
      << log;
  // The refusal reason is logged with the path's quotes escaped as in a JSON string.
  EXPECT_NE(log.find("Public path \\\"gone\\\" is not served: Directory not found: "), std::string::npos) << log;
}

TEST(PublicPaths, APathNamedSwaggerUiReplacesTheViewerAndABadLineStopsRegistration) {
  TPublicTree tree;
  {
    // A configured path spelled "Swagger-UI" takes over /swagger-ui, so the viewer directory, here
    // FOutside, is no longer served.
    TInProcessServer server("[Server.PublicPaths]\nv={\"path\":\"Swagger-UI\",\"directory\":\"" + tree.FDir.Path() +
                            "\"}\n[Console.Paths.Apache]\nSwaggerFiles=" + tree.FOutside.Path() + "\n");
    EXPECT_EQ(server.Request("GET", "/swagger-ui/a.css").FStatus, 200);
    // secret.css lies only in the replaced viewer directory, so it is not found.
    EXPECT_EQ(server.Request("GET", "/swagger-ui/secret.css").FStatus, 404);
  }
  {
    // The bad entry lacks a directory; the valid one after it is not registered either.
    TInProcessServer server("[Server.PublicPaths]\nbad={\"path\":\"p\"}\nok={\"path\":\"q\",\"directory\":\"" +
                            tree.FDir.Path() + "\"}\n");
    // No public path is registered at all.
    EXPECT_EQ(TKelvoPublicPaths::Instance().Count(), 0u);
    EXPECT_EQ(server.Request("GET", "/q/a.css").FStatus, 404);
    // Registration stopped before the built-in resources.
    EXPECT_EQ(server.Request("GET", "/version").FStatus, 404);
  }
}
