#include "EncodedWords.h"

#include <array>

#include "Ascii.h"

namespace kelvor {
namespace {

// RFC 2045's token characters; "*" stays in, for the RFC 2231 language.
constexpr std::array<bool, 256> MakeCharsetChars() {
  std::array<bool, 256> chars{};
  for (int c = 0x21; c < 0x7F; ++c) chars[c] = true;
  for (const char c : std::string_view("()<>@,;:\"/[]?.=\\"))
    chars[static_cast<unsigned char>(c)] = false;
  return chars;
}
constexpr std::array<bool, 256> kCharsetChars = MakeCharsetChars();

bool IsCharsetChar(char c) {
  return kCharsetChars[static_cast<unsigned char>(c)];
}

// Encoded text holds no "?" and nothing that ends a word on the wire. 8-bit
// bytes are let in: some senders put raw UTF-8 into a Q word.
bool IsEncodedTextChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c != '?' && u > 0x20 && u != 0x7F;
}

}  // namespace

bool ReadEncodedWord(std::string_view s, std::size_t pos, TEncodedWord& word) {
  if (pos + 1 >= s.size() || s[pos] != '=' || s[pos + 1] != '?') return false;
  std::size_t i = pos + 2;
  const std::size_t charsetStart = i;
  while (i < s.size() && IsCharsetChar(s[i])) ++i;
  if (i == charsetStart || i + 2 >= s.size() || s[i] != '?' || s[i + 2] != '?') return false;
  const char encoding = s[i + 1] == 'q' ? 'Q' : s[i + 1] == 'b' ? 'B' : s[i + 1];
  if (encoding != 'Q' && encoding != 'B') return false;
  const std::size_t textStart = i + 3;
  i = textStart;
  while (i < s.size() && IsEncodedTextChar(s[i])) ++i;
  if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return false;
  word.charset = s.substr(charsetStart, textStart - 3 - charsetStart);
  word.encoding = encoding;
  word.text = s.substr(textStart, i - textStart);
  word.end = i + 2;
  return true;
}

void DecodeQ(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      // Not an escape: keep the "=" and read on, rather than lose the mail.
      out.push_back(c);
    }
  }
}

void DecodeB(std::string_view text, std::string& out) {
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding: the group is over, and its leftover bits are no byte.
      bits = 0;
      count = 0;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) continue;
    bits = ((bits << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

bool TValueScanner::Next(TValueRun& run) {
  if (pos_ >= value_.size()) return false;
  run.bytes.clear();
  run.charset = {};
  TEncodedWord word;
  if (ReadEncodedWord(value_, pos_, word)) {
    run.encoded = true;
    run.raw = value_.substr(pos_, word.end - pos_);
    run.charset = word.charset;
    if (word.encoding == 'Q') {
      DecodeQ(word.text, run.bytes);
    } else {
      DecodeB(word.text, run.bytes);
    }
    pos_ = word.end;
    return true;
  }
  // Text up to the next "=?" that begins a word (or the end).
  run.encoded = false;
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  for (;;) {
    i = value_.find("=?", i);
    if (i == std::string_view::npos) {
      i = value_.size();
      break;
    }
    if (ReadEncodedWord(value_, i, word)) break;
    ++i;
  }
  run.raw = value_.substr(start, i - start);
  pos_ = i;
  return true;
}

bool IsLinearWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace kelvor
