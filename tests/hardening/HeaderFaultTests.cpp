// One header of a check that fails while the connection could go on: a
// refusal for now is skipped and asked again at the next check, another
// refusal keeps its blank row, and a reply past its bound in size or time
// keeps its blank row and costs a new session; in every case the mails after
// it are stored in the same check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct THeaderFailureCase {
  const char* name;
  std::function<void(TScriptedPop3Server&)> arrange;
  // m002's row after the first check: "" none, "blank" a row without header.
  std::string second;
  // The messages of the first check, each as its beginning.
  std::vector<std::string> texts;
  int sessions;  // of the first check
};

class THeaderFailureTest
    : public TClientTest,
      public ::testing::WithParamInterface<std::tuple<THeaderFailureCase, bool>> {};

TEST_P(THeaderFailureTest, TheMailsAfterItAreStoredInTheSameCheck) {
  const auto& [c, pipelining] = GetParam();
  for (int i = 1; i <= 3; ++i)
    server.AddMessage("m00" + std::to_string(i),
                      Message("Subject: s" + std::to_string(i) + "\r\nMessage-ID: <" +
                              std::to_string(i) + "@x>\r\n"));
  server.SetPipelining(pipelining);
  c.arrange(server);
  AddAccount(1, server.Address());
  auto client = Client();
  client->Pop3().ListingTimeoutMs = 500;
  EXPECT_TRUE(client->CheckNewMails());

  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), c.texts.size()) << ::testing::PrintToString(texts);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_THAT(texts[i], StartsWith(c.texts[i]));
  std::map<std::string, std::string> subjects;
  for (auto& row : Rows("select EML_UIDL, EML_SUBJECT from EMAILS"))
    subjects[row["EML_UIDL"]] = row["EML_SUBJECT"];
  EXPECT_EQ(subjects["m001"], "s1");
  EXPECT_EQ(subjects["m003"], "s3");
  EXPECT_EQ(subjects.count("m002"), c.second.empty() ? 0u : 1u);
  EXPECT_EQ(subjects["m002"], "");
  ASSERT_TRUE(server.WaitForSessionsEnded(c.sessions - 1, 5000));
  EXPECT_EQ(server.Sessions(), c.sessions);

  // A mail skipped for now comes with the next check; a blank row is not
  // asked for again.
  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  auto rows = Rows("select EML_SUBJECT from EMAILS where EML_UIDL = 'm002'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["EML_SUBJECT"], c.second.empty() ? "s2" : "");
}

const char kBlankRow[] = "Грешка при изтегляне на хедър съобщение с идентификатор m002\rот ";
const char kForNow[] = "Сървърът временно отказа да изпрати хедъри на писма \r\nХост 127.0.0.1:";

const THeaderFailureCase kHeaderFailureCases[] = {
    {.name = "SysTemp",
     .arrange =
         [](TScriptedPop3Server& s) {
           s.ReplyWith("TOP", "-ERR [SYS/TEMP] cannot read it now", 2);
         },
     .second = "",
     .texts = {kForNow},
     .sessions = 1},
    {.name = "InUse",
     .arrange = [](TScriptedPop3Server& s) { s.ReplyWith("TOP", "-ERR [in-use] locked", 2); },
     .second = "",
     .texts = {kForNow},
     .sessions = 1},
    {.name = "Refused",
     .arrange = [](TScriptedPop3Server& s) { s.ReplyWith("TOP", "-ERR [SYS/PERM] unreadable", 2); },
     .second = "blank",
     .texts = {"Грешка при изтегляне на хедър TOP 2 0: -ERR [SYS/PERM] unreadable", kBlankRow},
     .sessions = 1},
    {.name = "PastTheSizeBound",
     .arrange =
         [](TScriptedPop3Server& s) {
           s.SendForEver("TOP", "+OK\r\n", "X-Filler: " + std::string(1000, 'f') + "\r\n", 0, 2);
         },
     .second = "blank",
     .texts = {"Грешка при изтегляне на хедър TOP 2 0: the server sent a header reply of more than "
               "16777216 bytes",
               kBlankRow},
     .sessions = 2},
    {.name = "Trickling",
     .arrange = [](TScriptedPop3Server& s) { s.SendForEver("TOP", "+OK\r\n", "X: y\r\n", 20, 2); },
     .second = "blank",
     .texts =
         {"Грешка при изтегляне на хедър TOP 2 0: the server sent no complete header within 500 ms",
          kBlankRow},
     .sessions = 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, THeaderFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kHeaderFailureCases),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Pipelined" : "_OneByOne");
                         });

}  // namespace
}  // namespace kelvor::test
