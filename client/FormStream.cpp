/*
 * Turns the binary form stream into a tree of streamed components and back. The stream is a
 * four-byte signature followed by one root component record, and each record nests its properties
 * and child records, each list ending in a zero byte. `TFormStreamParser` does every read through
 * `TStreamCursor`, which bounds-checks each read and throws `EFormStreamError` carrying the offset
 * where reading stopped. The parser also enforces the caller's limits on total size, nesting
 * depth, component count and value count. `TFormStreamWriter` emits the same layout, and the free
 * functions build typed values and convert the 10-byte extended float.
 */
#include "FormStream.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "TextCodec.h"

namespace {

// Every read of the stream goes through here: each one checks what is left first.
class TStreamCursor {
 public:
  // The cursor only views the bytes, so the buffer must outlive it and every view it hands out.
  explicit TStreamCursor(std::string_view bytes) : FBytes(bytes) {}

  size_t Offset() const { return FPos; }
  size_t Remaining() const { return FBytes.size() - FPos; }

  // Every failure reports the current position, so the message points at the first byte the cursor
  // could not use.
  [[noreturn]] void Fail(const std::string& message) const { throw EFormStreamError(message, FPos); }

  uint8_t PeekByte() const {
    if (Remaining() < 1) Fail("Unexpected end of stream");
    return static_cast<uint8_t>(FBytes[FPos]);
  }
  uint8_t ReadByte() {
    const uint8_t b = PeekByte();
    ++FPos;
    return b;
  }
  // The count is 64-bit so that a doubled 32-bit length cannot wrap before it is compared with
  // what is left.
  std::string_view ReadBytes(uint64_t count) {
    if (count > Remaining()) Fail("Length " + std::to_string(count) + " runs past the end of the stream");
    const auto bytes = FBytes.substr(FPos, static_cast<size_t>(count));
    FPos += static_cast<size_t>(count);
    return bytes;
  }
  // Bytes are assembled least significant first whatever the host order, then copied bit for bit
  // into `T`. Signed and floating types therefore get their exact pattern: bytes FE FF read as
  // int16_t give raw 0xFFFE, which is -2.
  template <typename T>
  T ReadLittleEndian() {
    const auto bytes = ReadBytes(sizeof(T));
    uint64_t raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    T value;
    if constexpr (sizeof(T) == 1) {
      value = static_cast<T>(raw);
    } else {
      using TUnsigned = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
      const auto narrowed = static_cast<TUnsigned>(raw);
      std::memcpy(&value, &narrowed, sizeof(T));
    }
    return value;
  }
  // A short string is one length byte (0 to 255) followed by that many ANSI bytes, returned as
  // UTF-8.
  std::string ReadShortString() { return AnsiToUtf8(ReadBytes(ReadByte())); }

 private:
  std::string_view FBytes;
  size_t FPos = 0;
};

class TFormStreamParser {
 public:
  // The limits are held by reference and must outlive the parser.
  TFormStreamParser(std::string_view bytes, const TFormStreamLimits& limits) : FCursor(bytes), FLimits(limits) {}

  // The size limit is checked before anything is read. The signature read asks for at most four
  // bytes, so a shorter stream fails the signature check at offset 0 instead of hitting the
  // cursor's end-of-stream error.
  TStreamedComponent Parse() {
    if (FCursor.Remaining() > FLimits.FMaxStreamSize)
      FCursor.Fail("Stream of " + std::to_string(FCursor.Remaining()) + " bytes is larger than the limit of " +
                   std::to_string(FLimits.FMaxStreamSize));
    if (!HasFormStreamSignature(FCursor.ReadBytes(std::min<size_t>(4, FCursor.Remaining()))))
      throw EFormStreamError("Invalid stream format: the signature TPF0 is missing", 0);
    return ReadComponent(0);
  }

 private:
  // Depth grows for child components, list values, collections and collection items. Reaching the
  // limit fails, so a limit of 1 admits only a root with scalar properties.
  void Enter(size_t depth) {
    if (depth >= FLimits.FMaxDepth)
      FCursor.Fail("Nesting deeper than " + std::to_string(FLimits.FMaxDepth) + " levels");
  }
  // Each value and each set item adds to one count for the whole stream, which bounds work and
  // memory however the values are nested.
  void CountValue() {
    if (++FValues > FLimits.FMaxValues) FCursor.Fail("More than " + std::to_string(FLimits.FMaxValues) + " values");
  }

