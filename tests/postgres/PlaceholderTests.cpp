/*
 * Fixes how NumberPlaceholders rewrites :name placeholders into PostgreSQL's $1, $2 form and which
 * colons it has to leave alone. Each case holds a statement, the text expected from it and the
 * names found, and a single parameterized test compares both results. Where a case hides a name
 * inside quotes or a comment, a real :y usually follows: it becomes $1 only if the scanner found
 * the right end of the hidden part and gave no number to what was inside.
 */
#include <gtest/gtest.h>

#include "PgPlaceholders.h"

namespace kelvor::pghost {
namespace {

struct TCase {
  // Becomes part of the test's name, so it has to be unique among the cases and made of letters,
  // digits and underscores.
  const char* name;
  const char* sql;
  const char* text;
  // In order of number, so names[0] belongs to $1. A case that leaves this out expects no
  // placeholder at all.
  std::vector<std::string> names = {};
};

class TPlaceholderTest : public ::testing::TestWithParam<TCase> {};

TEST_P(TPlaceholderTest, NumbersTheNamesOutsideQuotesAndComments) {
  const TNumberedText numbered = NumberPlaceholders(GetParam().sql);
  EXPECT_EQ(numbered.text, GetParam().text);
  EXPECT_EQ(numbered.names, GetParam().names);
}

// In the first case :a takes $1 and :B takes $2, :A finds the first name again and reuses $1, and
// :b_2 gets $3; the spelling met first is the one kept. A backslash before a quote matters only in
// an E string: 'a\' ends at that quote, while E'a\' :x' runs on to the next. The E that ends
// "where" belongs to the word and starts no such string. Block comments nest in PostgreSQL, so :z
// after the inner end is still hidden. Bytes above 0x7F count as part of a name.
INSTANTIATE_TEST_SUITE_P(
    Scanner, TPlaceholderTest,
    ::testing::Values(TCase{.name = "OnePerDistinctNameWithoutRegardToCase",
                            .sql = "values (:a, :B, :A, :b_2)",
                            .text = "values ($1, $2, $1, $3)",
                            .names = {"a", "B", "b_2"}},
                      TCase{.name = "StringWithDoubledQuote",
                            .sql = "select 'it'':s :x', :y",
                            .text = "select 'it'':s :x', $1",
                            .names = {"y"}},
                      TCase{.name = "BackslashIsPlainInAStandardString",
                            .sql = "select 'a\\', :y",
                            .text = "select 'a\\', $1",
                            .names = {"y"}},
                      TCase{.name = "EscapeStringKeepsAnEscapedQuote",
                            .sql = "select E'a\\' :x', :y",
                            .text = "select E'a\\' :x', $1",
                            .names = {"y"}},
                      TCase{.name = "LetterEEndingAWordStartsNoEscapeString",
                            .sql = "select x from t where'a\\' = :y",
                            .text = "select x from t where'a\\' = $1",
                            .names = {"y"}},
                      TCase{.name = "QuotedName",
                            .sql = "select \":x\"\"\" from t where a = :y",
                            .text = "select \":x\"\"\" from t where a = $1",
                            .names = {"y"}},
                      TCase{.name = "DollarQuotedBody",
                            .sql = "do $f$ select :x $f$; select $$ :z $$, :y",
                            .text = "do $f$ select :x $f$; select $$ :z $$, $1",
                            .names = {"y"}},
                      TCase{.name = "DollarInsideAWordIsNoQuote",
                            .sql = "select a$b$ from t where c = :y",
                            .text = "select a$b$ from t where c = $1",
                            .names = {"y"}},
                      TCase{.name = "PositionalParameterStaysAsItIs",
                            .sql = "select $1, :y",
                            .text = "select $1, $1",
                            .names = {"y"}},
                      TCase{.name = "LineComment",
                            .sql = "select 1 -- :x\n, :y",
                            .text = "select 1 -- :x\n, $1",
                            .names = {"y"}},
                      TCase{.name = "NestedBlockComment",
                            .sql = "select /* a /* :x */ :z */ :y",
                            .text = "select /* a /* :x */ :z */ $1",
                            .names = {"y"}},
                      TCase{.name = "CastIsNoPlaceholder",
                            .sql = "select :y::text, a::int",
                            .text = "select $1::text, a::int",
                            .names = {"y"}},
                      TCase{.name = "DigitAfterColonIsNoName",
                            .sql = "select a[1:2], :y",
                            .text = "select a[1:2], $1",
                            .names = {"y"}},
                      TCase{.name = "UnterminatedStringSwallowsTheRest",
                            .sql = "select ':x",
                            .text = "select ':x"},
                      TCase{.name = "CyrillicName",
                            .sql = "select :\xE8\xEC\xE5",
                            .text = "select $1",
                            .names = {"\xE8\xEC\xE5"}}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::pghost
