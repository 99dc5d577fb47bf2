#include "foundation/KelvoServer.Config.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/KelvoServerAPI.Exceptions.h"

namespace {

// Where the configuration is looked for when there is none beside the module.
const char* const kSystemConfigFile = "/etc/kelvoserver/kelvoserver.ini";

bool FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ModulePath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(info.dli_fname, ec);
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
    if (LowerCase(text.substr(pos, macro.size())) == lower_macro) {
      result += value;
      pos += macro.size();
    } else {
      result += text[pos++];
    }
  }
  return result;
}

std::string ExpandMacros(const std::string& text) {
  return ExpandMacro(ExpandMacro(text, "$(TP)", "TP"), "$(ZQK)", "ZQK");
}

std::string WithTrailingDelimiter(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string JoinPaths(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const auto& part : parts) joined += WithTrailingDelimiter(part);
  return joined;
}

// String keys whose value is empty take the default.
std::string ReadText(const TIniFile& ini, const char* section, const char* key, const std::string& def) {
  std::string value = ini.ReadString(section, key, def);
  return value.empty() ? def : value;
}

THTTPConnection ReadConnection(const TIniFile& ini, const char* section, const char* default_port) {
  THTTPConnection c;
  c.FPort = ReadText(ini, section, "Port", default_port);
  c.FHTTPS = ini.ReadBool(section, "HTTPS", false);
  c.FKeyFile = ReadText(ini, section, "KeyFile", "");
  c.FRootCertFile = ReadText(ini, section, "RootCertFile", "");
  c.FCertFile = ReadText(ini, section, "CertFile", "");
  c.FKeyPassword = ReadText(ini, section, "KeyFilePassword", "");
  return c;
}

TConsolePaths ReadConsolePaths(const TIniFile& ini, const char* section, const std::string& console_path) {
  TConsolePaths p;
  p.FResourceFiles = ExpandMacros(ReadText(ini, section, "ResourcesFiles", ""));
  p.FTemplateFiles =
      ExpandMacros(ReadText(ini, section, "TemplateFiles", JoinPaths({p.FResourceFiles, "webresources", "templates"})));
  p.FWebFiles = ExpandMacros(ReadText(ini, section, "WebFiles", "."));
  p.FSwaggerFiles = ExpandMacros(ReadText(ini, section, "SwaggerFiles", JoinPaths({p.FResourceFiles, "swagger-ui"})));
  p.FConsolePath = console_path;
  return p;
}

TLogging ReadLogging(const TIniFile& ini, const char* section) {
  TLogging l;
  l.FFileName = ReadText(ini, section, "FileName", "");
  l.FAppend = ini.ReadBool(section, "Append", true);
  return l;
}

std::unique_ptr<TKelvoConfiguration>& GlobalConfig() {
  static std::unique_ptr<TKelvoConfiguration> config = std::make_unique<TKelvoConfiguration>();
  return config;
}


// A whole number within [min, max]; a value that is not a number, or out of range, is the
// default, so that a typo cannot switch a limit off or make it absurd.
long long ReadBounded(const TIniFile& ini, const char* section, const char* key, long long def, long long min,
                      long long max) {
  const std::string text = ReadText(ini, section, key, "");
  try {
    size_t used = 0;
    const long long value = text.empty() ? def : std::stoll(text, &used);
    if (!text.empty() && used != text.size()) return def;
    return value < min || value > max ? def : value;
  } catch (const std::exception&) {
    return def;
  }
}

}  // namespace

TKelvoConfiguration::TKelvoConfiguration(std::string override_config_file_name)
    : FOverrideConfigFileName(std::move(override_config_file_name)) {
  ReadFrom(TIniFile());
}

std::string TKelvoConfiguration::CurrentDirectory() {
  const std::string path = ModulePath();
  const auto slash = path.rfind('/');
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
    if (name.is_relative()) name = std::filesystem::path(CurrentDirectory()) / name;
    return name.lexically_normal().string();
  }
  const std::string beside_module = CurrentDirectory() + "kelvoserver.ini";
  if (FileExists(beside_module)) return beside_module;
  return kSystemConfigFile;
}

