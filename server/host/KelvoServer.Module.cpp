#include "host/KelvoServer.Module.h"

#include <atomic>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"
#include "data/access/KelvoData.FBConnection.h"
#include "data/access/KelvoServer.BaseDAO.h"
#include "data/access/KelvoServer.Utility.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "data/entity/KelvoServer.EntityRules.h"
#include "edge/http/KelvoServer.ModuleHTTPProtocol.h"
#include "edge/http/KelvoServer.ModuleRequests.h"
#include "edge/http/KelvoServer.ModulesResource.h"
#include "endpoints/KelvoHosting.APIDocResource.h"
#include "endpoints/KelvoHosting.ExtensionsServices.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "endpoints/KelvoServer.ACL.h"
#include "endpoints/KelvoServer.ExtensionsLoader.h"
#include "endpoints/KelvoServer.ExtensionsServices.h"
#include "endpoints/KelvoServer.VersionResource.h"
#include "foundation/KelvoHosting.LoggingService.h"
#include "foundation/KelvoServer.Config.h"
#include "host/KelvoServer.LogWriter.h"
#include "host/KelvoServer.Operations.h"
#include "host/KelvoServer.PublicPaths.h"
#include "host/KelvoServer.Redirect.h"
#include "host/KelvoServer.WebvaneModule.h"
#include "identity/http/KelvoServer.GroupsResource.h"
#include "identity/http/KelvoServer.UsersResource.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.IdentitySettings.h"
#include "push/http/KelvoServer.InstallationsResource.h"
#include "push/http/KelvoServer.PushResource.h"
#include "push/store/Kelvo.PushFCM.h"
#include "push/store/Kelvo.PushGatewaySupport.h"
#include "push/store/Kelvo.PushJWT.h"
#include "push/store/Kelvo.PushSettings.h"

namespace {

// Read by the idle-time thread as well.
std::atomic<bool> GStarted{false};
// What stopped the start-up notification, for the host's error log; empty when it went through.
std::string GStartupFailure;

/// The endpoint environment of this server: multi-tenant mode and trace messages.
class TKelvoEndpointEnvironmentImp : public TKelvoEndpointEnvironment {
 public:
  bool MultiTenantMode() const override { return KelvoSettings<TServerTenants>().FMultiTenantMode; }
  void LogMessage(const std::string& text) override {
    if (!KelvoLoggingEnabled()) return;
    rapidjson::Document record;
    record.SetObject();
    AddMember(record, "Message", text, record.GetAllocator());
    KelvoLog("Trace", record);
  }
};

void InstallEndpointFactories() {
  TKelvoEndpointManager::FEndpointManagerFactory = [] { return std::make_unique<TKelvoEndpointManagerImpl>(); };
  TKelvoEndpointAuthorization::FEndpointAuthorizationFactory = [] {
    return std::make_unique<TKelvoEndpointAuthorizationImpl>();
  };
  TKelvoEndpointEnvironment::FEnvironmentFactory = [] { return std::make_unique<TKelvoEndpointEnvironmentImp>(); };
}

void LogStartupError(const std::exception& e) { KelvoLogOtherError(ExceptionClassName(e), e.what()); }

void RegisterRedirects() {
  for (const auto& [name, value] : KelvoConfig().FServerRedirect.FRedirect)
    TKelvoEndpointRedirect::Instance().RegisterFromConfig(name, value);
}

void RegisterBuiltInResources() {
  TVersionResource::Register();
  TAPIDocResource::Register();
  TUsersResource::Register();
  TGroupsResource::Register();
  TInstallationsResource::Register();
  RegisterPushResource();
  TModulesResource::Register();
}

// Takes back what a failed start-up notification registered. A server that answered for some
// resources and not for others would look sound to its clients while it is not (a push service
// that never started would still accept pushes; the edge modules would be missing): every
// request now finds no resource, and the error log says why.
void UndoModuleRegistration() {
  ShutdownPushResource();
  TKelvoEndpointManager::ReleaseInstance();
  TKelvoEndpointAuthorization::ReleaseInstance();
  TKelvoEndpointRedirect::ReleaseInstance();
  TKelvoPublicPaths::ReleaseInstance();
}

// One warning record, and a line in Apache's error log, for each registered resource (built-in or
// from a package) that has no entry at all in the authorization section, neither for the resource
// nor for one of its endpoints: such a resource is open to every caller that passes the key checks,
// and an open resource should be a decision someone wrote down, not an omission.
void WarnOfOpenResources() {
  const auto& entries = KelvoConfig().FServerACL.FACL;
  for (const TKelvoResource* registered : TKelvoEndpointManager::GetInstance().GetResources()) {
    const std::string resource = registered->GetName();
    const bool has_entry = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return SameText(entry.first.substr(0, entry.first.find('.')), resource);
    });
    if (has_entry) continue;
    const std::string message =
        Format("[Server.Authorization] has no entry for %s: every caller that passes the key checks may use all "
               "of its endpoints",
               {resource});
    std::cerr << "kelvoserver: warning: " << message << std::endl;
    if (!KelvoLoggingEnabled()) continue;
    rapidjson::Document record;
    record.SetObject();
    auto& a = record.GetAllocator();
    AddMember(record, "Type", "Authorization", a);
    AddMember(record, "Resource", resource, a);
    AddMember(record, "Message", message, a);
    KelvoLog("Warning", record);
  }
}

