// List statements run on a real database must return exactly the users a direct evaluation of
// the query over the same fixture returns, in order, and nothing of the other tenant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <regex>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "FirebirdTestSupport.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "data/query/Kelvo.QueryFromJSON.h"
#include "data/query/Kelvo.QueryToSQL.h"
#include "http/KelvoServer.Helpers.h"

namespace {

// Static columns of USERS, in the order the fixture insert and BuildQuerySQL both receive them;
// IsStatic uses this list to decide whether a filter or order name is a column or a custom field.
const std::vector<std::string> KUserColumns = {"USERID", "USERNAME", "ISACTIVE", "CREATED", "LASTMODIFIED",
                                               "CREATOR", "TID"};
// Entity description handed to BuildQuerySQL and TCommonDAO; the strings name the user table, its
// custom-field table and the key column.
const TEntityParams KUsers{"USERS", "USERSDETAIL", "UID", "UID"};

// ---- fixture -------------------------------------------------------------------------------

struct TUser {
  // UID is t*1000+i, so tenant 1 holds 1000..1044 and tenant 2 holds 2000..2044; the no-tenant
  // test relies on this split.
  int UID = 0;
  int TID = 0;
  std::map<std::string, TDBScalar> Columns;  // upper-case static column -> value
  // Custom fields as name/text pairs, inserted as USERSDETAIL rows; the fixture gives each name at
  // most once per user, yet FieldValues still collects every match.
  std::vector<std::pair<std::string, std::string>> Details;
};

// Microseconds since the epoch for a UTC wall-clock time via timegm; Micros(2024, 1, 2, 3) is
// 1704164400 * 1000000.
int64_t Micros(int y, int mo, int d, int h = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h;
  return int64_t{timegm(&tm)} * 1000000;
}

// Zero-pads to two digits, so 7 becomes "07"; fixed width makes text order follow numeric order
// below 100, which ranks and generated names rely on.
std::string Two(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

// Both tenants get users of the same shape with different values, so that a statement that
// forgets the tenant returns rows the evaluation does not.
std::vector<TUser> MakeFixture() {
  static const char* const KPrefixes[] = {"anna", "bob", "carla", "dino", "alba"};
  static const char* const KCities[] = {"Rome", "Paris", "Oslo", "rome", "Lima"};
  static const char* const KCreators[] = {"alice", "bob", "carol"};
  std::vector<TUser> users;
  // Two tenants of 45 users each, every value derived from i and t; for example tenant 1, i=5
  // gives USERNAME "bob05", ISACTIVE 1, CREATOR "carol", CREATED 2024-01-06 05:00 and born
  // "2000-06-06T10:00:00.000Z".
  for (int t = 1; t <= 2; ++t)
    for (int i = 0; i < 45; ++i) {
      TUser u;
      u.UID = t * 1000 + i;
      u.TID = t;
      u.Columns["USERID"] = "t" + std::to_string(t) + "-u" + Two(i);
      u.Columns["USERNAME"] = std::string(KPrefixes[(i + t) % 5]) + Two(i);
      // ISACTIVE is 0 when i is a multiple of 3 and 1 otherwise.
      u.Columns["ISACTIVE"] = int32_t{i % 3 != 0};
      // CREATOR is NULL for i = 0, 4, 8, ..., which drives the $exists, null and NULL-ordering
      // cases.
      u.Columns["CREATOR"] = i % 4 == 0 ? TDBScalar{TDBNull{}} : TDBScalar{std::string(KCreators[i % 3])};
      // Days cycle 1..28 and hours 0..23, so date bounds such as "2024/01/20" split the tenant.
      u.Columns["CREATED"] = TDBTimestamp{Micros(2024, 1, 1 + i % 28, i % 24)};
      u.Columns["LASTMODIFIED"] = u.Columns["CREATED"];
      u.Columns["TID"] = int32_t{t};
      if (i % 6 != 4) {  // every sixth user has no custom field at all
        // city is absent when i is a multiple of 7; "rome" sits beside "Rome" so the
        // case-sensitive evaluation can tell them apart.
        if (i % 7 != 0) u.Details.emplace_back("city", KCities[(i * 2 + t) % 5]);
        if (i % 6 != 5)
          u.Details.emplace_back("age", i % 11 == 0   ? "n/a"
                                        : i % 13 == 0 ? "9.5"
                                                      : std::to_string(i + (t - 1) * 3));
        // born takes three shapes by i%4: date with time and Z (1), date only (2) and "2000-02-30"
        // (3); i%4 == 0 has no born.
        if (i % 4 == 1) u.Details.emplace_back("born", "2000-" + Two(1 + i % 12) + "-" + Two(1 + i % 27) + "T10:00:00.000Z");
        if (i % 4 == 2) u.Details.emplace_back("born", "2000-" + Two(1 + i % 12) + "-" + Two(1 + i % 27));
        if (i % 4 == 3) u.Details.emplace_back("born", "2000-02-30");
        // vip is "true" for even i, "false" for odd multiples of 3, and absent otherwise.
        if (i % 2 == 0) u.Details.emplace_back("vip", "true");
        else if (i % 3 == 0) u.Details.emplace_back("vip", "false");
        // rank is "r" plus two digits, so text order equals numeric order; it is absent when i%3
        // == 2.
        if (i % 3 != 2) u.Details.emplace_back("rank", "r" + Two((i * 7 + t) % 45));
      }
      users.push_back(std::move(u));
    }
  return users;
}

// ---- direct evaluation -----------------------------------------------------------------------

std::string Upper(std::string s) {
  // ASCII upper-casing; field names are matched case-insensitively through it, as in the "CITY"
  // case.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsStatic(const std::string& name) {
  return std::find(KUserColumns.begin(), KUserColumns.end(), Upper(name)) != KUserColumns.end();
}

// Case-sensitive LIKE: '%' tries every split point from i to the end of s, '_' consumes one
// character, any other character must match exactly; Like("anna07", "a%") holds, Like("bob05",
// "a%") does not.
bool Like(const std::string& s, const std::string& p, size_t i = 0, size_t j = 0) {
  if (j == p.size()) return i == s.size();
  if (p[j] == '%') {
    for (size_t k = i; k <= s.size(); ++k)
      if (Like(s, p, k, j + 1)) return true;
    return false;
  }
  if (i < s.size() && (p[j] == '_' || p[j] == s[i])) return Like(s, p, i + 1, j + 1);
  return false;
}

bool IsNumber(const TDBScalar& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<int32_t>(v) || std::holds_alternative<double>(v);
}
// Callers check IsNumber or the column kind first; any alternative other than the three numeric
// ones throws from std::get.
double Num(const TDBScalar& v) {
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<int32_t>(&v)) return *p;
  return std::get<double>(v);
}

// Fixed-width UTC key with four fractional digits, the same shape DateKeyOf builds, so both
// compare correctly as plain strings; 1704164400000000 gives "2024-01-02 03:00:00.0000".
std::string DateKey(int64_t us) {
  const std::time_t t = us / 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%04d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000 / 100));
  return b;
}

