// Static files next to the server's resources: a dispatcher answers the requests under its URL
// prefix that name a file of its directory with a listed extension, and the system's MIME table
// that extension tables are built from.
//
// A dispatcher never reads a file: it names the checked file in the response (FFileName) and the
// host serves it, so ranges, conditional requests and large files are the web server's craft.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Webvane.HTTP.h"

/// One line of the MIME table: an extension (lower case, no dot) and its type.
struct TMimeEntry {
  std::string FExtension;
  std::string FMimeType;
};

/// The system's MIME table (/etc/mime.types), read once on first use; empty when unreadable.
class TMimeTable {
 public:
  static const TMimeTable& System();
  /// Reads a table in mime.types form: "type ext ext ...", "#" starts a comment.
  static TMimeTable FromText(const std::string& text);

  const std::vector<TMimeEntry>& Entries() const { return FEntries; }
  /// Whether a reply of this type is text that a charset applies to.
  static bool IsTextType(const std::string& mime_type);

 private:
  std::vector<TMimeEntry> FEntries;
};

/// Extension (lower case, no dot) -> Content-Type value.
using TWebvaneExtensionTable = std::map<std::string, std::string>;

/// Builds a table from pairs such as {"html;htm", "text/html"}: each extension of the
/// ";"-separated list gets the type.
TWebvaneExtensionTable MakeExtensionTable(std::initializer_list<std::pair<const char*, const char*>> entries);

/// The table a dispatcher has unless it is given another: css, html/htm, js, jpeg/jpg, png.
const TWebvaneExtensionTable& DefaultExtensionTable();

/// A URL prefix as dispatchers compare it: without slashes at either end ("/docs/" -> "docs").
std::string WebvaneURLPrefix(const std::string& prefix);

class TWebvaneFileDispatcher {
 public:
  /// Longest path below the prefix that is looked up; longer ones are never a file of ours.
  static constexpr size_t kMaxRelativePath = 2048;

  /// `root_directory` must exist (it is resolved to its real path here); raises
  /// EWebvaneException otherwise. `url_prefix` is compared ignoring case and may carry slashes at
  /// either end.
  TWebvaneFileDispatcher(const std::string& root_directory, const std::string& url_prefix,
                         const std::string& default_file, TWebvaneExtensionTable extensions);

  /// Answers a GET or HEAD under the prefix that names a servable file: the response names the
  /// file and its content type. The prefix alone gets the default file; the prefix without its
  /// trailing "/" is redirected to it, so relative links of the default file resolve below the
  /// prefix. False (response untouched) for every other request.
  bool Dispatch(const TWebvaneRequest& request, TWebvaneResponse& response) const;

  /// The real path of a file below the root for `relative` (segments separated by "/"), or
  /// empty when it is not one to serve: "." or ".." segments, names starting with ".", a
  /// directory "templates", NUL bytes, over-long paths, an unlisted extension, no regular file,
  /// or a real path outside the root (symbolic links included).
  std::string ResolveFile(const std::string& relative, std::string& content_type) const;

  const std::string& RootDirectory() const { return FRootDirectory; }
  const std::string& URLPrefix() const { return FURLPrefix; }
  const TWebvaneExtensionTable& Extensions() const { return FExtensions; }

 private:
  std::string FRootDirectory;  // real path, no trailing "/"
  std::string FURLPrefix;      // without leading or trailing "/"
  std::string FDefaultFile;
  TWebvaneExtensionTable FExtensions;
};

using TWebvaneFileDispatchers = std::vector<std::unique_ptr<TWebvaneFileDispatcher>>;
