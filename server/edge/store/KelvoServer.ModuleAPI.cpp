/*
 * Validates and carries out module and resource operations for one tenant over a database
 * connection. Reads turn dataset rows into info structures; single reads fetch custom fields
 * (details) per row, and lists fetch them in one batch per page. Writes check lengths, protocol
 * properties and custom fields before touching the database, then do their work through
 * InTransaction. Every lookup is scoped by the tenant key from GetTID, and a non-positive key
 * makes finds and list reads report nothing. Resources hang off a module's internal MID, while
 * callers name a module by its GUID text, which is looked up on each call.
 */
#include "edge/store/KelvoServer.ModuleAPI.h"

#include <map>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "data/access/KelvoServer.Utility.h"
#include "data/entity/KelvoServer.EntityRules.h"
#include "foundation/KelvoServer.IniFile.h"

namespace {

// Each %s receives the module identifier, resource name or module name that is passed with the
// throw.
constexpr const char* kModuleNotFound = "Module \"%s\" not found";
constexpr const char* kResourceNotFound = "Resource \"%s\" not found";
constexpr const char* kModuleExists = "Module \"%s\" already exists";

// The schema's widths: longer input is the client's mistake, not a database failure.
constexpr size_t kNameLength = 255;
constexpr size_t kProtocolLength = 100;
constexpr size_t kProtocolPropsLength = 8000;
constexpr size_t kFieldNameLength = 255;
constexpr size_t kFieldValueLength = 4000;
// Nesting that properties may have: a protocol reads a few flat members.
constexpr unsigned kProtocolPropsDepth = 64;

// Properties that every call would fail on are refused when they are sent.
void CheckProtocolProps(const std::string& AText) {
  rapidjson::Document properties;
  // Blank text counts as an empty object, so only non-blank text that is not a JSON object, or
  // that nests deeper than kProtocolPropsDepth, is refused.
  if (!TModuleAPI::ReadProtocolProps(AText, properties))
    throw EModuleInvalidParameters(TModuleAPI::kProtocolPropsNotAnObject);
}

template <class E>
void CheckLength(const char* AWhat, const std::string& AValue, size_t ALength) {
  // FitsColumn decides what counts as too long, and the message states the limit, e.g. "Module
  // name longer than 255 characters".
  if (!FitsColumn(AValue, ALength))
    throw E(Format("%s longer than %d characters", {AWhat, static_cast<int>(ALength)}));
}

// Custom fields: no static column's name, within the detail table's widths, a bounded number.
template <class E>
void CheckDetails(const std::vector<std::string>& AStaticFields, const TNameValuePairs& ADetails) {
  // With no custom fields there is nothing to validate, not even the field count.
  if (ADetails.empty()) return;
  // Reserved-name validation runs before the length checks, so a clash with a static column is
  // reported first.
  TValidate::ValidateDetails<E>(AStaticFields, ADetails);
  for (const auto& [name, value] : ADetails) {
    CheckLength<E>("Custom field name", name, kFieldNameLength);
    CheckLength<E>("Custom field value", value, kFieldValueLength);
  }
  // The count is checked last; E keeps module errors and resource errors apart.
  KelvoEntity::CheckCustomFieldCount<E>(ADetails.size());
}

void Authorize(const TModuleAPI::TAuthorizeCallback& ACallback, const std::string& ACreator) {
  // An empty callback means no authorization check at all.
  if (ACallback) ACallback(ACreator);
}

TDBTimestamp TimeOrZero(TDataSet& ds, const char* AField) {
  // A NULL timestamp becomes a default-constructed TDBTimestamp instead of raising a read error.
  return ds.IsNull(AField) ? TDBTimestamp{} : ds.AsDateTime(AField);
}

std::string TextOrEmpty(TDataSet& ds, const char* AField) { return ds.IsNull(AField) ? std::string() : ds.AsString(AField); }

// Writes the fields the update leaves (`FieldsAfterUpdate`): with stored fields an empty value
// removes the field, without any the pairs are stored as given.
template <class FDelete, class FWrite>
void MergeDetails(const TNameValuePairs& ACurrent, const TNameValuePairs& AChanges, FDelete&& ADelete,
                  FWrite&& AWrite) {
  // The merged set's size is checked before any delete or write, so a change that would exceed the
  // limit alters nothing.
  const TNameValuePairs merged = FieldsAfterUpdate(ACurrent, AChanges);
  KelvoEntity::CheckCustomFieldCount<EModuleInvalidParameters>(merged.size());
  // Example: current {A=1}, changes {A="", B=2} calls ADelete("A") and then writes the merged set.
  // With no stored fields, no delete calls are made.
  if (!ACurrent.empty())
    for (const auto& [name, value] : AChanges)
      if (value.empty()) ADelete(name);
  // An empty merged set makes no write call.
  if (!merged.empty()) AWrite(merged);
}

}  // namespace

