/*
 * Parses INI text into an ordered list of sections of lines, keeping each raw line so that writing
 * back reproduces comments and layout. FromText builds the sections, the readers find keys
 * ignoring case through FindSection and FindLine, and WriteString edits the same structure that
 * ToText and SaveToFile write out. After RecordReads, each key lookup and whole-section read is
 * noted in a shared set, so that KeysNotRead can report the keys no reader asked for.
 */
#include "foundation/KelvoServer.IniFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Lengths must match first, then bytes are compared after tolower: "Port" equals "port", but "Port
// " does not.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string LowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An all-blank string gives ""; otherwise spaces, tabs, CR and LF go from both ends, so "  a b\r"
// gives "a b".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

namespace {

// Blank lines count as comments too, so they never carry a key.
bool IsComment(const std::string& trimmed) {
  return trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#';
}

// Only a value that both starts and ends with a double quote loses them; a lone '"' (size 1) or
// '"a' stays as written.
std::string Unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

TIniFile TIniFile::FromText(const std::string& text) {
  TIniFile ini;
  // Entry 0 holds the lines before any header; it exists from the start so that FSections.back()
  // is valid for the first line.
  ini.FSections.push_back(TSection{});
  std::istringstream in(text);
  std::string raw;
  bool first_line = true;
  while (std::getline(in, raw)) {
    // A UTF-8 byte order mark at the start is dropped, so the first header or key still matches.
    if (first_line && raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    first_line = false;
    // getline leaves the CR of CRLF endings; removing it keeps FRaw free of it when written back.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string trimmed = Trim(raw);
    // The header is not stored as a line; ToText writes it again from FName.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      ini.FSections.push_back(TSection{Trim(trimmed.substr(1, trimmed.size() - 2)), {}});
      continue;
    }
    TLine line;
    line.FRaw = raw;
    if (!IsComment(trimmed)) {
      const auto eq = trimmed.find('=');
      // eq > 0 rejects lines such as "=x"; these and lines without "=" are kept only as FRaw, with
      // an empty key.
      if (eq != std::string::npos && eq > 0) {
        line.FKey = Trim(trimmed.substr(0, eq));
        line.FValue = Unquote(Trim(trimmed.substr(eq + 1)));
      }
    }
    ini.FSections.back().FLines.push_back(std::move(line));
  }
  return ini;
}

TIniFile TIniFile::FromFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  // A missing file gives the same result as empty text: one empty leading section.
  if (!in) return FromText({});
  std::ostringstream text;
  text << in.rdbuf();
  return FromText(text.str());
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& name) const {
  // Skip the unnamed leading section; a file may repeat a section header, the first one wins.
  for (size_t i = 1; i < FSections.size(); ++i)
    if (SameText(FSections[i].FName, name)) return &FSections[i];
  return nullptr;
}

const TIniFile::TLine* TIniFile::FindLine(const std::string& section, const std::string& key) const {
  // Noted before the lookup, so a key that is asked for but absent still counts as read.
  NoteKeyRead(section, key);
  const TSection* s = FindSection(section);
  if (!s) return nullptr;
  for (const auto& line : s->FLines)
    if (!line.FKey.empty() && SameText(line.FKey, key)) return &line;
  return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindLine(section, key) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) const {
  const TLine* line = FindLine(section, key);
  return line ? line->FValue : default_value;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int default_value) const {
  const TLine* line = FindLine(section, key);
  // An empty value counts as absent.
  if (!line || line->FValue.empty()) return default_value;
  std::string text = line->FValue;
  int base = 10;
  // "$1F" and "0x1F" both give 31; a bare "0x" (size 2) stays decimal, fails, and gives the
  // default.
  if (text[0] == '$') {
    text.erase(0, 1);
    base = 16;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
    base = 16;
  }
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used, base);
    // Trailing characters ("12abc") or a value beyond 32 bits give the default; stoll throws when
    // there are no digits, and the catch gives the default too.
    if (used != text.size() || value < INT32_MIN || value > INT32_MAX) return default_value;
    return static_cast<int>(value);
  } catch (const std::exception&) {
    return default_value;
  }
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool default_value) const {
  const TLine* line = FindLine(section, key);
  if (!line) return default_value;
  const std::string v = LowerCase(line->FValue);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // Any other integer counts as true, as integer-valued Booleans do elsewhere.
  const int number = ReadInteger(section, key, 0);
  if (number != 0) return true;
  return default_value;
}

