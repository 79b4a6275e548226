#include <gtest/gtest.h>

#include "Cp1251.h"
#include "IconvOracle.h"

namespace kelvor::test {
namespace {

std::string Utf32Le(char32_t ch) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((ch >> (8 * k)) & 0xFF);
  return out;
}

TEST(Cp1251Mapping, EveryByteAgreesWithIconv) {
  const TIconv toUtf8("UTF-8", "CP1251");
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const auto expected = toUtf8.Convert(byte);
    SCOPED_TRACE(b);
    // The one byte without a character shows as the replacement character.
    EXPECT_EQ(Cp1251ToUtf8(byte), expected.value_or("\xEF\xBF\xBD"));
    if (expected) {
      EXPECT_EQ(Utf8ToCp1251(*expected), byte);
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(Cp1251ToUnicode(0x98)), 0xFFFDu);
}

TEST(Cp1251Mapping, EveryCharacterOfTheBmpAgreesWithIconv) {
  const TIconv toCp1251("CP1251", "UTF-32LE");
  for (char32_t ch = 0; ch < 0x10000; ++ch) {
    if (ch >= 0xD800 && ch <= 0xDFFF) continue;
    const auto expected = toCp1251.Convert(Utf32Le(ch));
    const auto actual = UnicodeToCp1251(ch);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << std::hex << static_cast<uint32_t>(ch);
    if (actual) {
      ASSERT_EQ(static_cast<char>(*actual), (*expected)[0])
          << std::hex << static_cast<uint32_t>(ch);
    }
  }
  EXPECT_FALSE(UnicodeToCp1251(0x1F600).has_value());
}

struct TUtf8Case {
  const char* name;
  std::string utf8;
  std::string cp1251;
  bool valid;
};

class Utf8ToCp1251Cases : public ::testing::TestWithParam<TUtf8Case> {};

TEST_P(Utf8ToCp1251Cases, ConvertsAndValidates) {
  const TUtf8Case& c = GetParam();
  EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251);
  EXPECT_EQ(IsValidUtf8(c.utf8), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8ToCp1251Cases,
    ::testing::Values(
        TUtf8Case{"Empty", "", "", true}, TUtf8Case{"Ascii", "Subject: 42", "Subject: 42", true},
        TUtf8Case{"Bulgarian", "Привет", "\xCF\xF0\xE8\xE2\xE5\xF2", true},
        TUtf8Case{"EuroAndNumeroSign", "€ №", "\x88 \xB9", true},
        TUtf8Case{"MissingCharacterBecomesQuestionMark", "café", "caf?", true},
        TUtf8Case{"FourByteCharacterIsOneQuestionMark", "a\xF0\x9F\x98\x80z", "a?z", true},
        TUtf8Case{"LoneContinuationByte", "a\x80z", "a?z", false},
        TUtf8Case{"RunOfContinuationBytesIsOneQuestionMark", "a\x80\xBF\x80z", "a?z", false},
        TUtf8Case{"TruncatedSequenceBeforeAscii", "a\xE2\x82z", "a?z", false},
        TUtf8Case{"TruncatedSequenceAtEnd", "\xD0\x9F\xD1", "\xCF?", false},
        TUtf8Case{"BrokenLeadFollowedByGoodCharacter", "\xD0\xD0\x9F", "?\xCF", false},
        TUtf8Case{"TwoSeparateRuns",
                  "\xFF\xFE"
                  "a\xC0\x80",
                  "?a?", false},
        TUtf8Case{"OverlongSlash", "\xC0\xAF", "?", false},
        TUtf8Case{"OverlongThreeByte", "\xE0\x80\xAF", "?", false},
        TUtf8Case{"Surrogate", "\xED\xA0\x80", "?", false},
        TUtf8Case{"AboveUnicode", "\xF4\x90\x80\x80", "?", false},
        TUtf8Case{"LargestCharacter", "\xF4\x8F\xBF\xBF", "?", true},
        TUtf8Case{"MalformedRunThenMissingCharacter", "\xF0\x9F\x98\xF0\x9F\x98\x80", "??", false}),
    [](const auto& info) { return info.param.name; });

TEST(W1251, GivesTheBytesOfTheSystemsTexts) {
  EXPECT_EQ(W1251("Грешка"), "\xC3\xF0\xE5\xF8\xEA\xE0");
  EXPECT_EQ(Cp1251ToUtf8(W1251("Маркирай всички")), "Маркирай всички");
}

}  // namespace
}  // namespace kelvor::test
