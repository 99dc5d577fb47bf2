#include "endpoints/KelvoServer.ExtensionsLoader.h"

#include <dlfcn.h>
#include <link.h>

#include <iostream>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.PackageInfo.h"
#include "api/KelvoServerAPI.Services.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "foundation/KelvoServer.CommandLine.h"
#include "foundation/KelvoServer.IniFile.h"

namespace {

std::string FileNameWithoutDirectory(const std::string& file_name) {
  const auto slash = file_name.rfind('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

// A library that is no package but links the SDK would otherwise hand out the information
// block of another library of its dependency tree.
bool DefinedInLibrary(void* handle, const void* symbol) {
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || dladdr(symbol, &info) == 0) return false;
  return reinterpret_cast<ElfW(Addr)>(info.dli_fbase) == map->l_addr;
}

// A relative package file lives beside the configuration, as the database and the log file do
// (the server's working directory is "/").
std::string PackagePath(const std::string& file_name) {
  if (file_name.empty() || file_name[0] == '/') return file_name;
  return KelvoSettings<TPackagesSettings>().FConfigDirectory + file_name;
}

void LogPackageRecord(const char* category, const std::string& file_name) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  AddMember(record, "Filename", file_name, record.GetAllocator());
  KelvoLog(category, record);
}

void LogPackageError(const std::string& file_name, const std::string& class_name, const std::string& message) {
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  AddMember(record, "Type", "Package", a);
  AddMember(record, "Filename", file_name, a);
  AddMember(record, "Exception", class_name, a);
  AddMember(record, "Message", message, a);
  KelvoLog("Error", record);
}

// One package, guarded: whatever fails is logged and loading goes on with the next.
void LoadConfiguredExtension(const std::string& file_name) {
  try {
    TExtension& extension = ExtensionsLoader().AddExtension(file_name);
    LogPackageRecord("Loading", file_name);
    extension.Load();
    LogPackageRecord("Loaded", file_name);
  } catch (const std::exception& e) {
    LogPackageError(file_name, ExceptionClassName(e), e.what());
  } catch (...) {
    LogPackageError(file_name, "", "Unknown exception");
  }
}

// The package names resource names in the refusing mode, so that it cannot shadow a resource
// already registered; the mode ends with loading, on every path.
class TRefuseTakenNames {
 public:
  TRefuseTakenNames() { EndpointManager().SetRefuseTakenNames(true); }
  ~TRefuseTakenNames() { EndpointManager().SetRefuseTakenNames(false); }
};

}  // namespace

// --- TExtension --------------------------------------------------------------------------------

TExtension::TExtension(std::string file_name)
    : FFileName(std::move(file_name)), FName(FileNameWithoutDirectory(FFileName)) {}

TExtension::~TExtension() { Unload(); }

void TExtension::Load() {
  if (FHandle) return;
  // Libraries a package needs are found beside it through its RPATH ($ORIGIN): Linux has no
  // process-wide search directory to set while it loads. RTLD_LOCAL keeps two packages'
  // symbols apart; RTLD_NOW reports a missing symbol here rather than in a request.
  // An empty name would give the host program itself.
  const std::string path = PackagePath(FFileName);
  if (!path.empty()) FHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) {
    // Why it failed (missing file, not a library, unresolved symbol) is for the administrator:
    // Apache's error log.
    const char* reason = dlerror();
    std::cerr << "kelvoserver: package " << path << ": " << (reason ? reason : "empty file name") << std::endl;
    throw EExtensionError(Format("Unable to load package: %s", {FName}));
  }
  ReadUnits();
  CallEntryPoints();
}

void TExtension::ReadUnits() {
  void* symbol = dlsym(FHandle, KELVO_PACKAGE_INFO_SYMBOL);
  if (!symbol || !DefinedInLibrary(FHandle, symbol))
    throw EExtensionError(Format("Package %s has no package information", {FName}));
  const auto info = reinterpret_cast<TKelvoPackageInfoFunc>(symbol)();
  if (!info || info->FVersion != KELVO_PACKAGE_INFO_VERSION)
    throw EExtensionError(Format("Package %s was built for another server version", {FName}));
  FInfo = info;
  FUnitsList.clear();
  for (size_t i = 0; i < info->FUnitCount; ++i)
    if (info->FUnits[i]) FUnitsList.emplace_back(info->FUnits[i]);
}

void TExtension::CallEntryPoints() {
  for (const auto& unit : FUnitsList) {
    const std::string entry_point = KelvoEntryPointName(unit);
    for (size_t i = 0; i < FInfo->FEntryPointCount; ++i) {
      const auto& candidate = FInfo->FEntryPoints[i];
      if (candidate.FName && candidate.FProc && entry_point == candidate.FName) {
        candidate.FProc();
        break;
      }
    }
  }
}

void TExtension::Unload() {
  if (!FHandle) return;
  dlclose(FHandle);
  FHandle = nullptr;
  FInfo = nullptr;
}

// --- TExtensionsLoader -------------------------------------------------------------------------

bool TExtensionsLoader::TLess::operator()(const std::string& a, const std::string& b) const {
  return LowerCase(a) < LowerCase(b);
}

TExtension& TExtensionsLoader::AddExtension(const std::string& file_name) {
  const std::string key = FileNameWithoutDirectory(file_name);
  if (FExtensionList.count(key)) throw EExtensionError(Format("Duplicate package %s", {key}));
  auto& slot = FExtensionList[key];
  slot = std::make_unique<TExtension>(file_name);
  return *slot;
}

void TExtensionsLoader::LoadExtensions() {
  for (auto& [name, extension] : FExtensionList) extension->Load();
}

void TExtensionsLoader::RemoveExtension(const std::string& name) { FExtensionList.erase(name); }

void TExtensionsLoader::UnloadExtensions() {
  for (auto& [name, extension] : FExtensionList) extension->Unload();
  FExtensionList.clear();
}

std::vector<const TExtension*> TExtensionsLoader::Extensions() const {
  std::vector<const TExtension*> list;
  for (const auto& [name, extension] : FExtensionList) list.push_back(extension.get());
  return list;
}

TExtensionsLoader& ExtensionsLoader() {
  static TExtensionsLoader loader;
  return loader;
}

void LoadExtensions(const std::vector<std::string>& command_line, const std::vector<std::string>& configured) {
  TRefuseTakenNames refuse;
  for (const auto& package : command_line) LoadConfiguredExtension(package);
  for (const auto& package : configured) LoadConfiguredExtension(package);
}

void LoadConfiguredExtensions() {
  std::vector<std::string> configured;
  for (const auto& [name, description] : KelvoSettings<TPackagesSettings>().FPackages) configured.push_back(name);
  LoadExtensions(TServerCommandLine::Instance().GetPackages(), configured);
}
