#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

// MIME encoded-words (a subset of RFC 2047) in header values, decoded into
// Windows-1251 text. Positions count from 1; 0 means "not found".

// "ISO", "WINDOWS", "KOI8", "UTF-8" or "".
std::string DetectCharset(std::string_view text);
// The index of a base64 character, 0 for any other.
int Base64Index(char c);
// The first occurrence of pattern that begins at or after start (0: the whole
// string); 0 when there is none.
int32_t PosFrom(std::string_view pattern, std::string_view text, int32_t start, bool ignoreCase);
// Replaces the encoded-words by their decoded bytes, each in its own charset.
// Never throws: malformed words stay as they are.
std::string DecodeEncodedWords(std::string_view text);
// ISO-2022-JP bytes as Shift_JIS bytes.
std::string JisToShiftJis(std::string_view text);
// A header value decoded word by word into Windows-1251.
std::string DecodeHeaderText(std::string_view value);

}  // namespace kelvor