bool TKelvoConfiguration::GetConfigFileExists() const { return FileExists(GetConfigFileName()); }

std::string TKelvoConfiguration::PathBesideConfig(const std::string& path) const {
  if (path.empty() || path[0] == '/') return path;
  const std::string config = GetConfigFileName();
  const auto slash = config.rfind('/');
  return slash == std::string::npos ? path : config.substr(0, slash + 1) + path;
}

void TKelvoConfiguration::Load() {
  if (FLoaded) return;
  Reload();
}

void TKelvoConfiguration::Reload() {
  ReadFrom(TIniFile::FromFile(GetConfigFileName()));
  FLoaded = true;
}

void TKelvoConfiguration::LoadFromText(const std::string& ini_text) {
  ReadFrom(TIniFile::FromText(ini_text));
  FLoaded = true;
}

const TConsolePaths& TKelvoConfiguration::GetConsolePaths() const {
  switch (GetServerType()) {
    case TServerType::Dev: return FConsolePathsDev;
    case TServerType::ISAPI: return FConsolePathsISAPI;
    case TServerType::Apache: return FConsolePathsApache;
    default: throw EKelvoConfigurationError("Unknown server type");
  }
}

void TKelvoConfiguration::Update(const std::function<void(TConfigurationWriter&)>& callback) {
  const std::string file_name = GetConfigFileName();
  TIniFile ini = TIniFile::FromFile(file_name);
  TConfigurationWriter writer(ini);
  callback(writer);
  ini.SaveToFile(file_name);
}

