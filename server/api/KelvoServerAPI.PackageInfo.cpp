/*
 * Derives a unit's registration entry-point name from the unit name, shaped like a mangled C++
 * name of a no-argument Register function.
 */
#include "KelvoServerAPI.PackageInfo.h"

namespace {

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
char UpperLetter(char c) { return IsLowerLetter(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t CodePoints(const std::string& text) {
  size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

std::string KelvoEntryPointName(const std::string& unit_name) {
  std::string name;
  name.reserve(unit_name.size());
  for (const char c : unit_name) name += LowerLetter(c);
  // After ASCII letters are lowercased, leading underscores stay and the first other character is
  // uppercased.
  const auto first = name.find_first_not_of('_');
  if (first != std::string::npos) name[first] = UpperLetter(name[first]);
  if (name.find('.') != std::string::npos) {
    for (auto& c : name)
      if (c == '.') c = '@';
    // Only in dotted names, each character after '@' or '_' is uppercased: "demo.my_resource"
    // becomes "Demo@My_Resource".
    for (size_t i = 1; i < name.size(); ++i)
      if (name[i - 1] == '@' || name[i - 1] == '_') name[i] = UpperLetter(name[i]);
  }
  // The length prefix counts code points, not bytes.
  return "_ZN" + std::to_string(CodePoints(name)) + name + "8RegisterEv";
}
