/*
 * Registers, updates, deletes, lists and targets the push installations of one tenant, along with
 * the tenant's channels, over a `TInstallDAO` that shares this object's connection. Most
 * operations check their input first through the helpers below, then resolve the tenant key or the
 * installation's key, and only then do their writes through `InTransaction`, whose work may run
 * more than once. Registrations of the same token in the same tenant are serialized by a striped
 * mutex, and `AddOrUpdate` either continues the token's existing installation or adds a new row.
 * Listings fold one result row per custom field or channel membership into `TInstallationInfo`
 * records. Delivery targets are read with only the four columns that delivery needs.
 */
#include "push/store/KelvoServer.InstallationAPI.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include "api/KelvoServerAPI.Format.h"
#include "data/entity/KelvoServer.EntityRules.h"

namespace {

// The `%0:s` placeholders are filled by `Format` with the first argument.
constexpr const char* kNotFound = "Installation \"%0:s\" not found";
constexpr const char* kDuplicate = "Installation \"%0:s\" already exists";
constexpr const char* kInvalidParameters = "Invalid parameters \"%0:s\".";
// `NewInstallationID` never returns a generated id that starts with this prefix.
constexpr const char* kAnonymousPrefix = "00000000-0000-0000-0000";

/// More channels than this in one request is a client gone wrong, not a device.
constexpr size_t kMaxChannels = 256;

// Without a callback there is no check. The callback's result is not used, so it can refuse only
// by throwing.
void Authorize(const TInstallationAPI::TAuthorizeCallback& ACallback, const std::string& ACreator) {
  if (ACallback) ACallback(ACreator);
}

// Always throws, so each check stops at its first failing value.
void Refuse(const std::string& AReason) {
  throw EInstallationInvalidParameters(Format(kInvalidParameters, {AReason}));
}

// The schema's widths: longer input is the client's mistake, not a database failure.
void CheckDevice(const TInstallationDevice& ADevice) {
  // Only the lengths are checked. Empty values pass here, and `UpdateInstallation` leaves the
  // device unchanged when either one is empty.
  if (!FitsColumn(ADevice.DeviceToken, TInstallDAO::kDeviceTokenLength)) Refuse("Device token too long");
  if (!FitsColumn(ADevice.DeviceType, TInstallDAO::kDeviceTypeLength)) Refuse("Device type too long");
}

// The count is checked before any name. Duplicate names are not refused.
void CheckChannels(const std::vector<std::string>& AChannels) {
  if (AChannels.size() > kMaxChannels) Refuse("Too many channels");
  for (const auto& name : AChannels) {
    if (name.empty()) Refuse("Channel name cannot be empty");
    if (!FitsColumn(name, TInstallDAO::kChannelNameLength)) Refuse("Channel name too long");
  }
}

// Each pair is limited to 255 characters of name and 4000 of value. The count check applies the
// changes to an empty set, so it counts what a new installation would hold, and it runs only when
// fields were given.
void CheckFields(const TNameValuePairs& AFields) {
  for (const auto& [name, value] : AFields)
    if (!FitsColumn(name, 255) || !FitsColumn(value, 4000)) Refuse("Custom field too long");
  if (!AFields.empty()) {
    TValidate::ValidateDetails<EInstallationInvalidParameters>(TInstallationAPI::StaticFieldList(), AFields);
    KelvoEntity::CheckCustomFieldCount<EInstallationInvalidParameters>(ApplyFieldChanges({}, AFields).size());
  }
}

// Registrations of one token in one tenant take turns within this process: the second finds
// the first's installation instead of adding another row for the same device.
std::mutex& RegistrationLock(int ATID, const std::string& AToken) {
  // Only 64 stripes are used, so two different tokens can share a mutex and wait for each other.
  // The lock covers this process only, not other servers that use the same database.
  static std::array<std::mutex, 64> locks;
  // The `\x01` separator keeps tenant and token apart: tenant 1 with token "23" and tenant 12 with
  // token "3" give the different keys "1\x0123" and "12\x013".
  return locks[std::hash<std::string>{}(std::to_string(ATID) + '\x01' + AToken) % locks.size()];
}

// Tests one bit of the option mask.
bool HasOption(TInstallationAPI::TUpdateOptions AOptions, TInstallationAPI::TUpdateOption AOption) {
  return (AOptions & static_cast<unsigned>(AOption)) != 0;
}

}  // namespace