// What a custom-field text means when compared with a number or a date; nothing otherwise.
std::optional<double> NumberOf(const std::string& text) {
  // Only decimal texts with an optional fraction and a one- or two-digit exponent count: "14" and
  // "9.5" do, "n/a" and dates do not.
  static const std::regex KNumber(R"(-?[0-9]{1,30}(\.[0-9]{1,30})?([eE][-+]?[0-9]{1,2})?)");
  if (!std::regex_match(text, KNumber)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}
std::optional<std::string> DateKeyOf(const std::string& text) {
  static const std::regex KDate(
      R"([0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])([ T]([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9](\.[0-9]{1,4})?)?)?Z?)");
  // Accepts a date, optionally followed by 'T' or a blank and a time, and an optional trailing Z;
  // anything else is not a date.
  if (!std::regex_match(text, KDate)) return std::nullopt;
  std::string s = text;
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  // The date/time separator, 'T' or blank, becomes a blank to match DateKey.
  if (s.size() > 10) s[10] = ' ';
  const std::string full = "0000-00-00 00:00:00.0000";
  // The missing tail comes from the zero template by length: "2000-03-01" gains " 00:00:00.0000",
  // and "2000-06-06T10:00:00.000Z" becomes "2000-06-06 10:00:00.000" plus "0".
  return s + full.substr(s.size());
}

// Three-valued comparison outcome collapsed to "holds": any NULL side fails, as in SQL.
template <class T>
bool Compare(const T& a, const T& b, int op) {  // op: 0 lt 1 lte 2 gt 3 gte 4 eq 5 neq
  // Codes come from OpCode; anything other than 0..4 is treated as not-equal.
  switch (op) {
    case 0: return a < b;
    case 1: return a <= b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a == b;
    default: return a != b;
  }
}

// Maps simple operators onto Compare's codes; like and nlike fall to -1 but Holds handles them
// before any Compare call.
int OpCode(TSimpleFilter::TOperator op) {
  using O = TSimpleFilter::TOperator;
  switch (op) {
    case O::lt: return 0;
    case O::lte: return 1;
    case O::gt: return 2;
    case O::gte: return 3;
    case O::eq: return 4;
    case O::neq: return 5;
    default: return -1;
  }
}
// The range operator's numeric value is used directly as Compare's code.
int OpCode(TRangeFilter::TOperator op) { return static_cast<int>(op); }

// Strings pass through, int64 values print in decimal and bools become "true"/"false", so
// {"vip":true} matches the stored text "true".
std::string Text(const TDBScalar& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
  return "?";
}

// Custom field: the stored text against a filter value.
bool CustomHolds(const std::string& stored, const TDBScalar& value, int op) {
  // A NULL filter value never matches a custom field.
  if (std::holds_alternative<TDBNull>(value)) return false;
  // Number filter: the stored text must parse as a number, so "n/a" fails every numeric test, $ne
  // included.
  if (IsNumber(value)) {
    auto n = NumberOf(stored);
    return n && Compare(*n, Num(value), op);
  }
  if (auto d = std::get_if<TDBTimestamp>(&value)) {
    auto k = DateKeyOf(stored);
    // Date filter: both sides become fixed-width keys and compare as text.
    return k && Compare(*k, DateKey(d->FMicroseconds), op);
  }
  // Any other value kind compares case-sensitively, text to text.
  return Compare(stored, Text(value), op);
}

// Static column against a filter value.
bool StaticHolds(const TDBScalar& column, const TDBScalar& value, int op) {
  // NULL on either side fails every operator, so {"creator":{"$ne":"bob"}} leaves out the NULL
  // creators.
  if (std::holds_alternative<TDBNull>(column) || std::holds_alternative<TDBNull>(value)) return false;
  if (auto c = std::get_if<std::string>(&column)) return Compare(*c, Text(value), op);
  // A timestamp column is compared only with a timestamp value; any other value kind throws from
  // std::get.
  if (auto c = std::get_if<TDBTimestamp>(&column)) return Compare(c->FMicroseconds, std::get<TDBTimestamp>(value).FMicroseconds, op);
  const double c = Num(column);
  // Numeric columns take a bool value as 1 or 0, so {"isactive":true} selects ISACTIVE = 1.
  const double v = std::holds_alternative<bool>(value) ? (std::get<bool>(value) ? 1.0 : 0.0) : Num(value);
  return Compare(c, v, op);
}

// Returns pointers into u.Details for every value whose name equals `name` ignoring case, and is
// empty when the user lacks the field; the pointers live as long as the fixture vector is left
// unchanged.
std::vector<const std::string*> FieldValues(const TUser& u, const std::string& name) {
  std::vector<const std::string*> out;
  for (const auto& [n, v] : u.Details)
    if (Upper(n) == Upper(name)) out.push_back(&v);
  return out;
}

// Declared ahead because HoldsAll and Holds recurse into each other through groups.
bool Holds(const TUser& u, const TFilterItem& item);

// any=true is OR, stopping at the first true item; any=false is AND, stopping at the first false
// one. An empty list holds either way, because the final expression is true when Count() is 0,
// while a non-empty OR with no true item fails.
bool HoldsAll(const TUser& u, const TFilters& f, bool any) {
  for (int i = 0; i < f.Count(); ++i) {
    const bool h = Holds(u, f.GetItem(i));
    if (any && h) return true;
    if (!any && !h) return false;
  }
  return !any || f.Count() == 0;
}

bool InList(const TUser& u, const TInFilter& f, const TDBScalar* column, const std::string* stored) {
  // The list counts as one kind only when it is non-empty and every value holds the same variant
  // alternative.
  bool sameKind = !f.Values.empty();
  for (const auto& v : f.Values) sameKind = sameKind && v.index() == f.Values.front().index();
  for (const auto& v : f.Values) {
    // Columns test each value with StaticHolds. Custom fields use typed comparison only for a
    // one-kind list and otherwise compare texts, so in [10,"n/a"] a stored "10" or "n/a" matches
    // by text.
    if (column ? StaticHolds(*column, v, 4)
               : sameKind ? CustomHolds(*stored, v, 4) : *stored == Text(v))
      return true;
  }
  return false;
}

bool Holds(const TUser& u, const TFilterItem& item) {
  // Groups evaluate their children with OR or AND semantics.
  if (auto g = dynamic_cast<const TOrFilter*>(&item)) return HoldsAll(u, g->Filters, true);
  if (auto g = dynamic_cast<const TAndFilter*>(&item)) return HoldsAll(u, g->Filters, false);
  // Every other item must be a TCommonFilterItem; the reference cast throws std::bad_cast for
  // anything else.
  const auto& attribute = dynamic_cast<const TCommonFilterItem&>(item).Attribute;
  const bool isStatic = IsStatic(attribute);
  // Columns.at throws for a static name without an entry; the fixture fills all seven columns for
  // every user.
  const TDBScalar* column = isStatic ? &u.Columns.at(Upper(attribute)) : nullptr;
  const auto values = isStatic ? std::vector<const std::string*>{} : FieldValues(u, attribute);
  // A column is tested once, with no stored text. A custom field holds if any of its values
  // passes, so a user without the field fails every test here, $ne and $nin included.
  auto anyValue = [&](auto&& test) {
    if (isStatic) return test(nullptr);
    for (const auto* v : values)
      if (test(v)) return true;
    return false;
  };
  if (auto f = dynamic_cast<const TSimpleFilter*>(&item)) {
    return anyValue([&](const std::string* stored) {
      if (f->Op == TSimpleFilter::TOperator::like || f->Op == TSimpleFilter::TOperator::nlike) {
        // A NULL column fails both LIKE and NOT LIKE.
        if (column && std::holds_alternative<TDBNull>(*column)) return false;
        const std::string s = column ? std::get<std::string>(*column) : *stored;
        // nlike negates the match for each value, so a custom field passes nlike when any one of
        // its values does not match.
        return Like(s, Text(f->Value)) == (f->Op == TSimpleFilter::TOperator::like);
      }
      return column ? StaticHolds(*column, f->Value, OpCode(f->Op)) : CustomHolds(*stored, f->Value, OpCode(f->Op));
    });
  }
  if (auto f = dynamic_cast<const TRangeFilter*>(&item)) {
    return anyValue([&](const std::string* stored) {
      auto one = [&](const TDBScalar& v, int op) { return column ? StaticHolds(*column, v, op) : CustomHolds(*stored, v, op); };
      // A range holds only when the same value satisfies both bounds.
      return one(f->Value1, OpCode(f->Op1)) && one(f->Value2, OpCode(f->Op2));
    });
  }
  if (auto f = dynamic_cast<const TInFilter*>(&item)) {
    return anyValue([&](const std::string* stored) {
      if (column && std::holds_alternative<TDBNull>(*column)) return false;
      // A text that is no number (date) has no place in a list of numbers (dates) either way.
      bool sameKind = !f->Values.empty();
      for (const auto& v : f->Values) sameKind = sameKind && v.index() == f->Values.front().index();
      // A text that does not parse fails both $in and $nin against a one-kind number or date list,
      // in line with CustomHolds.
      if (stored && sameKind && IsNumber(f->Values.front()) && !NumberOf(*stored)) return false;
      if (stored && sameKind && std::holds_alternative<TDBTimestamp>(f->Values.front()) && !DateKeyOf(*stored))
        return false;
      const bool in = InList(u, *f, column, stored);
      // $nin is the negation of membership, taken after the NULL and wrong-kind exits above.
      return f->Op == TInFilter::TOperator::inop ? in : !in;
    });
  }
  auto& f = dynamic_cast<const TExistsFilter&>(item);
  // $exists on a column tests for NULL; on a custom field it tests for at least one stored value,
  // whatever its text.
  if (isStatic) return std::holds_alternative<TDBNull>(*column) != f.Exists;
  return values.empty() != f.Exists;
}

// Sort key of one order item: NULL (or a missing field) sorts first ascending and last
// descending for columns; a missing custom field sorts last either way.
struct TKeyPart {
  // Set for a NULL column or an absent custom field; Text and Number are then ignored.
  bool Missing;
  std::string Text;
  // Holds timestamps and int32 columns; string columns and custom fields leave it 0 and order by
  // Text.
  int64_t Number;
};

// One part per order item. A custom field uses only its first stored text and orders as text, so
// rank "r07" precedes "r12" and an age "9.5" would follow "14".
std::vector<TKeyPart> SortKey(const TUser& u, const TQuery* q) {
  std::vector<TKeyPart> key;
  if (!q || !q->HasOrderBy()) return key;
  for (int i = 0; i < q->OrderByOrNull()->Count(); ++i) {
    const auto& name = q->OrderByOrNull()->GetItem(i).FieldName;
    if (IsStatic(name)) {
      const TDBScalar& c = u.Columns.at(Upper(name));
      TKeyPart p{std::holds_alternative<TDBNull>(c), "", 0};
      if (auto s = std::get_if<std::string>(&c)) p.Text = *s;
      if (auto t = std::get_if<TDBTimestamp>(&c)) p.Number = t->FMicroseconds;
      if (auto n = std::get_if<int32_t>(&c)) p.Number = *n;
      key.push_back(p);
    } else {
      auto v = FieldValues(u, name);
      key.push_back({v.empty(), v.empty() ? "" : *v.front(), 0});
    }
  }
  return key;
}

// Compares keys part by part, Text before Number, and returns false for equal keys; this strict
// weak order lets stable_sort keep fixture order among ties. Ascending creator puts the NULL
// creators first, then "alice", "bob", "carol".
bool Before(const std::vector<TKeyPart>& a, const std::vector<TKeyPart>& b, const TQuery* q) {
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& item = q->OrderByOrNull()->GetItem(static_cast<int>(i));
    const bool desc = item.Direction == TQuery::TDirection::Descending;
    if (a[i].Missing != b[i].Missing) {
      if (!IsStatic(item.FieldName)) return b[i].Missing;  // missing custom field: last
      return desc ? b[i].Missing : a[i].Missing;           // NULL: first ascending, last descending
    }
    // Both missing: this part ties, so the next part decides.
    if (a[i].Missing) continue;
    if (a[i].Text != b[i].Text) return desc ? a[i].Text > b[i].Text : a[i].Text < b[i].Text;
    if (a[i].Number != b[i].Number) return desc ? a[i].Number > b[i].Number : a[i].Number < b[i].Number;
  }
  return false;
}

