// The login step as dialogues: the exact bytes of each mechanism, the choice
// of "auto", and the failures that must come before any secret is sent.
// Digests and base64 forms were worked out with Python's hashlib, hmac and
// base64, independently of the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Pop3Dialogue.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The SASL line names no token mechanism and no APOP. That is what makes auth=oauthbearer fail
// against this reply, and it leaves APOP to be decided by the greeting alone.
const std::string kCapa = "+OK\r\nUSER\r\nSASL PLAIN LOGIN CRAM-MD5\r\nPIPELINING\r\n.\r\n";
// APOP needs the timestamp in angle brackets. Scripts that start with "+OK ready" instead leave
// the client without one, so an auth=apop account fails there.
const std::string kApopGreeting = "+OK ready <7.1@mail.test>\r\n";

// Builds a long base64 text out of one repeated group of four characters, so an expected command
// can be written without spelling it out.
std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// One login as a script. Each step pairs the bytes the client must write with the bytes it then
// gets back, and the empty command of the first step stands for the greeting, which comes before
// the client has written anything.
struct TLoginCase {
  // Becomes the suffix of the test's name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  const char* name;
  // Also carries the choice of mechanism in its auth parameter. The first case has neither scheme
  // nor parameter, which is the form of an account that names no mechanism.
  std::string host;
  std::vector<TStep> steps;
};

class Pop3LoginTest : public ::testing::TestWithParam<TLoginCase> {};