  // A zero byte ends property lists, child lists, list values and collections alike. It is peeked
  // here and consumed separately by `ReadEndOfList`.
  bool AtEndOfList() { return FCursor.PeekByte() == static_cast<uint8_t>(TValueType::vaNull); }
  void ReadEndOfList() { FCursor.ReadByte(); }

  // The record reads as: an optional prefix byte, the class name, the name, properties up to a
  // zero byte, then child records up to a zero byte.
  TStreamedComponent ReadComponent(size_t depth) {
    Enter(depth);
    if (++FComponents > FLimits.FMaxComponents)
      FCursor.Fail("More than " + std::to_string(FLimits.FMaxComponents) + " components");
    TStreamedComponent component;
    // A byte whose high nibble is all ones is a flags prefix, not a name length. For example, 0xF2
    // gives flags 2, and when `ffChildPos` is set an integer value follows it.
    if ((FCursor.PeekByte() & 0xF0) == 0xF0) {
      component.FFlags = FCursor.ReadByte() & 0x0F;
      if (component.FFlags & ffChildPos) {
        const TStreamValue position = ReadValue(depth + 1);
        if (!position.IsInteger()) FCursor.Fail("Child position is not an integer");
        component.FChildPos = position.FInteger;
      }
    }
    component.FClassName = FCursor.ReadShortString();
    // An empty class name is rejected; an empty component name is allowed.
    if (component.FClassName.empty()) FCursor.Fail("Component without a class name");
    component.FName = FCursor.ReadShortString();
    while (!AtEndOfList()) component.FProperties.push_back(ReadProperty(depth + 1));
    ReadEndOfList();
    while (!AtEndOfList()) component.FChildren.push_back(ReadComponent(depth + 1));
    ReadEndOfList();
    return component;
  }

  // The depth passes through unchanged, so a scalar property adds no nesting; only lists and
  // collections inside it call `Enter`.
  TStreamProperty ReadProperty(size_t depth) {
    TStreamProperty property;
    property.FName = FCursor.ReadShortString();
    property.FValue = ReadValue(depth);
    return property;
  }

  uint32_t ReadLength() { return FCursor.ReadLittleEndian<uint32_t>(); }

