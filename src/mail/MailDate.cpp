#include "MailDate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Ascii.h"

namespace kelvor {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

enum class TKind { Number, Alpha, Colon, Plus, Minus };

struct TToken {
  TKind kind;
  std::string_view text;
  bool spaceBefore;
};

// Comments are dropped by counting their nesting; every byte that is no
// digit, letter, ":" or sign only separates tokens.
std::vector<TToken> Tokenize(std::string_view s) {
  std::vector<TToken> out;
  std::size_t i = 0;
  bool space = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '(') {
      std::size_t depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
      }
      ++i;
      space = true;
      continue;
    }
    std::size_t start = i;
    TKind kind;
    if (IsDigit(c)) {
      kind = TKind::Number;
      while (i < s.size() && IsDigit(s[i])) ++i;
    } else if (IsAlpha(c)) {
      kind = TKind::Alpha;
      while (i < s.size() && IsAlpha(s[i])) ++i;
    } else if (c == ':' || c == '+' || c == '-') {
      kind = c == ':' ? TKind::Colon : c == '+' ? TKind::Plus : TKind::Minus;
      ++i;
    } else {
      ++i;
      space = true;
      continue;
    }
    out.push_back({kind, s.substr(start, i - start), space});
    space = false;
  }
  return out;
}

bool Is(std::string_view word, std::string_view upper) {
  return AsciiEqualNoCase(word, upper);
}

// 1..12 for an English month name or its three-letter form; 0 otherwise.
int MonthOf(std::string_view word) {
  static const char* const kMonths[] = {"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                                        "MAY",       "JUNE",     "JULY",     "AUGUST",
                                        "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};
  for (int m = 0; m < 12; ++m) {
    std::string_view full = kMonths[m];
    if (Is(word, full.substr(0, 3)) || Is(word, full) || (m == 8 && Is(word, "SEPT"))) return m + 1;
  }
  return 0;
}

bool IsDayName(std::string_view word) {
  static const char* const kDays[] = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                      "FRIDAY", "SATURDAY", "SUNDAY"};
  for (std::string_view full : kDays)
    if (Is(word, full.substr(0, 3)) || Is(word, full)) return true;
  return false;
}

// The offset of an obsolete zone name, in minutes east of UTC. Military
// letters and unknown names give 0: RFC 5322 tells to read them as -0000,
// since their sign was used both ways.
int ZoneNameOffset(std::string_view word) {
  struct TZone {
    const char* name;
    int hours;
  };
  static const TZone kZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"EST", -5},
                                 {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                 {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const TZone& z : kZones)
    if (Is(word, z.name)) return z.hours * 60;
  return 0;
}