TEST_P(Pop3LoginTest, SendsExactlyTheMechanismsExchange) {
  const TLoginCase& c = GetParam();
  // The added NOOP shows that the login ended at a reply boundary. Had the client left part of a
  // login reply unread, or written a line too many, this exchange would no longer match.
  TDialogue dialogue(c.steps + std::vector<TStep>{{"NOOP\r\n", "+OK\r\n"}});
  TPop3Client client(dialogue.Factory(1));
  SetLogin(client);
  client.Host = c.host;
  client.Connect(1000);
  client.Noop();
  // Compares the whole of what was written, so an extra command, such as a CAPA before a plain
  // USER/PASS login, fails the test as much as a wrong digest does.
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// Some cases differ in one detail. PlainLoneContinuation gets "+" without the usual space and must
// still send its response. Apop goes on after CAPA is refused, because the greeting holds its
// timestamp. AutoTakesApopOverPlain has both a timestamp and PLAIN on offer and must use APOP. In
// AutoLeavesTokensToATokenHost the server writes "plain" in lower case, so the offer has to be
// matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, Pop3LoginTest,
    ::testing::Values(
        // An account that names no mechanism sends what it always sent: no
        // CAPA before the login.
        TLoginCase{"NoAuthIsUserPass", "127.0.0.1:110", LoginSteps()},
        TLoginCase{"UserIsUserPass", "pop3://mail.test?auth=user", LoginSteps()},
        TLoginCase{"Plain",
                   "pop3://127.0.0.1?auth=plain",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", kCapa},
                    {"AUTH PLAIN\r\n", "+ \r\n"},
                    {"AHVzZXIAc2VjcmV0\r\n", "+OK in\r\n"}}},
        TLoginCase{"PlainLoneContinuation",
                   "pop3://[::1]?auth=plain",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", kCapa},
                    {"AUTH PLAIN\r\n", "+\r\n"},
                    {"AHVzZXIAc2VjcmV0\r\n", "+OK in\r\n"}}},
        TLoginCase{"Login",
                   "pop3://127.0.0.1?auth=login",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", kCapa},
                    {"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
                    {"dXNlcg==\r\n", "+ UGFzc3dvcmQ6\r\n"},
                    {"c2VjcmV0\r\n", "+OK in\r\n"}}},
        TLoginCase{"CramMd5",
                   "pop3://127.0.0.1?auth=cram-md5",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", kCapa},
                    {"AUTH CRAM-MD5\r\n", "+ PDcuMUBtYWlsLnRlc3Q+\r\n"},
                    {"dXNlciA5ZGQ4Y2EzOTZhNjlmNzg3MGQwMzE4MjJmMzYzM2Y4YQ==\r\n", "+OK in\r\n"}}},
        TLoginCase{"Apop",
                   "pop3://127.0.0.1?auth=apop",
                   {{"", kApopGreeting},
                    {"CAPA\r\n", "-ERR no CAPA here\r\n"},
                    {"APOP user e547223598999d99e77a70d195af360b\r\n", "+OK in\r\n"}}},
        // auto: the strongest on offer; the token mechanisms only for a host
        // that gives tokens; USER/PASS when nothing is offered.
        TLoginCase{"AutoTakesCramMd5",
                   "pop3://127.0.0.1?auth=auto",
                   {{"", kApopGreeting},
                    {"CAPA\r\n", kCapa},
                    {"AUTH CRAM-MD5\r\n", "+ PDcuMUBtYWlsLnRlc3Q+\r\n"},
                    {"dXNlciA5ZGQ4Y2EzOTZhNjlmNzg3MGQwMzE4MjJmMzYzM2Y4YQ==\r\n", "+OK in\r\n"}}},
        TLoginCase{"AutoTakesApopOverPlain",
                   "pop3://127.0.0.1?auth=auto",
                   {{"", kApopGreeting},
                    {"CAPA\r\n", "+OK\r\nSASL PLAIN\r\n.\r\n"},
                    {"APOP user e547223598999d99e77a70d195af360b\r\n", "+OK in\r\n"}}},
        TLoginCase{"AutoLeavesTokensToATokenHost",
                   "pop3://127.0.0.1?auth=auto",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", "+OK\r\nSASL XOAUTH2 OAUTHBEARER plain\r\n.\r\n"},
                    {"AUTH PLAIN\r\n", "+ \r\n"},
                    {"AHVzZXIAc2VjcmV0\r\n", "+OK in\r\n"}}},
        TLoginCase{"AutoWithoutOfferIsUserPass",
                   "pop3://127.0.0.1?auth=auto",
                   {{"", "+OK ready\r\n"},
                    {"CAPA\r\n", "-ERR unknown command\r\n"},
                    {"USER user\r\n", "+OK\r\n"},
                    {"PASS secret\r\n", "+OK in\r\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed login: the error names the command and the reason, the client
// wrote exactly the script (so nothing after the failure), and no form of
// the password is in the text.
struct TFailureCase {
  const char* name;
  std::string host;
  // Set for each case because one of them needs a password of 9300 characters; the others use the
  // same one as the scripts above.
  std::string password;
  // Ends with the last exchange that may take place. Where the client gives up in the middle of an
  // AUTH, that is the line "*", the SASL way to cancel, and the server's -ERR to it.
  std::vector<TStep> steps;
  // Looked for as a part of the error text, so a case may give just the piece that matters, as
  // NoCapaNoSasl does with the end of its message.
  std::string error;
};

class Pop3LoginFailureTest : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(Pop3LoginFailureTest, FailsClearlyAndSendsNothingMore) {
  const TFailureCase& c = GetParam();
  TDialogue dialogue(c.steps);
  TPop3Client client(dialogue.Factory(7));
  SetLogin(client);
  client.Host = c.host;
  // Must come after SetLogin, so that the password of the case is the one in force when Connect
  // builds the response.
  client.Password = c.password;
  try {
    client.Connect(1000);
    // FAIL returns from the test at once, so the checks after the try block run just for a login
    // that threw.
    FAIL() << "logged in";
  } catch (const TPop3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.error));
    EXPECT_THAT(e.what(), Not(HasSubstr(c.password)));
    // This is the line AUTH PLAIN writes for these credentials, and the next check has the one
    // AUTH LOGIN writes for the password. An error that quoted the sent line, or a server's echo
    // of it, would be caught here.
    EXPECT_THAT(e.what(), Not(HasSubstr("AHVzZXIAc2VjcmV0")));
    EXPECT_THAT(e.what(), Not(HasSubstr("c2VjcmV0")));
  }
  // For the cases refused after CAPA this is the proof of "nothing was sent": their scripts hold
  // no further command, so one more written byte makes the two differ.
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
  // A failed login must not leave a half-open session behind that a later command could use.
  EXPECT_FALSE(client.Connected());
}

// Two cases have the server echo what it was sent: the PLAIN response and the APOP digest must
// both come out as ****, the digest in the quoted command as well as in the reply. The size in the
// last case follows from the form of a PLAIN message: a zero byte, "user", a zero byte and the
// password make 1 + 4 + 1 + 9300 = 9306 bytes, and base64 turns each 3 into 4, so 3102 * 4 =
// 12408, which is over 12288.
INSTANTIATE_TEST_SUITE_P(
    Failures, Pop3LoginFailureTest,
    ::testing::Values(
        TFailureCase{.name = "WrongPassword",
                     .host = "pop3://127.0.0.1?auth=plain",
                     .password = "secret",
                     .steps = {{"", "+OK ready\r\n"},
                               {"CAPA\r\n", kCapa},
                               {"AUTH PLAIN\r\n", "+ \r\n"},
                               {"AHVzZXIAc2VjcmV0\r\n", "-ERR [AUTH] Authentication failed.\r\n"}},
                     .error = "AUTH PLAIN: -ERR [AUTH] Authentication failed."},
        TFailureCase{
            .name = "EchoedResponseIsMasked",
            .host = "pop3://127.0.0.1?auth=plain",
            .password = "secret",
            .steps = {{"", "+OK ready\r\n"},
                      {"CAPA\r\n", kCapa},
                      {"AUTH PLAIN\r\n", "+ \r\n"},
                      {"AHVzZXIAc2VjcmV0\r\n", "-ERR cannot decode AHVzZXIAc2VjcmV0 at all\r\n"}},
            .error = "AUTH PLAIN: -ERR cannot decode **** at all"},
        TFailureCase{
            .name = "NotOffered",
            .host = "pop3://127.0.0.1?auth=cram-md5",
            .password = "secret",
            .steps = {{"", "+OK ready\r\n"}, {"CAPA\r\n", "+OK\r\nSASL PLAIN\r\n.\r\n"}},
            .error = "AUTH CRAM-MD5: the server does not offer the login mechanism cram-md5 (it "
                     "offers PLAIN); nothing was sent"},
        TFailureCase{.name = "NoCapaNoSasl",
                     .host = "pop3://127.0.0.1?auth=login",
                     .password = "secret",
                     .steps = {{"", "+OK ready\r\n"}, {"CAPA\r\n", "-ERR what\r\n"}},
                     .error = "(it offers USER/PASS only); nothing was sent"},
        TFailureCase{.name = "ApopWithoutTimestamp",
                     .host = "pop3://127.0.0.1?auth=apop",
                     .password = "secret",
                     .steps = {{"", "+OK ready\r\n"}, {"CAPA\r\n", kCapa}},
                     .error = "APOP: the server does not offer the login mechanism apop"},
        TFailureCase{.name = "ApopRefused",
                     .host = "pop3://127.0.0.1?auth=apop",
                     .password = "secret",
                     .steps = {{"", kApopGreeting},
                               {"CAPA\r\n", kCapa},
                               {"APOP user e547223598999d99e77a70d195af360b\r\n",
                                "-ERR [AUTH] e547223598999d99e77a70d195af360b refused\r\n"}},
                     .error = "APOP user ****: -ERR [AUTH] **** refused"},
        TFailureCase{
            .name = "TokenMechanismNotOffered",
            .host = "pop3://127.0.0.1?auth=oauthbearer",
            .password = "secret",
            .steps = {{"", "+OK ready\r\n"}, {"CAPA\r\n", kCapa}},
            .error = "AUTH OAUTHBEARER: the server does not offer the login mechanism oauthbearer "
                     "(it offers PLAIN LOGIN CRAM-MD5); nothing was sent"},
        TFailureCase{
            .name = "ChallengeNotBase64",
            .host = "pop3://127.0.0.1?auth=cram-md5",
            .password = "secret",
            .steps = {{"", "+OK ready\r\n"},
                      {"CAPA\r\n", kCapa},
                      {"AUTH CRAM-MD5\r\n", "+ <not base64>\r\n"},
                      {"*\r\n", "-ERR cancelled\r\n"}},
            .error = "AUTH CRAM-MD5: the server's challenge is not base64: + <not base64>; the "
                     "login was cancelled"},
        TFailureCase{
            .name = "MoreChallengesThanTheMechanismAnswers",
            .host = "pop3://127.0.0.1?auth=plain",
            .password = "secret",
            .steps = {{"", "+OK ready\r\n"},
                      {"CAPA\r\n", kCapa},
                      {"AUTH PLAIN\r\n", "+ \r\n"},
                      {"AHVzZXIAc2VjcmV0\r\n", "+ \r\n"},
                      {"*\r\n", "-ERR cancelled\r\n"}},
            .error = "AUTH PLAIN: the server asked more than the mechanism answers: + ; the "
                     "login was cancelled"},
        TFailureCase{.name = "AReplyOutOfStep",
                     .host = "pop3://127.0.0.1?auth=plain",
                     .password = "secret",
                     .steps = {{"", "+OK ready\r\n"},
                               {"CAPA\r\n", kCapa},
                               {"AUTH PLAIN\r\n", "Username:\r\n"}},
                     .error = "AUTH PLAIN: the reply is neither +OK, -ERR nor a continuation"},
        TFailureCase{
            .name = "ResponseOverTheBoundIsNeverSent",
            .host = "pop3://127.0.0.1?auth=plain",
            .password = std::string(9300, 'p'),
            .steps = {{"", "+OK ready\r\n"},
                      {"CAPA\r\n", kCapa},
                      {"AUTH PLAIN\r\n", "+ \r\n"},
                      {"*\r\n", "-ERR cancelled\r\n"}},
            .error = "AUTH PLAIN: the response is 12408 bytes long in base64, more than the 12288 "
                     "a server is sent; the login was cancelled, the response not sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that ends the connection on a long response (Dovecot does past
// about 8 KB) gets the size named as the likely cause.
TEST(Pop3LoginLimitTest, AServerThatClosesAfterALongResponseIsToldOfItsSize) {
  // A multiple of three, so that the password fills whole base64 groups: 300 characters make 100
  // groups and no padding.
  const std::string password(300, 'p');
  // The last step has an empty reply, which stands for the server closing the connection. Its
  // command is 8 characters for the part before the password plus 100 * 4 for the password, the
  // 408 bytes named in the error.
  TDialogue dialogue({{"", "+OK ready\r\n"},
                      {"CAPA\r\n", kCapa},
                      {"AUTH PLAIN\r\n", "+ \r\n"},
                      {"AHVzZXIA" + Repeat("cHBw", 100) + "\r\n", ""}});
  TPop3Client client(dialogue.Factory());
  SetLogin(client);
  client.Host = "pop3://127.0.0.1?auth=plain";
  client.Password = password;
  try {
    client.Connect(1000);
    FAIL() << "logged in";
  } catch (const TPop3Error& e) {
    // 408 bytes are far below the client's own limit of 12288, so the response does go out. The
    // size is offered as a likely cause, not as a fact, since the server gave no reason.
    EXPECT_THAT(e.what(), HasSubstr("AUTH PLAIN: the server closed the connection (after a "
                                    "response of 408 bytes: longer, it seems, than the server "
                                    "takes)"));
  }
}

// Over plain TCP only USER/PASS goes anywhere but 127.0.0.1 and ::1: the
// others fail before the connection is even made.
TEST(Pop3LoginTransportTest, AMechanismOverPlainTcpToAnotherHostIsRefusedBeforeConnecting) {
  for (const char* host : {"pop3://127.0.0.2?auth=plain", "pop3://mail.test:110?auth=cram-md5",
                           "pop3://[fe80::1]?auth=auto", "pop3://10.0.0.1?auth=xoauth2"}) {
    // The script holds a greeting, so a client that did connect would find a server there and be
    // noticed, instead of failing for some other reason.
    TDialogue dialogue(std::vector<TStep>{{"", "+OK ready\r\n"}});
    TPop3Client client(dialogue.Factory());
    SetLogin(client);
    client.Host = host;
    try {
      client.Connect(1000);
      // ADD_FAILURE does not leave the test, so the remaining hosts are still tried; FAIL would
      // stop at the first.
      ADD_FAILURE() << "connected to " << host;
    } catch (const TPop3Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("over plain TCP refused: only USER/PASS may go without TLS"))
          << host;
      EXPECT_THAT(e.what(), HasSubstr("nothing was sent")) << host;
    }
    // The message alone could come from a refusal after connecting. No opens means that the
    // transport was never asked for.
    EXPECT_EQ(dialogue.Opens(), 0) << host;
  }
}

}  // namespace
}  // namespace kelvor::test
