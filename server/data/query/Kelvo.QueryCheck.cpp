/*
 * Checks a parsed list query against an entity's schema before any SQL is written.
 * CheckQueryValues builds a TChecker that walks the filter tree, going into groups recursively,
 * and then the sort items. Each attribute is looked up among the static columns ignoring case. A
 * name not found there is a custom field, and only its length is checked. A value is judged by its
 * column's kind, or as custom-field text when no column matches. The first misfit throws
 * EQueryParserException.
 */
#include "data/query/Kelvo.QueryCheck.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "api/KelvoServerAPI.Format.h"

namespace {

using TKind = TQueryColumn::TKind;

// Characters (code points) of a UTF-8 text, as the engine counts a VARCHAR's length.
size_t CharacterCount(const std::string& AText) {
  size_t count = 0;
  for (const char c : AText)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  // Compares byte by byte after toupper, so only single-byte letters fold, and names of different
  // byte lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool WholeNumberText(const std::string& AText, int64_t& AValue) {
  // Only spaces are trimmed, not tabs. At most 18 digits may follow the optional sign, which keeps
  // strtoll within range. Example: " -42 " gives -42, while "+", "1.5" and 19 digits with leading
  // zeros are refused.
  size_t start = AText.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  size_t end = AText.find_last_not_of(' ') + 1;
  const std::string digits = AText.substr(start, end - start);
  size_t i = digits[0] == '+' || digits[0] == '-' ? 1 : 0;
  if (i == digits.size() || digits.size() - i > 18) return false;
  for (size_t k = i; k < digits.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(digits[k]))) return false;
  AValue = std::strtoll(digits.c_str(), nullptr, 10);
  return true;
}

// Does the value convert to a whole number within [AMin, AMax] the way the engine converts it?
bool FitsWholeNumber(const TQueryValue& AValue, int64_t AMin, int64_t AMax) {
  // Null fits any range, and Booleans fit as the true/false that flag columns take. For SmallInt,
  // 32767.4 rounds to 32767 and fits, but 32767.5 rounds to 32768 and does not.
  if (std::holds_alternative<TDBNull>(AValue) || std::holds_alternative<bool>(AValue)) return true;
  if (const auto* i32 = std::get_if<int32_t>(&AValue)) return *i32 >= AMin && *i32 <= AMax;
  if (const auto* i64 = std::get_if<int64_t>(&AValue)) return *i64 >= AMin && *i64 <= AMax;
  // The engine rounds a fraction to the nearest whole number.
  if (const auto* d = std::get_if<double>(&AValue))
    return std::isfinite(*d) && std::round(*d) >= static_cast<double>(AMin) && std::round(*d) <= static_cast<double>(AMax);
  int64_t number = 0;
  if (const auto* s = std::get_if<std::string>(&AValue)) return WholeNumberText(*s, number) && number >= AMin && number <= AMax;
  return false;  // a date
}

class TChecker {
 public:
  explicit TChecker(const TQuerySchema& ASchema) : FSchema(ASchema) {}

  void CheckFilters(const TFilters& AFilters) const {
    for (int i = 0; i < AFilters.Count(); ++i) CheckFilter(AFilters.GetItem(i));
  }

  void CheckSortName(const std::string& AName) const {
    // A static column name needs no check; any other name is a custom field whose length must fit.
    if (!StaticColumn(AName)) CheckCustomName(AName);
  }

 private:
  void CheckFilter(const TFilterItem& AFilter) const {
    // A group names no attribute of its own, so only its items are checked, by recursion.
    if (const auto* group = dynamic_cast<const TFilterItemGroup*>(&AFilter)) return CheckFilters(group->Filters);
    const auto* common = dynamic_cast<const TCommonFilterItem*>(&AFilter);
    if (!common) return;  // the writers refuse filters of other classes themselves
    const TQueryColumn* column = StaticColumn(common->Attribute);
    // A name that matches no static column is a custom field: its length is checked here, and
    // CheckValue treats its value as custom text. An exists filter has no value, so only this name
    // check applies to it.
    if (!column) CheckCustomName(common->Attribute);
    if (const auto* simple = dynamic_cast<const TSimpleFilter*>(&AFilter)) {
      const bool pattern = simple->Op == TSimpleFilter::TOperator::like || simple->Op == TSimpleFilter::TOperator::nlike;
      CheckValue(common->Attribute, column, simple->Value, pattern);
    } else if (const auto* in = dynamic_cast<const TInFilter*>(&AFilter)) {
      for (const auto& value : in->Values) CheckValue(common->Attribute, column, value, false);
    } else if (const auto* range = dynamic_cast<const TRangeFilter*>(&AFilter)) {
      CheckValue(common->Attribute, column, range->Value1, false);
      CheckValue(common->Attribute, column, range->Value2, false);
    }
  }

  // A LIKE pattern is matched against the column's text, whatever the column's type, so only
  // its length matters.
  void CheckValue(const std::string& AAttribute, const TQueryColumn* AColumn, const TQueryValue& AValue,
                  bool APattern) const {
    // A null column stands for a custom field, checked as text of at most CustomValueLength
    // characters.
    const TKind kind = AColumn ? AColumn->Kind : TKind::Text;
    if (kind == TKind::Text || APattern) {
      // A pattern on a non-text column, such as like on an Integer column, is limited by
      // CustomValueLength, not by the column's Length. Non-string values pass this branch
      // unchecked.
      const size_t length = AColumn && AColumn->Kind == TKind::Text ? AColumn->Length : FSchema.CustomValueLength;
      const auto* text = std::get_if<std::string>(&AValue);
      if (text && CharacterCount(*text) > length)
        Fail(Format("Value for %s longer than %d characters", {AAttribute, length}));
      return;
    }
    switch (kind) {
      case TKind::Integer:
        if (!FitsWholeNumber(AValue, INT32_MIN, INT32_MAX)) Fail(Format("%s expects a whole number", {AAttribute}));
        break;
      case TKind::SmallInt:
        if (!FitsWholeNumber(AValue, INT16_MIN, INT16_MAX)) Fail(Format("%s expects a whole number", {AAttribute}));
        break;
      case TKind::Timestamp:
        // Only a value that already parsed as a date, or null, fits; a string such as "yesterday"
        // is refused.
        if (!std::holds_alternative<TDBTimestamp>(AValue) && !std::holds_alternative<TDBNull>(AValue))
          Fail(Format("%s expects a valid date such as 2024-02-29 or 2024-02-29T10:30:00Z", {AAttribute}));
        break;
      case TKind::Text:
        break;
    }
  }

  void CheckCustomName(const std::string& AName) const {
    if (CharacterCount(AName) > FSchema.CustomNameLength)
      Fail(Format("Field name longer than %d characters", {FSchema.CustomNameLength}));
  }

  const TQueryColumn* StaticColumn(const std::string& AName) const {
    for (const auto& column : FSchema.StaticColumns)
      if (SameNameIgnoringCase(column.Name, AName)) return &column;
    return nullptr;
  }

  [[noreturn]] static void Fail(const std::string& AMessage) { throw EQueryParserException(AMessage); }

  const TQuerySchema& FSchema;
};

}  // namespace

void CheckQueryValues(const TQuery& AQuery, const TQuerySchema& ASchema) {
  const TChecker checker(ASchema);
  // Either part may be absent. Filters are checked before sort items, so a filter error is the one
  // reported.
  if (const auto* filters = AQuery.FiltersOrNull()) checker.CheckFilters(*filters);
  if (const auto* order = AQuery.OrderByOrNull())
    for (int i = 0; i < order->Count(); ++i) checker.CheckSortName(order->GetItem(i).FieldName);
}
