/*
 * Converts between the text form of a component tree and the in-memory TStreamedComponent tree,
 * and decides between text and binary when reading a form file. TFormTextParser walks the text
 * with one cursor (FPos) and a line counter (FLine). It reads a component header, then properties
 * and nested components until "end", counting components, values and nesting against the
 * TFormStreamLimits it holds, and throws EFormTextError with the current line on any fault.
 * TFormTextWriter does the reverse, appending to one output string with two spaces of indent per
 * level. The free functions at the end strip a UTF-8 byte order mark, dispatch on the binary
 * signature, and turn text into binary by parsing and then calling WriteFormStream.
 */
#include "FormText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "TextCodec.h"

namespace {

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Dots count as identifier characters so dotted property names such as "Position.X" read as one
// word, but a word must still start with a letter or underscore.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Only meaningful for characters that passed IsDigit or IsHexDigit; the | 0x20 folds 'A'..'F' to
// lower case, e.g. 'B' becomes 'b' and gives 11.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Compares by setting bit 0x20 on both sides, so letters match regardless of case: "END" matches
// "end".
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Builds the code point as UTF-16LE bytes, a surrogate pair above 0xFFFF, and hands them to
// Utf16LEToUtf8; e.g. 0x1F600 gives 0x1F600 - 0x10000 = 0xF600, so the units are 0xD800 + 0x3D =
// 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void AppendCodePoint(std::string& out, uint32_t cp) {
  const std::u16string units = cp >= 0x10000
                                   ? std::u16string{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                    static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))}
                                   : std::u16string{static_cast<char16_t>(cp)};
  std::string bytes;
  for (char16_t u : units) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  out += Utf16LEToUtf8(bytes);
}

class TFormTextParser {
 public:
  // Keeps only a view of the text and a reference to the limits, so both must outlive the parser;
  // ParseFormText creates and uses it within one expression.
  TFormTextParser(std::string_view text, const TFormStreamLimits& limits) : FText(text), FLimits(limits) {}

  // The text must hold exactly one root component; blanks after its end are allowed, anything else
  // fails.
  TStreamedComponent Parse() {
    if (FText.size() > FLimits.FMaxStreamSize) Fail("Form text larger than the limit");
    SkipBlanks();
    TStreamedComponent root = ReadComponent(0);
    SkipBlanks();
    if (FPos != FText.size()) Fail("Text after the final end");
    return root;
  }

 private:
  // FLine starts at 1 and grows only when SkipBlanks passes a newline, so the reported line is
  // where blank skipping last stopped.
  [[noreturn]] void Fail(const std::string& message) const { throw EFormTextError(message, FLine); }

