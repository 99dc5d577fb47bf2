// The binary component stream ("TPF0"): a tree of components with typed property values.
//
// The stream is hostile input. `ParseFormStream` reads it through one bounds-checked cursor and
// refuses anything malformed (wrong signature, truncated values, lengths past the end, unknown
// value types, nesting or sizes past the limits below) with `EFormStreamError`; it never reads
// past the end and never allocates more than a small multiple of the stream's own size.
// `WriteFormStream` is its inverse. Neither knows anything about widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Value tags of the stream, in the format's own numbering.
enum class TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};
const char* ValueTypeName(TValueType type);

struct TStreamProperty;
struct TCollectionItem;

// One property value. Which member holds the value depends on `FType`:
// integers -> FInteger; vaCurrency -> FInteger (the value times 10000, as stored);
// vaExtended, vaSingle, vaDouble, vaDate -> FFloat; strings -> FText (UTF-8);
// vaIdent -> FText; vaBinary -> FText (raw bytes); vaSet -> FSetItems; vaList -> FItems;
// vaCollection -> FCollection.
struct TStreamValue {
  TValueType FType = TValueType::vaNil;
  int64_t FInteger = 0;
  double FFloat = 0;
  std::string FText;
  std::vector<std::string> FSetItems;
  std::vector<TStreamValue> FItems;
  std::vector<TCollectionItem> FCollection;

  bool IsInteger() const;
  bool IsFloat() const;
  bool IsString() const;  // vaString, vaLString, vaWString, vaUTF8String
  // The value as a number (integers, floats, currency), or nothing for other types.
  std::optional<double> AsNumber() const;
  bool operator==(const TStreamValue&) const;
};

// Values built the way the text form and the designer write them.
TStreamValue IntegerValue(int64_t value);  // the smallest integer type that holds the value
TStreamValue FloatValue(double value, TValueType type = TValueType::vaExtended);
TStreamValue CurrencyValue(int64_t scaled_by_10000);
TStreamValue StringValue(const std::string& utf8);  // vaString, vaLString or vaWString
TStreamValue TypedStringValue(TValueType type, const std::string& utf8);
TStreamValue IdentValue(const std::string& ident);
TStreamValue BooleanValue(bool value);
TStreamValue NilValue();
TStreamValue BinaryValue(const std::string& bytes);
TStreamValue SetValue(std::vector<std::string> items);
TStreamValue ListValue(std::vector<TStreamValue> items);
TStreamValue CollectionValue(std::vector<TCollectionItem> items);

struct TStreamProperty {
  std::string FName;  // dotted for nested objects: "Position.X", "TextSettings.Font.Size"
  TStreamValue FValue;
  bool operator==(const TStreamProperty&) const = default;
};

struct TCollectionItem {
  std::optional<int64_t> FIndex;  // the item's order number, when the stream gives one
  std::vector<TStreamProperty> FProperties;
  bool operator==(const TCollectionItem&) const = default;
};

// Filer flags written before a component's class name.
enum TFilerFlag : uint8_t { ffInherited = 1, ffChildPos = 2, ffInline = 4 };

struct TStreamedComponent {
  uint8_t FFlags = 0;                // TFilerFlag bits
  std::optional<int64_t> FChildPos;  // present when ffChildPos is set
  std::string FClassName;
  std::string FName;
  std::vector<TStreamProperty> FProperties;
  std::vector<TStreamedComponent> FChildren;
  bool operator==(const TStreamedComponent&) const = default;
};

// Limits that keep a hostile stream from exhausting the client.
struct TFormStreamLimits {
  size_t FMaxStreamSize = 8u << 20;   // bytes
  size_t FMaxDepth = 64;              // components, lists and collections nested in each other
  size_t FMaxComponents = 4000;       // in the whole stream
  size_t FMaxValues = 250000;         // property values, list items and set items together
};

class EFormStreamError : public std::runtime_error {
 public:
  EFormStreamError(const std::string& message, size_t offset);
  size_t Offset() const { return FOffset; }

 private:
  size_t FOffset;
};

inline constexpr std::string_view kFormStreamSignature = "TPF0";

bool HasFormStreamSignature(std::string_view bytes);

// Reads a whole stream; throws EFormStreamError with the offset of the fault.
TStreamedComponent ParseFormStream(std::string_view bytes, const TFormStreamLimits& limits = {});

// Writes a tree in the binary format. Strings are written with the type the value carries.
// Throws EFormStreamError when a value cannot be represented (a short string over 255 bytes).
std::string WriteFormStream(const TStreamedComponent& root);

// Conversions between doubles and the stream's 10-byte extended floats (little endian).
double ExtendedToDouble(const uint8_t bytes[10]);
void DoubleToExtended(double value, uint8_t bytes[10]);
