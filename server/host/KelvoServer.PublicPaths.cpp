/*
 * Builds the served-file side of the server from the public-path settings: each setting line is
 * parsed as a JSON object and kept in one process-wide map keyed by its URL prefix, ignoring case.
 * Instance creates that map on first use; ReleaseInstance drops it, so the next Instance starts
 * empty. AddDispatchers later turns every registered path into a file dispatcher, with an
 * extension table derived from the system MIME table. It then adds the documentation viewer's
 * dispatcher last, unless a registered path already uses the viewer's prefix.
 */
#include "host/KelvoServer.PublicPaths.h"

#include <fnmatch.h>

#include <iostream>
#include <memory>
#include <set>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "foundation/KelvoHosting.LoggingService.h"
#include "foundation/KelvoServer.IniFile.h"

namespace {

const char* const kViewerPath = "swagger-ui";
const char* const kViewerDefaultFile = "index.html";

// Holder of the single instance, kept outside the class so that ReleaseInstance can reset it and a
// later Instance call can rebuild it.
std::unique_ptr<TKelvoPublicPaths>& Global() {
  static std::unique_ptr<TKelvoPublicPaths> instance;
  return instance;
}

// The message carries the whole entry text, so the administrator can find the offending settings
// line.
[[noreturn]] void RaiseInvalidEntry(const std::string& value) {
  throw EKelvoConfigurationError(Format("Invalid JSON Public Path : %s", {value}));
}

std::string StringMember(const rapidjson::Value& member, const std::string& value) {
  if (!member.IsString()) RaiseInvalidEntry(value);
  return std::string(member.GetString(), member.GetStringLength());
}

std::vector<std::string> StringsMember(const rapidjson::Value& member, const std::string& value) {
  if (!member.IsArray()) RaiseInvalidEntry(value);
  std::vector<std::string> strings;
  for (const auto& item : member.GetArray()) strings.push_back(StringMember(item, value));
  return strings;
}

bool Matches(const std::string& pattern, const std::string& text) {
  return ::fnmatch(LowerCase(pattern).c_str(), LowerCase(text).c_str(), 0) == 0;
}

// Extensions may be written as "png", ".png" or "*.png"; the table holds them without the dot.
std::string ExtensionPattern(const std::string& pattern) {
  // Only one leading "*." or "." is stripped: "*.png" and ".png" become "png", while "*.p*"
  // becomes the pattern "p*".
  if (pattern.rfind("*.", 0) == 0) return pattern.substr(2);
  if (pattern.rfind('.', 0) == 0) return pattern.substr(1);
  return pattern;
}

void AddStrings(rapidjson::Document& record, const char* name, const std::vector<std::string>& strings) {
  rapidjson::Value array(rapidjson::kArrayType);
  for (const auto& text : strings)
    array.PushBack(rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), record.GetAllocator()),
                   record.GetAllocator());
  record.AddMember(rapidjson::StringRef(name), array, record.GetAllocator());
}

// Optional fields appear in the record only when set, so a record with no "Mimes" or "Extensions"
// means the default extension table is used.
void LogPublicPath(const TKelvoPublicPaths::TPublicPath& path) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "LogicalPath", path.FLogicalPath, a);
  AddMember(record, "PublicDirectory", path.FDirectory, a);
  if (!path.FDefaultFile.empty()) AddMember(record, "DefaultFile", path.FDefaultFile, a);
  if (!path.FMimes.empty()) AddStrings(record, "Mimes", path.FMimes);
  if (!path.FExts.empty()) AddStrings(record, "Extensions", path.FExts);
  if (!path.FCharset.empty()) AddMember(record, "Charset", path.FCharset, a);
  KelvoLog("PublicPath", record);
}

// A path that cannot be served is the administrator's to fix, and the server's other paths and
// resources still serve: say so where administrators look, Apache's error log and the log file.
void ReportUnservedPath(const std::string& logical_path, const std::exception& e) {
  const std::string message = Format("Public path \"%s\" is not served: %s", {logical_path, e.what()});
  std::cerr << "kelvoserver: " << message << std::endl;
  KelvoLogOtherError(ExceptionClassName(e), message);
}

// A relative directory is joined onto config_directory, which ends in "/": "public" with
// "/etc/kelvo/" gives "/etc/kelvo/public". An empty directory is passed on unchanged. Only
// EKelvoException is reported and skipped here; any other exception leaves AddDispatchers.
void AddDispatcher(TWebvaneFileDispatchers& dispatchers, const std::string& logical_path, const std::string& directory,
                   const std::string& config_directory, const std::string& default_file,
                   TWebvaneExtensionTable extensions) {
  const std::string resolved =
      directory.empty() || directory[0] == '/' ? directory : config_directory + directory;
  try {
    dispatchers.push_back(
        std::make_unique<TWebvaneFileDispatcher>(resolved, logical_path, default_file, std::move(extensions)));
  } catch (const EKelvoException& e) {
    ReportUnservedPath(logical_path, e);
  }
}

}  // namespace

TKelvoPublicPaths& TKelvoPublicPaths::Instance() {
  if (!Global()) Global() = std::make_unique<TKelvoPublicPaths>();
  return *Global();
}

void TKelvoPublicPaths::ReleaseInstance() { Global().reset(); }

