/*
 * Turns list-request parameters into a TQuery, writes stored time stamps as UTC text, builds JSON
 * fragments for replies and API documentation, and checks request bodies and custom fields before
 * anything is stored. Every check fails by raising an HTTP error: 400, or 401 for a write without
 * a tenant. Client JSON is checked for length and nesting first, then parsed with rapidjson's
 * iterative parser, then searched for strings that decode to bytes that are not UTF-8.
 */
#include "http/KelvoServer.Helpers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.Endpoints.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "data/entity/KelvoServer.EntityRules.h"
#include "data/query/Kelvo.QueryFromJSON.h"

namespace {

bool TryParseInt32(const std::string& AText, int32_t& AValue) {
  size_t i = 0;
  // Accepts an optional sign, then 1 to 11 digits only. "+", "" and "1e3" are refused. Eleven
  // digits always fit in long long, so strtoll cannot overflow, and the range test then refuses
  // "2147483648" but keeps "-2147483648".
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) ++i;
  if (i == AText.size() || AText.size() - i > 11) return false;
  for (size_t j = i; j < AText.size(); ++j)
    if (AText[j] < '0' || AText[j] > '9') return false;
  const long long v = std::strtoll(AText.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  AValue = static_cast<int32_t>(v);
  return true;
}

// Nesting depth of a JSON text, counted without building anything, so that a hostile text is
// refused before a recursive structure exists.
int JSONDepth(const std::string& AText) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      // Brackets inside strings are not counted. For example, {"a":["]"]} has depth 2.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// A \u escape of a lone surrogate decodes to no Unicode text. The parser refuses a high one
// that lacks its pair (the text is then no JSON); it decodes a low one to bytes that are not
// UTF-8, which no statement may be given (the database refuses them) and no gateway.
[[noreturn]] void RaiseLoneSurrogate(const char* AWhere) {
  RaiseBadRequest({}, Format("A string of the %s is not valid Unicode: a \\u escape of a lone surrogate "
                             "(\\ud800 to \\udfff without its pair)",
                             {std::string(AWhere)}));
}

void RefuseInvalidStrings(const rapidjson::Value& AValue, const char* AWhere) {
  if (!HasValidUTF8Strings(AValue)) RaiseLoneSurrogate(AWhere);
}

// Called for a text that did not parse: says so in those words when a lone surrogate was why.
void RefuseLoneHighSurrogate(const std::string& AText, const char* AWhere) {
  rapidjson::Document document;
  // The text is parsed a second time only to learn the error code. Any other parse error returns
  // here, and the caller raises its own message.
  document.Parse<rapidjson::kParseIterativeFlag>(AText.c_str(), AText.size());
  if (document.GetParseError() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) RaiseLoneSurrogate(AWhere);
}

// The cast makes bytes 0x80 and above non-separators; every byte up to space (tab, newline,
// control bytes) separates items, as the comma does.
bool IsOrderSeparator(char c) { return c == ',' || (static_cast<unsigned char>(c) <= ' '); }

void ParseWhere(const std::string& AText, TQuery& AQuery) {
  // The length and depth limits are checked before parsing, so an oversized or deeply nested text
  // is refused without building a document.
  if (AText.size() > TQueryHelper::KMaxWhereLength) RaiseBadRequest({}, "Query filter too long");
  if (JSONDepth(AText) > TQueryHelper::KMaxWhereJSONDepth) RaiseBadRequest({}, "Query filters nested too deeply");
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(AText.c_str(), AText.size());
  if (document.HasParseError()) RefuseLoneHighSurrogate(AText, "query filter");
  if (document.HasParseError() || !document.IsObject()) RaiseBadRequest({}, "Unable to parse JSON");
  RefuseInvalidStrings(document, "query filter");
  // EQueryParserException is a 400 with the parser's message already.
  ParseJSONFilters(document, AQuery.Filters(), 0);
}

}  // namespace

std::unique_ptr<TQuery> TQueryHelper::QueryFromParams(const TEndpointParams& AParams) {
  return QueryFromParams(
      [&](const std::string& name, std::string& value) { return AParams.TryGetValue(name, value); });
}

std::unique_ptr<TQuery> TQueryHelper::QueryFromParams(const TEndpointParams& AParams, const TQuerySchema& ASchema) {
  auto query = QueryFromParams(AParams);
  // Values are checked only when there is a query; null passes through unchecked.
  if (query) CheckQueryValues(*query, ASchema);
  return query;
}

