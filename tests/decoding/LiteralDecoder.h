#pragma once

// The header decoder as rows were decoded until this version, written the
// slow, obvious way: four charset prefixes searched in a fixed order, every
// replacement spliced into the string, the value cut into words at single
// spaces and only KOI8 and UTF-8 words converted. Tests fill databases with
// it as an older check did, for redecoding to mend.

#include <string>
#include <string_view>

#include "Cp1251.h"
#include "CyrCoder.h"
#include "KelCodeHeader.h"
#include "strAndcode.h"

namespace kelvor::test {

inline std::string LiteralDecodeEncodedWords(std::string_view text) {
  std::string s(text);
  const auto upper = [&s] {
    std::string u = s;
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return u;
  };
  const auto find = [&](std::string_view pattern, std::size_t from) {
    return upper().find(pattern, from);
  };
  constexpr auto npos = std::string::npos;

  std::size_t p = find("=?ISO", 0);
  if (p == npos) p = find("=?WINDOWS", 0);
  if (p == npos) p = find("=?UTF-8", 0);
  if (p == npos) p = find("=?KOI8", 0);
  bool windowsLeft = false;
  std::size_t lastWindowsLeft = 0;
  while (p != npos) {
    const std::size_t q1 = s.find('?', p + 5);
    const std::size_t q2 = q1 == npos ? npos : s.find('?', q1 + 1);
    const std::size_t e = q2 == npos ? npos : s.find("?=", q2 + 1);
    if (e == npos) {
      if (upper().compare(p, 9, "=?WINDOWS") == 0) {
        windowsLeft = true;
        lastWindowsLeft = p;
      }
    } else {
      const std::string charset = s.substr(p + 2, q1 - p - 2);
      const char encoding = s[q1 + 1];
      const std::string encoded = s.substr(q2 + 1, e - q2 - 1);
      std::string decoded;
      if (encoding == 'Q' || encoding == 'q') {
        for (std::size_t i = 0; i < encoded.size(); ++i) {
          const char c = encoded[i];
          const auto hex = [](char h) {
            return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F') || (h >= 'a' && h <= 'f');
          };
          if (c == '_') {
            decoded += ' ';
          } else if (c == '=' && i + 2 < encoded.size() && hex(encoded[i + 1]) &&
                     hex(encoded[i + 2])) {
            decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            decoded += c;
          }
        }
      } else {
        std::string rest = encoded + "?=";
        while (rest.size() >= 4) {
          const int i0 = Base64Index(rest[0]), i1 = Base64Index(rest[1]), i2 = Base64Index(rest[2]),
                    i3 = Base64Index(rest[3]);
          decoded += static_cast<char>((4 * i0 + i1 / 16) % 256);
          decoded += static_cast<char>((16 * i1 + i2 / 4) % 256);
          decoded += static_cast<char>((64 * i2 + i3) % 256);
          rest.erase(0, 4);
        }
      }
      std::string upperCharset = charset;
      for (char& c : upperCharset) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      if (upperCharset == "ISO-2022-JP") decoded = JisToShiftJis(decoded);
      s.replace(p, e + 2 - p, decoded);
    }
    std::size_t next = find("=?ISO", p + 1);
    if (next == npos) next = find("=?WINDOWS", windowsLeft ? lastWindowsLeft + 1 : 0);
    p = next;
  }
  std::string out;
  for (const char c : s) {
    if (c != '\0') out += c;
  }
  return out;
}

// The family of the first of the four prefixes found, in the order the old
// decoder asked for them.
inline std::string LiteralDetectCharset(std::string_view value) {
  std::string upper(value);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (const char* family : {"ISO", "WINDOWS", "KOI8", "UTF-8"}) {
    if (upper.find(std::string("=?") + family) != std::string::npos) return family;
  }
  return "";
}

// Word by word, cut off with SplitHead, each word by the walk above.
inline std::string LiteralDecodeHeaderText(std::string_view value) {
  if (LiteralDetectCharset(value).empty()) return std::string(value);
  std::string rest(value), word, out;
  while (!rest.empty()) {
    SplitHead(" ", rest, word);
    std::string d = LiteralDecodeEncodedWords(word);
    if (LiteralDetectCharset(word) == "KOI8") {
      TCyrCoder coder;
      coder.SetSource(TCodePage::KOI8R);
      coder.SetTarget(TCodePage::CP1251);
      coder.LoadText(d);
      coder.Convert();
      coder.ReadText(d);
    } else if (LiteralDetectCharset(word) == "UTF-8") {
      d = Utf8ToCp1251(d);
    }
    out = out.empty() ? d : out + " " + d;
  }
  return out;
}

}  // namespace kelvor::test
