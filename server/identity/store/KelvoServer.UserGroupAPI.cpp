/*
 * Turns tenant-scoped group requests into calls on TUserGroupDAO. Writing methods first require
 * the tenant key, then resolve the group name to its key and stored creator. Where a callback is
 * given, they pass it that creator before anything changes. Their writes run inside InTransaction,
 * and every write of an existing group locks the group's row before reading or changing it. Reads
 * resolve the name the same way but come back empty, zero or false without a tenant. Widths are
 * checked before any statement, so overlong input is reported as invalid parameters.
 */
#include "identity/store/KelvoServer.UserGroupAPI.h"

#include <map>

#include "api/KelvoServerAPI.Format.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.UserDAO.h"

namespace {

constexpr const char* kGroupNotFound = "Group \"%0:s\" not found";
constexpr const char* kInvalidParameters = "Invalid parameters \"%0:s\".";

// The schema's widths: longer input is the client's mistake, not a database failure.
constexpr size_t kGroupNameLength = 255;
constexpr size_t kFieldNameLength = 255;
constexpr size_t kFieldValueLength = 4000;

// Throws on the first value over its width: first the group name, then each field's name and value
// in the pairs' order. FitsColumn decides the fit. AddGroup(name, creator) passes no fields, so
// only the name is checked.
void CheckLengths(const std::string& AGroupName, const TNameValuePairs& AFields) {
  if (!FitsColumn(AGroupName, kGroupNameLength))
    throw EUserGroupInvalidParameters(Format(kInvalidParameters, {"Group name too long"}));
  for (const auto& [name, value] : AFields)
    if (!FitsColumn(name, kFieldNameLength) || !FitsColumn(value, kFieldValueLength))
      throw EUserGroupInvalidParameters(Format(kInvalidParameters, {"Custom field too long"}));
}

// An empty callback lets every caller through; a callback refuses by throwing, which leaves the
// calling method before any write.
void Authorize(const TUserGroupAPI::TAuthorizeCallback& ACallback, const std::string& ACreator) {
  if (ACallback) ACallback(ACreator);
}

}  // namespace

// The DAO shares the connection object that the caller owns; only the DAO itself is owned here.
TUserGroupAPI::TUserGroupAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId)
    : TBaseWithTenantAPI(AConnectionObject, ATenantId),
      FUserGroupDAO(std::make_unique<TUserGroupDAO>(AConnectionObject)) {}

TUserGroupAPI::~TUserGroupAPI() = default;

// Function-local static: built once on the first call and shared by every instance.
// ValidateDetails and BuildQuerySQL both read it.
const std::vector<std::string>& TUserGroupAPI::StaticFields() {
  static const std::vector<std::string> fields = {"GROUPID", "GROUPNAME", "CREATED", "LASTMODIFIED", "CREATOR", "TID"};
  return fields;
}

// The work may run more than once after a lock conflict, so each lambda below declares its per-try
// state, such as id and added in AddGroup, inside itself.
template <class F>
void TUserGroupAPI::InTransaction(F&& AWork) {
  KelvoData::InRetriedTransaction(*FConnObj, std::forward<F>(AWork));
}

// A tenant key of 0 or less returns 0 without a query and leaves ACreator empty. A positive result
// is the GROUPID of the name in this tenant only.
int TUserGroupAPI::ResolveGroup(const std::string& AGroupName, std::string& ACreator) {
  ACreator.clear();
  const int32_t tid = GetTID();
  if (tid <= 0) return 0;  // rows stored under no tenant are nobody's
  return FUserGroupDAO->GetGroupIDByName(AGroupName, tid, ACreator);
}

// Turns the "none" result of ResolveGroup (0 or less) into EUserGroupNotFoundError naming the
// group.
int TUserGroupAPI::RequireGroup(const std::string& AGroupName, std::string& ACreator) {
  const int id = ResolveGroup(AGroupName, ACreator);
  if (id <= 0) throw EUserGroupNotFoundError(Format(kGroupNotFound, {AGroupName}));
  return id;
}

// The uid lookup is limited to tenant ATID, so a user id that exists only in another tenant fails
// the same way as an unknown one. The membership row gets both the text id and the numeric uid.
void TUserGroupAPI::AddMember(const std::string& AUserID, int AGroupID, int ATID) {
  int uid = 0;
  if (!TUserDAO(FConnObj).GetUIDInTenant(AUserID, ATID, uid) || uid <= 0)
    throw EUserGroupUserNotFoundError(Format("User \"%0:s\" not found", {AUserID}));
  FUserGroupDAO->AddUserToGroup(AUserID, AGroupID, uid);
}

