// Header values as real senders write them (bounces, mailing lists, Outlook,
// Gmail, Thunderbird, old Russian mailers), through the header parser and
// the decoder to the texts a row stores, each checked twice: against the text
// the sender meant, and against Python's email package (policy.default), an
// implementation that shares nothing with ours.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "MailMessage.h"
#include "StoredTexts.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// Selects which stored text a case compares. Subject builds a "Subject: " line; the other two both
// build a "From: " line and differ only in the part of it that is read back.
enum class TField { Subject, FromName, FromMail };

// One header value and the text it must end up as. Stored texts are Windows-1251, so a character
// with no place there appears in expected as a question mark: François is expected as "Fran?ois".
struct TRealCase {
  const char* name;
  TField field;
  std::string value;     // after "Subject: " or "From: "; "\r\n " folds
  const char* expected;  // UTF-8
};

// Both tests walk this table, and the oracle's answers are matched to it by index, so its order is
// also the order of the oracle's input. The names become test names and must be unique, made of
// letters and digits. RawUtf8 and RawWindows1251 carry no charset label yet expect the same word,
// so the encoding has to be told from the bytes alone. In Gb2312 and Iso2022Jp the multi-byte text
// becomes plain question marks, while the unencoded " report" beside it survives.
const TRealCase kCases[] = {
    {.name = "BounceCutInsideALetter",
     .field = TField::Subject,
     .value =
         "=?utf-8?B?0KHQvtC+0LHRidC10L3QuNC1INC90LUg0LTQvtGB0YLQsNCy0LvQ?= =?utf-8?b?tdC90L4u?=",
     .expected = "Сообщение не доставлено."},
    {.name = "LongSubjectInThreeUtf8Words",
     .field = TField::Subject,
     .value =
         "=?UTF-8?B?0J7RgtGH0LXRgiDQt9CwINGC0YDQtdGC0L7RgtC+IA==?= "
         "=?UTF-8?B?0YLRgNC40LzQtdGB0LXRh9C40LUg0L3QsCAyMDI=?= =?UTF-8?B?NiDQs9C+0LTQuNC90LA=?=",
     .expected = "Отчет за третото тримесечие на 2026 година"},
    {.name = "LongSubjectInTwoWindows1251QWords",
     .field = TField::Subject,
     .value = "=?windows-1251?Q?=CE=F2=F7=E5=F2_=E7=E0_=F2=F0=E5=F2=EE=F2=EE_=F2=F0=E8?=\r\n "
              "=?windows-1251?Q?=EC=E5=F1=E5=F7=E8=E5_=ED=E0_2026_=E3=EE=E4=E8=ED=E0?=",
     .expected = "Отчет за третото тримесечие на 2026 година"},
    {.name = "GluedQWords",
     .field = TField::Subject,
     .value =
         "=?UTF-8?Q?=D0=9F=D1=80=D0=BE=D0=B1=D0=B0?==?UTF-8?Q?=D0=9F=D1=80=D0=BE=D0=B1=D0=B0?=",
     .expected = "ПробаПроба"},
    {.name = "Iso88595",
     .field = TField::Subject,
     .value = "=?ISO-8859-5?B?vuLn1eI=?=",
     .expected = "Отчет"},
    {.name = "Latin1",
     .field = TField::Subject,
     .value = "=?ISO-8859-1?Q?Fran=E7ois?=",
     .expected = "Fran?ois"},
    {.name = "Koi8rSender",
     .field = TField::FromName,
     .value = "=?koi8-r?B?8sXL0sXB1MnXzs/FIMHHxc7U09TXzw==?= <info@rekreativ.ru>",
     .expected = "Рекреативное агентство"},
    {.name = "OutlookWindows1251Folded",
     .field = TField::Subject,
     .value =
         "=?windows-1251?B?UkU6INTg6vLz8OAguSAxMjM0IO7y?=\r\n =?windows-1251?B?IDE1LjExLjIwMjY=?=",
     .expected = "RE: Фактура № 1234 от 15.11.2026"},
    {.name = "ThunderbirdQLowerHex",
     .field = TField::Subject,
     .value = "Re: "
              "=?UTF-8?Q?=d0=97=d0=b0=d1=8f=d0=b2=d0=ba=d0=b0_=d0=b7=d0=b0_=d1=80=d0=b5=d0=bc=d0="
              "be=d0=bd="
              "d1=82?=",
     .expected = "Re: Заявка за ремонт"},
    {.name = "MailingListPrefix",
     .field = TField::Subject,
     .value = "[bg-dev] =?UTF-8?B?0J3QvtCy0LAg0LLQtdGA0YHQuNGPINC90LAg0L/QsNC60LXRgtCw?=",
     .expected = "[bg-dev] Нова версия на пакета"},
    {.name = "GmailSender",
     .field = TField::FromName,
     .value = "=?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan.petrov@gmail.com>",
     .expected = "Иван Петров"},
    {.name = "GmailSenderAddress",
     .field = TField::FromMail,
     .value = "=?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan.petrov@gmail.com>",
     .expected = "ivan.petrov@gmail.com"},
    {.name = "Koi8rQ",
     .field = TField::Subject,
     .value = "=?koi8-r?Q?=F3=DE=A3=D4_=CE=C1_=CF=D0=CC=C1=D4=D5?=",
     .expected = "Счёт на оплату"},
    {.name = "TwoCharsetsAdjacent",
     .field = TField::Subject,
     .value = "=?windows-1251?Q?=CF=EE=EA=E0=ED=E0_?= =?UTF-8?B?0LfQsCDRgdGA0LXRidCw?=",
     .expected = "Покана за среща"},
    {.name = "UsAscii",
     .field = TField::Subject,
     .value = "=?us-ascii?Q?Meeting_notes?=",
     .expected = "Meeting notes"},
    {.name = "Windows1252Quotes",
     .field = TField::Subject,
     .value = "=?Windows-1252?Q?=93Final=94_version?=",
     .expected = "“Final” version"},
    {.name = "Gb2312",
     .field = TField::Subject,
     .value = "=?GB2312?B?1tDOxA==?= report",
     .expected = "?? report"},
    {.name = "Iso2022Jp",
     .field = TField::Subject,
     .value = "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=",
     .expected = "???"},
    {.name = "LanguageSuffix",
     .field = TField::Subject,
     .value = "=?UTF-8*bg?Q?=D0=A2=D0=B5=D1=81=D1=82?=",
     .expected = "Тест"},
    {.name = "Koi8u",
     .field = TField::Subject,
     .value = "=?koi8-u?B?8NLJ16bULCC9wc7Ozw==?=",
     .expected = "Привіт, Ґанно"},
    {.name = "Cp866",
     .field = TField::Subject,
     .value = "=?cp866?B?juLnpeI=?=",
     .expected = "Отчет"},
    {.name = "TicketSystem",
     .field = TField::Subject,
     .value =
         "Re: [Ticket #123] =?utf-8?B?0J/RgNC+0LHQu9C10Lwg0YEg0L/RgNC40L3RgtC10YDQsA==?= (fwd)",
     .expected = "Re: [Ticket #123] Проблем с принтера (fwd)"},
    {.name = "EmojiBecomesQuestionMark",
     .field = TField::Subject,
     .value = "=?UTF-8?B?0KfQtdGB0YLQuNGCINGA0L7QttC00LXQvSDQtNC10L0g8J+OiQ==?=",
     .expected = "Честит рожден ден ?"},
    {.name = "QuotedEncodedName",
     .field = TField::FromName,
     .value = "\"=?utf-8?B?0JzQsNGA0LjRjyDQmNCy0LDQvdC+0LLQsA==?=\" <m@firma.bg>",
     .expected = "Мария Иванова"},
    {.name = "RawUtf8",
     .field = TField::Subject,
     .value = "\xD0\x9E\xD1\x82\xD1\x87\xD0\xB5\xD1\x82",
     .expected = "Отчет"},
    {.name = "RawUtf8Sender",
     .field = TField::FromName,
     .value = "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80 <p@x.ru>",
     .expected = "Пётр"},
    {.name = "RawWindows1251",
     .field = TField::Subject,
     .value = "\xCE\xF2\xF7\xE5\xF2",
     .expected = "Отчет"},
};

