#include "EncodedWordBytes.h"

#include <cstddef>

namespace kelvor {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Upper(text[i]) != prefix[i]) return false;
  return true;
}

// The characters RFC 2045 allows in a charset token.
bool IsCharsetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '.':
    case '=':
    case '\\':
      return false;
    default:
      return true;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;  // a stray "=" is kept as a literal, as mail readers do
    }
  }
  return out;
}

// Lenient: characters outside the alphabet are skipped, padding is optional.
std::string DecodeB(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

struct TEncodedWord {
  std::string_view charset;
  char encoding = 0;
  std::string_view text;
  std::size_t end = 0;  // one past the closing "?="
};

// Reads an encoded-word starting at text[pos] == '='. The encoded text holds
// neither "?" nor blanks, so the search for its end never passes the next
// "=?" or blank: scanning the whole string stays linear.
bool ReadEncodedWord(std::string_view s, std::size_t pos, TEncodedWord& word) {
  std::size_t i = pos + 2;
  std::size_t charsetStart = i;
  while (i < s.size() && IsCharsetChar(s[i])) ++i;
  if (i == charsetStart || i + 2 >= s.size() || s[i] != '?') return false;
  word.charset = s.substr(charsetStart, i - charsetStart);
  char enc = Upper(s[i + 1]);
  if ((enc != 'Q' && enc != 'B') || s[i + 2] != '?') return false;
  word.encoding = enc;
  i += 3;
  std::size_t textStart = i;
  while (i < s.size() && s[i] != '?' && !IsBlank(s[i])) ++i;
  if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return false;
  word.text = s.substr(textStart, i - textStart);
  word.end = i + 2;
  return true;
}

bool DecodedHere(std::string_view charset) {
  return StartsWithNoCase(charset, "ISO") || StartsWithNoCase(charset, "WINDOWS");
}

}  // namespace

std::size_t EncodedWordEnd(std::string_view text, std::size_t pos) {
  TEncodedWord word;
  if (pos + 1 >= text.size() || text[pos] != '=' || text[pos + 1] != '?') return 0;
  return ReadEncodedWord(text, pos, word) ? word.end : 0;
}

std::string DecodeIsoWindowsWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool afterWord = false;                    // only blanks since the end of the last encoded-word
  bool lastDecoded = false;                  // that word was decoded here
  std::size_t blanksAt = std::string::npos;  // where those blanks begin in out
  std::size_t i = 0;
  while (i < s.size()) {
    TEncodedWord word;
    if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '?' && ReadEncodedWord(s, i, word)) {
      bool decode = DecodedHere(word.charset);
      if (afterWord && blanksAt != std::string::npos && (decode || lastDecoded))
        out.resize(blanksAt);
      if (decode)
        out += word.encoding == 'Q' ? DecodeQ(word.text) : DecodeB(word.text);
      else
        out.append(s.substr(i, word.end - i));
      i = word.end;
      afterWord = true;
      lastDecoded = decode;
      blanksAt = std::string::npos;
      continue;
    }
    if (IsBlank(s[i])) {
      if (afterWord && blanksAt == std::string::npos) blanksAt = out.size();
    } else {
      afterWord = false;
    }
    out += s[i];
    ++i;
  }
  return out;
}

}  // namespace kelvor