// Equality of two keys; missing parts are equal regardless of their Text and Number.
bool SameKey(const std::vector<TKeyPart>& a, const std::vector<TKeyPart>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Missing != b[i].Missing || (!a[i].Missing && (a[i].Text != b[i].Text || a[i].Number != b[i].Number)))
      return false;
  return true;
}

// ---- the suite -------------------------------------------------------------------------------

class QueryDatabase : public TFirebirdSuite {
 protected:
  // Seeds the database once per suite in one transaction: tenants "tenant1" and "tenant2", then
  // each fixture user with its seven columns and one USERSDETAIL row per custom field.
  static void SetUpTestSuite() {
    TFirebirdSuite::SetUpTestSuite();
    // The fixture is built before the inserts read it and stays available to Evaluate and the
    // tests afterwards.
    Fixture() = MakeFixture();
    auto conn = Db().Connect();
    conn->StartTransaction();
    auto& c = conn->Connection();
    for (int t = 1; t <= 2; ++t)
      c.Execute("insert into TENANTS (TID, TENANTID, TENANTNAME, ISACTIVE) values (:tid, :id, :id, 1)",
                {{"tid", TDBParamValue(int32_t{t})}, {"id", TDBParamValue(std::string("tenant") + std::to_string(t))}});
    for (const auto& u : Fixture()) {
      TDBParams p{{"uid", TDBParamValue(int32_t{u.UID})}};
      // Parameters are named after the columns, matching the :USERID ... :TID placeholders below.
      for (const auto& col : KUserColumns) p.emplace_back(col, TDBParamValue(u.Columns.at(col)));
      c.Execute("insert into USERS (UID, USERID, USERNAME, ISACTIVE, CREATED, LASTMODIFIED, CREATOR, TID) values "
                "(:uid, :USERID, :USERNAME, :ISACTIVE, :CREATED, :LASTMODIFIED, :CREATOR, :TID)",
                p);
      for (const auto& [name, value] : u.Details)
        c.Execute("insert into USERSDETAIL (UID, TNAME, TVALUE) values (:uid, :n, :v)",
                  {{"uid", TDBParamValue(int32_t{u.UID})}, {"n", TDBParamValue(name)}, {"v", TDBParamValue(value)}});
    }
    // Commit before any test connects, so Run's fresh connections see the rows.
    conn->Commit();
  }

