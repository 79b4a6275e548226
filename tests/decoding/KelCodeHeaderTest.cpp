#include <gtest/gtest.h>

#include <random>

#include "KelCodeHeader.h"
#include "LiteralDecoder.h"

namespace kelvor::test {
namespace {

using namespace std::string_literals;

struct TDecodeCase {
  const char* name;
  std::string value;
  std::string expected;
};

void PrintTo(const TDecodeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string RowName(const ::testing::TestParamInfo<TDecodeCase>& info) {
  return info.param.name;
}

class DecodeEncodedWordsCases : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(DecodeEncodedWordsCases, GivesTheDecodedBytes) {
  EXPECT_EQ(DecodeEncodedWords(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeEncodedWordsCases,
    ::testing::Values(
        TDecodeCase{"PlainTextUnchanged", "Re: offer  ", "Re: offer  "},
        TDecodeCase{"ZeroBytesRemovedEvenWithoutWords", "a\0b\0"s, "ab"},
        TDecodeCase{"UnrecognisedCharsetStays", "=?US-ASCII?Q?a?=", "=?US-ASCII?Q?a?="},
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
        TDecodeCase{"BOneCharacterTooMany", "=?ISO-8859-1?B?QUJDR?=", "ABC"},
        TDecodeCase{"BOutsideTheAlphabetCountsAsZero", "=?ISO-8859-1?B?Q U?=", "@\x05"},
        TDecodeCase{"AnyOtherEncodingIsB", "=?ISO-8859-1?X?QUI?=", "AB"},
        TDecodeCase{"EncodingOmittedIsB", "=?ISO-8859-1??QUI?=", "AB"},
        TDecodeCase{"AdjacentWindowsWords",
                    "=?windows-1251?B?z/A=?==?windows-1251?B?6OI=?=", "\xCF\xF0\xE8\xE2"},
        TDecodeCase{"WindowsThenIso", "=?windows-1251?Q?=CF?= =?ISO-8859-5?Q?=BF?=", "\xCF \xBF"},
        TDecodeCase{"UnclosedWindowsStays", "=?WINDOWS-1251?Q?abc", "=?WINDOWS-1251?Q?abc"},
        TDecodeCase{"UnclosedWindowsAfterAGoodOne", "=?ISO?Q?x?= =?WINDOWS-1251?Q?a",
                    "x =?WINDOWS-1251?Q?a"},
        TDecodeCase{"PrefixAlone", "=?ISO", "=?ISO"},
        TDecodeCase{"NoSecondQuestionMark", "=?ISO-8859-1?Q", "=?ISO-8859-1?Q"},
        TDecodeCase{"NoClose", "=?ISO-8859-1?Q?abc", "=?ISO-8859-1?Q?abc"},
        TDecodeCase{"CloseMustFollowTheSecondQuestionMark", "=?ISO?Q?=", "=?ISO?Q?="},
        TDecodeCase{"SecondUtf8WordStays", "=?UTF-8?Q?a?==?UTF-8?Q?b?=", "a=?UTF-8?Q?b?="},
        TDecodeCase{"Utf8RankedAboveKoi8", "=?KOI8-R?Q?a?= =?UTF-8?Q?b?=", "=?KOI8-R?Q?a?= b"},
        TDecodeCase{"IsoInsideAWindowsWordGoesFirst",
                    "=?windows-1251?Q?a=?ISO-8859-1?Q?b?=", "=?windows-1251?Q?ab"},
        TDecodeCase{"WindowsWordDecodingIntoAPrefixLeavesIt",
                    "=?windows-1251?Q?=3D?ISO?= =?ISO-8859-1?Q?b?=", "=?ISO b"},
        // The walk goes on one byte behind a replaced word: an ISO word right
        // behind a word that decoded to nothing is not looked at.
        TDecodeCase{"IsoWordBehindAnEmptyOneStays", "=?ISO?Q?\?==?ISO?Q?b?=", "=?ISO?Q?b?="},
        TDecodeCase{"DecodedBytesAreDecodedAgain", "=?ISO?Q?a=3D?ISO?Q?b=3F=3D?=", "ab"},
        TDecodeCase{"Jis", "=?ISO-2022-JP?B?GyRCMCEbKEI=?=", "\x88\x9F"},
        TDecodeCase{"JisNameWithoutRegardToCase", "=?iso-2022-jp?Q?=1B$B%F=1B(B?=", "\x83\x65"}),
    RowName);

class DecodeHeaderTextCases : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(DecodeHeaderTextCases, GivesWindows1251Text) {
  EXPECT_EQ(DecodeHeaderText(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeHeaderTextCases,
    ::testing::Values(
        TDecodeCase{"PlainValueByteForByte", "  two  spaces \0 "s, "  two  spaces \0 "s},
        TDecodeCase{"SpacesAroundWords", "  =?ISO-8859-1?Q?a?=  b  ", "a  b "},
        TDecodeCase{"SingleTrailingSpaceVanishes", "=?ISO-8859-1?Q?a?= ", "a"},
        TDecodeCase{"SpaceBetweenEncodedWordsStays",
                    "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "a b"},
        TDecodeCase{"WordsBeforeTheFirstOutputAddNoSpace", "=?ISO?Q?\?= x", "x"},
        TDecodeCase{"Windows1251", "=?windows-1251?B?0uXx8g==?=", "\xD2\xE5\xF1\xF2"},
        TDecodeCase{"Koi8", "=?KOI8-R?B?8NLJ18XU?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        TDecodeCase{"Koi8Q", "=?koi8-r?Q?=FA=C4=D2=C1=D7=C5=CA?=", "\xC7\xE4\xF0\xE0\xE2\xE5\xE9"},
        TDecodeCase{"Iso88595KeepsItsBytes", "=?ISO-8859-5?Q?=BF=E0=D8?=", "\xBF\xE0\xD8"},
        TDecodeCase{"Utf8", "=?UTF-8?B?0J/RgNC40LLQtdGC?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        TDecodeCase{"Utf8MissingCharacter", "=?UTF-8?Q?caf=C3=A9?=", "caf?"},
        // A broken sequence costs one "?", not the whole word.
        TDecodeCase{"Utf8MalformedKeepsTheRest", "=?UTF-8?Q?a=FF=FEb=D0?=", "a?b?"},
        TDecodeCase{"Utf8MalformedAfterAWord", "x =?UTF-8?Q?=FF?=", "x ?"},
        TDecodeCase{"SecondUtf8InOneWordStays", "=?UTF-8?Q?a?==?UTF-8?Q?b?=", "a=?UTF-8?Q?b?="},
        TDecodeCase{"Utf8WordsSeparatedBySpace", "=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "a b"},
        TDecodeCase{"SecondKoi8InOneWordStays",
                    "=?KOI8-R?Q?=F0?==?KOI8-R?Q?=F0?=", "\xCF=?KOI8-R?Q?=F0?="},
        // The word counts as KOI8 although its UTF-8 word is the one decoded.
        TDecodeCase{"Koi8RankedAboveUtf8ForConversion",
                    "=?UTF-8?Q?=D0=9F?==?KOI8-R?Q?=F0?=", "\xEF?=?KOI8-R?Q?=F0?="},
        TDecodeCase{"UnclosedWindowsThenGoodWord",
                    "=?WINDOWS-1251?Q?abc =?ISO-8859-1?Q?d?=", "=?WINDOWS-1251?Q?abc d"},
        TDecodeCase{"TabsDoNotSeparate", "=?ISO-8859-1?Q?a?=\t=?ISO-8859-1?Q?b?=", "a\tb"},
        TDecodeCase{"BadQEscapeStillDecodes", "=?windows-1251?Q?=_=41?=", "= A"}),
    RowName);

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

TEST(PosFrom, FindsFromTheStartPosition) {
  const struct {
    std::string pattern;
    std::string text;
    int32_t start;
    bool ignoreCase;
    int32_t expected;
  } cases[] = {
      {"b", "abcb", 0, false, 2},     {"b", "abcb", 1, false, 2},   {"b", "abcb", 3, false, 4},
      {"b", "abcb", 4, false, 4},     {"b", "abcb", 5, false, 0},   {"b", "abcb", 99, false, 0},
      {"", "abcb", 0, false, 0},      {"x", "abcb", 0, false, 0},   {"B", "abcb", 0, false, 0},
      {"B", "abcb", 3, true, 4},      {"\xE0", "\xC0", 0, true, 1}, {"\xB8", "x\xA8", 0, true, 2},
      {"?=", "=?a?b?=", 0, false, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosFrom(c.pattern, c.text, c.start, c.ignoreCase), c.expected)
        << c.pattern << " in " << c.text << " from " << c.start;
  }
}

TEST(DetectCharset, NamesTheHighestRankedFamily) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", ""},
      {"=?US-ASCII?Q?a?=", ""},
      {"=?utf-8?q?a?=", "UTF-8"},
      {"=?UTF-8?Q?a?= =?koi8-u?Q?b?=", "KOI8"},
      {"=?koi8-r?Q?a?= =?Windows-1252?Q?b?=", "WINDOWS"},
      {"=?WINDOWS-1251?Q?a?= =?iso-8859-5?Q?b?=", "ISO"},
      {"=?ISO", "ISO"},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(DetectCharset(text), family) << text;
}

TEST(Base64Index, IndexesTheAlphabetAndZeroElsewhere) {
  const std::pair<char, int> cases[] = {{'A', 0},  {'Z', 25}, {'a', 26}, {'z', 51},
                                        {'0', 52}, {'9', 61}, {'+', 62}, {'/', 63},
                                        {'=', 0},  {' ', 0},  {'?', 0},  {'\xC0', 0}};
  for (const auto& [c, index] : cases) EXPECT_EQ(Base64Index(c), index) << c;
}

// The decoder avoids searching the same ground twice; whatever the value, it
// must give exactly the bytes of the plain walk that searches and splices.
TEST(DecodeEncodedWords, AgreesWithThePlainWalkOnRandomValues) {
  const std::string pieces[] = {"=?ISO-8859-5?",
                                "=?windows-1251?",
                                "=?UTF-8?",
                                "=?koi8-r?",
                                "=?ISO-2022-JP?",
                                "=?ISO",
                                "=?WINDOWS",
                                "=?iso?",
                                "Q?",
                                "q?",
                                "B?",
                                "?=",
                                "?",
                                "=",
                                "=3D",
                                "=3F",
                                "=41",
                                "=D0=9F",
                                "_",
                                " ",
                                "QUI",
                                "z/A=",
                                "a",
                                "\x1B$B",
                                "\xFF",
                                "\0"s};
  std::mt19937 random(20260101);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    for (int n = length(random); n > 0; --n) value += pieces[piece(random)];
    ASSERT_EQ(DecodeEncodedWords(value), LiteralDecodeEncodedWords(value)) << value;
    ASSERT_EQ(DecodeHeaderText(value), LiteralDecodeHeaderText(value)) << value;
  }
}

}  // namespace
}  // namespace kelvor::test
