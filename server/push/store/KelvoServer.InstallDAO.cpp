/*
 * Stores installations, channels and the memberships between them for push. Each operation runs
 * inside DAOGuard, or inside RethrowAs for queries built on the shared detail and paging helpers,
 * so database failures surface as this DAO's own errors. Additions and updates call stored
 * procedures and take a returned id above zero as success. Lookups first test each text against
 * its column length with FitsColumn and answer false or empty without a query when it fails.
 * Delivery targets are read in compact rows, with duplicates removed by IID when several channels
 * are asked for.
 */
#include "push/store/KelvoServer.InstallDAO.h"

#include <algorithm>
#include <set>

namespace {

// Int passes the value as a 32-bit parameter, and NullTime passes a database null as a timestamp
// parameter.
TDBScalar Int(int value) { return TDBScalar(static_cast<int32_t>(value)); }
TDBScalar NullTime() { return TDBScalar(TDBNull{}); }

// A tenant id that fails FitsColumn against this length makes the lookup answer false without
// querying.
constexpr size_t kTenantIdLength = 100;

// The query must select IID, INSTALLID, DEVICETYPE and DEVICETOKEN; they fill the target in that
// order.
TInstallationTarget ReadTarget(TDataSet& ADataSet) {
  return {static_cast<int>(ADataSet.AsInteger("IID")), ADataSet.AsString("INSTALLID"),
          ADataSet.AsString("DEVICETYPE"), ADataSet.AsString("DEVICETOKEN")};
}

}  // namespace

// ADDINSTALLATION returns the new IID, and only a value above zero counts as success. This
// overload passes null creation and modification times, and IID is written even when the result is
// zero or negative.
bool TInstallDAO::AddInstallSP(const std::string& AInstallID, const std::string& ACreator,
                               const std::string& ADeviceType, const std::string& ADeviceToken, int ATID, int& IID) {
  return DAOGuard(kInstallDAOError, [&] {
    IID = static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "ADDINSTALLATION", {{"AINSTALLID", TDBScalar(AInstallID)},
                            {"ADEVICETYPE", TDBScalar(ADeviceType)},
                            {"ADEVICETOKEN", TDBScalar(ADeviceToken)},
                            {"ACREATOR", TDBScalar(ACreator)},
                            {"ATID", Int(ATID)},
                            {"ACREATED", NullTime()},
                            {"ALASTMODIFIED", NullTime()}})));
    return IID > 0;
  });
}

// This overload is the same, except that the creation and modification times are passed
// explicitly.
bool TInstallDAO::AddInstallSP(const std::string& AInstallID, const std::string& ACreator,
                               const std::string& ADeviceType, const std::string& ADeviceToken, int ATID,
                               const TDBTimestamp& ACreated, const TDBTimestamp& ALastModified, int& IID) {
  return DAOGuard(kInstallDAOError, [&] {
    IID = static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "ADDINSTALLATION", {{"AINSTALLID", TDBScalar(AInstallID)},
                            {"ADEVICETYPE", TDBScalar(ADeviceType)},
                            {"ADEVICETOKEN", TDBScalar(ADeviceToken)},
                            {"ACREATOR", TDBScalar(ACreator)},
                            {"ATID", Int(ATID)},
                            {"ACREATED", TDBScalar(ACreated)},
                            {"ALASTMODIFIED", TDBScalar(ALastModified)}})));
    return IID > 0;
  });
}

// UPDATEINSTALLATION returns the affected IID, which is written to IID; only a value above zero
// counts as success.
bool TInstallDAO::UpdateInstallSP(const std::string& AInstallID, const std::string& ACreator,
                                  const std::string& ADeviceType, const std::string& ADeviceToken, int& IID) {
  return DAOGuard(kInstallDAOError, [&] {
    IID = static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "UPDATEINSTALLATION", {{"AINSTALLID", TDBScalar(AInstallID)},
                               {"ADEVICETYPE", TDBScalar(ADeviceType)},
                               {"ADEVICETOKEN", TDBScalar(ADeviceToken)},
                               {"ACREATOR", TDBScalar(ACreator)}})));
    return IID > 0;
  });
}