  // The tag byte is cast straight to the enum. A byte with no matching case reaches the default
  // branch and is reported at the tag's own offset.
  TStreamValue ReadValue(size_t depth) {
    CountValue();
    const size_t start = FCursor.Offset();
    TStreamValue value;
    const uint8_t tag = FCursor.ReadByte();
    value.FType = static_cast<TValueType>(tag);
    switch (value.FType) {
      // A zero tag where a value should be is an error, since zero is the list terminator. `Fail`
      // never returns, so this case does not fall through.
      case TValueType::vaNull:
        FCursor.Fail("Value of type Null where a value was expected");
      case TValueType::vaList:
        Enter(depth);
        while (!AtEndOfList()) value.FItems.push_back(ReadValue(depth + 1));
        ReadEndOfList();
        break;
      case TValueType::vaInt8: value.FInteger = FCursor.ReadLittleEndian<int8_t>(); break;
      case TValueType::vaInt16: value.FInteger = FCursor.ReadLittleEndian<int16_t>(); break;
      case TValueType::vaInt32: value.FInteger = FCursor.ReadLittleEndian<int32_t>(); break;
      case TValueType::vaInt64: value.FInteger = FCursor.ReadLittleEndian<int64_t>(); break;
      // A currency value is kept as its raw integer scaled by 10000; `AsNumber` divides it back.
      case TValueType::vaCurrency: value.FInteger = FCursor.ReadLittleEndian<int64_t>(); break;
      case TValueType::vaExtended: {
        const auto bytes = FCursor.ReadBytes(10);
        value.FFloat = ExtendedToDouble(reinterpret_cast<const uint8_t*>(bytes.data()));
        break;
      }
      case TValueType::vaSingle: value.FFloat = FCursor.ReadLittleEndian<float>(); break;
      case TValueType::vaDouble:
      case TValueType::vaDate: value.FFloat = FCursor.ReadLittleEndian<double>(); break;
      case TValueType::vaString:
      case TValueType::vaIdent: value.FText = FCursor.ReadShortString(); break;
      case TValueType::vaLString: value.FText = AnsiToUtf8(FCursor.ReadBytes(ReadLength())); break;
      case TValueType::vaUTF8String: value.FText = std::string(FCursor.ReadBytes(ReadLength())); break;
      // The length counts 16-bit units, so it is doubled in 64 bits. A length of 0xFFFFFFFF asks
      // for 8589934590 bytes and fails the bounds check instead of wrapping.
      case TValueType::vaWString: value.FText = Utf16LEToUtf8(FCursor.ReadBytes(uint64_t{ReadLength()} * 2)); break;
      // Binary data stays as raw bytes in `FText`, with no text conversion.
      case TValueType::vaBinary: value.FText = std::string(FCursor.ReadBytes(ReadLength())); break;
      case TValueType::vaFalse:
      case TValueType::vaTrue:
      case TValueType::vaNil: break;
      case TValueType::vaSet:
        // Set items are short strings until an empty one, so an empty item cannot be stored. Each
        // item counts against the value limit.
        for (std::string item = FCursor.ReadShortString(); !item.empty(); item = FCursor.ReadShortString()) {
          CountValue();
          value.FSetItems.push_back(std::move(item));
        }
        break;
      case TValueType::vaCollection:
        Enter(depth);
        while (!AtEndOfList()) value.FCollection.push_back(ReadCollectionItem(depth + 1));
        ReadEndOfList();
        break;
      default:
        throw EFormStreamError("Unknown value type " + std::to_string(tag), start);
    }
    return value;
  }

  // An item may start with an index, recognised only under the Int8, Int16 or Int32 tags. A list
  // tag must follow, then properties up to a zero byte.
  TCollectionItem ReadCollectionItem(size_t depth) {
    Enter(depth);
    TCollectionItem item;
    const auto next = static_cast<TValueType>(FCursor.PeekByte());
    if (next == TValueType::vaInt8 || next == TValueType::vaInt16 || next == TValueType::vaInt32)
      item.FIndex = ReadValue(depth).FInteger;
    if (FCursor.ReadByte() != static_cast<uint8_t>(TValueType::vaList)) FCursor.Fail("Collection item is not a list");
    while (!AtEndOfList()) item.FProperties.push_back(ReadProperty(depth + 1));
    ReadEndOfList();
    return item;
  }

  TStreamCursor FCursor;
  const TFormStreamLimits& FLimits;
  size_t FComponents = 0;
  size_t FValues = 0;
};

// `Write` moves its buffer out, so each writer instance produces one stream.
class TFormStreamWriter {
 public:
  std::string Write(const TStreamedComponent& root) {
    FOut.append(kFormStreamSignature);
    WriteComponent(root);
    return std::move(FOut);
  }

 private:
  void WriteByte(uint8_t b) { FOut += static_cast<char>(b); }
  void WriteTag(TValueType type) { WriteByte(static_cast<uint8_t>(type)); }
  template <typename T>
  void WriteLittleEndian(T value) {
    uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) WriteByte(static_cast<uint8_t>(raw >> (8 * i)));
  }
  // A string over 255 bytes cannot be given a one-byte length. The error quotes its first 40 bytes
  // and the output offset.
  void WriteShortString(const std::string& text) {
    if (text.size() > 255) throw EFormStreamError("Short string longer than 255 bytes: " + text.substr(0, 40), FOut.size());
    WriteByte(static_cast<uint8_t>(text.size()));
    FOut += text;
  }
  void WriteLength(size_t length) {
    if (length > std::numeric_limits<uint32_t>::max()) throw EFormStreamError("Value too long", FOut.size());
    WriteLittleEndian(static_cast<uint32_t>(length));
  }

