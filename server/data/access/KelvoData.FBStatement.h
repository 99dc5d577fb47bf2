// Values, result sets and statement texts of the data-access layer: conversions of column
// values, fully read result sets, ":name" parameters and SQL scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/access/KelvoData.FBErrors.h"
#include "data/access/KelvoServer.DBTypes.h"

// ---------------------------------------------------------------------------------------------
// Values

std::string DBScalarToString(const TDBScalar& value);
int64_t DBScalarToInt64(const TDBScalar& value);
double DBScalarToDouble(const TDBScalar& value);
bool DBScalarToBool(const TDBScalar& value);
TDBTimestamp DBScalarToTimestamp(const TDBScalar& value);
/// "YYYY-MM-DD HH:MM:SS.mmm".
std::string FormatDBTimestamp(const TDBTimestamp& value);
/// The current wall-clock time in UTC.
TDBTimestamp DBTimestampNowUTC();

/// Rows of a result, fully read into memory; the cursor is on the first row after creation.
/// Field names are the column aliases as the engine reports them (upper case unless quoted);
/// lookups ignore case and take the first column of a name.
class TDataSet {
 public:
  TDataSet(std::vector<std::string> field_names, std::vector<std::vector<TDBScalar>> rows);

  int FieldCount() const { return static_cast<int>(FFieldNames.size()); }
  const std::string& FieldName(int index) const { return FFieldNames.at(index); }
  /// Index of the field, -1 when there is none.
  int FindField(std::string_view name) const;

  size_t RecordCount() const { return FRows.size(); }
  bool IsEmpty() const { return FRows.empty(); }
  bool Eof() const { return FRecNo >= FRows.size(); }
  void First() { FRecNo = 0; }
  void Next() { if (FRecNo < FRows.size()) ++FRecNo; }

  /// Value of a field in the current row. @throws EFBError for an unknown field or at the end.
  const TDBScalar& Value(std::string_view field) const;
  bool IsNull(std::string_view field) const;
  std::string AsString(std::string_view field) const { return DBScalarToString(Value(field)); }
  int32_t AsInteger(std::string_view field) const { return static_cast<int32_t>(DBScalarToInt64(Value(field))); }
  int64_t AsLargeInt(std::string_view field) const { return DBScalarToInt64(Value(field)); }
  double AsFloat(std::string_view field) const { return DBScalarToDouble(Value(field)); }
  bool AsBoolean(std::string_view field) const { return DBScalarToBool(Value(field)); }
  TDBTimestamp AsDateTime(std::string_view field) const { return DBScalarToTimestamp(Value(field)); }

  const std::vector<std::vector<TDBScalar>>& Rows() const { return FRows; }
  /// The rows for the caller to move values out of; the data set is used up afterwards.
  std::vector<std::vector<TDBScalar>>& RowsToTake() { return FRows; }

 private:
  std::vector<std::string> FFieldNames;
  std::vector<std::vector<TDBScalar>> FRows;
  size_t FRecNo = 0;
};

/// Splits a script into statements (exposed for tests).
std::vector<std::string> SplitSQLScript(const std::string& script);

/// A statement text with ":name" parameters turned into "?" and the names in order of
/// appearance (upper-cased). Quoted strings, quoted identifiers and comments are left alone.
struct TFBNamedSQL {
  std::string FSQL;
  std::vector<std::string> FNames;
};
TFBNamedSQL TranslateNamedParameters(const std::string& sql);
