/*
 * Runs the tenant table's statements and stored procedures on the DAO's connection. Direct
 * statements go through Guard, which hands them to DAOGuard with the ETenantDAODVError raiser.
 * Calls into inherited TCommonDAO helpers go through Rethrow, which uses
 * RethrowAs<ETenantDAODVError>. Lookups by tenant id or name first check the value against the
 * column width and return an empty result without querying when it does not fit.
 */
#include "identity/store/KelvoServer.TenantDAO.h"

namespace {

// One raiser shared by every Guard call, so all direct statements report failures with the same
// error class.
constexpr TDAOErrorRaiser kTenantError = &RaiseDAOError<ETenantDAODVError>;

template <class F>
auto Guard(F&& f) -> decltype(f()) {
  return DAOGuard(kTenantError, std::forward<F>(f));
}

template <class F>
auto Rethrow(F&& f) -> decltype(f()) {
  return RethrowAs<ETenantDAODVError>(std::forward<F>(f));
}

}  // namespace

TTenantDAO::TTenantDAO(TConnectionObject* AConnObj)
    : TCommonDAO(AConnObj, TEntityParams{"TENANTS", "TENANTSDETAIL", "TID", "TID"}) {}

bool TTenantDAO::AddTenantSP(const std::string& ATenantID, const std::string& ATenantName, const std::string& ASecret,
                             const std::string& ASalt, bool AIsActive, int& ATID) {
  // Reset first, so a failure or a null result from ADDTENANT leaves the key at 0.
  ATID = 0;
  const TDBScalar result = Guard([&] {
    // The creator and both timestamps are passed as null, and the active flag goes as the integer
    // 1 or 0.
    return Conn().ExecProcFunction("ADDTENANT", {{"ATENANTID", TDBScalar(ATenantID)},
                                                 {"ATENANTNAME", TDBScalar(ATenantName)},
                                                 {"AHTENANTSECRET", TDBScalar(ASecret)},
                                                 {"ASALT", TDBScalar(ASalt)},
                                                 {"AISACTIVE", TDBScalar(static_cast<int32_t>(AIsActive ? 1 : 0))},
                                                 {"ACREATOR", TDBScalar(TDBNull{})},
                                                 {"ACREATED", TDBScalar(TDBNull{})},
                                                 {"ALASTMODIFIED", TDBScalar(TDBNull{})}});
  });
  // A null result leaves ATID at 0. The method returns true only for a key above zero.
  if (!std::holds_alternative<TDBNull>(result)) ATID = static_cast<int>(DBScalarToInt64(result));
  return ATID > 0;
}

void TTenantDAO::EditTenantSP(int ATID, const std::string& ATenantName, const std::string& ASecret,
                              const std::string& ASalt, bool AIsActive) {
  Guard([&] {
    Conn().ExecProc("UPDATETENANT", {{"ATID", TDBScalar(static_cast<int32_t>(ATID))},
                                     {"ATENANTNAME", TDBScalar(ATenantName)},
                                     {"AHTENANTSECRET", TDBScalar(ASecret)},
                                     {"ASALT", TDBScalar(ASalt)},
                                     {"AISACTIVE", TDBScalar(static_cast<int32_t>(AIsActive ? 1 : 0))}});
  });
}

bool TTenantDAO::DeleteTenantSP(int ATID) {
  return Guard([&] {
    // The procedure's scalar result is converted to the bool that TTenantAPI::DeleteTenant
    // returns.
    return DBScalarToBool(Conn().ExecProcFunction("DELETETENANT", {{"ATID", TDBScalar(static_cast<int32_t>(ATID))}}));
  });
}

void TTenantDAO::AddTenantDetailSP(int ATID, const TNameValuePairs& ADetails) {
  // Like the other calls into inherited TCommonDAO helpers here, this goes through Rethrow rather
  // than Guard.
  Rethrow([&] { AddDetailSP(ATID, "ADDTENANTDETAIL", "ATID", ADetails, true); });
}

void TTenantDAO::DeleteTenantDetailSP(int ATID, const std::string& AName) {
  Guard([&] {
    Conn().ExecProc("DELETETENANTSDETAIL", {{"ATID", TDBScalar(static_cast<int32_t>(ATID))}, {"ATNAME", TDBScalar(AName)}});
  });
}

std::unique_ptr<TDataSet> TTenantDAO::GetDefaultTenant() {
  // ORDER BY TID with ROWS 1 picks the active tenant with the lowest key, so active tenants added
  // later with higher keys do not change the default.
  return Guard([&] { return Conn().Query("select * From TENANTS Where IsActive = 1 ORDER BY TID ROWS 1"); });
}

namespace {
// Widths passed to FitsColumn before each lookup. An id or name it rejects gives an empty result
// without a query.
constexpr size_t kTenantIdLength = 100;
constexpr size_t kTenantNameLength = 255;
}  // namespace

std::unique_ptr<TDataSet> TTenantDAO::GetTenantByTenantId(const std::string& ATenantId) {
  if (!FitsColumn(ATenantId, kTenantIdLength)) return EmptyDataSet();
  return Rethrow([&] { return GetFieldsByStringIdentifier("*", "TENANTS", "TENANTID", ATenantId); });
}

std::string TTenantDAO::GetTenantIDByName(const std::string& AName) {
  if (!FitsColumn(AName, kTenantNameLength)) return {};
  return Guard([&] {
    auto ds = Conn().Query("select TenantID From TENANTS Where TENANTNAME = :NAME", {{"NAME", TDBScalar(AName)}});
    // When several tenants share a name, the first row returned is used; no row gives an empty
    // string.
    return ds->Eof() ? std::string() : ds->AsString("TENANTID");
  });
}

std::string TTenantDAO::GetTenantIDByTID(int ATID) {
  return Guard([&] {
    auto ds = Conn().Query("select TenantID From TENANTS Where TID = :TID", {{"TID", TDBScalar(static_cast<int32_t>(ATID))}});
    return ds->Eof() ? std::string() : ds->AsString("TENANTID");
  });
}

int TTenantDAO::GetTIDByName(const std::string& ATenantName) {
  if (!FitsColumn(ATenantName, kTenantNameLength)) return 0;
  return Guard([&] {
    auto ds = Conn().Query("select TID From TENANTS Where TenantName = :tenantname", {{"tenantname", TDBScalar(ATenantName)}});
    // Returns 0 when no tenant has that name. AddTenantSP reports success only for keys above
    // zero.
    return ds->Eof() ? 0 : static_cast<int>(ds->AsInteger("TID"));
  });
}

std::string TTenantDAO::GetTenantSecret(const std::string& ATenantId) {
  if (!FitsColumn(ATenantId, kTenantIdLength)) return {};
  // The data set is fetched through Rethrow and then read inside Guard, so both the fetch and the
  // column reads report ETenantDAODVError.
  auto ds = Rethrow([&] { return GetFieldsByStringIdentifier("HTENANTSECRET,ISACTIVE", "TENANTS", "TENANTID", ATenantId); });
  return Guard([&] {
    // Zero rows, several rows or an inactive tenant all give an empty string, the same result as
    // an unknown id.
    if (ds->RecordCount() != 1 || !ds->AsBoolean("ISACTIVE")) return std::string();
    return ds->AsString("HTENANTSECRET");
  });
}

