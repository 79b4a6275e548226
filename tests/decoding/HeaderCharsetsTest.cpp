/*
 * Checks how header bytes in a named charset become Windows-1251. Single bytes go through
 * AppendAsCp1251 and are compared with iconv, labels are compared for aliases, case and language
 * suffixes, and a long subject goes through DecodeHeaderText in many cut forms. Base64 and QEncode
 * build the encoded-words for that last test here, so the decoder is not checked against an
 * encoder of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "Cp1251.h"
#include "HeaderCharsets.h"
#include "IconvOracle.h"
#include "KelCodeHeader.h"

namespace kelvor::test {
namespace {

// Three bytes are gathered into 24 bits and written as four digits of six bits, with "=" in place
// of digits that have no input byte behind them. The single byte 0x41 gives the digits 16 and 16,
// so "QQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast keeps bytes from 0x80 up from being sign-extended and flooding the higher bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Everything but ASCII letters, digits and the space is escaped, so "?", "=" and "_" in the data
// cannot be taken for the syntax of the word. Byte 0xCF becomes "=CF".
std::string QEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Every byte of each charset the table knows, against glibc's iconv into
// Windows-1251, "?" standing for what it cannot convert.
TEST(HeaderCharsets, EveryByteAsIconvConvertsIt) {
  struct TPage {
    const char* label;
    const char* iconvName;
    // Bytes where the table keeps what the code-page converter has always
    // given instead of "?": KOI8-R's bullet operator becomes Windows-1251's
    // bullet.
    std::string kept;
  };
  // ISO-8859-1 and US-ASCII are judged by CP1252, so 0x93 counts as a curly quote and not as a
  // control character. The "*en" on one label also checks that a language suffix is ignored.
  const TPage pages[] = {
      {.label = "windows-1251", .iconvName = "CP1251", .kept = ""},
      {.label = "koi8-r", .iconvName = "KOI8-R", .kept = "\x95"},
      {.label = "koi8-u", .iconvName = "KOI8-U", .kept = "\x95"},
      {.label = "iso-8859-5", .iconvName = "ISO-8859-5", .kept = ""},
      {.label = "cp866", .iconvName = "CP866", .kept = ""},
      {.label = "windows-1252", .iconvName = "CP1252", .kept = ""},
      {.label = "ISO-8859-1*en", .iconvName = "CP1252", .kept = ""},
      {.label = "US-ASCII", .iconvName = "CP1252", .kept = ""},
      {.label = "iso-8859-2", .iconvName = "ISO-8859-2", .kept = ""},
      {.label = "utf-8", .iconvName = "UTF-8", .kept = ""},
  };
  const TIconv toUtf8Of1251("UTF-8", "CP1251");
  for (const TPage& page : pages) {
    const TIconv oracle("CP1251", page.iconvName);
    for (int b = 1; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      std::string ours;
      ASSERT_TRUE(AppendAsCp1251(page.label, byte, ours)) << page.label;
      const std::optional<std::string> expected = oracle.Convert(byte);
      // For a kept byte iconv is no judge, so the check is only that the table gives something
      // other than "?".
      if (page.kept.find(static_cast<char>(b)) != std::string::npos) {
        EXPECT_NE(ours, "?") << page.label << " byte " << b;
        continue;
      }
      // In UTF-8 a lone byte from 0x80 up is never a whole character, so iconv fails on it and "?"
      // is expected.
      EXPECT_EQ(ours, expected && !expected->empty() ? *expected : "?")
          << page.label << " byte " << b;
    }
  }
}

TEST(HeaderCharsets, LabelsAreComparedWithoutCaseAndLanguage) {
  EXPECT_TRUE(SameCharset("UTF-8", "utf8"));
  EXPECT_TRUE(SameCharset("Windows-1251", "cp1251*bg"));
  EXPECT_FALSE(SameCharset("koi8-r", "koi8-u"));
  EXPECT_EQ(CanonicalCharsetName("x-cp1251"), "WINDOWS-1251");
  // Starting with content shows that a refused label leaves the output as it was.
  std::string out = "kept";
  EXPECT_FALSE(AppendAsCp1251("x-no-such-charset", "abc", out));
  // glibc's iconv reads "//translit" as an option behind a charset name; here such a label has to
  // be refused.
  EXPECT_FALSE(AppendAsCp1251("utf-8//translit", "abc", out));
  EXPECT_EQ(out, "kept");
}

// A long subject cut into two encoded-words at every byte, the way mail
// libraries cut without regard to characters: each cut decodes to the text.
TEST(HeaderCharsets, LongSubjectCutAtEveryByteDecodesWhole) {
  const std::string text =
      "Отчет за изпълнението на бюджета на общината през третото тримесечие на 2026 година";
  const std::string expected = W1251(text);
  const TIconv toKoi8r("KOI8-R", "UTF-8");
  const struct {
    const char* label;
    std::string bytes;
  } charsets[] = {{"UTF-8", text}, {"windows-1251", expected}, {"KOI8-R", *toKoi8r.Convert(text)}};
  for (const auto& [label, bytes] : charsets) {
    const std::string open = std::string("=?") + label;
    // Both halves stay non-empty. In UTF-8 the first letter is 0xD0 0x9E, so a cut at 1 puts half
    // a character in each word. The bytes of both words must be joined before conversion, or each
    // half would become "?".
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string head = bytes.substr(0, cut), tail = bytes.substr(cut);
      // The three forms separate the words by a space, by a tab and by nothing, and mix upper and
      // lower case encoding letters. The last also changes from B to Q between the halves of a
      // character.
      const std::string b =
          open + "?B?" + Base64(head) + "?= " + open + "?b?" + Base64(tail) + "?=";
      const std::string q =
          open + "?Q?" + QEncode(head) + "?=\t" + open + "?q?" + QEncode(tail) + "?=";
      const std::string mixed =
          open + "?B?" + Base64(head) + "?=" + open + "?Q?" + QEncode(tail) + "?=";
      ASSERT_EQ(DecodeHeaderText(b), expected) << label << " B cut at " << cut;
      ASSERT_EQ(DecodeHeaderText(q), expected) << label << " Q cut at " << cut;
      ASSERT_EQ(DecodeHeaderText(mixed), expected) << label << " glued cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace kelvor::test