  // Only the low nibble of the stored flags is kept, and `ffChildPos` is added whenever a child
  // position is present.
  void WriteComponent(const TStreamedComponent& component) {
    uint8_t flags = component.FFlags & 0x0F;
    if (component.FChildPos) flags |= ffChildPos;
    // A class name of 240 bytes or more starts with a byte that reads as a flags prefix; an empty
    // prefix in front keeps it a name.
    if (flags != 0 || component.FClassName.size() >= 0xF0) {
      WriteByte(0xF0 | flags);
      if (flags & ffChildPos) WriteValue(IntegerValue(component.FChildPos.value_or(0)));
    }
    WriteShortString(component.FClassName);
    WriteShortString(component.FName);
    for (const auto& property : component.FProperties) WriteProperty(property);
    WriteTag(TValueType::vaNull);
    for (const auto& child : component.FChildren) WriteComponent(child);
    WriteTag(TValueType::vaNull);
  }

  void WriteProperty(const TStreamProperty& property) {
    if (property.FName.empty()) throw EFormStreamError("Property without a name", FOut.size());
    WriteShortString(property.FName);
    WriteValue(property.FValue);
  }

  // The value keeps the width its tag declares, and one that does not fit throws. For example, 300
  // tagged Int8 fails the int8_t range check (above 127) and breaks out to the throw. Int64 and
  // Currency take the default branch and are always written as 8 bytes.
  void WriteInteger(const TStreamValue& value) {
    const int64_t v = value.FInteger;
    const auto fits = [v](auto sample) {
      using T = decltype(sample);
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    };
    switch (value.FType) {
      case TValueType::vaInt8:
        if (!fits(int8_t{})) break;
        return WriteLittleEndian(static_cast<int8_t>(v));
      case TValueType::vaInt16:
        if (!fits(int16_t{})) break;
        return WriteLittleEndian(static_cast<int16_t>(v));
      case TValueType::vaInt32:
        if (!fits(int32_t{})) break;
        return WriteLittleEndian(static_cast<int32_t>(v));
      default: return WriteLittleEndian(v);
    }
    throw EFormStreamError("Integer " + std::to_string(v) + " does not fit its type " + ValueTypeName(value.FType),
                           FOut.size());
  }

  // The tag goes out first and the payload after it, in the same order the parser reads them.
  void WriteValue(const TStreamValue& value) {
    WriteTag(value.FType);
    switch (value.FType) {
      case TValueType::vaNull: throw EFormStreamError("A Null value cannot be written", FOut.size());
      case TValueType::vaList:
        for (const auto& item : value.FItems) WriteValue(item);
        return WriteTag(TValueType::vaNull);
      case TValueType::vaInt8:
      case TValueType::vaInt16:
      case TValueType::vaInt32:
      case TValueType::vaInt64:
      case TValueType::vaCurrency: return WriteInteger(value);
      case TValueType::vaExtended: {
        uint8_t bytes[10];
        DoubleToExtended(value.FFloat, bytes);
        FOut.append(reinterpret_cast<const char*>(bytes), 10);
        return;
      }
      case TValueType::vaSingle: return WriteLittleEndian(static_cast<float>(value.FFloat));
      case TValueType::vaDouble:
      case TValueType::vaDate: return WriteLittleEndian(value.FFloat);
      case TValueType::vaString:
      case TValueType::vaIdent: return WriteShortString(value.FText);
      case TValueType::vaLString:
      case TValueType::vaUTF8String:
      case TValueType::vaBinary:
        WriteLength(value.FText.size());
        FOut += value.FText;
        return;
      // The text is converted to UTF-16 and its unit count written, matching the doubled byte
      // length the parser expects.
      case TValueType::vaWString: {
        const std::u16string units = Utf8ToUtf16(value.FText);
        WriteLength(units.size());
        for (char16_t u : units) WriteLittleEndian(static_cast<uint16_t>(u));
        return;
      }
      case TValueType::vaFalse:
      case TValueType::vaTrue:
      case TValueType::vaNil: return;
      // Empty items are skipped, because on reading an empty string ends the set; a zero byte then
      // closes it.
      case TValueType::vaSet:
        for (const auto& item : value.FSetItems)
          if (!item.empty()) WriteShortString(item);
        return WriteByte(0);
      case TValueType::vaCollection:
        for (const auto& item : value.FCollection) {
          // The index gets the smallest integer tag that holds it, via `IntegerValue`.
          if (item.FIndex) WriteValue(IntegerValue(*item.FIndex));
          WriteTag(TValueType::vaList);
          for (const auto& property : item.FProperties) WriteProperty(property);
          WriteTag(TValueType::vaNull);
        }
        return WriteTag(TValueType::vaNull);
    }
    throw EFormStreamError("Unknown value type " + std::to_string(static_cast<int>(value.FType)), FOut.size());
  }