// Builds one map over both lists: current members start as false, then every requested user is set
// to true. Example: current {a, b} and requested {b, c} give a→false, b→true, c→true, so a is
// deleted and b and c go through AddMember. Duplicates in AUsers collapse to one entry.
void TUserGroupAPI::SetMembers(int AGroupID, int ATID, const std::vector<std::string>& AUsers) {
  std::map<std::string, bool> keep;
  std::vector<std::string> current;
  FUserGroupDAO->GetUsersByGroup(AGroupID, current);
  for (const auto& user : current) keep[user] = false;
  for (const auto& user : AUsers) keep[user] = true;
  // std::map walks keys in ascending order, so the unknown user named by the exception is the
  // alphabetically first one. Deletes and adds made before it are undone only by the caller's
  // transaction.
  for (const auto& [user, stays] : keep) {
    if (stays)
      AddMember(user, AGroupID, ATID);
    else
      FUserGroupDAO->DeleteGroupUser(user, AGroupID);
  }
}

// No transaction of its own and no custom fields; a false result from ADDGROUP is reported as a
// duplicate name.
void TUserGroupAPI::AddGroup(const std::string& AGroupName, const std::string& ACreator) {
  CheckLengths(AGroupName, {});
  const int tid = KelvoEntity::RequireTenantKey(*this);
  int id = 0;
  if (!FUserGroupDAO->AddGroupSP(AGroupName, ACreator, tid, id))
    throw EUserGroupDuplicateError(Format("Group \"%0:s\" already exists", {AGroupName}));
}

// Passes no member list and an empty callback, so no authorization takes place.
void TUserGroupAPI::AddGroup(const std::string& AGroupName, const std::string& ACreator,
                             const TNameValuePairs& ADetails) {
  AddGroup(AGroupName, ACreator, ADetails, nullptr, {});
}

void TUserGroupAPI::AddGroup(const std::string& AGroupName, const std::string& ACreator,
                             const TNameValuePairs& ADetails, const std::vector<std::string>* AUsers,
                             const TAuthorizeCallback& AAuthorizeCallback) {
  CheckLengths(AGroupName, ADetails);
  const int tid = KelvoEntity::RequireTenantKey(*this);  // may use the connection: before the transaction
  // The callback is consulted only when members are supplied. It runs before the transaction
  // starts, so a refusal writes nothing.
  if (AUsers) Authorize(AAuthorizeCallback, ACreator);
  InTransaction([&] {
    int id = 0;
    bool added = false;
    try {
      added = FUserGroupDAO->AddGroupSP(AGroupName, ACreator, tid, id);
    } catch (const EBaseDAODVIntegrityViolationError&) {
      // A concurrent add of the same name got there first; the unique key caught it.
      added = false;
    }
    // Throwing inside the lambda rolls the transaction back. A false result from ADDGROUP and a
    // caught unique-key violation give the same error.
    if (!added) throw EUserGroupDuplicateError(Format("Group \"%0:s\" already exists", {AGroupName}));
    if (!ADetails.empty()) {
      TValidate::ValidateDetails<EUserGroupInvalidParameters>(StaticFields(), ADetails);
      // The count is taken after copying into a std::map, so repeated names count once: {x=1, x=2,
      // y=3} counts as 2.
      KelvoEntity::CheckCustomFieldCount<EUserGroupInvalidParameters>(
          std::map<std::string, std::string>(ADetails.begin(), ADetails.end()).size());
      FUserGroupDAO->AddGroupDetailSP(id, ADetails, false);
    }
    // An empty member list is treated like none: SetMembers is not called and LASTMODIFIED is left
    // as ADDGROUP set it.
    if (AUsers && !AUsers->empty()) {
      SetMembers(id, tid, *AUsers);
      // The first members are part of the creation, not a change: "updated" appears only after
      // the first change, whichever millisecond the members were added in.
      FUserGroupDAO->MarkUnchangedSinceCreation(id);
    }
  });
}

