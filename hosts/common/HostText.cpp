/*
 * Converts names, text and dates between the library's form and the database's. Plain ASCII, the
 * same in both encodings, is copied directly; other text is converted in pieces around the byte
 * 0x98, which is carried over by hand. Dates are clamped first, then split into day and second,
 * and the day is turned into a calendar date.
 */
#include "HostText.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "Ascii.h"
#include "Cp1251.h"

namespace kelvor::hostdb {

namespace {

bool IsAscii(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    // The mask holds the top bit of each of the 8 bytes; one set bit means a non-ASCII byte.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

const std::string_view kUtf8Of98 = "\xC2\x98";

// The proleptic Gregorian date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day falls at the end of its year. Day 0 becomes 719468:
  // era 4, year 1969 of the shifted calendar, day 306, which is 1970-01-01.
  z += 719468;
  // Division truncates toward zero; the shift rounds negative days down to their 400-year era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the shifted year but belong to the next calendar year.
  if (m <= 2) ++y;
}

}  // namespace

char FoldCase(char c) {
  return Upper1251(c);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

size_t TNoCaseHash::operator()(const std::string& s) const {
  size_t h = 14695981039346656037ull;
  // FNV-1a over the folded bytes, so names that EqualNoCase finds equal also hash alike.
  for (char c : s) h = (h ^ static_cast<unsigned char>(FoldCase(c))) * 1099511628211ull;
  return h;
}

std::string ToDbText(std::string_view cp1251) {
  if (IsAscii(cp1251.data(), cp1251.size())) return std::string(cp1251);
  std::string out;
  out.reserve(cp1251.size() * 2);
  size_t pos = 0;
  for (;;) {
    size_t hit = cp1251.find('\x98', pos);
    out += Cp1251ToUtf8(cp1251.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
    if (hit == std::string_view::npos) break;
    out += kUtf8Of98;
    pos = hit + 1;
  }
  return out;
}

void AppendFromDbText(std::string& out, std::string_view utf8) {
  if (IsAscii(utf8.data(), utf8.size())) {
    out.append(utf8);
    return;
  }
  size_t pos = 0;
  for (;;) {
    // 0xC2 only ever starts a character, so in valid UTF-8 a match cannot begin inside another
    // one.
    size_t hit = utf8.find(kUtf8Of98, pos);
    out += Utf8ToCp1251(utf8.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
    if (hit == std::string_view::npos) break;
    out += '\x98';
    pos = hit + kUtf8Of98.size();
  }
}

std::string FromDbText(const char* utf8) {
  std::string out;
  if (utf8) AppendFromDbText(out, utf8);
  return out;
}

// A TDateTime counts days from 1899-12-30; for a negative value the fraction
// is still the time of day after the (negative) whole day: -1.25 is
// 1899-12-29 06:00.
std::string FormatDateTime(TDateTime value) {
  constexpr int64_t kFirstDay = -693593;  // 0001-01-01
  constexpr int64_t kLastDay = 2958465;   // 9999-12-31
  constexpr int64_t kUnixEpochDay = 25569;
  int64_t days = 0, seconds = 0;
  // Tested first because a NaN would fail both range checks and reach the integer conversion,
  // which is undefined for it.
  if (std::isnan(value)) {
    // the zero date
  } else if (value < static_cast<double>(kFirstDay)) {
    days = kFirstDay;
  } else if (value >= static_cast<double>(kLastDay + 1)) {
    days = kLastDay;
    seconds = 86399;
  } else {
    const double whole = std::trunc(value);
    days = static_cast<int64_t>(whole);
    // fabs makes the time count forward for negative values too: -1.25 gives day -1 and 21600
    // seconds, 06:00.
    seconds = std::llround(std::fabs(value - whole) * 86400.0);
    // Rounding can reach a full day: 1.999999 gives 86400 seconds and becomes day 2, 00:00:00.
    if (seconds >= 86400) {
      seconds -= 86400;
      ++days;
    }
    // That carry may pass the last day, which the check above cannot see.
    if (days > kLastDay) {
      days = kLastDay;
      seconds = 86399;
    }
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kUnixEpochDay, y, m, d);
  // Written digit by digit: a date goes with every stored mail, and
  // snprintf costs more than the rest of binding its row.
  char text[19];
  // Fills from the right with leading zeros; the clamping keeps the year within its 4 digits.
  auto put = [&text](int at, int64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, y, 4);
  text[4] = '-';
  put(5, m, 2);
  text[7] = '-';
  put(8, d, 2);
  text[10] = ' ';
  put(11, seconds / 3600, 2);
  text[13] = ':';
  put(14, seconds / 60 % 60, 2);
  text[16] = ':';
  put(17, seconds % 60, 2);
  return std::string(text, sizeof text);
}

}  // namespace kelvor::hostdb