  std::string FOut;
};

}  // namespace

// The table is indexed by the tag's numeric value; anything past its end is named "Unknown".
const char* ValueTypeName(TValueType type) {
  static const char* const kNames[] = {"Null",   "List",     "Int8",     "Int16",  "Int32",   "Extended",
                                       "String", "Ident",    "False",    "True",   "Binary",  "Set",
                                       "LString", "Nil",     "Collection", "Single", "Currency", "Date",
                                       "WString", "Int64",   "UTF8String", "Double"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

bool TStreamValue::IsInteger() const {
  return FType == TValueType::vaInt8 || FType == TValueType::vaInt16 || FType == TValueType::vaInt32 ||
         FType == TValueType::vaInt64;
}
bool TStreamValue::IsFloat() const {
  return FType == TValueType::vaExtended || FType == TValueType::vaSingle || FType == TValueType::vaDouble ||
         FType == TValueType::vaDate;
}
bool TStreamValue::IsString() const {
  return FType == TValueType::vaString || FType == TValueType::vaLString || FType == TValueType::vaWString ||
         FType == TValueType::vaUTF8String;
}
// Currency is scaled down on the way out, so 12345 gives 1.2345. Types that are not numeric give
// no value.
std::optional<double> TStreamValue::AsNumber() const {
  if (IsInteger()) return static_cast<double>(FInteger);
  if (IsFloat()) return FFloat;
  if (FType == TValueType::vaCurrency) return static_cast<double>(FInteger) / 10000.0;
  return std::nullopt;
}
// NaN compares equal to NaN here, so a value holding NaN equals its own copy. Every field is
// compared, including those the type does not use.
bool TStreamValue::operator==(const TStreamValue& other) const {
  const bool same_float = (std::isnan(FFloat) && std::isnan(other.FFloat)) || FFloat == other.FFloat;
  return FType == other.FType && FInteger == other.FInteger && same_float && FText == other.FText &&
         FSetItems == other.FSetItems && FItems == other.FItems && FCollection == other.FCollection;
}

// The smallest tag that holds the value is chosen: 100 gives Int8, 200 gives Int16, 70000 gives
// Int32.
TStreamValue IntegerValue(int64_t value) {
  TStreamValue v;
  v.FInteger = value;
  if (value >= INT8_MIN && value <= INT8_MAX) v.FType = TValueType::vaInt8;
  else if (value >= INT16_MIN && value <= INT16_MAX) v.FType = TValueType::vaInt16;
  else if (value >= INT32_MIN && value <= INT32_MAX) v.FType = TValueType::vaInt32;
  else v.FType = TValueType::vaInt64;
  return v;
}
// A single is rounded through float so the stored value matches what a write and read back would
// give: 0.1 becomes about 0.10000000149.
TStreamValue FloatValue(double value, TValueType type) {
  TStreamValue v;
  v.FType = type;
  v.FFloat = type == TValueType::vaSingle ? static_cast<double>(static_cast<float>(value)) : value;
  return v;
}
TStreamValue CurrencyValue(int64_t scaled_by_10000) {
  TStreamValue v;
  v.FType = TValueType::vaCurrency;
  v.FInteger = scaled_by_10000;
  return v;
}
// Any non-ASCII text becomes a WString. ASCII text of up to 255 bytes becomes a short String;
// longer ASCII becomes an LString, since a short string's length must fit one byte.
TStreamValue StringValue(const std::string& utf8) {
  if (!IsAscii(utf8)) return TypedStringValue(TValueType::vaWString, utf8);
  return TypedStringValue(utf8.size() <= 255 ? TValueType::vaString : TValueType::vaLString, utf8);
}
TStreamValue TypedStringValue(TValueType type, const std::string& utf8) {
  TStreamValue v;
  v.FType = type;
  v.FText = utf8;
  return v;
}
TStreamValue IdentValue(const std::string& ident) { return TypedStringValue(TValueType::vaIdent, ident); }
TStreamValue BooleanValue(bool value) {
  TStreamValue v;
  v.FType = value ? TValueType::vaTrue : TValueType::vaFalse;
  return v;
}
TStreamValue NilValue() { return TStreamValue{}; }
TStreamValue BinaryValue(const std::string& bytes) { return TypedStringValue(TValueType::vaBinary, bytes); }
TStreamValue SetValue(std::vector<std::string> items) {
  TStreamValue v;
  v.FType = TValueType::vaSet;
  v.FSetItems = std::move(items);
  return v;
}
TStreamValue ListValue(std::vector<TStreamValue> items) {
  TStreamValue v;
  v.FType = TValueType::vaList;
  v.FItems = std::move(items);
  return v;
}
TStreamValue CollectionValue(std::vector<TCollectionItem> items) {
  TStreamValue v;
  v.FType = TValueType::vaCollection;
  v.FCollection = std::move(items);
  return v;
}

EFormStreamError::EFormStreamError(const std::string& message, size_t offset)
    : std::runtime_error(message + " (offset " + std::to_string(offset) + ")"), FOffset(offset) {}

// On input shorter than four bytes, `substr` yields a shorter view, which never equals the
// signature.
bool HasFormStreamSignature(std::string_view bytes) { return bytes.substr(0, 4) == kFormStreamSignature; }

// Each call builds a fresh parser, so the component and value counts start at zero for every
// stream.
TStreamedComponent ParseFormStream(std::string_view bytes, const TFormStreamLimits& limits) {
  return TFormStreamParser(bytes, limits).Parse();
}

std::string WriteFormStream(const TStreamedComponent& root) { return TFormStreamWriter().Write(root); }

// The 80-bit layout has a 64-bit mantissa with an explicit leading bit in bytes 0–7, then a 15-bit
// exponent biased by 16383 and the sign bit in bytes 8–9. The value is mantissa × 2^(exponent −
// 16383 − 63). For 1.0, the mantissa is 2^63 and the exponent 16383, which gives 2^63 × 2^-63 = 1.
// When the exponent is all ones, the value is infinity if the bits below the leading one are zero
// and NaN otherwise. Magnitudes outside the double range come out of `ldexp` as infinity or zero.
double ExtendedToDouble(const uint8_t bytes[10]) {
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  const int exponent = ((bytes[9] & 0x7F) << 8) | bytes[8];
  const bool negative = bytes[9] & 0x80;
  double value;
  if (exponent == 0x7FFF)
    value = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  else
    value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return negative ? -value : value;
}

// `frexp` splits the magnitude into a fraction in [0.5, 1) and an exponent e. Scaling the fraction
// by 2^64 sets the leading bit at bit 63, and the biased exponent is e − 1 + 16383. For 1.0, frexp
// gives 0.5 and 1, so the mantissa is 2^63 and the exponent 16383. Zero leaves both fields zero,
// and the sign comes from `signbit`, so −0 keeps its sign.
void DoubleToExtended(double value, uint8_t bytes[10]) {
  uint64_t mantissa = 0;
  int exponent = 0;
  if (std::isnan(value)) {
    mantissa = 0xC000000000000000ull;
    exponent = 0x7FFF;
  } else if (std::isinf(value)) {
    mantissa = 0x8000000000000000ull;
    exponent = 0x7FFF;
  } else if (value != 0) {
    int e = 0;
    const double fraction = std::frexp(std::fabs(value), &e);  // in [0.5, 1)
    // The fraction is below 1, so the product stays below 2^64 and fits. A double carries only 53
    // significant bits, so the low 11 mantissa bits come out zero.
    mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
    exponent = e - 1 + 16383;
  }
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(mantissa >> (8 * i));
  bytes[8] = static_cast<uint8_t>(exponent & 0xFF);
  bytes[9] = static_cast<uint8_t>(((exponent >> 8) & 0x7F) | (std::signbit(value) ? 0x80 : 0));
}