// Cuts the header into the separate lines ParseHeader takes. Only the CRLF is removed; the space
// that starts a continuation stays, because it marks the line as a fold. A subject of "A\r\n B"
// gives "Subject: A" and " B".
std::vector<std::string> Lines(const TRealCase& c) {
  // The parentheses matter: + binds tighter than ?:, so without them the value would be joined to
  // "From: " only and every subject would be empty.
  std::string block = (c.field == TField::Subject ? "Subject: " : "From: ") + c.value;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The condition assigns end before anything reads it. Stepping to end + 2 passes both the CR and
  // the LF.
  for (std::size_t end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(block.substr(start, end - start));
  }
  // The rest after the last CRLF; for a value without folds this is the whole header, so the
  // result has at least one line.
  lines.push_back(block.substr(start));
  return lines;
}

// The path under test, shared by both tests: split the header, parse it, then take the one text
// the case is about. The result is in Windows-1251 bytes, not UTF-8, so callers must convert it or
// compare it with bytes of the same encoding.
std::string Stored(const TRealCase& c) {
  TMailMessage message;
  message.ParseHeader(Lines(c));
  const TStoredTexts texts = StoredTexts(message);
  switch (c.field) {
    case TField::Subject:
      return texts.subject;
    case TField::FromName:
      return texts.fromName;
    // Stands for FromMail, and gives the function a return on every path.
    default:
      return texts.fromMail;
  }
}

