// The binary component stream: its bytes, every value type, and what hostile streams get.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "FormStream.h"
#include "FormText.h"

namespace {

// Builds the root component every test wraps its properties and children in: class TForm1 named
// Form1, so that test cases differ only in what they pass.
TStreamedComponent Form(std::vector<TStreamProperty> properties, std::vector<TStreamedComponent> children = {}) {
  TStreamedComponent form;
  form.FClassName = "TForm1";
  form.FName = "Form1";
  form.FProperties = std::move(properties);
  form.FChildren = std::move(children);
  return form;
}

// Turns each int into one raw byte, so values from 0 to 255 written as numbers give exactly the
// byte the format expects.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// One length byte, then the text. A text of 256 bytes or more would not get its true length, so
// the tests use it only for short names.
std::string ShortString(const std::string& text) { return static_cast<char>(text.size()) + text; }

}  // namespace

// The bytes of a small form, spelled out from the format's description, so that the reader and
// the writer cannot agree on a mistake.
TEST(FormStream, SmallFormHasTheFormatsBytes) {
  TStreamedComponent label;
  label.FClassName = "TLabel";
  label.FName = "L";
  // Five properties, each chosen to need a different value tag, plus one child without properties,
  // so that the literal below covers the header, property values, both end markers and a nested
  // component.
  const TStreamedComponent form = Form({{"Left", IntegerValue(10)},
                                        {"Caption", StringValue("Hi")},
                                        {"Visible", BooleanValue(false)},
                                        {"Width", IntegerValue(300)},
                                        {"Opacity", FloatValue(1.0)}},
                                       {label});
  // Width shows the byte order: 300 is 0x012C, so the low byte 0x2C comes first and 0x01 second.
  // Left is 10, which fits one byte, so it takes the shorter integer tag.
  const std::string expected = "TPF0" + ShortString("TForm1") + ShortString("Form1") +  //
                               ShortString("Left") + Bytes({2, 10}) +                  // Int8
                               ShortString("Caption") + Bytes({6}) + ShortString("Hi") +  // String
                               ShortString("Visible") + Bytes({8}) +                   // False
                               ShortString("Width") + Bytes({3, 0x2C, 0x01}) +          // Int16, little endian
                               ShortString("Opacity") + Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}) +  // Extended 1.0
                               Bytes({0}) +                                             // end of properties
                               ShortString("TLabel") + ShortString("L") + Bytes({0, 0}) +  // child, no properties or children
                               Bytes({0});                                              // end of children
  // The writer, the reader and the text converter are each held to the same hand-built bytes, so
  // no two of them can agree on an error the literal does not share.
  EXPECT_EQ(WriteFormStream(form), expected);
  EXPECT_EQ(ParseFormStream(expected), form);
  EXPECT_EQ(ParseFormStream(FormFileToStream("object Form1: TForm1\n Left = 10\n Caption = 'Hi'\n Visible = False\n"
                                             " Width = 300\n Opacity = 1.0\n object L: TLabel\n end\nend\n")),
            form);
}