TInstallationAPI::TInstallationAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId)
    : TBaseWithTenantAPI(AConnectionObject, ATenantId),
      FInstallDAO(std::make_unique<TInstallDAO>(AConnectionObject)) {}

TInstallationAPI::~TInstallationAPI() = default;

// These are the INSTALLATION columns that `ReadInstallation` reads. The list is used both to
// validate custom field names and to build list statements.
const std::vector<std::string>& TInstallationAPI::StaticFieldList() {
  static const std::vector<std::string> fields = {"INSTALLID", "DEVICETYPE", "DEVICETOKEN", "CREATED",
                                                  "LASTMODIFIED", "CREATOR", "TID"};
  return fields;
}

// Returns a copy of the shared list.
std::vector<std::string> TInstallationAPI::StaticFields() { return StaticFieldList(); }

// `rfind(prefix, 0) == 0` tests whether the id starts with the prefix. A GUID with that start is
// drawn again.
std::string TInstallationAPI::NewInstallationID() {
  for (;;) {
    std::string id = NewGUIDText();
    if (id.rfind(kAnonymousPrefix, 0) != 0) return id;
  }
}

// The work can run again after a failed attempt, so any state it sets must be reset at its start,
// as `AddInstallation` and `DeleteInstallationsByToken` do.
template <class F>
void TInstallationAPI::InTransaction(F&& AWork) {
  KelvoData::InRetriedTransaction(*FConnObj, std::forward<F>(AWork));
}

// Returns 0 when there is no tenant or when the id is not found in the tenant. The creator is
// cleared first so that a miss leaves it empty rather than holding an earlier value.
int TInstallationAPI::ResolveInstallation(const std::string& AInstallID, std::string& ACreator) {
  ACreator.clear();
  if (GetTID() <= 0) return 0;  // rows stored under no tenant are nobody's
  int iid = 0;
  return FInstallDAO->GetIIDFromInstallationID(AInstallID, FTenantId, iid, ACreator) ? iid : 0;
}

// Like `ResolveInstallation`, but a miss throws `EInstallationNotFoundError` instead of returning
// 0.
int TInstallationAPI::RequireInstallation(const std::string& AInstallID) {
  std::string creator;
  const int iid = ResolveInstallation(AInstallID, creator);
  if (iid <= 0) throw EInstallationNotFoundError(Format(kNotFound, {AInstallID}));
  return iid;
}

// Registers with no channels, no custom fields and no continuation callback.
void TInstallationAPI::AddInstallation(std::string& AInstallID, const std::string& ACreator,
                                       const TInstallationDevice& ADevice) {
  AddInstallation(AInstallID, ACreator, ADevice, {}, {});
}

void TInstallationAPI::AddInstallation(std::string& AInstallID, const std::string& ACreator,
                                       const TInstallationDevice& ADevice, const std::vector<std::string>& AChannels,
                                       const TNameValuePairs& ADetails, const TContinuesCallback& AContinues) {
  // All input is checked before the database is touched.
  CheckDevice(ADevice);
  CheckChannels(AChannels);
  CheckFields(ADetails);
  const int tid = KelvoEntity::RequireTenantKey(*this);  // may use the connection: before the transaction
  // The stripe stays held through every attempt of the transaction.
  std::lock_guard<std::mutex> turn(RegistrationLock(tid, ADevice.DeviceToken));
  // `AddOrUpdate` may overwrite `AInstallID` with the id of the token's registered installation,
  // so the id the caller gave is kept here.
  const std::string drawn = AInstallID;
  InTransaction([&] {
    AInstallID = drawn;  // a repeated attempt starts from the id it was given
    AddOrUpdate(AInstallID, ACreator, ADevice, AChannels, ADetails, tid, AContinues);
  });
}