std::unique_ptr<TQuery> TQueryHelper::QueryFromParams(const TParamLookup& AParams) {
  std::unique_ptr<TQuery> query;
  // The query is created only when the first parameter with a value arrives. If none of the four
  // parameters has a value, the result stays null. A parameter that is present but empty is
  // ignored.
  auto Query = [&]() -> TQuery& {
    if (!query) query = std::make_unique<TQuery>();
    return *query;
  };
  std::string value;
  if (AParams("where", value) && !value.empty()) ParseWhere(value, Query());
  if (AParams("skip", value) && !value.empty())
    if (!TryParseInt32(value, Query().Skip)) RaiseBadRequest({}, "Unexpected query string");
  if (AParams("limit", value) && !value.empty())
    if (!TryParseInt32(value, Query().Limit)) RaiseBadRequest({}, "Unexpected query string");
  if (AParams("order", value) && !value.empty())
    if (!ParseOrderBy(value, Query().OrderBy())) RaiseBadRequest({}, "Unexpected query string");
  return query;
}

bool TQueryHelper::ParseOrderBy(const std::string& AString, TQuery::TOrderBy& AItems) {
  size_t i = 0;
  const size_t n = AString.size();
  while (i < n) {
    while (i < n && IsOrderSeparator(AString[i])) ++i;
    if (i >= n) break;
    std::string item;
    while (i < n && !IsOrderSeparator(AString[i])) {
      // Quoting can start anywhere in an item. For example, -"b,c" yields the item -b,c, which is
      // then ordered descending by "b,c".
      if (AString[i] == '"') {
        // A quoted part may hold separators; "" inside it is one quote.
        ++i;
        while (i < n) {
          if (AString[i] == '"') {
            if (i + 1 < n && AString[i + 1] == '"') {
              item += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          item += AString[i++];
        }
      } else {
        item += AString[i++];
      }
    }
    // An item that was only a pair of quotes ("") is empty and is skipped.
    if (item.empty()) continue;
    // The sign is read after unquoting, so "-a" in quotes also sorts "a" descending.
    if (item[0] == '+') AItems.Add(item.substr(1), TQuery::TDirection::Ascending);
    else if (item[0] == '-') AItems.Add(item.substr(1), TQuery::TDirection::Descending);
    else AItems.Add(item, TQuery::TDirection::Ascending);
  }
  // Every text parses, so this is always true.
  return true;
}

namespace {

// How far the local wall clock is ahead of UTC at a wall-clock time (given as if it were UTC),
// as mktime sees it. The C library checks the time-zone file on disk at every mktime when TZ
// is unset, as under Apache: a reply of many rows would pay that for each time stamp. Zones
// change their offset only at quarter hours, so the offset found for a quarter hour serves
// every time stamp in it.
time_t LocalOffsetAt(time_t wall_clock) {
  constexpr time_t kQuarterHour = 900;
  struct TCached {
    time_t FQuarter = -1;
    time_t FOffset = 0;
  };
  // thread_local gives each thread its own cache, so no lock is needed.
  thread_local TCached cached;
  // This is floor division, so negative times get their own quarters. For example, -1 gives
  // quarter -1 and 1800 gives quarter 2.
  const time_t quarter = wall_clock >= 0 ? wall_clock / kQuarterHour : (wall_clock - kQuarterHour + 1) / kQuarterHour;
  if (quarter == cached.FQuarter) return cached.FOffset;
  std::tm local{};
  gmtime_r(&wall_clock, &local);
  // With tm_isdst set to -1, mktime decides daylight saving itself. For example, in a zone two
  // hours ahead, mktime returns the wall value minus 7200, which gives an offset of 7200.
  local.tm_isdst = -1;
  const time_t instant = mktime(&local);
  // If mktime fails, the offset is 0 and the time is written as if local time were UTC.
  const time_t offset = instant == static_cast<time_t>(-1) ? 0 : wall_clock - instant;
  cached = {quarter, offset};
  return offset;
}

}  // namespace

std::string TDateTimeHelper::DateTimeToText(const TDBTimestamp& ADateTime) {
  int64_t micros = ADateTime.FMicroseconds;
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  // This normalises to floor division. For example, -1 µs gives seconds -1 and rest 999999, which
  // becomes ".999".
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  // The stored value is the server's wall-clock time: read it as local time, write it as UTC.
  const time_t as_utc = static_cast<time_t>(seconds);
  const time_t instant = as_utc - LocalOffsetAt(as_utc);
  std::tm utc{};
  gmtime_r(&instant, &utc);
  char text[96];
  // Milliseconds are truncated, not rounded: 123999 µs gives ".123".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(rest / 1000));
  return text;
}

rapidjson::Value TDateTimeHelper::DateTimeToValue(const TDBTimestamp& ADateTime,
                                                  rapidjson::Document::AllocatorType& AAllocator) {
  const std::string text = DateTimeToText(ADateTime);
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), AAllocator);
}