// Both DAOs use the same connection object, and the API owns them.
TModuleAPI::TModuleAPI(TConnectionObject* AConnectionObject, const std::string& ATenantId)
    : TBaseWithTenantAPI(AConnectionObject, ATenantId),
      FModuleDAO(std::make_unique<TModuleDAO>(AConnectionObject)),
      FResourceDAO(std::make_unique<TResourceDAO>(AConnectionObject)) {}

TModuleAPI::~TModuleAPI() = default;

const std::vector<std::string>& TModuleAPI::ModuleStaticFields() {
  // Custom fields may not use these names, and they are passed to BuildQuerySQL as the static
  // fields of module queries.
  static const std::vector<std::string> fields = {"MODULEID", "MODULENAME", "PROTOCOL", "PROTOCOLPROPS",
                                                  "CREATED",  "LASTMODIFIED", "CREATOR", "TID"};
  return fields;
}

const std::vector<std::string>& TModuleAPI::ResourceStaticFields() {
  // Resource rows carry their module's MODULEID and MODULENAME, which resource queries take from
  // MODULES through MID.
  static const std::vector<std::string> fields = {"MODULEID",     "MODULENAME", "RESOURCENAME", "CREATED",
                                                  "LASTMODIFIED", "CREATOR",    "TID"};
  return fields;
}

std::string TModuleAPI::NewModuleID() {
  // An identifier of zeros reads as "no identifier" to clients; it is drawn again. The loop ends:
  // 92 random bits are zero once in 2^92 draws.
  for (;;) {
    std::string id = NewGUIDText();
    // Only the prefix is tested: an identifier with any non-zero character in its first 23
    // characters is returned.
    if (!id.starts_with("00000000-0000-0000-0000")) return id;
  }
}

bool TModuleAPI::ReadProtocolProps(const std::string& AText, rapidjson::Document& AProperties) {
  // Whitespace-only text is treated like empty text.
  const std::string text = Trim(AText);
  if (text.empty()) {
    AProperties.SetObject();
    return true;
  }
  // Valid JSON that is not an object, e.g. "[1]", still returns false.
  return ParseJSON(text, AProperties, kProtocolPropsDepth) && AProperties.IsObject();
}

template <class F>
void TModuleAPI::InTransaction(F&& AWork) {
  KelvoData::InRetriedTransaction(*FConnObj, std::forward<F>(AWork));
}

bool TModuleAPI::FindModule(const std::string& AModuleID, TModuleRow& ARow) {
  const int32_t tid = GetTID();
  // A non-positive tenant key is reported as not found without a query. The DAO lookup takes the
  // tenant key, so another tenant's module is not found.
  return tid > 0 && FModuleDAO->GetModuleFromModuleID(AModuleID, tid, ARow);
}

TModuleRow TModuleAPI::RequireModule(const std::string& AModuleID) {
  TModuleRow row;
  // A miss becomes EModuleNotFoundError quoting the identifier as the caller gave it.
  if (!FindModule(AModuleID, row)) throw EModuleNotFoundError(Format(kModuleNotFound, {AModuleID}));
  return row;
}

// --- reads ------------------------------------------------------------------------------------------

void TModuleAPI::ReadModule(TDataSet& ds, TModuleInfo& AInfo, bool AWithDetails) {
  int mid = 0;
  // Field reads run inside DAOGuard with kModuleDAOError. mid lives outside the guard so the
  // detail lookup after it can use the row's key.
  DAOGuard(kModuleDAOError, [&] {
    mid = ds.AsInteger("MID");
    AInfo.FModuleID = ds.AsString("MODULEID");
    AInfo.FModuleName = ds.AsString("MODULENAME");
    AInfo.FProtocol = TextOrEmpty(ds, "PROTOCOL");
    AInfo.FProtocolProps = TextOrEmpty(ds, "PROTOCOLPROPS");
    AInfo.FCreator = TextOrEmpty(ds, "CREATOR");
    AInfo.FCreated = TimeOrZero(ds, "CREATED");
    AInfo.FLastModified = TimeOrZero(ds, "LASTMODIFIED");
    AInfo.FTID = ds.AsInteger("TID");
  });
  // List reads pass false and fetch details for the whole page instead.
  if (AWithDetails) RethrowAs<EModuleDAODVError>([&] { return FModuleDAO->GetDetail(mid, AInfo.FModuleDetails); });
}

