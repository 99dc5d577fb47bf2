/*
 * Supplies helpers that the FCM and APNs transports share. Key files are size-checked and read
 * whole, and setting text is trimmed, with relative names placed beside the module. A transport's
 * connection options combine its CA file with the gateway time-out of the delivery settings. JSON
 * is screened for nesting depth before rapidjson parses it, then written back compactly or read
 * member by member as text.
 */
#include "push/store/Kelvo.PushGatewaySupport.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/KelvoServer.Config.h"
#include "push/store/Kelvo.PushJWT.h"
#include "push/store/Kelvo.PushSettings.h"

namespace {
// Service-account files are some 2 KB and .p8 keys a few hundred bytes.
constexpr std::uintmax_t kMaxKeyFileSize = 1024 * 1024;
}  // namespace

// Each check raises EPushKeyError prefixed with AWhat. The error_code overloads keep the
// filesystem calls from throwing, so a missing path or a directory fails the first test. The size
// is checked before anything is read, so a 2 MB file is refused unread.
std::string ReadKeyFile(const std::string& AFileName, const std::string& AWhat) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(AFileName, error)) throw EPushKeyError(AWhat + " not found");
  const auto size = std::filesystem::file_size(AFileName, error);
  if (error) throw EPushKeyError(AWhat + " cannot be read: " + error.message());
  if (size > kMaxKeyFileSize) throw EPushKeyError(AWhat + " is too large to be a key file");
  std::ifstream stream(AFileName, std::ios::binary);
  if (!stream) throw EPushKeyError(AWhat + " cannot be opened");
  // Reads the whole stream in binary mode, so line endings and any trailing bytes reach the parser
  // unchanged.
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Only bad() is tested, because reading to the end already sets eofbit, and that is not an
  // error.
  if (stream.bad()) throw EPushKeyError(AWhat + " cannot be read");
  return text;
}

std::string TrimmedSetting(const std::string& AValue) {
  size_t begin = 0, end = AValue.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(AValue[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(AValue[end - 1]))) --end;
  return AValue.substr(begin, end - begin);
}

std::string ResolveBesideModule(const std::string& AFileName) {
  const std::filesystem::path name(TrimmedSetting(AFileName));
  // An empty name stays empty, so callers still see the setting as unset instead of receiving the
  // directory itself.
  if (name.empty() || name.is_absolute()) return name.string();
  // For example, "certs/../ca.pem" becomes "<directory>/ca.pem" once it is joined and normalised.
  return (std::filesystem::path(TKelvoConfiguration::CurrentDirectory()) / name).lexically_normal().string();
}

TGatewayOptions GatewayOptionsFrom(const std::string& ACAFile) {
  TGatewayOptions options;
  options.FCAFile = ResolveBesideModule(ACAFile);
  options.FRequestTimeout = std::chrono::seconds(KelvoSettings<TPushSettings>().FPushDelivery.FGatewayTimeoutSeconds);
  // The connect time-out is never allowed to exceed the whole request: with GatewayTimeout=5, a
  // longer connect time-out is cut to 5 s.
  options.FConnectTimeout = std::min(options.FConnectTimeout, options.FRequestTimeout);
  return options;
}

namespace {

// Writing a value back out recurses, so nesting is limited before anything is parsed.
void CheckJsonDepth(const std::string& AText) {
  constexpr int kMaxDepth = 64;
  int depth = 0;
  bool in_string = false, escaped = false;
  // Brackets inside strings are not counted, and an escaped quote does not end a string. For
  // {"a":"[{"} the depth reaches only 1, and the 65th open bracket raises.
  for (const char c : AText) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) throw std::invalid_argument("JSON nested deeper than 64 levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

}  // namespace

bool ParseJsonObject(const std::string& AText, rapidjson::Document& ADocument) {
  CheckJsonDepth(AText);
  ADocument.Parse<rapidjson::kParseIterativeFlag>(AText.data(), AText.size());
  // On a parse error the document is reset to null, so no partial value is left behind; valid
  // non-object text such as "[1]" also returns false.
  if (ADocument.HasParseError()) ADocument.SetNull();
  return ADocument.IsObject();
}

std::string JsonText(const rapidjson::Value& AValue) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  AValue.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string JsonString(const std::string& AText) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The writer escapes quotes and control characters and adds the surrounding quotes, so the input
  // a"b becomes "a\"b".
  writer.String(AText);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string StringMember(const rapidjson::Value& AObject, const char* AName) {
  // A non-object, a missing member and a non-string member all give empty, which callers cannot
  // tell apart from an empty string.
  if (!AObject.IsObject()) return {};
  const auto member = AObject.FindMember(AName);
  if (member == AObject.MemberEnd() || !member->value.IsString()) return {};
  // The length-based constructor keeps any embedded NUL bytes.
  return std::string(member->value.GetString(), member->value.GetStringLength());
}