// A number of at most 9 digits (longer ones are no part of a date).
bool NumberOf(const TToken& t, int& value) {
  if (t.kind != TKind::Number || t.text.size() > 9) return false;
  value = 0;
  for (char c : t.text) value = value * 10 + (c - '0');
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// What a date's tokens have given so far; -1 (0 for the month) is not yet.
struct TDateFields {
  int day = -1, month = 0, year = -1, hour = -1, minute = -1, second = 0;
  int zone = 0;  // minutes east of UTC; a missing zone reads as -0000
  bool zoneSeen = false;
  std::size_t yearDigits = 0;
};

// False for a word where no word belongs: not a date.
bool ReadWord(const TToken& word, TDateFields& f) {
  if (int m = MonthOf(word.text); m != 0 && f.month == 0) {
    f.month = m;
  } else if (IsDayName(word.text) && f.hour < 0) {
    // the day of week is optional and never checked against the date
  } else if (f.hour >= 0 && !f.zoneSeen) {
    f.zone = ZoneNameOffset(word.text);
    f.zoneSeen = true;
  } else if (f.hour < 0 || !f.zoneSeen) {
    return false;
  }
  return true;
}

// A time ("hh:mm" or "hh:mm:ss"), the day or the year; i moves past what a
// time took. False when the number fits none of them.
bool ReadNumber(const std::vector<TToken>& t, std::size_t& i, TDateFields& f) {
  int n = 0;
  if (!NumberOf(t[i], n)) return false;
  if (f.hour < 0 && i + 2 < t.size() && t[i + 1].kind == TKind::Colon &&
      NumberOf(t[i + 2], f.minute) && t[i].text.size() <= 2 && t[i + 2].text.size() == 2) {
    f.hour = n;
    i += 2;
    if (i + 2 < t.size() && t[i + 1].kind == TKind::Colon) {
      if (!NumberOf(t[i + 2], f.second) || t[i + 2].text.size() != 2) return false;
      i += 2;
    }
  } else if (f.day < 0 && t[i].text.size() <= 2 && f.year < 0) {
    f.day = n;
  } else if (f.year < 0 && f.day >= 0) {
    f.year = n;
    f.yearDigits = t[i].text.size();
  } else {
    return false;
  }
  return true;
}

// A numeric zone after the time: "+hhmm", "+h", "+hh" or "+hh:mm"; i is on
// the sign and moves past the zone. False for a zone that is no zone.
bool ReadNumericZone(const std::vector<TToken>& t, std::size_t& i, TDateFields& f) {
  std::string_view digits = t[i + 1].text;
  int hh = 0, mm = 0;
  if (digits.size() == 4) {
    hh = (digits[0] - '0') * 10 + (digits[1] - '0');
    mm = (digits[2] - '0') * 10 + (digits[3] - '0');
  } else if (digits.size() <= 2) {
    hh = (digits[0] - '0') * (digits.size() == 2 ? 10 : 1) +
         (digits.size() == 2 ? digits[1] - '0' : 0);
    // "+02:00", as some gateways write it
    if (i + 3 < t.size() && t[i + 2].kind == TKind::Colon && t[i + 3].text.size() == 2 &&
        t[i + 3].kind == TKind::Number) {
      mm = (t[i + 3].text[0] - '0') * 10 + (t[i + 3].text[1] - '0');
      i += 2;
    }
  } else {
    return false;
  }
  if (mm > 59) return false;
  f.zone = (hh * 60 + mm) * (t[i].kind == TKind::Minus ? -1 : 1);
  f.zoneSeen = true;
  ++i;
  return true;
}

bool StartsNumericZone(const std::vector<TToken>& t, std::size_t i, const TDateFields& f) {
  return (t[i].kind == TKind::Plus || t[i].kind == TKind::Minus) && f.hour >= 0 && !f.zoneSeen &&
         i + 1 < t.size() && t[i + 1].kind == TKind::Number && !t[i + 1].spaceBefore;
}

bool ReadFields(const std::vector<TToken>& t, TDateFields& f) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == TKind::Alpha) {
      if (!ReadWord(t[i], f)) return false;
    } else if (t[i].kind == TKind::Number) {
      if (!ReadNumber(t, i, f)) return false;
    } else if (StartsNumericZone(t, i, f)) {
      if (!ReadNumericZone(t, i, f)) return false;
    }
    // other signs and colons only separate ("22-Dec-2026")
  }
  return true;
}

// Widens a two- or three-digit year and checks the date and time exist.
bool CompleteDate(TDateFields& f) {
  if (f.day < 1 || f.month == 0 || f.year < 0 || f.hour < 0) return false;
  if (f.yearDigits <= 2)
    f.year += f.year < 50 ? 2000 : 1900;
  else if (f.yearDigits == 3)
    f.year += 1900;
  if (f.year < 1900 || f.year > 9999) return false;
  if (f.day > DaysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return false;
  if (f.second == 60) f.second = 59;  // a leap second has no place in a day count
  return true;
}

// The instant in this machine's local time, as a day count; 0 when the
// instant is outside what the system's time functions hold.
TDateTime LocalDateTime(const TDateFields& f) {
  const std::int64_t utc =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
      f.hour * 3600 + f.minute * 60 + f.second - f.zone * 60;
  const std::time_t instant = static_cast<std::time_t>(utc);
  if (static_cast<std::int64_t>(instant) != utc) return 0;
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  const std::int64_t days = DaysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday) -
                            DaysFromCivil(1899, 12, 30);
  const int secs = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
  return static_cast<double>(days) + secs / 86400.0;
}

}  // namespace

TDateTime ParseMailDate(std::string_view value) {
  TDateFields fields;
  if (!ReadFields(Tokenize(value), fields) || !CompleteDate(fields)) return 0;
  return LocalDateTime(fields);
}

}  // namespace kelvor
