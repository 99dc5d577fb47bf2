// Conversions between the encodings a form stream may carry and UTF-8.
#pragma once

#include <string>
#include <string_view>

bool IsValidUtf8(std::string_view bytes);
// Single-byte text of the desktop code page; kept as it is when it already is valid UTF-8.
std::string AnsiToUtf8(std::string_view bytes);
// UTF-16 little endian; unpaired surrogates become U+FFFD.
std::string Utf16LEToUtf8(std::string_view bytes);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
bool IsAscii(std::string_view bytes);
