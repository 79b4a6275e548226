#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kelvor/DBBaseMan.h"

// What every host database manager needs at its edge: names compared the
// way the library expects, Windows-1251 text as the database's UTF-8, and
// dates as the local time text both schemas store.
namespace kelvor::hostdb {

// Windows-1251 capitals: the Latin and the Cyrillic letters.
char FoldCase(char c);
bool EqualNoCase(std::string_view a, std::string_view b);

struct TNoCaseHash {
  size_t operator()(const std::string& s) const;
};
struct TNoCaseEqual {
  bool operator()(const std::string& a, const std::string& b) const { return EqualNoCase(a, b); }
};

// Windows-1251 as UTF-8 for the database and back. Every byte survives the
// round trip: 0x98, which Windows-1251 leaves unassigned, travels as U+0098.
// A character of the database that Windows-1251 lacks reads as "?".
std::string ToDbText(std::string_view cp1251);
void AppendFromDbText(std::string& out, std::string_view utf8);
std::string FromDbText(const char* utf8);

// Local time text YYYY-MM-DD HH:MM:SS of a TDateTime, rounded to the second;
// values outside the years 1 to 9999 are clamped to them and a NaN is the
// zero date, so a malformed date never loses its row.
std::string FormatDateTime(TDateTime value);

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace kelvor::hostdb
