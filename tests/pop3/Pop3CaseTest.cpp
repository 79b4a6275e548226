// Status words and capability names are matched without regard to case, and
// only whole: a reply cut short or misspelt is out of step, a capability
// with a longer name is another capability.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Pop3Dialogue.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;

// One reply to NOOP and what the client must make of it: success, a refusal by the server, or a
// line that is no status at all.
struct TStatusCase {
  const char* name;
  std::string reply;  // to NOOP
  std::string error;  // a part of what NOOP throws; empty for none
  // A refusal leaves the connection usable, because the server still answered in turn. After a
  // line that is no status the client can't tell which command later replies belong to, so it must
  // be disconnected.
  bool stillConnected;
};

class StatusCaseTest : public ::testing::TestWithParam<TStatusCase> {};

TEST_P(StatusCaseTest, TellsOkFromErrFromOutOfStep) {
  const TStatusCase& c = GetParam();
  // The login exchange comes first, because Connect uses it up before NOOP is sent. The dialogue
  // is declared before the client and so outlives it.
  TDialogue dialogue(LoginSteps() + std::vector<TStep>{{"NOOP\r\n", c.reply}});
  TPop3Client client(dialogue.Factory(1));
  // The login data must be in place before Connect, which logs in as part of connecting.
  SetLogin(client);
  client.Connect(1000);
  // Stays empty if Noop returns normally, so an expected exception that never comes fails the
  // comparison below.
  std::string error;
  try {
    client.Noop();
  } catch (const TPop3Error& e) {
    error = e.what();
  }
  // The empty case needs its own check: HasSubstr("") matches every string and would let an
  // unexpected error pass.
  if (c.error.empty())
    EXPECT_EQ(error, "");
  else
    EXPECT_THAT(error, HasSubstr(c.error));
  EXPECT_EQ(client.Connected(), c.stillConnected);
  // Also shows that nothing beyond the scripted commands was sent, whichever way the NOOP ended.
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// The offending line follows this text without its CRLF, as in "...out of step: -Er".
const std::string kOutOfStep = "neither +OK nor -ERR, the conversation is out of step: ";

// An -ERR reply is reported as the command and the server's line in its own spelling: "-err busy"
// becomes "NOOP: -err busy", not "-ERR busy". The status needs no text after it, as "-eRr" alone
// shows. "-Er" and "+o" are beginnings of a valid status and "-erx" has the right length with one
// wrong letter, so neither a prefix match nor a check of the first sign is enough.
INSTANTIATE_TEST_SUITE_P(Replies, StatusCaseTest,
                         ::testing::Values(TStatusCase{.name = "OkMixedCase",
                                                       .reply = "+oK fine\r\n",
                                                       .error = "",
                                                       .stillConnected = true},
                                           TStatusCase{.name = "ErrUpperCase",
                                                       .reply = "-ERR busy\r\n",
                                                       .error = "NOOP: -ERR busy",
                                                       .stillConnected = true},
                                           TStatusCase{.name = "ErrLowerCase",
                                                       .reply = "-err busy\r\n",
                                                       .error = "NOOP: -err busy",
                                                       .stillConnected = true},
                                           TStatusCase{.name = "ErrMixedCaseAlone",
                                                       .reply = "-eRr\r\n",
                                                       .error = "NOOP: -eRr",
                                                       .stillConnected = true},
                                           TStatusCase{.name = "ErrCutShort",
                                                       .reply = "-Er\r\n",
                                                       .error = kOutOfStep + "-Er",
                                                       .stillConnected = false},
                                           TStatusCase{.name = "ErrMisspelt",
                                                       .reply = "-erx no\r\n",
                                                       .error = kOutOfStep + "-erx no",
                                                       .stillConnected = false},
                                           TStatusCase{.name = "OkCutShort",
                                                       .reply = "+o\r\n",
                                                       .error = kOutOfStep + "+o",
                                                       .stillConnected = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// CAPA's PIPELINING line decides whether a header batch sends its commands
// ahead: the first word of the line, in any case, and nothing longer.
struct TPipeliningCase {
  const char* name;
  // Placed as the only line of the CAPA answer, between "+OK" and the closing dot.
  std::string capabilityLine;
  // Whether the second TOP may go out before the first one is answered.
  bool pipelined;
};

class PipeliningCaseTest : public ::testing::TestWithParam<TPipeliningCase> {};

TEST_P(PipeliningCaseTest, SendsAheadOnlyForThePipeliningCapability) {
  const TPipeliningCase& c = GetParam();
  // The commands and their order are the same with and without pipelining; only the moment of
  // sending differs. Each answer of several lines ends with a line holding a single dot.
  TDialogue dialogue(LoginSteps() +
                     std::vector<TStep>{{"CAPA\r\n", "+OK\r\n" + c.capabilityLine + "\r\n.\r\n"},
                                        {"TOP 1 0\r\n", "+OK\r\nSubject: a\r\n.\r\n"},
                                        {"TOP 2 0\r\n", "+OK\r\nSubject: b\r\n.\r\n"}});
  // Allowed in every case, so that where pipelined is false it is the client that holds back and
  // not the dialogue that stops it.
  dialogue.AllowSendingAhead();
  TPop3Client client(dialogue.Factory(1));
  SetLogin(client);
  client.Connect(1000);
  std::vector<std::string> subjects;
  // The callback runs once per message and appends to one list, so the comparison below checks the
  // order of delivery as well as the contents.
  client.RetrieveHeaders(
      {1, 2}, [&](size_t, const std::vector<std::string>& lines, const std::string& error) {
        EXPECT_EQ(error, "");
        subjects.insert(subjects.end(), lines.begin(), lines.end());
      });
  EXPECT_EQ(subjects, (std::vector<std::string>{"Subject: a", "Subject: b"}));
  // Two TOP commands can be at most two steps ahead. A client that waits for each answer never
  // gets beyond one.
  EXPECT_EQ(dialogue.MaxStepsAhead(), c.pipelined ? 2u : 1u);
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// The tab in WithArgument ends the first word, so what follows is an argument and the capability
// still counts. PIPELININGS begins with the full name and PIPELININ is one letter short of it,
// which rules out a prefix match in either direction.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, PipeliningCaseTest,
    ::testing::Values(
        TPipeliningCase{.name = "UpperCase", .capabilityLine = "PIPELINING", .pipelined = true},
        TPipeliningCase{.name = "MixedCase", .capabilityLine = "PipeLining", .pipelined = true},
        TPipeliningCase{
            .name = "WithArgument", .capabilityLine = "pipelining\tx", .pipelined = true},
        TPipeliningCase{.name = "LongerName", .capabilityLine = "PIPELININGS", .pipelined = false},
        TPipeliningCase{.name = "ShorterName", .capabilityLine = "PIPELININ", .pipelined = false}),
    [](const auto& info) { return std::string(info.param.name); });

// The SASL line's keyword and mechanisms are read in any case.
TEST(SaslCaseTest, ALowerCaseSaslLineOffersItsMechanisms) {
  // The first step has no command because a POP3 server speaks first. CAPA then has to offer the
  // mechanism before AUTH PLAIN is sent, and the credentials go out only after the server's "+ "
  // asks for them.
  TDialogue dialogue({{"", "+OK ready\r\n"},
                      {"CAPA\r\n", "+OK\r\nsasl plain\r\n.\r\n"},
                      {"AUTH PLAIN\r\n", "+ \r\n"},
                      {"AHVzZXIAc2VjcmV0\r\n", "+OK in\r\n"}});
  TPop3Client client(dialogue.Factory(1));
  SetLogin(client);
  // Set before Connect, which reads the mechanism from it. Without auth=plain the mechanism would
  // be "user", and the SASL line would not be put to the test.
  client.Host = "pop3://127.0.0.1?auth=plain";
  client.Connect(1000);
  // A client that missed the lower-case line would not complete this login, so being connected is
  // part of the proof; the written bytes show that it got there by AUTH PLAIN.
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

}  // namespace
}  // namespace kelvor::test
