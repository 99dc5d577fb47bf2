// The textual form and the converter tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FormText.h"

namespace {

// Reads the whole file byte for byte, in binary mode, so that the parsers get the file's exact
// contents.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

std::string Sample(const std::string& name) { return ReadFile(std::string(KELVO_SOURCE_DIR) + "/samples/forms/" + name); }

// Returns the first property with that name. A missing one throws, so the test fails instead of
// comparing against nothing.
const TStreamValue& ValueOf(const TStreamedComponent& component, const std::string& name) {
  for (const auto& property : component.FProperties)
    if (property.FName == name) return property.FValue;
  throw std::runtime_error("no property " + name);
}

}  // namespace

// Integers take the narrowest tag that holds them: -5 is Int8, 1000 is Int16, 100000 is Int32, and
// 10000000000 needs 64 bits. The suffixes s, c and d select Single, Currency and Date. Currency is
// kept scaled by 10000, so 12.3456c gives 123456.
TEST(FormText, ValuesReadAsTheirTypes) {
  const TStreamedComponent form = ParseFormText(
      "object Form1: TForm1\n"
      "  Small = -5\n  Medium = 1000\n  Large = 100000\n  Huge = 10000000000\n  Hex = $FF1E90FF\n"
      "  Real = 12.5\n  Exp = 1e3\n  Single = 0.5s\n  Money = 12.3456c\n  When = 45000.5d\n"
      "  Quote = 'it''s'\n  Joined = 'a' +\n    'b'#13#10'c'\n  Unicode = 'Fran'#231'ais'\n"
      "  Flag = True\n  Off = false\n  Nothing = nil\n  Align = TAlignLayout.Client\n"
      "  Style = [fsBold, fsItalic]\n  Empty = []\n  Lines.Strings = (\n    'one'\n    'two')\n"
      "  Data = {\n    00FF\n    10}\n  Columns = <\n    item\n      Width = 64\n    end\n    item [2]\n    end>\n"
      "end\n");
  EXPECT_EQ(ValueOf(form, "Small"), IntegerValue(-5));
  EXPECT_EQ(ValueOf(form, "Small").FType, TValueType::vaInt8);
  EXPECT_EQ(ValueOf(form, "Medium").FType, TValueType::vaInt16);
  EXPECT_EQ(ValueOf(form, "Large").FType, TValueType::vaInt32);
  EXPECT_EQ(ValueOf(form, "Huge"), IntegerValue(10000000000));
  // A hex literal fills 32 bits, so $FF1E90FF reads as the negative int32 those bits make.
  EXPECT_EQ(ValueOf(form, "Hex"), IntegerValue(static_cast<int32_t>(0xFF1E90FF)));
  EXPECT_EQ(ValueOf(form, "Real"), FloatValue(12.5));
  EXPECT_EQ(ValueOf(form, "Exp"), FloatValue(1000));
  EXPECT_EQ(ValueOf(form, "Single"), FloatValue(0.5, TValueType::vaSingle));
  EXPECT_EQ(ValueOf(form, "Money"), CurrencyValue(123456));
  EXPECT_EQ(ValueOf(form, "When"), FloatValue(45000.5, TValueType::vaDate));
  EXPECT_EQ(ValueOf(form, "Quote"), StringValue("it's"));
  EXPECT_EQ(ValueOf(form, "Joined"), StringValue("ab\r\nc"));
  // The #231 character code is not ASCII, so the string is tagged WString rather than the plain
  // string tag.
  EXPECT_EQ(ValueOf(form, "Unicode"), TypedStringValue(TValueType::vaWString, "Fran\xC3\xA7" "ais"));
  EXPECT_EQ(ValueOf(form, "Flag"), BooleanValue(true));
  EXPECT_EQ(ValueOf(form, "Off"), BooleanValue(false));
  EXPECT_EQ(ValueOf(form, "Nothing"), NilValue());
  EXPECT_EQ(ValueOf(form, "Align"), IdentValue("TAlignLayout.Client"));
  EXPECT_EQ(ValueOf(form, "Style"), SetValue({"fsBold", "fsItalic"}));
  EXPECT_EQ(ValueOf(form, "Empty"), SetValue({}));
  EXPECT_EQ(ValueOf(form, "Lines.Strings"), ListValue({StringValue("one"), StringValue("two")}));
  EXPECT_EQ(ValueOf(form, "Data"), BinaryValue(std::string("\x00\xFF\x10", 3)));
  const TStreamValue& columns = ValueOf(form, "Columns");
  ASSERT_EQ(columns.FCollection.size(), 2u);
  EXPECT_EQ(columns.FCollection[0].FProperties.at(0).FValue, IntegerValue(64));
  EXPECT_EQ(columns.FCollection[1].FIndex, 2);
}

