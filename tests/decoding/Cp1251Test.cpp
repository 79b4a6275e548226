/*
 * Checks the conversions between CP1251, Unicode and UTF-8 in two ways. Iconv serves as the
 * reference for well-formed input, over all 256 bytes and the characters of the basic plane. A
 * table of short texts then fixes what iconv is not asked about here: how many question marks
 * broken or missing characters give, and which input counts as valid UTF-8. The last test covers
 * the helper that turns literals of the program's texts into CP1251 bytes.
 */
#include <gtest/gtest.h>

#include "Cp1251.h"
#include "IconvOracle.h"

namespace kelvor::test {
namespace {

// Writes the lowest byte first and no byte order mark: 0x20AC becomes AC 20 00 00.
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
    // The byte without a character has no way back, so the return trip is checked only where iconv
    // gave a result.
    if (expected) {
      EXPECT_EQ(Utf8ToCp1251(*expected), byte);
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(Cp1251ToUnicode(0x98)), 0xFFFDu);
}

TEST(Cp1251Mapping, EveryCharacterOfTheBmpAgreesWithIconv) {
  const TIconv toCp1251("CP1251", "UTF-32LE");
  for (char32_t ch = 0; ch < 0x10000; ++ch) {
    // Surrogates are not characters and have no valid UTF-32 form, so 63488 of the 65536 values
    // are compared.
    if (ch >= 0xD800 && ch <= 0xDFFF) continue;
    const auto expected = toCp1251.Convert(Utf32Le(ch));
    const auto actual = UnicodeToCp1251(ch);
    // An assertion, not an expectation: it stops at the first difference instead of printing
    // thousands, and it guards the reads of both values below.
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
  // Independent of the question marks: "café" is valid UTF-8 although é has no place in CP1251.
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
        TUtf8Case{.name = "Empty", .utf8 = "", .cp1251 = "", .valid = true},
        TUtf8Case{.name = "Ascii", .utf8 = "Subject: 42", .cp1251 = "Subject: 42", .valid = true},
        TUtf8Case{.name = "Bulgarian",
                  .utf8 = "Привет",
                  .cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2",
                  .valid = true},
        TUtf8Case{.name = "EuroAndNumeroSign", .utf8 = "€ №", .cp1251 = "\x88 \xB9", .valid = true},
        TUtf8Case{.name = "MissingCharacterBecomesQuestionMark",
                  .utf8 = "café",
                  .cp1251 = "caf?",
                  .valid = true},
        TUtf8Case{.name = "FourByteCharacterIsOneQuestionMark",
                  .utf8 = "a\xF0\x9F\x98\x80z",
                  .cp1251 = "a?z",
                  .valid = true},
        TUtf8Case{
            .name = "LoneContinuationByte", .utf8 = "a\x80z", .cp1251 = "a?z", .valid = false},
        TUtf8Case{.name = "RunOfContinuationBytesIsOneQuestionMark",
                  .utf8 = "a\x80\xBF\x80z",
                  .cp1251 = "a?z",
                  .valid = false},
        TUtf8Case{.name = "TruncatedSequenceBeforeAscii",
                  .utf8 = "a\xE2\x82z",
                  .cp1251 = "a?z",
                  .valid = false},
        TUtf8Case{.name = "TruncatedSequenceAtEnd",
                  .utf8 = "\xD0\x9F\xD1",
                  .cp1251 = "\xCF?",
                  .valid = false},
        TUtf8Case{.name = "BrokenLeadFollowedByGoodCharacter",
                  .utf8 = "\xD0\xD0\x9F",
                  .cp1251 = "?\xCF",
                  .valid = false},
        TUtf8Case{.name = "TwoSeparateRuns",
                  .utf8 = "\xFF\xFE"
                          "a\xC0\x80",
                  .cp1251 = "?a?",
                  .valid = false},
        TUtf8Case{.name = "OverlongSlash", .utf8 = "\xC0\xAF", .cp1251 = "?", .valid = false},
        TUtf8Case{
            .name = "OverlongThreeByte", .utf8 = "\xE0\x80\xAF", .cp1251 = "?", .valid = false},
        TUtf8Case{.name = "Surrogate", .utf8 = "\xED\xA0\x80", .cp1251 = "?", .valid = false},
        TUtf8Case{
            .name = "AboveUnicode", .utf8 = "\xF4\x90\x80\x80", .cp1251 = "?", .valid = false},
        TUtf8Case{
            .name = "LargestCharacter", .utf8 = "\xF4\x8F\xBF\xBF", .cp1251 = "?", .valid = true},
        TUtf8Case{.name = "MalformedRunThenMissingCharacter",
                  .utf8 = "\xF0\x9F\x98\xF0\x9F\x98\x80",
                  .cp1251 = "??",
                  .valid = false}),
    [](const auto& info) { return info.param.name; });

TEST(W1251, GivesTheBytesOfTheSystemsTexts) {
  // Six Cyrillic letters take twelve bytes in UTF-8 and must come out as six.
  EXPECT_EQ(W1251("Грешка"), "\xC3\xF0\xE5\xF8\xEA\xE0");
  EXPECT_EQ(Cp1251ToUtf8(W1251("Маркирай всички")), "Маркирай всички");
}

}  // namespace
}  // namespace kelvor::test
