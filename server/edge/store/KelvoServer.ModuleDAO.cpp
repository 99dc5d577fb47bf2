/*
 * Runs the registry's SQL through the connection that TCommonDAO holds. Lookups read a module's
 * key, identifier, name, protocol, properties and creator into a TModuleRow. Other queries hand
 * back whole data sets for the API to read, and stored-procedure calls register, update and remove
 * modules, resources and their custom fields. Each call runs inside DAOGuard or RethrowAs, so
 * engine errors reach the caller as EModuleDAODVError. No method here opens or commits a
 * transaction, so a caller's transaction can span several calls, such as a module and its details.
 */
#include "edge/store/KelvoServer.ModuleDAO.h"

#include "data/access/KelvoServer.Utility.h"

namespace {

// Binds a key as a 32-bit integer parameter, the width of the MID and TID keys passed around here.
TDBScalar Int(int value) { return TDBScalar(static_cast<int32_t>(value)); }
TDBScalar Text(const std::string& value) { return TDBScalar(value); }
// Only an unset value is bound as SQL NULL. A set empty string is bound as empty text, which is
// not the same as leaving the column.
TDBScalar OptionalText(const TOptionalText& value) { return value.Set ? TDBScalar(value.Value) : TDBScalar(TDBNull{}); }

// Column widths of the schema; a longer value matches no row.
constexpr size_t kModuleIdLength = 50;
// Module names and resource names are checked against this same width.
constexpr size_t kNameLength = 255;

// The trailing space lets each lookup append its where clause directly.
constexpr const char* kModuleColumns =
    "select MID, MODULEID, MODULENAME, PROTOCOL, PROTOCOLPROPS, CREATOR from MODULES ";

// Reads only the current, first row. On an empty result it returns false and leaves ARow
// untouched. Nullable text columns become empty strings, so an empty Protocol does not tell NULL
// apart from stored empty text.
bool ReadModuleRow(TDataSet& ds, TModuleRow& row) {
  if (ds.Eof()) return false;
  row.MID = ds.AsInteger("MID");
  row.ModuleID = ds.AsString("MODULEID");
  row.ModuleName = ds.AsString("MODULENAME");
  row.Protocol = ds.IsNull("PROTOCOL") ? std::string() : ds.AsString("PROTOCOL");
  row.ProtocolProps = ds.IsNull("PROTOCOLPROPS") ? std::string() : ds.AsString("PROTOCOLPROPS");
  row.Creator = ds.IsNull("CREATOR") ? std::string() : ds.AsString("CREATOR");
  return true;
}

}  // namespace

// --- modules ----------------------------------------------------------------------------------------

bool TModuleDAO::GetModuleFromModuleID(const std::string& AModuleID, int ATID, TModuleRow& ARow) {
  // A too-long identifier returns false without a query, the same answer as an unknown one. Both
  // the identifier and the tenant key must match, so another tenant's module is not found.
  if (!FitsColumn(AModuleID, kModuleIdLength)) return false;
  return DAOGuard(kModuleDAOError, [&] {
    auto ds = Conn().Query(std::string(kModuleColumns) + "where MODULEID = :moduleid and TID = :tid",
                           {{"moduleid", Text(AModuleID)}, {"tid", Int(ATID)}});
    return ReadModuleRow(*ds, ARow);
  });
}

// Case-sensitive: "Sensor" does not find "sensor".
bool TModuleDAO::GetModuleFromModuleName(const std::string& AName, int ATID, TModuleRow& ARow) {
  if (!FitsColumn(AName, kNameLength)) return false;
  return DAOGuard(kModuleDAOError, [&] {
    auto ds = Conn().Query(std::string(kModuleColumns) + "where MODULENAME = :modulename and TID = :tid",
                           {{"modulename", Text(AName)}, {"tid", Int(ATID)}});
    return ReadModuleRow(*ds, ARow);
  });
}

bool TModuleDAO::GetModuleFromModuleNameAnyCase(const std::string& AName, int ATID, TModuleRow& ARow) {
  if (!FitsColumn(AName, kNameLength)) return false;
  return DAOGuard(kModuleDAOError, [&] {
    // Two modules whose names differ only in case: the older one answers, every time.
    auto ds = Conn().Query(
        std::string(kModuleColumns) + "where UPPER(MODULENAME) = UPPER(:modulename) and TID = :tid order by MID rows 1",
        {{"modulename", Text(AName)}, {"tid", Int(ATID)}});
    return ReadModuleRow(*ds, ARow);
  });
}

// Returns the data set even when no row matches, so the caller must test Eof. Selecting every
// column lets the reader take columns beyond those in TModuleRow.
std::unique_ptr<TDataSet> TModuleDAO::GetModuleRow(int AMID) {
  return DAOGuard(kModuleDAOError, [&] { return Conn().Query("select * from MODULES where MID = :id", {{"id", Int(AMID)}}); });
}

// The procedure's scalar result is read as a 64-bit integer and then cast to int.
int TModuleDAO::RegisterModule(const std::string& AModuleID, const std::string& AName, const std::string& AProtocol,
                               const std::string& AProtocolProps, int ATID, const std::string& ACreator) {
  return DAOGuard(kModuleDAOError, [&] {
    return static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "REGISTERMODULE", {{"AMODULEID", Text(AModuleID)},
                           {"AMODULENAME", Text(AName)},
                           {"APROTOCOL", Text(AProtocol)},
                           {"APROTOCOLPROPS", Text(AProtocolProps)},
                           {"ATID", Int(ATID)},
                           {"ACREATED", TDBScalar(TDBNull{})},
                           {"ALASTMODIFIED", TDBScalar(TDBNull{})},
                           {"ACREATOR", Text(ACreator)}})));
  });
}

