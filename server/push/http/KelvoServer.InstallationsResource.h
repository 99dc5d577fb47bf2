// The built-in resource "Installations": devices register, read, change and remove their
// installations (device type and token, custom fields, channels) in the request's tenant.
#pragma once

#include <rapidjson/document.h>

#include "data/query/Kelvo.QueryCheck.h"
#include "push/store/KelvoServer.InstallationAPI.h"

class TInstallationsResource {
 public:
  /// Adds the documentation texts and registers the resource (start-up notification).
  static void Register();
  /// Marks GetInstallation, DeleteInstallation and UpdateInstallation as endpoints an
  /// installation's creator may call; must run before the access-control lists are read.
  static void RegisterAllowCreator();

  /// The installation JSON object: "_id", "deviceToken", "deviceType", "_meta", the custom
  /// fields by name, then "channels".
  static rapidjson::Value InstallationToJSON(const TInstallationInfo& AInstallation,
                                             rapidjson::Document::AllocatorType& AAllocator);
  /// What a list query of installations may compare: the static columns with their types.
  static const TQuerySchema& QuerySchema();
};