// One warning record, and a line in Apache's error log, for each line of the configuration file
// that the server ignores: a misspelt key, or a line appended below the wrong section.
void WarnOfUnknownSettings() {
  for (const auto& message : KelvoUnknownSettings(KelvoConfig().Ini())) {
    std::cerr << "kelvoserver: warning: " << message << std::endl;
    if (!KelvoLoggingEnabled()) continue;
    rapidjson::Document record;
    record.SetObject();
    auto& a = record.GetAllocator();
    AddMember(record, "Type", "Configuration", a);
    AddMember(record, "File", KelvoConfig().GetConfigFileName(), a);
    AddMember(record, "Message", message, a);
    KelvoLog("Warning", record);
  }
}

// First start-up notification: everything requests are routed to. A failing step ends it and
// takes back the steps before it.
void ModuleStartupNotification() {
  try {
    RegisterACLs();
    WarnOfUnknownSettings();
    RegisterRedirects();
    RegisterPublicPaths();
    RegisterBuiltInResources();
    LoadConfiguredExtensions();
    WarnOfOpenResources();
  } catch (const std::exception& e) {
    LogStartupError(e);
    GStartupFailure = e.what();
    UndoModuleRegistration();
    throw;
  }
}

void ModuleShutdownNotification() {
  ShutdownPushResource();  // while the database is still open: sends finish, claims go back
  TKelvoEndpointEnvironment::ReleaseInstance();
  TKelvoEndpointManager::ReleaseInstance();
  TKelvoEndpointAuthorization::ReleaseInstance();
  TKelvoEndpointRedirect::ReleaseInstance();
  TKelvoPublicPaths::ReleaseInstance();
}

void SetUpLogging() {
  const TLogging& logging = KelvoConfig().FServerLogging;
  const std::string file_name = KelvoConfig().PathBesideConfig(logging.FFileName);
  if (auto setup = KelvoServices().Get<IKelvoLoggingSetupService>()) setup->SetupFileOutput(file_name, logging.FAppend);
  if (KelvoLoggingEnabled()) {
    rapidjson::Document record;
    record.SetObject();
    AddMember(record, "Filename", KelvoConfig().GetConfigFileName(), record.GetAllocator());
    record.AddMember("Exists", KelvoConfig().GetConfigFileExists(), record.GetAllocator());
    KelvoLog("ConfigLoaded", record);
  }
}

void AddDatabaseConnection() {
  const TDBConnectionProperties data = TDBConnectionProperties::Read(KelvoConfig().Ini());
  TConnectionObject::AddStandardConnectionDefs(data, KelvoConfig().ConfigDirectory());
  if (KelvoLoggingEnabled()) {
    rapidjson::Document record;
    record.SetObject();
    AddMember(record, "InstanceName", data.FInstanceName, record.GetAllocator());
    AddMember(record, "Filename", data.FDatabase, record.GetAllocator());
    KelvoLog("DBConnection", record);
  }
}

// The sections each subsystem reads for itself.
struct TSubsystemSettings {
  TServerTenants FTenants;
  TIdentitySettings FIdentity;
  TPushSettings FPush;
  TEdgeHTTP FEdge;
  TMetricsSettings FMetrics;
};

TSubsystemSettings ReadSubsystemSettings(const TIniFile& ini) {
  return {TServerTenants::Read(ini), TIdentitySettings::Read(ini), TPushSettings::Read(ini), TEdgeHTTP::Read(ini),
          TMetricsSettings::Read(ini)};
}

