/*
 * Builds call bodies: a JSON value as its compact text under "application/json", or a whole stream
 * as raw bytes.
 */
#include "KelvoServerAPI.ModuleRequests.h"

#include <istream>
#include <iterator>

#include "KelvoServerAPI.JSON.h"

TKelvoResourceRequestContent TKelvoResourceRequestContent::FromJSON(const rapidjson::Value& AValue) {
  return {"application/json", JSONToText(AValue)};
}

TKelvoResourceRequestContent TKelvoResourceRequestContent::FromStream(const std::string& AContentType,
                                                                      std::istream& AStream) {
  // Clears error flags so seekg can rewind a stream already read to its end.
  AStream.clear();
  AStream.seekg(0);
  return {AContentType, TBytes(std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>())};
}