TEST(FormStream, EveryValueTypeWritesAndReadsBack) {
  TCollectionItem item;
  item.FIndex = 3;
  item.FProperties = {{"Width", IntegerValue(64)}, {"Caption", StringValue("col")}};
  TCollectionItem plain_item;
  // The explicit length of 6 keeps the embedded NUL and the byte after it, which a plain C string
  // constructor would drop.
  plain_item.FProperties = {{"PNG", BinaryValue(std::string("\x89PNG\0\1", 6))}};
  // Integers sit at the edge of each width (-128, -32768, 2147483647, and 2^40 beyond 32 bits).
  // The floats reach the smallest subnormal and the largest finite double. Strings of 255 and 256
  // bytes fall on either side of the one-byte length.
  const std::vector<std::pair<const char*, TStreamValue>> cases = {
      {"Int8", IntegerValue(-128)},
      {"Int16", IntegerValue(-32768)},
      {"Int32", IntegerValue(2147483647)},
      {"Int64", IntegerValue(int64_t{1} << 40)},
      {"Int64Min", IntegerValue(std::numeric_limits<int64_t>::min())},
      {"Extended", FloatValue(-1234.5678)},
      {"ExtendedTiny", FloatValue(4.9406564584124654e-324)},
      {"ExtendedHuge", FloatValue(1.7976931348623157e308)},
      {"ExtendedInfinity", FloatValue(-std::numeric_limits<double>::infinity())},
      {"Single", FloatValue(0.5, TValueType::vaSingle)},
      {"Double", FloatValue(0.1, TValueType::vaDouble)},
      {"Date", FloatValue(45000.25, TValueType::vaDate)},
      {"Currency", CurrencyValue(-123456789)},
      {"String", StringValue(std::string(255, 'x'))},
      {"LString", StringValue(std::string(256, 'y'))},
      {"WString", StringValue("Fran\xC3\xA7" "ais \xF0\x9F\x98\x80")},
      {"UTF8String", TypedStringValue(TValueType::vaUTF8String, "gr\xC3\xBC\xC3\x9F")},
      {"EmptyString", StringValue("")},
      {"Ident", IdentValue("TAlignLayout.Client")},
      {"False", BooleanValue(false)},
      {"True", BooleanValue(true)},
      {"Nil", NilValue()},
      {"Binary", BinaryValue(std::string("\0\xFF\x10", 3))},
      {"Set", SetValue({"fsBold", "fsItalic"})},
      {"EmptySet", SetValue({})},
      {"List", ListValue({StringValue("a"), IntegerValue(1), ListValue({IdentValue("nested")})})},
      {"EmptyList", ListValue({})},
      {"Collection", CollectionValue({item, plain_item})},
      {"EmptyCollection", CollectionValue({})},
  };
  // Each value is placed alone as property "Value" of a fresh form, so that a failure points to
  // one value type.
  for (const auto& [name, value] : cases) {
    const TStreamedComponent form = Form({{"Value", value}});
    const TStreamedComponent read = ParseFormStream(WriteFormStream(form));
    EXPECT_EQ(read, form) << name;
    // Checking FType as well catches a reader that brings the value back under another tag of the
    // same meaning, whatever the tree comparison takes into account.
    EXPECT_EQ(read.FProperties.at(0).FValue.FType, value.FType) << name;
  }
}

TEST(FormStream, FlagsAndChildPositionsWriteAndReadBack) {
  TStreamedComponent child;
  child.FClassName = "TButton";
  child.FName = "Inherited1";
  // The child has both flags and a position of 300, a number that does not fit in one byte.
  child.FFlags = ffInherited | ffChildPos;
  child.FChildPos = 300;
  // Without a name, an empty name must survive the round trip.
  TStreamedComponent unnamed;
  unnamed.FClassName = "TLabel";
  TStreamedComponent long_class;
  long_class.FClassName = std::string(250, 'T');  // its length byte looks like a flags prefix
  const TStreamedComponent form = Form({}, {child, unnamed, long_class});
  EXPECT_EQ(ParseFormStream(WriteFormStream(form)), form);
}

// Exact equality is required, so the conversion to the 10-byte form and back must lose nothing for
// normal and small doubles alike.
TEST(FormStream, ExtendedFloatsConvert) {
  const double values[] = {0.0, 1.0, -2.5, 3.141592653589793, 1e-300, 6.02214076e23, 2.2250738585072014e-308};
  for (double value : values) {
    uint8_t bytes[10];
    DoubleToExtended(value, bytes);
    EXPECT_EQ(ExtendedToDouble(bytes), value) << value;
  }
  // Beyond what a double holds: infinity, not garbage.
  const uint8_t huge[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F};
  // Bytes that a double cannot represent must come out as infinity or NaN, never as some finite
  // value.
  EXPECT_TRUE(std::isinf(ExtendedToDouble(huge)));
  const uint8_t nan[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F};
  EXPECT_TRUE(std::isnan(ExtendedToDouble(nan)));
}

