// A push request's "data" as the client wrote it. It passes through the queue's store to two
// gateways, and what they receive must be what was sent: numbers keep the text they were
// written with (a 30-digit integer, 1e2 and -0 are not turned into doubles), and a request that
// cannot be read one way only is refused (a member named twice in one object, a string whose
// escapes decode to text that is not UTF-8).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

/// Why a push text was refused; its message says what is wrong, for a 400 reply.
class EPushDataError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
/// The text nests deeper than any reader of it may recurse.
class EPushDataTooDeep : public EPushDataError {
 public:
  using EPushDataError::EPushDataError;
};

/// Parses `AText` (iteratively) into `ADocument`, every number kept as written (see
/// `IsWrittenNumber`). @throws EPushDataError when it is not JSON, nests deeper than 64 levels,
/// names a member twice in one object, or holds a string or member name that is not valid UTF-8
/// once its escapes are decoded (a lone surrogate escape such as "\udc00").
void ParsePushData(const std::string& AText, rapidjson::Document& ADocument);
/// As `ParsePushData` for a text that should hold an object: false when it does not (or cannot
/// be read); only nesting too deep raises (EPushDataTooDeep).
bool ParsePushDataObject(const std::string& AText, rapidjson::Document& ADocument);

/// Whether `AValue` is a number read by `ParsePushData`: a string value that holds the number's
/// text behind a marker byte no UTF-8 text holds. Only the functions here see the marker.
bool IsWrittenNumber(const rapidjson::Value& AValue);
/// The text a number read by `ParsePushData` was written with.
std::string_view WrittenNumberText(const rapidjson::Value& AValue);

/// Whether characters outside ASCII are written as \u escapes.
enum class TPushTextForm {
  /// UTF-8 as it is: what the gateways receive.
  UTF8,
  /// \u escapes: the form stored in the queue.
  ASCII,
};
/// Compact JSON text of `AValue` with every number read by `ParsePushData` written as it was.
std::string PushDataText(const rapidjson::Value& AValue, TPushTextForm AForm = TPushTextForm::UTF8);
