// The SQL of the edge-module registry: modules (MODULES, custom fields in MODULESDETAIL) and
// their resources (RESOURCES, custom fields in RESOURCESDETAIL). Engine failures become
// EModuleDAODVError; lock conflicts and key violations keep their own classes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/access/KelvoServer.BaseDAO.h"

class EModuleDAODVError : public EBaseDAODVError {
 public:
  using EBaseDAODVError::EBaseDAODVError;
};

inline constexpr TDAOErrorRaiser kModuleDAOError = &RaiseDAOError<EModuleDAODVError>;

/// What the registry keeps of one module row.
struct TModuleRow {
  int MID = 0;
  std::string ModuleID;
  std::string ModuleName;
  std::string Protocol;
  std::string ProtocolProps;
  std::string Creator;
};

/// A value for an update that leaves the column unchanged when `Set` is false.
struct TOptionalText {
  std::string Value;
  bool Set = false;
};

class TModuleDAO : public TCommonDAO {
 public:
  static TEntityParams ModuleEntityParams() { return {"MODULES", "MODULESDETAIL", "MID", "MID"}; }

  explicit TModuleDAO(TConnectionObject* AConnectionObject) : TCommonDAO(AConnectionObject, ModuleEntityParams()) {}

  /// The module of that identifier in the tenant with key `ATID`.
  bool GetModuleFromModuleID(const std::string& AModuleID, int ATID, TModuleRow& ARow);
  /// Exact, case-sensitive name match (the duplicate test of registration).
  bool GetModuleFromModuleName(const std::string& AName, int ATID, TModuleRow& ARow);
  /// Name match ignoring case (the lookup of forwarded calls).
  bool GetModuleFromModuleNameAnyCase(const std::string& AName, int ATID, TModuleRow& ARow);
  /// The whole row (for reading a module into its record).
  std::unique_ptr<TDataSet> GetModuleRow(int AMID);

  /// `REGISTERMODULE`; the new key, 0 or less when refused.
  int RegisterModule(const std::string& AModuleID, const std::string& AName, const std::string& AProtocol,
                     const std::string& AProtocolProps, int ATID, const std::string& ACreator);
  /// `REGISTERMODULEDETAILS` once per pair.
  void RegisterModuleDetails(int AMID, const TNameValuePairs& ADetails);
  bool UnregisterModule(int AMID);
  /// `UPDATEMODULEPROTOCOLINFO`; a value that is not set is passed as NULL and stays.
  void UpdateProtocolInfo(int AMID, const TOptionalText& AName, const TOptionalText& AProtocol,
                          const TOptionalText& AProtocolProps);
  void DeleteModuleDetail(int AMID, const std::string& AName);
  void AddOrUpdateModuleDetails(int AMID, const TNameValuePairs& ADetails);
};

class TResourceDAO : public TCommonDAO {
 public:
  static TEntityParams ResourceEntityParams() { return {"RESOURCES", "RESOURCESDETAIL", "RID", "RID"}; }

  explicit TResourceDAO(TConnectionObject* AConnectionObject)
      : TCommonDAO(AConnectionObject, ResourceEntityParams()) {}

  /// The key of the module's resource of that name (exact match), 0 when none.
  int GetIDFromResourceName(const std::string& AResourceName, int AMID);
  /// The resource row joined with its module's identifier and name.
  std::unique_ptr<TDataSet> GetResourceRow(int ARID);
  /// The module's resources joined with the module's identifier and name, by name.
  std::unique_ptr<TDataSet> GetModuleResources(int AMID);

  int RegisterResource(const std::string& AName, int AMID, int ATID, const std::string& ACreator);
  void RegisterResourceDetails(int ARID, const TNameValuePairs& ADetails);
  bool UnregisterResource(int ARID);
  void DeleteResourceDetail(int ARID, const std::string& AName);
  void AddOrUpdateResourceDetails(int ARID, const TNameValuePairs& ADetails);
};