TEST(FormStream, StringsInOtherEncodingsBecomeUtf8) {
  // A single-byte string from the desktop code page, and UTF-16 with an unpaired surrogate.
  const std::string stream = "TPF0" + ShortString("TForm") + ShortString("F") + ShortString("A") +
                             Bytes({6, 4, 'F', 'r', 0xE9, 'd'}) + ShortString("B") +
                             Bytes({18, 2, 0, 0, 0, 'x', 0, 0x00, 0xD8}) + Bytes({0, 0});
  // Each property is tagged and read with its own encoding, and the two trailing zero bytes end
  // the properties and the children.
  const TStreamedComponent form = ParseFormStream(stream);
  // The single byte above 0x7F in the first string becomes two UTF-8 bytes.
  EXPECT_EQ(form.FProperties.at(0).FValue.FText, "Fr\xC3\xA9" "d");
  // The lone high surrogate cannot be encoded, so it becomes U+FFFD, whose UTF-8 bytes are EF BF
  // BD, after the plain 'x'.
  EXPECT_EQ(form.FProperties.at(1).FValue.FText, "x\xEF\xBF\xBD");
}

TEST(FormStream, MalformedStreamsAreRefused) {
  const std::string header = "TPF0" + ShortString("TForm") + ShortString("F");
  // FMessage is a piece of text that must appear in the error, so each case proves that the reader
  // stopped for the intended reason, not merely that it stopped.
  struct TCase {
    const char* FName;
    std::string FBytes;
    const char* FMessage;
  };
  // The cases cover a bad signature, lengths that point past the end, unknown or null tags, and
  // unterminated lists and sets. Each stream is otherwise shaped like a valid one, so only its
  // single defect is tested.
  const TCase cases[] = {
      {"Empty", "", "signature"},
      {"WrongSignature", "TPF1" + ShortString("TForm") + ShortString("F") + Bytes({0, 0}), "signature"},
      {"TextForm", "object Form1: TForm1\nend\n", "signature"},
      {"SignatureOnly", "TPF0", "end of stream"},
      {"EmptyClassName", "TPF0" + Bytes({0, 0, 0, 0}), "class name"},
      {"NameRunsPastEnd", "TPF0" + ShortString("TForm") + Bytes({200, 'a'}), "past the end"},
      {"MissingEndOfProperties", header, "end of stream"},
      {"MissingEndOfChildren", header + Bytes({0}), "end of stream"},
      {"TruncatedInt32", header + ShortString("W") + Bytes({4, 1, 2}), "past the end"},
      {"TruncatedExtended", header + ShortString("W") + Bytes({5, 1, 2, 3}), "past the end"},
      {"LStringLengthPastEnd", header + ShortString("T") + Bytes({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}), "past the end"},
      {"WStringLengthPastEnd", header + ShortString("T") + Bytes({18, 0xFF, 0xFF, 0xFF, 0xFF}), "past the end"},
      {"BinaryLengthPastEnd", header + ShortString("T") + Bytes({10, 0, 0, 0, 0x80}), "past the end"},
      {"UnknownValueType", header + ShortString("T") + Bytes({22, 0, 0}), "Unknown value type 22"},
      {"UnknownHighValueType", header + ShortString("T") + Bytes({0xEE, 0, 0}), "Unknown value type 238"},
      {"NullAsValue", header + ShortString("T") + Bytes({0, 0, 0}), "Null"},
      {"UnterminatedList", header + ShortString("T") + Bytes({1, 2, 1}), "end of stream"},
      {"UnterminatedSet", header + ShortString("S") + Bytes({11, 2, 'a', 'b'}), "end of stream"},
      {"CollectionItemNotAList", header + ShortString("C") + Bytes({14, 2, 1, 6}), "not a list"},
      {"ChildPositionNotInteger", "TPF0" + Bytes({0xF2, 6, 1, 'x'}), "not an integer"},
  };
  // Any exception other than EFormStreamError escapes the loop and fails the test, so each refusal
  // must come as the documented error type.
  for (const auto& c : cases) {
    try {
      ParseFormStream(c.FBytes);
      ADD_FAILURE() << c.FName << " was accepted";
    } catch (const EFormStreamError& e) {
      EXPECT_NE(std::string(e.what()).find(c.FMessage), std::string::npos) << c.FName << ": " << e.what();
    }
  }
}