rapidjson::Value TFieldsHelper::MakeField(const std::string& AName, bool ACustom,
                                          std::vector<rapidjson::Value> ASubFields,
                                          rapidjson::Document::AllocatorType& AAllocator) {
  rapidjson::Value field(rapidjson::kObjectType);
  field.AddMember("name", rapidjson::Value(AName.c_str(), static_cast<rapidjson::SizeType>(AName.size()), AAllocator),
                  AAllocator);
  if (ACustom) field.AddMember("custom", true, AAllocator);
  if (!ASubFields.empty()) {
    rapidjson::Value fields(rapidjson::kArrayType);
    // PushBack moves each rapidjson sub-value into the array, leaving the vector's elements null.
    for (auto& sub : ASubFields) fields.PushBack(sub, AAllocator);
    field.AddMember("fields", fields, AAllocator);
  }
  return field;
}

TQuerySchema TFieldsHelper::QuerySchema(std::vector<TQueryColumn> AStaticColumns) {
  TQuerySchema schema;
  schema.StaticColumns = std::move(AStaticColumns);
  schema.CustomNameLength = KMaxNameLength;
  schema.CustomValueLength = KMaxValueLength;
  return schema;
}

void TFieldsHelper::CheckFieldLengths(const TNameValuePairs& AFields) {
  for (const auto& [name, value] : AFields) {
    // Fields are checked in order, and the name before the value. The first field over a limit
    // raises the error.
    if (!FitsColumn(name, KMaxNameLength))
      RaiseBadRequest({}, Format("Field name longer than %d characters", {KMaxNameLength}));
    if (!FitsColumn(value, KMaxValueLength))
      RaiseBadRequest({}, Format("Value of field \"%s\" longer than %d characters", {name, KMaxValueLength}));
  }
}

void TFieldsHelper::CheckNameLength(const std::string& AWhat, const std::string& AName, size_t AMaxLength) {
  if (!FitsColumn(AName, AMaxLength)) RaiseBadRequest({}, Format("%s longer than %d characters", {AWhat, AMaxLength}));
}

bool TResourceHelper::BodyObject(TEndpointRequest& ARequest, rapidjson::Document& ADocument, TBodyNumbers ANumbers) {
  const rapidjson::Value* object = nullptr;
  // The body object's own parse refuses hostile nesting; only then is the text read again.
  if (!ARequest.Body().TryGetObject(object) || !object || !object->IsObject()) {
    RefuseLoneHighSurrogate(ARequest.Body().GetJSONReader().Text(), "request body");
    return false;
  }
  const std::string& text = ARequest.Body().GetJSONReader().Text();
  // Every member ends up as a UTF-8 parameter of a statement: what is not UTF-8 is refused here.
  if (!IsValidUTF8(text)) RaiseBadRequest({}, "Request body is not valid UTF-8");
  // With AsText every number stays a string as sent. Otherwise full-precision parsing keeps
  // doubles exact.
  if (ANumbers == TBodyNumbers::AsText)
    ADocument.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(text.c_str(), text.size());
  else
    ADocument.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  // Parse errors here return false rather than raising.
  if (ADocument.HasParseError() || !ADocument.IsObject()) return false;
  RefuseInvalidStrings(ADocument, "request body");
  return true;
}

std::string TResourceHelper::TenantIdOf(TEndpointContext& AContext) {
  auto* tenant = AContext.Tenant();
  return tenant ? tenant->Id() : std::string();
}

std::string TResourceHelper::PathSegment(const std::string& AText) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : AText) {
    // Only ASCII letters, digits and - . _ ~ are kept. Every other byte becomes %XX with
    // upper-case hex, so "a b/c" gives "a%20b%2Fc" and a CR gives "%0D".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string TResourceHelper::PathId(TEndpointContext& AContext) {
  std::string id;
  // A missing request is treated the same as a missing id.
  if (!AContext.Request() || !AContext.Request()->Params().TryGetValue("id", id))
    RaiseBadRequest({}, "Unexpected request query parameters");
  return id;
}

