#pragma once

#include <string>
#include <string_view>

namespace kelvor {

// The charsets that header text arrives in, turned into Windows-1251. Every
// charset the decoder knows is one row of a table in HeaderCharsets.cpp: its
// names and how its bytes become Windows-1251. A name that no row holds goes
// to iconv. What comes out never holds a zero byte or the unassigned 0x98; a
// character that Windows-1251 lacks becomes "?".

// A charset label as senders write it, made comparable: ASCII letters in
// lower case and an RFC 2231 language suffix ("utf-8*bg") cut off.
std::string NormalizeCharsetLabel(std::string_view label);

// The canonical name of the charset a label names: the table's own name in
// upper case ("UTF-8", "WINDOWS-1251"), for other labels the normalised label
// in upper case.
std::string CanonicalCharsetName(std::string_view label);

// Appends bytes of the charset named by label to out as Windows-1251 text.
// False, with out untouched, when neither the table nor iconv knows the label.
bool AppendAsCp1251(std::string_view label, std::string_view bytes, std::string& out);

// Whether the table or iconv knows the charset a label names.
bool KnowsCharset(std::string_view label);

// Whether two labels name the same charset, so that bytes of both may be
// joined before conversion.
bool SameCharset(std::string_view a, std::string_view b);

}  // namespace kelvor
