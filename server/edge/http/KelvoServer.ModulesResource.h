// The built-in resource "Edgemodules": registration, lookup, update and removal of the edge
// modules of the request's tenant and of their resources, and the invoker endpoints that forward
// calls to those resources.
#pragma once

#include <rapidjson/document.h>

#include "data/query/Kelvo.QueryCheck.h"
#include "edge/store/KelvoServer.ModuleAPI.h"

class TModulesResource {
 public:
  /// Adds the documentation texts and registers the resource (start-up notification).
  static void Register();
  /// Marks the six item endpoints as endpoints a module's creator may call; must run before the
  /// access-control lists are read.
  static void RegisterAllowCreator();

  /// "modulename", "_id", "protocol", "protocolprops", "_meta", then the custom fields.
  static rapidjson::Value ModuleToJSON(const TModuleInfo& AModule, rapidjson::Document::AllocatorType& AAllocator);
  /// "resourcename", "modulename", "moduleid", "_meta", then the custom fields.
  static rapidjson::Value ResourceToJSON(const TResourceInfo& AResource,
                                         rapidjson::Document::AllocatorType& AAllocator);
  static const TQuerySchema& ModuleQuerySchema();
  static const TQuerySchema& ResourceQuerySchema();
};
