// Public paths: directories whose files are served under URL prefixes next to the resources,
// and the documentation viewer's own path "swagger-ui".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/KelvoServer.Config.h"
#include "host/KelvoServer.Redirect.h"
#include "host/Webvane.FileDispatcher.h"

class TKelvoPublicPaths {
 public:
  struct TPublicPath {
    std::string FLogicalPath;  // URL prefix below the module's location
    std::string FDirectory;    // relative to the configuration file's directory unless absolute
    std::string FDefaultFile;
    std::vector<std::string> FMimes;  // MIME types or patterns ("image/*")
    std::vector<std::string> FExts;   // extensions or patterns ("htm*")
    std::string FCharset;
  };

  /// Writes a PublicPath log record, then adds or replaces the path under its logical path
  /// (ignoring case and slashes at either end).
  void RegisterPath(const TPublicPath& path);
  bool FindLogicalPath(const std::string& logical_path, TPublicPath& path) const;
  size_t Count() const { return FPublicPaths.size(); }
  /// In the map's order (logical paths ignoring case).
  const TPublicPath& Item(size_t index) const;

  /// Parses one line of the public-path section; raises EKelvoConfigurationError with
  /// "Invalid JSON Public Path : %s" for anything but the documented object.
  static TPublicPath ParseEntry(const std::string& value);

  /// One file dispatcher per public path, then the documentation viewer's unless a public path
  /// takes its place. A path whose directory does not exist is reported (Apache's error log and
  /// an Error record) and left out; the others are added.
  void AddDispatchers(TWebvaneFileDispatchers& dispatchers) const;

  /// The extension table of `path`: the default one without mimes and extensions, otherwise
  /// every extension of `mime_table` whose type matches a mime pattern or which matches an
  /// extension pattern (first match wins), with the charset added to text types.
  static TWebvaneExtensionTable ExtensionTableOf(const TPublicPath& path, const TMimeTable& mime_table);
  /// The documentation viewer's table (UTF-8 text, source maps).
  static const TWebvaneExtensionTable& ViewerExtensionTable();

  static TKelvoPublicPaths& Instance();
  static void ReleaseInstance();

 private:
  std::map<std::string, TPublicPath, TCaseInsensitiveLess> FPublicPaths;  // by WebvaneURLPrefix
};

/// The public paths' settings, handed over at module start (`KelvoSettings<TPublicPathsSettings>()`).
struct TPublicPathsSettings {
  /// `[Server.PublicPaths]`, in file order.
  TIniSectionValues FPaths;
  /// The documentation viewer's files (`SwaggerFiles` of the console paths).
  std::string FViewerDirectory;
  /// The configuration file's directory with a trailing "/": relative directories are taken
  /// against it.
  std::string FConfigDirectory;
};

/// Registers every public path of the settings, in file order.
void RegisterPublicPaths();