  // Returns '\0' past the end, so comparisons against a specific character simply fail to match
  // there.
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  bool AtEnd() const { return FPos >= FText.size(); }
  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\n') ++FLine;
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++FPos;
    }
  }
  void Expect(char c) {
    SkipBlanks();
    if (Peek() != c) Fail(std::string("Expected '") + c + "'");
    ++FPos;
  }
  std::string ReadWord() {
    SkipBlanks();
    if (!IsIdentStart(Peek())) Fail("Expected an identifier");
    const size_t start = FPos;
    while (!AtEnd() && IsIdentChar(Peek())) ++FPos;
    return std::string(FText.substr(start, FPos - start));
  }
  // Looks ahead one identifier and restores both position and line count, so callers can choose
  // between property, child component and "end"; it returns an empty word when the next non-blank
  // is not an identifier start.
  std::string PeekWord() {
    const size_t pos = FPos, line = FLine;
    SkipBlanks();
    std::string word;
    if (IsIdentStart(Peek())) word = ReadWord();
    FPos = pos, FLine = line;
    return word;
  }
  // Depth counts components, lists and collections, with the root at 0; with FMaxDepth 64, depths
  // 0 to 63 pass.
  void Enter(size_t depth) const {
    if (depth >= FLimits.FMaxDepth) Fail("Nesting deeper than " + std::to_string(FLimits.FMaxDepth) + " levels");
  }
  // One counter is shared by property values, list items, set elements and collection items across
  // the whole text.
  void CountValue() {
    if (++FValues > FLimits.FMaxValues) Fail("Too many values");
  }
  static bool IsComponentStart(const std::string& word) {
    return SameWord(word, "object") || SameWord(word, "inherited") || SameWord(word, "inline");
  }

  // Reads "object|inherited|inline [Name:] Class [n]" and then the body up to "end". A "[n]" sets
  // both FChildPos and ffChildPos. Properties are read at depth + 1, so a list inside a property
  // sits one level below its component.
  TStreamedComponent ReadComponent(size_t depth) {
    Enter(depth);
    if (++FComponents > FLimits.FMaxComponents) Fail("Too many components");
    TStreamedComponent component;
    const std::string kind = ReadWord();
    if (SameWord(kind, "inherited")) component.FFlags |= ffInherited;
    else if (SameWord(kind, "inline")) component.FFlags |= ffInline;
    else if (!SameWord(kind, "object")) Fail("Expected object, inherited or inline");
    const std::string first = ReadWord();
    SkipBlanks();
    // A colon after the first word marks "Name: Class"; without one, the word is the class and the
    // component has no name.
    if (Peek() == ':') {
      ++FPos;
      component.FName = first;
      component.FClassName = ReadWord();
    } else {
      component.FClassName = first;
    }
    SkipBlanks();
    if (Peek() == '[') {
      ++FPos;
      component.FChildPos = ReadInteger();
      component.FFlags |= ffChildPos;
      Expect(']');
    }
    // Properties and children may interleave in the text but are kept in separate vectors, so
    // writing the tree back puts all properties before all children.
    for (std::string word = PeekWord(); !SameWord(word, "end"); word = PeekWord()) {
      if (word.empty()) {
        SkipBlanks();  // report the line where the unexpected text (or the end of the text) is
        Fail(AtEnd() ? "Missing end" : "Expected a property, object or end");
      }
      if (IsComponentStart(word)) component.FChildren.push_back(ReadComponent(depth + 1));
      else component.FProperties.push_back(ReadProperty(depth + 1));
    }
    // Consumes the "end" that PeekWord saw.
    ReadWord();  // end
    return component;
  }

  TStreamProperty ReadProperty(size_t depth) {
    TStreamProperty property;
    property.FName = ReadWord();
    if (property.FName.size() > 255) Fail("Property name longer than 255 characters");
    Expect('=');
    property.FValue = ReadValue(depth);
    return property;
  }

  // Used for child positions and item indices; a hex or decimal integer passes, while floats and
  // suffixed numbers such as "3c" fail.
  int64_t ReadInteger() {
    SkipBlanks();
    const TStreamValue value = ReadNumber();
    if (!value.IsInteger()) Fail("Expected an integer");
    return value.FInteger;
  }

  // The value is counted before dispatch, so a failing value still counts. The first character
  // picks the kind: a quote or # means a string, a sign, $ or digit means a number, and [ ( { <
  // open a set, list, binary or collection. Identifiers True, False and nil match in any case; any
  // other identifier becomes vaIdent.
  TStreamValue ReadValue(size_t depth) {
    CountValue();
    SkipBlanks();
    const char c = Peek();
    // StringValue chooses among vaString, vaLString and vaWString.
    if (c == '\'' || c == '#') return StringValue(ReadString());
    if (c == '-' || c == '+' || c == '$' || IsDigit(c)) return ReadNumber();
    if (c == '[') return ReadSet();
    if (c == '(') return ReadList(depth);
    if (c == '{') return ReadBinary();
    if (c == '<') return ReadCollection(depth);
    if (IsIdentStart(c)) {
      const std::string word = ReadWord();
      if (SameWord(word, "True")) return BooleanValue(true);
      if (SameWord(word, "False")) return BooleanValue(false);
      if (SameWord(word, "nil")) return NilValue();
      if (word.size() > 255) Fail("Identifier longer than 255 characters");
      return IdentValue(word);
    }
    Fail("Expected a value");
  }

  // One string: quoted parts and #char codes side by side, and "+" joining strings across lines.
  std::string ReadString() {
    std::string text;
    for (;;) {
      if (Peek() == '\'') {
        ++FPos;
        for (;;) {
          if (AtEnd() || Peek() == '\n') Fail("Unterminated string");
          // A doubled quote inside a quoted part gives one quote: 'it''s' reads as it's.
          if (Peek() == '\'') {
            if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
              text += '\'';
              FPos += 2;
              continue;
            }
            ++FPos;
            break;
          }
          text += FText[FPos++];
        }
      } else if (Peek() == '#') {
        ++FPos;
        uint32_t code = 0;
        // "#65" is decimal and "#$41" is hex; both give 'A'. The range check after each digit
        // keeps code below 0x10FFFF * 16, so it cannot overflow.
        const bool hex = Peek() == '$';
        if (hex) ++FPos;
        const size_t start = FPos;
        while (!AtEnd() && (hex ? IsHexDigit(Peek()) : IsDigit(Peek()))) {
          code = code * (hex ? 16 : 10) + static_cast<uint32_t>(HexValue(Peek()));
          if (code > 0x10FFFF) Fail("Character code out of range");
          ++FPos;
        }
        if (FPos == start) Fail("Expected a character code after #");
        AppendCodePoint(text, code);
      } else {
        // Position and line are saved so that, when no "+" follows, the blanks after the string
        // stay unread for the caller; 'a' + 'b' joins to "ab" even across lines.
        const size_t pos = FPos, line = FLine;
        SkipBlanks();
        if (Peek() == '+') {
          ++FPos;
          SkipBlanks();
          if (Peek() == '\'' || Peek() == '#') continue;
          Fail("Expected a string after +");
        }
        FPos = pos, FLine = line;
        break;
      }
    }
    // The joined string is checked as a whole; if it is not valid UTF-8, the entire string,
    // including text from # codes, goes through AnsiToUtf8.
    if (!IsValidUtf8(text)) text = AnsiToUtf8(text);
    return text;
  }

  // Hex numbers take 1 to 16 digits: up to 8 digits are reinterpreted as signed 32-bit ($FFFFFFFF
  // gives -1), and 9 to 16 digits as a 64-bit bit pattern. Decimals scan digits, '.', 'e' and a
  // sign after 'e'; any non-digit marks a float.
  TStreamValue ReadNumber() {
    const size_t start = FPos;
    if (Peek() == '$') {
      ++FPos;
      uint64_t value = 0;
      size_t digits = 0;
      for (; !AtEnd() && IsHexDigit(Peek()); ++FPos, ++digits) value = (value << 4) | HexValue(Peek());
      if (digits == 0 || digits > 16) Fail("Bad hexadecimal number");
      // $FFFFFFFF is how 32-bit values such as colours are written: keep them 32-bit.
      if (digits <= 8) return IntegerValue(static_cast<int32_t>(static_cast<uint32_t>(value)));
      return IntegerValue(static_cast<int64_t>(value));
    }
    if (Peek() == '-' || Peek() == '+') ++FPos;
    bool is_float = false;
    // A sign is accepted only right after an 'e', so "1e-5" scans as one number while "1-2" stops
    // at the '-'.
    while (!AtEnd() && (IsDigit(Peek()) || Peek() == '.' || Peek() == 'e' || Peek() == 'E' ||
                        ((Peek() == '-' || Peek() == '+') && (FText[FPos - 1] | 0x20) == 'e'))) {
      if (!IsDigit(Peek())) is_float = true;
      ++FPos;
    }
    std::string number(FText.substr(start, FPos - start));
    // std::from_chars rejects a leading '+', so it is removed after the scan.
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    char suffix = 0;
    // A suffix letter counts only when no identifier character follows it: "12.5s" gives vaSingle,
    // "3c" gives currency 30000, and "2d" gives vaDate.
    if (!AtEnd() && (Peek() == 's' || Peek() == 'c' || Peek() == 'd') && (FPos + 1 >= FText.size() || !IsIdentChar(FText[FPos + 1]))) {
      suffix = FText[FPos++];
      is_float = true;
    }
    if (!is_float) {
      int64_t value = 0;
      // A decimal integer outside int64 makes from_chars report an error, so it fails as "Bad
      // integer".
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error != std::errc() || end != number.data() + number.size()) Fail("Bad integer " + number);
      return IntegerValue(value);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) Fail("Bad number " + number);
    switch (suffix) {
      case 's': return FloatValue(value, TValueType::vaSingle);
      case 'd': return FloatValue(value, TValueType::vaDate);
      case 'c':
        // The bound keeps value * 10000 under the int64 maximum (9.2e14 * 1e4 = 9.2e18), and the
        // negated comparison also refuses NaN.
        if (!(std::fabs(value) < 9.2e14)) Fail("Currency value out of range");
        return CurrencyValue(std::llround(value * 10000.0));
      default: return FloatValue(value);
    }
  }

  // Set elements are identifiers separated by commas, and "[]" gives an empty set. At the end of
  // the text Peek gives '\0', so an unclosed set fails in Expect or ReadWord.
  TStreamValue ReadSet() {
    Expect('[');
    std::vector<std::string> items;
    SkipBlanks();
    while (Peek() != ']') {
      if (!items.empty()) Expect(',');
      CountValue();
      items.push_back(ReadWord());
      if (items.back().size() > 255) Fail("Set element longer than 255 characters");
      SkipBlanks();
    }
    ++FPos;
    return SetValue(std::move(items));
  }

  // List items are values separated only by blanks, with no commas; Enter applies the depth limit
  // to the list itself.
  TStreamValue ReadList(size_t depth) {
    Enter(depth);
    Expect('(');
    std::vector<TStreamValue> items;
    for (SkipBlanks(); Peek() != ')'; SkipBlanks()) {
      if (AtEnd()) Fail("Unterminated list");
      items.push_back(ReadValue(depth + 1));
    }
    ++FPos;
    return ListValue(std::move(items));
  }

  // Hex digits are read in pairs; blanks may stand between pairs but not inside one, so an odd
  // digit count fails. The whole block counts as one value.
  TStreamValue ReadBinary() {
    Expect('{');
    std::string bytes;
    for (SkipBlanks(); Peek() != '}'; SkipBlanks()) {
      if (FPos + 1 >= FText.size() || !IsHexDigit(FText[FPos]) || !IsHexDigit(FText[FPos + 1]))
        Fail("Bad binary data");
      bytes += static_cast<char>(HexValue(FText[FPos]) * 16 + HexValue(FText[FPos + 1]));
      FPos += 2;
    }
    ++FPos;
    return BinaryValue(bytes);
  }

  // Each "item [n] ... end" between < and > counts as one value, and its properties are read one
  // level deeper.
  TStreamValue ReadCollection(size_t depth) {
    Enter(depth);
    Expect('<');
    std::vector<TCollectionItem> items;
    for (SkipBlanks(); Peek() != '>'; SkipBlanks()) {
      // At the end of the text ReadWord fails, so an unclosed collection cannot loop.
      if (!SameWord(ReadWord(), "item")) Fail("Expected item");
      CountValue();
      TCollectionItem item;
      SkipBlanks();
      if (Peek() == '[') {
        ++FPos;
        item.FIndex = ReadInteger();
        Expect(']');
      }
      for (std::string word = PeekWord(); !SameWord(word, "end"); word = PeekWord()) {
        if (word.empty()) {
          SkipBlanks();
          Fail("Expected a property or end");
        }
        item.FProperties.push_back(ReadProperty(depth + 1));
      }
      ReadWord();  // end
      items.push_back(std::move(item));
    }
    ++FPos;
    return CollectionValue(std::move(items));
  }

  std::string_view FText;
  const TFormStreamLimits& FLimits;
  size_t FPos = 0;
  size_t FLine = 1;
  size_t FComponents = 0;
  size_t FValues = 0;
};