// Each subsystem reads its own sections of the loaded file, or is handed them, and keeps its
// settings; none of them reads the configuration object.
void ConfigureSubsystems(const TKelvoConfiguration& config) {
  TSubsystemSettings read = ReadSubsystemSettings(config.Ini());
  KelvoSettings<TServerTenants>() = std::move(read.FTenants);
  KelvoSettings<TIdentitySettings>() = std::move(read.FIdentity);
  KelvoSettings<TPushSettings>() = std::move(read.FPush);
  KelvoSettings<TEdgeHTTP>() = std::move(read.FEdge);
  KelvoSettings<TMetricsSettings>() = std::move(read.FMetrics);
  KelvoSettings<TAuthorizationSettings>() = {config.FServerACL.FACL};
  KelvoSettings<TAPIDocSettings>() = {!config.FServerKeys.FApplicationId.empty() ||
                                      !config.FServerKeys.FAppSecret.empty()};
  KelvoSettings<TPackagesSettings>() = {config.FServerPackages.FPackages, config.ConfigDirectory()};
  KelvoSettings<TPublicPathsSettings>() = {config.FServerPublicPaths.FPaths, config.GetConsolePaths().FSwaggerFiles,
                                           config.ConfigDirectory()};
}

// What a line of `key` in `section` that no reader asked for means to the administrator.
std::string UnknownSettingMessage(const TIniFile::TUnreadKey& unread) {
  if (unread.FRepeatedSection)
    return Format("[%s] appears more than once and only its first header is read: %s= below a later one is ignored",
                  {unread.FSection, unread.FKey});
  if (!unread.FKnownSection)
    return Format("[%s] is not a section the server reads: %s= is ignored (a misspelt section name?)",
                  {unread.FSection, unread.FKey});
  return Format("[%s] has no key %s: the line is ignored (a line meant for another section, or a misspelt key?)",
                {unread.FSection, unread.FKey});
}

}  // namespace

std::vector<std::string> KelvoUnknownSettings(const TIniFile& ini) {
  // The file is read once more as the server reads it, noting what is asked for; a line that no
  // reader asked for is one the server ignores. Sections read whole (access rules, redirects,
  // public paths, packages) take any name and are not checked.
  TIniFile probe = ini;
  probe.RecordReads();
  TKelvoConfiguration config;
  config.LoadFromIni(probe);
  ReadSubsystemSettings(probe);
  TDBConnectionProperties::Read(probe);
  std::vector<std::string> messages;
  for (const auto& unread : probe.KeysNotRead()) messages.push_back(UnknownSettingMessage(unread));
  return messages;
}

std::string HandlerNameOfModuleFile(const std::string& file_name) {
  std::string name = LowerCase(file_name);
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const auto dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  return name + "-handler";
}

std::string KelvoServerStartup(const std::string& config_file) {
  if (GStarted) return {};
  GStarted = true;
  GStartupFailure.clear();

  // What the module's units set up before anything runs.
  InstallEndpointFactories();
  TUsersResource::RegisterAllowCreator();
  TGroupsResource::RegisterAllowCreator();
  TInstallationsResource::RegisterAllowCreator();
  TModulesResource::RegisterAllowCreator();
  KelvoServices().Add<IKelvoSegmentsService>(std::make_shared<TKelvoSegmentsService>());
  KelvoServices().Add<IKelvoInternalResourceRequestService>(std::make_shared<TKelvoInternalResourceRequestService>());
  RegisterKelvoLoggingService();
  auto application = std::make_shared<TKelvoApplicationService>();
  application->AddStartupNotification(ModuleStartupNotification);
  application->AddShutdownNotification(ModuleShutdownNotification);
  KelvoServices().Add<IKelvoApplicationService>(application);
  ResetKelvoConfig(config_file);
  ConfigureSubsystems(KelvoConfig());  // the defaults, should loading fail

  try {
    KelvoConfig().Load();
    ConfigureSubsystems(KelvoConfig());
    SetUpLogging();
    KelvoWebApplication().SetMaxConnections(KelvoConfig().FServerLimits.FMaxConnections);
    AddDatabaseConnection();
    RegisterModuleRequestServices();  // its protocol takes the proxy of the edge settings
    TKelvoLogWriter::Startup();
    if (auto service = KelvoServices().Get<IKelvoApplicationService>()) service->Startup();
  } catch (const std::exception& e) {
    // The server still runs, with defaults and without what the failed step would have set up.
    if (GStartupFailure.empty()) GStartupFailure = e.what();
  } catch (...) {
    if (GStartupFailure.empty()) GStartupFailure = "unknown failure";
  }
  BuildKelvoFileDispatchers();
  return GStartupFailure;
}

