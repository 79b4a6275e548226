#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

// MIME encoded-words (RFC 2047) in header values, decoded into Windows-1251
// text. Positions count from 1; 0 means "not found".

// The canonical name of the charset of the first encoded-word ("UTF-8",
// "WINDOWS-1251", "KOI8-R", ...; see HeaderCharsets.h), "" when there is none.
std::string DetectCharset(std::string_view text);
// The index of a base64 character, 0 for any other.
int Base64Index(char c);
// The first occurrence of pattern that begins at or after start (0: the whole
// string); 0 when there is none.
int32_t PosFrom(std::string_view pattern, std::string_view text, int32_t start, bool ignoreCase);
// Replaces the encoded-words by their decoded bytes, each in its own charset,
// and drops the blanks between two adjacent ones and every zero byte. Never
// throws: malformed words stay as they are.
std::string DecodeEncodedWords(std::string_view text);
// ISO-2022-JP bytes as Shift_JIS bytes.
std::string JisToShiftJis(std::string_view text);
// A header value as Windows-1251 text:
// - without "=?" and without 8-bit bytes it comes back byte for byte;
// - every encoded-word is decoded wherever it stands; blanks between two
//   adjacent ones vanish, and adjacent words of one charset are joined as
//   bytes before they are converted, so a character cut between them stays
//   whole; a word whose charset nobody here knows stays as written;
// - raw 8-bit text is read as UTF-8 when the whole value is valid UTF-8, and
//   kept as it is otherwise (raw windows-1251);
// - a character that Windows-1251 lacks becomes "?".
// Never throws.
std::string DecodeHeaderText(std::string_view value);

}  // namespace kelvor
