/*
 * Implements the base of the data-access layer: connection objects that wrap a TFBConnection,
 * translation of engine errors into DAO exceptions, and TCommonDAO helpers that read and change an
 * entity's main and detail tables. A TConnectionObject gets its connection either from a
 * registered definition or from parameter lines built by BuildConnectionParams. Every table or
 * column name put into SQL text passes CheckIdentifier, and values travel as named parameters.
 * Database work runs inside DAOGuard with kSelectError for reads or kDefaultError for other work.
 * Reads by many keys are first split by PlanKeyRead into ranges and listed keys, then run by
 * ReadRowsOfKeys.
 */
#include "data/access/KelvoServer.BaseDAO.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Metrics.h"

namespace {

// Accepts 1 to 63 characters, starting with a letter and continuing with letters, digits, '_' or
// '$'. For example "USERS$1" passes, while "1USERS", "USER-ID" and "" fail.
bool IsIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 63 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; });
}

// Table and column names reach SQL text only from the entity classes themselves; check them
// anyway so that a mistake can never become an injection.
const std::string& CheckIdentifier(const std::string& name) {
  // Returns the same reference, so a call can sit inside a string concatenation.
  if (!IsIdentifier(name)) throw EBaseDAODVError(Format("Invalid SQL identifier \"%s\"", {name}));
  return name;
}

// "*" passes unchanged. Any other list is split at commas and each item is trimmed of spaces and
// checked, so "TID, NAME" becomes "TID,NAME". An empty item, as in "" or "A,,B", throws because
// the empty name fails IsIdentifier.
std::string CheckFieldList(const std::string& fields) {
  if (fields == "*") return fields;
  std::string out, item;
  // The loop runs to i == size so that the last item, which has no comma after it, is checked too.
  for (size_t i = 0; i <= fields.size(); ++i) {
    if (i == fields.size() || fields[i] == ',') {
      std::string f = item;
      // For an item of only spaces both erases clear it, since npos + 1 wraps to 0, and
      // CheckIdentifier then throws.
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      out += (out.empty() ? "" : ",") + CheckIdentifier(f);
      item.clear();
    } else {
      item.push_back(fields[i]);
    }
  }
  return out;
}

// Raisers that pick the exception class for failures that are neither lock conflicts nor key
// violations: one for selects, one for other work.
constexpr TDAOErrorRaiser kSelectError = &RaiseDAOError<ESelectDAODVError>;
constexpr TDAOErrorRaiser kDefaultError = &RaiseDAOError<EBaseDAODVError>;

}  // namespace

// A byte length within the limit passes at once. Otherwise UTF-8 characters are counted by
// skipping continuation bytes (10xxxxxx), stopping as soon as the count exceeds the limit. For
// example "äöü" is 6 bytes but 3 characters, so it fits a column of length 3.
bool FitsColumn(const std::string& AValue, size_t AColumnLength) {
  if (AValue.size() <= AColumnLength) return true;
  size_t characters = 0;
  for (const char c : AValue)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > AColumnLength) return false;
  return true;
}

// A data set with no fields and no rows, for which Eof and IsEmpty are true from the start.
std::unique_ptr<TDataSet> EmptyDataSet() {
  return std::make_unique<TDataSet>(std::vector<std::string>{}, std::vector<std::vector<TDBScalar>>{});
}

// ---------------------------------------------------------------------------------------------
// TConnectionObject

TConnectionObject::TConnectionObject() : TConnectionObject(std::string(kStandardConnectionDefName)) {}

TConnectionObject::TConnectionObject(const std::string& AConnectionDefName) {
  // An unregistered name surfaces as a database failure where the connection is used.
  try {
    FConnection = std::make_unique<TFBConnection>(TFBConnectionDefs::Find(AConnectionDefName));
  } catch (const EFBError& e) {
    // TranslateDAOError throws in every case, so construction ends with a DAO exception rather
    // than an EFBError.
    TranslateDAOError(e);
  }
}

TConnectionObject::TConnectionObject(const std::string& AInstanceName, const std::string& ADatabase,
                                     const std::string& AUserName, const std::string& APassword,
                                     const TConnectionOptions& AOptions, const std::string& ABaseDir) {
  // Uses no SE password and no pool maximum; the options decide pooling, UTF8 and create mode.
  const auto lines = BuildConnectionParams(AInstanceName, ADatabase, AUserName, APassword, {}, AOptions, 0);
  FConnection = std::make_unique<TFBConnection>(TFBConnectParams::FromLines(lines, ABaseDir));
}

TConnectionObject::~TConnectionObject() = default;

// An "a/b" instance name overrides the host, and an empty host becomes "localhost". For example
// ("", "db1/fb3") gives ("db1", "fb3"), and ("", "fb3") gives ("localhost", "fb3").
std::pair<std::string, std::string> TConnectionObject::SplitInstanceName(const std::string& AHostName,
                                                                         const std::string& AInstanceName) {
  std::string host = AHostName, instance = AInstanceName;
  const auto slash = AInstanceName.find('/');
  if (slash != std::string::npos) {
    host = AInstanceName.substr(0, slash);
    instance = AInstanceName.substr(slash + 1);
  }
  if (host.empty()) host = "localhost";
  return {host, instance};
}

std::vector<std::string> TConnectionObject::BuildConnectionParams(const std::string& AInstanceName,
                                                                  const std::string& ADatabase,
                                                                  const std::string& AUserName,
                                                                  const std::string& APassword,
                                                                  const std::string& ASEPassword,
                                                                  const TConnectionOptions& AOptions, int APooledMax,
                                                                  int APageBuffers) {
  std::vector<std::string> lines;
  const auto first = ADatabase.find(':');
  // Two or more colons mean the database string carries its own server. For example "srv:C:\k.fdb"
  // is passed alone, while "C:\k.fdb", with a single colon, gets a Server line taken from the
  // instance name.
  const bool names_own_server = first != std::string::npos && first != ADatabase.rfind(':');
  if (names_own_server) {
    lines.push_back("Database=" + ADatabase);
  } else {
    // The host comes only from an "a/b" instance name, or else it is "localhost", because the host
    // argument passed here is empty.
    const auto [host, instance] = SplitInstanceName("", AInstanceName);
    lines.push_back("Database=" + ADatabase);
    lines.push_back("Server=" + host);
    if (!instance.empty()) lines.push_back("InstanceName=" + instance);
  }
  lines.push_back("User_Name=" + AUserName);
  lines.push_back("Password=" + APassword);
  if (!ASEPassword.empty()) lines.push_back("SEPassword=" + ASEPassword);
  if (AOptions.count(TConnectionOption::Pooled)) {
    lines.push_back("Pooled=True");
    // A pool maximum is written only for a pooled connection and only when it is positive.
    if (APooledMax > 0) lines.push_back("POOL_MaximumItems=" + std::to_string(APooledMax));
  }
  if (APageBuffers > 0) lines.push_back("PageBuffers=" + std::to_string(APageBuffers));
  if (AOptions.count(TConnectionOption::UTF8)) lines.push_back("CharacterSet=UTF8");
  if (AOptions.count(TConnectionOption::OpenModeCreate)) lines.push_back("OpenMode=Create");
  return lines;
}

namespace {

// A function-local static: it is default-constructed on first use and later replaced by
// AddStandardConnectionDefs.
TDBConnectionProperties& StandardProperties() {
  static TDBConnectionProperties properties;
  return properties;
}

}  // namespace

const TDBConnectionProperties& TConnectionObject::StandardConnectionProperties() { return StandardProperties(); }

void TConnectionObject::AddStandardConnectionDefs(const TDBConnectionProperties& AProperties,
                                                  const std::string& AConfigDirectory) {
  StandardProperties() = AProperties;
  const TDBConnectionProperties& p = AProperties;
  TConnectionOptions options{TConnectionOption::UTF8};
  if (p.FPooled) options.insert(TConnectionOption::Pooled);
  const auto lines =
      BuildConnectionParams(p.FInstanceName, p.FDatabase, p.FUserName, p.FPassword, p.FSEPassword, options, p.FPooledMax,
                            p.FPageBuffers);
  // The base directory is the parent of AConfigDirectory's path; for example "/etc/kelvo/conf"
  // gives "/etc/kelvo".
  const std::string base_dir = std::filesystem::path(AConfigDirectory).parent_path().string();
  TFBConnectionDefs::Add(kStandardConnectionDefName, TFBConnectParams::FromLines(lines, base_dir));
}