// Each sample goes text to tree to binary and back, then out to text and in again. Comparing trees
// lets the written text differ in layout from the sample.
TEST(FormText, SamplesGoToBinaryAndBackUnchanged) {
  for (const char* name : {"login.txt", "settings.txt", "unknown-component.txt"}) {
    const TStreamedComponent text_tree = ParseFormText(Sample(name));
    const std::string stream = WriteFormStream(text_tree);
    EXPECT_EQ(ParseFormStream(stream), text_tree) << name;
    EXPECT_EQ(ParseFormText(WriteFormText(ParseFormStream(stream))), text_tree) << name;
  }
}

// "inherited" sets ffInherited, an object header with only a class leaves the name empty, and the
// [3] after an inline header adds ffChildPos beside ffInline.
TEST(FormText, HeadersNameClassFlagsAndPositions) {
  const TStreamedComponent form =
      ParseFormText("inherited Form1: TForm1\n  object TLabel\n  end\n  inline Frame1: TFrame1 [3]\n  end\nend\n");
  EXPECT_EQ(form.FFlags, ffInherited);
  EXPECT_EQ(form.FChildren.at(0).FClassName, "TLabel");
  EXPECT_EQ(form.FChildren.at(0).FName, "");
  EXPECT_EQ(form.FChildren.at(1).FFlags, ffInline | ffChildPos);
  EXPECT_EQ(form.FChildren.at(1).FChildPos, 3);
  EXPECT_EQ(ParseFormStream(WriteFormStream(form)), form);
}

TEST(FormText, MistakesAreReportedWithTheirLine) {
  struct TCase {
    const char* FText;
    size_t FLine;
  };
  const TCase cases[] = {
      {"", 1},
      {"thing Form1: TForm1\nend\n", 1},
      {"object Form1: TForm1\n  Caption = 'open\nend\n", 2},
      {"object Form1: TForm1\n  Width = \nend\n", 4},  // "end" taken as the value; the form lacks its end
      {"object Form1: TForm1\n  Width 10\nend\n", 2},
      {"object Form1: TForm1\n  Data = {0F0}\nend\n", 2},
      {"object Form1: TForm1\n  Big = 99999999999999999999\nend\n", 2},
      {"object Form1: TForm1\n  L = (1 2\n", 3},
      {"object Form1: TForm1\n  C = #1114112\nend\n", 2},
      {"object Form1: TForm1\n  object L: TLabel\n  end\n", 4},
      {"object Form1: TForm1\nend\nobject Form2: TForm2\nend\n", 3},
  };
  for (const auto& c : cases) {
    try {
      ParseFormText(c.FText);
      ADD_FAILURE() << "accepted: " << c.FText;
    } catch (const EFormTextError& e) {
      EXPECT_EQ(e.Line(), c.FLine) << c.FText << " -> " << e.what();
    }
  }
}

// Both 500 nested objects and 5000 opening parentheses lie beyond the text reader's depth limit,
// so each must give EFormTextError.
TEST(FormText, DeepNestingIsRefused) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "object L: TLayout\n";
  for (int i = 0; i < 500; ++i) text += "end\n";
  EXPECT_THROW(ParseFormText(text), EFormTextError);
  EXPECT_THROW(ParseFormText("object F: TForm\n V = " + std::string(5000, '(') + "\nend\n"), EFormTextError);
}

// Exit code 0 means converted, 1 means the input was refused, and 2 means the tool was run without
// arguments. WEXITSTATUS takes the code from the status that system() returns.
TEST(FormConvertTool, ConvertsBothWaysAndRefusesBrokenInput) {
  const std::string dir = ::testing::TempDir();
  const std::string binary = dir + "/login.bin", text = dir + "/login-again.txt", broken = dir + "/broken.txt";
  const std::string tool = FORMCONVERT_PATH;
  const std::string login = std::string(KELVO_SOURCE_DIR) + "/samples/forms/login.txt";
  ASSERT_EQ(std::system((tool + " " + login + " " + binary).c_str()), 0);
  EXPECT_EQ(ReadFile(binary).substr(0, 4), "TPF0");
  ASSERT_EQ(std::system((tool + " --to-text " + binary + " " + text).c_str()), 0);
  // The text written back is parsed and compared as a tree with the sample, because its formatting
  // need not match the original file.
  EXPECT_EQ(ParseFormText(ReadFile(text)), ParseFormText(Sample("login.txt")));

  std::ofstream(broken) << "object Form1: TForm1\n  Caption = 'unterminated\nend\n";
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " " + broken + " " + dir + "/out.bin 2>/dev/null").c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " 2>/dev/null").c_str())), 2);
}
