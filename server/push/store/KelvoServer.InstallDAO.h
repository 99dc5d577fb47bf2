// The SQL of installations: the INSTALLATION table, its custom fields (INSTALLATIONDETAIL), the
// tenant's channels (CHANNEL) and memberships (CHANNELINSTALLATION). Every operation of its own
// turns engine failures into EInstallDAODVError.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/access/KelvoServer.BaseDAO.h"

/// Failures of the installation DAO; lock conflicts and key violations keep their own classes.
class EInstallDAODVError : public EBaseDAODVError {
 public:
  using EBaseDAODVError::EBaseDAODVError;
};
inline constexpr TDAOErrorRaiser kInstallDAOError = &RaiseDAOError<EInstallDAODVError>;

/// What push delivery needs of one installation.
struct TInstallationTarget {
  int IID = 0;
  std::string InstallID;
  std::string DeviceType;
  std::string DeviceToken;
};

class TInstallDAO : public TCommonDAO {
 public:
  /// Widths of the schema's columns: longer values match no row.
  static constexpr size_t kInstallIdLength = 50;
  static constexpr size_t kDeviceTypeLength = 50;
  static constexpr size_t kDeviceTokenLength = 500;
  static constexpr size_t kCreatorLength = 255;
  static constexpr size_t kChannelNameLength = 255;

  static TEntityParams InstallEntityParams() { return {"INSTALLATION", "INSTALLATIONDETAIL", "IID", "IID"}; }

  explicit TInstallDAO(TConnectionObject* AConnObj) : TCommonDAO(AConnObj, InstallEntityParams()) {}

  /// `ADDINSTALLATION`; the engine stamps both times. False when the id is taken.
  bool AddInstallSP(const std::string& AInstallID, const std::string& ACreator, const std::string& ADeviceType,
                    const std::string& ADeviceToken, int ATID, int& IID);
  /// As above with both times given.
  bool AddInstallSP(const std::string& AInstallID, const std::string& ACreator, const std::string& ADeviceType,
                    const std::string& ADeviceToken, int ATID, const TDBTimestamp& ACreated,
                    const TDBTimestamp& ALastModified, int& IID);
  /// `UPDATEINSTALLATION`: new device data and creator, and the time of the change.
  bool UpdateInstallSP(const std::string& AInstallID, const std::string& ACreator, const std::string& ADeviceType,
                       const std::string& ADeviceToken, int& IID);
  void UpdateDeviceData(int AIID, const std::string& ADeviceType, const std::string& ADeviceToken);

  /// The tenant's channel of that name, created when missing.
  void AddChannelSP(const std::string& AChannelName, int ATID, int& AChannelID);
  /// Links the installation to each named channel of the tenant (created when missing), in order.
  void AddChannelsByInstall(int AIID, int ATID, const std::vector<std::string>& AChannelList);
  void AddInstallationToChannel(int AIID, int AChannelID);
  void DeleteChannelInstallAssociations(int AIID);
  void DeleteChannel(int AChannelID);
  /// Channel names of the installation; false when it is in none.
  bool GetChannels(int AIID, std::vector<std::string>& AChannelList);
  /// Names of the channels with those keys; unknown keys are absent.
  std::map<int, std::string> GetChannelNames(const std::vector<int>& AChannelIDs);
  /// (name, id) of the channels of the tenant with key `ATID`, by name.
  std::vector<std::pair<std::string, int>> GetChannelsOfTenant(int ATID);
  /// All INSTALLATION columns of the channel's members.
  std::unique_ptr<TDataSet> GetInstallationsByChannel(int AChannelID);

  /// The installation with that public id in the tenant with id text `ATenantId`.
  bool GetIIDFromInstallationID(const std::string& AInstallID, const std::string& ATenantId, int& AIID);
  bool GetIIDFromInstallationID(const std::string& AInstallID, const std::string& ATenantId, int& AIID,
                                std::string& ACreator);
  bool GetIDFromChannelName(const std::string& AChannelName, int ATID, int& AChannelID);
  /// When the tenant has an installation with that token, its public id goes to `AInstallID`.
  bool HasDeviceToken(const std::string& ADeviceToken, int ATID, std::string& AInstallID);
  /// The keys of the tenant's installations with that token.
  std::vector<int> GetIIDsByDeviceToken(const std::string& ADeviceToken, int ATID);
  /// Locks the installation's row for the caller's transaction (waiting for a writer that holds
  /// it), so that writes of one installation follow one another. False when it is gone.
  bool LockInstallation(int AIID);

  std::map<int, TNameValuePairs> GetDetails(const std::vector<int>& AIIDs);

  /// Columns of `GetPageWithDetails`: the installation's, then what one row of it adds.
  enum TPageColumn {
    kPageIID, kPageInstallID, kPageDeviceType, kPageDeviceToken, kPageCreated, kPageLastModified, kPageCreator,
    kPageTID, kPageKind, kPageName, kPageValue, kPageLongValue, kPageChannelID
  };
  /// `kPageKind` of a row: one of the installation's custom fields (name, value), one of its
  /// channel memberships (channel key); null when it has neither. A field's value is listed as
  /// `TCommonDAO::ListedValueColumns` lists it (`kPageValue`, `kPageLongValue`).
  static constexpr int kPageField = 1;
  static constexpr int kPageChannel = 2;
  /// The rows of a page statement (`APageSQL` selects IID and the static columns in their
  /// order, after `ALeadingColumns` columns it sorts on) with every custom field and channel
  /// membership of each, in one statement: exactly the page's rows are read, in the page's
  /// order, one result row per field or membership.
  std::unique_ptr<TDataSet> GetPageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                               int ALeadingColumns);
  /// The statement of one installation by its public id in the tenant with key `ATID`, for
  /// `GetPageWithDetails` (parameters `installid`, `tid`).
  static const std::string& InstallationByIdSQL();

  /// Delivery targets: the rows of a list statement (`TBaseAPI::BuildQuerySQL` over
  /// installations), read without custom fields.
  std::vector<TInstallationTarget> GetTargets(const std::string& ASQL, const TDBParams& AParams);
  /// Delivery targets: the installations of the tenant in any of the channels, each once.
  std::vector<TInstallationTarget> GetTargetsByChannels(int ATID, const std::vector<int>& AChannelIDs);
};