void TModuleAPI::ReadResource(TDataSet& ds, TResourceInfo& AInfo, bool AWithDetails) {
  int rid = 0;
  DAOGuard(kModuleDAOError, [&] {
    rid = ds.AsInteger("RID");
    AInfo.FModuleID = ds.AsString("MODULEID");
    AInfo.FModuleName = ds.AsString("MODULENAME");
    AInfo.FResourceName = ds.AsString("RESOURCENAME");
    AInfo.FCreator = TextOrEmpty(ds, "CREATOR");
    AInfo.FCreated = TimeOrZero(ds, "CREATED");
    AInfo.FLastModified = TimeOrZero(ds, "LASTMODIFIED");
    AInfo.FTID = ds.AsInteger("TID");
  });
  // As for modules, the resource's RID, read inside the guard, keys its detail lookup.
  if (AWithDetails) RethrowAs<EModuleDAODVError>([&] { return FResourceDAO->GetDetail(rid, AInfo.FResourceDetails); });
}

void TModuleAPI::ReadModuleList(TDataSet& ds, std::vector<TModuleInfo>& AList) {
  std::vector<int> ids;
  for (; !ds.Eof(); ds.Next()) {
    TModuleInfo info;
    ReadModule(ds, info, false);
    // Callers clear AList first, so ids[i] always belongs to AList[i], which the matching loop
    // below relies on.
    ids.push_back(ds.AsInteger("MID"));
    AList.push_back(std::move(info));
  }
  // One statement for the custom fields of the whole page instead of one per module.
  auto details = RethrowAs<EModuleDAODVError>([&] { return FModuleDAO->GetDetails(ids); });
  for (size_t i = 0; i < AList.size(); ++i)
    if (auto it = details.find(ids[i]); it != details.end()) AList[i].FModuleDetails = std::move(it->second);
}

void TModuleAPI::ReadResourceList(TDataSet& ds, std::vector<TResourceInfo>& AList) {
  std::vector<int> ids;
  for (; !ds.Eof(); ds.Next()) {
    TResourceInfo info;
    ReadResource(ds, info, false);
    ids.push_back(ds.AsInteger("RID"));
    AList.push_back(std::move(info));
  }
  auto details = RethrowAs<EModuleDAODVError>([&] { return FResourceDAO->GetDetails(ids); });
  for (size_t i = 0; i < AList.size(); ++i)
    if (auto it = details.find(ids[i]); it != details.end()) AList[i].FResourceDetails = std::move(it->second);
}

bool TModuleAPI::GetModuleByName(const std::string& AName, TModuleInfo& AInfo) {
  const int32_t tid = GetTID();
  TModuleRow row;
  // The name lookup ignores case, so "Foo" finds a module stored as "foo".
  if (tid <= 0 || !FModuleDAO->GetModuleFromModuleNameAnyCase(AName, tid, row)) return false;
  auto ds = FModuleDAO->GetModuleRow(row.MID);
  // An empty result for the full row reads as not found.
  if (ds->Eof()) return false;
  ReadModule(*ds, AInfo, true);
  // The returned name is the spelling the caller asked for, not the stored one.
  AInfo.FModuleName = AName;
  return true;
}

bool TModuleAPI::GetModuleByID(const std::string& AModuleID, TModuleInfo& AInfo) {
  TModuleRow row;
  if (!FindModule(AModuleID, row)) return false;
  auto ds = FModuleDAO->GetModuleRow(row.MID);
  if (ds->Eof()) return false;
  ReadModule(*ds, AInfo, true);
  return true;
}

bool TModuleAPI::GetResourceByName(const std::string& AModuleID, const std::string& AResourceName,
                                   TResourceInfo& AInfo) {
  TModuleRow module;
  if (!FindModule(AModuleID, module)) return false;
  // Resource names are looked up within the module's MID; a non-positive result means there is no
  // such resource.
  const int rid = FResourceDAO->GetIDFromResourceName(AResourceName, module.MID);
  if (rid <= 0) return false;
  auto ds = FResourceDAO->GetResourceRow(rid);
  if (ds->Eof()) return false;
  ReadResource(*ds, AInfo, true);
  return true;
}