// The row is matched by IID alone, and the number of rows changed is not checked, so an unknown
// AIID changes nothing and raises nothing.
void TInstallDAO::UpdateDeviceData(int AIID, const std::string& ADeviceType, const std::string& ADeviceToken) {
  DAOGuard(kInstallDAOError, [&] {
    Conn().Execute("update INSTALLATION set DEVICETYPE = :dtype, DEVICETOKEN = :dtoken where IID = :id",
                   {{"dtype", TDBScalar(ADeviceType)}, {"dtoken", TDBScalar(ADeviceToken)}, {"id", Int(AIID)}});
  });
}

void TInstallDAO::AddChannelSP(const std::string& AChannelName, int ATID, int& AChannelID) {
  DAOGuard(kInstallDAOError, [&] {
    // Whatever ADDCHANNEL returns is stored unchecked in AChannelID.
    AChannelID = static_cast<int>(DBScalarToInt64(
        Conn().ExecProcFunction("ADDCHANNEL", {{"ACHANNELNAME", TDBScalar(AChannelName)}, {"ATID", Int(ATID)}})));
  });
}

void TInstallDAO::AddChannelsByInstall(int AIID, int ATID, const std::vector<std::string>& AChannelList) {
  DAOGuard(kInstallDAOError, [&] {
    // One procedure call is made per name, in list order, so an empty list makes no call. All
    // calls share one guard, so an error skips the names that follow.
    for (const auto& name : AChannelList)
      Conn().ExecProc("ADDCHANNELBYINSTALL",
                      {{"ACHANNELNAME", TDBScalar(name)}, {"AIID", Int(AIID)}, {"ATID", Int(ATID)}});
  });
}

void TInstallDAO::AddInstallationToChannel(int AIID, int AChannelID) {
  DAOGuard(kInstallDAOError, [&] {
    Conn().ExecProc("ADDCHANNELINSTALLATION", {{"ACHANNELID", Int(AChannelID)}, {"AIID", Int(AIID)}});
  });
}

void TInstallDAO::DeleteChannelInstallAssociations(int AIID) {
  // Only the installation's memberships are removed; the channels themselves remain.
  DAOGuard(kInstallDAOError,
           [&] { Conn().Execute("delete from CHANNELINSTALLATION where IID = :iid", {{"iid", Int(AIID)}}); });
}

void TInstallDAO::DeleteChannel(int AChannelID) {
  DAOGuard(kInstallDAOError, [&] { Conn().ExecProc("DELETECHANNEL", {{"ACHANNELID", Int(AChannelID)}}); });
}

bool TInstallDAO::GetChannels(int AIID, std::vector<std::string>& AChannelList) {
  // The list is cleared first, so a failed or empty lookup leaves it empty; the call returns true
  // only when at least one channel was found.
  AChannelList.clear();
  return DAOGuard(kInstallDAOError, [&] {
    auto ds = Conn().Query(
        "select CHANNELNAME from CHANNEL join CHANNELINSTALLATION on CHANNEL.CHANNELID = "
        "CHANNELINSTALLATION.CHANNELID where IID = :id",
        {{"id", Int(AIID)}});
    for (; !ds->Eof(); ds->Next()) AChannelList.push_back(ds->AsString("CHANNELNAME"));
    return !AChannelList.empty();
  });
}

std::map<int, std::string> TInstallDAO::GetChannelNames(const std::vector<int>& AChannelIDs) {
  std::map<int, std::string> names;
  DAOGuard(kInstallDAOError, [&] {
    ReadRowsOfKeys(Conn(), "select CHANNELID, CHANNELNAME from CHANNEL", "CHANNELID", AChannelIDs,
                   [&](int id, std::vector<TDBScalar>& values) { names[id] = TakeText(values[1]); });
  });
  return names;
}

std::vector<std::pair<std::string, int>> TInstallDAO::GetChannelsOfTenant(int ATID) {
  return DAOGuard(kInstallDAOError, [&] {
    // The pairs come back sorted by channel name.
    auto ds = Conn().Query("select CHANNELNAME, CHANNELID from CHANNEL where TID = :tid order by CHANNELNAME",
                           {{"tid", Int(ATID)}});
    std::vector<std::pair<std::string, int>> channels;
    for (; !ds->Eof(); ds->Next())
      channels.emplace_back(ds->AsString("CHANNELNAME"), static_cast<int>(ds->AsInteger("CHANNELID")));
    return channels;
  });
}