// Name lookup and authorization happen outside the transaction. RequireTenantKey is called only so
// that a missing tenant raises.
bool TUserGroupAPI::DeleteGroup(const std::string& AGroupName, const TAuthorizeCallback& AAuthorizeCallback) {
  KelvoEntity::RequireTenantKey(*this);
  std::string creator;
  const int id = ResolveGroup(AGroupName, creator);
  if (id <= 0) return false;
  Authorize(AAuthorizeCallback, creator);
  bool deleted = false;
  // If another transaction removed the group after it was resolved, LockGroup finds no row. The &&
  // then skips DELETEGROUP and the call returns false.
  InTransaction([&] { deleted = FUserGroupDAO->LockGroup(id) && FUserGroupDAO->DeleteGroupSP(id); });
  return deleted;
}

void TUserGroupAPI::UpdateGroup(const std::string& AGroupName, const TNameValuePairs& ChangeList,
                                const TAuthorizeCallback& AAuthorizeCallback) {
  UpdateGroup(AGroupName, ChangeList, nullptr, AAuthorizeCallback);
}

void TUserGroupAPI::UpdateGroup(const std::string& AGroupName, const TNameValuePairs& ChangeList,
                                const std::vector<std::string>* AUsers, const TAuthorizeCallback& AAuthorizeCallback) {
  const int tid = KelvoEntity::RequireTenantKey(*this);
  std::string creator;
  const int id = RequireGroup(AGroupName, creator);
  Authorize(AAuthorizeCallback, creator);
  // The method returns here only after the group was found and the callback ran, so a call with
  // nothing to change still reports a missing group or a refusal.
  if (ChangeList.empty() && !AUsers) return;
  if (!ChangeList.empty()) {
    // Name and width checks run before the transaction, so invalid input never opens one.
    TValidate::ValidateDetails<EUserGroupInvalidParameters>(StaticFields(), ChangeList);
    CheckLengths(AGroupName, ChangeList);
  }
  InTransaction([&] {
    // The lock comes first: what is read below is what the previous writer left.
    if (!FUserGroupDAO->LockGroup(id)) throw EUserGroupNotFoundError(Format(kGroupNotFound, {AGroupName}));
    if (!ChangeList.empty()) {
      // Every remaining field is written again after the old ones are gone.
      TNameValuePairs current;
      // Stored fields are deleted only when GetDetail reports some. FieldsAfterUpdate then
      // combines them with ChangeList and the whole set is inserted again, so the count check sees
      // the total and not just the changes.
      if (FUserGroupDAO->GetDetail(id, current)) FUserGroupDAO->DeleteGroupDetailSP(id);
      const TNameValuePairs fields = FieldsAfterUpdate(current, ChangeList);
      KelvoEntity::CheckCustomFieldCount<EUserGroupInvalidParameters>(fields.size());
      FUserGroupDAO->AddGroupDetailSP(id, fields);
    }
    // A given but empty AUsers leaves the group with no members.
    if (AUsers) SetMembers(id, tid, *AUsers);
  });
}

void TUserGroupAPI::UpdateGroupUsers(const std::string& AGroupName, const std::vector<std::string>& AUsers,
                                     const TAuthorizeCallback& AAuthorizeCallback) {
  UpdateGroup(AGroupName, {}, &AUsers, AAuthorizeCallback);
}

void TUserGroupAPI::AddUserToGroup(const std::string& AUserID, const std::string& AGroupName,
                                   const TAuthorizeCallback& AAuthorizeCallback) {
  const int tid = KelvoEntity::RequireTenantKey(*this);
  std::string creator;
  const int id = RequireGroup(AGroupName, creator);
  Authorize(AAuthorizeCallback, creator);
  // Adds one user and leaves the other members alone; the row lock orders it after any concurrent
  // write of the same group.
  InTransaction([&] {
    if (!FUserGroupDAO->LockGroup(id)) throw EUserGroupNotFoundError(Format(kGroupNotFound, {AGroupName}));
    AddMember(AUserID, id, tid);
  });
}

bool TUserGroupAPI::DeleteGroupUser(const std::string& AUserID, const std::string& AGroupName,
                                    const TAuthorizeCallback& AAuthorizeCallback) {
  KelvoEntity::RequireTenantKey(*this);
  std::string creator;
  const int id = ResolveGroup(AGroupName, creator);
  if (id <= 0) return false;
  Authorize(AAuthorizeCallback, creator);
  // found tells whether the group still existed at lock time, not whether the user was a member.
  bool found = false;
  InTransaction([&] {
    found = FUserGroupDAO->LockGroup(id);
    if (found) FUserGroupDAO->DeleteGroupUser(AUserID, id);
  });
  return found;
}

