// A small INI file reader and writer.
//
// Sections and keys are matched ignoring case; whole sections can be read as name=value lines in
// file order. Lines starting with ";" or "#" are comments. A value runs from the first "=" to the
// end of the line, with surrounding blanks removed; a value wrapped in matching double quotes
// loses them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

/// The name=value lines of one section, in file order.
using TIniSectionValues = std::vector<std::pair<std::string, std::string>>;

class TIniFile {
 public:
  TIniFile() = default;
  static TIniFile FromText(const std::string& text);
  /// Reads `file_name`; a missing or unreadable file gives an empty INI.
  static TIniFile FromFile(const std::string& file_name);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  /// The key's value, or `default_value` when the key is absent.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;
  /// Decimal or hexadecimal ("0x1F", "$1F") integer; anything else gives `default_value`.
  int ReadInteger(const std::string& section, const std::string& key, int default_value) const;
  /// "1", "true", "yes", "on" are true; "0", "false", "no", "off" false (ignoring case);
  /// anything else gives `default_value`.
  bool ReadBool(const std::string& section, const std::string& key, bool default_value) const;
  /// Every non-comment line of the section as (name, value), split at the first "=", in file order.
  TIniSectionValues ReadSectionValues(const std::string& section) const;

  /// A key of the file that no read asked for since `RecordReads`.
  struct TUnreadKey {
    std::string FSection;
    std::string FKey;
    /// The key sits below a repeated section header, whose lines are never read (the first wins).
    bool FRepeatedSection = false;
    /// Some read asked for a key of this section (else no reader knows the section at all).
    bool FKnownSection = false;
  };
  /// From now on notes every key and every whole section that is asked for, in this object and
  /// in copies made from it. Meant for a check at start-up, on one thread: the notes are not
  /// guarded against readers on other threads.
  void RecordReads();
  /// The keys that no read asked for since `RecordReads`, in file order, leaving out sections that
  /// were read whole (their lines are free names) and the lines before the first section.
  std::vector<TUnreadKey> KeysNotRead() const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  std::string ToText() const;
  /// Writes the INI back to `file_name` (atomically, through a temporary file).
  void SaveToFile(const std::string& file_name) const;

 private:
  struct TLine {
    std::string FKey;    // empty for blank and comment lines
    std::string FValue;
    std::string FRaw;    // the line as read, kept for comments and lines without "="
  };
  struct TSection {
    std::string FName;
    std::vector<TLine> FLines;
  };
  const TSection* FindSection(const std::string& name) const;
  const TLine* FindLine(const std::string& section, const std::string& key) const;

  // What was asked for since RecordReads (lower-case names); none when not recording.
  struct TReads {
    std::set<std::pair<std::string, std::string>> FKeys;
    std::set<std::string> FWholeSections;
  };
  void NoteKeyRead(const std::string& section, const std::string& key) const;

  std::vector<TSection> FSections;  // the first entry holds lines before any section header
  std::shared_ptr<TReads> FReads;
};

bool SameText(const std::string& a, const std::string& b);
std::string LowerCase(std::string text);
std::string Trim(const std::string& text);
