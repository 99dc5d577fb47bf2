// The edge-module registry of one tenant: the business rules over TModuleDAO and TResourceDAO.
// An API object lives for one unit of work on a connection object that the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "data/entity/KelvoServer.BaseAPI.h"
#include "edge/store/KelvoServer.ModuleDAO.h"

class EModuleNotFoundError : public EBaseAPINotFoundError {
 public:
  using EBaseAPINotFoundError::EBaseAPINotFoundError;
};
class EResourceNotFoundError : public EBaseAPINotFoundError {
 public:
  using EBaseAPINotFoundError::EBaseAPINotFoundError;
};
class EModuleDuplicateError : public EBaseAPIDuplicateError {
 public:
  using EBaseAPIDuplicateError::EBaseAPIDuplicateError;
};
class EModuleInvalidParameters : public EBaseAPIInvalidParametersError {
 public:
  using EBaseAPIInvalidParametersError::EBaseAPIInvalidParametersError;
};
class EResourceInvalidParameters : public EBaseAPIInvalidParametersError {
 public:
  using EBaseAPIInvalidParametersError::EBaseAPIInvalidParametersError;
};

struct TModuleInfo {
  std::string FModuleName;
  std::string FModuleID;
  std::string FProtocol;
  std::string FProtocolProps;
  TDBTimestamp FCreated;
  TDBTimestamp FLastModified;
  std::string FCreator;
  int32_t FTID = 0;
  TNameValuePairs FModuleDetails;
};

struct TResourceInfo {
  std::string FResourceName;
  std::string FModuleID;
  std::string FModuleName;
  TDBTimestamp FCreated;
  TDBTimestamp FLastModified;
  std::string FCreator;
  int32_t FTID = 0;
  TNameValuePairs FResourceDetails;
};

/// Which of name, protocol and properties a module update sets (a bit set: 1, 2, 4).
enum class TUpdateOption : unsigned { Name = 1, Protocol = 2, ProtocolProps = 4 };
struct TUpdateOptions {
  unsigned FBits = 0;
  void Include(TUpdateOption AOption) { FBits |= static_cast<unsigned>(AOption); }
  bool Contains(TUpdateOption AOption) const { return (FBits & static_cast<unsigned>(AOption)) != 0; }
};

/// One resource of a registration body: its name and custom fields.
struct TResourceRegistration {
  std::string FResourceName;
  TNameValuePairs FDetails;
};

/// Tenant-scoped: every lookup and write works in the tenant given at construction. Without a
/// tenant (key -1) reads find nothing and writes raise `ENoTenantError`: nothing is stored under
/// no tenant. Writes run in a transaction of their own, repeated after a lock conflict a bounded
/// number of times.
class TModuleAPI : public TBaseWithTenantAPI {
 public:
  /// Called with the stored creator of the module before anything of it changes; raises to refuse.
  using TAuthorizeCallback = std::function<void(const std::string& ACreator)>;

  TModuleAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId);
  ~TModuleAPI() override;

  /// The columns that custom fields may not use and list queries treat as main-table columns.
  static const std::vector<std::string>& ModuleStaticFields();
  static const std::vector<std::string>& ResourceStaticFields();

  /// A new GUID without braces that never starts with "00000000-0000-0000-0000".
  static std::string NewModuleID();

  /// Why properties are refused (the description of EModuleInvalidParameters).
  static constexpr const char* kProtocolPropsNotAnObject = "Protocol properties must be a JSON object or the text of one";
  /// A module's protocol properties as its protocol is given them: blank text is an empty object.
  /// False when the text is no JSON object; registration and update refuse such text, so only a
  /// row written another way can hold it.
  static bool ReadProtocolProps(const std::string& AText, rapidjson::Document& AProperties);

  /// Name ignoring case; the record carries the name as the caller gave it.
  bool GetModuleByName(const std::string& AName, TModuleInfo& AInfo);
  bool GetModuleByID(const std::string& AModuleID, TModuleInfo& AInfo);
  bool GetResourceByName(const std::string& AModuleID, const std::string& AResourceName, TResourceInfo& AInfo);
  /// The tenant's modules matching `AQuery` (null: all).
  bool GetModules(const TQuery* AQuery, std::vector<TModuleInfo>& AList);
  /// The tenant's resources of all modules matching `AQuery`.
  bool GetResources(const TQuery* AQuery, std::vector<TResourceInfo>& AList);
  /// False when the module is not one of the tenant's.
  bool GetModuleResources(const std::string& AModuleID, std::vector<TResourceInfo>& AList);
  bool GetModuleResources(const TQuery* AQuery, const std::string& AModuleID, std::vector<TResourceInfo>& AList);
  /// The distinct custom-field names of the tenant's modules or resources, ascending.
  std::vector<std::string> GetModuleDetailKeys();
  std::vector<std::string> GetResourceDetailKeys();

  /// Registers the module and its custom fields in one transaction, then each resource in a
  /// transaction of its own. @throws EModuleDuplicateError (the name in any case in the tenant),
  /// EModuleInvalidParameters (also for properties that are no JSON object),
  /// EResourceInvalidParameters, ENoTenantError.
  void RegisterModule(const std::string& AName, const std::string& AProtocol, const std::string& AProtocolProps,
                      const std::string& ACreator, const TNameValuePairs& ADetails,
                      const std::vector<TResourceRegistration>& AResources, std::string& AModuleID);
  /// Registers (or replaces) a resource of the module. @throws EModuleNotFoundError,
  /// EResourceInvalidParameters.
  void RegisterResource(const std::string& AModuleID, const std::string& AResourceName, const std::string& ACreator,
                        const TNameValuePairs& ADetails, const TAuthorizeCallback& AAuthorizeCallback);
  /// Properties are checked as at registration when `AOptions` sets them.
  /// @throws EModuleNotFoundError, EModuleInvalidParameters.
  void UpdateModule(const std::string& AModuleID, TUpdateOptions AOptions, const std::string& AName,
                    const std::string& AProtocol, const std::string& AProtocolProps, const TNameValuePairs& ADetails,
                    const TAuthorizeCallback& AAuthorizeCallback);
  /// @throws EModuleNotFoundError, EResourceNotFoundError, EResourceInvalidParameters.
  void UpdateResource(const std::string& AModuleID, const std::string& AResourceName, const TNameValuePairs& ADetails,
                      const TAuthorizeCallback& AAuthorizeCallback);
  bool UnregisterModule(const std::string& AModuleID, const TAuthorizeCallback& AAuthorizeCallback);
  bool UnregisterResource(const std::string& AModuleID, const std::string& AName,
                          const TAuthorizeCallback& AAuthorizeCallback);

 private:
  bool FindModule(const std::string& AModuleID, TModuleRow& ARow);
  TModuleRow RequireModule(const std::string& AModuleID);
  void ReadModule(TDataSet& ADataSet, TModuleInfo& AInfo, bool AWithDetails);
  void ReadResource(TDataSet& ADataSet, TResourceInfo& AInfo, bool AWithDetails);
  void ReadModuleList(TDataSet& ADataSet, std::vector<TModuleInfo>& AList);
  void ReadResourceList(TDataSet& ADataSet, std::vector<TResourceInfo>& AList);
  bool QueryResources(const TQuery* AQuery, const TModuleRow* AModule, std::vector<TResourceInfo>& AList);
  void RegisterResourceInTransaction(int AMID, int ATID, const std::string& AResourceName, const std::string& ACreator,
                                     const TNameValuePairs& ADetails);
  template <class F>
  void InTransaction(F&& AWork);

  std::unique_ptr<TModuleDAO> FModuleDAO;
  std::unique_ptr<TResourceDAO> FResourceDAO;
};