TEST(FormStream, EveryTruncationOfAStreamIsRefused) {
  TCollectionItem item;
  item.FProperties = {{"Width", IntegerValue(64)}};
  TStreamedComponent label;
  label.FClassName = "TLabel";
  label.FName = "Label1";
  label.FProperties = {{"Text", StringValue("Hello")}, {"Lines", ListValue({StringValue("a"), FloatValue(2.5)})}};
  const std::string stream = WriteFormStream(
      Form({{"Columns", CollectionValue({item})}, {"Style", SetValue({"a"})}, {"Data", BinaryValue("xyz")}}, {label}));
  for (size_t length = 0; length < stream.size(); ++length)
    EXPECT_THROW(ParseFormStream(stream.substr(0, length)), EFormStreamError) << "prefix of " << length << " bytes";
  EXPECT_NO_THROW(ParseFormStream(stream));
}

TEST(FormStream, LimitsStopHostileStreams) {
  // Each level opens a TLayout named L and ends its property list at once with a zero byte. The
  // second loop then writes one zero per level to end each children list.
  const auto nested = [](size_t depth) {
    std::string stream = "TPF0";
    for (size_t i = 0; i < depth; ++i) stream += ShortString("TLayout") + ShortString("L") + Bytes({0});
    for (size_t i = 0; i < depth; ++i) stream += Bytes({0});
    return stream;
  };
  // Sixty levels must still parse while 100000 must be refused with the library's error, not a
  // stack overflow, so the depth limit lies between the two.
  EXPECT_NO_THROW(ParseFormStream(nested(60)));
  EXPECT_THROW(ParseFormStream(nested(100000)), EFormStreamError);

  std::string deep_list = "TPF0" + ShortString("TForm") + ShortString("F") + ShortString("L");
  // The string ends with no closing bytes. It must be refused with the nesting message, which
  // shows the depth check fires before the missing end does.
  deep_list += std::string(100000, '\x01');  // lists inside lists
  try {
    ParseFormStream(deep_list);
    ADD_FAILURE() << "deep lists accepted";
  } catch (const EFormStreamError& e) {
    EXPECT_NE(std::string(e.what()).find("Nesting"), std::string::npos) << e.what();
  }

  // Each repeat is a nameless TLabel with empty properties and children, and the final zero ends
  // the root's children. The stream is well formed, so only the component count can reject it.
  std::string many = "TPF0" + ShortString("TForm") + ShortString("F") + Bytes({0});
  for (int i = 0; i < 5000; ++i) many += ShortString("TLabel") + Bytes({0, 0, 0});
  many += Bytes({0});
  try {
    ParseFormStream(many);
    ADD_FAILURE() << "5000 components accepted";
  } catch (const EFormStreamError& e) {
    EXPECT_NE(std::string(e.what()).find("components"), std::string::npos) << e.what();
  }

  // The same stream is refused again under a 16-byte size cap, which shows the limits passed to a
  // call take effect.
  TFormStreamLimits small;
  small.FMaxStreamSize = 16;
  EXPECT_THROW(ParseFormStream(many, small), EFormStreamError);
}

TEST(FormStream, RandomDamageIsRefusedOrReadNeverCrashes) {
  const std::string stream = FormFileToStream(
      "object F: TForm\n Caption = 'x'\n Items = ( 'a' 1 2.5 [x] {00FF} )\n C = < item A = 1 end >\n"
      " object B: TButton\n Text = 'Go'\n end\nend\n");
  // A fixed seed makes all 20000 damaged streams the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20261212);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string damaged = stream;
    // Between one and four bytes are overwritten, at positions from 4 up to the last byte. The
    // signature is never touched, so every run tests the parsing past the header.
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
      damaged[4 + rng() % (damaged.size() - 4)] = static_cast<char>(rng());
    try {
      ParseFormStream(damaged);
      ++accepted;
    } catch (const EFormStreamError&) {
    }
  }
  EXPECT_GT(accepted, 0);  // some damage only changes values; the rest is refused, never a crash
}
