/*
 * Parses a push request's data text with rapidjson's event reader into a document and writes it
 * back out with every number kept exactly as the client wrote it. Reading goes through
 * TCheckedReader, which refuses a member named twice in one object, any string or name that is not
 * valid UTF-8, and nesting past 64 levels. It stores each number as a string made of a 0xFF marker
 * byte and the number's text. Writing goes through TWrittenNumbers, which turns each marked string
 * back into a raw number on its way to a rapidjson writer.
 */
#include "push/store/Kelvo.PushData.h"

#include <set>
#include <vector>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/KelvoServerAPI.JSON.h"

namespace {

// 0xFF begins no UTF-8 sequence, and every string read is checked to be UTF-8: a string value
// that begins with it can only be a number kept as its text.
constexpr char kNumberMark = '\xFF';
// Writing a value back out recurses: deeper text is refused before it is read into a value.
constexpr size_t kMaxDepth = 64;

using rapidjson::SizeType;

// The reader's events, checked and handed to the document: numbers arrive as their text
// (kParseNumbersAsStringsFlag) and are kept behind the marker.
class TCheckedReader {
 public:
  explicit TCheckedReader(rapidjson::Document& ADocument) : FDocument(ADocument) {}

  bool Null() { return FDocument.Null(); }
  bool Bool(bool AValue) { return FDocument.Bool(AValue); }
  bool Int(int AValue) { return FDocument.Int(AValue); }
  bool Uint(unsigned AValue) { return FDocument.Uint(AValue); }
  bool Int64(int64_t AValue) { return FDocument.Int64(AValue); }
  bool Uint64(uint64_t AValue) { return FDocument.Uint64(AValue); }
  bool Double(double AValue) { return FDocument.Double(AValue); }
  // Called in place of the numeric events because of kParseNumbersAsStringsFlag. The copy flag is
  // true since `marked` is a local that dies on return. Example: the text 1e2 becomes the 4-byte
  // string marker, '1', 'e', '2'.
  bool RawNumber(const char* AText, SizeType ALength, bool) {
    std::string marked(1, kNumberMark);
    marked.append(AText, ALength);
    return FDocument.String(marked.data(), static_cast<SizeType>(marked.size()), true);
  }
  // Checked after the reader has decoded escapes, so a string that is pure ASCII in the source but
  // decodes to bytes that are not UTF-8 is still refused.
  bool String(const char* AText, SizeType ALength, bool ACopy) {
    return IsText(AText, ALength) && FDocument.String(AText, ALength, ACopy);
  }
  bool Key(const char* AText, SizeType ALength, bool ACopy) {
    if (!IsText(AText, ALength)) return false;
    if (!FNames.back().emplace(AText, ALength).second)
      return Refuse("Member \"" + ValidUTF8(std::string(AText, ALength)) + "\" appears twice in one object");
    return FDocument.Key(AText, ALength, ACopy);
  }
  // The set is pushed before the depth check, so its count equals the depth including this
  // container. 64 nested containers pass; the 65th makes the count 65 and is refused.
  bool StartObject() {
    FNames.emplace_back();
    return Deeper() && FDocument.StartObject();
  }
  // Pops the set that the matching StartObject pushed, so an object closed and a sibling opened
  // does not share names.
  bool EndObject(SizeType ACount) {
    FNames.pop_back();
    return FDocument.EndObject(ACount);
  }
  bool StartArray() {
    FNames.emplace_back();
    return Deeper() && FDocument.StartArray();
  }
  bool EndArray(SizeType ACount) {
    FNames.pop_back();
    return FDocument.EndArray(ACount);
  }

  /// Why the text was refused; empty when it simply is not JSON.
  std::string FRefusal;
  // Set only by Deeper, so ParsePushData can throw the narrower EPushDataTooDeep, which
  // ParsePushDataObject lets through while it turns every other refusal into false.
  bool FTooDeep = false;

 private:
  bool IsText(const char* AText, SizeType ALength) {
    if (IsValidUTF8(std::string(AText, ALength))) return true;
    return Refuse("A string is not valid UTF-8 once its escapes are decoded (a lone surrogate escape such as \\udc00)");
  }
  bool Deeper() {
    if (FNames.size() <= kMaxDepth) return true;
    FTooDeep = true;
    return Refuse("JSON nested deeper than 64 levels");
  }
  bool Refuse(std::string AWhy) {
    FRefusal = std::move(AWhy);
    return false;
  }

