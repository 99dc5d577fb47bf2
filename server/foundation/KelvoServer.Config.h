// The server's settings, read once from kelvoserver.ini when the module starts.
//
// One process-wide instance (`KelvoConfig()`); it is loaded before requests are served and
// only read afterwards, without locks.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/KelvoServer.IniFile.h"

enum class TServerType { Unknown = 0, Dev = 1, ISAPI = 2, Apache = 3 };

struct TData {
  std::string FDatabase;
  std::string FUsername;
  std::string FPassword;
  std::string FSEPassword;
  bool FPooled = true;
  int FPooledMax = 0;
  std::string FInstanceName;
};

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

struct TAndroidGCMPush {
  std::string FApiURL;
  std::string FApiKey;
  std::string FProjectID;
  /// FCM HTTP v1: the service-account JSON file; set, it selects the FCM transport.
  std::string FServiceAccountFile;
  /// FCM HTTP v1: base URL of the send endpoint (empty: FCM's own).
  std::string FFCMURL;
  /// FCM HTTP v1: the OAuth 2.0 token endpoint (empty: the service account's "token_uri").
  std::string FTokenURL;
  /// Certificates trusted for the gateway instead of the system's (a private gateway, tests).
  std::string FCAFile;
};

struct TPushDelivery {
  /// Removes an installation whose token a gateway reports as never valid again.
  bool FRemoveInvalidTokens = false;
  /// Seconds an entry that keeps failing for a passing reason is tried again before it is
  /// given up as expired.
  int FMaxAgeSeconds = 24 * 60 * 60;
  /// Seconds after which a claim is taken to belong to a process that died: its entries are
  /// delivered by another. Longer than the longest send.
  int FClaimLapseSeconds = 5 * 60;
  /// Seconds one request to a gateway may take in all (a hung or trickling gateway).
  int FGatewayTimeoutSeconds = 30;
};

struct TIOSPush {
  std::string FCertFile;
  std::string FCertFilePassword;
  bool FProductionEnvironment = false;
  /// APNs with token authentication: the .p8 signing key; set, it selects that transport.
  std::string FKeyFile;
  std::string FKeyID;
  std::string FTeamID;
  /// The app's bundle id, sent as apns-topic.
  std::string FTopic;
  /// Base URL or host:port of the gateway (empty: Apple's production or sandbox gateway).
  std::string FPushURL;
  /// Where the binary gateway is; empty host: Apple's gateway of the environment.
  std::string FGatewayHost;
  int FGatewayPort = 2195;
  /// Certificates trusted for the gateway instead of the system's (a private gateway, tests).
  std::string FCAFile;
};

struct TEdgeHTTP {
  int FProxyPort = 0;
  std::string FProxyPassword;
  std::string FProxyHost;
  std::string FProxyUserName;
  /// Largest answer of a module in bytes; a larger one fails with 502 and is not held.
  long long FMaxAnswerSize = 8LL * 1024 * 1024;
  /// Calls to one module under way at once; more get 503. 0: a quarter of MaxConnections.
  int FMaxInFlight = 0;
  /// The longest time-out a module's properties may ask for, in milliseconds.
  long FMaxTimeout = 60000;

  /// `FMaxInFlight`, or its default for `AMaxConnections`.
  int InFlightLimit(int AMaxConnections) const {
    return FMaxInFlight > 0 ? FMaxInFlight : (AMaxConnections / 4 > 0 ? AMaxConnections / 4 : 1);
  }
};

struct TServerTenants {
  bool FMultiTenantMode = false;
  std::string FDefaultTenantId;
  std::string FTenantIDCookieName;
};

/// `[Server.Sessions]`: every setting off keeps one token per user that never expires.
struct TServerSessions {
  /// Seconds a session token stays valid; 0 = until sign-out or the next sign-in.
  long long FLifetime = 0;
  /// The lifetime counts from the token's last use instead of from the sign-in.
  bool FSliding = false;
  /// A sign-in adds a session instead of replacing the user's one token.
  bool FMultiple = false;
  /// With `FMultiple`: the most sessions one user holds; a sign-in beyond ends the oldest.
  int FMaxPerUser = 10;
};

/// `[Server.Passwords]`: how new password hashes are made.
struct TServerPasswords {
  /// "MD5" (salted MD5, the stored format of every earlier version) or "Argon2id".
  std::string FHash = "MD5";
  /// Argon2id passes over memory and memory in KiB (the OWASP minimum by default).
  long long FArgon2idOpsLimit = 2;
  long long FArgon2idMemLimitKiB = 19456;
};

/// `[Server.SignInThrottle]`: failed sign-ins allowed in a window before 429; 0 = no limit.
struct TSignInThrottleSettings {
  int FMaxFailuresPerUser = 0;
  int FMaxFailuresPerAddress = 0;
  long long FWindow = 300;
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

  TData FData;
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
  TAndroidGCMPush FAndroidGCMPush;
  TIOSPush FIOSPush;
  TPushDelivery FPushDelivery;
  TEdgeHTTP FEdgeHTTP;
  TServerTenants FServerTenants;
  TServerSessions FServerSessions;
  TServerPasswords FServerPasswords;
  TSignInThrottleSettings FSignInThrottle;
  TLogging FServerLogging;
  TLogging FConsoleLogging;

 private:
  void ReadFrom(const TIniFile& ini);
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

/// The process-wide configuration. Replaced only by `ResetKelvoConfig` (module start, tests).
TKelvoConfiguration& KelvoConfig();
/// Starts over with a fresh, unloaded configuration (graceful restarts reload the module).
void ResetKelvoConfig(const std::string& override_config_file_name = {});
