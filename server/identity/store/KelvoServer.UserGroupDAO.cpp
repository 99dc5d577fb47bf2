/*
 * Holds the SQL behind group storage: writes go through stored procedures, and reads are
 * parameterized queries over GROUPS, USERGROUP, USERS and TENANTS. Most statements run on Conn()
 * inside DAOGuard with kUserGroupDAOError. No method here begins or commits a transaction, so the
 * caller's transaction, including the row lock from LockGroup, covers every call. Several methods
 * check a name or id against its column width first and return an empty result without any query
 * when it cannot fit.
 */
#include "identity/store/KelvoServer.UserGroupDAO.h"

namespace {

// Parameters are bound as 32-bit integers; the int is narrowed with static_cast.
TDBScalar Int(int value) { return TDBScalar(static_cast<int32_t>(value)); }

// Column widths of the schema; a longer value matches no row.
constexpr size_t kGroupNameLength = 255;
constexpr size_t kUserIdLength = 50;
constexpr size_t kTenantIdLength = 100;

}  // namespace

// ADDGROUP returns the new key; a key of 0 or less means nothing was added. This overload passes
// null for both timestamps.
bool TUserGroupDAO::AddGroupSP(const std::string& AGroupName, const std::string& ACreator, int ATID, int& AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    AGroupID = static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "ADDGROUP", {{"AGROUPNAME", TDBScalar(AGroupName)},
                     {"ACREATOR", TDBScalar(ACreator)},
                     {"ATID", Int(ATID)},
                     {"ACREATED", TDBScalar(TDBNull{})},
                     {"ALASTMODIFIED", TDBScalar(TDBNull{})}})));
    return AGroupID > 0;
  });
}

// Same procedure, with CREATED and LASTMODIFIED given by the caller.
bool TUserGroupDAO::AddGroupSP(const std::string& AGroupName, const std::string& ACreator, int ATID,
                               const TDBTimestamp& ACreated, const TDBTimestamp& ALastModified, int& AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    AGroupID = static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "ADDGROUP", {{"AGROUPNAME", TDBScalar(AGroupName)},
                     {"ACREATOR", TDBScalar(ACreator)},
                     {"ATID", Int(ATID)},
                     {"ACREATED", TDBScalar(ACreated)},
                     {"ALASTMODIFIED", TDBScalar(ALastModified)}})));
    return AGroupID > 0;
  });
}

// One ADDGROUPDETAIL call per pair, in ADetails' order. A failure midway leaves the earlier rows
// for the caller's transaction to undo.
void TUserGroupDAO::AddGroupDetailSP(int AGroupID, const TNameValuePairs& ADetails, bool AUpdateTime) {
  DAOGuard(kUserGroupDAOError, [&] {
    for (const auto& [name, value] : ADetails)
      Conn().ExecProc("ADDGROUPDETAIL", {{"ATNAME", TDBScalar(name)},
                                         {"ATVALUE", TDBScalar(value)},
                                         {"AUPDATETIME", TDBScalar(AUpdateTime)},
                                         {"AGROUPID", Int(AGroupID)}});
  });
}

// The procedure's result is converted to bool and returned.
bool TUserGroupDAO::DeleteGroupSP(int AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    return DBScalarToBool(Conn().ExecProcFunction("DELETEGROUP", {{"AGROUPID", Int(AGroupID)}}));
  });
}

void TUserGroupDAO::DeleteGroupDetailSP(int AGroupID) {
  DAOGuard(kUserGroupDAOError, [&] { Conn().ExecProc("DELETEGROUPDETAIL", {{"AGROUPID", Int(AGroupID)}}); });
}

// For callers that do not need the creator; the creator is read into a local and dropped.
int TUserGroupDAO::GetGroupIDByName(const std::string& AGroupName, int ATID) {
  std::string creator;
  return GetGroupIDByName(AGroupName, ATID, creator);
}

int TUserGroupDAO::GetGroupIDByName(const std::string& AGroupName, int ATID, std::string& ACreator) {
  ACreator.clear();
  // A name wider than the column cannot be stored, so 0 is returned without a query. A missing row
  // also gives 0 and an empty creator.
  if (!FitsColumn(AGroupName, kGroupNameLength)) return 0;
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query("Select GROUPID, CREATOR From GROUPS Where GROUPNAME = :groupname And TID = :tid",
                           {{"groupname", TDBScalar(AGroupName)}, {"tid", Int(ATID)}});
    if (ds->Eof()) return 0;
    ACreator = ds->AsString("CREATOR");
    return static_cast<int>(ds->AsInteger("GROUPID"));
  });
}

std::string TUserGroupDAO::GetGroupNameByID(int AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query("Select GROUPNAME From GROUPS Where GROUPID = :groupid", {{"groupid", Int(AGroupID)}});
    return ds->Eof() ? std::string() : ds->AsString("GROUPNAME");
  });
}

std::unique_ptr<TDataSet> TUserGroupDAO::GetGroupByID(int AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    return Conn().Query("Select * From GROUPS Where GROUPID = :groupid", {{"groupid", Int(AGroupID)}});
  });
}

// WITH LOCK takes the row lock, which is held until the caller's transaction ends. It returns
// false when the row is gone, which callers report as not found or not deleted.
bool TUserGroupDAO::LockGroup(int AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query("select GROUPID from GROUPS where GROUPID = :groupid with lock", {{"groupid", Int(AGroupID)}});
    return !ds->Eof();
  });
}

// Copies CREATED into LASTMODIFIED so that the group reads as unchanged since creation.
void TUserGroupDAO::MarkUnchangedSinceCreation(int AGroupID) {
  DAOGuard(kUserGroupDAOError, [&] {
    Conn().Execute("update GROUPS set LASTMODIFIED = CREATED where GROUPID = :groupid", {{"groupid", Int(AGroupID)}});
  });
}

