// Helpers shared by the entity resources.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.Resource.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "data/query/Kelvo.QueryCheck.h"
#include "data/query/Kelvo.QueryTypes.h"

class TEndpointParams;
class TEndpointContext;
class TEndpointRequest;

class TQueryHelper {
 public:
  /// Looks a request parameter up by name (ignoring case); false when absent.
  using TParamLookup = std::function<bool(const std::string& AName, std::string& AValue)>;

  /// Longest `where` text read; longer ones are refused before parsing.
  static constexpr size_t KMaxWhereLength = 128 * 1024;
  /// Deepest JSON nesting of a `where` text ($or/$and groups take two levels each).
  static constexpr int KMaxWhereJSONDepth = 2 * 32 + 8;

  /// The documentation of the four list parameters, for every list endpoint.
  static std::vector<TAPIDocParameter> DocParameters();

  /// The query of a list request from its `where`, `skip`, `limit` and `order` parameters; null
  /// when none of them has a value.
  /// @throws EKelvoHTTPError 400 with the reason for bad input.
  static std::unique_ptr<TQuery> QueryFromParams(const TEndpointParams& AParams);
  static std::unique_ptr<TQuery> QueryFromParams(const TParamLookup& AParams);
  /// The same, with every filter value and custom-field name checked against the entity's
  /// columns (`CheckQueryValues`), so that the database never sees a value it cannot compare.
  static std::unique_ptr<TQuery> QueryFromParams(const TEndpointParams& AParams, const TQuerySchema& ASchema);

  /// Appends the items of an `order` text ("a,-b,+c"; spaces separate items too).
  static bool ParseOrderBy(const std::string& AString, TQuery::TOrderBy& AItems);
};

class TDateTimeHelper {
 public:
  /// The stored (server-local) date-time in UTC, ISO 8601 with milliseconds and "Z":
  /// "2019-05-04T09:10:11.000Z".
  static std::string DateTimeToText(const TDBTimestamp& ADateTime);
  static rapidjson::Value DateTimeToValue(const TDBTimestamp& ADateTime, rapidjson::Document::AllocatorType& AAllocator);
  /// The "_meta" member of an entity object: "creator", "created", and "updated" only when the
  /// entity changed after it was created.
  static rapidjson::Value MetaObject(const std::string& ACreator, const TDBTimestamp& ACreated,
                                     const TDBTimestamp& ALastModified, rapidjson::Document::AllocatorType& AAllocator);
};

class TFieldsHelper {
 public:
  /// Longest custom-field name and value, in characters (the detail tables' TNAME and TVALUE).
  static constexpr size_t KMaxNameLength = 255;
  static constexpr size_t KMaxValueLength = 4000;

  /// The query schema of an entity with these static columns and the custom-field limits above.
  static TQuerySchema QuerySchema(std::vector<TQueryColumn> AStaticColumns);
  /// Refuses custom fields that no detail table can hold, before anything is stored.
  /// @throws EKelvoHTTPError 400 naming the first field over a limit.
  static void CheckFieldLengths(const TNameValuePairs& AFields);
  /// Refuses an entity name (user or group name) longer than `AMaxLength` characters.
  /// @throws EKelvoHTTPError 400 "%s longer than %d characters" with `AWhat`.
  static void CheckNameLength(const std::string& AWhat, const std::string& AName, size_t AMaxLength);

  /// {"name": AName}, then "custom": true when `ACustom`, then "fields" when there are sub-fields.
  static rapidjson::Value MakeField(const std::string& AName, bool ACustom, std::vector<rapidjson::Value> ASubFields,
                                    rapidjson::Document::AllocatorType& AAllocator);
  static rapidjson::Value MakeField(const std::string& AName, rapidjson::Document::AllocatorType& AAllocator) {
    return MakeField(AName, false, {}, AAllocator);
  }
};

class TAPIDocHelper {
 public:
  /// The error reply ({"error": text, "description": text when there is one}) as an object
  /// definition named `AName`: JSON members without braces.
  static std::string ErrorDefinitionJSONMembers(const std::string& AName);
};

class TResourceHelper {
 public:
  /// Runs `AAction(api)` on a fresh connection with an entity API `TAPI(connection, ATenantId)`,
  /// freeing the API and then the connection on every path.
  template <class TAPI, class F>
  static auto WithAPI(const std::string& ATenantId, F&& AAction) {
    // Declared in this order so that the API goes first and the connection last.
    auto connection = TServerAPIHelpers::CreateConnection();
    auto api = std::make_unique<TAPI>(connection.get(), ATenantId);
    return AAction(*api);
  }
  /// The request's tenant id (empty when the request has no tenant).
  static std::string TenantIdOf(TEndpointContext& AContext);
  /// How a request body's numbers are read.
  enum class TBodyNumbers {
    /// As the text sent: for values stored in text columns (custom fields).
    AsText,
    /// As numbers: for values that pass through (push data, module properties), so that a
    /// number, true, false and null go on as they came.
    AsSent,
  };
  /// The request body as a JSON object in `ADocument`; false when the body is not a JSON object.
  /// @throws EKelvoHTTPError 400 "Request body is not valid UTF-8".
  static bool BodyObject(TEndpointRequest& ARequest, rapidjson::Document& ADocument,
                         TBodyNumbers ANumbers = TBodyNumbers::AsText);
  /// Client text as one percent-encoded path segment of a Location header: it can neither end
  /// the header line nor add path segments.
  static std::string PathSegment(const std::string& AText);
  /// Reads the path parameter `id`. @throws EKelvoHTTPError 400 "Unexpected request query
  /// parameters" when it is missing.
  static std::string PathId(TEndpointContext& AContext);
  /// The text of a body member's value: a string's text, a number as sent, "true", "false",
  /// "null", and empty for objects and arrays.
  static std::string ValueText(const rapidjson::Value& AValue);
  /// `ValueText` of the value of member `AName`, which is stored: an object or an array has no
  /// stored form. @throws EKelvoHTTPError 400 naming the member for an object or an array.
  static std::string StoredText(const std::string& AName, const rapidjson::Value& AValue);
  /// The request's tenant id for a write. @throws EKelvoHTTPError 401 with a text that says
  /// what is missing when the request has no tenant (or one that resolves to no key): nothing
  /// may be stored under no tenant.
  static std::string WriteTenantOf(TEndpointContext& AContext);
  /// @throws EKelvoHTTPError 400 when the body object has more than
  /// `KelvoEntity::kMaxBodyMembers` members.
  static void CheckBodyMembers(const rapidjson::Value& AObject);
  /// @throws EKelvoHTTPError 400 when a new object would have more than
  /// `KelvoEntity::kMaxCustomFields` custom fields (distinct names).
  static void CheckNewCustomFields(const TNameValuePairs& AFields);
};

class TTenantHelper {
 public:
  /// On a fresh connection: does the entity row belong to the tenant? (Empty tenant: yes.)
  static bool IsEntityBelongsToTenant(TTenantEntity AEntity, const std::string& AEntityID, const std::string& ATenantId);
};
