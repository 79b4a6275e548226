#include "KelCodeHeader.h"

#include <array>
#include <vector>

#include "Cp1251.h"
#include "EncodedWords.h"
#include "HeaderCharsets.h"

namespace kelvor {
namespace {

bool Has8Bit(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

// An encoded-word with the charset it names, and whether that charset can
// be read here at all.
struct TScannedRun {
  TValueRun run;
  bool known = false;
};

std::vector<TScannedRun> Scan(std::string_view value) {
  std::vector<TScannedRun> runs;
  TValueScanner scanner(value);
  TScannedRun r;
  while (scanner.Next(r.run)) {
    r.known = r.run.encoded && KnowsCharset(r.run.charset);
    runs.push_back(std::move(r));
  }
  return runs;
}

// Blanks between two encoded-words that are both read are no text (RFC 2047
// section 6.2): senders cut long values into words wherever they like.
bool IsGapBetweenWords(const std::vector<TScannedRun>& runs, std::size_t i) {
  return i > 0 && i + 1 < runs.size() && runs[i - 1].known && runs[i + 1].known &&
         IsLinearWhiteSpace(runs[i].run.raw);
}

// Upper case by Windows-1251: ASCII and the Cyrillic letters.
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
constexpr std::array<unsigned char, 256> kUpper1251 = MakeUpper1251();

}  // namespace

std::string DetectCharset(std::string_view text) {
  TValueScanner scanner(text);
  TValueRun run;
  while (scanner.Next(run)) {
    if (run.encoded) return CanonicalCharsetName(run.charset);
  }
  return "";
}

int Base64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

int32_t PosFrom(std::string_view pattern, std::string_view text, int32_t start, bool ignoreCase) {
  if (pattern.empty()) return 0;
  const std::size_t from = start <= 1 ? 0 : static_cast<std::size_t>(start) - 1;
  if (from >= text.size()) return 0;
  std::size_t at;
  if (ignoreCase) {
    const auto upper = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(kUpper1251[static_cast<unsigned char>(c)]);
      return out;
    };
    at = upper(text).find(upper(pattern), from);
  } else {
    at = text.find(pattern, from);
  }
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TValueScanner scanner(text);
  TValueRun run;
  bool afterWord = false;
  std::string_view gap;  // blanks behind the last word, held back
  while (scanner.Next(run)) {
    if (run.encoded) {
      out += run.bytes;
      afterWord = true;
      gap = {};
    } else if (afterWord && gap.empty() && IsLinearWhiteSpace(run.raw)) {
      gap = run.raw;
    } else {
      out += gap;
      out += run.raw;
      afterWord = false;
      gap = {};
    }
  }
  out += gap;
  // Zero bytes (from =00 or from what a sender meant as padding) are no text.
  std::erase(out, '\0');
  return out;
}

std::string JisToShiftJis(std::string_view text) {
  constexpr char kEsc = 0x1B;
  std::string out;
  out.reserve(text.size());
  bool twoByte = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c1 = static_cast<unsigned char>(text[i]);
    if (c1 == kEsc) {
      if (i + 2 < text.size()) {
        if (text[i + 1] == '$' && text[i + 2] == 'B') twoByte = true;
        if (text[i + 1] == '(' && text[i + 2] == 'B') twoByte = false;
        i += 3;
      } else {
        ++i;
      }
    } else if (!twoByte) {
      out.push_back(static_cast<char>(c1));
      ++i;
    } else if (i + 1 < text.size()) {
      const unsigned char c2 = static_cast<unsigned char>(text[i + 1]);
      const int half = c1 == 0 ? 0xFF : (c1 - 1) / 2;
      const int s1 = (half + (c1 < 0x5F ? 0x71 : 0xB1)) & 0xFF;
      int s2;
      if (c1 % 2 == 1) {
        s2 = (c2 + (c2 < 0x60 ? 0x1F : 0x20)) & 0xFF;
      } else {
        s2 = (c2 + 0x7E) & 0xFF;
      }
      out.push_back(static_cast<char>(s1));
      out.push_back(static_cast<char>(s2));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::string DecodeHeaderText(std::string_view value) {
  const bool eightBit = Has8Bit(value);
  if (!eightBit && value.find("=?") == std::string_view::npos) return std::string(value);
  // Raw 8-bit text is UTF-8 when all of the value reads as UTF-8, as today's
  // clients send it; otherwise it is the sender's 8-bit text (windows-1251).
  const bool rawUtf8 = eightBit && IsValidUtf8(value);
  const std::vector<TScannedRun> runs = Scan(value);
  std::string out;
  out.reserve(value.size());
  std::string bytes;
  std::size_t i = 0;
  while (i < runs.size()) {
    const TValueRun& run = runs[i].run;
    if (!runs[i].known) {
      if (!IsGapBetweenWords(runs, i))
        out += rawUtf8 && !run.encoded ? Utf8ToCp1251(run.raw) : std::string(run.raw);
      ++i;
      continue;
    }
    // Adjacent words of one charset are joined as bytes first, so that a
    // character cut between two of them comes out whole.
    bytes = run.bytes;
    std::size_t next = i + 1;
    for (;;) {
      const std::size_t k = next < runs.size() && IsGapBetweenWords(runs, next) ? next + 1 : next;
      if (k >= runs.size() || !runs[k].known || !SameCharset(runs[k].run.charset, run.charset)) {
        break;
      }
      bytes += runs[k].run.bytes;
      next = k + 1;
    }
    AppendAsCp1251(run.charset, bytes, out);
    i = next;
  }
  return out;
}

}  // namespace kelvor