  // Function-local static shared by every test of this suite and of CustomFieldEquality, which
  // derives from it.
  static std::vector<TUser>& Fixture() {
    static std::vector<TUser> users;
    return users;
  }

  // Passes the map to QueryFromParams through a lookup callback that reports absent names as
  // false; callers also accept a null result.
  static std::unique_ptr<TQuery> QueryOf(const std::map<std::string, std::string>& AParams) {
    return TQueryHelper::QueryFromParams([&](const std::string& name, std::string& value) {
      auto it = AParams.find(name);
      if (it == AParams.end()) return false;
      value = it->second;
      return true;
    });
  }

  // The UIDs the statement returns, in order, for tenant 1 (or, without a tenant, for all).
  static std::vector<int> Run(const TQuery* AQuery, int* ACount = nullptr, bool AWithTenant = true) {
    auto conn = Db().Connect();
    // "tenant1" is the TENANTID seeded for TID 1, so the tenant API limits rows to the 1000..1044
    // users.
    TBaseWithTenantAPI tenantApi(conn.get(), "tenant1");
    TBaseAPI plainApi(conn.get());
    TBaseAPI& api = AWithTenant ? static_cast<TBaseAPI&>(tenantApi) : plainApi;
    TCommonDAO dao(conn.get(), KUsers);
    std::string sql;
    TDBParams params;
    // The Standard statement yields the ordered, paged rows; the same sql and params variables are
    // then reused for the Count statement, whose result is the total before paging.
    api.BuildQuerySQL(AQuery, KUsers, KUserColumns, {}, TQueryWriterKind::Standard, sql, params);
    auto rows = dao.GetAll(sql, params);
    std::vector<int> uids;
    const int field = rows->FindField("UID");
    // UIDs are read by column position from FindField, in the order the statement returned them.
    for (const auto& row : rows->Rows()) uids.push_back(static_cast<int>(DBScalarToInt64(row.at(field))));
    if (ACount) {
      api.BuildQuerySQL(AQuery, KUsers, KUserColumns, {}, TQueryWriterKind::Count, sql, params);
      *ACount = dao.GetTotalFiltered(sql, params);
    }
    return uids;
  }