  rapidjson::Document& FDocument;
  // The member names of each open object (an empty set for an open array).
  std::vector<std::set<std::string>> FNames;
};

// A value's events, handed to a writer with numbers kept as their text written as they are.
template <class TWriter>
class TWrittenNumbers {
 public:
  explicit TWrittenNumbers(TWriter& AWriter) : FWriter(AWriter) {}

  bool Null() { return FWriter.Null(); }
  bool Bool(bool AValue) { return FWriter.Bool(AValue); }
  bool Int(int AValue) { return FWriter.Int(AValue); }
  bool Uint(unsigned AValue) { return FWriter.Uint(AValue); }
  bool Int64(int64_t AValue) { return FWriter.Int64(AValue); }
  bool Uint64(uint64_t AValue) { return FWriter.Uint64(AValue); }
  bool Double(double AValue) { return FWriter.Double(AValue); }
  bool RawNumber(const char* AText, SizeType ALength, bool) {
    return FWriter.RawValue(AText, ALength, rapidjson::kNumberType);
  }
  bool String(const char* AText, SizeType ALength, bool ACopy) {
    // Any string whose first byte is 0xFF is taken for a number and written raw, without quotes or
    // its marker. This holds because TCheckedReader lets only valid UTF-8 into ordinary strings.
    // The length test keeps an empty string from being read at [0].
    if (ALength > 0 && AText[0] == kNumberMark) return FWriter.RawValue(AText + 1, ALength - 1, rapidjson::kNumberType);
    return FWriter.String(AText, ALength, ACopy);
  }
  bool Key(const char* AText, SizeType ALength, bool ACopy) { return FWriter.Key(AText, ALength, ACopy); }
  bool StartObject() { return FWriter.StartObject(); }
  bool EndObject(SizeType ACount) { return FWriter.EndObject(ACount); }
  bool StartArray() { return FWriter.StartArray(); }
  bool EndArray(SizeType ACount) { return FWriter.EndArray(ACount); }

 private:
  TWriter& FWriter;
};

template <class TTarget>
std::string WriteWithNumbers(const rapidjson::Value& AValue) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, TTarget> writer(buffer);
  TWrittenNumbers<decltype(writer)> numbers(writer);
  AValue.Accept(numbers);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Document::Populate lets the document build itself from the events the reader produces, and
// TCheckedReader sits between them. The lambda keeps the ParseResult in `result` because Populate
// sees only a bool. The iterative flag keeps deep input off the reader's call stack.
void ParsePushData(const std::string& AText, rapidjson::Document& ADocument) {
  TCheckedReader checked(ADocument);
  rapidjson::ParseResult result;
  auto read = [&](rapidjson::Document&) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream bytes(AText.data(), AText.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> text(bytes);
    result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(text, checked);
    return !result.IsError();
  };
  ADocument.Populate(read);
  if (!result.IsError()) return;
  // The half-built value is reset so that a caller never keeps a partial document. A refusal
  // reason replaces the generic message, and too-deep text is thrown as its own type.
  ADocument.SetNull();
  if (checked.FTooDeep) throw EPushDataTooDeep(checked.FRefusal);
  if (!checked.FRefusal.empty()) throw EPushDataError(checked.FRefusal);
  throw EPushDataError("Not valid JSON");
}

// EPushDataTooDeep must be caught before EPushDataError, because it derives from it; the other
// order would turn too-deep text into a plain false.
bool ParsePushDataObject(const std::string& AText, rapidjson::Document& ADocument) {
  try {
    ParsePushData(AText, ADocument);
  } catch (const EPushDataTooDeep&) {
    throw;
  } catch (const EPushDataError&) {
    return false;
  }
  // Well-formed text that is not an object, such as [1], returns false and leaves that value in
  // ADocument.
  return ADocument.IsObject();
}

bool IsWrittenNumber(const rapidjson::Value& AValue) {
  return AValue.IsString() && AValue.GetStringLength() > 0 && AValue.GetString()[0] == kNumberMark;
}

// Gives an empty view for any other value, so a caller that must tell the cases apart asks
// IsWrittenNumber first. The view points into AValue's string and lasts only while that value is
// unchanged.
std::string_view WrittenNumberText(const rapidjson::Value& AValue) {
  if (!IsWrittenNumber(AValue)) return {};
  return std::string_view(AValue.GetString() + 1, AValue.GetStringLength() - 1);
}

std::string PushDataText(const rapidjson::Value& AValue, TPushTextForm AForm) {
  return AForm == TPushTextForm::ASCII ? WriteWithNumbers<rapidjson::ASCII<>>(AValue)
                                       : WriteWithNumbers<rapidjson::UTF8<>>(AValue);
}
