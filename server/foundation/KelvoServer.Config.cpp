/*
 * Reads the server configuration from an INI file into TKelvoConfiguration's typed sections, and
 * locates that file and related directories from the loaded module's path. The file is the
 * override name if one was given, otherwise kelvoserver.ini beside the module, otherwise the
 * system path. ReadFrom fills every section. Load reads the file only the first time, Reload reads
 * it every time, and LoadFromText and LoadFromIni take settings from elsewhere. KelvoConfig gives
 * the process-wide instance, which ResetKelvoConfig replaces.
 */
#include "foundation/KelvoServer.Config.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/KelvoServerAPI.Exceptions.h"

namespace {

// Where the configuration is looked for when there is none beside the module.
const char* const kSystemConfigFile = "/etc/kelvoserver/kelvoserver.ini";

bool FileExists(const std::string& name) {
  struct stat st {};
  // Only a regular file counts; a directory with that name gives false.
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ModulePath() {
  Dl_info info{};
  // dladdr on a function of this module yields the path of the shared object holding this code,
  // not of the host executable.
  if (::dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(info.dli_fname, ec);
  // If canonicalisation fails, the name dladdr reported is used as it stands.
  return ec ? std::string(info.dli_fname) : path.string();
}

// Replaces every occurrence of `macro` (ignoring case) by the environment variable's value;
// a variable that is unset or empty leaves the macro in place.
std::string ExpandMacro(std::string text, const std::string& macro, const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return text;
  const std::string lower_macro = LowerCase(macro);
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    // The comparison is on lower-cased text. With TP=/opt, "$(tp)/lib" becomes "/opt/lib". The
    // inserted value is not scanned again, because pos jumps past the macro.
    if (LowerCase(text.substr(pos, macro.size())) == lower_macro) {
      result += value;
      pos += macro.size();
    } else {
      result += text[pos++];
    }
  }
  return result;
}

std::string WithTrailingDelimiter(const std::string& path) {
  // Empty text gets no slash, so an empty first part drops out of JoinPaths: {"", "swagger-ui"}
  // gives "swagger-ui/".
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string JoinPaths(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const auto& part : parts) joined += WithTrailingDelimiter(part);
  return joined;
}

THTTPConnection ReadConnection(const TIniFile& ini, const char* section, const char* default_port) {
  THTTPConnection c;
  c.FPort = ReadSettingText(ini, section, "Port", default_port);
  c.FHTTPS = ini.ReadBool(section, "HTTPS", false);
  c.FKeyFile = ReadSettingText(ini, section, "KeyFile", "");
  c.FRootCertFile = ReadSettingText(ini, section, "RootCertFile", "");
  c.FCertFile = ReadSettingText(ini, section, "CertFile", "");
  c.FKeyPassword = ReadSettingText(ini, section, "KeyFilePassword", "");
  return c;
}

TConsolePaths ReadConsolePaths(const TIniFile& ini, const char* section, const std::string& console_path) {
  TConsolePaths p;
  p.FResourceFiles = ExpandSettingMacros(ReadSettingText(ini, section, "ResourcesFiles", ""));
  p.FTemplateFiles =
      ExpandSettingMacros(ReadSettingText(ini, section, "TemplateFiles", JoinPaths({p.FResourceFiles, "webresources", "templates"})));
  p.FWebFiles = ExpandSettingMacros(ReadSettingText(ini, section, "WebFiles", "."));
  p.FSwaggerFiles = ExpandSettingMacros(ReadSettingText(ini, section, "SwaggerFiles", JoinPaths({p.FResourceFiles, "swagger-ui"})));
  p.FConsolePath = console_path;
  return p;
}

TLogging ReadLogging(const TIniFile& ini, const char* section) {
  TLogging l;
  l.FFileName = ReadSettingText(ini, section, "FileName", "");
  // Append defaults to true, so a restart adds to the existing log file.
  l.FAppend = ini.ReadBool(section, "Append", true);
  return l;
}

std::unique_ptr<TKelvoConfiguration>& GlobalConfig() {
  // Created on first use by the default constructor, which holds built-in defaults until the file
  // is loaded.
  static std::unique_ptr<TKelvoConfiguration> config = std::make_unique<TKelvoConfiguration>();
  return config;
}


}  // namespace

std::string ExpandSettingMacros(const std::string& text) {
  // TP is expanded first, and then ZQK is expanded in that result.
  return ExpandMacro(ExpandMacro(text, "$(TP)", "TP"), "$(ZQK)", "ZQK");
}

std::string ReadSettingText(const TIniFile& ini, const char* section, const char* key, const std::string& def) {
  std::string value = ini.ReadString(section, key, def);
  // A key present with an empty value gets the default, just as a missing key does.
  return value.empty() ? def : value;
}

void ReadSettingTexts(const TIniFile& ini, const char* section,
                      std::initializer_list<std::pair<const char*, std::string*>> keys) {
  // Keys that are missing or empty set their field to empty text.
  for (const auto& [key, field] : keys) *field = ReadSettingText(ini, section, key, "");
}

long long ReadSettingBounded(const TIniFile& ini, const char* section, const char* key, long long def, long long min,
                      long long max) {
  const std::string text = ReadSettingText(ini, section, key, "");
  try {
    size_t used = 0;
    // Text with trailing characters ("42abc"), a value outside [min, max], or a number std::stoll
    // rejects all give def.
    const long long value = text.empty() ? def : std::stoll(text, &used);
    if (!text.empty() && used != text.size()) return def;
    return value < min || value > max ? def : value;
  } catch (const std::exception&) {
    return def;
  }
}


TKelvoConfiguration::TKelvoConfiguration(std::string override_config_file_name)
    : FOverrideConfigFileName(std::move(override_config_file_name)) {
  // Starts from an empty INI, so every field holds its default. FLoaded is not set here, so a
  // later Load reads the file.
  ReadFrom(TIniFile());
}

std::string TKelvoConfiguration::CurrentDirectory() {
  const std::string path = ModulePath();
  const auto slash = path.rfind('/');
  // "/usr/lib/apache2/mod_x.so" gives "/usr/lib/apache2/"; an unknown module path gives "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string TKelvoConfiguration::ModuleFileName() {
  const std::string path = ModulePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TKelvoConfiguration::GetConfigFileName() const {
  if (!FOverrideConfigFileName.empty()) {
    std::filesystem::path name(FOverrideConfigFileName);
    // A relative override is resolved against the module's directory, not the working directory.
    if (name.is_relative()) name = std::filesystem::path(CurrentDirectory()) / name;
    return name.lexically_normal().string();
  }
  const std::string beside_module = CurrentDirectory() + "kelvoserver.ini";
  if (FileExists(beside_module)) return beside_module;
  // The system path is returned even when no file exists there; GetConfigFileExists reports that.
  return kSystemConfigFile;
}

std::string TKelvoConfiguration::ConfigDirectory() const {
  const std::string config = GetConfigFileName();
  const auto slash = config.rfind('/');
  return slash == std::string::npos ? std::string() : config.substr(0, slash + 1);
}

bool TKelvoConfiguration::GetConfigFileExists() const { return FileExists(GetConfigFileName()); }

std::string TKelvoConfiguration::PathBesideConfig(const std::string& path) const {
  // An empty or absolute path is returned unchanged; anything else is placed in the config file's
  // directory.
  if (path.empty() || path[0] == '/') return path;
  const std::string config = GetConfigFileName();
  const auto slash = config.rfind('/');
  return slash == std::string::npos ? path : config.substr(0, slash + 1) + path;
}

void TKelvoConfiguration::Load() {
  // Later calls do nothing; Reload reads the file again.
  if (FLoaded) return;
  Reload();
}

void TKelvoConfiguration::Reload() {
  ReadFrom(TIniFile::FromFile(GetConfigFileName()));
  FLoaded = true;
}

void TKelvoConfiguration::LoadFromText(const std::string& ini_text) { LoadFromIni(TIniFile::FromText(ini_text)); }

void TKelvoConfiguration::LoadFromIni(const TIniFile& ini) {
  ReadFrom(ini);
  FLoaded = true;
}

std::string DefaultViewerDirectory(const std::string& config_directory, const std::string& module_directory) {
  // A copied kelvoserver.ini names no viewer: it is where the build (build/lib/../swagger-ui) or
  // the install (<libdir>/kelvoserver/ -> <datadir>/kelvoserver/swagger-ui) put it, found from the
  // module's own place so that it holds under any prefix.
  const std::string beside_config = "swagger-ui/";
  std::error_code error;
  // A swagger-ui directory beside the configuration wins and is returned as a relative name.
  if (std::filesystem::is_directory(std::filesystem::path(config_directory) / beside_config, error)) return beside_config;
  // The build-defined location is tried before "../swagger-ui". Each counts only if it holds an
  // index.html.
  for (const char* from_module : {KELVO_VIEWER_FROM_MODULE, "../swagger-ui"}) {
    const auto viewer = (std::filesystem::path(module_directory) / from_module).lexically_normal();
    if (std::filesystem::is_regular_file(viewer / "index.html", error)) return WithTrailingDelimiter(viewer.string());
  }
  // With nothing found, the relative name is returned even though no such directory exists.
  return beside_config;
}

const TConsolePaths& TKelvoConfiguration::GetConsolePaths() const {
  switch (GetServerType()) {
    case TServerType::Dev: return FConsolePathsDev;
    case TServerType::ISAPI: return FConsolePathsISAPI;
    case TServerType::Apache: return FConsolePathsApache;
    // Any other server type has no console paths and throws.
    default: throw EKelvoConfigurationError("Unknown server type");
  }
}

void TKelvoConfiguration::Update(const std::function<void(TConfigurationWriter&)>& callback) {
  const std::string file_name = GetConfigFileName();
  // The file is re-read rather than FIni reused, and the callback's changes are saved straight
  // back. The settings in memory change only at the next Reload.
  TIniFile ini = TIniFile::FromFile(file_name);
  TConfigurationWriter writer(ini);
  callback(writer);
  ini.SaveToFile(file_name);
}

void TKelvoConfiguration::ReadFrom(const TIniFile& ini) {
  FIni = ini;
  const std::string module_name = ModuleFileName();
  // The console path is the module's file name only when that name contains ".so"; otherwise it is
  // empty.
  const std::string console_path = module_name.find(".so") != std::string::npos ? module_name : std::string();

  FConsoleDisplayOptions.FEdgeModulesVisible = ini.ReadBool("Console.DisplayOptions", "ShowEdgeModules", false);

  FConsoleLogin.FUsername = ReadSettingText(ini, "Console.Login", "UserName", "");
  FConsoleLogin.FPassword = ReadSettingText(ini, "Console.Login", "Password", "");

  FServerDevConnection = ReadConnection(ini, "Server.Connection.Dev", "8080");
  FConsoleDevConnection = ReadConnection(ini, "Console.Connection.Dev", "8081");

  FAPICrossDomain = ReadSettingText(ini, "Server.APICrossDomain", "CrossDomain", "");

  ReadSettingTexts(ini, "Server.Keys", {{"MasterSecret", &FServerKeys.FMasterSecret},
                                        {"AppSecret", &FServerKeys.FAppSecret},
                                        {"ApplicationID", &FServerKeys.FApplicationId}});

  FConsoleBrowser.FLimitRows = ReadSettingText(ini, "Console.Browser", "LimitRows", "15");
  FConsoleBrowser.FDateFormat = ReadSettingText(ini, "Console.Browser", "DateFormat", "mm/dd/yyyy");

  FConsoleCookies.FUser = ReadSettingText(ini, "Console.Cookies", "User", "KelvoConsoleUser");
  FConsoleCookies.FConsole = ReadSettingText(ini, "Console.Cookies", "Console", "KelvoConsole");

  FConsolePathsDev = ReadConsolePaths(ini, "Console.Paths.Dev", console_path);
  FConsolePathsISAPI = ReadConsolePaths(ini, "Console.Paths.ISAPI", console_path);
  FConsolePathsApache = ReadConsolePaths(ini, "Console.Paths.Apache", console_path);
  // Only when the Apache section names neither SwaggerFiles nor ResourcesFiles is the viewer
  // searched for on disk; otherwise the value from ReadConsolePaths stands.
  if (ReadSettingText(ini, "Console.Paths.Apache", "SwaggerFiles", "").empty() &&
      FConsolePathsApache.FResourceFiles.empty())
    FConsolePathsApache.FSwaggerFiles = DefaultViewerDirectory(ConfigDirectory(), CurrentDirectory());

  FServerDevThreads.FThreadPool = ini.ReadBool("Server.Threads.Dev", "ThreadPool", false);
  FServerDevThreads.FThreadPoolSize = ini.ReadInteger("Server.Threads.Dev", "ThreadPoolSize", 0);
  FServerDevThreads.FListenQueue = ini.ReadInteger("Server.Threads.Dev", "ListenQueue", 0);
  FServerDevThreads.FKeepAlive = ini.ReadBool("Server.Threads.Dev", "KeepAlive", false);

  FServerLimits.FMaxConnections = ini.ReadInteger("Server.Limits", "MaxConnections", 32);
  {
    const std::string text = ReadSettingText(ini, "Server.Limits", "MaxContentLength", "");
    // The default is 16 MiB (16777216 bytes). Negative, partial or unparsable text keeps it, while
    // "0" is accepted.
    long long limit = 16LL * 1024 * 1024;
    try {
      size_t used = 0;
      if (!text.empty()) {
        const long long parsed = std::stoll(text, &used);
        if (used == text.size() && parsed >= 0) limit = parsed;
      }
    } catch (const std::exception&) {
    }
    FServerLimits.FMaxContentLength = limit;
  }

  FServerACL.FACL = ini.ReadSectionValues("Server.Authorization");

  FServerPackages.FPackages = ini.ReadSectionValues("Server.Packages");
  // Only the package names are expanded; their values are kept as written.
  for (auto& [name, value] : FServerPackages.FPackages) name = ExpandSettingMacros(name);

  FServerRoots.FResources = ReadSettingText(ini, "Server.Roots", "Resources", "");
  FServerRedirect.FRedirect = ini.ReadSectionValues("Server.Redirect");
  FServerPublicPaths.FPaths = ini.ReadSectionValues("Server.PublicPaths");

  FServerLogging = ReadLogging(ini, "Server.Logging");
  FConsoleLogging = ReadLogging(ini, "Console.Logging");
}

TKelvoConfiguration& KelvoConfig() { return *GlobalConfig(); }

void ResetKelvoConfig(const std::string& override_config_file_name) {
  // The replacement holds default settings until Load or Reload reads the file it names.
  GlobalConfig() = std::make_unique<TKelvoConfiguration>(override_config_file_name);
}