  // The users of tenant 1 (or of all tenants) the query selects, sorted, before paging.
  static std::vector<const TUser*> Evaluate(const TQuery* q, bool AWithTenant = true) {
    // Applies the tenant test and the top-level filters as an AND; a null query or one without
    // filters keeps every user.
    std::vector<const TUser*> out;
    for (const auto& u : Fixture())
      if ((u.TID == 1 || !AWithTenant) && (!q || !q->HasFilters() || HoldsAll(u, *q->FiltersOrNull(), false)))
        out.push_back(&u);
    // Stable sort keeps fixture (UID) order among equal keys; the engine may order ties
    // differently, which the test allows for.
    if (q && q->HasOrderBy())
      std::stable_sort(out.begin(), out.end(),
                       [&](const TUser* a, const TUser* b) { return Before(SortKey(*a, q), SortKey(*b, q), q); });
    return out;
  }
};

// One case: the where JSON and the order, skip and limit texts; empty members are still passed to
// QueryOf as present, with empty values.
struct TCase {
  TCase(std::string AWhere = {}, std::string AOrder = {}, std::string ASkip = {}, std::string ALimit = {})
      : FWhere(std::move(AWhere)), FOrder(std::move(AOrder)), FSkip(std::move(ASkip)), FLimit(std::move(ALimit)) {}
  std::string FWhere, FOrder, FSkip, FLimit;
};

// Googletest uses this to print the parameter in failure messages.
void PrintTo(const TCase& c, std::ostream* os) {
  *os << "where=" << c.FWhere << " order=" << c.FOrder << " skip=" << c.FSkip << " limit=" << c.FLimit;
}

// Builds a JSON array: List(3, true) is ["anna00","anna01","anna02"] and List(3, false, 5) is
// [5,6,7].
std::string List(int n, bool text, int start = 0) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += text ? "\"anna" + Two(start + i) + "\"" : std::to_string(start + i);
  }
  return s + "]";
}

class QueryDatabaseCases : public QueryDatabase, public testing::WithParamInterface<TCase> {};

TEST_P(QueryDatabaseCases, ReturnsWhatDirectEvaluationReturns) {
  const TCase& c = GetParam();
  auto query = QueryOf({{"where", c.FWhere}, {"order", c.FOrder}, {"skip", c.FSkip}, {"limit", c.FLimit}});
  // Starts at -1 so a Count result that never arrives shows as a mismatch.
  int count = -1;
  const std::vector<int> got = Run(query.get(), &count);
  const std::vector<const TUser*> all = Evaluate(query.get());

  // The count must equal the full evaluated set, unpaged.
  EXPECT_EQ(count, static_cast<int>(all.size()));
  size_t first = 0, last = all.size();
  if (query && query->HasLimit()) {
    // With skip 25 and limit 10 over 45 matching users, first is 25 and last 35; with skip 40 it
    // is 40 to 45, five rows.
    first = std::min<size_t>(all.size(), static_cast<size_t>(query->Skip));
    last = std::min<size_t>(all.size(), first + static_cast<size_t>(query->Limit));
  }
  // Row count is checked against the page even when the order is not fixed.
  ASSERT_EQ(got.size(), last - first);
  std::map<int, const TUser*> byUID;
  for (const auto& u : Fixture()) byUID[u.UID] = &u;
  std::vector<int> gotSorted = got, wantSorted;
  for (size_t i = first; i < last; ++i) wantSorted.push_back(all[i]->UID);
  if (query && query->HasOrderBy()) {
    // Rows with equal sort keys may come in any order; their keys may not.
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(byUID.count(got[i]));
      // Each returned row must carry the key of the row evaluation puts in that position, so
      // permutations among equal keys pass.
      EXPECT_TRUE(SameKey(SortKey(*byUID[got[i]], query.get()), SortKey(*all[first + i], query.get())))
          << "position " << i << ": got " << got[i] << ", want " << all[first + i]->UID;
    }
    for (int uid : got) {
      EXPECT_EQ(byUID[uid]->TID, 1);
      // Every row must belong to tenant 1 and satisfy the filters.
      EXPECT_TRUE(!query->HasFilters() || HoldsAll(*byUID[uid], *query->FiltersOrNull(), false)) << uid;
    }
    std::sort(gotSorted.begin(), gotSorted.end());
    // After sorting, any adjacent pair of equal UIDs would mean a user returned twice.
    EXPECT_EQ(std::adjacent_find(gotSorted.begin(), gotSorted.end()), gotSorted.end()) << "a user twice";
    // Only an unpaged result must be exactly the evaluated set; a page may pick different rows
    // among ties at its edges.
    if (!query->HasLimit()) {
      std::sort(wantSorted.begin(), wantSorted.end());
      EXPECT_EQ(gotSorted, wantSorted);
    }
  } else {
    std::sort(gotSorted.begin(), gotSorted.end());
    std::sort(wantSorted.begin(), wantSorted.end());
    // Without an order the engine may return any rows of the right number, so a paged result gets
    // only its size and tenant checked.
    if (!query || !query->HasLimit()) {
      EXPECT_EQ(gotSorted, wantSorted);
    }
    for (int uid : got) EXPECT_EQ(byUID[uid]->TID, 1);
  }
}

