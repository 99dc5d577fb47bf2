/*
 * Keeps a process-wide table that maps a resource name, or a "resource.endpoint" name, to a
 * destination resource. Entries come from configuration values, each a JSON object with one string
 * member "destination". They are also stored directly through RegisterRedirect.
 * TRedirectHelpers::FindRedirect reads the table per request, trying the endpoint-specific entry
 * before the resource-wide one. The table is created on first use by Instance and dropped by
 * ReleaseInstance; a later Instance starts again with an empty table.
 */
#include "host/KelvoServer.Redirect.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "api/KelvoServerAPI.Exceptions.h"
#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Services.h"

// Compares byte by byte after std::tolower, so "Items" and "items" are equivalent and neither is
// less than the other; the bytes are taken as unsigned char because tolower is undefined for
// negative values.
bool TCaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

namespace {
// The holder lives in a function-local static so the table can be reset and rebuilt without a
// global constructed before main.
std::unique_ptr<TKelvoEndpointRedirect>& Global() {
  static std::unique_ptr<TKelvoEndpointRedirect> instance;
  return instance;
}
}  // namespace

TKelvoEndpointRedirect& TKelvoEndpointRedirect::Instance() {
  if (!Global()) Global() = std::make_unique<TKelvoEndpointRedirect>();
  return *Global();
}

void TKelvoEndpointRedirect::ReleaseInstance() { Global().reset(); }

void TKelvoEndpointRedirect::RegisterRedirect(const std::string& name, const TRedirect& redirect) {
  // A second registration under an equivalent name replaces the first.
  FRedirect[name] = redirect;
}

bool TKelvoEndpointRedirect::FindRedirect(const std::string& name, TRedirect& redirect) const {
  auto it = FRedirect.find(name);
  if (it == FRedirect.end()) return false;
  redirect = it->second;
  return true;
}

void TKelvoEndpointRedirect::RegisterFromConfig(const std::string& name, const std::string& value) {
  rapidjson::Document json;
  if (!ParseJSON(value, json) || !json.IsObject())
    throw EKelvoConfigurationError(Format("Invalid JSON Redirect : %s", {value}));
  TRedirect redirect;
  bool has_destination = false;
  for (auto it = json.MemberBegin(); it != json.MemberEnd(); ++it) {
    // Member names are copied with their explicit length, so a name holding a NUL byte is kept
    // whole and fails the "destination" comparison.
    const std::string member(it->name.GetString(), it->name.GetStringLength());
    if (member != "destination")
      throw EKelvoConfigurationError(Format("Unexpected JSON Redirect elements: %s", {member}));
    if (!it->value.IsString())
      throw EKelvoConfigurationError(Format("Cannot parse JSON Redirect.  JSON string expected: %s", {value}));
    // A JSON object can repeat a key; a second "destination" is refused rather than letting the
    // last one win.
    if (has_destination) throw EKelvoConfigurationError(Format("Invalid JSON Redirect : %s", {value}));
    has_destination = true;
    redirect.FDestination.assign(it->value.GetString(), it->value.GetStringLength());
  }
  if (!has_destination) throw EKelvoConfigurationError(Format("Invalid JSON Redirect : %s", {value}));
  if (KelvoLoggingEnabled()) {
    rapidjson::Document record;
    record.SetObject();
    AddMember(record, "Resource", name, record.GetAllocator());
    // The parsed value belongs to the allocator of json, so it is deep-copied into the record's
    // allocator before being attached.
    rapidjson::Value copy(json, record.GetAllocator());
    record.AddMember("Redirect", copy, record.GetAllocator());
    KelvoLog("RegRedirect", record);
  }
  RegisterRedirect(name, redirect);
}

bool TRedirectHelpers::FindRedirect(const std::string& resource, const std::string& endpoint,
                                    std::string& destination) {
  TKelvoEndpointRedirect::TRedirect redirect;
  auto& table = TKelvoEndpointRedirect::Instance();
  // Example: resource "items" and endpoint "list" first look up "items.list" and, only if that is
  // absent, "items".
  if (table.FindRedirect(resource + "." + endpoint, redirect) || table.FindRedirect(resource, redirect)) {
    destination = redirect.FDestination;
    return true;
  }
  return false;
}