std::unique_ptr<TDataSet> TInstallDAO::GetInstallationsByChannel(int AChannelID) {
  return DAOGuard(kInstallDAOError, [&] {
    // The caller owns the returned data set, which holds the full INSTALLATION rows of the
    // channel's members.
    return Conn().Query(
        "select INSTALLATION.* from INSTALLATION join CHANNELINSTALLATION on INSTALLATION.IID = "
        "CHANNELINSTALLATION.IID where CHANNELID = :ch_id",
        {{"ch_id", Int(AChannelID)}});
  });
}

bool TInstallDAO::GetIIDFromInstallationID(const std::string& AInstallID, const std::string& ATenantId, int& AIID) {
  std::string creator;
  // This overload discards the creator.
  return GetIIDFromInstallationID(AInstallID, ATenantId, AIID, creator);
}

bool TInstallDAO::GetIIDFromInstallationID(const std::string& AInstallID, const std::string& ATenantId, int& AIID,
                                           std::string& ACreator) {
  // The outputs are reset first, so every false result leaves AIID at 0 and ACreator empty.
  AIID = 0;
  ACreator.clear();
  if (!FitsColumn(AInstallID, kInstallIdLength) || !FitsColumn(ATenantId, kTenantIdLength)) return false;
  return DAOGuard(kInstallDAOError, [&] {
    auto ds = Conn().Query(
        "select INSTALLATION.IID, INSTALLATION.CREATOR From INSTALLATION Inner Join Tenants On "
        "Tenants.TID=INSTALLATION.TID where INSTALLID = :installid And Tenants.TenantId=:tenantid",
        {{"installid", TDBScalar(AInstallID)}, {"tenantid", TDBScalar(ATenantId)}});
    // No matching installation for the tenant gives false.
    if (ds->Eof()) return false;
    AIID = static_cast<int>(ds->AsInteger("IID"));
    ACreator = ds->AsString("CREATOR");
    return true;
  });
}

bool TInstallDAO::GetIDFromChannelName(const std::string& AChannelName, int ATID, int& AChannelID) {
  // Unlike the installation lookup, a false result leaves AChannelID as it was.
  if (!FitsColumn(AChannelName, kChannelNameLength)) return false;
  return DAOGuard(kInstallDAOError, [&] {
    auto ds = Conn().Query("select CHANNELID from CHANNEL where CHANNELNAME = :ch_name And TID = :tid",
                           {{"ch_name", TDBScalar(AChannelName)}, {"tid", Int(ATID)}});
    if (ds->Eof()) return false;
    AChannelID = static_cast<int>(ds->AsInteger("CHANNELID"));
    return true;
  });
}

bool TInstallDAO::HasDeviceToken(const std::string& ADeviceToken, int ATID, std::string& AInstallID) {
  if (!FitsColumn(ADeviceToken, kDeviceTokenLength)) return false;
  return DAOGuard(kInstallDAOError, [&] {
    // The oldest registration answers for the token: rows stored twice before registrations
    // were serialised keep resolving to the same installation.
    auto ds = Conn().Query(
        "select INSTALLID from INSTALLATION where DEVICETOKEN = :token And TID = :tid order by IID rows 1",
        {{"token", TDBScalar(ADeviceToken)}, {"tid", Int(ATID)}});
    if (ds->Eof()) return false;
    AInstallID = ds->AsString("INSTALLID");
    return true;
  });
}

std::vector<int> TInstallDAO::GetIIDsByDeviceToken(const std::string& ADeviceToken, int ATID) {
  if (!FitsColumn(ADeviceToken, kDeviceTokenLength)) return {};
  return DAOGuard(kInstallDAOError, [&] {
    // Every installation of the tenant with this token is returned, in no stated order; a token
    // stored twice gives two ids.
    auto ds = Conn().Query("select IID from INSTALLATION where DEVICETOKEN = :token and TID = :tid",
                           {{"token", TDBScalar(ADeviceToken)}, {"tid", Int(ATID)}});
    std::vector<int> ids;
    for (; !ds->Eof(); ds->Next()) ids.push_back(static_cast<int>(ds->AsInteger("IID")));
    return ids;
  });
}

bool TInstallDAO::LockInstallation(int AIID) {
  return DAOGuard(kInstallDAOError, [&] {
    // "with lock" locks the installation's row until the current transaction ends; an unknown IID
    // gives false.
    auto ds = Conn().Query("select IID from INSTALLATION where IID = :iid with lock", {{"iid", Int(AIID)}});
    return !ds->Eof();
  });
}