void TConnectionObject::CloseStandardConnectionDefs() {
  TFBConnectionDefs::Close(kStandardConnectionDefName);
}

void TConnectionObject::Open() {
  // Open, StartTransaction, Commit and Rollback each wrap the call in DAOGuard with the default
  // raiser.
  DAOGuard(kDefaultError, [&] { FConnection->Open(); });
}

void TConnectionObject::StartTransaction(TFBLockWait AWait) {
  DAOGuard(kDefaultError, [&] { FConnection->StartTransaction(AWait); });
}

void TConnectionObject::Commit() {
  DAOGuard(kDefaultError, [&] { FConnection->Commit(); });
}

void TConnectionObject::Rollback() {
  DAOGuard(kDefaultError, [&] { FConnection->Rollback(); });
}

bool TConnectionObject::InTransaction() const { return FConnection->InTransaction(); }

void TConnectionObject::ReleaseWhileIdle() { FConnection->ReleaseToPool(); }

// ---------------------------------------------------------------------------------------------
// Error translation

void TranslateDAOError(const EFBError& AError, TDAOErrorRaiser ARaiser) {
  // The search for a carriage return starts at 1, so a carriage return at position 0 is not taken.
  // The kept part starts with the carriage return itself.
  std::string text = AError.what();
  // The engine's text may start with a prefix line ended by a carriage return; the part from
  // that carriage return on is what administrators need.
  const auto cr = text.find('\r', 1);
  if (cr != std::string::npos) text = text.substr(cr);
  const auto inner = std::make_exception_ptr(AError);
  // Lock conflicts and key violations always get their own exception classes and count a metric,
  // whatever ARaiser is. Every other kind goes to the raiser with a "Database request failure."
  // prefix.
  switch (AError.Kind()) {
    case TFBErrorKind::RecordLocked:
      KelvoCount("kelvo_db_conflicts_total", {{"kind", "lock"}});
      throw EBaseDAODVDeadlockError(text, inner);
    case TFBErrorKind::KeyViolation:
      KelvoCount("kelvo_db_conflicts_total", {{"kind", "key"}});
      throw EBaseDAODVIntegrityViolationError(text, inner);
    default:
      (ARaiser ? ARaiser : kDefaultError)("Database request failure. " + text, inner);
      throw EBaseDAODVError("Database request failure. " + text, inner);  // a raiser that returned
  }
}

// ---------------------------------------------------------------------------------------------
// TCommonDAO

std::string KeyChunkCondition(const std::string& AColumn) {
  // Always writes kKeyChunk placeholders, :k0 to :k(n-1), so every chunk uses the same SQL text.
  // With three placeholders on column UID it gives "UID in (:k0, :k1, :k2)".
  std::string sql = AColumn + " in (";
  for (size_t i = 0; i < kKeyChunk; ++i) sql += (i ? ", :k" : ":k") + std::to_string(i);
  return sql + ")";
}

std::string TakeText(TDBScalar& AValue) {
  // Moves the text out and leaves AValue's string moved-from; any other kind of value is converted
  // instead.
  if (auto* text = std::get_if<std::string>(&AValue)) return std::move(*text);
  return DBScalarToString(AValue);
}