bool TTenantHelper::IsEntityBelongsToTenant(TTenantEntity AEntity, const std::string& AEntityID,
                                            const std::string& ATenantId) {
  return TBaseWithTenantAPI::IsEntityOfTenant(nullptr, AEntity, AEntityID, ATenantId);
}

rapidjson::Value TDateTimeHelper::MetaObject(const std::string& ACreator, const TDBTimestamp& ACreated,
                                             const TDBTimestamp& ALastModified,
                                             rapidjson::Document::AllocatorType& AAllocator) {
  rapidjson::Value meta(rapidjson::kObjectType);
  meta.AddMember("creator", rapidjson::Value(ACreator.c_str(), static_cast<rapidjson::SizeType>(ACreator.size()), AAllocator),
                 AAllocator);
  meta.AddMember("created", DateTimeToValue(ACreated, AAllocator), AAllocator);
  // Equal time stamps mean the entity was never changed, so "updated" is left out.
  if (ALastModified != ACreated) meta.AddMember("updated", DateTimeToValue(ALastModified, AAllocator), AAllocator);
  return meta;
}

std::vector<TAPIDocParameter> TQueryHelper::DocParameters() {
  return {{"skip", "query", "sUserReqParamSkipDesc", "integer", false, ""},
          {"limit", "query", "sUserReqParamLimitDesc", "integer", false, ""},
          {"order", "query", "sUserReqParamOrderDesc", "string", false, ""},
          {"where", "query", "sUserReqParamWhereDesc", "string", false, ""}};
}

std::string TAPIDocHelper::ErrorDefinitionJSONMembers(const std::string& AName) {
  // The result is the text "AName":{...}, with no surrounding braces, ready to be placed among
  // other definitions.
  return "\"" + AName +
         "\":{\"type\":\"object\",\"required\":[\"error\"],\"properties\":{\"error\":{\"type\":\"string\"},"
         "\"description\":{\"type\":\"string\"}},\"additionalProperties\":false}";
}

std::string TResourceHelper::ValueText(const rapidjson::Value& AValue) {
  if (AValue.IsString()) return std::string(AValue.GetString(), AValue.GetStringLength());
  if (AValue.IsTrue()) return "true";
  if (AValue.IsFalse()) return "false";
  if (AValue.IsNull()) return "null";
  // Objects and arrays fall through to empty text.
  if (AValue.IsNumber()) return JSONToText(AValue);
  return {};
}

std::string TResourceHelper::StoredText(const std::string& AName, const rapidjson::Value& AValue) {
  // Objects and arrays are refused here, so the empty text ValueText gives them never reaches
  // storage.
  if (AValue.IsObject() || AValue.IsArray())
    RaiseBadRequest({}, Format("The value of \"%s\" is a JSON %s: a stored value is a string, a number, true, false "
                               "or null",
                               {AName, std::string(AValue.IsObject() ? "object" : "array")}));
  return ValueText(AValue);
}

std::string TResourceHelper::WriteTenantOf(TEndpointContext& AContext) {
  const std::string tenant = TResourceHelper::TenantIdOf(AContext);
  // A tenant id that maps to no key (a result of 0 or less) is refused the same way as no tenant
  // at all.
  if (tenant.empty() || TBaseWithTenantAPI::GetTIDByTenantId(nullptr, tenant) <= 0)
    RaiseUnauthorized({}, KelvoEntity::NoTenantMessage());
  return tenant;
}

void TResourceHelper::CheckBodyMembers(const rapidjson::Value& AObject) {
  // A value that is not an object counts as 0 members and always passes.
  const size_t count = AObject.IsObject() ? AObject.MemberCount() : 0;
  if (count > KelvoEntity::kMaxBodyMembers)
    RaiseBadRequest({}, Format(KelvoEntity::kTooManyBodyMembers, {count, KelvoEntity::kMaxBodyMembers}));
}

void TResourceHelper::CheckNewCustomFields(const TNameValuePairs& AFields) {
  std::set<std::string> names;
  // Duplicate names are counted once, so fields a, a and b count as 2.
  for (const auto& field : AFields) names.insert(field.first);
  if (names.size() > KelvoEntity::kMaxCustomFields)
    RaiseBadRequest({}, KelvoEntity::TooManyCustomFieldsMessage(names.size()));
}