bool TModuleAPI::GetModules(const TQuery* AQuery, std::vector<TModuleInfo>& AList) {
  // The list is cleared first, so a false return leaves it empty.
  AList.clear();
  // Without a tenant the statement would have no tenant condition: the modules of every tenant.
  if (GetTID() <= 0) return false;
  std::string sql;
  TDBParams params;
  BuildQuerySQL(AQuery, TModuleDAO::ModuleEntityParams(), ModuleStaticFields(), {}, TQueryWriterKind::Standard, sql,
                params);
  auto ds = RethrowAs<EModuleDAODVError>([&] { return FModuleDAO->GetAll(sql, params); });
  ReadModuleList(*ds, AList);
  return true;
}

bool TModuleAPI::QueryResources(const TQuery* AQuery, const TModuleRow* AModule, std::vector<TResourceInfo>& AList) {
  AList.clear();
  if (GetTID() <= 0) return false;
  const std::vector<std::string> master_fields = {"MODULEID", "MODULENAME"};
  // With a module, the master attribute filters on its MID, so only that module's resources match.
  // Without one, resources of all modules are queried, each joined to MODULES by MID for its
  // MODULEID and MODULENAME.
  const auto master = AModule ? TCommonQueryWriter::TMasterAttribute::CreateFiltered(
                                    "MODULES", master_fields, "MID", "MID", TQueryValue(static_cast<int32_t>(AModule->MID)))
                              : TCommonQueryWriter::TMasterAttribute::Create("MODULES", master_fields, "MID", "MID");
  std::string sql;
  TDBParams params;
  BuildQuerySQL(AQuery, TResourceDAO::ResourceEntityParams(), ResourceStaticFields(), master,
                TQueryWriterKind::Standard, sql, params);
  auto ds = RethrowAs<EModuleDAODVError>([&] { return FResourceDAO->GetAll(sql, params); });
  ReadResourceList(*ds, AList);
  return true;
}

bool TModuleAPI::GetResources(const TQuery* AQuery, std::vector<TResourceInfo>& AList) {
  // A null module means no module filter.
  return QueryResources(AQuery, nullptr, AList);
}

bool TModuleAPI::GetModuleResources(const std::string& AModuleID, std::vector<TResourceInfo>& AList) {
  AList.clear();
  TModuleRow module;
  if (!FindModule(AModuleID, module)) return false;
  // Unlike the overload below, this applies no query and takes all of the module's resources.
  auto ds = FResourceDAO->GetModuleResources(module.MID);
  ReadResourceList(*ds, AList);
  return true;
}

bool TModuleAPI::GetModuleResources(const TQuery* AQuery, const std::string& AModuleID,
                                    std::vector<TResourceInfo>& AList) {
  AList.clear();
  TModuleRow module;
  if (!FindModule(AModuleID, module)) return false;
  QueryResources(AQuery, &module, AList);
  return true;
}

std::vector<std::string> TModuleAPI::GetModuleDetailKeys() {
  std::vector<std::string> keys;
  // Without a tenant key this returns an empty list instead of querying.
  if (GetTID() > 0) FModuleDAO->GetDetailKeysOfTenant(GetTID(), keys);
  return keys;
}

std::vector<std::string> TModuleAPI::GetResourceDetailKeys() {
  std::vector<std::string> keys;
  if (GetTID() > 0) FResourceDAO->GetDetailKeysOfTenant(GetTID(), keys);
  return keys;
}

// --- writes -----------------------------------------------------------------------------------------

