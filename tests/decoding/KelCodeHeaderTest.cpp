/*
 * Pins down mail header decoding with tables of raw values and the exact bytes expected.
 * DecodeEncodedWords only undoes the B and Q encodings and leaves the bytes in the charset of
 * their word, while DecodeHeaderText goes on to Windows-1251, so the two can give different
 * results for one value. Their cases share one row type, whose name field becomes the test name.
 * The remaining tests cover the helpers for Japanese text, searching, charset names and base64
 * digits.
 */
#include <gtest/gtest.h>

#include "KelCodeHeader.h"

namespace kelvor::test {
namespace {

using namespace std::string_literals;

// The name must be unique within its suite and made of letters and digits, as GoogleTest builds
// the test name from it. The values are std::string so that rows with the "s" suffix can hold zero
// bytes.
struct TDecodeCase {
  const char* name;
  std::string value;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would show the row as raw object bytes.
void PrintTo(const TDecodeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string RowName(const ::testing::TestParamInfo<TDecodeCase>& info) {
  return info.param.name;
}

class DecodeEncodedWordsCases : public ::testing::TestWithParam<TDecodeCase> {};

// The charset label does not change the result here: 0xBF from an ISO-8859-5 word stays 0xBF
// instead of becoming the Windows-1251 letter 0xCF.
TEST_P(DecodeEncodedWordsCases, GivesTheDecodedBytes) {
  EXPECT_EQ(DecodeEncodedWords(GetParam().value), GetParam().expected);
}

// In the unpadded "QUJDR" four digits give "ABC" and the fifth holds only six bits, too few for a
// byte, so it is dropped. In "QQ==QUI=" the padding closes the first group, and decoding starts
// afresh to give "A" and then "AB". A word that is not closed, has a blank inside or names an
// encoding other than B or Q stays as plain text. The backslash in "?\?=" keeps those characters
// from forming a trigraph.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeEncodedWordsCases,
    ::testing::Values(
        TDecodeCase{"PlainTextUnchanged", "Re: offer  ", "Re: offer  "},
        TDecodeCase{"ZeroBytesRemovedEvenWithoutWords", "a\0b\0"s, "ab"},
        TDecodeCase{"AnyCharsetIsDecoded", "=?US-ASCII?Q?a?= =?x-unknown?B?QUI=?=", "aAB"},
        TDecodeCase{"QUnderscoreIsSpace", "=?ISO-8859-1?Q?a_b?=", "a b"},
        TDecodeCase{"QEscapes", "=?ISO-8859-1?Q?=41=3D=c0?=", "A=\xC0"},
        TDecodeCase{"QEscapeOfZeroLeavesNothing", "=?ISO-8859-1?Q?a=00b?=", "ab"},
        TDecodeCase{"QEqualsRightBeforeTheEnd", "=?ISO-8859-1?Q?a=?=", "a="},
        TDecodeCase{"QEqualsOneBeforeTheEnd", "=?ISO-8859-1?Q?=4?=", "=4"},
        TDecodeCase{"QEmptyTextLeavesNothing", "x=?ISO-8859-1?Q?\?=y", "xy"},
        TDecodeCase{"LowerCaseQ", "=?iso-8859-1?q?=41_?=", "A "},
        // A bad escape keeps its "=" instead of failing the whole mail.
        TDecodeCase{"QBadEscapeKeepsTheEquals", "=?ISO-8859-1?Q?=_=41?=", "= A"},
        TDecodeCase{"QBadEscapeOneHexDigit", "=?windows-1251?Q?=4G=CF?=", "=4G\xCF"},
        TDecodeCase{"BPadded", "=?ISO-8859-1?B?QQ==?=", "A"},
        TDecodeCase{"BUnpadded", "=?ISO-8859-1?B?QUI?=", "AB"},
        TDecodeCase{"BLeftoverBitsAreNoByte", "=?ISO-8859-1?B?QUJDR?=", "ABC"},
        // Some senders join base64 texts, padding and all, in one word.
        TDecodeCase{"BPaddingEndsAGroup", "=?ISO-8859-1?B?QQ==QUI=?=", "AAB"},
        TDecodeCase{"BOutsideTheAlphabetSkipped", "=?ISO-8859-1?B?Q!UI?=", "AB"},
        TDecodeCase{"OtherEncodingIsNoWord", "=?ISO-8859-1?X?QUI?=", "=?ISO-8859-1?X?QUI?="},
        TDecodeCase{"EncodingOmittedIsNoWord", "=?ISO-8859-1??QUI?=", "=?ISO-8859-1??QUI?="},
        TDecodeCase{"AdjacentWords",
                    "=?windows-1251?B?z/A=?==?windows-1251?B?6OI=?=", "\xCF\xF0\xE8\xE2"},
        TDecodeCase{"BlanksBetweenWordsDropped",
                    "=?windows-1251?Q?=CF?= \t =?ISO-8859-5?Q?=BF?=", "\xCF\xBF"},
        TDecodeCase{"BlanksBetweenWordAndTextStay", "a =?ISO-8859-5?Q?=BF?= b", "a \xBF b"},
        TDecodeCase{"UnclosedWordStays", "=?WINDOWS-1251?Q?abc", "=?WINDOWS-1251?Q?abc"},
        TDecodeCase{"UnclosedWordAfterAGoodOne", "=?ISO?Q?x?= =?WINDOWS-1251?Q?a",
                    "x =?WINDOWS-1251?Q?a"},
        TDecodeCase{"PrefixAlone", "=?ISO", "=?ISO"},
        TDecodeCase{"NoClose", "=?ISO-8859-1?Q?abc", "=?ISO-8859-1?Q?abc"},
        TDecodeCase{"BlankInsideEndsTheWord", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        TDecodeCase{"GluedToText", "x=?UTF-8?Q?a?=y", "xay"},
        TDecodeCase{"DecodedBytesAreNotDecodedAgain",
                    "=?ISO?Q?=3D=3FISO=3FQ=3Fb=3F=3D?=", "=?ISO?Q?b?="},
        TDecodeCase{"LanguageSuffix", "=?UTF-8*bg?Q?a?=", "a"}),
    RowName);

// A separate fixture over the same row type, because a suite instantiated on
// DecodeEncodedWordsCases would run these rows through the other function as well.
class DecodeHeaderTextCases : public ::testing::TestWithParam<TDecodeCase> {};

// Expected values are Windows-1251 bytes whatever charset the word names, with "?" for characters
// that page lacks.
TEST_P(DecodeHeaderTextCases, GivesWindows1251Text) {
  EXPECT_EQ(DecodeHeaderText(GetParam().value), GetParam().expected);
}

// Neighbouring words of one charset are joined before conversion: 0xD0 and 0x9F from two UTF-8
// words make one letter, 0xCF. A word in an unknown charset stays as written, and so does the
// blank beside it. Text outside words is converted when it is valid UTF-8 and otherwise kept byte
// for byte. In the Latin-1 row 0x80 is the euro sign of Windows-1252 and becomes 0x88, while the c
// with cedilla has no place and becomes "?". A value without words keeps even its zero byte, which
// DecodeEncodedWords would remove.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeHeaderTextCases,
    ::testing::Values(
        TDecodeCase{"PlainValueByteForByte", "  two  spaces \0 "s, "  two  spaces \0 "s},
        TDecodeCase{"SpacesAroundWordsStay", "  =?ISO-8859-1?Q?a?=  b  ", "  a  b  "},
        TDecodeCase{"SpaceBetweenEncodedWordsDropped",
                    "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
        TDecodeCase{"EncodedSpaceStays", "=?ISO-8859-1?Q?a_?= =?ISO-8859-1?Q?b?=", "a b"},
        TDecodeCase{"Windows1251", "=?windows-1251?B?0uXx8g==?=", "\xD2\xE5\xF1\xF2"},
        TDecodeCase{"Windows1251UnassignedByte", "=?windows-1251?Q?a=98b?=", "a?b"},
        TDecodeCase{"Koi8", "=?KOI8-R?B?8NLJ18XU?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        TDecodeCase{"Koi8Q", "=?koi8-r?Q?=FA=C4=D2=C1=D7=C5=CA?=", "\xC7\xE4\xF0\xE0\xE2\xE5\xE9"},
        TDecodeCase{"Koi8uUkrainianLetters",
                    "=?koi8-u?Q?=A4=A6=A7=AD=B4=B6=B7=BD?=", "\xBA\xB3\xBF\xB4\xAA\xB2\xAF\xA5"},
        TDecodeCase{"Iso88595", "=?ISO-8859-5?Q?=BF=E0=D8?=", "\xCF\xF0\xE8"},
        TDecodeCase{"Cp866", "=?ibm866?Q?=8F=E0=A8?=", "\xCF\xF0\xE8"},
        TDecodeCase{"Utf8", "=?UTF-8?B?0J/RgNC40LLQtdGC?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        TDecodeCase{"Utf8MissingCharacter", "=?UTF-8?Q?caf=C3=A9?=", "caf?"},
        // A broken sequence costs one "?", not the whole word.
        TDecodeCase{"Utf8MalformedKeepsTheRest", "=?UTF-8?Q?a=FF=FEb=D0?=", "a?b?"},
        TDecodeCase{"Utf8CharacterCutBetweenWords", "=?UTF-8?Q?=D0?= =?utf-8?Q?=9F?=", "\xCF"},
        TDecodeCase{"Utf8CharacterCutBetweenGluedWords", "=?UTF-8?Q?=D0?==?utf-8?Q?=9F?=", "\xCF"},
        TDecodeCase{"TwoCharsetsConvertedEach", "=?UTF-8?Q?=D0=9F?==?KOI8-R?Q?=F0?=", "\xCF\xCF"},
        TDecodeCase{"UsAsciiIsWindows1252", "=?us-ascii?Q?=93Hi=94?=", "\x93Hi\x94"},
        TDecodeCase{"Latin1IsWindows1252", "=?ISO-8859-1?Q?=80_Fran=E7ois?=", "\x88 Fran?ois"},
        TDecodeCase{"OtherCharsetThroughIconv", "=?ISO-8859-2?Q?=A9koda?=", "?koda"},
        TDecodeCase{"JapaneseBecomesQuestionMarks", "=?ISO-2022-JP?B?GyRCMCEbKEI=?=", "?"},
        TDecodeCase{"UnknownCharsetKeepsTheWord",
                    "=?x-unknown?Q?a?= =?x-unknown?Q?b?=", "=?x-unknown?Q?a?= =?x-unknown?Q?b?="},
        TDecodeCase{"UnknownNextToKnownKeepsTheBlank",
                    "=?x-unknown?Q?a?= =?UTF-8?Q?b?=", "=?x-unknown?Q?a?= b"},
        TDecodeCase{"ZeroByteOfAWordDropped", "=?UTF-8?Q?a=00b?=", "ab"},
        TDecodeCase{"RawUtf8", "\xD0\x9E\xD1\x82\xD1\x87\xD0\xB5\xD1\x82", "\xCE\xF2\xF7\xE5\xF2"},
        TDecodeCase{"RawUtf8BesideAWord", "\xD0\x9E: =?UTF-8?Q?=D0=9F?=", "\xCE: \xCF"},
        TDecodeCase{"RawWindows1251Stays",
                    "\xCE\xF2\xF7\xE5\xF2 =?UTF-8?Q?=D0=9F?=", "\xCE\xF2\xF7\xE5\xF2 \xCF"},
        TDecodeCase{"TabsBetweenWordsDropped", "=?ISO-8859-1?Q?a?=\t=?ISO-8859-1?Q?b?=", "ab"},
        TDecodeCase{"BadQEscapeStillDecodes", "=?windows-1251?Q?=_=41?=", "= A"}),
    RowName);

// ESC $ B starts two-byte text and ESC ( B ends it. Two rows of input bytes share one lead byte,
// so 0x30 0x21 becomes 0x88 0x9F: the lead is (0x30 + 1) / 2 + 0x70, and an even row adds 0x7E to
// the second byte. Odd rows add 0x1F, or 0x20 from 0x60 up, to skip 0x7F: 0x25 0x46 gives 0x83
// 0x65. From row 0x5F on the lead is offset by 0xB0 instead, which takes 0x60 to 0xE0.
TEST(JisToShiftJis, TurnsTwoByteTextIntoShiftJis) {
  const struct {
    std::string jis;
    std::string sjis;
  } cases[] = {
      {"\x1B$B\x30\x21\x1B(B", "\x88\x9F"},
      {"\x1B$B\x25\x46\x1B(Bok", "\x83\x65ok"},
      {"a\x1B(Jb", "ab"},                                    // other escapes only vanish
      {"\x1B$B\x30\x21\x1B(J\x30\x21", "\x88\x9F\x88\x9F"},  // ESC ( J does not end pairs
      {"a\x1B", "a"},
      {"a\x1B$", "a$"},
      {"\x1B$B\x30", ""},  // a lone last byte of a pair
      {"\x1B$B\0\x21"s, "\x70\x9F"},
      {"\x1B$B\x60\x60\x61\x70\x61\x21", "\xE0\xDE\xE1\x90\xE1\x40"},
  };
  for (const auto& c : cases) EXPECT_EQ(JisToShiftJis(c.jis), c.sjis) << c.jis;
}

// Positions count from 1 and 0 means not found, so starts 0 and 1 both search the whole text. In
// "abcb" a start of 3 or 4 finds the second "b" at 4, and a start past the end finds nothing. An
// empty pattern is never found. Ignoring case covers Windows-1251 letters too: 0xE0 matches 0xC0,
// and 0xB8 matches 0xA8, a pair that lies outside the main alphabet block.
TEST(PosFrom, FindsFromTheStartPosition) {
  const struct {
    std::string pattern;
    std::string text;
    int32_t start;
    bool ignoreCase;
    int32_t expected;
  } cases[] = {
      {.pattern = "b", .text = "abcb", .start = 0, .ignoreCase = false, .expected = 2},
      {.pattern = "b", .text = "abcb", .start = 1, .ignoreCase = false, .expected = 2},
      {.pattern = "b", .text = "abcb", .start = 3, .ignoreCase = false, .expected = 4},
      {.pattern = "b", .text = "abcb", .start = 4, .ignoreCase = false, .expected = 4},
      {.pattern = "b", .text = "abcb", .start = 5, .ignoreCase = false, .expected = 0},
      {.pattern = "b", .text = "abcb", .start = 99, .ignoreCase = false, .expected = 0},
      {.pattern = "", .text = "abcb", .start = 0, .ignoreCase = false, .expected = 0},
      {.pattern = "x", .text = "abcb", .start = 0, .ignoreCase = false, .expected = 0},
      {.pattern = "B", .text = "abcb", .start = 0, .ignoreCase = false, .expected = 0},
      {.pattern = "B", .text = "abcb", .start = 3, .ignoreCase = true, .expected = 4},
      {.pattern = "\xE0", .text = "\xC0", .start = 0, .ignoreCase = true, .expected = 1},
      {.pattern = "\xB8", .text = "x\xA8", .start = 0, .ignoreCase = true, .expected = 2},
      {.pattern = "?=", .text = "=?a?b?=", .start = 0, .ignoreCase = false, .expected = 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosFrom(c.pattern, c.text, c.start, c.ignoreCase), c.expected)
        << c.pattern << " in " << c.text << " from " << c.start;
  }
}

// Only the first word counts, and its label comes back in canonical form: upper case, aliases
// resolved and the language suffix cut off. Text without a complete word, such as "=?ISO", gives
// an empty name.
TEST(DetectCharset, NamesTheCharsetOfTheFirstWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", ""},
      {"=?ISO", ""},
      {"=?utf-8?q?a?=", "UTF-8"},
      {"x =?Windows-1251?Q?a?= =?utf-8?Q?b?=", "WINDOWS-1251"},
      {"=?CP1251?Q?a?=", "WINDOWS-1251"},
      {"=?koi8-r*bg?Q?a?=", "KOI8-R"},
      {"=?gb2312?B?QUI=?=", "GB2312"},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(DetectCharset(text), family) << text;
}

// Zero is both the index of "A" and the answer for characters outside the alphabet, so a caller
// cannot tell the two apart by the result. LiteralDecodeEncodedWords builds on this: the padding
// in "QQ==" counts as zero bits, giving 0x41 and two zero bytes that it drops at the end.
TEST(Base64Index, IndexesTheAlphabetAndZeroElsewhere) {
  const std::pair<char, int> cases[] = {{'A', 0},  {'Z', 25}, {'a', 26}, {'z', 51},
                                        {'0', 52}, {'9', 61}, {'+', 62}, {'/', 63},
                                        {'=', 0},  {' ', 0},  {'?', 0},  {'\xC0', 0}};
  for (const auto& [c, index] : cases) EXPECT_EQ(Base64Index(c), index) << c;
}

}  // namespace
}  // namespace kelvor::test