// Writes two lower-case digits per byte, high half first. Hex contains no tab, CR or LF, so a
// folded header still fits on one line of the oracle's input.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // A plain char may be signed, and a byte above 127 would then shift to a negative index. As
    // unsigned, 0xCE gives 12 and 14, that is "ce".
    out += kDigits[static_cast<unsigned char>(ch) >> 4];
    out += kDigits[static_cast<unsigned char>(ch) & 15];
  }
  return out;
}

// The reverse of Hex. An empty text gives an empty result, and std::stoi throws on a pair that
// does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  // Writing i + 1 on the left avoids size() - 1, which would wrap round for an empty string. A
  // leftover odd digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// What Python reads in every case, in the order of kCases.
std::vector<std::string> OracleTexts() {
  // Lives to the end of the function, so the directory is still there while the child process
  // reads from it.
  TTempDir dir;
  const std::string input = dir.File("oracle.in");
  {
    // The inner block closes the stream before python3 starts, so the whole input is on disk by
    // then.
    std::ofstream in(input, std::ios::binary);
    for (const TRealCase& c : kCases) {
      // Each case becomes one line: the field word, a tab and the header in hex. A subject of "Hi"
      // is sent as "subject", a tab and 5375626a6563743a204869.
      const char* field = c.field == TField::Subject    ? "subject"
                          : c.field == TField::FromName ? "fromname"
                                                        : "frommail";
      // The same text that Lines starts from, but with its folds left in, so that Python does its
      // own unfolding.
      std::string block = (c.field == TField::Subject ? "Subject: " : "From: ") + c.value;
      in << field << '\t' << Hex(block) << '\n';
    }
  }
  // KELVOR_HEADER_ORACLE must be a string literal macro, since it is joined to its neighbours by
  // the compiler. The redirection is done by the shell that popen starts.
  const std::string command = "python3 " KELVOR_HEADER_ORACLE " < " + input;
  std::vector<std::string> texts;
  // If the pipe can't be opened, the result stays empty and the caller's size check reports it.
  if (FILE* out = ::popen(command.c_str(), "r")) {
    // An answer line has to fit here with its newline, which leaves room for 2047 bytes of text. A
    // longer one would be read as two answers and upset the count.
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      std::string hex(line);
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
      // An empty answer is kept as an empty text; skipping it would shift all later answers
      // against kCases.
      texts.push_back(Unhex(hex));
    }
    ::pclose(out);
  }
  return texts;
}

class RealHeaderTest : public ::testing::TestWithParam<TRealCase> {};

TEST_P(RealHeaderTest, StoresWhatTheSenderWrote) {
  // Converted to UTF-8 so that a mismatch prints as readable text beside the expected one.
  EXPECT_EQ(Cp1251ToUtf8(Stored(GetParam())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Mail, RealHeaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealHeaderOracle, PythonsEmailPackageReadsEveryValueTheSame) {
  const std::vector<std::string> oracle = OracleTexts();
  // Has to stop the test, because the loop uses the same index for both lists. It also catches a
  // missing python3, which yields no answers rather than an error.
  ASSERT_EQ(oracle.size(), std::size(kCases)) << "python3 with the email package is needed";
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    // Neither side is converted, so the oracle has to answer in the stored encoding, question
    // marks included. Comparing hex shows exactly which byte differs.
    EXPECT_EQ(Hex(Stored(kCases[i])), Hex(oracle[i])) << kCases[i].name;
  }
}

}  // namespace
}  // namespace kelvor::test
