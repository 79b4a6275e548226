#include "KelCodeHeader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Cp1251.h"
#include "CyrCoder.h"

namespace kelvor {
namespace {

constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ContainsPrefix(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (std::size_t i = 0; i + upperPrefix.size() <= text.size(); ++i) {
    if (text[i] != '=') continue;
    std::size_t k = 1;
    while (k < upperPrefix.size() && UpperAscii(text[i + k]) == upperPrefix[k]) ++k;
    if (k == upperPrefix.size()) return true;
  }
  return false;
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

void QDecode(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        // Not an escape: keep the "=" and read on, rather than lose the mail.
        out.push_back('=');
      }
    } else {
      out.push_back(c);
    }
  }
}

// The closing "?=" still stands behind the text and counts as two zero
// digits, which completes an unpadded last group of 2 or 3 characters.
void BDecode(std::string_view text, std::string& out) {
  const std::size_t groups = (text.size() + 2) / 4;
  const auto digit = [&](std::size_t i) { return i < text.size() ? Base64Index(text[i]) : 0; };
  for (std::size_t g = 0; g < groups; ++g) {
    const int i0 = digit(4 * g), i1 = digit(4 * g + 1), i2 = digit(4 * g + 2),
              i3 = digit(4 * g + 3);
    out.push_back(static_cast<char>((4 * i0 + i1 / 16) & 0xFF));
    out.push_back(static_cast<char>((16 * i1 + i2 / 4) & 0xFF));
    out.push_back(static_cast<char>((64 * i2 + i3) & 0xFF));
  }
}

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// The value under decoding, with a gap kept where the last word was replaced:
// a replacement then moves only the bytes between it and the previous one,
// instead of the whole rest of the value. Positions are logical, from 0.
class TGapText {
 public:
  explicit TGapText(std::string_view text)
      : buf_(text), gapStart_(text.size()), gapEnd_(text.size()) {}

  std::size_t Size() const { return buf_.size() - (gapEnd_ - gapStart_); }
  char At(std::size_t i) const { return buf_[i < gapStart_ ? i : i + (gapEnd_ - gapStart_)]; }

  // The first c that lies in [from, to), or kNowhere.
  std::size_t Find(char c, std::size_t from, std::size_t to) const {
    to = std::min(to, Size());
    if (from >= to) return kNowhere;
    if (from < gapStart_) {
      const std::size_t end = std::min(to, gapStart_);
      if (const void* hit = std::memchr(buf_.data() + from, c, end - from)) {
        return static_cast<const char*>(hit) - buf_.data();
      }
      from = end;
      if (from >= to) return kNowhere;
    }
    const std::size_t gap = gapEnd_ - gapStart_;
    if (const void* hit = std::memchr(buf_.data() + from + gap, c, to - from)) {
      return static_cast<const char*>(hit) - buf_.data() - gap;
    }
    return kNowhere;
  }

  // The first occurrence of an upper-case pattern beginning with "=" that
  // begins in [from, to), letters compared without regard to ASCII case.
  std::size_t FindPrefix(std::string_view pattern, std::size_t from, std::size_t to) const {
    if (Size() < pattern.size()) return kNowhere;
    to = std::min(to, Size() - pattern.size() + 1);
    for (std::size_t i = Find('=', from, to); i != kNowhere; i = Find('=', i + 1, to)) {
      std::size_t k = 1;
      while (k < pattern.size() && UpperAscii(At(i + k)) == pattern[k]) ++k;
      if (k == pattern.size()) return i;
    }
    return kNowhere;
  }

  // The first "?=" that begins in [from, to).
  std::size_t FindClose(std::size_t from, std::size_t to) const {
    if (Size() < 2) return kNowhere;
    to = std::min(to, Size() - 1);
    for (std::size_t i = Find('?', from, to); i != kNowhere; i = Find('?', i + 1, to)) {
      if (At(i + 1) == '=') return i;
    }
    return kNowhere;
  }

