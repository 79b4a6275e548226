#include <gtest/gtest.h>

#include "PgPlaceholders.h"

namespace kelvor::pghost {
namespace {

struct TCase {
  const char* name;
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

class TPlaceholderTest : public ::testing::TestWithParam<TCase> {};

TEST_P(TPlaceholderTest, NumbersTheNamesOutsideQuotesAndComments) {
  const TNumberedText numbered = NumberPlaceholders(GetParam().sql);
  EXPECT_EQ(numbered.text, GetParam().text);
  EXPECT_EQ(numbered.names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, TPlaceholderTest,
    ::testing::Values(
        TCase{"OnePerDistinctNameWithoutRegardToCase",
              "values (:a, :B, :A, :b_2)",
              "values ($1, $2, $1, $3)",
              {"a", "B", "b_2"}},
        TCase{"StringWithDoubledQuote", "select 'it'':s :x', :y", "select 'it'':s :x', $1", {"y"}},
        TCase{"BackslashIsPlainInAStandardString", "select 'a\\', :y", "select 'a\\', $1", {"y"}},
        TCase{"EscapeStringKeepsAnEscapedQuote",
              "select E'a\\' :x', :y",
              "select E'a\\' :x', $1",
              {"y"}},
        TCase{"LetterEEndingAWordStartsNoEscapeString",
              "select x from t where'a\\' = :y",
              "select x from t where'a\\' = $1",
              {"y"}},
        TCase{"QuotedName",
              "select \":x\"\"\" from t where a = :y",
              "select \":x\"\"\" from t where a = $1",
              {"y"}},
        TCase{"DollarQuotedBody",
              "do $f$ select :x $f$; select $$ :z $$, :y",
              "do $f$ select :x $f$; select $$ :z $$, $1",
              {"y"}},
        TCase{"DollarInsideAWordIsNoQuote",
              "select a$b$ from t where c = :y",
              "select a$b$ from t where c = $1",
              {"y"}},
        TCase{"PositionalParameterStaysAsItIs", "select $1, :y", "select $1, $1", {"y"}},
        TCase{"LineComment", "select 1 -- :x\n, :y", "select 1 -- :x\n, $1", {"y"}},
        TCase{"NestedBlockComment",
              "select /* a /* :x */ :z */ :y",
              "select /* a /* :x */ :z */ $1",
              {"y"}},
        TCase{"CastIsNoPlaceholder", "select :y::text, a::int", "select $1::text, a::int", {"y"}},
        TCase{"DigitAfterColonIsNoName", "select a[1:2], :y", "select a[1:2], $1", {"y"}},
        TCase{"UnterminatedStringSwallowsTheRest", "select ':x", "select ':x", {}},
        TCase{"CyrillicName", "select :\xE8\xEC\xE5", "select $1", {"\xE8\xEC\xE5"}}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::pghost
