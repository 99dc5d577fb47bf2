// The connection object of one unit of work, and the DAO base classes that hold the SQL shared
// by every stored entity: generic selects and counts, custom-field detail tables,
// stored-procedure calls and list-valued parameters.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/access/KelvoData.Firebird.h"
#include "data/access/KelvoServer.DBTypes.h"
#include "data/access/KelvoServer.Utility.h"

/// A database connection for one unit of work (a request, a worker round, a helper call). Not
/// shared between threads; freed when the unit of work ends, which returns a pooled connection
/// to its pool. The connection itself is drawn on first use.
class TConnectionObject {
 public:
  enum class TConnectionOption { Pooled, UTF8, OpenModeCreate };
  using TConnectionOptions = std::set<TConnectionOption>;

  /// Name of the standard, pooled definition registered at start-up.
  static constexpr const char* kStandardConnectionDefName = "_RS_KELVO";

  /// A connection on the standard definition `_RS_KELVO`.
  TConnectionObject();
  /// A connection on a registered definition.
  explicit TConnectionObject(const std::string& AConnectionDefName);
  /// A stand-alone connection; a relative database path is taken relative to `ABaseDir`.
  TConnectionObject(const std::string& AInstanceName, const std::string& ADatabase, const std::string& AUserName,
                    const std::string& APassword, const TConnectionOptions& AOptions,
                    const std::string& ABaseDir = {});
  ~TConnectionObject();
  TConnectionObject(const TConnectionObject&) = delete;
  TConnectionObject& operator=(const TConnectionObject&) = delete;

  /// Registers `_RS_KELVO` from the data layer's settings (module start); a relative database
  /// file name is relative to `AConfigDirectory`, the configuration file's. Calling it again
  /// replaces the definition (the old pool is closed).
  static void AddStandardConnectionDefs(const TDBConnectionProperties& AProperties, const std::string& AConfigDirectory);
  /// The settings `_RS_KELVO` was last registered with (the defaults before).
  static const TDBConnectionProperties& StandardConnectionProperties();
  /// Closes the pool of `_RS_KELVO`. Harmless when nothing is registered. The keys cached from
  /// that database are the entity layer's to forget (`TServerAPIHelpers::CloseDatabase`).
  static void CloseStandardConnectionDefs();

  /// The parameter lines for a connection definition.
  static std::vector<std::string> BuildConnectionParams(const std::string& AInstanceName, const std::string& ADatabase,
                                                        const std::string& AUserName, const std::string& APassword,
                                                        const std::string& ASEPassword,
                                                        const TConnectionOptions& AOptions, int APooledMax,
                                                        int APageBuffers = 0);
  /// Host and instance from an instance name ("srv/inst", "inst" or empty); an empty host is
  /// "localhost".
  static std::pair<std::string, std::string> SplitInstanceName(const std::string& AHostName,
                                                               const std::string& AInstanceName);

  void Open();
  void StartTransaction(TFBLockWait AWait = TFBLockWait::Wait);
  void Commit();
  void Rollback();
  bool InTransaction() const;
  /// Gives a pooled attachment back to its pool while the caller works without the database
  /// (a slow password hash, for one); the next statement takes one again. Nothing happens
  /// inside a transaction, which lives on its attachment.
  void ReleaseWhileIdle();

  TFBConnection& Connection() { return *FConnection; }

 private:
  std::unique_ptr<TFBConnection> FConnection;
};

/// An entity's main table, the table of its custom fields, the main table's key column and
/// the detail table's column that refers to it.
struct TEntityParams {
  std::string MainTable;
  std::string DetailTable;
  std::string Primarykey;
  std::string ForeignKey;
};

/// True when `AValue` fits a VARCHAR(`AColumnLength`) column (counted in characters). A longer
/// value cannot equal any stored one, and the engine refuses to bind it: lookups answer "none"
/// for it instead of failing.
bool FitsColumn(const std::string& AValue, size_t AColumnLength);
/// A result without rows.
std::unique_ptr<TDataSet> EmptyDataSet();

/// Raises the DAO error class chosen by the caller; see `TranslateDAOError`.
using TDAOErrorRaiser = void (*)(const std::string& AMessage, std::exception_ptr AInner);

template <class E>
[[noreturn]] void RaiseDAOError(const std::string& AMessage, std::exception_ptr AInner) {
  throw E(AMessage, AInner);
}

/// Turns an engine failure into the server's classes: a lock conflict into
/// `EBaseDAODVDeadlockError`, a key violation into `EBaseDAODVIntegrityViolationError` (both
/// with the engine's text), anything else into the given class with "Database request
/// failure. " before the text.
[[noreturn]] void TranslateDAOError(const EFBError& AError, TDAOErrorRaiser ARaiser = &RaiseDAOError<EBaseDAODVError>);

/// Runs `f`, translating engine failures (and only those) with `ARaiser`.
template <class F>
auto DAOGuard(TDAOErrorRaiser ARaiser, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EFBError& e) {
    TranslateDAOError(e, ARaiser);
  }
}

/// Runs `f`, an operation inherited from the DAO base, and raises its generic failures as the
/// entity DAO's own class `E`; lock conflicts and key violations keep their classes, which
/// callers retry on.
template <class E, class F>
auto RethrowAs(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EBaseDAODVDeadlockError&) {
    throw;
  } catch (const EBaseDAODVIntegrityViolationError&) {
    throw;
  } catch (const E&) {
    throw;
  } catch (const EBaseDAODVError& e) {
    throw E(e.what(), e.InnerException());
  }
}

/// Pages of rows are read by key in chunks of this many keys, each chunk one statement with a
/// fixed list of parameters (a short chunk repeats its last key), so that the statement text
/// never varies. The transaction-private list table would serve any size, but filling it costs
/// more than the whole read of a page.
inline constexpr size_t kKeyChunk = 100;

/// "<column> in (:k0, ..., :k99)".
std::string KeyChunkCondition(const std::string& AColumn);

/// Calls `ARead` with the parameters k0... of each chunk of `AKeys`.
template <class F>
void ForEachKeyChunk(const std::vector<int>& AKeys, F&& ARead) {
  for (size_t first = 0; first < AKeys.size(); first += kKeyChunk) {
    TDBParams params;
    params.reserve(kKeyChunk);
    for (size_t i = 0; i < kKeyChunk; ++i)
      params.emplace_back("k" + std::to_string(i),
                          TDBScalar(static_cast<int32_t>(AKeys[std::min(first + i, AKeys.size() - 1)])));
    ARead(params);
  }
}

/// The keys of one read of rows by key: dense runs of keys as ranges, the rest as lists.
struct TKeyReadPlan {
  std::vector<std::pair<int, int>> FRanges;  // lo, hi (both included)
  std::vector<int> FListed;                  // keys outside every range, ascending
};

/// A run of ascending keys is read as one range when it holds at least kMinRangeKeys keys and
/// at least one key in kMaxRangeSpread of its span: the engine then returns at most a few rows
/// more than asked, instead of testing every row against a list of a hundred keys.
inline constexpr size_t kMinRangeKeys = 8;
inline constexpr int kMaxRangeSpread = 4;
/// At most this many listed keys are read one by one, each as a range of one key: the list
/// statement costs several times a one-key read, whatever few keys its hundred parameters hold.
inline constexpr size_t kMaxKeysReadAlone = 4;

/// Text of a value moved out of a row (a copy only when it is no text).
std::string TakeText(TDBScalar& AValue);

/// Splits `AKeys` (any order, repeats allowed) into ranges and listed keys.
TKeyReadPlan PlanKeyRead(const std::vector<int>& AKeys);

/// The rows of `ASelect` (a statement without where-clause whose first column is the key) for
/// the keys `AKeys`, each handed once to `ARow(key, values)`; the values may be moved from.
/// `AColumn` is the key column the condition tests, `ACondition` an optional further condition
/// (with its parameters in `AParams`). Rows of keys that were not asked for, which a range also
/// meets (perhaps of another tenant), never reach `ARow`. Within one key, rows come in the
/// order the engine reads them from the key's index, whichever way the keys were read.
void ReadRowsOfKeys(TFBConnection& AConn, const std::string& ASelect, const std::string& AColumn,
                    const std::vector<int>& AKeys,
                    const std::function<void(int AKey, std::vector<TDBScalar>& AValues)>& ARow,
                    const std::string& ACondition = {}, const TDBParams& AParams = {});

class TBaseDAO {
 public:
  explicit TBaseDAO(TConnectionObject* AConnectionObject) : FConnObj(AConnectionObject) {}
  virtual ~TBaseDAO() = default;

 protected:
  TFBConnection& Conn() { return FConnObj->Connection(); }
  TConnectionObject* FConnObj;  // not owned
};

/// Sorts custom fields by name, the order every reply lists them in. They are sorted here, not
/// by the engine: its sort records carry the full declared width of every value (16 KB for a
/// 4,000-character UTF-8 value), filled for each row.
void SortByName(TNameValuePairs& AFields);

/// The operations every entity DAO shares. Result data sets belong to the caller.
class TCommonDAO : public TBaseDAO {
 public:
  TCommonDAO(TConnectionObject* AConnectionObject, TEntityParams AEntityParams)
      : TBaseDAO(AConnectionObject), FEntityParams(std::move(AEntityParams)) {}

  std::unique_ptr<TDataSet> GetAll(const std::string& AFieldTable);
  /// A query text with named parameters; list values go through TEMPSTRINGS first. Starts and
  /// commits a transaction of its own only when none is active.
  std::unique_ptr<TDataSet> GetAll(const std::string& AQueryStr, const TDBParams& AParams);
  /// A count query: the sum of column MCOUNT over all rows when there is one (union queries),
  /// else column COUNT of the first row.
  int GetTotalFiltered(const std::string& AQueryStr, const TDBParams& AParams);
  std::unique_ptr<TDataSet> GetAllByStringIdentifier(const std::string& AFieldTable, const std::string& AFieldName,
                                                     const std::string& AFieldValue);
  std::unique_ptr<TDataSet> GetFieldsByStringIdentifier(const std::string& ASelectFields, const std::string& ATable,
                                                        const std::string& AWhereFieldName,
                                                        const std::string& AWhereFieldValue);
  int GetTotalMain(int ATID);
  /// The custom fields of one entity, sorted by name.
  bool GetDetail(int AID, TNameValuePairs& ADetails);
  /// The custom fields of a page of entities, each entity's sorted by name as `GetDetail` sorts
  /// them; entities without fields are absent.
  std::map<int, TNameValuePairs> GetDetails(const std::vector<int>& AIDs);
  /// Statements that read the custom fields of several rows give each value at most this many
  /// characters. The engine hands over every row of a result at the declared width of its
  /// columns, and copies it on the way: a full value column makes each row 16 KB (4,000
  /// characters of UTF-8), where most values are a few bytes.
  static constexpr int kListedValueChars = 250;
  /// The select-list items of a listed value of detail column `AValue` (qualified as the
  /// statement needs): TVALUE, its first `kListedValueChars` characters, and LONGVALUE, 1 when
  /// the value is longer (its whole text comes from `ListedValue`), else 0.
  static std::string ListedValueColumns(const std::string& AValue);
  /// The value of custom field `AName` of entity `AID` as a list gives it: `AListed` itself,
  /// or, when the list cut it (LONGVALUE 1), the whole value read by its key; nothing when the
  /// field is gone since it was listed.
  std::optional<std::string> ListedValue(int AID, const std::string& AName, std::string AListed, bool ACut);
  /// The rows of a page statement with the custom fields of each, in one statement. `APageSQL`
  /// selects `ALeadingColumns` columns it sorts on, then the key and `AColumns`; the result has
  /// the key, `AColumns`, TNAME, TVALUE and LONGVALUE (`ListedValueColumns`): a row per custom
  /// field (TNAME null for an entity without any), in the page's order. Exactly the page's
  /// entities are read.
  std::unique_ptr<TDataSet> GetPageWithDetails(const std::string& APageSQL, const TDBParams& AParams,
                                               int ALeadingColumns, const std::vector<std::string>& AColumns);
  /// A page statement as the derived table P of a statement that joins its rows with more:
  /// "(APageSQL) P (SORT0, ..., AColumns)". The names matter for a page sorted on a custom
  /// field, whose `ALeadingColumns` sort columns have none.
  static std::string NamedPage(const std::string& APageSQL, int ALeadingColumns, const std::vector<std::string>& AColumns);
  bool GetDetailKeys(std::vector<std::string>& ADetailKeys);
  /// The distinct custom-field names that entities of tenant `ATID` use, in name order; false
  /// when there are none.
  bool GetDetailKeysOfTenant(int ATID, std::vector<std::string>& AKeys);
  void AddDetailSP(int ID, const std::string& procName, const std::string& IDName, const TNameValuePairs& ADetails,
                   bool AUpdateTime = true);
  void DeleteDetailSP(int ID, const std::string& procName, const std::string& IDName);
  void DeleteDetailSP(int ID, const std::string& Key, const std::string& procName, const std::string& IDName,
                      const std::string& KeyName);
  void DeleteByIDSP(int ID, const std::string& procName, const std::string& IDName);
  bool DeleteMainDetailSP(int ID, const std::string& procName, const std::string& IDName);

  const TEntityParams& EntityParams() const { return FEntityParams; }

 protected:
  /// Fills TEMPSTRINGS with the list values of `AParams` (same connection and transaction as
  /// the statement that reads them).
  void FillListParams(const TDBParams& AParams);

  TEntityParams FEntityParams;
};