// Returns true with the registered id when the tenant already knows the token and the callback, if
// there is one, accepts that installation's creator. When the callback refuses, every installation
// of the token in the tenant is deleted, not only the one found first, and the caller then adds a
// fresh row.
bool TInstallationAPI::ContinuesRegistration(const std::string& AToken, int ATID, std::string& AInstallID,
                                             const TContinuesCallback& AContinues) {
  std::string registered;
  if (!FInstallDAO->HasDeviceToken(AToken, ATID, registered)) return false;
  std::string creator;
  // When the registered id no longer resolves, the creator stays empty and the callback is given
  // "".
  ResolveInstallation(registered, creator);
  if (!AContinues || AContinues(creator)) {
    AInstallID = registered;
    return true;
  }
  // The device changes hands: nothing of the old installation may reach the new holder, neither
  // its fields and channels nor its id, and the old holder's id no longer names a device.
  for (const int old : FInstallDAO->GetIIDsByDeviceToken(AToken, ATID))
    RethrowAs<EInstallDAODVError>([&] { return FInstallDAO->DeleteMainDetailSP(old, "DELETEINSTALLATION", "AIID"); });
  return false;
}

void TInstallationAPI::AddOrUpdate(std::string& AInstallID, const std::string& ACreator,
                                   const TInstallationDevice& ADevice, const std::vector<std::string>& AChannels,
                                   const TNameValuePairs& ADetails, int ATID, const TContinuesCallback& AContinues) {
  int iid = 0;
  // True means the token's installation is updated; false means a new row is added under
  // `AInstallID`.
  const bool known_token = ContinuesRegistration(ADevice.DeviceToken, ATID, AInstallID, AContinues);
  if (known_token) {
    // False here means the row vanished between the lookup and the update.
    if (!FInstallDAO->UpdateInstallSP(AInstallID, ACreator, ADevice.DeviceType, ADevice.DeviceToken, iid))
      throw EInstallationNotFoundError(Format(kNotFound, {AInstallID}));
    if (!ADetails.empty()) {
      // The stored fields stay; given names overwrite them, whatever their case.
      TNameValuePairs current;
      FInstallDAO->GetDetail(iid, current);
      // The count check uses the stored fields merged with the given ones, before anything is
      // written.
      KelvoEntity::CheckCustomFieldCount<EInstallationInvalidParameters>(ApplyFieldChanges(current, ADetails).size());
    }
  } else {
    bool added = false;
    // A false result and a unique-key violation both become `EInstallationDuplicateError`.
    try {
      added = FInstallDAO->AddInstallSP(AInstallID, ACreator, ADevice.DeviceType, ADevice.DeviceToken, ATID, iid);
    } catch (const EBaseDAODVIntegrityViolationError&) {
      added = false;  // the id was taken meanwhile; the unique key caught it
    }
    if (!added) throw EInstallationDuplicateError(Format(kDuplicate, {AInstallID}));
  }
  // The fields of a new installation are part of its creation ("updated" appears only after a
  // change); on a known token they are a change.
  if (!ADetails.empty()) FInstallDAO->AddDetailSP(iid, "ADDINSTALLATIONDETAIL", "AIID", ADetails, known_token);
  // Memberships are only added here. Those the installation already has are not removed, unlike in
  // `ReplaceChannels`.
  if (!AChannels.empty()) FInstallDAO->AddChannelsByInstall(iid, ATID, AChannels);
}

