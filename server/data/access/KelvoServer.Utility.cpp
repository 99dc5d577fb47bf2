/*
 * Reads the data layer's [Data] settings, checks custom-field names, draws salts, session tokens
 * and GUIDs from OpenSSL's random generator, hashes with MD5 and merges custom-field lists. Every
 * random value passes through CryptoRandomBytes, which raises when RAND_bytes fails. The name
 * checks build message texts, and TValidate's templates turn those texts into exceptions.
 * ApplyFieldChanges and FieldsAfterUpdate share one merge keyed on the upper-cased name.
 */
#include "data/access/KelvoServer.Utility.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Config.h"

namespace {

// Upper-cases byte by byte with std::toupper, so multi-byte UTF-8 letters pass unchanged.
std::string Upper(const std::string& text) {
  std::string out = text;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", or "A7" when upper is set.
std::string Hex(const unsigned char* data, size_t count, bool upper) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

// First code point of a UTF-8 text (0 when empty; the raw byte when the text is not UTF-8).
char32_t FirstCodePoint(const std::string& s) {
  // A lead byte without enough following bytes reads the missing continuation bits as 0. For "é"
  // (0xC3 0xA9) the two-byte branch gives (0x03 << 6) | 0x29 = 0xE9.
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](size_t i) -> char32_t {
    return i < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F) : 0;
  };
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  if ((b0 & 0xF0) == 0xE0) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  if ((b0 & 0xF8) == 0xF0)
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return b0;
}