void TKelvoConfiguration::ReadFrom(const TIniFile& ini) {
  const std::string module_name = ModuleFileName();
  const std::string console_path = module_name.find(".so") != std::string::npos ? module_name : std::string();

  FData.FDatabase = ExpandMacros(ReadText(ini, "Data", "Database", "kelvoserver.tvl"));
  FData.FUsername = ReadText(ini, "Data", "UserName", "sysdba");
  FData.FPassword = ReadText(ini, "Data", "Password", "plumcrate");
  FData.FSEPassword = ReadText(ini, "Data", "SEPassword", "");
  FData.FPooled = ini.ReadBool("Data", "Pooled", true);
  FData.FPooledMax = ini.ReadInteger("Data", "PooledMax", 0);
  FData.FInstanceName = ReadText(ini, "Data", "InstanceName", "");

  FConsoleDisplayOptions.FEdgeModulesVisible = ini.ReadBool("Console.DisplayOptions", "ShowEdgeModules", false);

  FConsoleLogin.FUsername = ReadText(ini, "Console.Login", "UserName", "");
  FConsoleLogin.FPassword = ReadText(ini, "Console.Login", "Password", "");

  FServerDevConnection = ReadConnection(ini, "Server.Connection.Dev", "8080");
  FConsoleDevConnection = ReadConnection(ini, "Console.Connection.Dev", "8081");

  FAPICrossDomain = ReadText(ini, "Server.APICrossDomain", "CrossDomain", "");

  FServerKeys.FMasterSecret = ReadText(ini, "Server.Keys", "MasterSecret", "");
  FServerKeys.FAppSecret = ReadText(ini, "Server.Keys", "AppSecret", "");
  FServerKeys.FApplicationId = ReadText(ini, "Server.Keys", "ApplicationID", "");

  FConsoleBrowser.FLimitRows = ReadText(ini, "Console.Browser", "LimitRows", "15");
  FConsoleBrowser.FDateFormat = ReadText(ini, "Console.Browser", "DateFormat", "mm/dd/yyyy");

  FConsoleCookies.FUser = ReadText(ini, "Console.Cookies", "User", "KelvoConsoleUser");
  FConsoleCookies.FConsole = ReadText(ini, "Console.Cookies", "Console", "KelvoConsole");

  FConsolePathsDev = ReadConsolePaths(ini, "Console.Paths.Dev", console_path);
  FConsolePathsISAPI = ReadConsolePaths(ini, "Console.Paths.ISAPI", console_path);
  FConsolePathsApache = ReadConsolePaths(ini, "Console.Paths.Apache", console_path);

  FServerDevThreads.FThreadPool = ini.ReadBool("Server.Threads.Dev", "ThreadPool", false);
  FServerDevThreads.FThreadPoolSize = ini.ReadInteger("Server.Threads.Dev", "ThreadPoolSize", 0);
  FServerDevThreads.FListenQueue = ini.ReadInteger("Server.Threads.Dev", "ListenQueue", 0);
  FServerDevThreads.FKeepAlive = ini.ReadBool("Server.Threads.Dev", "KeepAlive", false);

  FServerLimits.FMaxConnections = ini.ReadInteger("Server.Limits", "MaxConnections", 32);
  {
    const std::string text = ReadText(ini, "Server.Limits", "MaxContentLength", "");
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

  FServerTenants.FMultiTenantMode = ini.ReadBool("Server.Tenants", "MultiTenantMode", false);
  FServerTenants.FDefaultTenantId = ReadText(ini, "Server.Tenants", "DefaultTenantId", "");
  FServerTenants.FTenantIDCookieName = ReadText(ini, "Server.Tenants", "TenantIDCookieName", "TenantID");

  FServerSessions.FLifetime = ReadBounded(ini, "Server.Sessions", "Lifetime", 0, 0, 100LL * 365 * 86400);
  FServerSessions.FSliding = ini.ReadBool("Server.Sessions", "Sliding", false);
  FServerSessions.FMultiple = ini.ReadBool("Server.Sessions", "Multiple", false);
  FServerSessions.FMaxPerUser = static_cast<int>(ReadBounded(ini, "Server.Sessions", "MaxPerUser", 10, 1, 1000));

  FServerPasswords.FHash = ReadText(ini, "Server.Passwords", "Hash", "MD5");
  FServerPasswords.FArgon2idOpsLimit = ReadBounded(ini, "Server.Passwords", "Argon2idOpsLimit", 2, 1, 64);
  FServerPasswords.FArgon2idMemLimitKiB =
      ReadBounded(ini, "Server.Passwords", "Argon2idMemLimit", 19456, 8, 4LL * 1024 * 1024);

  FSignInThrottle.FMaxFailuresPerUser =
      static_cast<int>(ReadBounded(ini, "Server.SignInThrottle", "MaxFailuresPerUser", 0, 0, 1000000));
  FSignInThrottle.FMaxFailuresPerAddress =
      static_cast<int>(ReadBounded(ini, "Server.SignInThrottle", "MaxFailuresPerAddress", 0, 0, 1000000));
  FSignInThrottle.FWindow = ReadBounded(ini, "Server.SignInThrottle", "Window", 300, 1, 86400);

  FServerACL.FACL = ini.ReadSectionValues("Server.Authorization");

  FAndroidGCMPush.FApiURL = ReadText(ini, "Server.Push.GCM", "APIURL", "");
  FAndroidGCMPush.FApiKey = ReadText(ini, "Server.Push.GCM", "APIKey", "");
  FAndroidGCMPush.FProjectID = ReadText(ini, "Server.Push.GCM", "ProjectID", "");
  FAndroidGCMPush.FServiceAccountFile = ReadText(ini, "Server.Push.GCM", "ServiceAccountFile", "");
  FAndroidGCMPush.FFCMURL = ReadText(ini, "Server.Push.GCM", "FCMURL", "");
  FAndroidGCMPush.FTokenURL = ReadText(ini, "Server.Push.GCM", "TokenURL", "");
  FAndroidGCMPush.FCAFile = ReadText(ini, "Server.Push.GCM", "CAFile", "");

  FIOSPush.FCertFile = ReadText(ini, "Server.Push.APNS", "CertificateFileName", "");
  FIOSPush.FCertFilePassword = ReadText(ini, "Server.Push.APNS", "CertificateFilePassword", "");
  FIOSPush.FProductionEnvironment = ini.ReadBool("Server.Push.APNS", "ProductionEnvironment", false);
  FIOSPush.FKeyFile = ReadText(ini, "Server.Push.APNS", "KeyFile", "");
  FIOSPush.FKeyID = ReadText(ini, "Server.Push.APNS", "KeyID", "");
  FIOSPush.FTeamID = ReadText(ini, "Server.Push.APNS", "TeamID", "");
  FIOSPush.FTopic = ReadText(ini, "Server.Push.APNS", "Topic", "");
  FIOSPush.FPushURL = ReadText(ini, "Server.Push.APNS", "PushURL", "");

  FIOSPush.FGatewayHost = ReadText(ini, "Server.Push.APNS", "GatewayHost", "");
  FIOSPush.FGatewayPort = static_cast<int>(ini.ReadInteger("Server.Push.APNS", "GatewayPort", 2195));
  FIOSPush.FCAFile = ReadText(ini, "Server.Push.APNS", "CAFile", "");
  FPushDelivery.FRemoveInvalidTokens = ini.ReadBool("Server.Push", "RemoveInvalidTokens", false);
  FPushDelivery.FMaxAgeSeconds =
      std::max(1, static_cast<int>(ini.ReadInteger("Server.Push", "MaxAge", FPushDelivery.FMaxAgeSeconds)));
  FPushDelivery.FClaimLapseSeconds =
      std::max(10, static_cast<int>(ini.ReadInteger("Server.Push", "ClaimLapse", FPushDelivery.FClaimLapseSeconds)));
  FPushDelivery.FGatewayTimeoutSeconds = std::clamp(
      static_cast<int>(ini.ReadInteger("Server.Push", "GatewayTimeout", FPushDelivery.FGatewayTimeoutSeconds)), 1, 300);

  FServerPackages.FPackages = ini.ReadSectionValues("Server.Packages");
  for (auto& [name, value] : FServerPackages.FPackages) name = ExpandMacros(name);

  FEdgeHTTP.FProxyPort = ini.ReadInteger("Server.EdgeHTTP", "ProxyPort", 0);
  FEdgeHTTP.FProxyHost = ReadText(ini, "Server.EdgeHTTP", "ProxyHost", "");
  FEdgeHTTP.FProxyPassword = ReadText(ini, "Server.EdgeHTTP", "ProxyPassword", "");
  FEdgeHTTP.FProxyUserName = ReadText(ini, "Server.EdgeHTTP", "ProxyUserName", "");
  FEdgeHTTP.FMaxAnswerSize = ReadBounded(ini, "Server.EdgeHTTP", "MaxAnswerSize", 8LL * 1024 * 1024, 1, 0x7FFFFFFF);
  FEdgeHTTP.FMaxInFlight = static_cast<int>(ReadBounded(ini, "Server.EdgeHTTP", "MaxInFlight", 0, 0, 100000));
  FEdgeHTTP.FMaxTimeout = static_cast<long>(ReadBounded(ini, "Server.EdgeHTTP", "MaxTimeout", 60000, 1, 3600000));

  FServerRoots.FResources = ReadText(ini, "Server.Roots", "Resources", "");
  FServerRedirect.FRedirect = ini.ReadSectionValues("Server.Redirect");
  FServerPublicPaths.FPaths = ini.ReadSectionValues("Server.PublicPaths");

  FServerLogging = ReadLogging(ini, "Server.Logging");
  FConsoleLogging = ReadLogging(ini, "Console.Logging");
}

TKelvoConfiguration& KelvoConfig() { return *GlobalConfig(); }

void ResetKelvoConfig(const std::string& override_config_file_name) {
  GlobalConfig() = std::make_unique<TKelvoConfiguration>(override_config_file_name);
}
