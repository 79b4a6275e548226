#include "HeaderCharsets.h"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "Ascii.h"
#include "CodePages.h"
#include "Cp1251.h"
#include "CyrCoder.h"

namespace kelvor {
namespace {

// Byte -> Windows-1251 byte; 0 drops the byte (only the zero byte maps there).
using TByteTable = std::array<unsigned char, 256>;

TByteTable FromCyrCoder(TCodePage source) {
  TCyrCoder coder;
  coder.SetSource(source);
  coder.SetTarget(TCodePage::CP1251);
  return *coder.SelectTable();
}

// A code page by its published mapping.
TByteTable FromHighHalf(const codepages::THighHalf& high) {
  TByteTable t{};
  for (int b = 1; b < 256; ++b) {
    const unsigned char mapped = b < 0x80 ? b : codepages::kCp1251Reverse.FindHigh(high[b - 0x80]);
    t[b] = mapped != 0 ? mapped : '?';
  }
  return t;
}

// Windows-1251 itself: 0x98 holds no character, so it cannot stand in the
// stored text either.
TByteTable Cp1251Table() {
  TByteTable t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<unsigned char>(b);
  t[0x98] = '?';
  return t;
}

// KOI8-R as the code-page converter has always read it in headers.
// KOI8-U is KOI8-R with the Ukrainian letters in eight of its box-drawing
// places.
TByteTable Koi8uTable() {
  TByteTable t = FromCyrCoder(TCodePage::KOI8R);
  constexpr std::pair<unsigned char, char32_t> kUkrainian[] = {
      {0xA4, 0x0454}, {0xA6, 0x0456}, {0xA7, 0x0457}, {0xAD, 0x0491},
      {0xB4, 0x0404}, {0xB6, 0x0406}, {0xB7, 0x0407}, {0xBD, 0x0490}};
  for (const auto& [byte, ch] : kUkrainian) t[byte] = codepages::kCp1251Reverse.FindHigh(ch);
  return t;
}

// Windows-1252, which is what senders mean by us-ascii and iso-8859-1 (the
// WHATWG encoding standard reads them so): Latin-1 with printable characters
// where ISO 8859-1 has its C1 controls.
TByteTable Cp1252Table() {
  constexpr char16_t k80To9F[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  TByteTable t{};
  for (int b = 0; b < 256; ++b) {
    const char32_t ch = b < 0x80 ? b : b < 0xA0 ? k80To9F[b - 0x80] : b;
    const unsigned char mapped = b < 0x80 ? b : codepages::kCp1251Reverse.FindHigh(ch);
    t[b] = mapped != 0 || b == 0 ? mapped : '?';
  }
  return t;
}

void AppendByTable(const TByteTable& table, std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const unsigned char b = table[static_cast<unsigned char>(c)];
    if (b != 0) out.push_back(static_cast<char>(b));
  }
}

// The UTF-8 row's conversion: Windows-1251 text, a zero byte dropped as a
// table drops it.
void AppendUtf8AsCp1251(std::string_view bytes, std::string& out) {
  for (const char c : Utf8ToCp1251(bytes)) {
    if (c != '\0') out.push_back(c);
  }
}

// One row per charset: its names (normalised labels) and its conversion.
// A table of 0 means UTF-8.
struct TCharsetRow {
  std::array<std::string_view, 9> names;
  const TByteTable* table;
};

const TCharsetRow* FindRow(std::string_view normalized) {
  static const TByteTable kCp1251 = Cp1251Table();
  static const TByteTable kKoi8r = FromCyrCoder(TCodePage::KOI8R);
  static const TByteTable kKoi8u = Koi8uTable();
  static const TByteTable kIso88595 = FromHighHalf(codepages::kIso88595High);
  static const TByteTable kCp866 = FromHighHalf(codepages::kCp866High);
  static const TByteTable kCp1252 = Cp1252Table();
  static const TCharsetRow kRows[] = {
      {{"utf-8", "utf8"}, nullptr},
      {{"windows-1251", "cp1251", "x-cp1251", "win-1251"}, &kCp1251},
      {{"koi8-r", "koi8r", "koi8", "cskoi8r"}, &kKoi8r},
      {{"koi8-u", "koi8u", "koi8-ru"}, &kKoi8u},
      {{"iso-8859-5", "iso8859-5", "iso_8859-5", "cyrillic", "csisolatincyrillic"}, &kIso88595},
      {{"ibm866", "cp866", "866", "csibm866"}, &kCp866},
      {{"windows-1252", "us-ascii", "ascii", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
        "l1", "cp1252"},
       &kCp1252},
  };
  for (const TCharsetRow& row : kRows) {
    for (const std::string_view name : row.names) {
      if (!name.empty() && name == normalized) return &row;
    }
  }
  return nullptr;
}

// A label goes to iconv only without "/", so that it cannot carry iconv's
// "//" options; a long one names no charset.
bool IconvLabel(std::string_view label) {
  return !label.empty() && label.size() <= 40 && label.find('/') == std::string_view::npos;
}

class TIconvHandle {
 public:
  explicit TIconvHandle(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~TIconvHandle() {
    if (Valid()) iconv_close(cd_);
  }
  TIconvHandle(const TIconvHandle&) = delete;
  TIconvHandle& operator=(const TIconvHandle&) = delete;
  bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Every other charset glibc knows. A byte it cannot read costs one "?" and
// the conversion goes on behind it.
bool AppendByIconv(const std::string& label, std::string_view bytes, std::string& out) {
  if (!IconvLabel(label)) return false;
  TIconvHandle cd(label);
  if (!cd.Valid()) return false;
  std::string input(bytes);
  std::string utf8;
  char* in = input.data();
  std::size_t inLeft = input.size();
  std::array<char, 1024> chunk{};
  while (true) {
    char* outPtr = chunk.data();
    std::size_t outLeft = chunk.size();
    const std::size_t rc = iconv(cd.Get(), inLeft != 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    utf8.append(chunk.data(), chunk.size() - outLeft);
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a cut sequence at the end): skip one byte.
    utf8.push_back('?');
    ++in;
    --inLeft;
    if (inLeft == 0) break;
  }
  AppendUtf8AsCp1251(utf8, out);
  return true;
}

}  // namespace

std::string NormalizeCharsetLabel(std::string_view label) {
  label = label.substr(0, label.find('*'));
  return AsciiLower(label);
}

std::string CanonicalCharsetName(std::string_view label) {
  const std::string normalized = NormalizeCharsetLabel(label);
  const TCharsetRow* row = FindRow(normalized);
  return AsciiUpper(row != nullptr ? row->names[0] : std::string_view(normalized));
}

bool AppendAsCp1251(std::string_view label, std::string_view bytes, std::string& out) {
  const std::string normalized = NormalizeCharsetLabel(label);
  if (const TCharsetRow* row = FindRow(normalized)) {
    if (row->table == nullptr) {
      AppendUtf8AsCp1251(bytes, out);
    } else {
      AppendByTable(*row->table, bytes, out);
    }
    return true;
  }
  return AppendByIconv(normalized, bytes, out);
}

bool KnowsCharset(std::string_view label) {
  const std::string normalized = NormalizeCharsetLabel(label);
  if (FindRow(normalized) != nullptr) return true;
  return IconvLabel(normalized) && TIconvHandle(normalized).Valid();
}

bool SameCharset(std::string_view a, std::string_view b) {
  const std::string na = NormalizeCharsetLabel(a), nb = NormalizeCharsetLabel(b);
  if (na == nb) return true;
  const TCharsetRow* ra = FindRow(na);
  return ra != nullptr && ra == FindRow(nb);
}

}  // namespace kelvor