void TInstallationAPI::UpdateInstallation(const std::string& AInstallID, TUpdateOptions AOptions,
                                          const TInstallationDevice& ADevice,
                                          const std::vector<std::string>& AChannels,
                                          const TNameValuePairs& ChangeList,
                                          const TAuthorizeCallback& AAuthorizeCallback) {
  const bool device = HasOption(AOptions, TUpdateOption::Device);
  const bool channels = HasOption(AOptions, TUpdateOption::Channels);
  const bool details = HasOption(AOptions, TUpdateOption::Details);
  // With no option set, the call returns without even checking that the installation exists.
  if (!device && !channels && !details) return;
  if (device) CheckDevice(ADevice);
  if (channels) CheckChannels(AChannels);
  if (details) CheckFields(ChangeList);
  const int tid = KelvoEntity::RequireTenantKey(*this);
  std::string creator;
  // The installation is resolved and authorized outside the transaction. Inside it, the lock
  // checks again that the row still exists.
  const int iid = ResolveInstallation(AInstallID, creator);
  if (iid <= 0) throw EInstallationNotFoundError(Format(kNotFound, {AInstallID}));
  Authorize(AAuthorizeCallback, creator);
  InTransaction([&] {
    // The lock comes first: what is read below is what the previous writer left.
    if (!FInstallDAO->LockInstallation(iid)) throw EInstallationNotFoundError(Format(kNotFound, {AInstallID}));
    if (details) StoreChanges(iid, ChangeList);
    // A device change is written only when both the type and the token are non-empty. Otherwise
    // the device option changes nothing.
    if (device && !ADevice.DeviceType.empty() && !ADevice.DeviceToken.empty())
      FInstallDAO->UpdateDeviceData(iid, ADevice.DeviceType, ADevice.DeviceToken);
    if (channels) ReplaceChannels(iid, tid, AChannels);
  });
}

// Reads the stored fields, computes the result of the change and checks its count before writing
// anything. Names given with an empty value are deleted one by one, and then the resulting fields
// are written.
void TInstallationAPI::StoreChanges(int AIID, const TNameValuePairs& ChangeList) {
  TNameValuePairs current;
  FInstallDAO->GetDetail(AIID, current);
  const TNameValuePairs fields = FieldsAfterUpdate(current, ChangeList);
  KelvoEntity::CheckCustomFieldCount<EInstallationInvalidParameters>(fields.size());
  // When nothing is stored, there is nothing to delete.
  if (!current.empty())
    for (const auto& [name, value] : ChangeList)
      if (value.empty()) FInstallDAO->DeleteDetailSP(AIID, name, "DELETEINSTALLATIONDETAIL", "AIID", "ATNAME");
  if (!fields.empty()) FInstallDAO->AddDetailSP(AIID, "ADDINSTALLATIONDETAIL", "AIID", fields);
}

// Replaces all memberships. An empty list leaves the installation in no channel, and named
// channels that are missing are created.
void TInstallationAPI::ReplaceChannels(int AIID, int ATID, const std::vector<std::string>& AChannels) {
  std::vector<std::string> stored;
  FInstallDAO->GetChannels(AIID, stored);
  // The stored names are read only to skip the delete when the installation is in no channel.
  if (!stored.empty()) FInstallDAO->DeleteChannelInstallAssociations(AIID);
  if (!AChannels.empty()) FInstallDAO->AddChannelsByInstall(AIID, ATID, AChannels);
}

// Returns false without error when the id is not found in the tenant. Authorization happens once,
// before the transaction.
bool TInstallationAPI::DeleteInstallation(const std::string& AInstallID,
                                          const TAuthorizeCallback& AAuthorizeCallback) {
  std::string creator;
  const int iid = ResolveInstallation(AInstallID, creator);
  if (iid <= 0) return false;
  Authorize(AAuthorizeCallback, creator);
  bool deleted = false;
  InTransaction([&] {
    // Assigned on every attempt, so the value reported comes from the attempt that committed.
    deleted = RethrowAs<EInstallDAODVError>(
        [&] { return FInstallDAO->DeleteMainDetailSP(iid, "DELETEINSTALLATION", "AIID"); });
  });
  return deleted;
}

// Returns how many installations with that token were deleted in the tenant, or 0 when there is no
// tenant.
int TInstallationAPI::DeleteInstallationsByToken(const std::string& ADeviceToken) {
  if (GetTID() <= 0) return 0;
  int removed = 0;
  InTransaction([&] {
    // Reset at the start of each attempt so that a retry does not count a deletion twice.
    removed = 0;
    for (const int iid : FInstallDAO->GetIIDsByDeviceToken(ADeviceToken, GetTID()))
      if (RethrowAs<EInstallDAODVError>(
              [&] { return FInstallDAO->DeleteMainDetailSP(iid, "DELETEINSTALLATION", "AIID"); }))
        ++removed;
  });
  return removed;
}