std::map<int, TNameValuePairs> TInstallDAO::GetDetails(const std::vector<int>& AIIDs) {
  // Errors from the shared detail reader are raised again as EInstallDAODVError.
  return RethrowAs<EInstallDAODVError>([&] { return TCommonDAO::GetDetails(AIIDs); });
}

const std::string& TInstallDAO::InstallationByIdSQL() {
  // The text is built once; callers must bind :installid and :tid.
  static const std::string sql =
      "select IID, INSTALLID, DEVICETYPE, DEVICETOKEN, CREATED, LASTMODIFIED, CREATOR, TID from INSTALLATION "
      "where INSTALLID = :installid and TID = :tid";
  return sql;
}

std::unique_ptr<TDataSet> TInstallDAO::GetPageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                                          int ALeadingColumns) {
  // The page is the outer stream of a left join, so the engine reads it once, in its order, and
  // probes each row's fields and memberships by their IID indexes: no other installation's rows
  // are read, and fields and channels come as a union instead of their product. Channel names
  // are read once per channel afterwards (`GetChannelNames`), not once per membership.
  static const std::vector<std::string> columns = {"IID",     "INSTALLID",    "DEVICETYPE", "DEVICETOKEN",
                                                   "CREATED", "LASTMODIFIED", "CREATOR",    "TID"};
  // Each output row is one page row joined with at most one field or one channel, and KIND says
  // which. Field rows carry NAME and the value columns with a null CHANNELID; channel rows carry
  // CHANNELID with nulls and a 0 for the values. An installation with 2 fields and 3 channels
  // gives 5 rows, not 6. One with neither gives a single row whose X columns are null.
  const std::string sql =
      "select P.IID, P.INSTALLID, P.DEVICETYPE, P.DEVICETOKEN, P.CREATED, P.LASTMODIFIED, P.CREATOR, P.TID, "
      "X.KIND, X.NAME, X.TVALUE, X.LONGVALUE, X.CHANNELID from " + NamedPage(APageSQL, ALeadingColumns, columns) +
      " left join (select IID, " + std::to_string(kPageField) + " KIND, TNAME NAME, " +
      ListedValueColumns("TVALUE") + ", cast(null as integer) CHANNELID from INSTALLATIONDETAIL union all "
      "select IID, " + std::to_string(kPageChannel) + ", null, null, 0, CHANNELID from CHANNELINSTALLATION"
      ") X on X.IID = P.IID";
  return RethrowAs<EInstallDAODVError>([&] { return GetAll(sql, AParams); });
}

std::vector<TInstallationTarget> TInstallDAO::GetTargets(const std::string& ASQL, const TDBParams& AParams) {
  // Running the query raises EInstallDAODVError, while reading its rows goes through DAOGuard.
  // ASQL must select the four columns that ReadTarget reads.
  auto ds = RethrowAs<EInstallDAODVError>([&] { return GetAll(ASQL, AParams); });
  return DAOGuard(kInstallDAOError, [&] {
    std::vector<TInstallationTarget> targets;
    targets.reserve(ds->RecordCount());
    for (; !ds->Eof(); ds->Next()) targets.push_back(ReadTarget(*ds));
    return targets;
  });
}

std::vector<TInstallationTarget> TInstallDAO::GetTargetsByChannels(int ATID, const std::vector<int>& AChannelIDs) {
  // Read from the memberships (their key starts with the channel) rather than from the
  // tenant's installations: a channel is usually a small part of the tenant.
  static const std::string sql =
      "select INSTALLATION.IID, INSTALLID, DEVICETYPE, DEVICETOKEN from CHANNELINSTALLATION join INSTALLATION on "
      "INSTALLATION.IID = CHANNELINSTALLATION.IID where INSTALLATION.TID = :tid and " +
      KeyChunkCondition("CHANNELINSTALLATION.CHANNELID");
  std::vector<TInstallationTarget> targets;
  std::set<int> seen;
  DAOGuard(kInstallDAOError, [&] {
    // The tenant id is appended to each chunk's parameters, and one query is made per chunk.
    ForEachKeyChunk(AChannelIDs, [&](TDBParams params) {
      params.emplace_back("tid", Int(ATID));
      auto ds = Conn().Query(sql, params);
      for (; !ds->Eof(); ds->Next())
        if (seen.insert(static_cast<int>(ds->AsInteger("IID"))).second) targets.push_back(ReadTarget(*ds));
    });
  });
  return targets;
}
