// Extension packages: loading the configured package libraries, calling the registration entry
// point of each of their units, and unloading them when the module ends.
//
// Packages load and unload on the thread that runs start-up and shut-down, never while requests
// are served.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/KelvoServerAPI.Exceptions.h"
#include "foundation/KelvoServer.Config.h"

class EExtensionError : public EKelvoException {
 public:
  using EKelvoException::EKelvoException;
};

/// One loaded or loadable package library.
class TExtension {
 public:
  explicit TExtension(std::string file_name);
  ~TExtension();
  TExtension(const TExtension&) = delete;
  TExtension& operator=(const TExtension&) = delete;

  /// Loads the library and calls its units' entry points in unit order; does nothing when
  /// loaded. Raises EExtensionError when the library cannot be loaded or is no package, and
  /// whatever an entry point raises (the library then stays loaded with what it registered).
  void Load();
  void Unload();

  const std::string& FileName() const { return FFileName; }
  const std::string& Name() const { return FName; }
  bool Loaded() const { return FHandle != nullptr; }
  const std::vector<std::string>& Units() const { return FUnitsList; }

 private:
  void ReadUnits();
  void CallEntryPoints();

  std::string FFileName;
  void* FHandle = nullptr;
  std::string FName;
  std::vector<std::string> FUnitsList;
  const struct TKelvoPackageInfo* FInfo = nullptr;
};

class TExtensionsLoader {
 public:
  TExtensionsLoader() = default;
  ~TExtensionsLoader() { UnloadExtensions(); }
  TExtensionsLoader(const TExtensionsLoader&) = delete;
  TExtensionsLoader& operator=(const TExtensionsLoader&) = delete;

  /// Adds the package; raises "Duplicate package %s" when one of that file name (without
  /// directory, ignoring case) is already there.
  TExtension& AddExtension(const std::string& file_name);
  /// Loads every package not loaded yet; the first failure is raised.
  void LoadExtensions();
  void RemoveExtension(const std::string& name);
  /// Unloads every package in the map's order, then empties the map.
  void UnloadExtensions();
  size_t Count() const { return FExtensionList.size(); }
  /// The packages in the map's order.
  std::vector<const TExtension*> Extensions() const;

 private:
  struct TLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, std::unique_ptr<TExtension>, TLess> FExtensionList;
};

/// The process's package loader.
TExtensionsLoader& ExtensionsLoader();

/// Loads `command_line` packages and then `configured` ones, each under its own guard: a failure
/// is written as a `Package` error record and the next package loads. Resource names a package
/// registers must be free.
void LoadExtensions(const std::vector<std::string>& command_line, const std::vector<std::string>& configured);
/// The packages' settings, handed over at module start (`KelvoSettings<TPackagesSettings>()`).
struct TPackagesSettings {
  /// `[Server.Packages]`: file name = description.
  TIniSectionValues FPackages;
  /// The configuration file's directory with a trailing "/": relative file names are taken
  /// against it.
  std::string FConfigDirectory;
};

/// LoadExtensions with the host's command line (-l) and the names of `Server.Packages`.
void LoadConfiguredExtensions();