TIniSectionValues TIniFile::ReadSectionValues(const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Noted under its lower-case name before the lookup, so KeysNotRead skips every key of the
  // section.
  if (FReads) FReads->FWholeSections.insert(LowerCase(section));
  const TSection* s = FindSection(section);
  if (!s) return pairs;
  for (const auto& line : s->FLines) {
    // Parses FRaw again rather than using FKey and FValue, so lines without "=" come back as a
    // name with an empty value, and quoted values keep their quotes.
    const std::string trimmed = Trim(line.FRaw);
    if (IsComment(trimmed)) continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(trimmed, std::string());
    } else {
      // Whole-section values keep the value exactly as written (JSON may end in quotes).
      pairs.emplace_back(Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1)));
    }
  }
  return pairs;
}

void TIniFile::NoteKeyRead(const std::string& section, const std::string& key) const {
  // Lower-case notes match whatever case the reader used.
  if (FReads) FReads->FKeys.emplace(LowerCase(section), LowerCase(key));
}

// Copies of this object share the same TReads through the shared_ptr, so reads through a copy are
// noted as well.
void TIniFile::RecordReads() { FReads = std::make_shared<TReads>(); }

std::vector<TIniFile::TUnreadKey> TIniFile::KeysNotRead() const {
  std::vector<TUnreadKey> unread;
  if (!FReads) return unread;
  std::set<std::string> sections_seen;
  for (size_t i = 1; i < FSections.size(); ++i) {
    const std::string section = LowerCase(FSections[i].FName);
    // FindSection only ever returns the first section of a name; every key under a later one is
    // reported, with FRepeatedSection set.
    const bool repeated = !sections_seen.insert(section).second;
    if (!repeated && FReads->FWholeSections.count(section)) continue;
    // The set is ordered by (section, key), so lower_bound at (section, "") lands on this
    // section's first noted key when one exists.
    const auto first_key = FReads->FKeys.lower_bound({section, std::string()});
    const bool known = first_key != FReads->FKeys.end() && first_key->first == section;
    for (const auto& line : FSections[i].FLines) {
      if (line.FKey.empty()) continue;
      if (!repeated && FReads->FKeys.count({section, LowerCase(line.FKey)})) continue;
      unread.push_back({FSections[i].FName, line.FKey, repeated, known});
    }
  }
  return unread;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // A default-constructed TIniFile has no leading section; adding one keeps index 0 for lines
  // without a header.
  if (FSections.empty()) FSections.push_back(TSection{});
  TSection* target = nullptr;
  // Same first-match search as FindSection, so a write lands in the section that readers see.
  for (size_t i = 1; i < FSections.size(); ++i)
    if (SameText(FSections[i].FName, section)) {
      target = &FSections[i];
      break;
    }
  if (!target) {
    FSections.push_back(TSection{section, {}});
    target = &FSections.back();
  }
  for (auto& line : target->FLines)
    if (!line.FKey.empty() && SameText(line.FKey, key)) {
      line.FValue = value;
      // FRaw is rebuilt as key=value, so spacing on that line is lost and the value is written
      // exactly as given.
      line.FRaw = line.FKey + "=" + value;
      return;
    }
  // A new key goes at the end of its section, after that section's trailing comment lines.
  target->FLines.push_back(TLine{key, value, key + "=" + value});
}

std::string TIniFile::ToText() const {
  std::string text;
  for (size_t i = 0; i < FSections.size(); ++i) {
    // Section 0 has no header; its lines come first.
    if (i > 0) text += "[" + FSections[i].FName + "]\n";
    for (const auto& line : FSections[i].FLines) text += line.FRaw + "\n";
  }
  return text;
}

void TIniFile::SaveToFile(const std::string& file_name) const {
  // Writing a sibling ".tmp" file and renaming it over the target replaces the file in one step on
  // POSIX file systems.
  const std::string temp = file_name + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + temp);
    out << ToText();
    // A failed flush throws before the rename, so the existing file is left as it was.
    if (!out.flush()) throw std::runtime_error("Cannot write " + temp);
  }
  if (std::rename(temp.c_str(), file_name.c_str()) != 0)
    throw std::runtime_error("Cannot replace " + file_name);
}