void TModuleAPI::RegisterModule(const std::string& AName, const std::string& AProtocol,
                                const std::string& AProtocolProps, const std::string& ACreator,
                                const TNameValuePairs& ADetails, const std::vector<TResourceRegistration>& AResources,
                                std::string& AModuleID) {
  // Every check runs before the tenant key and the transaction. Resources are checked too, so one
  // bad resource refuses the whole registration before the module exists.
  CheckLength<EModuleInvalidParameters>("Module name", AName, kNameLength);
  CheckLength<EModuleInvalidParameters>("Protocol", AProtocol, kProtocolLength);
  CheckLength<EModuleInvalidParameters>("Protocol properties", AProtocolProps, kProtocolPropsLength);
  CheckProtocolProps(AProtocolProps);
  CheckDetails<EModuleInvalidParameters>(ModuleStaticFields(), ADetails);
  for (const auto& resource : AResources) {
    CheckLength<EResourceInvalidParameters>("Resource name", resource.FResourceName, kNameLength);
    CheckDetails<EResourceInvalidParameters>(ResourceStaticFields(), resource.FDetails);
  }
  const int tid = KelvoEntity::RequireTenantKey(*this);  // may use the connection: before the transaction
  try {
    InTransaction([&] {
      TModuleRow existing;
      // This case-insensitive check runs inside the transaction; the catch below handles a
      // competing registration that it cannot see.
      if (FModuleDAO->GetModuleFromModuleNameAnyCase(AName, tid, existing))
        throw EModuleDuplicateError(Format(kModuleExists, {AName}));
      AModuleID = NewModuleID();
      const int mid = FModuleDAO->RegisterModule(AModuleID, AName, AProtocol, AProtocolProps, tid, ACreator);
      // A non-positive key is treated as failure and thrown out of the transaction work.
      if (mid <= 0) throw EModuleDAODVError("Database request failure. The module could not be registered.");
      // Details are written after the module row because they need its mid.
      FModuleDAO->RegisterModuleDetails(mid, ADetails);
    });
  } catch (const EBaseDAODVIntegrityViolationError&) {
    // A registration of the same name (in any case) that committed while this one ran: the
    // database's unique index refused the second.
    throw EModuleDuplicateError(Format(kModuleExists, {AName}));
  }
  // Each resource in its own transaction: a failing one leaves the module and the earlier ones.
  for (const auto& resource : AResources)
    RegisterResource(AModuleID, resource.FResourceName, ACreator, resource.FDetails, nullptr);
}

void TModuleAPI::RegisterResourceInTransaction(int AMID, int ATID, const std::string& AResourceName,
                                               const std::string& ACreator, const TNameValuePairs& ADetails) {
  // Registration replaces: the old row and its custom fields go, creator and times are new.
  const int existing = FResourceDAO->GetIDFromResourceName(AResourceName, AMID);
  // Example: re-registering "res" removes the old row, with its custom fields, and the new row
  // gets a fresh RID.
  if (existing > 0) FResourceDAO->UnregisterResource(existing);
  const int rid = FResourceDAO->RegisterResource(AResourceName, AMID, ATID, ACreator);
  if (rid <= 0) throw EModuleDAODVError("Database request failure. The resource could not be registered.");
  // Details go in after the row because they are keyed by its rid.
  FResourceDAO->RegisterResourceDetails(rid, ADetails);
}

void TModuleAPI::RegisterResource(const std::string& AModuleID, const std::string& AResourceName,
                                  const std::string& ACreator, const TNameValuePairs& ADetails,
                                  const TAuthorizeCallback& AAuthorizeCallback) {
  CheckLength<EResourceInvalidParameters>("Resource name", AResourceName, kNameLength);
  CheckDetails<EResourceInvalidParameters>(ResourceStaticFields(), ADetails);
  const int tid = KelvoEntity::RequireTenantKey(*this);
  InTransaction([&] {
    // The module is read inside the same transaction as the resource write.
    const TModuleRow module = RequireModule(AModuleID);
    // Authorization is checked against the module's creator, not the resource's.
    Authorize(AAuthorizeCallback, module.Creator);
    RegisterResourceInTransaction(module.MID, tid, AResourceName, ACreator, ADetails);
  });
}