void TInstallationAPI::ReadInstallation(TDataSet& ADataSet, TInstallationInfo& AInfo) {
  // Reads the data set's current row. Engine errors become `EInstallDAODVError`, and null times
  // become a default `TDBTimestamp`.
  DAOGuard(kInstallDAOError, [&] {
    AInfo.IID = static_cast<int>(ADataSet.AsInteger("IID"));
    AInfo.InstallationID = ADataSet.AsString("INSTALLID");
    AInfo.Device.DeviceType = ADataSet.AsString("DEVICETYPE");
    AInfo.Device.DeviceToken = ADataSet.AsString("DEVICETOKEN");
    AInfo.Created = ADataSet.IsNull("CREATED") ? TDBTimestamp{} : ADataSet.AsDateTime("CREATED");
    AInfo.LastModified = ADataSet.IsNull("LASTMODIFIED") ? TDBTimestamp{} : ADataSet.AsDateTime("LASTMODIFIED");
    AInfo.Creator = ADataSet.AsString("CREATOR");
    AInfo.TID = static_cast<int32_t>(ADataSet.AsInteger("TID"));
  });
}

// Reads rows up to the end of the data set, then fetches the custom fields of all of them in one
// `GetDetails` call. Installations with no fields keep empty `Details`, and `Channels` is not
// filled.
void TInstallationAPI::ReadPage(TDataSet& ADataSet, std::vector<TInstallationInfo>& AList) {
  std::vector<int> ids;
  for (; !ADataSet.Eof(); ADataSet.Next()) {
    TInstallationInfo info;
    ReadInstallation(ADataSet, info);
    ids.push_back(info.IID);
    AList.push_back(std::move(info));
  }
  auto details = FInstallDAO->GetDetails(ids);
  for (auto& info : AList)
    if (auto it = details.find(info.IID); it != details.end()) info.Details = std::move(it->second);
}

// The field is skipped when `ListedValue` gives no value. A non-zero `kPageLongValue` marks the
// value as a long one.
void TInstallationAPI::AddListedField(int AIID, std::vector<TDBScalar>& ARow, TNameValuePairs& AFields) {
  using TColumn = TInstallDAO::TPageColumn;
  std::string name = TakeText(ARow[TColumn::kPageName]);
  if (auto value = FInstallDAO->ListedValue(AIID, name, TakeText(ARow[TColumn::kPageValue]),
                                            DBScalarToInt64(ARow[TColumn::kPageLongValue]) != 0))
    AFields.emplace_back(std::move(name), std::move(*value));
}