void TUserGroupAPI::ReadGroup(TDataSet& ADataSet, TGroupInfo& AGroupInfo, bool AWithDetails) {
  DAOGuard(kUserGroupDAOError, [&] {
    AGroupInfo.GroupID = ADataSet.AsInteger("GROUPID");
    AGroupInfo.GroupName = ADataSet.AsString("GROUPNAME");
    // A null CREATED or LASTMODIFIED becomes a default TDBTimestamp instead of being converted.
    AGroupInfo.Created = ADataSet.IsNull("CREATED") ? TDBTimestamp{} : ADataSet.AsDateTime("CREATED");
    AGroupInfo.LastModified = ADataSet.IsNull("LASTMODIFIED") ? TDBTimestamp{} : ADataSet.AsDateTime("LASTMODIFIED");
    AGroupInfo.Creator = ADataSet.AsString("CREATOR");
    AGroupInfo.TID = ADataSet.AsInteger("TID");
  });
  // The details lookup runs outside the guarded block, one query per call. GetGroups passes false
  // and fetches the details of the whole page at once.
  if (AWithDetails) FUserGroupDAO->GetDetail(AGroupInfo.GroupID, AGroupInfo.Details);
}

bool TUserGroupAPI::GetGroupByName(const std::string& AGroupName, TGroupInfo& AGroupInfo) {
  std::string creator;
  const int id = ResolveGroup(AGroupName, creator);
  if (id <= 0) return false;
  // The row is read by key in a second statement, so a group deleted in between gives Eof and
  // false.
  auto ds = FUserGroupDAO->GetGroupByID(id);
  if (ds->Eof()) return false;
  ReadGroup(*ds, AGroupInfo);
  return true;
}

std::vector<std::string> TUserGroupAPI::GetGroupsByUser(const std::string& AUserID) {
  return FUserGroupDAO->GetGroupsByUser(AUserID, FTenantId);
}

bool TUserGroupAPI::GetUsersByGroup(const std::string& AGroupName, std::vector<std::string>& AUserGroupList) {
  std::string creator;
  const int id = RequireGroup(AGroupName, creator);
  return FUserGroupDAO->GetUsersByGroup(id, AUserGroupList);
}

bool TUserGroupAPI::GetUserInfoByGroup(const std::string& AGroupName, TUserGroupInfoOrder AOrder, int Askip,
                                       int Alimit, TNameValuePairs& ADetailList, int& Totalcount) {
  ADetailList.clear();
  Totalcount = 0;
  std::string creator;
  const int id = RequireGroup(AGroupName, creator);
  std::string order;
  // An AOrder outside the four cases leaves order empty, and rows come back in the engine's order.
  switch (AOrder) {
    case TUserGroupInfoOrder::USERID: order = " order by USERID "; break;
    case TUserGroupInfoOrder::USERNAME: order = " order by USERNAME "; break;
    case TUserGroupInfoOrder::USERID_DESC: order = " order by USERID DESC "; break;
    case TUserGroupInfoOrder::USERNAME_DESC: order = " order by USERNAME DESC "; break;
  }
  // A limit of 0 means no limit, so a skip has no row range to apply to.
  if (Alimit == 0 && Askip >= 1)
    throw EUserGroupInvalidParameters(Format(kInvalidParameters, {"Cannot skip rows without a limit value"}));
  // A negative bound would reach the engine as "rows 0 to ..." or be dropped silently.
  if (Alimit < 0 || Askip < 0)
    throw EUserGroupInvalidParameters(Format(kInvalidParameters, {"Skip and limit cannot be negative"}));
  std::string rows;
  // Examples: limit 5, skip 0 gives " rows 5"; limit 5, skip 10 gives " rows 11 to 15" (1-based,
  // inclusive); limit 0, skip 0 adds no clause. The bounds are summed in int64_t so that skip and
  // limit near INT_MAX do not overflow int.
  if (Alimit > 0 && Askip == 0)
    rows = " rows " + std::to_string(Alimit);
  else if (Alimit > 0)
    rows = " rows " + std::to_string(int64_t{Askip} + 1) + " to " + std::to_string(int64_t{Askip} + Alimit);
  const bool found = FUserGroupDAO->GetUserInfoByGroup(id, order, rows, ADetailList);
  // The total counts all members whatever skip and limit are, in a statement of its own.
  Totalcount = FUserGroupDAO->GetUserInfoByGroupCount(id);
  return found;
}

