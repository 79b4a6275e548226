#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvor {

// The encoded-words of RFC 2047 (=?charset?Q|B?text?=) in a header value,
// found wherever they stand: glued to text, to each other, or alone.

struct TEncodedWord {
  std::string_view charset;  // as written, an RFC 2231 "*lang" included
  char encoding = 0;         // 'Q' or 'B'
  std::string_view text;     // between the third "?" and the closing "?="
  std::size_t end = 0;       // one past the closing "?="
};

// Whether a well-formed encoded-word begins at text[pos]: "=?", a charset
// token (RFC 2045's token characters), "?", Q or B in either case, "?", text
// without "?", blanks or control characters, then "?=".
bool ReadEncodedWord(std::string_view text, std::size_t pos, TEncodedWord& word);

// Q: "_" is a space, "=XX" a byte; an "=" that begins no escape stays "=".
void DecodeQ(std::string_view text, std::string& out);
// B: characters outside the alphabet are skipped; "=" ends a group, and the
// bits of an unfinished group give no byte.
void DecodeB(std::string_view text, std::string& out);

// One piece of a header value: text as written, or what one encoded-word
// carries (its bytes, in its charset).
struct TValueRun {
  bool encoded = false;
  std::string_view raw;      // the piece as written
  std::string_view charset;  // encoded only
  std::string bytes;         // encoded only: the decoded bytes
};

// Walks a value from the left, one run at a time; text runs are maximal.
class TValueScanner {
 public:
  explicit TValueScanner(std::string_view value) : value_(value) {}
  bool Next(TValueRun& run);

 private:
  std::string_view value_;
  std::size_t pos_ = 0;
};

// Whether every byte is a space, a tab or a line break (and there is one).
bool IsLinearWhiteSpace(std::string_view text);

}  // namespace kelvor