// The first row of an IID creates its record, and the later rows of that IID only add a field or a
// membership. `memberships[i]` belongs to `AList[i]`, and `index` finds that position from an IID.
void TInstallationAPI::ReadPageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                           int ALeadingColumns, std::vector<TInstallationInfo>& AList) {
  using TColumn = TInstallDAO::TPageColumn;
  auto ds = FInstallDAO->GetPageWithDetails(APageSQL, AParams, ALeadingColumns);
  // Channels in the order of their keys (the order in which they were made), fields by name.
  std::vector<std::vector<int>> memberships;
  std::vector<int> channels;
  std::map<int, size_t> index;  // IID -> position in AList
  DAOGuard(kInstallDAOError, [&] {
    for (auto& row : ds->RowsToTake()) {
      const int iid = static_cast<int>(DBScalarToInt64(row[TColumn::kPageIID]));
      // When the IID has been seen before, `at` points to its existing position and `added` is
      // false.
      auto [at, added] = index.emplace(iid, AList.size());
      if (added) {
        TInstallationInfo& info = AList.emplace_back();
        info.IID = iid;
        info.InstallationID = TakeText(row[TColumn::kPageInstallID]);
        info.Device.DeviceType = TakeText(row[TColumn::kPageDeviceType]);
        info.Device.DeviceToken = TakeText(row[TColumn::kPageDeviceToken]);
        const auto& created = row[TColumn::kPageCreated];
        const auto& modified = row[TColumn::kPageLastModified];
        info.Created = std::holds_alternative<TDBNull>(created) ? TDBTimestamp{} : DBScalarToTimestamp(created);
        info.LastModified = std::holds_alternative<TDBNull>(modified) ? TDBTimestamp{} : DBScalarToTimestamp(modified);
        info.Creator = TakeText(row[TColumn::kPageCreator]);
        info.TID = static_cast<int32_t>(DBScalarToInt64(row[TColumn::kPageTID]));
        // Keeps `memberships` the same length as `AList`.
        memberships.emplace_back();
      }
      const auto& kind = row[TColumn::kPageKind];
      // A null kind is the single row of an installation that has no fields and no channels.
      if (std::holds_alternative<TDBNull>(kind)) continue;
      if (DBScalarToInt64(kind) == TInstallDAO::kPageField)
        AddListedField(iid, row, AList[at->second].Details);
      else
        memberships[at->second].push_back(static_cast<int>(DBScalarToInt64(row[TColumn::kPageChannelID])));
    }
  });
  // All channel keys are gathered so that their names are read in one query, and the query is
  // skipped when there are none.
  for (const auto& list : memberships) channels.insert(channels.end(), list.begin(), list.end());
  const auto names = channels.empty() ? std::map<int, std::string>{} : FInstallDAO->GetChannelNames(channels);
  for (size_t i = 0; i < AList.size(); ++i) {
    SortByName(AList[i].Details);
    auto& list = memberships[i];
    std::sort(list.begin(), list.end());
    AList[i].Channels.reserve(list.size());
    for (const int id : list) {
      const auto name = names.find(id);
      // A key with no name, such as a channel deleted in the meantime, gives an empty name so that
      // the count of memberships stays the same.
      AList[i].Channels.push_back(name == names.end() ? std::string() : name->second);
    }
  }
}

// An id longer than its column cannot match, so no query is made. No leading columns are passed
// because the statement does not sort on extra columns.
bool TInstallationAPI::GetInstallation(const std::string& AInstallID, TInstallationInfo& AInstallationInfo) {
  // Found only in the caller's tenant.
  if (GetTID() <= 0 || !FitsColumn(AInstallID, TInstallDAO::kInstallIdLength)) return false;
  std::vector<TInstallationInfo> list;
  ReadPageWithDetails(TInstallDAO::InstallationByIdSQL(),
                      {{"installid", TDBScalar(AInstallID)}, {"tid", TDBScalar(GetTID())}}, 0, list);
  if (list.empty()) return false;
  AInstallationInfo = std::move(list.front());
  return true;
}

bool TInstallationAPI::GetInstallations(std::vector<TInstallationInfo>& InstallationList) {
  return GetInstallations(nullptr, InstallationList);
}

// The number of leading sort columns returned by `BuildQuerySQL` is passed on so that the row
// folding skips them.
bool TInstallationAPI::GetInstallations(const TQuery* QueryArgs, std::vector<TInstallationInfo>& InstallationList) {
  InstallationList.clear();
  // Without a tenant the statement would have no tenant condition: every tenant's devices.
  if (GetTID() <= 0) return false;
  std::string sql;
  TDBParams params;
  const int leading = BuildQuerySQL(QueryArgs, TInstallDAO::InstallEntityParams(), StaticFieldList(), {},
                                    TQueryWriterKind::Standard, sql, params);
  ReadPageWithDetails(sql, params, leading, InstallationList);
  return !InstallationList.empty();
}