// Sorts and deduplicates the keys, then groups them into runs whose neighbours differ by at most
// kMaxRangeSpread. Runs of at least kMinRangeKeys keys become ranges; the keys of shorter runs are
// listed. If the spread were 4 and the minimum 3, {1,2,5,20,21,40} would give the range 1..5 and
// the listed keys 20, 21, 40.
TKeyReadPlan PlanKeyRead(const std::vector<int>& AKeys) {
  std::vector<int> keys = AKeys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  TKeyReadPlan plan;
  for (size_t first = 0; first < keys.size();) {
    size_t last = first;
    while (last + 1 < keys.size() && int64_t{keys[last + 1]} - keys[last] <= kMaxRangeSpread) ++last;
    if (last - first + 1 >= kMinRangeKeys)
      plan.FRanges.emplace_back(keys[first], keys[last]);
    else
      plan.FListed.insert(plan.FListed.end(), keys.begin() + static_cast<std::ptrdiff_t>(first),
                          keys.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    first = last + 1;
  }
  return plan;
}

void ReadRowsOfKeys(TFBConnection& AConn, const std::string& ASelect, const std::string& AColumn,
                    const std::vector<int>& AKeys,
                    const std::function<void(int AKey, std::vector<TDBScalar>& AValues)>& ARow,
                    const std::string& ACondition, const TDBParams& AParams) {
  if (AKeys.empty()) return;
  // Kept sorted for the binary_search in deliver. Duplicate keys do no harm there.
  std::vector<int> wanted = AKeys;
  std::sort(wanted.begin(), wanted.end());
  TKeyReadPlan plan = PlanKeyRead(wanted);
  // When few keys are listed, each one gets its own one-key range query instead of an IN chunk.
  if (plan.FListed.size() <= kMaxKeysReadAlone) {
    for (const int key : plan.FListed) plan.FRanges.emplace_back(key, key);
    plan.FListed.clear();
  }
  // ACondition is put in parentheses so that an OR inside it cannot escape the following "and".
  const std::string where = " where " + (ACondition.empty() ? std::string() : "(" + ACondition + ") and ");
  const auto deliver = [&](TDataSet& rows) {
    for (auto& values : rows.RowsToTake()) {
      // The key must be the first selected column. A range also returns rows whose keys fall in
      // the gaps between wanted keys; binary_search drops those.
      const int key = static_cast<int>(DBScalarToInt64(values.front()));
      if (std::binary_search(wanted.begin(), wanted.end(), key)) ARow(key, values);
    }
  };
  if (!plan.FRanges.empty()) {
    const std::string sql = ASelect + where + AColumn + " between :lo and :hi";
    for (const auto& [lo, hi] : plan.FRanges) {
      // AParams is copied for every range query, and :lo and :hi are appended to the copy.
      TDBParams params = AParams;
      params.emplace_back("lo", TDBScalar(static_cast<int32_t>(lo)));
      params.emplace_back("hi", TDBScalar(static_cast<int32_t>(hi)));
      deliver(*AConn.Query(sql, params));
    }
  }
  if (!plan.FListed.empty()) {
    const std::string sql = ASelect + where + KeyChunkCondition(AColumn);
    ForEachKeyChunk(plan.FListed, [&](TDBParams params) {
      // The chunk's key parameters come first and the caller's parameters follow.
      params.insert(params.end(), AParams.begin(), AParams.end());
      deliver(*AConn.Query(sql, params));
    });
  }
}

std::unique_ptr<TDataSet> TCommonDAO::GetAll(const std::string& AFieldTable) {
  const std::string sql = "select * from " + CheckIdentifier(AFieldTable);
  return DAOGuard(kSelectError, [&] { return Conn().Query(sql); });
}

void TCommonDAO::FillListParams(const TDBParams& AParams) {
  for (const auto& [name, value] : AParams) {
    if (!value.FIsList) continue;
    // Existing rows of this parameter name are removed before the new ones are written, so an
    // earlier fill in the same transaction does not linger.
    Conn().Execute("DELETE FROM \"TEMPSTRINGS\" WHERE \"PARAM\" = :param", {{"param", TDBScalar(name)}});
    std::vector<TDBParams> rows;
    rows.reserve(value.FList.size());
    // One TEMPSTRINGS row per list item, holding the parameter name and the item.
    for (const auto& item : value.FList) rows.push_back({{"param", TDBScalar(name)}, {"value", item}});
    Conn().ExecuteBatch("INSERT INTO \"TEMPSTRINGS\" VALUES (:param, :value)", rows);
  }
}

std::unique_ptr<TDataSet> TCommonDAO::GetAll(const std::string& AQueryStr, const TDBParams& AParams) {
  // Without list values the statement runs in the connection's shared read transaction; list
  // values live in TEMPSTRINGS rows that only a transaction of their own may write and drop.
  bool lists = false;
  for (const auto& p : AParams) lists = lists || p.second.FIsList;
  if (!lists) return DAOGuard(kSelectError, [&] { return Conn().Query(AQueryStr, AParams); });
  // A transaction is started here only when none is active. Otherwise the fill joins the caller's
  // transaction, and commit or rollback is left to the caller.
  const bool own = !Conn().InTransaction();
  try {
    return DAOGuard(kSelectError, [&] {
      // Reading needs no write to the database file at commit; TEMPSTRINGS is private to the
      // transaction and may be filled even so.
      if (own) Conn().StartTransaction(TFBLockWait::Wait, true);
      FillListParams(AParams);
      // List parameters are bound through TEMPSTRINGS rows, so only the scalar parameters are
      // passed to the query.
      TDBParams scalars;
      for (const auto& p : AParams)
        if (!p.second.FIsList) scalars.push_back(p);
      auto result = Conn().Query(AQueryStr, scalars);
      if (own) Conn().Commit();
      return result;
    });
  } catch (...) {
    // Rolls back only a transaction this call started itself.
    if (own && Conn().InTransaction()) {
      try {
        Conn().Rollback();
      } catch (const EFBError&) {
        // The select's own failure is the one the caller needs.
      }
    }
    throw;
  }
}

int TCommonDAO::GetTotalFiltered(const std::string& AQueryStr, const TDBParams& AParams) {
  auto ds = GetAll(AQueryStr, AParams);
  return DAOGuard(kSelectError, [&] {
    // An MCOUNT column is summed over all rows; for example grouped rows holding 3 and 4 give 7.
    // Without one, COUNT of the first row is used, and no rows give 0.
    if (ds->FindField("MCOUNT") >= 0) {
      int64_t total = 0;
      for (ds->First(); !ds->Eof(); ds->Next()) total += ds->AsLargeInt("MCOUNT");
      return static_cast<int>(total);
    }
    ds->First();
    return ds->Eof() ? 0 : ds->AsInteger("COUNT");
  });
}

std::unique_ptr<TDataSet> TCommonDAO::GetAllByStringIdentifier(const std::string& AFieldTable,
                                                               const std::string& AFieldName,
                                                               const std::string& AFieldValue) {
  return GetFieldsByStringIdentifier("*", AFieldTable, AFieldName, AFieldValue);
}

std::unique_ptr<TDataSet> TCommonDAO::GetFieldsByStringIdentifier(const std::string& ASelectFields,
                                                                  const std::string& ATable,
                                                                  const std::string& AWhereFieldName,
                                                                  const std::string& AWhereFieldValue) {
  std::string sql = "select " + CheckFieldList(ASelectFields) + " from " + CheckIdentifier(ATable);
  TDBParams params;
  if (!AWhereFieldName.empty()) {
    // The parameter is named after the column, so "UID" gives " where UID = :UID". The name has
    // already passed CheckIdentifier before it is used as a parameter name.
    sql += " where " + CheckIdentifier(AWhereFieldName) + " = :" + AWhereFieldName;
    params.emplace_back(AWhereFieldName, TDBScalar(AWhereFieldValue));
  }
  return DAOGuard(kSelectError, [&] { return Conn().Query(sql, params); });
}

int TCommonDAO::GetTotalMain(int ATID) {
  std::string sql = "Select Count(*) From " + CheckIdentifier(FEntityParams.MainTable);
  TDBParams params;
  // A tenant id of zero or less counts every row of the table.
  if (ATID > 0) {
    sql += " where TID = :tid";
    params.emplace_back("tid", TDBScalar(static_cast<int32_t>(ATID)));
  }
  return DAOGuard(kSelectError, [&] {
    auto ds = Conn().Query(sql, params);
    // COUNT is the column name the engine gives to Count(*).
    return ds->Eof() ? 0 : ds->AsInteger("COUNT");
  });
}

// Byte order of UTF-8 is the code-point order of the column's binary collation.
void SortByName(TNameValuePairs& AFields) {
  // std::sort is not stable, so fields that share a name have no fixed order.
  std::sort(AFields.begin(), AFields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool TCommonDAO::GetDetail(int AID, TNameValuePairs& ADetails) {
  // The output is cleared first. The method returns false when the entity has no detail fields.
  ADetails.clear();
  const std::string sql = "select TNAME, TVALUE from " + CheckIdentifier(FEntityParams.DetailTable) + " where " +
                          CheckIdentifier(FEntityParams.ForeignKey) + " = :id";
  return DAOGuard(kSelectError, [&] {
    auto ds = Conn().Query(sql, {{"id", TDBScalar(static_cast<int32_t>(AID))}});
    for (; !ds->Eof(); ds->Next()) ADetails.emplace_back(ds->AsString("TNAME"), ds->AsString("TVALUE"));
    SortByName(ADetails);
    return !ADetails.empty();
  });
}

std::map<int, TNameValuePairs> TCommonDAO::GetDetails(const std::vector<int>& AIDs) {
  const std::string key = CheckIdentifier(FEntityParams.ForeignKey);
  const std::string select = "select " + key + ", TNAME, TVALUE from " + CheckIdentifier(FEntityParams.DetailTable);
  std::map<int, TNameValuePairs> details;
  DAOGuard(kSelectError, [&] {
    ReadRowsOfKeys(Conn(), select, key, AIDs, [&](int id, std::vector<TDBScalar>& values) {
      // values[1] and values[2] are TNAME and TVALUE, in the select's column order. An id with no
      // detail rows gets no map entry.
      details[id].emplace_back(TakeText(values[1]), TakeText(values[2]));
    });
  });
  for (auto& [id, fields] : details) SortByName(fields);
  return details;
}

std::unique_ptr<TDataSet> TCommonDAO::GetPageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                                         int ALeadingColumns, const std::vector<std::string>& AColumns) {
  // The page is the outer stream of a left join, so the engine reads it once, in its order, and
  // probes each entity's fields by their key index.
  const std::string key = CheckIdentifier(FEntityParams.Primarykey);
  // The key is always the first column, followed by AColumns in order.
  std::vector<std::string> columns = {key};
  std::string selected = "P." + key;
  for (const auto& column : AColumns) {
    columns.push_back(CheckIdentifier(column));
    selected += ", P." + columns.back();
  }
  // The left join keeps an entity without fields as one row with a NULL TNAME. Running through
  // GetAll lets list parameters reach the page SQL.
  const std::string sql = "select " + selected + ", D.TNAME, " + ListedValueColumns("D.TVALUE") + " from " +
                          NamedPage(APageSQL, ALeadingColumns, columns) + " left join " +
                          CheckIdentifier(FEntityParams.DetailTable) + " D on D." +
                          CheckIdentifier(FEntityParams.ForeignKey) + " = P." + key;
  return GetAll(sql, AParams);
}

std::string TCommonDAO::ListedValueColumns(const std::string& AValue) {
  // TVALUE is cut to kListedValueChars characters, and LONGVALUE is 1 when the full value was
  // longer. With a limit of 3, "abcdef" gives "abc" and 1.
  const std::string chars = std::to_string(kListedValueChars);
  return "cast(substring(" + AValue + " from 1 for " + chars + ") as varchar(" + chars + ")) TVALUE, " +
         "iif(char_length(" + AValue + ") > " + chars + ", 1, 0) LONGVALUE";
}

std::optional<std::string> TCommonDAO::ListedValue(int AID, const std::string& AName, std::string AListed,
                                                   bool ACut) {
  // A value that was not cut is already whole. A cut one is read again: nullopt if the field is
  // gone, "" if it is NULL.
  if (!ACut) return AListed;
  const std::string sql = "select TVALUE from " + CheckIdentifier(FEntityParams.DetailTable) + " where " +
                          CheckIdentifier(FEntityParams.ForeignKey) + " = :id and TNAME = :name";
  return DAOGuard(kSelectError, [&]() -> std::optional<std::string> {
    auto ds = Conn().Query(sql, {{"id", TDBScalar(static_cast<int32_t>(AID))}, {"name", TDBScalar(AName)}});
    if (ds->Eof()) return std::nullopt;
    return ds->IsNull("TVALUE") ? std::string() : ds->AsString("TVALUE");
  });
}

std::string TCommonDAO::NamedPage(const std::string& APageSQL, int ALeadingColumns,
                                  const std::vector<std::string>& AColumns) {
  std::string named;
  // APageSQL must select exactly this many columns, in this order. For example, 2 leading columns
  // and {UID, NAME} give "(sql) P (SORT0, SORT1, UID, NAME)".
  for (int i = 0; i < ALeadingColumns; ++i) named += "SORT" + std::to_string(i) + ", ";
  for (size_t i = 0; i < AColumns.size(); ++i) named += (i > 0 ? ", " : "") + AColumns[i];
  return "(" + APageSQL + ") P (" + named + ")";
}

bool TCommonDAO::GetDetailKeys(std::vector<std::string>& ADetailKeys) {
  ADetailKeys.clear();
  // Names are collected over every entity of the table, across all tenants.
  const std::string sql =
      "select DISTINCT(TNAME) from " + CheckIdentifier(FEntityParams.DetailTable) + " order by TNAME ASC";
  return DAOGuard(kSelectError, [&] {
    auto ds = Conn().Query(sql);
    for (; !ds->Eof(); ds->Next()) ADetailKeys.push_back(ds->AsString("TNAME"));
    return !ADetailKeys.empty();
  });
}

bool TCommonDAO::GetDetailKeysOfTenant(int ATID, std::vector<std::string>& AKeys) {
  AKeys.clear();
  const std::string main = CheckIdentifier(FEntityParams.MainTable);
  const std::string detail = CheckIdentifier(FEntityParams.DetailTable);
  // Only fields of entities whose main row has the given TID are included, through the join on the
  // key.
  const std::string sql = "select distinct " + detail + ".TNAME from " + detail + " join " + main + " on " + main + "." +
                          CheckIdentifier(FEntityParams.Primarykey) + " = " + detail + "." +
                          CheckIdentifier(FEntityParams.ForeignKey) + " where " + main + ".TID = :tid order by 1";
  return DAOGuard(kSelectError, [&] {
    auto ds = Conn().Query(sql, {{"tid", TDBScalar(static_cast<int32_t>(ATID))}});
    for (; !ds->Eof(); ds->Next()) AKeys.push_back(ds->AsString("TNAME"));
    return !AKeys.empty();
  });
}

void TCommonDAO::AddDetailSP(int ID, const std::string& procName, const std::string& IDName,
                             const TNameValuePairs& ADetails, bool AUpdateTime) {
  DAOGuard(kDefaultError, [&] {
    // Calls the procedure once per field, with ATNAME, ATVALUE, AUPDATETIME and the id under
    // IDName. Calls that succeeded before a failure stay done unless the surrounding transaction
    // is rolled back.
    for (const auto& [name, value] : ADetails)
      Conn().ExecProc(procName, {{"ATNAME", TDBScalar(name)},
                                 {"ATVALUE", TDBScalar(value)},
                                 {"AUPDATETIME", TDBScalar(AUpdateTime)},
                                 {IDName, TDBScalar(static_cast<int32_t>(ID))}});
  });
}

void TCommonDAO::DeleteDetailSP(int ID, const std::string& procName, const std::string& IDName) {
  DeleteByIDSP(ID, procName, IDName);
}

void TCommonDAO::DeleteDetailSP(int ID, const std::string& Key, const std::string& procName,
                                const std::string& IDName, const std::string& KeyName) {
  DAOGuard(kDefaultError, [&] {
    Conn().ExecProc(procName, {{IDName, TDBScalar(static_cast<int32_t>(ID))}, {KeyName, TDBScalar(Key)}});
  });
}

void TCommonDAO::DeleteByIDSP(int ID, const std::string& procName, const std::string& IDName) {
  DAOGuard(kDefaultError, [&] { Conn().ExecProc(procName, {{IDName, TDBScalar(static_cast<int32_t>(ID))}}); });
}

bool TCommonDAO::DeleteMainDetailSP(int ID, const std::string& procName, const std::string& IDName) {
  return DAOGuard(kDefaultError, [&] {
    // The procedure's returned value is converted to bool by DBScalarToBool.
    return DBScalarToBool(Conn().ExecProcFunction(procName, {{IDName, TDBScalar(static_cast<int32_t>(ID))}}));
  });
}
