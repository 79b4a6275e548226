#include "KelCodeHeader.h"

#include <array>

#include "Ascii.h"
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

// The pieces of a value as they come from the scanner, turned into
// Windows-1251 one at a time. Blanks behind a word that is read are held back
// until it is known whether another such word follows (RFC 2047 section 6.2:
// then they are no text, since senders cut long values into words wherever
// they like). Adjacent words of one charset are joined as bytes first, so
// that a character cut between two of them comes out whole.
class THeaderTextWriter {
 public:
  THeaderTextWriter(std::string& out, bool rawUtf8) : out_(out), rawUtf8_(rawUtf8) {}

  void Add(const TValueRun& run) {
    if (run.encoded) {
      AddWord(run);
    } else if (inGroup_ && gap_.empty() && IsLinearWhiteSpace(run.raw)) {
      gap_ = run.raw;
    } else {
      Flush();
      AppendText(run.raw);
    }
  }

  void Flush() {
    if (inGroup_) AppendAsCp1251(label_, bytes_, out_);
    inGroup_ = false;
    AppendText(gap_);
    gap_ = {};
  }

 private:
  void AddWord(const TValueRun& run) {
    // A long value repeats one label: it is looked up once.
    if (!inGroup_ || run.charset != charset_) {
      std::string label = NormalizeCharsetLabel(run.charset);
      if (!(inGroup_ && (label == label_ || SameCharset(label, label_)))) {
        const bool known = KnowsCharset(label);
        if (!known) {
          Flush();
          out_.append(run.raw);  // nobody here can read it: it stays as written
          return;
        }
        if (inGroup_) AppendAsCp1251(label_, bytes_, out_);
        inGroup_ = true;
        bytes_.clear();
        label_ = std::move(label);
      }
      charset_ = run.charset;
    }
    gap_ = {};
    bytes_ += run.bytes;
  }

  void AppendText(std::string_view text) {
    if (rawUtf8_) {
      out_ += Utf8ToCp1251(text);
    } else {
      out_.append(text);
    }
  }

  std::string& out_;
  const bool rawUtf8_;
  bool inGroup_ = false;
  std::string_view charset_;  // as written in the last word of the group
  std::string label_;         // normalised, of the group
  std::string bytes_;
  std::string_view gap_;
};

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
  const int value = Base64Value(c);
  return value < 0 ? 0 : value;
}

int32_t PosFrom(std::string_view pattern, std::string_view text, int32_t start, bool ignoreCase) {
  if (pattern.empty()) return 0;
  const std::size_t from = start <= 1 ? 0 : static_cast<std::size_t>(start) - 1;
  if (from >= text.size()) return 0;
  std::size_t at;
  if (ignoreCase) {
    at = Upper1251(text).find(Upper1251(pattern), from);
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
  std::string out;
  out.reserve(value.size());
  // Raw 8-bit text is UTF-8 when all of the value reads as UTF-8, as today's
  // clients send it; otherwise it is the sender's 8-bit text (windows-1251).
  THeaderTextWriter writer(out, eightBit && IsValidUtf8(value));
  TValueScanner scanner(value);
  TValueRun run;
  while (scanner.Next(run)) writer.Add(run);
  writer.Flush();
  return out;
}

}  // namespace kelvor
