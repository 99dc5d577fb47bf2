/*
 * Converts form-stream text to UTF-8, and UTF-8 to UTF-16. It rests on two helpers: DecodeUtf8
 * reads one code point with strict checks, and AppendUtf8 writes one. Bytes that do not decode
 * have different effects in each caller. They become U+FFFD in Utf8ToUtf16 and make IsValidUtf8
 * fail. In AnsiToUtf8 they cause each input byte to map to the code point of the same value.
 */
#include "TextCodec.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the shortest form by range, and the caller must pass at most 0x10FFFF. Example: U+00E9 is
// below 0x800, so it becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at `pos`; returns false (and advances by one byte) on a bad sequence.
bool DecodeUtf8(std::string_view s, size_t& pos, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The caller must keep pos below s.size().
  const uint8_t lead = byte(pos);
  size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead of 0xF8 or above fails. Every failure advances only one
    // byte, so the next byte is tried as a fresh lead.
    ++pos;
    return false;
  }
  // A sequence cut off by the end of the input fails instead of reading past it.
  if (pos + length > s.size()) {
    ++pos;
    return false;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogate code points. For example, 0xC0 0x80
  // decodes to 0, which is below min 0x80, so it fails.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return false;
  }
  pos += length;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  char32_t cp;
  for (size_t pos = 0; pos < bytes.size();)
    if (!DecodeUtf8(bytes, pos, cp)) return false;
  return true;
}

bool IsAscii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

std::string AnsiToUtf8(std::string_view bytes) {
  // Text that already decodes as UTF-8, including plain ASCII, is returned unchanged.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  // Each input byte needs at most two UTF-8 bytes, since every value is below 0x100.
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendUtf8(out, static_cast<uint8_t>(c));
  return out;
}

std::string Utf16LEToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A trailing odd byte is ignored.
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate followed by a low one combines. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t cp;
    if (!DecodeUtf8(utf8, pos, cp)) cp = kReplacement;
    // Values above 0xFFFF are split into a surrogate pair, the reverse of the combining in
    // Utf16LEToUtf8.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}
