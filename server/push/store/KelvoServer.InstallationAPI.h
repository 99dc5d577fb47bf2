// Installations (registered devices) and their channels inside one tenant: the business rules
// over TInstallDAO. An API object lives for one unit of work on a connection object that the
// caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/entity/KelvoServer.BaseAPI.h"
#include "push/store/KelvoServer.InstallDAO.h"

class EInstallationNotFoundError : public EBaseAPINotFoundError {
 public:
  using EBaseAPINotFoundError::EBaseAPINotFoundError;
};
class EInstallationDuplicateError : public EBaseAPIDuplicateError {
 public:
  using EBaseAPIDuplicateError::EBaseAPIDuplicateError;
};
class EInstallationInvalidParameters : public EBaseAPIInvalidParametersError {
 public:
  using EBaseAPIInvalidParametersError::EBaseAPIInvalidParametersError;
};

struct TInstallationDevice {
  std::string DeviceType;
  std::string DeviceToken;
};

struct TInstallationInfo {
  std::string InstallationID;
  TInstallationDevice Device;
  std::vector<std::string> Channels;
  TDBTimestamp Created;
  TDBTimestamp LastModified;
  std::string Creator;
  int32_t TID = 0;
  TNameValuePairs Details;
  int IID = 0;  // the row's key, for reading more of it
};

/// Tenant-scoped: every operation works in the tenant given at construction. Without a tenant
/// (key -1) writes raise `ENoTenantError` and reads find nothing.
class TInstallationAPI : public TBaseWithTenantAPI {
 public:
  enum class TUpdateOption { Device = 1, Channels = 2, Details = 4 };
  /// A set of `TUpdateOption` bits.
  using TUpdateOptions = unsigned;
  /// Called with the installation's stored creator before anything of it changes; raises to refuse.
  using TAuthorizeCallback = std::function<void(const std::string& ACreator)>;
  /// Called with the stored creator of the installation that already holds a registered device
  /// token: true when the registration continues that installation, false when the device
  /// changes hands.
  using TContinuesCallback = std::function<bool(const std::string& AStoredCreator)>;

