// Byte-wise helpers for protocol text and for Windows-1251 text. Nothing here
// asks the C locale: header names, keywords and hex digits are ASCII whatever
// the host's locale, and Windows-1251 text is upper-cased by its own table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kelvor {

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// 0..15 for a hex digit of either case; -1 otherwise.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 0..63 for a character of the base64 alphabet (RFC 4648); -1 otherwise,
// padding included.
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The digits for writing a byte in upper-case hex.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

namespace detail {
constexpr std::array<unsigned char, 256> MakeUpper1251() {
  std::array<unsigned char, 256> upper{};
  for (int b = 0; b < 256; ++b) upper[b] = static_cast<unsigned char>(b);
  for (int b = 'a'; b <= 'z'; ++b) upper[b] = static_cast<unsigned char>(b - 32);
  for (int b = 0xE0; b <= 0xFF; ++b) upper[b] = static_cast<unsigned char>(b - 32);
  constexpr std::pair<int, int> kPairs[] = {{0x90, 0x80}, {0x83, 0x81}, {0x9A, 0x8A}, {0x9C, 0x8C},
                                            {0x9D, 0x8D}, {0x9E, 0x8E}, {0x9F, 0x8F}, {0xA2, 0xA1},
                                            {0xBC, 0xA3}, {0xB4, 0xA5}, {0xB8, 0xA8}, {0xBA, 0xAA},
                                            {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
  for (const auto& [lower, capital] : kPairs) upper[lower] = static_cast<unsigned char>(capital);
  return upper;
}
}  // namespace detail

// Upper case by Windows-1251: ASCII and the Cyrillic letters.
inline constexpr std::array<unsigned char, 256> kUpper1251 = detail::MakeUpper1251();

constexpr char Upper1251(char c) {
  return static_cast<char>(kUpper1251[static_cast<unsigned char>(c)]);
}

inline std::string Upper1251(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper1251(c);
  return out;
}

}  // namespace kelvor