  void CopyOut(std::size_t from, std::size_t to, std::string& out) const {
    out.clear();
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) out.push_back(At(i));
  }

  // Replaces [from, to) by bytes that are not longer than it.
  void Replace(std::size_t from, std::size_t to, std::string_view bytes) {
    MoveGapTo(to);
    gapStart_ = from;
    std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from));
    gapStart_ += bytes.size();
  }

  // The text without its zero bytes.
  std::string TakeWithoutZeros() const {
    std::string out;
    out.reserve(Size());
    const auto keep = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (buf_[i] != '\0') out.push_back(buf_[i]);
      }
    };
    keep(0, gapStart_);
    keep(gapEnd_, buf_.size());
    return out;
  }

 private:
  void MoveGapTo(std::size_t pos) {
    if (pos > gapStart_) {
      const std::size_t n = pos - gapStart_;
      std::memmove(buf_.data() + gapStart_, buf_.data() + gapEnd_, n);
      gapStart_ += n;
      gapEnd_ += n;
    } else if (pos < gapStart_) {
      const std::size_t n = gapStart_ - pos;
      std::memmove(buf_.data() + gapEnd_ - n, buf_.data() + pos, n);
      gapStart_ -= n;
      gapEnd_ -= n;
    }
  }

  std::string buf_;
  std::size_t gapStart_;
  std::size_t gapEnd_;
};

constexpr std::string_view kIso = "=?ISO";
constexpr std::string_view kWindows = "=?WINDOWS";
constexpr std::string_view kUtf8 = "=?UTF-8";
constexpr std::string_view kKoi8 = "=?KOI8";

// Replaces the encoded-words of a value in the order in which stored mails
// were always decoded: the "=?ISO" occurrences from left to right, each
// search starting one byte behind the last one examined (so inside what a
// replaced word became); when none is left, the first "=?WINDOWS" from the
// start, then ISO again from one byte behind it, and so on. Without ISO or
// WINDOWS, the first "=?UTF-8" (else "=?KOI8") is the only word of those
// families that is looked at. All of it without searching the same ground
// twice: the cost follows the length of the value plus that of the decoded
// bytes that are searched again, never the number of words squared.
//
// An occurrence at p is a well-formed word exactly when a "?", a later "?"
// and a "?=" after that follow from p + 5 on. So when one occurrence fails,
// every later one fails too until a replacement changes the text; what the
// walk then still does (re-examining failed ISO occurrences, searching for
// WINDOWS from the start) either changes nothing or can be computed from
// what was already learnt about the text. That knowledge is kept as bounds
// that a replacement carries along (see Carry):
//   dead           every examination at or after it fails;
//   isoClear       no "=?ISO" begins in [isoClear, dead);
//   windowsClear   no "=?WINDOWS" begins before it;
//   noQuestion     no "?" at or after it;
//   noClose        no "?=" begins at or after it.
class TWordDecoder {
 public:
  explicit TWordDecoder(std::string_view text) : s_(text) {}

  std::string Run() {
    std::size_t cursor = s_.FindPrefix(kIso, 0, kNowhere);
    if (cursor == kNowhere) {
      isoClear_ = 0;
      if (s_.FindPrefix(kWindows, 0, kNowhere) == kNowhere) {
        windowsClear_ = s_.Size();
        std::size_t p = s_.FindPrefix(kUtf8, 0, kNowhere);
        if (p == kNowhere) p = s_.FindPrefix(kKoi8, 0, kNowhere);
        // A failed one leaves nothing else to look for.
        if (p == kNowhere || !Examine(p)) return s_.TakeWithoutZeros();
        cursor = p + 1;
      }
    }
    for (;;) {
      if (cursor != kNowhere) IsoRun(cursor);
      const std::size_t w = s_.FindPrefix(kWindows, windowsClear_, dead_);
      // After a failed WINDOWS word nothing later can be well-formed, and
      // nothing earlier is looked at again.
      if (w == kNowhere) break;
      windowsClear_ = w;
      if (!Examine(w)) break;
      cursor = w + 1;
    }
    return s_.TakeWithoutZeros();
  }

 private:
  // The ISO occurrences from cursor on, until none is left or one fails.
  void IsoRun(std::size_t cursor) {
    for (;;) {
      const std::size_t x = cursor < isoClear_ ? s_.FindPrefix(kIso, cursor, isoClear_) : kNowhere;
      if (x == kNowhere) {
        isoClear_ = std::min(isoClear_, cursor);
        return;
      }
      if (!Examine(x)) {
        dead_ = x;
        isoClear_ = cursor;
        return;
      }
      cursor = x + 1;
    }
  }

