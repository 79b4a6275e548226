/*
 * Feeds raw header lines to TMailMessage and compares the sender, recipients, date and looked-up
 * values it extracts with expected ones. Address and date forms sit in tables whose rows each
 * become a test of their own, while folding, repeated headers and reuse of one object have
 * separate tests. Text is expected in Windows-1251 whatever charset the header used, and dates as
 * Sofia wall-clock time, so the date fixture switches the process time zone around each row. The
 * last group builds oversized and hostile headers to pin down where the parser cuts its input and
 * to show that it still finishes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "MailMessage.h"

namespace kelvor::test {
namespace {

// "Иван" in Windows-1251.
const std::string kIvan1251 = "\xC8\xE2\xE0\xED";

// Starts from a new message on every call, so a field a header doesn't set keeps its initial
// value. Lines are passed without their line ends, and a folded header takes several elements.
TMailMessage Parse(const std::vector<std::string>& lines) {
  TMailMessage m;
  m.ParseHeader(lines);
  return m;
}

// ---------------------------------------------------------------- addresses

struct TAddressCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // ASCII letters, digits and underscores; googletest refuses other names.
  const char* name;
  std::string value;        // given to both From and To
  std::string address;      // FromAddress
  // Decoded and stripped of its quotes, in Windows-1251 bytes; a character that charset lacks is
  // expected as '?'.
  std::string displayName;  // FromName
  // Mailboxes joined by ", ", each name put back in quotes when it holds a comma, parentheses or
  // quotes, so the text can be split again.
  std::string recipients;   // Recipients
};

class AddressTest : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(AddressTest, FromAndToReadTheSameValue) {
  const TAddressCase& c = GetParam();
  TMailMessage m = Parse({"From: " + c.value, "To: " + c.value});
  EXPECT_EQ(m.FromAddress, c.address);
  EXPECT_EQ(m.FromName, c.displayName);
  EXPECT_EQ(m.Recipients, c.recipients);
}

// Splitting comes before decoding: in "=?windows-1251?Q?Smith=2C_John?=" the =2C turns into a
// comma and the underscore into a blank, yet the result is one mailbox, whose name is then quoted
// in Recipients. Malformed input keeps what can be read, so an unclosed angle ends at the next
// comma. The rows copy kIvan1251 during static initialization, so the table must stay below that
// string in this same source file.
const TAddressCase kAddressCases[] = {
    {.name = "BareAddress",
     .value = "john@example.com",
     .address = "john@example.com",
     .displayName = "",
     .recipients = "john@example.com"},
    {.name = "AngleOnly",
     .value = "<john@example.com>",
     .address = "john@example.com",
     .displayName = "",
     .recipients = "john@example.com"},
    {.name = "NameAddr",
     .value = "John Smith <john@example.com>",
     .address = "john@example.com",
     .displayName = "John Smith",
     .recipients = "John Smith <john@example.com>"},
    {.name = "NameWithDots",
     .value = "J. R. Smith <jr@x.org>",
     .address = "jr@x.org",
     .displayName = "J. R. Smith",
     .recipients = "J. R. Smith <jr@x.org>"},
    {.name = "QuotedNameWithComma",
     .value = "\"Smith, John\" <john@example.com>",
     .address = "john@example.com",
     .displayName = "Smith, John",
     .recipients = "\"Smith, John\" <john@example.com>"},
    {.name = "QuotedPairs",
     .value = R"("John \"JJ\" Smith" <j@x.org>)",
     .address = "j@x.org",
     .displayName = R"(John "JJ" Smith)",
     .recipients = R"("John \"JJ\" Smith" <j@x.org>)"},
    {.name = "CommentServesAsName",
     .value = "john@example.com (John Smith)",
     .address = "john@example.com",
     .displayName = "John Smith",
     .recipients = "John Smith <john@example.com>"},
    {.name = "NestedCommentAsName",
     .value = "john@example.com (John (the boss) Smith)",
     .address = "john@example.com",
     .displayName = "John (the boss) Smith",
     .recipients = "\"John (the boss) Smith\" <john@example.com>"},
    {.name = "CommentInsidePhraseDropped",
     .value = "John (x) Smith <j@x.org>",
     .address = "j@x.org",
     .displayName = "John Smith",
     .recipients = "John Smith <j@x.org>"},
    {.name = "CommentDoesNotReplaceName",
     .value = "John <j@x.org> (work)",
     .address = "j@x.org",
     .displayName = "John",
     .recipients = "John <j@x.org>"},
    {.name = "Windows1251B",
     .value = "=?windows-1251?B?yOLg7Q==?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "Iso88595Q",
     .value = "=?ISO-8859-5?Q?=B8=D2=D0=DD?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "AdjacentWordsLoseTheirBlank",
     .value = "=?windows-1251?Q?=C8=E2?=  =?WINDOWS-1251?q?=E0=ED?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    // Windows-1251 has no umlauts.
    {.name = "WordAndTextKeepTheirBlank",
     .value = "=?iso-8859-1?q?J=F6rg_M=FCller?= Jr <jm@x.de>",
     .address = "jm@x.de",
     .displayName = "J?rg M?ller Jr",
     .recipients = "J?rg M?ller Jr <jm@x.de>"},
    {.name = "WordInsideQuotes",
     .value = "\"=?windows-1251?B?yOLg7Q==?=\" <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "DecodedCommaSplitsNothing",
     .value = "=?windows-1251?Q?Smith=2C_John?= <j@x.org>",
     .address = "j@x.org",
     .displayName = "Smith, John",
     .recipients = "\"Smith, John\" <j@x.org>"},
    {.name = "Utf8Word",
     .value = "=?UTF-8?B?0JjQstCw0L0=?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "Koi8Word",
     .value = "=?koi8-r?B?6dfBzg==?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "AdjacentWordsOfTwoCharsets",
     .value = "=?windows-1251?Q?=C8?= =?UTF-8?Q?x?= <a@b.c>",
     .address = "a@b.c",
     .displayName = "\xC8x",
     .recipients = "\xC8x <a@b.c>"},
    {.name = "RawUtf8Name",
     .value = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "EncodedAddress",
     .value = "Ivan <=?utf-8?Q?ivan?=@x.bg>",
     .address = "ivan@x.bg",
     .displayName = "Ivan",
     .recipients = "Ivan <ivan@x.bg>"},
    {.name = "DecodedCommaInUtf8NameIsQuoted",
     .value = "=?utf-8?Q?=D0=98,_J?= <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = "\xC8, J",
     .recipients = "\"\xC8, J\" <ivan@x.bg>"},
    {.name = "MalformedWordStaysText",
     .value = "=?windows-1251?X?abc?= <a@b.c>",
     .address = "a@b.c",
     .displayName = "=?windows-1251?X?abc?=",
     .recipients = "=?windows-1251?X?abc?= <a@b.c>"},
    {.name = "RawEightBitName",
     .value = kIvan1251 + " <ivan@x.bg>",
     .address = "ivan@x.bg",
     .displayName = kIvan1251,
     .recipients = kIvan1251 + " <ivan@x.bg>"},
    {.name = "Group",
     .value = "Team: a@x.org, B <b@x.org>;",
     .address = "a@x.org",
     .displayName = "",
     .recipients = "a@x.org, B <b@x.org>"},
    {.name = "EmptyGroup",
     .value = "undisclosed-recipients:;",
     .address = "",
     .displayName = "",
     .recipients = ""},
    {.name = "GroupThenMailbox",
     .value = "Team: a@x.org;, c@x.org",
     .address = "a@x.org",
     .displayName = "",
     .recipients = "a@x.org, c@x.org"},
    {.name = "RouteAddress",
     .value = "Joe <@relay1.net,@relay2.net:joe@x.org>",
     .address = "joe@x.org",
     .displayName = "Joe",
     .recipients = "Joe <joe@x.org>"},
    {.name = "MissingAngleBrackets",
     .value = "John Smith john@x.org",
     .address = "john@x.org",
     .displayName = "John Smith",
     .recipients = "John Smith <john@x.org>"},
    {.name = "ObsoleteSpacedAddrSpec",
     .value = "john . smith @ x . org",
     .address = "john.smith@x.org",
     .displayName = "",
     .recipients = "john.smith@x.org"},
    {.name = "QuotedLocalPart",
     .value = "\"john smith\"@x.org",
     .address = "\"john smith\"@x.org",
     .displayName = "",
     .recipients = "\"john smith\"@x.org"},
    {.name = "DoubleAt",
     .value = "a@b@c",
     .address = "a@b@c",
     .displayName = "",
     .recipients = "a@b@c"},
    {.name = "UnclosedAngle",
     .value = "John <john@x.org",
     .address = "john@x.org",
     .displayName = "John",
     .recipients = "John <john@x.org>"},
    {.name = "UnclosedAngleBeforeComma",
     .value = "A <a@x.org, B <b@x.org>",
     .address = "a@x.org",
     .displayName = "A",
     .recipients = "A <a@x.org>, B <b@x.org>"},
    {.name = "ForgottenComma",
     .value = "A <a@x.org> B <b@x.org>",
     .address = "a@x.org",
     .displayName = "A",
     .recipients = "A <a@x.org>, B <b@x.org>"},
    {.name = "EmptyEntries",
     .value = " , ,a@x.org,, ",
     .address = "a@x.org",
     .displayName = "",
     .recipients = "a@x.org"},
    {.name = "LocalNameOnly",
     .value = "MAILER-DAEMON",
     .address = "MAILER-DAEMON",
     .displayName = "",
     .recipients = "MAILER-DAEMON"},
    {.name = "NameWithEmptyAngle",
     .value = "Nobody <>",
     .address = "",
     .displayName = "Nobody",
     .recipients = "Nobody <>"},
};

// Names each test after its row, as in Shapes/AddressTest.FromAndToReadTheSameValue/BareAddress,
// so a failure points to the row and not to an index.
INSTANTIATE_TEST_SUITE_P(Shapes, AddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, which doesn't use the fixture class above. It runs as AddressTest.*, and a filter
// with that pattern leaves out the table's rows, which run under Shapes/AddressTest.
TEST(AddressTest, SeveralToHeadersAreJoinedAndFromTakesItsFirstMailbox) {
  TMailMessage m = Parse({"From: first@x.org, second@x.org", "From: third@x.org", "To: a@x.org,",
                          "\tB <b@x.org>", "Cc: c@x.org", "to : d@x.org", "X-To: e@x.org"});
  EXPECT_EQ(m.FromAddress, "first@x.org");
  EXPECT_EQ(m.Recipients, "a@x.org, B <b@x.org>, d@x.org");
}

// Makes no claim about the addresses found; it only requires that a broken value doesn't spoil the
// header that follows it.
TEST(AddressTest, GarbageNeverCrashesAndKeepsWhatItCan) {
  // The explicit length 5 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  const std::string values[] = {
      "\"John <john@x.org>", "(((((", "<<<<>>>>", ")))@(((", "=?",
      "=?windows-1251?B?",   "\"\\",  "@",        ":;:;<:>", std::string("a\0b@c", 5),
      "\x80\xFF@\x01"};
  for (const std::string& v : values) {
    TMailMessage m = Parse({"From: " + v, "To: " + v, "Subject: after"});
    EXPECT_EQ(m.HeaderValue("Subject"), "after") << v;
  }
}

// ------------------------------------------------------------- header block

TEST(HeaderBlockTest, ValuesAreUnfoldedTrimmedAndFoundWithoutRegardToCase) {
  // The first eleven lines form the block: the empty line ends it, so "Body-Looking" is not read.
  // The length 17 for X-Nul counts the literal's own terminator too, so that value ends in two
  // NULs, both of which must be trimmed while the inner one stays.
  const std::vector<std::string> lines = {
      "Message-ID: <abc.123@x.org>",
      "Subject: first part",
      "   second part\t",
      "\tthird",
      "subject: a later Subject",
      "X-Padded:  \t value \x01\r",
      std::string("X-Nul: \0in\0side\0", 17),
      "X-Eight: \xC8\xE2\xE0\xED",
      "a line without a colon",
      "X-Spaced-Name  : spaced",
      "X-Empty:",
      "",
      "Body-Looking: after the end",
  };
  TMailMessage m = Parse(lines);

  EXPECT_EQ(m.MessageId, "<abc.123@x.org>");
  // Counts physical lines, not headers: both continuation lines and the line without a colon are
  // included. The assertion stops the test here because the next check indexes the vector.
  ASSERT_EQ(m.Headers.size(), 11u);
  EXPECT_EQ(m.Headers[2], "   second part\t") << "continuation lines are kept as received";
  EXPECT_EQ(m.Headers.back(), "X-Empty:");

  // Unfolding replaces the leading blanks of a continuation line with one blank but keeps trailing
  // ones, hence the tab before " third". The first of two equally named headers wins. An empty
  // header, a missing one and an empty name give the same "", so a caller can't tell them apart by
  // value.
  struct {
    const char* name;
    std::string value;
  } expected[] = {
      {"Subject", "first part second part\t third"},
      {"SUBJECT", "first part second part\t third"},
      {"X-Padded", "value"},
      {"X-Nul", std::string("in\0side", 7)},
      {"X-Eight", "\xC8\xE2\xE0\xED"},
      {"X-Spaced-Name", "spaced"},
      {"X-Empty", ""},
      {"a line without a colon", ""},
      {"Body-Looking", ""},
      {"Missing", ""},
      {"", ""},
  };
  for (const auto& e : expected) EXPECT_EQ(m.HeaderValue(e.name), e.value) << e.name;
}

TEST(HeaderBlockTest, ClearAndReparseLeaveNothingBehind) {
  TMailMessage m = Parse(
      {"Message-ID: <a@b>", "From: A <a@b.c>", "To: t@b.c", "Date: 22 Dec 2026 16:20:04 +0000"});
  // Without a date set here, the later check for zero would pass even if the second parse cleared
  // nothing.
  ASSERT_NE(m.Date, 0);
  // Parses into the same object on purpose; the Parse helper would hide leftovers behind a new
  // message.
  m.ParseHeader({"Subject: only"});
  EXPECT_EQ(m.MessageId, "");
  EXPECT_EQ(m.FromAddress, "");
  EXPECT_EQ(m.FromName, "");
  EXPECT_EQ(m.Recipients, "");
  EXPECT_EQ(m.Date, 0);
  EXPECT_EQ(m.Headers, std::vector<std::string>{"Subject: only"});

  m.Clear();
  EXPECT_TRUE(m.Headers.empty());
  EXPECT_EQ(m.HeaderValue("Subject"), "");
}

// -------------------------------------------------------------------- dates

// The local calendar time of a TDateTime, to the second.
std::string LocalText(TDateTime t) {
  // Zero stands for "no date", so midnight of 1899-12-30 itself can't be shown. The empty text
  // matches the table rows whose date must be rejected.
  if (t == 0) return "";
  // A time of day is a binary fraction and seldom exact, so the product can fall just under a
  // whole second; truncating would then print one second too early.
  auto secondsTotal = static_cast<std::int64_t>(std::llround(t * 86400.0));
  std::int64_t days = secondsTotal / 86400 - 25569;  // 1899-12-30 .. 1970-01-01
  // The remainder is a time of day only for values that aren't negative, that is from 1899-12-30
  // on; the earliest date in the table is in 1901.
  int secs = static_cast<int>(secondsTotal % 86400);
  // The value already is local time, so it is treated as if it were UTC and gmtime_r adds no
  // second offset. For 25569 days and 7200 seconds, days is 0 and secs 7200, which prints
  // 1970-01-01 02:00:00.
  std::time_t asUtc = static_cast<std::time_t>(days * 86400 + secs);
  std::tm tm{};
  gmtime_r(&asUtc, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct TDateCase {
  const char* name;
  const char* value;
  const char* local;  // Europe/Sofia; "" for the zero date
};

// Changes TZ for the whole process, so these tests must not share it with threads that read the
// local time or the environment.
class DateTest : public ::testing::TestWithParam<TDateCase> {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    savedTz_ = tz ? tz : "";
    // An unset TZ and an empty one mean different zones, so the saved text alone isn't enough to
    // restore the old state.
    hadTz_ = tz != nullptr;
    setenv("TZ", "Europe/Sofia", 1);
    // Makes the C library read the new TZ now; localtime_r isn't required to look at the variable
    // again by itself.
    tzset();
  }
  // Runs after a failed check too, so later tests get their zone back in any case.
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_P(DateTest, ReadsAsLocalTime) {
  const TDateCase& c = GetParam();
  TMailMessage m = Parse({"Date: " + std::string(c.value)});
  EXPECT_EQ(LocalText(m.Date), c.local) << c.value;
}

// Sofia is at +0200 in winter and +0300 in summer: 23:30 -0500 is 04:30 UTC the next day, so 06:30
// local. On 25 October 2026 both 00:30 and 01:30 UTC read 03:30, as the clock goes back between
// them. Years 49 and 50 split into 2049 and 1950, and 103 counts from 1900. A missing zone or a
// military letter is read as UTC. A field out of range rejects the whole date instead of rolling
// over, except second 60, which becomes 59.
const TDateCase kDateCases[] = {
    {.name = "Rfc5322", .value = "Tue, 22 Dec 2026 16:20:04 +0000", .local = "2026-12-22 18:20:04"},
    {.name = "LocalZone", .value = "22 Dec 2026 16:20:04 +0200", .local = "2026-12-22 16:20:04"},
    {.name = "WestZoneCrossesMidnight",
     .value = "Mon, 21 Dec 2026 23:30:00 -0500",
     .local = "2026-12-22 06:30:00"},
    {.name = "HalfHourZone", .value = "22 Dec 2026 16:20:04 +0530", .local = "2026-12-22 12:50:04"},
    {.name = "ColonZone", .value = "22 Dec 2026 16:20:04 +02:00", .local = "2026-12-22 16:20:04"},
    {.name = "NoSeconds", .value = "22 Dec 2026 16:20 +0000", .local = "2026-12-22 18:20:00"},
    {.name = "SingleDigitDayAndHour",
     .value = "2 Dec 2026 6:20:04 +0000",
     .local = "2026-12-02 08:20:04"},
    {.name = "FullMonthLowerCase",
     .value = "22 december 2026 16:20:04 +0200",
     .local = "2026-12-22 16:20:04"},
    {.name = "TwoDigitYear49", .value = "1 Jan 49 00:00:00 +0000", .local = "2049-01-01 02:00:00"},
    {.name = "TwoDigitYear50", .value = "1 Jan 50 00:00:00 +0000", .local = "1950-01-01 02:00:00"},
    {.name = "TwoDigitYear99",
     .value = "Fri, 1 Jan 99 00:00:00 +0000",
     .local = "1999-01-01 02:00:00"},
    {.name = "ThreeDigitYear", .value = "1 Jan 103 00:00:00 +0000", .local = "2003-01-01 02:00:00"},
    {.name = "ZoneGMT", .value = "22 Dec 2026 16:20:04 GMT", .local = "2026-12-22 18:20:04"},
    {.name = "ZoneUT", .value = "22 Dec 2026 16:20:04 UT", .local = "2026-12-22 18:20:04"},
    {.name = "ZoneEST", .value = "22 Dec 2026 16:20:04 EST", .local = "2026-12-22 23:20:04"},
    {.name = "ZonePDTInSummer", .value = "1 Jul 2026 12:00:00 PDT", .local = "2026-07-01 22:00:00"},
    {.name = "MilitaryLetterIsMinusZero",
     .value = "22 Dec 2026 16:20:04 A",
     .local = "2026-12-22 18:20:04"},
    {.name = "MilitaryZ", .value = "22 Dec 2026 16:20:04 Z", .local = "2026-12-22 18:20:04"},
    {.name = "MinusZero", .value = "22 Dec 2026 16:20:04 -0000", .local = "2026-12-22 18:20:04"},
    {.name = "MissingZone", .value = "22 Dec 2026 16:20:04", .local = "2026-12-22 18:20:04"},
    {.name = "LeapSecondClamped",
     .value = "31 Dec 2016 23:59:60 +0000",
     .local = "2017-01-01 01:59:59"},
    {.name = "CommentsAndBlanks",
     .value = "(Tuesday)  22 (the day) Dec  2026   16:20:04 +0200 (EET)",
     .local = "2026-12-22 16:20:04"},
    {.name = "DashedDate", .value = "22-Dec-2026 16:20:04 +0200", .local = "2026-12-22 16:20:04"},
    {.name = "Asctime", .value = "Tue Dec 22 14:20:04 2026", .local = "2026-12-22 16:20:04"},
    {.name = "DateCommandOrder",
     .value = "Tue Dec 22 14:20:04 UTC 2026",
     .local = "2026-12-22 16:20:04"},
    {.name = "LeapDay", .value = "29 Feb 2024 12:00:00 +0000", .local = "2024-02-29 14:00:00"},
    {.name = "BeforeSpringForward",
     .value = "Sun, 29 Mar 2026 00:59:59 +0000",
     .local = "2026-03-29 02:59:59"},
    {.name = "AfterSpringForward",
     .value = "Sun, 29 Mar 2026 01:00:00 +0000",
     .local = "2026-03-29 04:00:00"},
    {.name = "BeforeFallBack",
     .value = "Sun, 25 Oct 2026 00:30:00 +0000",
     .local = "2026-10-25 03:30:00"},
    {.name = "AfterFallBack",
     .value = "Sun, 25 Oct 2026 01:30:00 +0000",
     .local = "2026-10-25 03:30:00"},
    {.name = "Year1901", .value = "13 Dec 1901 20:45:52 +0000", .local = "1901-12-13 22:45:52"},
    {.name = "Year2038", .value = "19 Jan 2038 03:14:08 +0000", .local = "2038-01-19 05:14:08"},
    {.name = "Year2106", .value = "7 Feb 2106 06:28:16 +0000", .local = "2106-02-07 08:28:16"},
    {.name = "Empty", .value = "", .local = ""},
    {.name = "Garbage", .value = "garbage", .local = ""},
    {.name = "NoTime", .value = "22 Dec 2026", .local = ""},
    {.name = "UnknownMonth", .value = "22 Foo 2026 16:20:04 +0000", .local = ""},
    {.name = "Day32", .value = "32 Dec 2026 16:20:04 +0000", .local = ""},
    {.name = "Feb29NoLeapYear", .value = "29 Feb 2026 12:00:00 +0000", .local = ""},
    {.name = "Hour24", .value = "22 Dec 2026 24:00:00 +0000", .local = ""},
    {.name = "Minute61", .value = "22 Dec 2026 10:61:00 +0000", .local = ""},
    {.name = "HugeYear", .value = "22 Dec 99999999999 10:00:00 +0000", .local = ""},
    {.name = "YearBefore1900", .value = "22 Dec 1899 10:00:00 +0000", .local = ""},
    {.name = "ZoneMinutes75", .value = "22 Dec 2026 10:00:00 +0275", .local = ""},
};

INSTANTIATE_TEST_SUITE_P(Forms, DateTest, ::testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Needs no time zone fixture, since zero is the same in every zone.
TEST(DateFieldTest, MissingHeaderIsZero) {
  EXPECT_EQ(Parse({"Subject: no date"}).Date, 0);
}

// ------------------------------------------------------------------- bounds

constexpr std::size_t kMaxLine = 64 * 1024;
// Must equal the parser's own limit, because the tests check that the cut falls on the last whole
// line that fits.
constexpr std::size_t kMaxBlock = 1024 * 1024;

std::size_t BlockSize(const std::vector<std::string>& headers) {
  std::size_t size = 0;
  for (const auto& h : headers) size += h.size() + 2;
  return size;
}

// Takes the message by reference, so the caller can inspect the result and its destruction stays
// outside the measured time.
double SecondsToParse(const std::vector<std::string>& lines, TMailMessage& m) {
  auto start = std::chrono::steady_clock::now();
  m.ParseHeader(lines);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> ToLines(std::size_t n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) lines.push_back("To: user" + std::to_string(i) + "@x.org");
  return lines;
}

// Returns n + 1 lines: the head, then continuations of one blank and 99 equal letters, 102 bytes
// each with the line end. The letter moves from a to z and starts over, and the first continuation
// is all "a".
std::vector<std::string> FoldedLines(std::size_t n, std::string head) {
  std::vector<std::string> lines{std::move(head)};
  for (std::size_t i = 0; i < n; ++i) lines.push_back(" " + std::string(99, 'a' + i % 26));
  return lines;
}

TEST(BoundsTest, OneHundredThousandToLinesAreCutAtTheBlockLimit) {
  // About 2.09 million bytes with line ends, twice the limit, so the From added after them lies
  // far beyond the cut.
  std::vector<std::string> lines = ToLines(100000);
  lines.push_back("From: late@x.org");
  TMailMessage m;
  m.ParseHeader(lines);

  // Also guards the index below: Headers.size() is the position of the first dropped line, which
  // exists only if something was dropped.
  ASSERT_LT(m.Headers.size(), lines.size());
  EXPECT_LE(BlockSize(m.Headers), kMaxBlock);
  // With the check above, fixes the cut exactly: one more line would pass the limit. By these
  // sizes 50461 lines fit, 1048571 bytes, and the next one needs 21 more.
  EXPECT_GT(BlockSize(m.Headers) + lines[m.Headers.size()].size() + 2, kMaxBlock);
  EXPECT_EQ(m.FromAddress, "") << "a header past the limit is not read";
  // rfind with position 0 looks only at the start, so this is a test for a prefix.
  EXPECT_EQ(m.Recipients.rfind("user0@x.org, user1@x.org, ", 0), 0u);
  std::size_t commas = 0;
  for (char c : m.Recipients) commas += c == ',';
  EXPECT_EQ(commas + 1, m.Headers.size()) << "every To line kept gives its recipient";
}

TEST(BoundsTest, TenMegabyteHeadersAreCut) {
  // One folded header of 10 MB: the block stops at the limit, whole lines only.
  std::vector<std::string> folded = FoldedLines(100000, "Subject: start");
  TMailMessage m;
  m.ParseHeader(folded);
  EXPECT_LE(BlockSize(m.Headers), kMaxBlock);
  // A lower bound to show that the block isn't cut much too early; at 102 bytes a line, about
  // 10280 continuations fit.
  EXPECT_GT(m.Headers.size(), 10000u);
  std::string subject = m.HeaderValue("Subject");
  EXPECT_EQ(subject.rfind("start a", 0), 0u);
  // every continuation line joins with its blank: only "Subject: " is lost
  EXPECT_EQ(subject.size(), BlockSize(m.Headers) - 2 * m.Headers.size() - 9);

  // One line of 10 MB (with NUL and 8-bit bytes): cut to the line limit.
  std::string huge = "To: a@x.org, " + std::string(10 * 1024 * 1024, '\xE0');
  for (std::size_t i = 100; i < huge.size(); i += 1000) huge[i] = '\0';
  // The Date line shows that cutting a long line drops only its excess: nothing spills over into a
  // further line, and the block goes on.
  m.ParseHeader({huge, "Date: 22 Dec 2026 16:20:04 +0000"});
  ASSERT_EQ(m.Headers.size(), 2u);
  EXPECT_EQ(m.Headers[0].size(), kMaxLine);
  EXPECT_EQ(m.Recipients.rfind("a@x.org, ", 0), 0u);
  EXPECT_NE(m.Date, 0);
}

TEST(BoundsTest, PathologicalValuesFinish) {
  // Far more than the 64 KiB kept of one line, so each value still fills a whole line after the
  // cut.
  const std::size_t n = 500 * 1024;
  const std::string values[] = {
      std::string(n, '('), std::string(n, '<'), std::string(n, '"'),
      std::string(n, ','), std::string(n, '@'), std::string(n, ':'),
  };
  std::vector<std::string> repeated;
  // Units that open something and leave it open, or repeat a whole mailbox; rescanning the rest of
  // the line for each of them would take quadratic time.
  for (const char* unit : {"a ", "=?", "=?iso?q?", "A <a@b> ", "<@a,", "(a", "\"a\" "}) {
    std::string v;
    while (v.size() < n) v += unit;
    repeated.push_back(v);
  }
  TMailMessage m;
  // The array is turned into a vector because both elements of the braced list must have the same
  // type.
  for (const auto& set : {std::vector<std::string>(std::begin(values), std::end(values)), repeated})
    for (const std::string& v : set) {
      // Sends the same text through the address and the date readers in a single parse.
      double s = SecondsToParse({"From: " + v, "To: " + v, "Date: " + v}, m);
      EXPECT_LT(s, 60.0) << v.substr(0, 10);  // a guard against hangs, not a speed target
    }
}

// Linearity in figures: times at n and 2n, printed for the report.
TEST(BoundsTest, PrintsScalingRatios) {
  auto ratio = [](const char* what, auto make, std::size_t n) {
    TMailMessage m;
    // Built before the clock starts, so that only parsing is timed.
    auto small = make(n), large = make(2 * n);
    double best[2] = {1e9, 1e9};
    // Keeps the fastest of five runs, which drops delays caused by other processes. Small and
    // large take turns, so a slow spell touches both.
    for (int run = 0; run < 5; ++run) {
      best[0] = std::min(best[0], SecondsToParse(small, m));
      best[1] = std::min(best[1], SecondsToParse(large, m));
    }
    // A ratio near 2 means linear time, near 4 quadratic. It is printed and not checked, since
    // timings vary between machines.
    std::cout << what << ": n=" << n << " " << best[0] * 1e3 << " ms, 2n " << best[1] * 1e3
              << " ms, ratio " << best[1] / best[0] << "\n";
    EXPECT_FALSE(m.Headers.empty());
  };
  // The doubled size must stay under the block limit, or the cut would hide growth: 30000 lines
  // take 618890 bytes.
  ratio("To lines", ToLines, 15000);
  // The lambda supplies the head, as ratio calls make with a size only. Doubled, this is 8000
  // continuations, about 816000 bytes, again below the limit.
  ratio(
      "folded lines", [](std::size_t n) { return FoldedLines(n, "To: a@x.org,"); }, 4000);
}

}  // namespace
}  // namespace kelvor::test
