#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

// Windows-1251 <-> Unicode, by the code page's published mapping. The system's
// texts are Windows-1251 inside the library; UTF-8 is what users, terminals
// and SQLite see.

// The character of a Windows-1251 byte; 0xFFFD for the unassigned 0x98.
char32_t Cp1251ToUnicode(unsigned char byte);
// The byte of a character, or nothing when Windows-1251 lacks it.
std::optional<unsigned char> UnicodeToCp1251(char32_t ch);

// Windows-1251 bytes as UTF-8.
std::string Cp1251ToUtf8(std::string_view text);

// UTF-8 as Windows-1251: a character that Windows-1251 lacks becomes "?", and
// so does each malformed sequence (a maximal run of bytes that cannot start or
// continue a character).
std::string Utf8ToCp1251(std::string_view utf8);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The system's own texts are written in the source as UTF-8 literals; this
// gives their Windows-1251 bytes: W1251("Грешка").
std::string W1251(std::string_view utf8);

}  // namespace kelvor
