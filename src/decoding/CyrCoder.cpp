/*
 * Translates 8-bit Cyrillic text through a 256-byte table for each ordered pair of different code
 * pages. The tables are built at compile time: a high byte becomes its Unicode character by the
 * source page, then a byte of the target page, and a list of exceptions overrides the result. The
 * coder picks its table at the moment of conversion, so both pages must be set before Convert, or
 * before LoadText when autoConvert_ is on.
 */
#include "CyrCoder.h"

#include <algorithm>
#include <cstring>

#include "CodePages.h"

namespace kelvor {
namespace {

// The values of TCodePage serve as table indexes, so this count and the switches in HighHalf and
// Reverse must stay in step with the enum.
constexpr int kPages = 4;

constexpr const codepages::THighHalf& HighHalf(int page) {
  switch (page) {
    case 0:
      return codepages::kCp1251High;
    case 1:
      return codepages::kKoi8rHigh;
    case 2:
      return codepages::kCp866High;
    default:
      return codepages::kIso88595High;
  }
}

constexpr const codepages::TReverseMap& Reverse(int page) {
  switch (page) {
    case 0:
      return codepages::kCp1251Reverse;
    case 1:
      return codepages::kKoi8rReverse;
    case 2:
      return codepages::kCp866Reverse;
    default:
      return codepages::kIso88595Reverse;
  }
}

// What stands for a character the target lacks: KOI8-R has its black square,
// the others take "?".
constexpr unsigned char Filler(int target) {
  return target == 1 ? 0x94 : '?';
}

// Where the tables part from "same character, else filler": look-alikes that
// the converter has always given and that stored texts were made with.
struct TTableException {
  TCodePage source;
  TCodePage target;
  unsigned char first;
  unsigned char last;
  unsigned char value;
};

using enum TCodePage;
// Rows are applied from top to bottom and a later one wins. The KOI8R to CP866 range 0x80 to 0xBF
// must therefore stand before its single signs: 0x94 first becomes 0x3F, then 0xFE.
constexpr TTableException kExceptions[] = {
    {CP1251, KOI8R, 0x95, 0x95, 0x95},  // bullet as bullet operator
    {CP1251, CP866, 0xA0, 0xA0, 0x20},  // no-break space
    {CP1251, CP866, 0xAD, 0xAD, 0x2D},  // soft hyphen
    {CP1251, CP866, 0xB7, 0xB7, 0xF9},  // middle dot
    {KOI8R, CP1251, 0x95, 0x95, 0x95},  // bullet operator as bullet
    // KOI8-R's box drawing does not reach code page 866; a few signs do.
    {KOI8R, CP866, 0x80, 0xBF, 0x3F},
    {KOI8R, CP866, 0x94, 0x94, 0xFE},
    {KOI8R, CP866, 0x9A, 0x9A, 0x20},
    {KOI8R, CP866, 0x9C, 0x9C, 0xF8},
    {KOI8R, CP866, 0x9E, 0x9E, 0xF9},
    {KOI8R, CP866, 0xA3, 0xA3, 0xF1},
    {KOI8R, CP866, 0xB3, 0xB3, 0xF0},
    {CP866, CP1251, 0xF9, 0xF9, 0xB7},
    {CP866, CP1251, 0xFA, 0xFA, 0x3F},
    {CP866, CP1251, 0xFF, 0xFF, 0x3F},
    {CP866, KOI8R, 0xB0, 0xDF, 0x94},  // box drawing and shades
    {CP866, KOI8R, 0xF9, 0xF9, 0x9E},
    {CP866, KOI8R, 0xFA, 0xFB, 0x94},
    {CP866, KOI8R, 0xFF, 0xFF, 0x94},
    {CP866, ISO8859, 0xFF, 0xFF, 0x3F},
    {ISO8859, CP866, 0xA0, 0xA0, 0x20},
    {ISO8859, CP866, 0xAD, 0xAD, 0x2D},
};

constexpr TTranslationTable MakeTable(int source, int target) {
  TTranslationTable table{};
  for (int b = 0; b < 0x80; ++b) table[b] = static_cast<unsigned char>(b);
  for (int b = 0x80; b < 0x100; ++b) {
    const char16_t ch = HighHalf(source)[b - 0x80];
    // An unassigned source byte goes straight to the filler, without a search for its marker in
    // the target page.
    const auto byte = ch == codepages::kUnassigned ? std::nullopt : Reverse(target).Find(ch);
    table[b] = byte ? *byte : Filler(target);
  }
  for (const TTableException& e : kExceptions) {
    if (static_cast<int>(e.source) != source || static_cast<int>(e.target) != target) continue;
    for (int b = e.first; b <= e.last; ++b) table[b] = e.value;
  }
  return table;
}

using TAllTables = std::array<std::array<TTranslationTable, kPages>, kPages>;

// Entries for equal pages stay all zero and would wipe out any text; SelectTable returns nullptr
// for them instead.
constexpr TAllTables MakeTables() {
  TAllTables tables{};
  for (int s = 0; s < kPages; ++s) {
    for (int t = 0; t < kPages; ++t) {
      if (s != t) tables[s][t] = MakeTable(s, t);
    }
  }
  return tables;
}

constexpr TAllTables kTables = MakeTables();

}  // namespace

ECodePageError::ECodePageError() : std::runtime_error("Found error in codepage settings") {}

void TCyrCoder::LoadText(std::string_view text) {
  // The extra byte guarantees a closing zero. "ab", a zero byte and "cd" give six bytes: a, b and
  // four zeros, since only the part before the first zero is copied.
  buffer_.assign(text.size() + 1, 0);
  const std::size_t zero = std::min(text.find('\0'), text.size());
  std::copy_n(text.begin(), zero, buffer_.begin());
  if (autoConvert_) Convert();
}

void TCyrCoder::Convert() {
  if (buffer_.empty()) return;
  const TTranslationTable* table = SelectTable();
  if (table == nullptr) throw ECodePageError();
  // The padding and the closing zero pass through too, and stay zero because the tables map ASCII
  // bytes to themselves.
  for (unsigned char& b : buffer_) b = (*table)[b];
}

// The pointer leads into constant tables, not into the coder, so it stays valid after the coder is
// gone or its pages change.
const TTranslationTable* TCyrCoder::SelectTable() const {
  if (source_ == target_) return nullptr;
  return &kTables[static_cast<int>(source_)][static_cast<int>(target_)];
}

void TCyrCoder::ReadText(std::string& text) const {
  if (buffer_.empty()) {
    text.clear();
    return;
  }
  const auto* begin = reinterpret_cast<const char*>(buffer_.data());
  // The closing zero that LoadText adds keeps strlen inside the buffer.
  text.assign(begin, std::strlen(begin));
}

}  // namespace kelvor
