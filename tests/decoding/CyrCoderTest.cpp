/*
 * Checks TCyrCoder, which converts text between four Cyrillic code pages, in two ways. A
 * parameterized test takes the translation table for each ordered pair of different pages and
 * compares its 256 entries with what iconv gives, apart from the bytes listed in KnownExceptions.
 * The plain tests then go through the whole sequence of setting pages, loading, converting and
 * reading back, with equal pages, empty text and automatic conversion as the edge cases.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "CyrCoder.h"
#include "IconvOracle.h"

namespace kelvor::test {
namespace {

using enum TCodePage;

// These spellings reach iconv_open through TIconv, so they keep the hyphens that glibc knows the
// charsets by.
const char* IconvName(TCodePage page) {
  switch (page) {
    case CP1251:
      return "CP1251";
    case KOI8R:
      return "KOI8-R";
    case CP866:
      return "CP866";
    case ISO8859:
      return "ISO-8859-5";
  }
  return "";
}

// GoogleTest does not accept hyphens in parameterized test names, hence a second set of spellings
// beside IconvName.
const char* Name(TCodePage page) {
  switch (page) {
    case CP1251:
      return "CP1251";
    case KOI8R:
      return "KOI8R";
    case CP866:
      return "CP866";
    case ISO8859:
      return "ISO8859";
  }
  return "";
}

// A fresh coder for each call keeps pages and text from leaking between checks. Convert is called
// explicitly because automatic conversion is off at the start.
std::string Convert(TCodePage source, TCodePage target, std::string_view text) {
  TCyrCoder coder;
  coder.SetSource(source);
  coder.SetTarget(target);
  coder.LoadText(text);
  coder.Convert();
  std::string out;
  coder.ReadText(out);
  return out;
}

// The bytes where the converter has always given something else than the
// same character (or the filler), byte -> byte.
using TExceptions = std::map<unsigned char, unsigned char>;

// The pair is ordered, so each direction has its own list. An empty map, the result for pairs not
// named here, means the table has to agree with iconv on every byte.
TExceptions KnownExceptions(TCodePage source, TCodePage target) {
  const auto pair = std::make_pair(source, target);
  if (pair == std::make_pair(CP1251, KOI8R)) return {{0x95, 0x95}};
  if (pair == std::make_pair(CP1251, CP866)) return {{0xA0, 0x20}, {0xAD, 0x2D}, {0xB7, 0xF9}};
  if (pair == std::make_pair(KOI8R, CP1251)) return {{0x95, 0x95}};
  if (pair == std::make_pair(KOI8R, CP866)) {
    TExceptions e;
    // The whole range gets "?" first and the six assignments below then overwrite single bytes, so
    // the order matters. KOI8-R 0x80, a box-drawing line, stays "?" although CP866 has that line
    // at 0xC4.
    for (int b = 0x80; b <= 0xBF; ++b) e[static_cast<unsigned char>(b)] = '?';
    e[0x94] = 0xFE;
    e[0x9A] = 0x20;
    e[0x9C] = 0xF8;
    e[0x9E] = 0xF9;
    e[0xA3] = 0xF1;
    e[0xB3] = 0xF0;
    return e;
  }
  if (pair == std::make_pair(CP866, CP1251)) return {{0xF9, 0xB7}, {0xFA, '?'}, {0xFF, '?'}};
  if (pair == std::make_pair(CP866, KOI8R)) {
    TExceptions e;
    // 0x94 is the filler for KOI8-R, so the box-drawing block of CP866 is expected to collapse
    // into one byte, where iconv would find separate equivalents.
    for (int b = 0xB0; b <= 0xDF; ++b) e[static_cast<unsigned char>(b)] = 0x94;
    e[0xF9] = 0x9E;
    e[0xFA] = 0x94;
    e[0xFB] = 0x94;
    e[0xFF] = 0x94;
    return e;
  }
  if (pair == std::make_pair(CP866, ISO8859)) return {{0xFF, '?'}};
  if (pair == std::make_pair(ISO8859, CP866)) return {{0xA0, 0x20}, {0xAD, 0x2D}};
  return {};
}

class CyrCoderTables : public ::testing::TestWithParam<std::pair<TCodePage, TCodePage>> {};

TEST_P(CyrCoderTables, EveryByteIsTheSameCharacterOrTheFiller) {
  const auto [source, target] = GetParam();
  const TIconv oracle(IconvName(target), IconvName(source));
  // Must match what the tables hold for a character the target page lacks: 0x94 for KOI8-R and "?"
  // for the other three.
  const unsigned char filler = target == KOI8R ? 0x94 : '?';
  const TExceptions exceptions = KnownExceptions(source, target);

  TCyrCoder coder;
  coder.SetSource(source);
  coder.SetTarget(target);
  const TTranslationTable* table = coder.SelectTable();
  ASSERT_NE(table, nullptr);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto byte = static_cast<unsigned char>(b);
    // Listed bytes are settled before iconv is asked, as its answer would differ from the expected
    // one.
    if (const auto e = exceptions.find(byte); e != exceptions.end()) {
      EXPECT_EQ((*table)[b], e->second);
      continue;
    }
    const auto same = oracle.Convert(std::string(1, static_cast<char>(b)));
    // All four pages have one byte per character, so a successful conversion gives exactly one
    // byte; this also guards the index below. Windows-1251 0xCF becomes KOI8-R 0xF0, while the
    // euro sign 0x88 gives no result and so expects the filler.
    ASSERT_TRUE(!same || same->size() == 1);
    EXPECT_EQ((*table)[b], same ? static_cast<unsigned char>((*same)[0]) : filler);
  }
}

std::vector<std::pair<TCodePage, TCodePage>> AllPairs() {
  std::vector<std::pair<TCodePage, TCodePage>> pairs;
  for (TCodePage s : {CP1251, KOI8R, CP866, ISO8859}) {
    for (TCodePage t : {CP1251, KOI8R, CP866, ISO8859}) {
      // Equal pages are left out because SelectTable returns null for them, which the test above
      // would count as a failure. Twelve pairs remain.
      if (s != t) pairs.emplace_back(s, t);
    }
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(AllPairs, CyrCoderTables, ::testing::ValuesIn(AllPairs()),
                         [](const auto& info) {
                           return std::string(Name(info.param.first)) + "To" +
                                  Name(info.param.second);
                         });

TEST(CyrCoder, ConvertsKoi8WordsIntoWindows1251) {
  EXPECT_EQ(Convert(KOI8R, CP1251, "\xF0\xD2\xC9\xD7\xC5\xD4"), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(Convert(KOI8R, CP1251, "\xA3\xB3"), "\xB8\xA8");
  EXPECT_EQ(Convert(CP866, CP1251, "\x8F\xE0\xA8"), "\xCF\xF0\xE8");
  EXPECT_EQ(Convert(ISO8859, CP1251, "\xBF\xE0\xD8"), "\xCF\xF0\xE8");
}

// On the way out the first two characters both become the KOI8-R filler 0x94, which on the way
// back turns into "?". The third goes through 0xF0 and returns intact.
TEST(CyrCoder, RoundTripThroughKoi8LosesWhatKoi8Lacks) {
  // Ў (0xA1) and the euro sign (0x88) have no place in KOI8-R.
  EXPECT_EQ(Convert(KOI8R, CP1251, Convert(CP1251, KOI8R, "\xA1\x88\xCF")), "??\xCF");
}

TEST(CyrCoder, StartsAsDocumented) {
  const TCyrCoder coder;
  EXPECT_FALSE(coder.AutoConvert());
  EXPECT_EQ(coder.Source(), CP1251);
  EXPECT_EQ(coder.Target(), KOI8R);
  // The old content shows that ReadText replaces the string even when there is nothing to read.
  std::string text = "stale";
  coder.ReadText(text);
  EXPECT_EQ(text, "");
}

TEST(CyrCoder, ConvertBeforeAnyTextDoesNothingEvenWithEqualPages) {
  TCyrCoder coder;
  coder.SetTarget(CP1251);
  EXPECT_NO_THROW(coder.Convert());
  EXPECT_EQ(coder.SelectTable(), nullptr);
}

TEST(CyrCoder, LoadTextKeepsTheTextUpToItsFirstZeroByte) {
  TCyrCoder coder;
  std::string text;
  // The explicit length is needed: built from the literal alone, the view would already end at the
  // zero byte and the test would prove nothing.
  coder.LoadText(std::string_view("\xC0\xC1\0\xC2", 4));
  coder.ReadText(text);
  EXPECT_EQ(text, "\xC0\xC1");
  coder.LoadText("");
  coder.ReadText(text);
  EXPECT_EQ(text, "");
  coder.Convert();  // the one closing zero byte stays a zero byte
  coder.ReadText(text);
  EXPECT_EQ(text, "");
}

TEST(CyrCoder, EqualPagesRefuseToConvertAndLeaveTheText) {
  TCyrCoder coder;
  coder.SetTarget(CP1251);
  coder.LoadText("\xC0");
  EXPECT_THROW(coder.Convert(), ECodePageError);
  try {
    // This second call is only for the message. If nothing were thrown, the catch block would be
    // skipped silently, so the EXPECT_THROW above is what proves the refusal.
    coder.Convert();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Found error in codepage settings");
  }
  std::string text;
  coder.ReadText(text);
  EXPECT_EQ(text, "\xC0");

  coder.SetAutoConvert(true);
  // The new text is stored before the conversion is tried, so after the exception the coder holds
  // 0xC1 and not the earlier 0xC0.
  EXPECT_THROW(coder.LoadText("\xC1"), ECodePageError);
  coder.ReadText(text);
  EXPECT_EQ(text, "\xC1");
}

TEST(CyrCoder, ConvertsAgainOnEveryCallAndNotOnSettingPages) {
  TCyrCoder coder;
  coder.SetSource(KOI8R);
  coder.SetTarget(CP1251);
  coder.LoadText("\xF0");
  coder.SetSource(CP866);  // touches nothing loaded
  std::string text;
  coder.ReadText(text);
  EXPECT_EQ(text, "\xF0");
  coder.SetSource(KOI8R);
  coder.Convert();
  coder.ReadText(text);
  EXPECT_EQ(text, "\xCF");  // П
  coder.Convert();
  coder.ReadText(text);
  EXPECT_EQ(text, "\xEE");  // KOI8-R 0xCF is о, Windows-1251 0xEE
}

TEST(CyrCoder, AutoConvertConvertsOnLoad) {
  TCyrCoder coder;
  coder.SetAutoConvert(true);
  coder.LoadText("\xCF");
  std::string text;
  coder.ReadText(text);
  EXPECT_EQ(text, "\xF0");  // Windows-1251 П is KOI8-R 0xF0
}

}  // namespace
}  // namespace kelvor::test
