/*
 * Converts between Windows-1251 and Unicode, with UTF-8 as the outside form. Towards UTF-8, each
 * byte picks its finished sequence from a table built at compile time. On the way back, DecodeAt
 * checks and reads one multi-byte character at a time, and a reverse map gives its byte.
 * Utf8ToCp1251 and IsValidUtf8 share DecodeAt, so what makes the second return false is what the
 * first replaces by a question mark.
 */
#include "Cp1251.h"

#include <array>

#include "CodePages.h"

namespace kelvor {
namespace {

struct TUtf8Bytes {
  std::array<char, 3> bytes{};
  unsigned char length = 0;
};

// Right only up to U+FFFF, since three bytes are the longest form here. U+0413 gives 0xC0 | 0x10
// and 0x80 | 0x13, that is D0 93.
constexpr TUtf8Bytes EncodeBmp(char32_t ch) {
  TUtf8Bytes out;
  if (ch < 0x80) {
    out.bytes[0] = static_cast<char>(ch);
    out.length = 1;
  } else if (ch < 0x800) {
    out.bytes[0] = static_cast<char>(0xC0 | (ch >> 6));
    out.bytes[1] = static_cast<char>(0x80 | (ch & 0x3F));
    out.length = 2;
  } else {
    out.bytes[0] = static_cast<char>(0xE0 | (ch >> 12));
    out.bytes[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out.bytes[2] = static_cast<char>(0x80 | (ch & 0x3F));
    out.length = 3;
  }
  return out;
}

constexpr std::array<TUtf8Bytes, 256> MakeUtf8OfByte() {
  std::array<TUtf8Bytes, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = EncodeBmp(b < 0x80 ? char32_t(b) : char32_t(codepages::kCp1251High[b - 0x80]));
  }
  return table;
}

constexpr std::array<TUtf8Bytes, 256> kUtf8OfByte = MakeUtf8OfByte();

constexpr bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The length of the well-formed character at text[i] (0 when none starts
// there) and the character itself.
std::size_t DecodeAt(std::string_view text, std::size_t i, char32_t& ch) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    ch = b0;
    return 1;
  }
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF only continue a character, so
  // these fall through to the final return of 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsContinuation(at(i + 1))) return 0;
    ch = (char32_t(b0 & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length is tested before the next bytes are read, so a character cut off at the end of
    // the text gives 0 and nothing behind the end is touched.
    if (left < 3) return 0;
    const unsigned char b1 = at(i + 1);
    // E0 would be overlong below A0; ED above 9F encodes surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !IsContinuation(at(i + 2))) return 0;
    ch = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(i + 1);
    // F0 would be overlong below 90; F4 above 8F goes past U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !IsContinuation(at(i + 2)) || !IsContinuation(at(i + 3))) return 0;
    ch = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
         (char32_t(at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

char32_t Cp1251ToUnicode(unsigned char byte) {
  return byte < 0x80 ? char32_t(byte) : char32_t(codepages::kCp1251High[byte - 0x80]);
}

std::optional<unsigned char> UnicodeToCp1251(char32_t ch) {
  return codepages::kCp1251Reverse.Find(ch);
}

std::string Cp1251ToUtf8(std::string_view text) {
  std::string out;
  // Two bytes for each input byte suit Cyrillic letters; signs that take three, such as the euro,
  // can still make the string grow.
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const TUtf8Bytes& u = kUtf8OfByte[static_cast<unsigned char>(c)];
    out.append(u.bytes.data(), u.length);
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // True while the bytes just read belong to one broken stretch. E2 82 41 gives "?A": E2 writes
  // the question mark, 82 is swallowed, and the letter ends the run.
  bool inMalformedRun = false;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      inMalformedRun = false;
      ++i;
      continue;
    }
    char32_t ch = 0;
    const std::size_t length = DecodeAt(utf8, i, ch);
    if (length == 0) {
      // One "?" for the whole run, so a broken character does not look like
      // several missing ones.
      if (!inMalformedRun) out.push_back('?');
      inMalformedRun = true;
      ++i;
      continue;
    }
    inMalformedRun = false;
    // A result of 0 can mean "no such character" because ASCII, the zero byte included, was
    // handled above. Well-formed characters without a byte get one question mark each, even side
    // by side.
    const std::uint8_t byte = codepages::kCp1251Reverse.FindHigh(ch);
    out.push_back(byte != 0 ? static_cast<char>(byte) : '?');
    i += length;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t ch = 0;
    const std::size_t length = DecodeAt(text, i, ch);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string W1251(std::string_view utf8) {
  return Utf8ToCp1251(utf8);
}

}  // namespace kelvor
