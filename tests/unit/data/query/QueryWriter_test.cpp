// The query writers: statement texts and parameters for the users entity.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "data/query/Kelvo.QueryFromJSON.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "data/query/Kelvo.QueryToSQL.h"
#include "http/KelvoServer.Helpers.h"

namespace {

// The users' static columns. The writer qualifies each with USERS and selects them after the UID
// key, in this order. Any other attribute is treated as a custom field.
const std::vector<std::string> KUserColumns = {"USERID", "USERNAME", "ISACTIVE", "CREATED", "LASTMODIFIED",
                                               "CREATOR", "TID"};
// The key of the detail tables' value-and-owner index, and the start all its rows of one text share.
const std::string KValueKey =
    "UPPER(TNAME) || ASCII_CHAR(1) || TRIM(TRAILING FROM SUBSTRING(TVALUE FROM 1 FOR 240)) || ASCII_CHAR(1) || "
    "LPAD(USERSDETAIL.UID + 2147483648, 10, '0')";
// Builds the same expression as KValueKey with parameters in place of TNAME and TVALUE, minus the
// owner part, so STARTING WITH finds every row of one name and text. The value is cast, cut to 240
// characters and trimmed exactly as the index key is. In KValueKey the owner key is shifted by
// 2^31 and padded to ten digits, so UID -1 gives "2147483647" and UID 0 gives "2147483648". Text
// order then follows numeric order.
std::string ValueKeyStart(const std::string& AName, const std::string& AValue) {
  return "UPPER(:" + AName + ") || ASCII_CHAR(1) || TRIM(TRAILING FROM SUBSTRING(CAST(:" + AValue +
         " AS VARCHAR(4000)) FROM 1 FOR 240)) || ASCII_CHAR(1)";
}
// The key column comes first, then the static columns, each qualified by table.
const std::string KSelect =
    "select USERS.UID, USERS.USERID, USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, USERS.LASTMODIFIED, "
    "USERS.CREATOR, USERS.TID from USERS";
// The opening of the sub-select that each filter after the first is written into. The left join
// lets users without detail rows still pass a static test there. The expected texts close it
// themselves.
const std::string KSubQuery =
    " USERS.UID in ( select USERS.UID from USERS left join USERSDETAIL on USERS.UID = USERSDETAIL.UID where";

// Same callback adapter as in the parser tests. The map is taken by value so that
// brace-initialised literals bind to it.
std::unique_ptr<TQuery> QueryOf(std::map<std::string, std::string> AParams) {
  return TQueryHelper::QueryFromParams([&](const std::string& name, std::string& value) {
    auto it = AParams.find(name);
    if (it == AParams.end()) return false;
    value = it->second;
    return true;
  });
}

// The statement text and its parameters, in the order the writer appended them.
struct TStatement {
  std::string FSQL;
  TDBParams FParams;
};

// Calls Validate before Write, so refusals surface as EQueryException from here. ATID defaults to
// 1, which shows up as the last i32 parameter. A value of -1 omits the tenant clause (see the
// tenant-key test).
template <class TWriter = TStandardQueryWriter>
TStatement WriteUsers(const TQuery* AQuery, int ATID = 1) {
  TWriter writer(AQuery, ATID, "USERS", "USERSDETAIL", "UID", "UID", KUserColumns);
  writer.Validate();
  TStatement s;
  writer.Write(s.FSQL, s.FParams);
  return s;
}

// Tags every variant, so the int32 tenant key and int64 JSON numbers read differently. Doubles go
// through to_string with six decimals, so 9.5 reads as "f:9.500000".
std::string Describe(const TDBScalar& v) {
  if (std::holds_alternative<TDBNull>(v)) return "null";
  if (auto p = std::get_if<int32_t>(&v)) return "i32:" + std::to_string(*p);
  if (auto p = std::get_if<int64_t>(&v)) return "i64:" + std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return "f:" + std::to_string(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
  if (auto p = std::get_if<std::string>(&v)) return "'" + *p + "'";
  return "ts:" + std::to_string(std::get<TDBTimestamp>(v).FMicroseconds);
}

// Lists parameters in order as name=value, space separated. A list parameter shows only its
// element count.
std::string Describe(const TDBParams& AParams) {
  std::string out;
  for (const auto& [name, value] : AParams) {
    if (!out.empty()) out += " ";
    out += name + "=";
    if (value.FIsList) {
      out += "[" + std::to_string(value.FList.size()) + "]";
    } else {
      out += Describe(value.FScalar);
    }
  }
  return out;
}

// One named writer case: request parameters, the exact statement and the described parameters.
struct TExactCase {
  const char* FName;
  std::map<std::string, std::string> FParams;
  std::string FSQL;
  std::string FParameters;
};

class QueryWriterExact : public testing::TestWithParam<TExactCase> {};

// Only the standard writer with tenant 1 is exercised here.
TEST_P(QueryWriterExact, WritesStatementAndParameters) {
  const auto& c = GetParam();
  auto query = QueryOf(c.FParams);
  const TStatement s = WriteUsers(query.get());
  EXPECT_EQ(s.FSQL, c.FSQL);
  EXPECT_EQ(Describe(s.FParams), c.FParameters);
}

// The trailing lambda turns each case's FName into the test name.
INSTANTIATE_TEST_SUITE_P(
    Users, QueryWriterExact,
    testing::Values(
        TExactCase{"NoQuery", {}, KSelect + " where  (TID  =  :wparam1) order by USERS.UID", "wparam1=i32:1"},
        TExactCase{"StaticFilterAndLimit",
                   {{"where", R"({"creator":"bob"})"}, {"limit", "10"}},
                   KSelect + " where  (  (creator = :wparam1)) AND  (TID  =  :wparam2) order by USERS.UID rows 10",
                   "wparam1='bob' wparam2=i32:1"},
        TExactCase{"OrderSkipLimit",
                   {{"order", "-username"}, {"skip", "20"}, {"limit", "10"}},
                   KSelect + " where  (TID  =  :wparam1) order by username DESC rows 21 to 30",
                   "wparam1=i32:1"},
        // Text equality on a custom field meets the value-and-owner key first; one field name
        // joins one detail row per user, so the rows need no distinct, and sorted on that key
        // they come in the users' key order.
        TExactCase{"CustomField",
                   {{"where", R"({"city":"Rome"})"}},
                   "select USERS.UID, USERS.USERID, USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, "
                   "USERS.LASTMODIFIED, USERS.CREATOR, USERS.TID from USERS join USERSDETAIL on USERS.UID = "
                   "USERSDETAIL.UID where  (  (" + KValueKey + " STARTING WITH " + ValueKeyStart("wparam1", "wparam2") +
                   " and TVALUE = :wparam2 and UPPER(TNAME) = UPPER(:wparam1))) AND  (TID  =  "
                   ":wparam3) order by " + KValueKey,
                   "wparam1='city' wparam2='Rome' wparam3=i32:1"},
        // A first test on a static column reads no detail row: no join, the custom field is
        // tested in its sub-select.
        TExactCase{"StaticAndCustom",
                   {{"where", R"({"username":{"$like":"a%"},"city":"Rome"})"}},
                   "select USERS.UID, USERS.USERID, USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, "
                   "USERS.LASTMODIFIED, USERS.CREATOR, USERS.TID from USERS where  (  (username LIKE :wparam1) and "
                   "USERS.UID in ( select USERS.UID from USERS left join USERSDETAIL on USERS.UID = USERSDETAIL.UID "
                   "where (" + KValueKey + " STARTING WITH " + ValueKeyStart("wparam2", "wparam3") + " and "
                   "TVALUE = :wparam3 and UPPER(TNAME) = UPPER(:wparam2)) ) ) AND  (TID  =  :wparam4) order by "
                   "USERS.UID",
                   "wparam1='a%' wparam2='city' wparam3='Rome' wparam4=i32:1"},
        // Sorting on a custom field: the field's name is the first parameter, the filters move
        // into a sub-select, and items after the first close the previous sub-select.
        TExactCase{"DetailOrderWithTwoFilters",
                   {{"where", R"({"isactive":true,"creator":"bob"})"}, {"order", "city,-username"}},
                   "select case when TVALUE is null then 1 else 0 end, TVALUE, USERS.UID, USERS.USERID, "
                   "USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, USERS.LASTMODIFIED, USERS.CREATOR, USERS.TID "
                   "from USERS left join USERSDETAIL on USERS.UID = USERSDETAIL.UID and UPPER(TNAME) = "
                   "UPPER(:wparam1) where " +
                       KSubQuery + " (  (isactive = :wparam2) ) " + " and" + KSubQuery +
                       " (creator = :wparam3)) AND  (TID  =  :wparam4) )  order by 1, TVALUE, 5 DESC",
                   "wparam1='city' wparam2=true wparam3='bob' wparam4=i32:1"},
        // Several filters sort static columns by position: key first, then the static columns.
        TExactCase{"PositionalSortWithTwoFilters",
                   {{"where", R"({"isactive":true,"creator":"bob"})"}, {"order", "username"}},
                   KSelect + " where  (  (isactive = :wparam1) and" + KSubQuery +
                       " (creator = :wparam2) ) ) AND  (TID  =  :wparam3) order by 3",
                   "wparam1=true wparam2='bob' wparam3=i32:1"}),
    [](const testing::TestParamInfo<TExactCase>& info) { return std::string(info.param.FName); });

// The count drops ordering and paging, and counts distinct users, because joins can repeat one
// user. The second filter still goes into a sub-select. With a single filter, the statement
// carries no MCOUNT alias.
TEST(QueryWriter, CountWithSeveralFiltersIsOneStatementOverAllFilters) {
  auto query = QueryOf({{"where", R"({"username":"bob","city":"Rome"})"}, {"order", "country"}, {"limit", "5"}});
  const TStatement s = WriteUsers<TCountQueryWriter>(query.get());
  // The sort list plays no part in a count, so it neither joins nor sorts nor pages.
  EXPECT_EQ(s.FSQL,
            "select count(distinct USERS.UID) as MCOUNT from USERS "
            "where  (  (username = :wparam1) and" +
                KSubQuery + " (" + KValueKey + " STARTING WITH " + ValueKeyStart("wparam2", "wparam3") +
                " and TVALUE = :wparam3 and UPPER(TNAME) = UPPER(:wparam2)) ) ) AND  (TID  =  :wparam4)");
  // The order item on the custom field country leaves no join in this count either.
  auto single = QueryOf({{"where", R"({"username":"bob"})"}, {"order", "country"}});
  EXPECT_EQ(WriteUsers<TCountQueryWriter>(single.get()).FSQL,
            "select count(distinct USERS.UID) from USERS where  (  (username = :wparam1)) AND  (TID  =  :wparam2)");
}

// With no query and a tenant of -1, no where clause is written at all. With filters, no tenant
// test is appended after them.
TEST(QueryWriter, WithoutTenantKeyWritesAValidWhereOnlyWhenNeeded) {
  EXPECT_EQ(WriteUsers(nullptr, -1).FSQL, KSelect + " order by USERS.UID");
  auto query = QueryOf({{"where", R"({"$or":[{"username":"a"},{"username":"b"}],"creator":"c"})"}});
  const TStatement s = WriteUsers(query.get(), -1);
  // Groups keep their parentheses so that an OR never mixes with the AND around it.
  EXPECT_EQ(s.FSQL, KSelect + " where  (  (  (username = :wparam1) or" + KSubQuery +
                        " (username = :wparam2) ) ) and" + KSubQuery + " (creator = :wparam3) ) ) order by USERS.UID");
  EXPECT_EQ(Describe(s.FParams), "wparam1='a' wparam2='b' wparam3='c'");
}

// A filtered master attribute adds GROUPS to the from list and joins it on GROUPID=GID. Its fixed
// value 12 becomes the first (i64) parameter, and the tenant 7 comes second against USERS.TID. The
// select turns distinct. With no order items there is no order by, and Limit 3 gives rows 3.
TEST(QueryWriter, MasterTable) {
  TQuery query;
  query.Limit = 3;
  TStandardQueryWriter writer(&query, 7, "USERS", "USERSDETAIL", "UID", "UID", {"USERNAME", "GROUPNAME"},
                              TCommonQueryWriter::TMasterAttribute::CreateFiltered("GROUPS", {"groupname"},
                                                                                   "GROUPID", "GID", int64_t{12}));
  TStatement s;
  writer.Write(s.FSQL, s.FParams);
  EXPECT_EQ(s.FSQL,
            "select distinct USERS.UID, USERS.USERNAME, GROUPS.GROUPNAME from GROUPS, USERS where  "
            "GROUPS.GROUPID=USERS.GID and GROUPS.GROUPID=:wparam1 AND  (USERS.TID  =  :wparam2) rows 3");
  EXPECT_EQ(Describe(s.FParams), "wparam1=i64:12 wparam2=i32:7");
}

// Both tables of a master join have TID, CREATED, CREATOR...: every static column the statement
// names carries its table, or the engine refuses the statement as ambiguous.
TEST(QueryWriter, MasterTableColumnsNameTheirTable) {
  // The static filters, the presence test and the tenant test must each carry their table prefix.
  auto query = QueryOf({{"where", R"({"creator":"c","groupname":"g","created":{"$exists":true}})"},
                        {"order", "-creator"}});
  TStandardQueryWriter writer(query.get(), 7, "USERS", "USERSDETAIL", "UID", "UID", {"CREATOR", "CREATED", "GROUPNAME"},
                              TCommonQueryWriter::TMasterAttribute::Create("GROUPS", {"groupname"}, "GROUPID", "GID"));
  TStatement s;
  writer.Write(s.FSQL, s.FParams);
  for (const char* column : {"USERS.creator =", "GROUPS.groupname =", "USERS.created IS NOT NULL", "USERS.TID"})
    EXPECT_NE(s.FSQL.find(column), std::string::npos) << column << " in " << s.FSQL;

  // A sort on a static column is qualified too, and its direction is kept.
  auto ordered = QueryOf({{"order", "-creator"}});
  TStandardQueryWriter order_writer(ordered.get(), 7, "USERS", "USERSDETAIL", "UID", "UID", {"CREATOR", "GROUPNAME"},
                                    TCommonQueryWriter::TMasterAttribute::Create("GROUPS", {"groupname"}, "GROUPID",
                                                                                 "GID"));
  TStatement o;
  order_writer.Write(o.FSQL, o.FParams);
  EXPECT_NE(o.FSQL.find("order by USERS.creator DESC"), std::string::npos) << o.FSQL;
}

// Only a first test on a custom field reads the joined detail row; the join is inner only when
// no entity without custom fields could pass, and absent when no test reads the row.
TEST(QueryWriter, JoinKeepsEntitiesWithoutCustomFieldsWhenAFilterCanMatchThem) {
  // Cases: a first test on a custom field gives an inner join, a first static test gives no join,
  // and an `$or` opening with a static test gives no join. An `$or` of two custom fields joins and
  // selects distinct. A custom test followed by a static one gives a left join. `$exists` false
  // gives no join and `$exists` true gives an inner join.
  struct {
    const char* FWhere;
    const char* FFrom;
  } cases[] = {
      {R"({"city":"Rome"})", "from USERS join USERSDETAIL"},
      {R"({"username":"a","city":"Rome"})", "from USERS where"},
      {R"({"$or":[{"username":"a"},{"city":"Rome"}]})", "from USERS where"},
      {R"({"$or":[{"zip":"1"},{"city":"Rome"}]})", "select distinct USERS.UID"},
      {R"({"$or":[{"zip":"1"},{"city":"Rome"}]})", "from USERS join USERSDETAIL"},
      {R"({"$or":[{"city":"Rome"},{"username":"a"}]})", "from USERS left join USERSDETAIL"},
      {R"({"city":{"$exists":false}})", "from USERS where"},
      {R"({"city":{"$exists":true}})", "from USERS join USERSDETAIL"},
      {R"({"$and":[{"username":"a"},{"$or":[{"city":"Rome"},{"creator":"x"}]}]})", "from USERS where"},
  };
  // Each case checks one fragment only, so two cases can share a `where`.
  for (const auto& c : cases) {
    auto query = QueryOf({{"where", c.FWhere}});
    EXPECT_NE(WriteUsers(query.get()).FSQL.find(c.FFrom), std::string::npos) << c.FWhere;
  }
}

// Custom values are stored as text. Number comparisons cast TVALUE behind a SIMILAR TO guard, and
// a second bound compares the cast double. Dates become text with four fraction digits. Booleans
// and numbers under `$like` compare as strings. A list of numbers compares numerically; a mixed
// list makes every element a string.
TEST(QueryWriter, CustomFieldValueExpressionFollowsTheValueKind) {
  struct {
    const char* FWhere;
    const char* FExpression;
    const char* FParams;
  } cases[] = {
      {R"({"age":{"$gt":5}})", "CASE WHEN TVALUE SIMILAR TO", "wparam1='age' wparam2=i64:5"},
      {R"({"age":{"$gt":1,"$lte":9.5}})", "THEN CAST(TVALUE AS DOUBLE PRECISION) END <= :wparam3",
       "wparam1='age' wparam2=i64:1 wparam3=f:9.500000"},
      {R"({"born":{"$lt":"2020-01-01T10:00:00.5Z"}})", "' 00:00:00.0000' FROM", "wparam1='born' wparam2='2020-01-01 10:00:00.5000'"},
      {R"({"vip":true})", " and TVALUE = :wparam2 and", "wparam1='vip' wparam2='true'"},
      {R"({"code":{"$like":7}})", " and TVALUE LIKE :wparam2 and", "wparam1='code' wparam2='7'"},
      {R"({"age":{"$in":[1,2]}})", "and CASE WHEN TVALUE SIMILAR TO", "wparam1='age' wparam2=i64:1 wparam3=i64:2"},
      {R"({"age":{"$in":[1,"x"]}})", "and TVALUE IN (:wparam2, :wparam3 ))", "wparam1='age' wparam2='1' wparam3='x'"},
  };
  for (const auto& c : cases) {
    auto query = QueryOf({{"where", c.FWhere}});
    const TStatement s = WriteUsers(query.get());
    EXPECT_NE(s.FSQL.find(c.FExpression), std::string::npos) << c.FWhere << "\n" << s.FSQL;
    // The tenant is always the last parameter, so its name is built from the parameter count: with
    // three parameters it is wparam3=i32:1.
    EXPECT_EQ(Describe(s.FParams), std::string(c.FParams) + " wparam" + std::to_string(s.FParams.size()) + "=i32:1")
        << c.FWhere;
  }
}

// Inline lists stop at 30 texts. At 31, the text list goes into one list parameter read from
// TEMPSTRINGS by its name. Numbers stay inline (31 values plus tenant make 32). For a custom
// field, the list is wparam2 because wparam1 carries the field name. An empty list also takes the
// TEMPSTRINGS form.
TEST(QueryWriter, InListsUseTheListTableForLongTextListsAndEmptyLists) {
  auto listOf = [](int n, bool text) {
    std::string json = "[";
    for (int i = 0; i < n; ++i) json += (i ? "," : "") + (text ? "\"v" + std::to_string(i) + "\"" : std::to_string(i));
    return json + "]";
  };
  // The statement names the list parameter by value, inside quotes, not as a bound marker.
  const std::string tempstrings = R"((SELECT "VALUE" FROM "TEMPSTRINGS" WHERE "PARAM" = 'wparam1' ))";
  {
    auto query = QueryOf({{"where", R"({"username":{"$in":)" + listOf(31, true) + "}}"}});
    const TStatement s = WriteUsers(query.get());
    EXPECT_NE(s.FSQL.find(" (username IN " + tempstrings + ")"), std::string::npos) << s.FSQL;
    ASSERT_TRUE(s.FParams[0].second.FIsList);
    EXPECT_EQ(s.FParams[0].second.FList.size(), 31u);
    EXPECT_EQ(std::get<std::string>(s.FParams[0].second.FList[30]), "v30");
  }
  {
    // At 30 texts the values stay inline: 30 markers plus the tenant make 31 parameters.
    auto query = QueryOf({{"where", R"({"username":{"$nin":)" + listOf(30, true) + "}}"}});
    const TStatement s = WriteUsers(query.get());
    EXPECT_NE(s.FSQL.find(" (username NOT IN (:wparam1, :wparam2, "), std::string::npos) << s.FSQL;
    EXPECT_NE(s.FSQL.find(":wparam30 ))"), std::string::npos);
    EXPECT_EQ(s.FParams.size(), 31u);
  }
  {
    auto query = QueryOf({{"where", R"({"userid":{"$in":)" + listOf(31, false) + "}}"}});
    EXPECT_EQ(WriteUsers(query.get()).FParams.size(), 32u);
  }
  {
    auto query = QueryOf({{"where", R"({"city":{"$in":)" + listOf(31, true) + "}}"}});
    const TStatement s = WriteUsers(query.get());
    EXPECT_NE(s.FSQL.find("and TVALUE IN (SELECT \"VALUE\" FROM \"TEMPSTRINGS\" WHERE \"PARAM\" = 'wparam2' ))"),
              std::string::npos)
        << s.FSQL;
  }
  {
    auto query = QueryOf({{"where", R"({"username":{"$in":[]}})"}});
    const TStatement s = WriteUsers(query.get());
    EXPECT_NE(s.FSQL.find(" (username IN " + tempstrings + ")"), std::string::npos) << s.FSQL;
    EXPECT_TRUE(s.FParams[0].second.FIsList);
  }
}

// Attribute names reach the text only when they are one of the entity's own columns; anything
// else, however it is spelt, is a custom field and travels as a parameter.
TEST(QueryWriter, ClientNamesNeverReachTheStatement) {
  // Each odd name is tried with a plain value and three operator forms, and is also used as the
  // sort item. The document is built through the rapidjson API rather than parsed from text, so
  // the exact bytes, including the two-byte é, reach ParseJSONFilters.
  const std::string hostile[] = {"username; drop table USERS", "username--", "USERNAME)", "x' or '1'='1",
                                 "usernam\xC3\xA9"};
  for (const auto& name : hostile) {
    for (const char* op : {"", "$gt", "$in", "$exists"}) {
      rapidjson::Document d;
      d.SetObject();
      rapidjson::Value operand;
      if (std::string(op).empty()) operand.SetString("v", d.GetAllocator());
      else {
        operand.SetObject();
        rapidjson::Value inner;
        if (std::string(op) == "$in") inner.SetArray().PushBack(1, d.GetAllocator());
        else if (std::string(op) == "$exists") inner.SetBool(true);
        else inner.SetInt(1);
        operand.AddMember(rapidjson::Value(op, d.GetAllocator()), inner, d.GetAllocator());
      }
      d.AddMember(rapidjson::Value(name.c_str(), d.GetAllocator()), operand, d.GetAllocator());
      TQuery query;
      ParseJSONFilters(d, query.Filters());
      query.OrderBy().Add(name, TQuery::TDirection::Ascending);
      const TStatement s = WriteUsers(&query);
      // The name must not appear in the statement and must travel as the first parameter, the
      // custom field's name.
      EXPECT_EQ(s.FSQL.find(name), std::string::npos) << s.FSQL;
      EXPECT_EQ(std::get<std::string>(s.FParams[0].second.FScalar), name);
    }
  }
}

struct TErrorCase {
  std::map<std::string, std::string> FParams;
  std::string FMessage;
};

// Cases: skip without limit is refused. A negative limit, or a negative skip, is refused at
// validation with the parser's message. A second custom-field sort item is refused by name, with
// the static columns listed, so "city desc" fails on desc. Range bounds of different kinds are
// refused, a date string against a number included.
TEST(QueryWriter, ValidationRefusesWhatCannotBeWritten) {
  const TErrorCase cases[] = {
      {{{"skip", "5"}}, "Skip not allowed without Limit"},
      {{{"limit", "-1"}}, "Unexpected query string"},
      {{{"skip", "-3"}, {"limit", "2"}}, "Unexpected query string"},
      {{{"order", "city,username,zip"}},
       "Order by not supported on multiple detail columns: zip.  Order by USERID, USERNAME, ISACTIVE, CREATED, "
       "LASTMODIFIED, CREATOR or TID"},
      {{{"order", "city desc"}},
       "Order by not supported on multiple detail columns: desc.  Order by USERID, USERNAME, ISACTIVE, CREATED, "
       "LASTMODIFIED, CREATOR or TID"},
      {{{"where", R"({"age":{"$gt":1,"$lt":"x"}})"}}, "Range filter values must be same data type"},
      {{{"where", R"({"created":{"$gt":"2020-01-01","$lt":5}})"}}, "Range filter values must be same data type"},
  };
  for (const auto& c : cases) {
    auto query = QueryOf(c.FParams);
    try {
      WriteUsers(query.get());
      ADD_FAILURE() << "no failure for " << c.FMessage;
    } catch (const EQueryException& e) {
      EXPECT_EQ(std::string(e.what()), c.FMessage);
      EXPECT_EQ(e.GetCode(), 400);
    }
  }
  // Built directly with one static column, so both a and b count as custom fields and b, the
  // second, is the one named.
  TQuery q;
  q.OrderBy().Add("a", TQuery::TDirection::Ascending);
  q.OrderBy().Add("b", TQuery::TDirection::Ascending);
  TStandardQueryWriter writer(&q, 1, "T", "D", "K", "K", {"ONLY"});
  EXPECT_THROW(
      {
        try {
          writer.Validate();
        } catch (const EQueryException& e) {
          EXPECT_STREQ(e.what(), "Order by not supported on multiple detail columns: b.  Order by ONLY");
          // Rethrown after the message check so that EXPECT_THROW still sees the exception.
          throw;
        }
      },
      EQueryException);
}

// Count ignores Limit while Standard honours it. Without a tenant scope neither adds a tenant
// test. An unknown writer kind, forced here with the value 7, raises EBaseAPIError.
TEST(QueryWriter, BuildQuerySQLKnowsTwoWriters) {
  TBaseAPI api(nullptr);  // no tenant scope, no database needed to write
  std::string sql;
  TDBParams params;
  TQuery query;
  query.Limit = 2;
  api.BuildQuerySQL(&query, {"USERS", "USERSDETAIL", "UID", "UID"}, KUserColumns, {}, TQueryWriterKind::Count, sql,
                    params);
  EXPECT_EQ(sql, "select count(distinct USERS.UID) from USERS");
  api.BuildQuerySQL(&query, {"USERS", "USERSDETAIL", "UID", "UID"}, KUserColumns, {}, TQueryWriterKind::Standard, sql,
                    params);
  EXPECT_EQ(sql, KSelect + " order by USERS.UID rows 2");
  try {
    api.BuildQuerySQL(&query, {"USERS", "USERSDETAIL", "UID", "UID"}, KUserColumns, {},
                      static_cast<TQueryWriterKind>(7), sql, params);
    FAIL();
  } catch (const EBaseAPIError& e) {
    EXPECT_STREQ(e.what(), "Unknown query writer");
  }
}

TEST(QueryWriter, UnknownFilterClassIsRefused) {
  TQuery query;
  // The base group class matches no writer case and is refused by its class name.
  query.Filters().Add(std::make_unique<TFilterItemGroup>());
  try {
    WriteUsers(&query);
    FAIL();
  } catch (const EQueryException& e) {
    EXPECT_STREQ(e.what(), "Unknown filter: TFilterItemGroup");
  }
}

// Sorting on a custom field after a static one adds a null flag and TVALUE to the select. It also
// left-joins the named detail row, so users without the field still appear. Ascending on the flag
// puts rows with a value (0) before those without (1), ahead of TVALUE DESC.
TEST(QueryWriter, SortOnCustomFieldAfterStaticColumnSelectsTheValue) {
  auto query = QueryOf({{"order", "username,-city"}, {"limit", "5"}});
  const TStatement s = WriteUsers(query.get());
  EXPECT_EQ(s.FSQL,
            "select case when TVALUE is null then 1 else 0 end, TVALUE, USERS.UID, USERS.USERID, "
            "USERS.USERNAME, USERS.ISACTIVE, USERS.CREATED, USERS.LASTMODIFIED, USERS.CREATOR, USERS.TID from USERS "
            "left join USERSDETAIL on USERS.UID = USERSDETAIL.UID and UPPER(TNAME) = UPPER(:wparam1) where  (TID  =  "
            ":wparam2) order by username, 1, TVALUE DESC rows 5");
}

// `$exists` false becomes a NOT EXISTS over any detail row of that name, aliased XD, so no join is
// written.
TEST(QueryWriter, ExistsFalseOnCustomFieldLooksForAnyRowOfThatName) {
  auto query = QueryOf({{"where", R"({"city":{"$exists":false}})"}});
  EXPECT_EQ(WriteUsers(query.get()).FSQL,
            KSelect + " where  (  (NOT EXISTS (select 1 from USERSDETAIL XD where XD.UID = USERS.UID and "
                      "UPPER(XD.TNAME) = UPPER(:wparam1)))) AND  (TID  =  :wparam2) order by USERS.UID");
}

}  // namespace
