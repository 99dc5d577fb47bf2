/*
 * Serves static files from one root directory under one URL prefix for GET and HEAD requests.
 * Dispatch matches the prefix and sends a relative 301 to add the trailing slash when the bare
 * prefix is asked for. It maps a directory request to the default file and passes the rest to
 * ResolveFile. ResolveFile allows only names whose extension is in the dispatcher's table and
 * whose real path stays under the root. It refuses hidden segments and directories named
 * "templates", both before and after symbolic links are resolved. Also here are the system MIME
 * table, parsed once, and helpers to build extension tables.
 */
#include "host/Webvane.FileDispatcher.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.IniFile.h"

namespace {

const char* const kSystemMimeTypes = "/etc/mime.types";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> SplitSegments(const std::string& path) {
  std::vector<std::string> segments;
  std::string segment;
  std::istringstream in(path);
  while (std::getline(in, segment, '/'))
    if (!segment.empty()) segments.push_back(segment);
  return segments;
}

// Hidden names (".", "..", ".git", ".env") are never served, nor anything in a directory
// "templates": those hold what the server renders, not what it hands out.
bool SegmentsServable(const std::vector<std::string>& segments) {
  if (segments.empty()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Safe to index: SplitSegments never yields an empty segment.
    if (segments[i][0] == '.') return false;
    // Only a non-last segment named "templates" is refused, so a file called "templates" may still
    // be served.
    if (i + 1 < segments.size() && SameText(segments[i], "templates")) return false;
  }
  return true;
}

// "", "/", "//" and "./" all name the directory itself, whose default file answers for it.
bool NamesTheDirectoryItself(const std::string& relative) {
  const auto segments = SplitSegments(relative);
  // An empty list also counts, since all_of is true on no elements.
  return std::all_of(segments.begin(), segments.end(), [](const std::string& s) { return s == "."; });
}

std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // Example: "Logo.PNG" gives "png"; a name without a dot gives "", which a table normally does
  // not list.
  return dot == std::string::npos ? std::string() : LowerCase(name.substr(dot + 1));
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath also fails for a path that does not exist, which then gives "".
  if (!::realpath(path.c_str(), resolved)) return {};
  return resolved;
}

}  // namespace

std::string WebvaneURLPrefix(const std::string& prefix) {
  size_t begin = 0, end = prefix.size();
  while (begin < end && prefix[begin] == '/') ++begin;
  while (end > begin && prefix[end - 1] == '/') --end;
  // Example: "/docs/viewer/" gives "docs/viewer"; "///" gives "".
  return prefix.substr(begin, end - begin);
}

// --- MIME table --------------------------------------------------------------------------------

const TMimeTable& TMimeTable::System() {
  // Read once on first use; a missing file gives an empty stream and so an empty table.
  static const TMimeTable table = [] {
    std::ifstream in(kSystemMimeTypes, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return FromText(text.str());
  }();
  return table;
}

TMimeTable TMimeTable::FromText(const std::string& text) {
  TMimeTable table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto hash = line.find('#');
    // Everything from '#' on is a comment and is removed before splitting into words.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    // The first word must look like a type; a line such as "text/html html htm" adds html and htm,
    // both lower-cased.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> extension) table.FEntries.push_back({LowerCase(extension), LowerCase(type)});
  }
  return table;
}

bool TMimeTable::IsTextType(const std::string& mime_type) {
  const std::string type = LowerCase(mime_type);
  // Matches case-insensitively; for example "image/svg+xml" counts as text.
  return StartsWith(type, "text/") || type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || EndsWith(type, "+xml") || EndsWith(type, "+json");
}

// --- extension tables --------------------------------------------------------------------------

TWebvaneExtensionTable MakeExtensionTable(std::initializer_list<std::pair<const char*, const char*>> entries) {
  TWebvaneExtensionTable table;
  for (const auto& [extensions, type] : entries) {
    std::istringstream list(extensions);
    std::string extension;
    while (std::getline(list, extension, ';'))
      if (!extension.empty()) table.emplace(LowerCase(extension), type);
  }
  return table;
}