// Cases cover each operator on columns and custom fields, value kinds and date formats, nested
// groups, in-lists of 30 and 31 texts and of 1600 numbers, empty lists, and ordering with paging.
INSTANTIATE_TEST_SUITE_P(
    Users, QueryDatabaseCases,
    testing::Values(
        TCase{}, TCase{"{}"},
        // static columns, each operator
        TCase{R"({"creator":"bob"})"}, TCase{R"({"creator":{"$e":"bob"}})"}, TCase{R"({"creator":{"$ne":"bob"}})"},
        TCase{R"({"username":{"$like":"a%"}})"}, TCase{R"({"username":{"$nlike":"a%"}})"},
        TCase{R"({"username":{"$gt":"carla"}})"}, TCase{R"({"username":{"$lte":"bob20"}})"},
        TCase{R"({"username":{"$gte":"b","$lt":"d"}})"}, TCase{R"({"isactive":0})"}, TCase{R"({"isactive":true})"},
        TCase{R"({"creator":{"$exists":false}})"}, TCase{R"({"creator":{"$exists":true}})"},
        TCase{R"({"creator":{"$in":["alice","carol"]}})"}, TCase{R"({"creator":{"$nin":["alice"]}})"},
        TCase{R"({"creator":null})"},
        // custom fields, each operator and value kind
        TCase{R"({"city":"Rome"})"}, TCase{R"({"city":{"$ne":"Rome"}})"}, TCase{R"({"city":{"$like":"%o%"}})"},
        TCase{R"({"city":{"$nlike":"R%"}})"}, TCase{R"({"city":{"$in":["Rome","Oslo"]}})"},
        TCase{R"({"city":{"$nin":["Rome"]}})"}, TCase{R"({"city":{"$exists":true}})"},
        TCase{R"({"city":{"$exists":false}})"}, TCase{R"({"CITY":"Paris"})"},
        TCase{R"({"age":{"$gt":20}})"}, TCase{R"({"age":14})"}, TCase{R"({"age":{"$lte":9.5}})"},
        TCase{R"({"age":{"$gte":9.5,"$lt":12}})"}, TCase{R"({"age":{"$ne":10}})"},
        TCase{R"({"age":{"$in":[10,12,14]}})"}, TCase{R"({"age":{"$nin":[10,12]}})"},
        TCase{R"({"age":{"$in":[10,"n/a"]}})"}, TCase{R"({"age":"n/a"})"}, TCase{R"({"vip":true})"},
        TCase{R"({"vip":false})"},
        // dates, in the three formats, on a custom field and on a column
        TCase{R"({"born":{"$gte":"2000-03-01"}})"}, TCase{R"({"born":{"$lt":"03/15/2000 12:00"}})"},
        // The bound of "$lte" is a stored value (user 5 of each tenant): "$lt" would miss it.
        TCase{R"({"born":{"$gt":"2000/02/05","$lte":"2000-06-06T10:00:00Z"}})"},
        TCase{R"({"born":"2000-03-03"})"}, TCase{R"({"born":"2000-02-02T10:00:00Z"})"}, TCase{R"({"created":{"$gt":"2024/01/20"}})"},
        TCase{R"({"created":{"$gte":"2024-01-10","$lt":"01/20/2024 05:00"}})"},
        // nesting
        TCase{R"({"$or":[{"username":{"$like":"b%"}},{"city":"Oslo"}]})"},
        TCase{R"({"$or":[{"creator":"alice"},{"city":{"$exists":false}}]})"},
        TCase{R"({"$and":[{"age":{"$gt":5}},{"$or":[{"city":"Rome"},{"creator":"alice"}]}]})"},
        TCase{R"({"$or":[{"$and":[{"city":"Paris"},{"vip":true}]},{"age":{"$lt":10}}],"isactive":1})"},
        TCase{R"({"username":{"$like":"a%"},"city":"Oslo","age":{"$gt":3},"vip":"true"})"},
        TCase{R"({"$or":[{"city":"Lima","rank":{"$gt":"r20"}},{"$and":[{"$or":[{"creator":"bob"},{"age":{"$gte":40}}]}]}]})"},
        // in-lists around the size where text lists move to the list table
        TCase{R"({"username":{"$in":)" + List(30, true) + "}}"},
        TCase{R"({"username":{"$in":)" + List(31, true) + "}}"},
        TCase{R"({"username":{"$nin":)" + List(31, true) + "}}"},
        TCase{R"({"age":{"$in":)" + List(31, false, 5) + "}}"},
        TCase{R"({"city":{"$in":["Rome","Oslo","a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u","v","w","x","y","z","aa","bb","cc"]}})"},
        TCase{R"({"age":{"$in":)" + List(1600, false) + "}}"},
        TCase{R"({"isactive":{"$nin":)" + List(1600, false, 1) + "}}"},
        TCase{R"({"username":{"$in":[]}})"}, TCase{R"({"username":{"$nin":[]}})"},
        TCase{R"({"city":{"$in":[]}})"},
        // sorting and paging
        TCase{"", "username"}, TCase{"", "-username"}, TCase{"", "rank"}, TCase{"", "-rank"},
        TCase{"", "creator,-username"}, TCase{"", "-creator,username"}, TCase{"", "-created", "", "10"},
        TCase{"", "username", "10", "5"}, TCase{"", "rank", "3", "7"}, TCase{"", "-rank", "25", "10"},
        TCase{R"({"isactive":1,"creator":"bob"})", "-rank"},
        TCase{R"({"isactive":1,"creator":{"$exists":true}})", "rank,-username", "2", "6"},
        TCase{R"({"city":{"$exists":true}})", "creator,rank"},
        TCase{R"({"age":{"$gt":3},"city":{"$ne":"Oslo"}})", "-username", "1", "4"},
        TCase{R"({"username":{"$like":"a%"},"city":"Oslo"})", "-username", "", "3"},
        TCase{"", "", "", "5"}, TCase{"", "", "40", "10"}));

// Entities without a tenant key (tenants themselves) are listed without a tenant test.
TEST_F(QueryDatabase, WithoutTenantKeyListsEveryTenant) {
  const char* const wheres[] = {"", R"({"city":"Oslo"})", R"({"$or":[{"username":{"$like":"b%"}},{"age":{"$gt":40}}]})",
                                R"({"creator":"bob","city":{"$exists":false}})"};
  for (const char* where : wheres) {
    auto query = QueryOf({{"where", where}});
    int count = -1;
    // The plain API applies no tenant test, so both tenants' users are expected.
    std::vector<int> got = Run(query.get(), &count, false);
    std::vector<int> want;
    for (const TUser* u : Evaluate(query.get(), false)) want.push_back(u->UID);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << where;
    EXPECT_EQ(count, static_cast<int>(want.size())) << where;
    // Some row of tenant 2 (UID 2000 and above) must return for each filter, showing that no
    // tenant test was applied.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](int uid) { return uid >= 2000; })) << where;
  }
}