// Takes one of three paths. Without channels it runs the plain query. Without a query it takes the
// union of the channels' members. With both it runs the query and keeps only installations in at
// least one of the named channels.
bool TInstallationAPI::GetInstallations(const TQuery* QueryArgs, const std::vector<std::string>& AChannels,
                                        std::vector<TInstallationInfo>& InstallationList) {
  InstallationList.clear();
  if (AChannels.empty()) return GetInstallations(QueryArgs, InstallationList);
  if (!QueryArgs) {
    std::map<std::string, TInstallationInfo> members;  // an installation in several channels is listed once
    for (const auto& name : AChannels) {
      std::vector<TInstallationInfo> list;
      GetInstallationsByChannel(name, list);
      // `emplace` keeps the first copy of an installation, so the result is ordered by public id.
      for (auto& info : list) members.emplace(info.InstallationID, std::move(info));
    }
    for (auto& [id, info] : members) InstallationList.push_back(std::move(info));
    return !InstallationList.empty();
  }
  std::vector<TInstallationInfo> found;
  GetInstallations(QueryArgs, found);
  // Names are compared exactly as they are stored. An unknown name matches nobody.
  const std::set<std::string> wanted(AChannels.begin(), AChannels.end());
  for (auto& info : found) {
    const bool member = std::any_of(info.Channels.begin(), info.Channels.end(),
                                    [&](const std::string& name) { return wanted.count(name) > 0; });
    if (member) InstallationList.push_back(std::move(info));
  }
  return !InstallationList.empty();
}

bool TInstallationAPI::GetInstallationsByChannel(int AChannelID, std::vector<TInstallationInfo>& InstallationList) {
  InstallationList.clear();
  // The members are read whatever their tenant and filtered afterwards. `Channels` is not filled
  // on this path.
  auto ds = FInstallDAO->GetInstallationsByChannel(AChannelID);
  ReadPage(*ds, InstallationList);
  // A channel key of another tenant names nobody of this one.
  std::erase_if(InstallationList, [&](const TInstallationInfo& info) { return info.TID != GetTID(); });
  return !InstallationList.empty();
}

bool TInstallationAPI::GetInstallationsByChannel(const std::string& AChannelName,
                                                 std::vector<TInstallationInfo>& InstallationList) {
  InstallationList.clear();
  int channel = 0;
  // An unknown channel name returns false.
  if (GetTID() <= 0 || !FInstallDAO->GetIDFromChannelName(AChannelName, GetTID(), channel)) return false;
  return GetInstallationsByChannel(channel, InstallationList);
}

// Unknown names are dropped silently. Order and duplicates are kept.
std::vector<int> TInstallationAPI::ChannelIDs(const std::vector<std::string>& AChannels) {
  std::vector<int> ids;
  for (const auto& name : AChannels) {
    int id = 0;
    if (FInstallDAO->GetIDFromChannelName(name, GetTID(), id)) ids.push_back(id);
  }
  return ids;
}

std::vector<TInstallationTarget> TInstallationAPI::GetTargets(const TQuery* QueryArgs,
                                                              const std::vector<std::string>& AChannels) {
  if (GetTID() <= 0) return {};
  std::vector<TInstallationTarget> targets;
  // Channels without a query are read directly by the DAO, with each installation appearing once.
  if (!QueryArgs && !AChannels.empty()) return FInstallDAO->GetTargetsByChannels(GetTID(), ChannelIDs(AChannels));
  std::string sql;
  TDBParams params;
  BuildQuerySQL(QueryArgs, TInstallDAO::InstallEntityParams(), StaticFieldList(), {}, TQueryWriterKind::Standard, sql,
                params);
  // Only what delivery needs crosses to the server: a push may select a great many rows.
  targets = FInstallDAO->GetTargets("select IID, INSTALLID, DEVICETYPE, DEVICETOKEN from (" + sql + ")", params);
  if (AChannels.empty()) return targets;
  // Both: the query's installations that are members of any of the channels.
  std::set<int> members;
  for (const auto& member : FInstallDAO->GetTargetsByChannels(GetTID(), ChannelIDs(AChannels)))
    members.insert(member.IID);
  std::erase_if(targets, [&](const TInstallationTarget& target) { return members.count(target.IID) == 0; });
  return targets;
}

// Channel names are returned in the order of `GetChannelsOfTenant`, which is by name.
bool TInstallationAPI::GetChannels(std::vector<std::string>& ChannelList) {
  ChannelList.clear();
  if (GetTID() <= 0) return false;
  for (auto& [name, id] : FInstallDAO->GetChannelsOfTenant(GetTID())) ChannelList.push_back(std::move(name));
  return !ChannelList.empty();
}

