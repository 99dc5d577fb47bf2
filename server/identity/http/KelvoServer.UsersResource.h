// The built-in resource "Users": lists, reads, adds, changes and deletes users, and signs them
// up, in and out.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "data/query/Kelvo.QueryCheck.h"
#include "identity/store/KelvoServer.UserAPI.h"

class TEndpointContext;

class TUsersResource {
 public:
  /// Adds the documentation texts and registers the resource (start-up notification).
  static void Register();
  /// Marks GetUser, DeleteUser and UpdateUser as endpoints a user's creator (the user himself)
  /// may call; must run before the access-control lists are read.
  static void RegisterAllowCreator();

  /// The user JSON object: "username", "_id", "_meta", then the custom fields (a stored field
  /// of a name the object already uses, left from before such names were refused, is left out).
  static rapidjson::Value UserToJSON(const TUserInfo& AUser, rapidjson::Document::AllocatorType& AAllocator);
  /// The text of a body member's value: a string's text, a number as sent, "true", "false",
  /// "null", and empty for objects and arrays.
  static std::string ValueText(const rapidjson::Value& AValue);
  /// What a list query of users may compare: the static columns of USERS with their types.
  static const TQuerySchema& QuerySchema();

  // Shared with the groups resource.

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
