/*
 * Turns the method enum into its upper-case text and gives the base request and response classes
 * their method text and reason phrase.
 */
#include "foundation/KelvoHosting.RequestTypes.h"

std::string MethodTypeToString(TKelvoHostMethodType type) {
  switch (type) {
    case TKelvoHostMethodType::Put: return "PUT";
    case TKelvoHostMethodType::Get: return "GET";
    case TKelvoHostMethodType::Post: return "POST";
    case TKelvoHostMethodType::Head: return "HEAD";
    case TKelvoHostMethodType::Delete: return "DELETE";
    case TKelvoHostMethodType::Patch: return "PATCH";
  }
  // A value outside the six enumerators reaches this line and gives empty text.
  return {};
}

std::string TKelvoHostRequest::GetMethod() const { return MethodTypeToString(GetMethodType()); }

// For example, 204 gives "OK", while 304 and 500 give "Error".
std::string TKelvoHostResponse::GetReason() const { return GetStatusCode() < 300 ? "OK" : "Error"; }