  bool Examine(std::size_t p) {
    const std::size_t q1 = s_.Find('?', p + 5, noQuestion_);
    if (q1 == kNowhere) {
      noQuestion_ = std::min(noQuestion_, p + 5);
      return false;
    }
    const std::size_t q2 = s_.Find('?', q1 + 1, noQuestion_);
    if (q2 == kNowhere) {
      noQuestion_ = std::min(noQuestion_, q1 + 1);
      return false;
    }
    const std::size_t e = s_.FindClose(q2 + 1, noClose_);
    if (e == kNowhere) {
      noClose_ = std::min(noClose_, q2 + 1);
      return false;
    }

    s_.CopyOut(q2 + 1, e, encoded_);
    decoded_.clear();
    const char encoding = s_.At(q1 + 1);
    if (encoding == 'Q' || encoding == 'q') {
      QDecode(encoded_, decoded_);
    } else {
      BDecode(encoded_, decoded_);
    }
    if (IsJis(p + 2, q1)) decoded_ = JisToShiftJis(decoded_);

    const std::size_t wordEnd = e + 2;
    s_.Replace(p, wordEnd, decoded_);
    const std::size_t newEnd = p + decoded_.size();
    for (std::size_t* bound : {&dead_, &isoClear_, &noQuestion_, &noClose_}) {
      *bound = Carry(*bound, wordEnd, newEnd);
    }
    // A new "=?WINDOWS" can begin up to 8 bytes in front of the new bytes.
    windowsClear_ = std::min(windowsClear_, p >= 8 ? p - 8 : 0);
    return true;
  }

  // A bound behind which the text was known, after [p, wordEnd) became the
  // bytes [p, newEnd): what lies behind the word only moved, and the new bytes
  // (with whatever they join up with) are unknown ground.
  static std::size_t Carry(std::size_t bound, std::size_t wordEnd, std::size_t newEnd) {
    if (bound == kNowhere) return kNowhere;
    return std::max(bound, wordEnd) - wordEnd + newEnd;
  }

  bool IsJis(std::size_t from, std::size_t to) const {
    constexpr std::string_view kJis = "ISO-2022-JP";
    if (to - from != kJis.size()) return false;
    for (std::size_t k = 0; k < kJis.size(); ++k) {
      if (UpperAscii(s_.At(from + k)) != kJis[k]) return false;
    }
    return true;
  }

  TGapText s_;
  std::string encoded_;
  std::string decoded_;
  std::size_t dead_ = kNowhere;
  std::size_t isoClear_ = kNowhere;
  std::size_t windowsClear_ = 0;
  std::size_t noQuestion_ = kNowhere;
  std::size_t noClose_ = kNowhere;
};

}  // namespace

std::string DetectCharset(std::string_view text) {
  if (ContainsPrefix(text, kIso)) return "ISO";
  if (ContainsPrefix(text, kWindows)) return "WINDOWS";
  if (ContainsPrefix(text, kKoi8)) return "KOI8";
  if (ContainsPrefix(text, kUtf8)) return "UTF-8";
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
  return TWordDecoder(text).Run();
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
  if (DetectCharset(value).empty()) return std::string(value);
  std::string out;
  out.reserve(value.size());
  // Words between single spaces, as cutting them off one by one at " " gives:
  // a space in front or a further space yields an empty word; the piece
  // behind a last space is not a word.
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t space = value.find(' ', pos);
    const std::size_t end = space == std::string_view::npos ? value.size() : space;
    const std::string_view word = value.substr(pos, end - pos);
    pos = space == std::string_view::npos ? value.size() : space + 1;

    std::string d = DecodeEncodedWords(word);
    const std::string charset = DetectCharset(word);
    if (charset == "KOI8") {
      try {
        TCyrCoder coder;
        coder.SetSource(TCodePage::KOI8R);
        coder.SetTarget(TCodePage::CP1251);
        coder.LoadText(d);
        coder.Convert();
        coder.ReadText(d);
      } catch (const std::exception&) {
        // d stays as decoded.
      }
    } else if (charset == "UTF-8") {
      // A broken sequence costs one "?", not the whole word.
      d = Utf8ToCp1251(d);
    }
    if (!out.empty()) out.push_back(' ');
    out += d;
  }
  return out;
}

}  // namespace kelvor