// Number characters (decimal digits, letter numbers, other numbers) of the scripts in common
// use; a full Unicode table is more than a field-name check needs.
bool IsNumberCodePoint(char32_t c) {
  static const std::pair<char32_t, char32_t> kRanges[] = {
      {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
      {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},
      {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
      {0xD66, 0xD78},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
      {0x17E0, 0x17E9},   {0x1810, 0x1819},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
      {0x2150, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x3007, 0x3007},
      {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},
      {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xFF10, 0xFF19},   {0x1D7CE, 0x1D7FF},
  };
  // A linear scan over the ranges; the first range that contains c decides.
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

}  // namespace

TDBConnectionProperties TDBConnectionProperties::Read(const TIniFile& AIni) {
  // d holds the defaults of TDBConnectionProperties, so every key falls back to the value its
  // field starts with. SEPassword and InstanceName fall back to empty.
  const TDBConnectionProperties d;
  TDBConnectionProperties p;
  p.FDatabase = ExpandSettingMacros(ReadSettingText(AIni, "Data", "Database", d.FDatabase));
  p.FUserName = ReadSettingText(AIni, "Data", "UserName", d.FUserName);
  p.FPassword = ReadSettingText(AIni, "Data", "Password", d.FPassword);
  p.FSEPassword = ReadSettingText(AIni, "Data", "SEPassword", "");
  p.FPooled = AIni.ReadBool("Data", "Pooled", d.FPooled);
  p.FPooledMax = AIni.ReadInteger("Data", "PooledMax", d.FPooledMax);
  p.FInstanceName = ReadSettingText(AIni, "Data", "InstanceName", "");
  // ReadSettingBounded is given 50 and 1000000 as its bounds; its result is narrowed back to int.
  p.FPageBuffers = static_cast<int>(ReadSettingBounded(AIni, "Data", "PageBuffers", d.FPageBuffers, 50, 1000000));
  return p;
}

std::string TValidate::KeyCharactersProblem(const std::string& data) {
  // The checks below look at the first character; a name without one is no name at all.
  if (data.empty()) return "Key Name cannot be empty";
  std::string pattern;
  // Both checks run, and when a name fails both, the invalid-character message is the one
  // returned.
  if (IsNumberCodePoint(FirstCodePoint(data))) pattern = "First key character cannot be numeric \"%s\"";
  if (data.find_first_of("!#$%/?") != std::string::npos) pattern = "Invalid character found in Key Name \"%s\"";
  // The name is passed to Format as the value for %s.
  return pattern.empty() ? std::string() : Format(pattern, {data});
}

std::string TValidate::DetailsProblem(const std::vector<std::string>& AStaticList, const TNameValuePairs& ADetails) {
  // A std::set keeps each conflicting spelling once, in byte order, so the message lists the names
  // sorted.
  std::set<std::string> conflicts;
  for (const auto& [name, value] : ADetails) {
    // The match is exact against Upper(name), so AStaticList must hold upper-case names: with
    // "EMAIL" listed, "Email" conflicts.
    if (std::find(AStaticList.begin(), AStaticList.end(), Upper(name)) != AStaticList.end()) conflicts.insert(name);
    std::string problem = KeyCharactersProblem(name);
    // A bad character wins over conflicts: it returns at once, while conflicts are reported only
    // after every name has passed the character check.
    if (!problem.empty()) return problem;
  }
  if (conflicts.empty()) return {};
  std::string list;
  for (const auto& c : conflicts) list += (list.empty() ? "" : ",") + c;
  return Format(
      "Operation could not be completed because one or more dynamic names conflicts with a static name.  "
      "Conflict(s): %s",
      {list});
}

void CryptoRandomBytes(unsigned char* buffer, size_t count) {
  // RAND_bytes returns 1 only on success; count is narrowed to int for the call.
  if (RAND_bytes(buffer, static_cast<int>(count)) != 1)
    throw EKelvoException("The cryptographic random generator failed");
}

std::string TAuthentication::GenerateSalt() {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01239456789!$%&/()=;:-";
  // 3 * 74 = 222 is the largest multiple of 74 below 256, so each accepted byte maps onto each
  // character equally often.
  static_assert(256 / 74 == 3);
  std::string salt;
  while (salt.size() < 6) {
    unsigned char bytes[16];
    CryptoRandomBytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // Bytes beyond the largest multiple of 74 would favour the first characters.
      if (b >= 3 * 74) continue;
      // A byte of 100 gives index 26, the first upper-case letter. A batch of 16 bytes usually
      // yields 6 characters; when it does not, the loop draws another batch.
      salt.push_back(kAlphabet[b % 74]);
      if (salt.size() == 6) break;
    }
  }
  return salt;
}

std::string TAuthentication::HashMd5(const std::string& AString) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(AString.data(), AString.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw EKelvoException("MD5 is not available");
  // MD5 fills 16 of the digest's bytes, so length is 16 and the text has 32 characters.
  return Hex(digest, length, false);
}

std::string TAuthentication::GenerateSessionID(const std::string& /*AUserID*/) {
  unsigned char bytes[16];
  CryptoRandomBytes(bytes, sizeof bytes);
  // AUserID is ignored; the 16 bytes give 32 lower-case hexadecimal characters.
  return Hex(bytes, sizeof bytes, false);
}

std::string NewGUIDText() {
  unsigned char b[16];
  CryptoRandomBytes(b, sizeof b);
  // Keeps the low nibble and sets the high one to 4: 0xD3 becomes 0x43.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = Hex(b, sizeof b, true);
  // The 32 upper-case digits are split 8-4-4-4-12 and joined with hyphens, 36 characters in all.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

TNameValuePairs MergeFields(const TNameValuePairs& ACurrent, const TNameValuePairs& AChanges, bool AKeepEmpty) {
  // Folds only ASCII a-z, so names that differ in other letters stay separate fields.
  auto fold = [](std::string name) {
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  };
  std::map<std::string, std::pair<std::string, std::string>> fields;  // folded name -> (name, value)
  // Duplicates in ACurrent that fold to the same name collapse, and the later pair wins.
  for (const auto& [name, value] : ACurrent) fields[fold(name)] = {name, value};
  for (const auto& [name, value] : AChanges) {
    // With AKeepEmpty false, {"COLOR", ""} removes a stored "Color". With it true, the pair is
    // stored as ("COLOR", "").
    if (value.empty() && !AKeepEmpty)
      fields.erase(fold(name));
    else
      fields[fold(name)] = {name, value};
  }
  TNameValuePairs out;
  // The output follows the map's order of folded names, not the input order.
  for (const auto& [folded, field] : fields) out.push_back(field);
  return out;
}

}  // namespace

TNameValuePairs ApplyFieldChanges(const TNameValuePairs& ACurrent, const TNameValuePairs& AChanges) {
  return MergeFields(ACurrent, AChanges, false);
}

TNameValuePairs FieldsAfterUpdate(const TNameValuePairs& AStored, const TNameValuePairs& AChanges) {
  // Empty values are kept only when nothing is stored yet, the case where there is nothing to
  // remove.
  return MergeFields(AStored, AChanges, AStored.empty());
}