std::vector<std::string> KelvoConfiguredFileProblems(const std::string& config_file,
                                                     const std::function<bool(const std::string&)>& readable) {
  TKelvoConfiguration config(config_file);
  config.Load();
  const TPushSettings push = TPushSettings::Read(config.Ini());
  // A key is also read as the push services will read it; its errors name the file.
  using TContentCheck = std::function<void(const std::string& file)>;
  struct TNamedFile {
    const char* FSetting;
    std::string FValue;
    TContentCheck FCheck;
  };
  const TNamedFile files[] = {
      {"[Server.Push.APNS] KeyFile", push.FIOSPush.FKeyFile,
       [](const std::string& file) {
         const std::string what = "APNs signing key " + file;
         LoadPrivateKeyPem(ReadKeyFile(file, what), TJwtAlgorithm::ES256, what);
       }},
      {"[Server.Push.APNS] CertificateFileName", push.FIOSPush.FCertFile, nullptr},
      {"[Server.Push.APNS] CAFile", push.FIOSPush.FCAFile, nullptr},
      {"[Server.Push.GCM] ServiceAccountFile", push.FAndroidGCMPush.FServiceAccountFile,
       [](const std::string& file) { LoadFcmServiceAccount(file); }},
      {"[Server.Push.GCM] CAFile", push.FAndroidGCMPush.FCAFile, nullptr},
  };
  std::vector<std::string> problems;
  for (const auto& [setting, value, check] : files) {
    if (TrimmedSetting(value).empty()) continue;
    const std::string file = ResolveBesideModule(TrimmedSetting(value));
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
      problems.push_back(std::string(setting) + " names " + file + ", which is not a file that exists");
    } else if (!readable(file)) {
      problems.push_back(std::string(setting) + " names " + file + ", which the server's worker processes cannot read");
    } else if (check) {
      try {
        check(file);
      } catch (const std::exception& e) {
        problems.push_back(std::string(setting) + ": " + e.what());
      }
    }
  }
  return problems;
}

TFBConnectParams KelvoDatabaseParams(const TKelvoConfiguration& config) {
  const TDBConnectionProperties data = TDBConnectionProperties::Read(config.Ini());
  const auto lines = TConnectionObject::BuildConnectionParams(data.FInstanceName, data.FDatabase, data.FUserName,
                                                              data.FPassword, data.FSEPassword, {}, 0);
  return TFBConnectParams::FromLines(lines, config.ConfigDirectory());
}

std::string KelvoEmbeddedDatabaseFile(const std::string& config_file) {
  TKelvoConfiguration config(config_file);
  config.Load();
  const TFBConnectParams params = KelvoDatabaseParams(config);
  return params.FEmbedded ? params.FConnectString : std::string();
}

std::string KelvoStartupProblem() {
  if (!GStarted) return "start-up has not run";
  if (!GStartupFailure.empty()) return "start-up failed: " + GStartupFailure;
  return {};
}

void KelvoServerIdle() {
  // Each embedded attachment holds some megabytes (its prepared statements most of all); the
  // two kept serve the next requests at once, and a burst attaches again what it needs.
  constexpr size_t kConnectionsKeptWhenIdle = 2;
  if (GStarted) TFBConnectionDefs::ShedIdle(kConnectionsKeptWhenIdle);
}

void KelvoServerShutdown() {
  if (!GStarted) return;
  GStarted = false;
  try {
    if (auto service = KelvoServices().Get<IKelvoApplicationService>()) service->Shutdown();
  } catch (...) {
    // Shut-down must finish: what follows releases the rest.
  }
  try {
    KelvoLoggingShutdown();  // writes the analytics rows still queued, then stops the writer
  } catch (...) {
  }
  // The log file is closed before the database: closing the last connection makes the engine
  // write its cache out, which can take longer than Apache waits for a stopping child.
  UnregisterKelvoLoggingService();  // closes the log file's document
  try {
    TServerAPIHelpers::CloseDatabase();
    TIdentityHelpers::ResetDefaultTenantId();
  } catch (...) {
    // The pool is gone with the process in any case.
  }
  ReleaseKelvoFileDispatchers();
  UnregisterModuleRequestServices();
  KelvoServices().Clear();
  // Last: until here, resources, notifications and services of the packages held their code.
  ExtensionsLoader().UnloadExtensions();
}