bool TInstallationAPI::GetChannels(std::vector<std::pair<std::string, int>>& ChannelIndex) {
  ChannelIndex.clear();
  if (GetTID() > 0) ChannelIndex = FInstallDAO->GetChannelsOfTenant(GetTID());
  return !ChannelIndex.empty();
}

// Gives the id of the channel of that name, creating the channel when it is missing.
void TInstallationAPI::AddChannel(const std::string& AChannelName, int& AChannelID) {
  CheckChannels({AChannelName});
  const int tid = KelvoEntity::RequireTenantKey(*this);
  InTransaction([&] { FInstallDAO->AddChannelSP(AChannelName, tid, AChannelID); });
}

void TInstallationAPI::AddInstallationToChannel(const std::string& AInstallID, const std::string& AChannelName) {
  AddInstallationToChannels(AInstallID, {AChannelName});
}

// Named channels that are missing are created. Without a tenant, `RequireTenantKey` runs before
// any lookup.
void TInstallationAPI::AddInstallationToChannels(const std::string& AInstallID,
                                                 const std::vector<std::string>& AChannels) {
  CheckChannels(AChannels);
  const int tid = KelvoEntity::RequireTenantKey(*this);
  const int iid = RequireInstallation(AInstallID);
  InTransaction([&] { FInstallDAO->AddChannelsByInstall(iid, tid, AChannels); });
}

// The installation is looked up first. The channel must then be one of this tenant's, which also
// refuses every key when there is no tenant.
void TInstallationAPI::AddChannelInstallation(int AChannelID, const std::string& AInstallID) {
  const int iid = RequireInstallation(AInstallID);
  std::vector<std::pair<std::string, int>> channels;
  GetChannels(channels);
  const bool ours = std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.second == AChannelID; });
  // Linking a device to another tenant's channel would make it a target of that tenant's pushes.
  if (!ours) throw EInstallationInvalidParameters(Format(kInvalidParameters, {"Unknown channel"}));
  InTransaction([&] { FInstallDAO->AddInstallationToChannel(iid, AChannelID); });
}

void TInstallationAPI::ClearChannelInstallAssociations(const std::string& AInstallID) {
  const int iid = RequireInstallation(AInstallID);
  InTransaction([&] { FInstallDAO->DeleteChannelInstallAssociations(iid); });
}

// Unknown names are dropped before the deletion.
void TInstallationAPI::DeleteChannels(const std::vector<std::string>& ChannelNames) {
  DeleteChannels(ChannelIDs(ChannelNames));
}

// The tenant's channels are read before the transaction. Keys that are not among them are ignored
// silently.
void TInstallationAPI::DeleteChannels(const std::vector<int>& ChannelIDs) {
  std::vector<std::pair<std::string, int>> channels;
  GetChannels(channels);
  InTransaction([&] {
    for (const int id : ChannelIDs)
      if (std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.second == id; }))
        FInstallDAO->DeleteChannel(id);
  });
}

bool TInstallationAPI::GetDetailKeys(std::vector<std::string>& DetailKeys) {
  DetailKeys.clear();
  // Returns false with no tenant, without a query.
  return GetTID() > 0 && FInstallDAO->GetDetailKeysOfTenant(GetTID(), DetailKeys);
}

int TInstallationAPI::GetTotalInstallations() {
  return GetTID() > 0 ? RethrowAs<EInstallDAODVError>([&] { return FInstallDAO->GetTotalMain(GetTID()); }) : 0;
}

// The same statement as a listing, built with the `Count` writer, and 0 when there is no tenant.
int TInstallationAPI::GetTotalFiltered(const TQuery* AQuery) {
  if (GetTID() <= 0) return 0;
  std::string sql;
  TDBParams params;
  BuildQuerySQL(AQuery, TInstallDAO::InstallEntityParams(), StaticFieldList(), {}, TQueryWriterKind::Count, sql,
                params);
  return RethrowAs<EInstallDAODVError>([&] { return FInstallDAO->GetTotalFiltered(sql, params); });
}
