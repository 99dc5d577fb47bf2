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
  /// What a list query of users may compare: the static columns of USERS with their types.
  static const TQuerySchema& QuerySchema();
};