void TKelvoPublicPaths::RegisterPath(const TPublicPath& path) {
  LogPublicPath(path);
  // Two entries with the same prefix share a key, so the later registration replaces the earlier
  // one.
  FPublicPaths[WebvaneURLPrefix(path.FLogicalPath)] = path;
}

bool TKelvoPublicPaths::FindLogicalPath(const std::string& logical_path, TPublicPath& path) const {
  const auto it = FPublicPaths.find(WebvaneURLPrefix(logical_path));
  if (it == FPublicPaths.end()) return false;
  path = it->second;
  return true;
}

// Walks the map from its start on every call, so the cost grows with index. Index must be below
// Count().
const TKelvoPublicPaths::TPublicPath& TKelvoPublicPaths::Item(size_t index) const {
  auto it = FPublicPaths.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return it->second;
}

TKelvoPublicPaths::TPublicPath TKelvoPublicPaths::ParseEntry(const std::string& value) {
  rapidjson::Document json;
  if (!ParseJSON(value, json) || !json.IsObject()) RaiseInvalidEntry(value);
  TPublicPath path;
  std::set<std::string> seen;
  // Each member name may appear once and must be one of the six known names. Anything else rejects
  // the whole entry.
  for (auto it = json.MemberBegin(); it != json.MemberEnd(); ++it) {
    const std::string member(it->name.GetString(), it->name.GetStringLength());
    if (!seen.insert(member).second) RaiseInvalidEntry(value);
    if (member == "path") path.FLogicalPath = StringMember(it->value, value);
    else if (member == "directory") path.FDirectory = StringMember(it->value, value);
    else if (member == "default") path.FDefaultFile = StringMember(it->value, value);
    else if (member == "mimes") path.FMimes = StringsMember(it->value, value);
    else if (member == "extensions") path.FExts = StringsMember(it->value, value);
    else if (member == "charset") path.FCharset = StringMember(it->value, value);
    else RaiseInvalidEntry(value);
  }
  // Only "path" and "directory" are required; the other fields keep their empty defaults.
  if (!seen.count("path") || !seen.count("directory")) RaiseInvalidEntry(value);
  return path;
}

TWebvaneExtensionTable TKelvoPublicPaths::ExtensionTableOf(const TPublicPath& path, const TMimeTable& mime_table) {
  // With neither mimes nor extensions, the charset is not applied, because the default table is
  // returned as it is.
  if (path.FMimes.empty() && path.FExts.empty()) return DefaultExtensionTable();
  TWebvaneExtensionTable table;
  auto add = [&](const TMimeEntry& entry) {
    std::string type = entry.FMimeType;
    if (!path.FCharset.empty() && TMimeTable::IsTextType(type)) type += "; charset=" + path.FCharset;
    // emplace never overwrites an existing key. Because mime patterns are applied before extension
    // patterns, a type found through a mime pattern wins over one found through an extension
    // pattern.
    table.emplace(entry.FExtension, type);  // an extension already in the table keeps its type
  };
  for (const auto& mime : path.FMimes)
    for (const auto& entry : mime_table.Entries())
      if (Matches(mime, entry.FMimeType)) add(entry);
  for (const auto& extension : path.FExts)
    for (const auto& entry : mime_table.Entries())
      if (Matches(ExtensionPattern(extension), entry.FExtension)) add(entry);
  return table;
}

const TWebvaneExtensionTable& TKelvoPublicPaths::ViewerExtensionTable() {
  // A function-local static, so the table is built once, on the first call.
  static const TWebvaneExtensionTable table = MakeExtensionTable({{"css", "text/css; charset=utf-8"},
                                                                  {"html;htm", "text/html; charset=utf-8"},
                                                                  {"js", "application/javascript; charset=utf-8"},
                                                                  {"jpeg;jpg", "image/jpeg"},
                                                                  {"png", "image/png"},
                                                                  {"map", "application/javascript; charset=utf-8"}});
  return table;
}

void TKelvoPublicPaths::AddDispatchers(TWebvaneFileDispatchers& dispatchers) const {
  const TPublicPathsSettings& settings = KelvoSettings<TPublicPathsSettings>();
  bool viewer_replaced = false;
  // Iterates in the map's case-insensitive key order, so dispatchers are added in that order, not
  // in file order.
  for (const auto& [logical_path, path] : FPublicPaths) {
    AddDispatcher(dispatchers, path.FLogicalPath, path.FDirectory, settings.FConfigDirectory, path.FDefaultFile,
                  ExtensionTableOf(path, TMimeTable::System()));
    // Compares the map key rather than FLogicalPath, so a path written "/Swagger-UI/" also
    // replaces the viewer.
    viewer_replaced = viewer_replaced || SameText(logical_path, kViewerPath);
  }
  if (!viewer_replaced)
    AddDispatcher(dispatchers, kViewerPath, settings.FViewerDirectory, settings.FConfigDirectory, kViewerDefaultFile,
                  ViewerExtensionTable());
}

// ParseEntry throws on a malformed line, which ends registration there; lines before it stay
// registered.
void RegisterPublicPaths() {
  for (const auto& [name, value] : KelvoSettings<TPublicPathsSettings>().FPaths)
    TKelvoPublicPaths::Instance().RegisterPath(TKelvoPublicPaths::ParseEntry(value));
}