TEST_F(QueryDatabase, CustomFieldsOfAnotherNameOrTenantDoNotBreakTheStatement) {
  // Texts that are not numbers or dates ("n/a", "2000-02-30", city names) sit beside the
  // compared ones; the statement must neither fail nor match them, nor match users of the
  // other tenant.
  auto query = QueryOf({{"where", R"({"$or":[{"age":{"$gt":0}},{"born":{"$gt":"1900-01-01"}}]})"}});
  std::vector<int> got;
  // The statement must run without throwing although most stored texts cannot be compared.
  ASSERT_NO_THROW(got = Run(query.get()));
  std::vector<int> want;
  for (const TUser* u : Evaluate(query.get())) want.push_back(u->UID);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A non-empty result guarantees the comparison actually matched something.
  ASSERT_FALSE(got.empty());
  // Users whose only values of the two fields cannot be compared are not matched; there are
  // such users, or the test would prove nothing.
  int unmatchable = 0;
  for (const auto& u : Fixture()) {
    if (u.TID != 1) {
      EXPECT_EQ(std::count(got.begin(), got.end(), u.UID), 0) << "user " << u.UID << " of the other tenant";
      continue;
    }
    bool comparable = false;
    for (const auto& [name, value] : u.Details)
      if ((name == "age" && NumberOf(value)) || (name == "born" && DateKeyOf(value))) comparable = true;
    if (comparable) continue;
    ++unmatchable;
    EXPECT_EQ(std::count(got.begin(), got.end(), u.UID), 0) << "user " << u.UID << " has no comparable value";
  }
  // At least one tenant-1 user must lack every comparable value, or the check above tested
  // nothing.
  EXPECT_GT(unmatchable, 0);
}

// A stored date on the bound: inside "$lte" and "$gte", outside "$lt" and "$gt".
TEST_F(QueryDatabase, DateBoundsIncludeOrExcludeTheStoredValueOnTheBound) {
  const int on_bound = 1005;  // born 2000-06-06T10:00:00.000Z
  const auto it = std::find_if(Fixture().begin(), Fixture().end(), [&](const TUser& u) { return u.UID == on_bound; });
  ASSERT_NE(it, Fixture().end());
  // Confirms the fixture still places user 1005 exactly on the bound these cases use.
  ASSERT_NE(std::find(it->Details.begin(), it->Details.end(),
                      std::pair<std::string, std::string>("born", "2000-06-06T10:00:00.000Z")),
            it->Details.end());
  // Each where is paired with whether user 1005 must appear, covering both single bounds and
  // two-sided ranges.
  const std::pair<const char*, bool> cases[] = {
      {R"({"born":{"$lte":"2000-06-06T10:00:00Z"}})", true},  {R"({"born":{"$lt":"2000-06-06T10:00:00Z"}})", false},
      {R"({"born":{"$gte":"2000-06-06T10:00:00Z"}})", true},  {R"({"born":{"$gt":"2000-06-06T10:00:00Z"}})", false},
      {R"({"born":{"$gt":"2000-01-01","$lte":"2000-06-06T10:00:00Z"}})", true},
      {R"({"born":{"$gt":"2000-01-01","$lt":"2000-06-06T10:00:00Z"}})", false},
  };
  for (const auto& [where, included] : cases) {
    auto query = QueryOf({{"where", where}});
    const auto got = Run(query.get());
    // The user must appear exactly once when included and not at all otherwise.
    EXPECT_EQ(std::count(got.begin(), got.end(), on_bound), included ? 1 : 0) << where;
  }
}


// ---- one text, in key order -------------------------------------------------------------------

// Owners of one custom-field text come from the value-and-owner index in key order, without a
// sort. The rows must be exactly those the engine finds equal (texts compare as if padded with
// blanks), in key order over the whole range of keys, paged by that order, and none of the other
// tenant; values longer than the indexed start, or holding the index's separator, must neither
// match another value nor break the order.
struct TBadge {
  int UID;
  int TID;
  const char* Name;
  // std::nullopt inserts a NULL TVALUE (user 32), which Expected never counts as equal.
  std::optional<std::string> Value;
};

// KLongA and KLongB agree in their first 240 characters and differ only in the 241st.
const std::string KLongA = std::string(240, 'x') + "A";
const std::string KLongB = std::string(240, 'x') + "B";

// UIDs span the whole int32 range with tenant-2 rows between tenant-1 rows; names vary in case and
// one is "badge2"; values cover trailing blanks, case, a control byte, prefixes ("gol", "golden"),
// long texts, texts that differ only in the case of their first letter, empty, blanks only, and
// NULL.
std::vector<TBadge> Badges() {
  return {
      {INT32_MIN, 1, "badge", "gold"},      {-7, 1, "badge", "gold"},        {-6, 2, "badge", "gold"},
      {-3, 1, "badge", "gold"},
      {0, 1, "BADGE", "gold"},              {3, 2, "badge", "gold"},         {5, 1, "badge", "gold "},
      {999, 1, "badge", "GOLD"},            {1500, 1, "badge", "gold\x01x"}, {1501, 1, "Badge", "golden"},
      {1502, 1, "badge", "gol"},            {INT32_MAX - 1, 2, "badge", "gold"}, {INT32_MAX, 1, "badge", "gold"},
      {10, 1, "badge", KLongA},             {11, 1, "badge", KLongB},        {12, 1, "badge", KLongA + "  "},
      {13, 2, "badge", KLongA},             {20, 1, "badge", "Z\xC3\xBCrich"}, {21, 1, "badge", "z\xC3\xBCrich"},
      {30, 1, "badge", ""},                 {31, 1, "badge", "  "},          {32, 1, "badge", std::nullopt},
      {33, 1, "badge2", "gold"},
  };
}