// AUID is the numeric user key, stored beside the text id.
void TUserGroupDAO::AddUserToGroup(const std::string& AUserID, int AGroupID, int AUID) {
  DAOGuard(kUserGroupDAOError, [&] {
    Conn().ExecProc("ADDUSERGROUP", {{"AUSERID", TDBScalar(AUserID)}, {"AGROUPID", Int(AGroupID)}, {"AUID", Int(AUID)}});
  });
}

void TUserGroupDAO::DeleteGroupUser(const std::string& AUserID, int AGroupID) {
  if (!FitsColumn(AUserID, kUserIdLength)) return;  // no such member
  DAOGuard(kUserGroupDAOError, [&] {
    Conn().ExecProc("DELETEUSERGROUP", {{"AUSERID", TDBScalar(AUserID)}, {"AGROUPID", Int(AGroupID)}});
  });
}

// Both widths are checked first; a value that cannot fit gives an empty list.
std::vector<std::string> TUserGroupDAO::GetGroupsByUser(const std::string& AUserID, const std::string& ATenantId) {
  if (!FitsColumn(AUserID, kUserIdLength) || !FitsColumn(ATenantId, kTenantIdLength)) return {};
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query(
        "Select GROUPS.GROUPNAME From GROUPS Inner Join Usergroup ON GROUPS.GROUPID = USERGROUP.GROUPID "
        "Inner Join Tenants ON Tenants.TID = GROUPS.TID Where USERID = :userid And Tenants.TenantId = :tenantid "
        // Index statistics of a growing database lag behind; left alone, the optimizer walks
        // every group of the tenant for each request. A user belongs to few groups.
        "PLAN JOIN (USERGROUP INDEX (IX_USERGROUP_USERID), GROUPS INDEX (PK_GROUPS), TENANTS INDEX (PK_TENANTS))",
        {{"userid", TDBScalar(AUserID)}, {"tenantid", TDBScalar(ATenantId)}});
    std::vector<std::string> names;
    names.reserve(ds->RecordCount());
    for (; !ds->Eof(); ds->Next()) names.push_back(ds->AsString("GROUPNAME"));
    return names;
  });
}

bool TUserGroupDAO::GetUsersByGroup(int AGroupID, std::vector<std::string>& AUserGroupList) {
  AUserGroupList.clear();
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query("Select USERID From USERGROUP Where GROUPID = :groupid", {{"groupid", Int(AGroupID)}});
    AUserGroupList.reserve(ds->RecordCount());
    for (; !ds->Eof(); ds->Next()) AUserGroupList.push_back(ds->AsString("USERID"));
    return !AUserGroupList.empty();
  });
}

// Aorderby and Askiplimit are appended to the SQL text, not bound; TUserGroupAPI builds them from
// fixed clauses and integers. Each pair is (USERID, USERNAME), joined through UID.
bool TUserGroupDAO::GetUserInfoByGroup(int AGroupID, const std::string& Aorderby, const std::string& Askiplimit,
                                       TNameValuePairs& ADetailList) {
  ADetailList.clear();
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query(
        "select USERS.USERID, USERNAME from USERS join USERGROUP on USERS.UID = USERGROUP.UID Where GROUPID = :groupid " +
            Aorderby + Askiplimit,
        {{"groupid", Int(AGroupID)}});
    for (; !ds->Eof(); ds->Next()) ADetailList.emplace_back(ds->AsString("USERID"), ds->AsString("USERNAME"));
    return !ADetailList.empty();
  });
}

int TUserGroupDAO::GetUserInfoByGroupCount(int AGroupID) {
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query(
        "Select Count(*) from USERS join USERGROUP on USERS.UID = USERGROUP.UID Where GROUPID = :groupid ",
        {{"groupid", Int(AGroupID)}});
    // Count(*) comes back under the column name COUNT; no row gives 0.
    return ds->Eof() ? 0 : static_cast<int>(ds->AsInteger("COUNT"));
  });
}

bool TUserGroupDAO::IsUserInGroup(const std::string& AUserID, int AGroupID) {
  if (!FitsColumn(AUserID, kUserIdLength)) return false;
  return DAOGuard(kUserGroupDAOError, [&] {
    auto ds = Conn().Query("Select count(*) From USERGROUP Where USERID = :userid AND GROUPID = :groupid",
                           {{"userid", TDBScalar(AUserID)}, {"groupid", Int(AGroupID)}});
    // True only when the count row exists and is above zero. An overlong id has already returned
    // false without a query.
    return !ds->Eof() && ds->AsInteger("COUNT") > 0;
  });
}

// Delegates to TCommonDAO::GetDetails and rethrows its failures as EUserGroupDAODVError.
std::map<int, TNameValuePairs> TUserGroupDAO::GetDetails(const std::vector<int>& AGroupIDs) {
  return RethrowAs<EUserGroupDAODVError>([&] { return TCommonDAO::GetDetails(AGroupIDs); });
}

// ReadRowsOfKeys runs the select for the given GROUPID keys and calls back once per row with the
// key and the column values; values[1] is USERID. Groups without members get no map entry.
std::map<int, std::vector<std::string>> TUserGroupDAO::GetUsersByGroups(const std::vector<int>& AGroupIDs) {
  std::map<int, std::vector<std::string>> users;
  DAOGuard(kUserGroupDAOError, [&] {
    ReadRowsOfKeys(Conn(), "select GROUPID, USERID from USERGROUP", "GROUPID", AGroupIDs,
                   [&](int group, std::vector<TDBScalar>& values) { users[group].push_back(TakeText(values[1])); });
  });
  return users;
}