class TFormTextWriter {
 public:
  // Moving FOut out empties the writer, so each writer serves one call; WriteFormText builds a
  // fresh one every time.
  std::string Write(const TStreamedComponent& root) {
    WriteComponent(root, 0);
    return std::move(FOut);
  }

 private:
  void Indent(size_t level) { FOut.append(level * 2, ' '); }

  void WriteComponent(const TStreamedComponent& component, size_t level) {
    Indent(level);
    // When both flags are set, "inherited" wins; the child position is written when FChildPos is
    // present, whatever the ffChildPos bit says.
    FOut += (component.FFlags & ffInherited) ? "inherited " : (component.FFlags & ffInline) ? "inline " : "object ";
    if (!component.FName.empty()) FOut += component.FName + ": ";
    FOut += component.FClassName;
    if (component.FChildPos) FOut += " [" + std::to_string(*component.FChildPos) + "]";
    FOut += '\n';
    for (const auto& property : component.FProperties) WriteProperty(property, level + 1);
    for (const auto& child : component.FChildren) WriteComponent(child, level + 1);
    Indent(level);
    FOut += "end\n";
  }

  void WriteProperty(const TStreamProperty& property, size_t level) {
    Indent(level);
    FOut += property.FName + " = ";
    WriteValue(property.FValue, level);
    FOut += '\n';
  }

