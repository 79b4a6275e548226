/*
 * Checks that VisibleText turns control characters and malformed bytes into printable escapes and
 * leaves other text as it is. Each row gives an input, the line feed switch and the exact result,
 * and one parameterized test compares them. The rows cover C0 and C1 controls, DEL, broken UTF-8
 * and a sequence cut off at the end.
 */
#include <gtest/gtest.h>

#include "VisibleText.h"

namespace kelvor {
namespace {

struct TVisibleCase {
  std::string name;
  std::string text;
  // When set, a line feed passes through, but a carriage return is still escaped: "two\r" gives
  // "two\x0D".
  bool keepLineFeeds;
  std::string shown;
};

class VisibleTextCases : public ::testing::TestWithParam<TVisibleCase> {};

TEST_P(VisibleTextCases, ShowsControlsAndKeepsTheRest) {
  EXPECT_EQ(VisibleText(GetParam().text, GetParam().keepLineFeeds), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleTextCases,
    ::testing::Values(
        TVisibleCase{.name = "PlainAndCyrillicKept",
                     .text = "Hi \xd0\x9f\xd1\x80\xd0\xbe\xd0\xb1 \xe2\x84\x96 \\x",
                     .keepLineFeeds = false,
                     .shown = "Hi \xd0\x9f\xd1\x80\xd0\xbe\xd0\xb1 \xe2\x84\x96 \\x"},
        TVisibleCase{.name = "TitleAndClearScreen",
                     .text = "\x1b]0;owned\x07\x1b[2J",
                     .keepLineFeeds = false,
                     .shown = "\\x1B]0;owned\\x07\\x1B[2J"},
        TVisibleCase{.name = "NulTabCrLfAndDel",
                     .text = std::string("a\0b\tc\r\nd\x7f", 9),
                     .keepLineFeeds = false,
                     .shown = "a\\x00b\\x09c\\x0D\\x0Ad\\x7F"},
        TVisibleCase{.name = "LineFeedsKeptWhenAsked",
                     .text = "one\ntwo\r\x1b",
                     .keepLineFeeds = true,
                     .shown = "one\ntwo\\x0D\\x1B"},
        // U+009B is CSI on terminals that take C1 controls; U+00A0 is none.
        TVisibleCase{.name = "C1Controls",
                     .text = "\xc2\x80x\xc2\x9b"
                             "2J\xc2\x9f\xc2\xa0",
                     .keepLineFeeds = false,
                     .shown = "\\u0080x\\u009B2J\\u009F\xc2\xa0"},
        TVisibleCase{.name = "MalformedBytes",
                     .text = "\x9b"
                             "2J\xc2\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80",
                     .keepLineFeeds = false,
                     .shown = "\\x9B2J\\xC2\\xE0\\x80\\x80\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
        TVisibleCase{.name = "TruncatedAtTheEnd",
                     .text = "ok\xe2\x84",
                     .keepLineFeeds = false,
                     .shown = "ok\\xE2\\x84"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvor
