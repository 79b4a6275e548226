#include "MailDate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kelvor {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (Upper(word[i]) != upper[i]) return false;
  return true;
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

}  // namespace

TDateTime ParseMailDate(std::string_view value) {
  std::vector<TToken> t = Tokenize(value);
  int day = -1, month = 0, year = -1, hour = -1, minute = -1, second = 0;
  int zone = 0;  // minutes east of UTC; a missing zone reads as -0000
  bool zoneSeen = false;
  std::size_t yearDigits = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    int n = 0;
    if (t[i].kind == TKind::Alpha) {
      if (int m = MonthOf(t[i].text); m != 0 && month == 0) {
        month = m;
      } else if (IsDayName(t[i].text) && hour < 0) {
        // the day of week is optional and never checked against the date
      } else if (hour >= 0 && !zoneSeen) {
        zone = ZoneNameOffset(t[i].text);
        zoneSeen = true;
      } else if (hour < 0 || !zoneSeen) {
        return 0;  // a word where no word belongs: not a date
      }
    } else if (t[i].kind == TKind::Number) {
      if (!NumberOf(t[i], n)) return 0;
      if (hour < 0 && i + 2 < t.size() && t[i + 1].kind == TKind::Colon &&
          NumberOf(t[i + 2], minute) && t[i].text.size() <= 2 && t[i + 2].text.size() == 2) {
        hour = n;
        i += 2;
        if (i + 2 < t.size() && t[i + 1].kind == TKind::Colon) {
          if (!NumberOf(t[i + 2], second) || t[i + 2].text.size() != 2) return 0;
          i += 2;
        }
      } else if (day < 0 && t[i].text.size() <= 2 && year < 0) {
        day = n;
      } else if (year < 0 && day >= 0) {
        year = n;
        yearDigits = t[i].text.size();
      } else {
        return 0;
      }
    } else if ((t[i].kind == TKind::Plus || t[i].kind == TKind::Minus) && hour >= 0 && !zoneSeen &&
               i + 1 < t.size() && t[i + 1].kind == TKind::Number && !t[i + 1].spaceBefore) {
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
        return 0;
      }
      if (mm > 59) return 0;
      zone = (hh * 60 + mm) * (t[i].kind == TKind::Minus ? -1 : 1);
      zoneSeen = true;
      ++i;
    }
    // other signs and colons only separate ("22-Dec-2026")
  }
  if (day < 1 || month == 0 || year < 0 || hour < 0) return 0;
  if (yearDigits <= 2)
    year += year < 50 ? 2000 : 1900;
  else if (yearDigits == 3)
    year += 1900;
  if (year < 1900 || year > 9999) return 0;
  if (day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) return 0;
  if (second == 60) second = 59;  // a leap second has no place in a day count

  const std::int64_t utc =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - zone * 60;
  const std::time_t instant = static_cast<std::time_t>(utc);
  if (static_cast<std::int64_t>(instant) != utc) return 0;
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  const std::int64_t days = DaysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday) -
                            DaysFromCivil(1899, 12, 30);
  const int secs = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
  return static_cast<double>(days) + secs / 86400.0;
}

}  // namespace kelvor