  // std::to_chars gives the shortest text that reads back to the same double, and ".0" is added so
  // 3 reads back as a float rather than an integer; the parser has no syntax for infinity or NaN,
  // so those become "0.0".
  static std::string FloatText(double value) {
    if (!std::isfinite(value)) return "0.0";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }

  // The magnitude uses unsigned negation so the most negative int64 still converts; -12345 becomes
  // "-1.2345" and 50000 becomes "5.0000".
  static std::string CurrencyText(int64_t scaled) {
    const bool negative = scaled < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%llu.%04llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
    return buffer;
  }

  // Characters below 32 leave the quoted run as #n, and quotes are doubled: "a\nb" becomes
  // 'a'#10'b'. Bytes of 128 and above are copied as they are, and an empty string becomes ''.
  static std::string QuoteString(const std::string& text) {
    std::string out;
    bool quoted = false;
    for (char c : text) {
      if (static_cast<uint8_t>(c) < 32) {
        if (quoted) out += '\'';
        quoted = false;
        out += '#' + std::to_string(static_cast<int>(c));
        continue;
      }
      if (!quoted) out += '\'';
      quoted = true;
      out += c;
      if (c == '\'') out += '\'';
    }
    if (quoted) out += '\'';
    return out.empty() ? "''" : out;
  }