const TWebvaneExtensionTable& DefaultExtensionTable() {
  static const TWebvaneExtensionTable table = MakeExtensionTable({{"css", "text/css"},
                                                                  {"html;htm", "text/html"},
                                                                  {"js", "application/javascript"},
                                                                  {"jpeg;jpg", "image/jpeg"},
                                                                  {"png", "image/png"}});
  return table;
}

// --- dispatcher --------------------------------------------------------------------------------

TWebvaneFileDispatcher::TWebvaneFileDispatcher(const std::string& root_directory, const std::string& url_prefix,
                                               const std::string& default_file, TWebvaneExtensionTable extensions)
    : FURLPrefix(WebvaneURLPrefix(url_prefix)), FDefaultFile(default_file), FExtensions(std::move(extensions)) {
  // The root is resolved once, so later checks compare against its real path.
  struct stat st {};
  FRootDirectory = root_directory.empty() ? std::string() : RealPath(root_directory);
  if (FRootDirectory.empty() || ::stat(FRootDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw EWebvaneException(Format("Directory not found: %s", {root_directory}));
  // With the root "/" the prefix used in ResolveFile becomes just "/".
  if (FRootDirectory == "/") FRootDirectory.clear();  // "/" + relative still names the file
}

std::string TWebvaneFileDispatcher::ResolveFile(const std::string& relative, std::string& content_type) const {
  // Overlong paths and embedded NUL bytes are refused before any file-system call.
  if (relative.size() > kMaxRelativePath || relative.find('\0') != std::string::npos) return {};
  const auto segments = SplitSegments(relative);
  if (!SegmentsServable(segments)) return {};
  const auto type = FExtensions.find(Extension(segments.back()));
  // An extension missing from the table makes the file unservable, even if it exists.
  if (type == FExtensions.end()) return {};

  std::string candidate = FRootDirectory;
  for (const auto& segment : segments) candidate += "/" + segment;
  // The real path decides: a symbolic link may lead anywhere, also into a hidden or template
  // directory of the root.
  const std::string real = RealPath(candidate);
  const std::string root = FRootDirectory + "/";
  // Rechecks the part below the root after links are resolved, so a link into ".git" or a
  // templates directory is refused.
  if (real.empty() || !StartsWith(real, root) || !SegmentsServable(SplitSegments(real.substr(root.size()))))
    return {};
  struct stat st {};
  // Directories and other non-regular files are not served.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  content_type = type->second;
  return real;
}

bool TWebvaneFileDispatcher::Dispatch(const TWebvaneRequest& request, TWebvaneResponse& response) const {
  // Any other method is left for later dispatchers or the request handler.
  if (request.FMethod != "GET" && request.FMethod != "HEAD") return false;
  const std::string& path = request.FPathInfo;
  if (path.empty() || path[0] != '/') return false;
  const std::string below = path.substr(1);
  std::string relative;
  if (FURLPrefix.empty()) {
    relative = below;
  } else {
    // The prefix matches case-insensitively.
    if (below.size() < FURLPrefix.size() || !SameText(below.substr(0, FURLPrefix.size()), FURLPrefix)) return false;
    if (below.size() == FURLPrefix.size()) {
      if (FDefaultFile.empty()) return false;
      // A relative reference: it cannot send the client to another host, whatever the path.
      const auto slash = FURLPrefix.rfind('/');
      response.FStatusCode = 301;
      // Example: prefix "docs/viewer" asked as "/docs/viewer" gets Location "viewer/", which
      // resolves against the request to "/docs/viewer/"; the query string is kept.
      response.FLocation = FURLPrefix.substr(slash == std::string::npos ? 0 : slash + 1) + "/";
      if (!request.FQueryString.empty()) response.FLocation += "?" + request.FQueryString;
      response.SendResponse();
      return true;
    }
    // Stops "/docsX" from matching the prefix "docs".
    if (below[FURLPrefix.size()] != '/') return false;
    relative = below.substr(FURLPrefix.size() + 1);
  }
  // The default file goes through the same checks as any other requested name.
  if (NamesTheDirectoryItself(relative)) relative = FDefaultFile;
  if (relative.empty()) return false;
  std::string content_type;
  const std::string file = ResolveFile(relative, content_type);
  if (file.empty()) return false;
  response.FStatusCode = 200;
  response.FContentType = content_type;
  // The body is the file name only; the web layer is left to send the file.
  response.FFileName = file;
  response.SendResponse();
  return true;
}