  /// `AConnectionObject` is not owned.
  TInstallationAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId);
  ~TInstallationAPI() override;

  /// The installation's own columns: custom fields may not use these names.
  static std::vector<std::string> StaticFields();
  static const std::vector<std::string>& StaticFieldList();
  /// A new public installation id: a GUID without braces, 36 upper-case characters.
  static std::string NewInstallationID();

  /// Registers a device in one transaction. A token the tenant has registered already updates
  /// that installation instead (device type, creator; given custom fields and channels are
  /// added) and `AInstallID` becomes its id, when `AContinues` says the caller may continue it
  /// (or is not given). Otherwise the device changes hands: the old installation, its fields
  /// and channels are removed, and a new one is made from this call alone under `AInstallID`.
  /// Registrations of one token in one process follow one another, so two at once still make
  /// one installation.
  /// @throws EInstallationDuplicateError, EInstallationNotFoundError,
  /// EInstallationInvalidParameters, ENoTenantError.
  void AddInstallation(std::string& AInstallID, const std::string& ACreator, const TInstallationDevice& ADevice);
  void AddInstallation(std::string& AInstallID, const std::string& ACreator, const TInstallationDevice& ADevice,
                       const std::vector<std::string>& AChannels, const TNameValuePairs& ADetails,
                       const TContinuesCallback& AContinues = {});
  /// Applies the parts of the change that `AOptions` names, in one transaction: a call that
  /// fails changes nothing. @throws EInstallationNotFoundError, EInstallationInvalidParameters.
  void UpdateInstallation(const std::string& AInstallID, TUpdateOptions AOptions, const TInstallationDevice& ADevice,
                          const std::vector<std::string>& AChannels, const TNameValuePairs& ChangeList,
                          const TAuthorizeCallback& AAuthorizeCallback);
  /// Removes every installation of the tenant with that device token (a gateway said it is
  /// dead); the number removed.
  int DeleteInstallationsByToken(const std::string& ADeviceToken);
  /// False (and no callback) when the tenant has no such installation.
  bool DeleteInstallation(const std::string& AInstallID, const TAuthorizeCallback& AAuthorizeCallback);
  /// The installation with its custom fields and channels; false when the tenant has none of that id.
  bool GetInstallation(const std::string& AInstallID, TInstallationInfo& AInstallationInfo);

  /// All installations of the tenant; false when none.
  bool GetInstallations(std::vector<TInstallationInfo>& InstallationList);
  /// The installations matching `QueryArgs` (null: all of the tenant), each with its custom
  /// fields and channels; false when none.
  /// @throws EQueryException for a query that cannot be written.
  bool GetInstallations(const TQuery* QueryArgs, std::vector<TInstallationInfo>& InstallationList);
  /// Push targets: by query, by channels (any of them), or both (the query's installations that
  /// are in any of the channels); each installation once.
  bool GetInstallations(const TQuery* QueryArgs, const std::vector<std::string>& AChannels,
                        std::vector<TInstallationInfo>& InstallationList);
  bool GetInstallationsByChannel(int AChannelID, std::vector<TInstallationInfo>& InstallationList);
  /// False when the tenant has no channel of that name.
  bool GetInstallationsByChannel(const std::string& AChannelName, std::vector<TInstallationInfo>& InstallationList);
  /// Delivery targets without custom fields or channels, in one statement per hundred channels:
  /// what a push to many devices needs. Same selection as `GetInstallations(query, channels)`.
  std::vector<TInstallationTarget> GetTargets(const TQuery* QueryArgs, const std::vector<std::string>& AChannels);

  /// The tenant's channel names, ascending.
  bool GetChannels(std::vector<std::string>& ChannelList);
  /// The tenant's channels as (name, id).
  bool GetChannels(std::vector<std::pair<std::string, int>>& ChannelIndex);
  void AddChannel(const std::string& AChannelName, int& AChannelID);
  /// @throws EInstallationNotFoundError when the tenant has no such installation.
  void AddInstallationToChannel(const std::string& AInstallID, const std::string& AChannelName);
  void AddInstallationToChannels(const std::string& AInstallID, const std::vector<std::string>& AChannels);
  void AddChannelInstallation(int AChannelID, const std::string& AInstallID);
  void ClearChannelInstallAssociations(const std::string& AInstallID);
  /// Removes the tenant's channels of those names; unknown names are skipped.
  void DeleteChannels(const std::vector<std::string>& ChannelNames);
  /// Removes those of the channels that belong to the tenant.
  void DeleteChannels(const std::vector<int>& ChannelIDs);

  /// Custom-field names of the tenant's installations, ascending.
  bool GetDetailKeys(std::vector<std::string>& DetailKeys);
  int GetTotalInstallations();
  int GetTotalFiltered(const TQuery* AQuery);

 private:
  /// The row key of the installation in this tenant (0: none) and its stored creator.
  int ResolveInstallation(const std::string& AInstallID, std::string& ACreator);
  int RequireInstallation(const std::string& AInstallID);
  /// The channel keys of the tenant for those names; unknown names are left out.
  std::vector<int> ChannelIDs(const std::vector<std::string>& AChannels);
  void ReadInstallation(TDataSet& ADataSet, TInstallationInfo& AInfo);
  /// Completes rows of installations with their custom fields (not their channels).
  void ReadPage(TDataSet& ADataSet, std::vector<TInstallationInfo>& AList);
  /// The installations of a page statement with their custom fields and channels, read in one
  /// statement (`TInstallDAO::GetPageWithDetails`).
  void ReadPageWithDetails(const std::string& APageSQL, const TDBParams& AParams, int ALeadingColumns,
                           std::vector<TInstallationInfo>& AList);
  /// The custom field of a row of `TInstallDAO::GetPageWithDetails`, its value read whole when
  /// the row has it cut; a field gone since is left out.
  void AddListedField(int AIID, std::vector<TDBScalar>& ARow, TNameValuePairs& AFields);
  void StoreChanges(int AIID, const TNameValuePairs& ChangeList);
  void ReplaceChannels(int AIID, int ATID, const std::vector<std::string>& AChannels);
  void AddOrUpdate(std::string& AInstallID, const std::string& ACreator, const TInstallationDevice& ADevice,
                   const std::vector<std::string>& AChannels, const TNameValuePairs& ADetails, int ATID,
                   const TContinuesCallback& AContinues);
  /// True when `AToken` is registered and this registration continues its installation (whose id
  /// `AInstallID` then becomes); a registration that takes the device over removes the
  /// installations the token had, and false follows as for a new token.
  bool ContinuesRegistration(const std::string& AToken, int ATID, std::string& AInstallID,
                             const TContinuesCallback& AContinues);
  template <class F>
  void InTransaction(F&& AWork);

  std::unique_ptr<TInstallDAO> FInstallDAO;
};