  void WriteValue(const TStreamValue& value, size_t level) {
    switch (value.FType) {
      case TValueType::vaInt8:
      case TValueType::vaInt16:
      case TValueType::vaInt32:
      // Only the number is written; on reading, IntegerValue picks the smallest fitting type, so a
      // tag wider than needed becomes narrower.
      case TValueType::vaInt64: FOut += std::to_string(value.FInteger); return;
      case TValueType::vaExtended:
      case TValueType::vaDouble: FOut += FloatText(value.FFloat); return;
      case TValueType::vaSingle: FOut += FloatText(value.FFloat) + "s"; return;
      case TValueType::vaDate: FOut += FloatText(value.FFloat) + "d"; return;
      case TValueType::vaCurrency: FOut += CurrencyText(value.FInteger) + "c"; return;
      case TValueType::vaString:
      case TValueType::vaLString:
      case TValueType::vaWString:
      case TValueType::vaUTF8String: FOut += QuoteString(value.FText); return;
      case TValueType::vaIdent: FOut += value.FText; return;
      case TValueType::vaFalse: FOut += "False"; return;
      case TValueType::vaTrue: FOut += "True"; return;
      case TValueType::vaNil:
      // vaNull and vaNil are both written as nil and read back as NilValue.
      case TValueType::vaNull: FOut += "nil"; return;
      case TValueType::vaSet: {
        FOut += '[';
        for (size_t i = 0; i < value.FSetItems.size(); ++i) FOut += (i ? ", " : "") + value.FSetItems[i];
        FOut += ']';
        return;
      }
      // Each list item goes on its own line, one level deeper, with ')' right after the last item.
      case TValueType::vaList:
        FOut += '(';
        for (const auto& item : value.FItems) {
          FOut += '\n';
          Indent(level + 1);
          WriteValue(item, level + 1);
        }
        FOut += ')';
        return;
      case TValueType::vaBinary: {
        static const char kHex[] = "0123456789ABCDEF";
        FOut += '{';
        for (size_t i = 0; i < value.FText.size(); ++i) {
          // A line break starts every 32 bytes, i.e. every 64 hex digits.
          if (i % 32 == 0) {
            FOut += '\n';
            Indent(level + 1);
          }
          const auto b = static_cast<uint8_t>(value.FText[i]);
          FOut += kHex[b >> 4];
          FOut += kHex[b & 15];
        }
        FOut += '}';
        return;
      }
      case TValueType::vaCollection:
        FOut += '<';
        for (const auto& item : value.FCollection) {
          FOut += '\n';
          Indent(level + 1);
          FOut += "item";
          if (item.FIndex) FOut += " [" + std::to_string(*item.FIndex) + "]";
          FOut += '\n';
          for (const auto& property : item.FProperties) WriteProperty(property, level + 2);
          Indent(level + 1);
          FOut += "end";
        }
        FOut += '>';
        return;
    }
  }

  std::string FOut;
};

}  // namespace

EFormTextError::EFormTextError(const std::string& message, size_t line)
    : std::runtime_error(message + " (line " + std::to_string(line) + ")"), FLine(line) {}

TStreamedComponent ParseFormText(std::string_view text, const TFormStreamLimits& limits) {
  // Dropping the BOM lets the first word start at an identifier character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte order mark of UTF-8 editors
  return TFormTextParser(text, limits).Parse();
}

std::string WriteFormText(const TStreamedComponent& root) { return TFormTextWriter().Write(root); }

// The binary signature decides the format; anything without it is parsed as text.
TStreamedComponent ParseFormFile(std::string_view contents, const TFormStreamLimits& limits) {
  if (HasFormStreamSignature(contents)) return ParseFormStream(contents, limits);
  return ParseFormText(contents, limits);
}

// Binary input is returned unchanged once it parses, and text is parsed and written as binary, so
// the result is a binary stream either way.
std::string FormFileToStream(std::string_view contents, const TFormStreamLimits& limits) {
  if (HasFormStreamSignature(contents)) {
    ParseFormStream(contents, limits);  // refuse a broken stream here rather than at the receiver
    return std::string(contents);
  }
  return WriteFormStream(ParseFormText(contents, limits));
}