// Only trailing blanks are trimmed, so "gold " equals "gold" but "GOLD" and "gold\x01x" do not.
std::string WithoutTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class CustomFieldEquality : public QueryDatabase {
 protected:
  static void SetUpTestSuite() {
    // The base setup runs first, so the main fixture users coexist with these edge rows.
    QueryDatabase::SetUpTestSuite();
    auto conn = Db().Connect();
    conn->StartTransaction();
    auto& c = conn->Connection();
    for (const auto& b : Badges()) {
      // Each badge user gets USERID and USERNAME "edge<uid>" and one custom-field row; the other
      // columns are left unset.
      c.Execute("insert into USERS (UID, USERID, USERNAME, ISACTIVE, TID) values (:uid, :id, :id, 1, :tid)",
                {{"uid", TDBParamValue(int32_t{b.UID})}, {"id", TDBParamValue("edge" + std::to_string(b.UID))},
                 {"tid", TDBParamValue(int32_t{b.TID})}});
      c.Execute("insert into USERSDETAIL (UID, TNAME, TVALUE) values (:uid, :n, :v)",
                {{"uid", TDBParamValue(int32_t{b.UID})}, {"n", TDBParamValue(std::string(b.Name))},
                 {"v", b.Value ? TDBParamValue(*b.Value) : TDBParamValue(TDBNull{})}});
    }
    conn->Commit();
  }

  // The UIDs of tenant 1 whose badge the engine finds equal to one of `AValues`, in key order.
  static std::vector<int> Expected(const std::vector<std::string>& AValues, const std::string& AExceptUser = {}) {
    std::vector<int> uids;
    for (const auto& b : Badges()) {
      if (b.TID != 1 || Upper(b.Name) != "BADGE" || !b.Value || "edge" + std::to_string(b.UID) == AExceptUser) continue;
      for (const auto& v : AValues)
        if (WithoutTrailingBlanks(*b.Value) == WithoutTrailingBlanks(v)) uids.push_back(b.UID);
    }
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  static std::string Where(const std::string& AValue) {
    // Builds {"badge": value} with rapidjson's writer so control bytes and quotes are escaped; the
    // explicit length keeps the whole value.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("badge");
    writer.String(AValue.data(), static_cast<rapidjson::SizeType>(AValue.size()));
    writer.EndObject();
    return buffer.GetString();
  }
};

// Slices AAll from ASkip for ALimit items, clamped to the end: Page({1,2,3}, 1, 5) is {2,3}, and a
// skip past the end gives {}.
std::vector<int> Page(const std::vector<int>& AAll, size_t ASkip, size_t ALimit) {
  const size_t first = std::min(ASkip, AAll.size());
  return {AAll.begin() + static_cast<std::ptrdiff_t>(first),
          AAll.begin() + static_cast<std::ptrdiff_t>(std::min(AAll.size(), first + ALimit))};
}

TEST_F(CustomFieldEquality, ListsEveryEqualTextOfTheTenantInKeyOrder) {
  // "silver" matches no badge and expects an empty result; "gold " and KLongA + " " must find the
  // unpadded values too.
  const std::string values[] = {"gold", "gold ", "GOLD", "gol", "gold\x01x", KLongA, KLongB, KLongA + " ",
                                "Z\xC3\xBCrich", "", "silver"};
  for (const auto& value : values) {
    const std::vector<int> all = Expected({value});
    const std::string where = Where(value);
    int count = -1;
    auto query = QueryOf({{"where", where}});
    EXPECT_EQ(Run(query.get(), &count), all) << where;
    EXPECT_EQ(count, static_cast<int>(all.size())) << where;
    // On the six gold rows, {3, 10} yields 0, 5, INT32_MAX.
    const std::pair<size_t, size_t> pages[] = {{0, 1}, {0, 2}, {1, 2}, {3, 10}};
    for (const auto& [skip, limit] : pages) {
      auto paged =
          QueryOf({{"where", where}, {"skip", std::to_string(skip)}, {"limit", std::to_string(limit)}});
      EXPECT_EQ(Run(paged.get()), Page(all, skip, limit)) << where << " skip " << skip << " limit " << limit;
    }
  }
  // The fixture holds what the cases are about: keys at both ends of the range, blanks, the
  // other tenant between this tenant's matches.
  EXPECT_EQ(Expected({"gold"}), (std::vector<int>{INT32_MIN, -7, -3, 0, 5, INT32_MAX}));
  EXPECT_EQ(Expected({KLongA}), (std::vector<int>{10, 12}));
  EXPECT_EQ(Expected({""}), (std::vector<int>{30, 31}));
}

TEST_F(CustomFieldEquality, OneTextBesideOtherTestsOrInAListKeepsItsRowsAndOrder) {
  auto besides = QueryOf({{"where", R"({"badge":"gold","username":{"$ne":"edge-7"}})"}, {"limit", "3"}});
  // Excluding edge-7 leaves INT32_MIN, -3, 0 as the first three gold rows.
  EXPECT_EQ(Run(besides.get()), Page(Expected({"gold"}, "edge-7"), 0, 3));
  auto either = QueryOf({{"where", R"({"$or":[{"badge":"golden"},{"badge":"gold"}]})"}});
  // The OR merges both texts in key order: INT32_MIN, -7, -3, 0, 5, 1501, INT32_MAX.
  EXPECT_EQ(Run(either.get()), Expected({"gold", "golden"}));
  // A list of texts finds each value through the same index, blanks and long values included.
  auto listed = QueryOf({{"where", R"({"badge":{"$in":["golden","gold ",")" + KLongB + R"("]}})"}});
  // "gold " in the list finds the unpadded gold rows, so Expected may be given "gold".
  EXPECT_EQ(Run(listed.get()), Expected({"gold", "golden", KLongB}));
  auto firstOfList = QueryOf({{"where", R"({"badge":{"$in":["gold","Z\u00fcrich"]}})"}, {"limit", "6"}});
  // The JSON escape stands for the same character as the C++ byte literal, so only user 20 joins
  // the six gold rows, and the limit of 6 cuts off INT32_MAX.
  EXPECT_EQ(Run(firstOfList.get()), Page(Expected({"gold", "Z\xC3\xBCrich"}), 0, 6));
  auto sorted = QueryOf({{"where", R"({"badge":"gold"})"}, {"order", "-username"}, {"limit", "2"}});
  // User names "edge<uid>" sort as texts, descending: edge5, edge2147483647.
  EXPECT_EQ(Run(sorted.get()), (std::vector<int>{5, INT32_MAX}));
}

}  // namespace