bool TUserGroupAPI::IsUserInGroup(const std::string& AUserID, const std::string& AGroupName) {
  std::string creator;
  const int id = RequireGroup(AGroupName, creator);
  return FUserGroupDAO->IsUserInGroup(AUserID, id);
}

bool TUserGroupAPI::GetGroups(std::vector<TGroupInfo>& GroupList) { return GetGroups(nullptr, GroupList); }

bool TUserGroupAPI::GetGroups(const TQuery* QueryArgs, std::vector<TGroupInfo>& GroupList) {
  GroupList.clear();
  // Without a tenant the statement would have no tenant condition: the groups of every tenant.
  if (GetTID() <= 0) return false;
  std::string sql;
  TDBParams params;
  // The Standard writer kind selects rows. GetTotalFiltered builds the same filter with the Count
  // kind, so its total matches these rows.
  BuildQuerySQL(QueryArgs, TUserGroupDAO::GroupEntityParams(), StaticFields(), {}, TQueryWriterKind::Standard, sql,
                params);
  auto ds = FUserGroupDAO->GetAll(sql, params);
  // RecordCount only sizes the reservations; the loop reads until Eof.
  GroupList.reserve(ds->RecordCount());
  std::vector<int> ids;
  ids.reserve(ds->RecordCount());
  for (; !ds->Eof(); ds->Next()) {
    TGroupInfo info;
    ReadGroup(*ds, info, false);
    ids.push_back(info.GroupID);
    GroupList.push_back(std::move(info));
  }
  // One statement for the custom fields of the whole page instead of one per group.
  auto details = FUserGroupDAO->GetDetails(ids);
  // Groups with no custom fields have no entry in details and keep empty Details.
  for (auto& group : GroupList)
    if (auto it = details.find(group.GroupID); it != details.end()) group.Details = std::move(it->second);
  return !GroupList.empty();
}

std::vector<std::vector<std::string>> TUserGroupAPI::GetUsersByGroups(const std::vector<TGroupInfo>& AGroups) {
  std::vector<int> ids;
  ids.reserve(AGroups.size());
  for (const auto& group : AGroups) ids.push_back(group.GroupID);
  auto members = FUserGroupDAO->GetUsersByGroups(ids);
  // One slot per input group, in input order; groups without members keep an empty vector.
  std::vector<std::vector<std::string>> users(AGroups.size());
  for (size_t i = 0; i < AGroups.size(); ++i)
    if (auto it = members.find(AGroups[i].GroupID); it != members.end()) users[i] = std::move(it->second);
  return users;
}

bool TUserGroupAPI::GetDetailKeys(std::vector<std::string>& DetailKeys) {
  DetailKeys.clear();
  const int32_t tid = GetTID();
  if (tid <= 0) return false;
  return FUserGroupDAO->GetDetailKeysOfTenant(tid, DetailKeys);
}

int TUserGroupAPI::GetTotalGroups() {
  const int32_t tid = GetTID();
  return tid > 0 ? FUserGroupDAO->GetTotalMain(tid) : 0;
}

int TUserGroupAPI::GetTotalFiltered(const TQuery* AQuery) {
  if (GetTID() <= 0) return 0;
  std::string sql;
  TDBParams params;
  BuildQuerySQL(AQuery, TUserGroupDAO::GroupEntityParams(), StaticFields(), {}, TQueryWriterKind::Count, sql, params);
  return FUserGroupDAO->GetTotalFiltered(sql, params);
}

std::vector<std::string> TIdentityHelpers::GetGroupsByUser(TConnectionObject* AConnection, const std::string& AUserID,
                                                            const std::string& ATenantId) {
  // A connection created here is owned by own and lives until the return. api is declared after
  // it, so it is destroyed first and its DAO never outlives the connection.
  std::unique_ptr<TConnectionObject> own;
  if (!AConnection) {
    own = TServerAPIHelpers::CreateConnection();
    AConnection = own.get();
  }
  TUserGroupAPI api(AConnection, ATenantId);
  return api.GetGroupsByUser(AUserID);
}