void TModuleAPI::UpdateModule(const std::string& AModuleID, TUpdateOptions AOptions, const std::string& AName,
                              const std::string& AProtocol, const std::string& AProtocolProps,
                              const TNameValuePairs& ADetails, const TAuthorizeCallback& AAuthorizeCallback) {
  // The name is length-checked only when it is to be changed.
  if (AOptions.Contains(TUpdateOption::Name)) CheckLength<EModuleInvalidParameters>("Module name", AName, kNameLength);
  CheckLength<EModuleInvalidParameters>("Protocol", AProtocol, kProtocolLength);
  CheckLength<EModuleInvalidParameters>("Protocol properties", AProtocolProps, kProtocolPropsLength);
  // Stored properties that are not changed stay as they are: a module an earlier server stored
  // with bad ones can still be renamed or given fields before its properties are mended.
  if (AOptions.Contains(TUpdateOption::ProtocolProps)) CheckProtocolProps(AProtocolProps);
  CheckDetails<EModuleInvalidParameters>(ModuleStaticFields(), ADetails);
  const int tid = KelvoEntity::RequireTenantKey(*this);
  InTransaction([&] {
    const TModuleRow module = RequireModule(AModuleID);
    Authorize(AAuthorizeCallback, module.Creator);
    // Only an exact-text change is checked. Renaming "Foo" to "foo" finds the same MID and passes.
    if (AOptions.Contains(TUpdateOption::Name) && AName != module.ModuleName) {
      // Forwarded calls find a module by its name in any case: two names that differ only in
      // case would let one module take the other's calls. Renaming to another case of its own
      // name is no clash.
      TModuleRow other;
      // A blank or whitespace-only name is refused.
      if (Trim(AName).empty()) throw EModuleInvalidParameters("Module name expected");
      if (FModuleDAO->GetModuleFromModuleNameAnyCase(AName, tid, other) && other.MID != module.MID)
        throw EModuleDuplicateError(Format(kModuleExists, {AName}));
    }
    // Nothing is written when all three values equal the stored row. Each value goes to
    // UpdateProtocolInfo together with whether its option is set.
    if (AName != module.ModuleName || AProtocol != module.Protocol || AProtocolProps != module.ProtocolProps)
      FModuleDAO->UpdateProtocolInfo(module.MID, {AName, AOptions.Contains(TUpdateOption::Name)},
                                     {AProtocol, AOptions.Contains(TUpdateOption::Protocol)},
                                     {AProtocolProps, AOptions.Contains(TUpdateOption::ProtocolProps)});
    // With no custom-field changes the work ends after the protocol update.
    if (ADetails.empty()) return;
    TNameValuePairs current;
    // The stored fields are read inside the transaction so the merge sees the current state.
    RethrowAs<EModuleDAODVError>([&] { return FModuleDAO->GetDetail(module.MID, current); });
    MergeDetails(
        current, ADetails, [&](const std::string& name) { FModuleDAO->DeleteModuleDetail(module.MID, name); },
        [&](const TNameValuePairs& fields) { FModuleDAO->AddOrUpdateModuleDetails(module.MID, fields); });
  });
}

void TModuleAPI::UpdateResource(const std::string& AModuleID, const std::string& AResourceName,
                                const TNameValuePairs& ADetails, const TAuthorizeCallback& AAuthorizeCallback) {
  CheckDetails<EResourceInvalidParameters>(ResourceStaticFields(), ADetails);
  // The key itself is not needed here; the call is made only for its check.
  KelvoEntity::RequireTenantKey(*this);
  InTransaction([&] {
    const TModuleRow module = RequireModule(AModuleID);
    Authorize(AAuthorizeCallback, module.Creator);
    const int rid = FResourceDAO->GetIDFromResourceName(AResourceName, module.MID);
    // A missing resource is an error here, whereas UnregisterResource returns false for it.
    if (rid <= 0) throw EResourceNotFoundError(Format(kResourceNotFound, {AResourceName}));
    // With empty details only existence and authorization are checked.
    if (ADetails.empty()) return;
    TNameValuePairs current;
    RethrowAs<EModuleDAODVError>([&] { return FResourceDAO->GetDetail(rid, current); });
    MergeDetails(
        current, ADetails, [&](const std::string& name) { FResourceDAO->DeleteResourceDetail(rid, name); },
        [&](const TNameValuePairs& fields) { FResourceDAO->AddOrUpdateResourceDetails(rid, fields); });
  });
}

bool TModuleAPI::UnregisterModule(const std::string& AModuleID, const TAuthorizeCallback& AAuthorizeCallback) {
  TModuleRow module;
  // Lookup and authorization run outside the transaction; only the delete runs inside it.
  if (!FindModule(AModuleID, module)) return false;
  Authorize(AAuthorizeCallback, module.Creator);
  bool removed = false;
  // removed carries the DAO's own result, so the method can return false even after the module was
  // found.
  InTransaction([&] { removed = FModuleDAO->UnregisterModule(module.MID); });
  return removed;
}

bool TModuleAPI::UnregisterResource(const std::string& AModuleID, const std::string& AName,
                                    const TAuthorizeCallback& AAuthorizeCallback) {
  TModuleRow module;
  if (!FindModule(AModuleID, module)) return false;
  const int rid = FResourceDAO->GetIDFromResourceName(AName, module.MID);
  if (rid <= 0) return false;
  // Existence is checked before authorization, so a missing resource returns false without calling
  // the callback.
  Authorize(AAuthorizeCallback, module.Creator);
  bool removed = false;
  InTransaction([&] { removed = FResourceDAO->UnregisterResource(rid); });
  return removed;
}
