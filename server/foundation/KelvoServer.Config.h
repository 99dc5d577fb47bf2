// The configuration file, read once from kelvoserver.ini when the module starts, and the host's
// own settings in it.
//
// One process-wide instance (`KelvoConfig()`), loaded before requests are served and only read
// afterwards, without locks. The subsystems (data, identity, push, edge, public paths) each own
// a settings struct and read their own sections from `Ini()`; the module hands each its struct
// at start, and no subsystem reads this object.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/KelvoServer.IniFile.h"

enum class TServerType { Unknown = 0, Dev = 1, ISAPI = 2, Apache = 3 };

struct TConsoleLogin {
  std::string FUsername;
  std::string FPassword;
};

struct TServerKeys {
  std::string FApplicationId;
  std::string FAppSecret;
  std::string FMasterSecret;
};

struct THTTPConnection {
  std::string FPort;
  bool FHTTPS = false;
  std::string FKeyFile;
  std::string FRootCertFile;
  std::string FCertFile;
  std::string FKeyPassword;
};

struct TConsoleBrowser {
  std::string FLimitRows;
  std::string FDateFormat;
};

struct TConsoleCookies {
  std::string FUser;
  std::string FConsole;
};

struct TConsoleDisplayOptions {
  bool FEdgeModulesVisible = false;
};

struct TConsolePaths {
  std::string FResourceFiles;
  std::string FTemplateFiles;
  std::string FConsolePath;
  std::string FWebFiles;
  std::string FSwaggerFiles;
};

struct TServerPackages { TIniSectionValues FPackages; };
struct TServerACL { TIniSectionValues FACL; };
struct TServerRedirect { TIniSectionValues FRedirect; };
struct TServerPublicPaths { TIniSectionValues FPaths; };
struct TServerRoots { std::string FResources; };

struct TServerDevThreads {
  bool FThreadPool = false;
  int FThreadPoolSize = 0;
  int FListenQueue = 0;
  bool FKeepAlive = false;
};

struct TServerLimits {
  int FMaxConnections = 32;
  /// Largest request body accepted, in bytes; larger ones get 413 without being read.
  long long FMaxContentLength = 16LL * 1024 * 1024;
};

struct TLogging {
  std::string FFileName;
  bool FAppend = true;
};

class TConfigurationWriter;

class TKelvoConfiguration {
 public:
  explicit TKelvoConfiguration(std::string override_config_file_name = {});

  /// Reads the file the first time; later calls do nothing.
  void Load();
  /// Reads the file again, unconditionally.
  void Reload();
  /// Reads settings from INI text instead of a file (tests, tools).
  void LoadFromText(const std::string& ini_text);
  /// Reads settings from an INI file already read.
  void LoadFromIni(const TIniFile& ini);

  std::string GetConfigFileName() const;
  bool GetConfigFileExists() const;
  /// A relative file or directory name taken relative to the configuration file's directory
  /// (the server's working directory is "/"); an absolute or empty one as it is.
  std::string PathBesideConfig(const std::string& path) const;
  void OverrideConfigFileName(const std::string& name) { FOverrideConfigFileName = name; }
  /// Directory of the module file, with a trailing "/".
  static std::string CurrentDirectory();
  /// File name of the loaded module (without directory).
  static std::string ModuleFileName();
  TServerType GetServerType() const { return TServerType::Apache; }
  const TConsolePaths& GetConsolePaths() const;
  /// Opens the configuration file for writing single keys through a `TConfigurationWriter`.
  void Update(const std::function<void(TConfigurationWriter&)>& callback);
  /// The file as loaded (empty before `Load`): the sections the subsystems read for themselves.
  const TIniFile& Ini() const { return FIni; }
  /// The configuration file's directory with a trailing "/" (relative file names are taken
  /// against it).
  std::string ConfigDirectory() const;

  TConsoleLogin FConsoleLogin;
  TServerKeys FServerKeys;
  THTTPConnection FServerDevConnection;
  THTTPConnection FConsoleDevConnection;
  std::string FAPICrossDomain;
  TConsoleBrowser FConsoleBrowser;
  TConsoleCookies FConsoleCookies;
  TConsoleDisplayOptions FConsoleDisplayOptions;
  TConsolePaths FConsolePathsDev;
  TConsolePaths FConsolePathsISAPI;
  TConsolePaths FConsolePathsApache;
  TServerPackages FServerPackages;
  bool FLoaded = false;
  TServerACL FServerACL;
  TServerRedirect FServerRedirect;
  TServerPublicPaths FServerPublicPaths;
  TServerRoots FServerRoots;
  std::string FOverrideConfigFileName;
  TServerDevThreads FServerDevThreads;
  TServerLimits FServerLimits;
  TLogging FServerLogging;
  TLogging FConsoleLogging;

 private:
  void ReadFrom(const TIniFile& ini);
  TIniFile FIni;
};

/// Writes single keys of the configuration file (`TKelvoConfiguration::Update`).
class TConfigurationWriter {
 public:
  explicit TConfigurationWriter(TIniFile& ini) : FIni(ini) {}
  void WriteDBFileName(const std::string& value) { FIni.WriteString("Data", "Database", value); }
  void WriteDBInstanceName(const std::string& value) { FIni.WriteString("Data", "InstanceName", value); }
  void WriteDBPassword(const std::string& value) { FIni.WriteString("Data", "Password", value); }
  void WriteDBUserName(const std::string& value) { FIni.WriteString("Data", "UserName", value); }
  void WriteResourcesFiles(const std::string& value) {
    FIni.WriteString("Console.Paths.Dev", "ResourcesFiles", value);
  }

 private:
  TIniFile& FIni;
};

/// The settings struct `T` of a subsystem as the module handed it over at start (`T{}`, the
/// defaults, before). Written before requests are served, only read afterwards.
template <class T>
T& KelvoSettings() {
  static T settings;
  return settings;
}

/// Reading helpers for every settings struct.
/// A string key's value; an empty value takes the default.
std::string ReadSettingText(const TIniFile& ini, const char* section, const char* key, const std::string& def);
/// Several string keys of one section whose default is empty, each into its field.
void ReadSettingTexts(const TIniFile& ini, const char* section,
                      std::initializer_list<std::pair<const char*, std::string*>> keys);
/// A whole number within [min, max]; a value that is not a number, or out of range, is the
/// default, so that a typo cannot switch a limit off or make it absurd.
long long ReadSettingBounded(const TIniFile& ini, const char* section, const char* key, long long def, long long min,
                             long long max);
/// Replaces the $(TP) and $(ZQK) macros (ignoring case) by those environment variables.
std::string ExpandSettingMacros(const std::string& text);

/// Where the documentation viewer is served from when the configuration names no place for it
/// (no `SwaggerFiles`, no `ResourcesFiles`): "swagger-ui/" beside the configuration when that
/// directory exists; else the viewer that the build or the install put beside the module in
/// `module_directory` (an absolute directory with a trailing "/"); else "swagger-ui/".
std::string DefaultViewerDirectory(const std::string& config_directory, const std::string& module_directory);

/// The process-wide configuration. Replaced only by `ResetKelvoConfig` (module start, tests).
TKelvoConfiguration& KelvoConfig();
/// Starts over with a fresh, unloaded configuration (graceful restarts reload the module).
void ResetKelvoConfig(const std::string& override_config_file_name = {});