void TModuleDAO::RegisterModuleDetails(int AMID, const TNameValuePairs& ADetails) {
  DAOGuard(kModuleDAOError, [&] {
    // All pairs run under one guard. If a call fails, the remaining pairs are skipped, and those
    // already sent are undone only if the caller rolls back its transaction.
    for (const auto& [name, value] : ADetails)
      Conn().ExecProc("REGISTERMODULEDETAILS", {{"ANAME", Text(name)}, {"AVALUE", Text(value)}, {"AID", Int(AMID)}});
  });
}

bool TModuleDAO::UnregisterModule(int AMID) {
  // Delegates to the TCommonDAO helper with procedure UNREGISTERMODULE and parameter AID. The
  // helper's boolean is returned as it is, and its failures are rethrown as EModuleDAODVError.
  return RethrowAs<EModuleDAODVError>([&] { return DeleteMainDetailSP(AMID, "UNREGISTERMODULE", "AID"); });
}

void TModuleDAO::UpdateProtocolInfo(int AMID, const TOptionalText& AName, const TOptionalText& AProtocol,
                                    const TOptionalText& AProtocolProps) {
  DAOGuard(kModuleDAOError, [&] {
    Conn().ExecProc("UPDATEMODULEPROTOCOLINFO", {{"AID", Int(AMID)},
                                                 {"AMODULENAME", OptionalText(AName)},
                                                 {"APROTOCOL", OptionalText(AProtocol)},
                                                 {"APROTOCOLPROPS", OptionalText(AProtocolProps)}});
  });
}

void TModuleDAO::DeleteModuleDetail(int AMID, const std::string& AName) {
  // Removes one custom field, found by name, through the TCommonDAO helper.
  RethrowAs<EModuleDAODVError>([&] { DeleteDetailSP(AMID, AName, "DELETEMODULEDETAIL", "AID", "ANAME"); });
}

void TModuleDAO::AddOrUpdateModuleDetails(int AMID, const TNameValuePairs& ADetails) {
  RethrowAs<EModuleDAODVError>([&] { AddDetailSP(AMID, "ADDORUPDATEMODULEDETAIL", "AID", ADetails); });
}

// --- resources --------------------------------------------------------------------------------------

int TResourceDAO::GetIDFromResourceName(const std::string& AResourceName, int AMID) {
  // The value 0 means "no such resource" both for an over-long name and for an empty result.
  if (!FitsColumn(AResourceName, kNameLength)) return 0;
  return DAOGuard(kModuleDAOError, [&] {
    auto ds = Conn().Query("select RID from RESOURCES where RESOURCENAME = :resourcename and MID = :moduleid",
                           {{"resourcename", Text(AResourceName)}, {"moduleid", Int(AMID)}});
    return ds->Eof() ? 0 : static_cast<int>(ds->AsInteger("RID"));
  });
}

std::unique_ptr<TDataSet> TResourceDAO::GetResourceRow(int ARID) {
  return DAOGuard(kModuleDAOError, [&] {
    // The join adds the module's identifier and name, so a resource record can be filled from this
    // one row.
    return Conn().Query(
        "select a.*, b.MODULEID, b.MODULENAME from RESOURCES a join MODULES b on a.MID = b.MID where a.RID = :id",
        {{"id", Int(ARID)}});
  });
}

std::unique_ptr<TDataSet> TResourceDAO::GetModuleResources(int AMID) {
  return DAOGuard(kModuleDAOError, [&] {
    // Rows come sorted by resource name. An unknown MID gives an empty set, not an error.
    return Conn().Query(
        "select a.*, b.MODULEID, b.MODULENAME from RESOURCES a join MODULES b on a.MID = b.MID "
        "where a.MID = :moduleid order by a.RESOURCENAME",
        {{"moduleid", Int(AMID)}});
  });
}

int TResourceDAO::RegisterResource(const std::string& AName, int AMID, int ATID, const std::string& ACreator) {
  return DAOGuard(kModuleDAOError, [&] {
    // Passes the name with the module key and the tenant key, in the same shape as REGISTERMODULE.
    return static_cast<int>(DBScalarToInt64(Conn().ExecProcFunction(
        "REGISTERRESOURCE", {{"ANAME", Text(AName)},
                             {"AID", Int(AMID)},
                             {"ATID", Int(ATID)},
                             {"ACREATED", TDBScalar(TDBNull{})},
                             {"ALASTMODIFIED", TDBScalar(TDBNull{})},
                             {"ACREATOR", Text(ACreator)}})));
  });
}

void TResourceDAO::RegisterResourceDetails(int ARID, const TNameValuePairs& ADetails) {
  DAOGuard(kModuleDAOError, [&] {
    // Stops at the first failing pair, as RegisterModuleDetails does.
    for (const auto& [name, value] : ADetails)
      Conn().ExecProc("REGISTERRESOURCEDETAILS", {{"ANAME", Text(name)}, {"AVALUE", Text(value)}, {"AID", Int(ARID)}});
  });
}

bool TResourceDAO::UnregisterResource(int ARID) {
  return RethrowAs<EModuleDAODVError>([&] { return DeleteMainDetailSP(ARID, "UNREGISTERRESOURCE", "AID"); });
}

void TResourceDAO::DeleteResourceDetail(int ARID, const std::string& AName) {
  RethrowAs<EModuleDAODVError>([&] { DeleteDetailSP(ARID, AName, "DELETERESOURCEDETAIL", "AID", "ANAME"); });
}

void TResourceDAO::AddOrUpdateResourceDetails(int ARID, const TNameValuePairs& ADetails) {
  RethrowAs<EModuleDAODVError>([&] { AddDetailSP(ARID, "ADDORUPDATERESOURCEDETAIL", "AID", ADetails); });
}
