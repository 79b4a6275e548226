// The POP3 client against scripted byte streams: every reply is played in
// reads of 1, 2, 7 and all bytes, and the bytes the client wrote are compared
// with the script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "Pop3Client.h"
#include "Pop3Dialogue.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One byte per read splits every CR LF and every "." terminator across calls, 2 and 7 move the
// split to other places, and SIZE_MAX hands over all bytes the script allows at once. A reader
// that assumes a line or a terminator arrives whole fails in at least one of them.
const size_t kChunks[] = {1, 2, 7, SIZE_MAX};

// The result becomes part of a GoogleTest parameter name, which may hold only letters, digits and
// underscores and must be unique in its suite. So 7 gives "by7" and SIZE_MAX gives "all" instead
// of a twenty-digit number.
std::string ChunkName(size_t chunk) {
  return chunk == SIZE_MAX ? "all" : "by" + std::to_string(chunk);
}

// ---------------------------------------------------------------------------
// Multi-line replies: UIDL, TOP and RETR after a login, then NOOP when the
// connection is to stay usable.

enum class TKind { Uidl, Top, Retr };

// Filled with designated initializers, so a case names just the fields that differ from the
// defaults. A case with neither lines nor body expects an empty result, not an unchecked one.
struct TReplyCase {
  const char* name;
  TKind kind;
  std::string reply;  // the server's bytes after the command
  // Expected: lines (UIDL, TOP) or the file's bytes (RETR); or an error.
  std::vector<std::string> lines = {};
  std::string body = {};
  // Compared with the return value for UIDL and RETR. RetrieveHeader reports a refusal by
  // throwing, so for TOP a false here, set together with an error, marks the one kind of failure
  // after which the connection has to stay open.
  bool ok = true;          // the command's result ("+OK")
  // Compared for equality with the whole text. Empty means that no exception may come, and it also
  // makes the test append a NOOP step to the script.
  std::string error = {};  // a TPop3Error with this text expected
};

// A terminator is a line holding exactly "." once its line end, CR LF or bare LF, is taken off:
// "\r." and ". " are data, and ".\r" at the end of the stream is still incomplete. One leading dot
// is removed from other dotted lines, so "...x" becomes "..x" and ".z" becomes "z" only if the
// reader strips it, which RetrUnstuffsOneDot forbids. The case with a NUL passes explicit lengths
// (14 and 6), since a plain literal would end at the NUL.
const TReplyCase kReplyCases[] = {
    {.name = "UidlCrLf",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n1 abc\r\n2 def\r\n.\r\n",
     .lines = {"1 abc", "2 def"}},
    {.name = "UidlBareLf",
     .kind = TKind::Uidl,
     .reply = "+OK\n1 abc\n2 def\n.\n",
     .lines = {"1 abc", "2 def"}},
    {.name = "UidlMixedLineEnds",
     .kind = TKind::Uidl,
     .reply = "+OK 2 messages\n1 abc\r\n2 def\n.\r\n",
     .lines = {"1 abc", "2 def"}},
    {.name = "UidlLowerCaseOk",
     .kind = TKind::Uidl,
     .reply = "+ok\r\n1 a\r\n.\r\n",
     .lines = {"1 a"}},
    {.name = "UidlEmpty", .kind = TKind::Uidl, .reply = "+OK\r\n.\r\n"},
    {.name = "UidlDoubledDot",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n..1 x\r\n.\r\n",
     .lines = {".1 x"}},
    {.name = "UidlCrDotIsNoTerminator",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n\r.\r\n1 a\r\n.\r\n",
     .lines = {"\r.", "1 a"}},
    {.name = "UidlDotBlankIsNoTerminator",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n. \r\n.\r\n",
     .lines = {". "}},
    {.name = "UidlErr", .kind = TKind::Uidl, .reply = "-ERR not now\r\n", .ok = false},
    {.name = "UidlEndBeforeTerminator",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n1 a\r\n",
     .error = "UIDL: the server closed the connection"},
    {.name = "UidlEndInTerminator",
     .kind = TKind::Uidl,
     .reply = "+OK\r\n1 a\r\n.",
     .error = "UIDL: the server closed the connection"},
    {.name = "UidlEndBeforeStatus",
     .kind = TKind::Uidl,
     .reply = "",
     .error = "UIDL: the server closed the connection"},
    {.name = "TopHeader",
     .kind = TKind::Top,
     .reply = "+OK\r\nSubject: a\r\n\tb\r\nFrom: c\r\n.\r\n",
     .lines = {"Subject: a", "\tb", "From: c"}},
    {.name = "TopBareLf",
     .kind = TKind::Top,
     .reply = "+OK\nSubject: a\n..x\n.\n",
     .lines = {"Subject: a", ".x"}},
    {.name = "TopErr",
     .kind = TKind::Top,
     .reply = "-ERR no such message\r\n",
     .ok = false,
     .error = "TOP 1 0: -ERR no such message"},
    {.name = "TopEndBeforeTerminator",
     .kind = TKind::Top,
     .reply = "+OK\r\nSubject: a\r\n",
     .error = "TOP 1 0: the server closed the connection"},
    {.name = "RetrCrLf",
     .kind = TKind::Retr,
     .reply = "+OK 20 octets\r\nSubject: a\r\n\r\nbody\r\n.\r\n",
     .body = "Subject: a\r\n\r\nbody\r\n"},
    {.name = "RetrBareLfBecomesCrLf",
     .kind = TKind::Retr,
     .reply = "+OK\nA\n\nB\n.\n",
     .body = "A\r\n\r\nB\r\n"},
    {.name = "RetrUnstuffsOneDot",
     .kind = TKind::Retr,
     .reply = "+OK\r\n..\r\n...x\r\n..y\r\n.z\r\n.\r\n",
     .body = ".\r\n..x\r\n.y\r\n.z\r\n"},
    {.name = "RetrCrDotIsNoTerminator",
     .kind = TKind::Retr,
     .reply = "+OK\r\na\r\n\r.\r\nb\r\n.\r\n",
     .body = "a\r\n\r.\r\nb\r\n"},
    {.name = "RetrLoneCrStays",
     .kind = TKind::Retr,
     .reply = "+OK\r\na\rb\r\nc\r\r\n\r\n.\r\n",
     .body = "a\rb\r\nc\r\r\n\r\n"},
    {.name = "RetrNulAndHighBytes",
     .kind = TKind::Retr,
     .reply = std::string("+OK\r\na\0b\xff\r\n.\r\n", 14),
     .body = std::string("a\0b\xff\r\n", 6)},
    {.name = "RetrEmptyMessage", .kind = TKind::Retr, .reply = "+OK\r\n.\r\n"},
    {.name = "RetrLowerCaseOk", .kind = TKind::Retr, .reply = "+oK\r\nx\r\n.\r\n", .body = "x\r\n"},
    {.name = "RetrErr", .kind = TKind::Retr, .reply = "-ERR gone\r\n", .ok = false},
    {.name = "RetrEndBeforeTerminator",
     .kind = TKind::Retr,
     .reply = "+OK\r\nabc\r\n",
     .error = "RETR 1: the server closed the connection"},
    {.name = "RetrEndInLastLine",
     .kind = TKind::Retr,
     .reply = "+OK\r\nabc\r\n.\r",
     .error = "RETR 1: the server closed the connection"},
};

class ReplyReaderTest : public ::testing::TestWithParam<std::tuple<TReplyCase, size_t>> {};

// Logs in, plays one command with the case's reply, and then proves where the reader stopped. If
// it left part of the terminator unread or consumed too much, the NOOP that follows would get the
// wrong bytes as its answer.
TEST_P(ReplyReaderTest, ReadsTheReplyAndKeepsTheConnectionInStep) {
  const auto& [c, chunk] = GetParam();
  std::string command = c.kind == TKind::Uidl  ? "UIDL\r\n"
                        : c.kind == TKind::Top ? "TOP 1 0\r\n"
                                               : "RETR 1\r\n";
  bool fails = !c.error.empty();
  std::vector<TStep> steps = LoginSteps() + std::vector<TStep>{{command, c.reply}};
  // Failing cases get no further step: after a broken reply the client is closed, and after a
  // refused TOP the test checks Connected() without sending anything.
  if (!fails) steps.push_back({"NOOP\r\n", "+OK\r\n"});
  TDialogue dialogue(steps);
  TPop3Client client(dialogue.Factory(chunk));
  SetLogin(client);
  client.Connect(2000);

  // The old entry shows that the listing replaces its output instead of adding to it. UidlEmpty
  // and UidlErr expect an empty vector, so "stale" must be gone even when the server sent no line
  // or refused.
  std::vector<std::string> lines{"stale"};
  std::string body;
  bool ok = true;
  // An optional keeps "nothing was thrown" apart from "thrown with an empty text", so the
  // assertions below can require one or the other.
  std::optional<std::string> error;
  try {
    switch (c.kind) {
      case TKind::Uidl:
        ok = client.UidlListing(lines);
        break;
      case TKind::Top:
        client.RetrieveHeader(1, lines);
        break;
      case TKind::Retr:
        // The pieces may be split anywhere, depending on the chunk size, so they are joined and
        // just the total is compared.
        ok = client.Retrieve(1, [&](const char* data, size_t size) { body.append(data, size); });
        break;
    }
  } catch (const TPop3Error& e) {
    error = e.what();
  }

  if (fails) {
    ASSERT_TRUE(error) << "no error";
    EXPECT_EQ(*error, c.error);
    // Here c.ok tells the two TOP failures apart. TopEndBeforeTerminator keeps the default true
    // and must end closed; TopErr has false and is checked further down for a connection that is
    // still open.
    if (c.kind != TKind::Top || c.ok) {
      // A half-read reply cannot be resynchronised.
      EXPECT_FALSE(client.Connected());
      EXPECT_TRUE(dialogue.Closed());
    }
  } else {
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(ok, c.ok);
    if (c.kind == TKind::Retr)
      EXPECT_EQ(body, c.body);
    else
      EXPECT_EQ(lines, c.lines);
    client.Noop();
    EXPECT_TRUE(client.Connected());
  }
  if (c.kind == TKind::Top && !c.ok) {
    // -ERR is an answer, not a broken conversation.
    EXPECT_TRUE(client.Connected());
  }
  // A wrong byte already fails inside the fake transport's Write. Equality adds that the client
  // left no scripted command unsent, the NOOP included.
  if (!fails || (c.kind == TKind::Top && !c.ok)) {
    EXPECT_EQ(dialogue.Written(), dialogue.Expected());
  }
}

// Runs the full product of cases and chunk sizes, so each table row becomes four tests, with names
// such as UidlCrLf_by1 and UidlCrLf_all.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyReaderTest,
                         ::testing::Combine(::testing::ValuesIn(kReplyCases),
                                            ::testing::ValuesIn(kChunks)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  ChunkName(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Login and the single-line commands, with -ERR at every step.

struct TStepErrorCase {
  const char* name;
  // Steps 0 to 2 are the greeting, USER and PASS, consumed by Connect; a login that fails has
  // fewer or ends there. From index 3 on, each step is one command that the test issues itself.
  std::vector<TStep> steps;
  std::string error;  // what the failing call throws
  // The expected state after the failure: a refused NOOP or DELE leaves the session usable, while
  // a failed greeting, login or QUIT ends it, even when the server did answer.
  bool stillConnected;
};

class StepErrorTest : public ::testing::TestWithParam<std::tuple<TStepErrorCase, size_t>> {};

// Drives the client from the script itself: Connect plays the login, then the client text of each
// later step chooses the method to call. The first exception ends the run and its text is
// compared, and an empty string stands for a run without one.
TEST_P(StepErrorTest, FailsWithTheCommandAndTheServersLine) {
  const auto& [c, chunk] = GetParam();
  TDialogue dialogue(c.steps);
  TPop3Client client(dialogue.Factory(chunk));
  SetLogin(client);
  std::string error;
  try {
    client.Connect(2000);
    // Connect has used up steps 0 to 2. In the login failure cases it throws, so the loop is not
    // reached.
    size_t step = 3;
    for (; step < c.steps.size(); ++step) {
      const std::string& command = c.steps[step].client;
      // A command text that matches none of these comparisons is skipped without a message here,
      // and shows up later as a difference between Written() and Expected(). A new kind of command
      // in the table therefore needs its own line.
      if (command == "NOOP\r\n") client.Noop();
      if (command == "DELE 2\r\n") client.Delete(2);
      if (command == "QUIT\r\n") client.Disconnect();
    }
  } catch (const TPop3Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  EXPECT_THAT(error, Not(HasSubstr("secret")));
  EXPECT_EQ(client.Connected(), c.stillConnected);
  // This also pins down what happens after a failed login: no QUIT is in those scripts, so the
  // client has to close without sending one.
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// The text is the command, a colon and the server's line without its line end. PASS appears as
// "PASS ****", and the echo case masks both copies of "secret" while "user" stays readable.
// QuitConnectionLost shows that a missing answer to QUIT is reported although the session was
// ending anyway.
const TStepErrorCase kStepErrorCases[] = {
    {.name = "Greeting",
     .steps = {{"", "-ERR busy\r\n"}},
     .error = "greeting: -ERR busy",
     .stillConnected = false},
    {.name = "GreetingMissing",
     .steps = {{"", ""}},
     .error = "greeting: the server closed the connection",
     .stillConnected = false},
    {.name = "User",
     .steps = {{"", "+OK\r\n"}, {"USER user\r\n", "-ERR who?\r\n"}},
     .error = "USER user: -ERR who?",
     .stillConnected = false},
    {.name = "Pass",
     .steps = {{"", "+OK\r\n"},
               {"USER user\r\n", "+OK\r\n"},
               {"PASS secret\r\n", "-ERR denied\r\n"}},
     .error = "PASS ****: -ERR denied",
     .stillConnected = false},
    {.name = "PassEchoedByTheServer",
     .steps = {{"", "+OK\r\n"},
               {"USER user\r\n", "+OK\r\n"},
               {"PASS secret\r\n", "-ERR secret is wrong for user, secret\r\n"}},
     .error = "PASS ****: -ERR **** is wrong for user, ****",
     .stillConnected = false},
    {.name = "PassConnectionLost",
     .steps = {{"", "+OK\r\n"}, {"USER user\r\n", "+OK\r\n"}, {"PASS secret\r\n", ""}},
     .error = "PASS ****: the server closed the connection",
     .stillConnected = false},
    {.name = "Noop",
     .steps = LoginSteps() + std::vector<TStep>{{"NOOP\r\n", "-ERR no\r\n"}},
     .error = "NOOP: -ERR no",
     .stillConnected = true},
    {.name = "Dele",
     .steps =
         LoginSteps() + std::vector<TStep>{{"DELE 2\r\n", "-ERR message 2 already deleted\r\n"}},
     .error = "DELE 2: -ERR message 2 already deleted",
     .stillConnected = true},
    {.name = "Quit",
     .steps = LoginSteps() +
              std::vector<TStep>{{"QUIT\r\n", "-ERR some deleted messages not removed\r\n"}},
     .error = "QUIT: -ERR some deleted messages not removed",
     .stillConnected = false},
    {.name = "QuitConnectionLost",
     .steps = LoginSteps() + std::vector<TStep>{{"QUIT\r\n", ""}},
     .error = "QUIT: the server closed the connection",
     .stillConnected = false},
    {.name = "AllGood",
     .steps = LoginSteps() + std::vector<TStep>{{"NOOP\r\n", "+ok\r\n"},
                                                {"DELE 2\r\n", "+OK\r\n"},
                                                {"QUIT\r\n", "+OK bye\r\n"}},
     .error = "",
     .stillConnected = false},
};

// Two chunk sizes are used here instead of four: single bytes and everything at once.
INSTANTIATE_TEST_SUITE_P(Cases, StepErrorTest,
                         ::testing::Combine(::testing::ValuesIn(kStepErrorCases),
                                            ::testing::Values(size_t{1}, SIZE_MAX)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  ChunkName(std::get<1>(info.param));
                         });

// No error text shows the password, nor its length: a token (letters,
// digits, 8-bit bytes) of any server reply that holds it, or four of its
// characters in a row, is masked whole, before the text is cut; the
// client's own command text and the tokens beside it are left as they are.
// A lone CR the server sends is shown as "\r", so that it cannot start a
// line of a log.
struct TMaskCase {
  const char* name;
  std::string password;
  // If this is -ERR, Connect throws and supplies the error. If it is +OK, the login succeeds and
  // the TOP command in "after" has to supply it.
  std::string passReply;
  std::vector<TStep> after = {};  // the steps after a successful login
  std::string error;
};

class PasswordMaskTest : public ::testing::TestWithParam<TMaskCase> {};

// Runs Connect and one TOP in the same try block, so whichever fails first gives the text to
// compare. Full equality checks both directions: the password is masked and nothing beside it is
// lost.
TEST_P(PasswordMaskTest, NoMessageShowsThePassword) {
  const TMaskCase& c = GetParam();
  std::vector<TStep> steps = {{"", "+OK ready\r\n"},
                              {"USER user\r\n", "+OK\r\n"},
                              {"PASS " + c.password + "\r\n", c.passReply}};
  TDialogue dialogue(steps + c.after);
  TPop3Client client(dialogue.Factory());
  client.Host = "mail.test";
  client.Username = "user";
  client.Password = c.password;
  std::string error;
  try {
    client.Connect(2000);
    std::vector<std::string> lines;
    client.RetrieveHeader(1, lines);
  } catch (const TPop3Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
}

// With the password "secretpass", "secre" shares five characters in a row and is masked, while
// "sec" shares three and stays. In EchoCutAfterMasking the text kept is "-ERR " (5), 500 times 'x'
// and " **** i" (7), 512 characters in all, followed by "...". The password "1" shows that the
// client's own "TOP 1 0" is left alone while the 1 in the reply is masked.
const TMaskCase kMaskCases[] = {
    {.name = "OtherRepliesMaskedNotTheCommand",
     .password = "1",
     .passReply = "+OK\r\n",
     .after = {{"TOP 1 0\r\n", "-ERR no message 1\r\n"}},
     .error = "TOP 1 0: -ERR no message ****"},
    {.name = "EchoInAHeaderRefusal",
     .password = "hunter2",
     .passReply = "+OK\r\n",
     .after = {{"TOP 1 0\r\n", "-ERR [SYS/TEMP] cannot open /var/mail/user-hunter2.lock\r\n"}},
     .error = "TOP 1 0: -ERR [SYS/TEMP] cannot open /var/mail/user-****.lock"},
    {.name = "EchoCutShortInAReply",
     .password = "secretpass",
     .passReply = "+OK\r\n",
     .after = {{"TOP 1 0\r\n", "-ERR login secre failed\r\n"}},
     .error = "TOP 1 0: -ERR login **** failed"},
    {.name = "ThreeCharactersOfALongPasswordStay",
     .password = "secretpass",
     .passReply = "+OK\r\n",
     .after = {{"TOP 1 0\r\n", "-ERR sec is busy\r\n"}},
     .error = "TOP 1 0: -ERR sec is busy"},
    {.name = "EchoCutAfterMasking",
     .password = "secretpass",
     .passReply = "-ERR " + std::string(500, 'x') + " secretpass is wrong\r\n",
     .error = "PASS ****: -ERR " + std::string(500, 'x') + " **** i..."},
    // The login beside the password in one blank-delimited token stays.
    {.name = "LoginBesideThePasswordStays",
     .password = "pass",
     .passReply = "-ERR user:pass@host, pass. rejected\r\n",
     .error = "PASS ****: -ERR user:****@host, ****. rejected"},
    {.name = "PasswordWithABlank",
     .password = "two words",
     .passReply = "-ERR 'two words' rejected\r\n",
     .error = "PASS ****: -ERR '****' rejected"},
    {.name = "LoneCrShown",
     .password = "secret",
     .passReply = "+OK\r\n",
     .after = {{"TOP 1 0\r\n", "-ERR no\rerror: forged line\r\n"}},
     .error = "TOP 1 0: -ERR no\\rerror: forged line"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PasswordMaskTest, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// POP3 commands end at a line break, so a user name such as "user\r\nDELE 1" would put a second
// command on the wire. The client has to refuse it before it opens a transport, not merely before
// it writes.
TEST(Pop3ClientTest, CredentialsWithLineBreaksOrNulAreRefusedBeforeAnythingIsSent) {
  // The NUL cases give the length explicitly (5 and 7), because a std::string built from a plain
  // literal would stop at the NUL and test an ordinary, shorter name.
  const struct {
    const char* name;
    std::string user, password;
    std::string error;
  } cases[] = {
      {.name = "user CR LF",
       .user = "user\r\nDELE 1",
       .password = "secret",
       .error = "USER: the user name holds"},
      {.name = "user LF",
       .user = "user\nQUIT",
       .password = "secret",
       .error = "USER: the user name holds"},
      {.name = "user NUL",
       .user = std::string("us\0er", 5),
       .password = "secret",
       .error = "USER: the user name holds"},
      {.name = "password CR",
       .user = "user",
       .password = "sec\rret",
       .error = "PASS ****: the password holds"},
      {.name = "password LF",
       .user = "user",
       .password = "x\nDELE 1",
       .error = "PASS ****: the password holds"},
      {.name = "password NUL",
       .user = "user",
       .password = std::string("sec\0ret", 7),
       .error = "PASS ****: the password holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDialogue dialogue(LoginSteps());
    TPop3Client client(dialogue.Factory());
    client.Host = "mail.test";
    client.Username = c.user;
    client.Password = c.password;
    try {
      client.Connect(2000);
      ADD_FAILURE() << "no error";
    } catch (const TPop3Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // "ret" is the end of "secret" and also the part after the break in "sec\rret" and
      // "sec\0ret", so a message that quotes just that remainder of the password fails as well.
      EXPECT_THAT(e.what(), Not(HasSubstr("ret")));
    }
    // The factory counts its calls, so zero means that not even a connection was attempted.
    EXPECT_EQ(dialogue.Opens(), 0);
    EXPECT_EQ(dialogue.Written(), "");
    EXPECT_FALSE(client.Connected());
  }
}

// Checks how Host is split into address and port, with 110 as the default. Brackets separate an
// IPv6 address from its port: "[::1]:995" gives "::1" and 995, while the unbracketed "::1" is
// taken whole as an address instead of being split at its last colon.
TEST(Pop3ClientTest, HostAndPortGoToTheTransport) {
  const struct {
    std::string text, host;
    uint16_t port;
  } cases[] = {
      {"mail.test", "mail.test", 110},
      {"mail.test:2110", "mail.test", 2110},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]", "::1", 110},
      {"[::1]:995", "::1", 995},
      {"::1", "::1", 110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TDialogue dialogue(LoginSteps());
    TPop3Client client(dialogue.Factory());
    SetLogin(client);
    // Has to come after SetLogin, which sets Host to "mail.test" and would overwrite the case's
    // value.
    client.Host = c.text;
    client.Connect(2000);
    EXPECT_EQ(dialogue.Host(), c.host);
    EXPECT_EQ(dialogue.Port(), c.port);
  }
  // Ports 0 and 65536 lie just outside the accepted range, whose top, 65535, is covered above. The
  // others are an empty, a non-numeric and a negative port, text after the closing bracket and a
  // bracket that is not closed. Each must be refused before the factory is called.
  for (std::string bad : {"mail.test:", "mail.test:0", "mail.test:65536", "mail.test:pop3",
                          "mail.test:-1", "[::1]x", "[::1"}) {
    SCOPED_TRACE(bad);
    TDialogue dialogue(LoginSteps());
    TPop3Client client(dialogue.Factory());
    SetLogin(client);
    client.Host = bad;
    EXPECT_THROW(client.Connect(2000), TPop3Error);
    EXPECT_EQ(dialogue.Opens(), 0);
  }
}

TEST(Pop3ClientTest, CommandsWithoutAConnectionFailWithoutWriting) {
  // The return type is written out because the body only throws; without it the lambda would be
  // deduced to return void and would not fit the factory type.
  TPop3Client client([](const std::string&, uint16_t, int, int) -> std::unique_ptr<TTransport> {
    throw TPop3Error("cannot connect to mail.test:110: Connection refused");
  });
  SetLogin(client);
  EXPECT_THROW(client.Connect(2000), TPop3Error);
  std::vector<std::string> lines;
  EXPECT_FALSE(client.Connected());
  EXPECT_THROW(client.Noop(), TPop3Error);
  EXPECT_THROW(client.UidlListing(lines), TPop3Error);
  EXPECT_THROW(client.RetrieveHeader(1, lines), TPop3Error);
  EXPECT_THROW(client.Retrieve(1, [](const char*, size_t) {}), TPop3Error);
  EXPECT_THROW(client.Delete(1), TPop3Error);
  // Disconnect is the exception among the calls: with no connection there is nothing to end, so
  // callers can use it for clean-up after a failed Connect.
  EXPECT_NO_THROW(client.Disconnect());
}

// The script ends with the PASS reply, so a QUIT from the destructor would be an unexpected write
// and fail the test. The connection has to be closed all the same.
TEST(Pop3ClientTest, DestroyingTheClientClosesWithoutQuit) {
  TDialogue dialogue(LoginSteps());
  {
    // The inner scope ends the client's life before the checks. The dialogue can still be asked
    // afterwards because it shares its state with the transport it handed out.
    TPop3Client client(dialogue.Factory());
    SetLogin(client);
    client.Connect(2000);
  }
  EXPECT_TRUE(dialogue.Closed());
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// The UIDL reply lacks its terminator, so the client asks for more once the script is used up.
// SilentAtEnd turns that read into an immediate exception, so the test doesn't really wait; the
// client has to put the command in front of the transport's text.
TEST(Pop3ClientTest, ASilentServerFailsWithTheTransportsTimeout) {
  TDialogue dialogue(LoginSteps() + std::vector<TStep>{{"UIDL\r\n", "+OK\r\n1 a\r\n"}});
  dialogue.SilentAtEnd();
  TPop3Client client(dialogue.Factory());
  SetLogin(client);
  client.Connect(2000);
  std::vector<std::string> lines;
  try {
    client.UidlListing(lines);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    EXPECT_STREQ(e.what(), "UIDL: no reply within 1 ms");
  }
  // The line "1 a" did arrive, but an unfinished listing must not be handed out, since a caller
  // could take it for the complete mailbox.
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(client.Connected());
}

// ---------------------------------------------------------------------------
// Lines far past every bound, served by a generator so the test itself stays
// small.

class TGeneratedTransport : public TTransport {
 public:
  // prefix, then `count` bytes of `fill`, then suffix.
  TGeneratedTransport(std::string prefix, size_t count, char fill, std::string suffix)
      : prefix_(std::move(prefix)), count_(count), fill_(fill), suffix_(std::move(suffix)) {}

  // Computes each byte from its position in the stream, so 10 MB of fill needs no memory. Past the
  // end n is 0, which a client sees as a closed connection. Unlike the scripted dialogue it does
  // not wait for commands: replies to later commands can be read as soon as the earlier bytes are
  // gone.
  size_t Read(char* buffer, size_t size) override {
    largestRead = std::max(largestRead, size);
    size_t total = prefix_.size() + count_ + suffix_.size();
    size_t n = std::min(size, total - delivered);
    for (size_t i = 0; i < n; ++i) {
      size_t at = delivered + i;
      buffer[i] = at < prefix_.size()            ? prefix_[at]
                  : at < prefix_.size() + count_ ? fill_
                                                 : suffix_[at - prefix_.size() - count_];
    }
    delivered += n;
    return n;
  }
  void Write(const char* data, size_t size) override { written.append(data, size); }
  void Close() override { open = false; }
  bool IsOpen() const override { return open; }

  size_t delivered = 0;
  // The largest size a caller asked for, not the number of bytes returned. It bounds how far a
  // client can read past a limit before it notices, so the test need not know the client's buffer
  // size.
  size_t largestRead = 0;
  std::string written;
  bool open = true;

 private:
  std::string prefix_;
  size_t count_;
  char fill_;
  std::string suffix_;
};

// 160 times the 65536 bytes named in the error texts, so a client that read such a line to its end
// would clearly exceed the bounds checked below.
constexpr size_t kHuge = 10 * 1024 * 1024;
// Answers the greeting, USER and PASS in turn, 15 bytes in total. Whatever a test appends is the
// reply to its first command after the login.
const std::string kLogin = "+OK\r\n+OK\r\n+OK\r\n";

// Hands the client a view of a transport that outlives the connection, so
// the test can look at it after the client has dropped it.
class TTransportView : public TTransport {
 public:
  // Keeps a reference and owns nothing, so the real transport has to outlive each view the client
  // holds.
  explicit TTransportView(TTransport& real) : real_(real) {}
  size_t Read(char* buffer, size_t size) override { return real_.Read(buffer, size); }
  void Write(const char* data, size_t size) override { real_.Write(data, size); }
  void Close() override { real_.Close(); }
  bool IsOpen() const override { return real_.IsOpen(); }

 private:
  TTransport& real_;
};

// The member order matters: members are destroyed in reverse, so the client, which closes its
// view, goes before the transport that the view refers to. The factory captures this, so an
// instance must not be copied or moved.
struct THugeRun {
  std::unique_ptr<TGeneratedTransport> transport;
  TPop3Client client;
  // The default suffix ends the long line, ends the multi-line reply and then answers one more
  // command, which lets a test send NOOP to check that the reply was read exactly to its end.
  explicit THugeRun(std::string prefix, size_t count = kHuge, char fill = 'x',
                    std::string suffix = "\r\n.\r\n+OK\r\n")
      : transport(std::make_unique<TGeneratedTransport>(prefix, count, fill, suffix)),
        client([this](const std::string&, uint16_t, int, int) {
          return std::make_unique<TTransportView>(*transport);
        }) {
    SetLogin(client);
  }
};

// Each prefix puts the oversized line at a different point of the session, and the command that
// meets it has to fail. For the greeting and the USER reply that is Connect itself, so the calls
// after it are not reached.
TEST(Pop3HugeLineTest, AStatusOrListingLinePastTheBoundFailsAfterReadingLittleMoreThanIt) {
  const struct {
    const char* name;
    std::string prefix;
    std::string error;
  } cases[] = {
      {"greeting", "+OK ", "greeting: the server sent a line longer than 65536 bytes"},
      {"USER reply", "+OK\r\n+OK ", "USER user: the server sent a line longer than 65536 bytes"},
      {"UIDL line", kLogin + "+OK\r\n1 ", "UIDL: the server sent a line longer than 65536 bytes"},
      {"TOP status", kLogin + "+OK ", "TOP 1 0: the server sent a line longer than 65536 bytes"},
      {"RETR status", kLogin + "-ERR ", "RETR 1: the server sent a line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THugeRun run(c.prefix);
    std::string error;
    try {
      run.client.Connect(2000);
      std::vector<std::string> lines;
      // Among these prefixes just the UIDL one contains "1 ", the message number that starts its
      // listing line. The other two commands are picked by the expected error text.
      if (c.prefix.find("1 ") != std::string::npos) run.client.UidlListing(lines);
      if (c.error.starts_with("TOP")) run.client.RetrieveHeader(1, lines);
      if (c.error.starts_with("RETR")) run.client.Retrieve(1, [](const char*, size_t) {});
    } catch (const TPop3Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(run.client.Connected());
    EXPECT_FALSE(run.transport->open);
    // The client may overshoot by at most one read: the bytes before the long line, the permitted
    // length and one buffer. Reading on to the end of the 10 MB line to find its line break would
    // break this limit.
    EXPECT_LE(run.transport->delivered,
              c.prefix.size() + kMaxReplyLine + run.transport->largestRead);
  }
}

TEST(Pop3HugeLineTest, AListingLineOfExactlyTheBoundIsAccepted) {
  // "1 " and the fill make the line; its CR LF does not count.
  for (size_t length : {kMaxReplyLine, kMaxReplyLine + 1}) {
    SCOPED_TRACE(length);
    // "1 " takes two bytes, so a fill of length - 2 makes the line exactly as long as the bound in
    // the first round and one byte longer in the second.
    THugeRun run(kLogin + "+OK\r\n1 ", length - 2, 'u');
    run.client.Connect(2000);
    std::vector<std::string> lines;
    if (length == kMaxReplyLine) {
      ASSERT_TRUE(run.client.UidlListing(lines));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].size(), kMaxReplyLine);
      run.client.Noop();
    } else {
      EXPECT_THROW(run.client.UidlListing(lines), TPop3Error);
    }
  }
}

// A header line gets different treatment from a status or listing line: it is shortened to
// kMaxHeaderLine and the rest is skipped up to its line end. The From line after it must arrive
// whole, and the call succeeds.
TEST(Pop3HugeLineTest, AHeaderLinePastTheBoundIsCutAndTheHeaderStillArrives) {
  THugeRun run(kLogin + "+OK\r\nSubject: ", kHuge, 'x', "\r\nFrom: a@b\r\n.\r\n+OK\r\n");
  run.client.Connect(2000);
  std::vector<std::string> lines;
  run.client.RetrieveHeader(1, lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxHeaderLine);
  EXPECT_EQ(lines[0].substr(0, 10), "Subject: x");
  EXPECT_EQ(lines[1], "From: a@b");
  run.client.Noop();  // the reply was read to its end
  EXPECT_EQ(run.transport->written, "USER user\r\nPASS secret\r\nTOP 1 0\r\nNOOP\r\n");
}

TEST(Pop3HugeLineTest, AHeaderPastTheBlockBoundKeepsItsFirstLinesWhole) {
  // 20000 lines of "X-Line: " followed by 92 dots' worth of text: 2 MB.
  std::string header;
  for (int i = 0; i < 20000; ++i)
    header += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  // The count is 0, so the fill character is unused and the stream is just prefix and suffix. The
  // suffix starts with the dot because the header text already ends in CR LF.
  THugeRun run(kLogin + "+OK\r\n" + header, 0, 'x', ".\r\n+OK\r\n");
  run.client.Connect(2000);
  std::vector<std::string> lines;
  run.client.RetrieveHeader(1, lines);
  size_t block = 0;
  // The two extra bytes stand for the CR LF that was taken off each line, as the bound on the
  // block counts them too.
  for (const std::string& line : lines) block += line.size() + 2;
  EXPECT_LE(block, kMaxHeaderBlock);
  // A generated line takes at most 101 bytes with its CR LF ("X-19999: " is 9, then 90 and 2). A
  // block that is filled until the next line no longer fits ends less than that below the bound,
  // so 200 leaves some room but still catches lines dropped too early.
  EXPECT_GT(block, kMaxHeaderBlock - 200);
  // Comparing by index shows that the lines kept are the first ones, in order and uncut; what did
  // not fit was dropped from the end.
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], "X-" + std::to_string(i) + ": " + std::string(90, 'v'));
  run.client.Noop();
}

// Message bodies have no limit on line length: the callback gets a 10 MB line in pieces, and the
// test keeps counters and the last 8 bytes instead of the body.
TEST(Pop3HugeLineTest, ARetrLineOfAnyLengthIsStreamedUnchangedInBoundedPieces) {
  // Nothing after the terminator: bytes already there after it would be
  // the rest of a message cut at an unstuffed ".".
  THugeRun run(kLogin + "+OK\r\n", kHuge, 'x', "\r\n.\r\n");
  run.client.Connect(2000);
  size_t received = 0, largestPiece = 0, deliveredAtFirstPiece = 0;
  bool onlyX = true;
  std::string tail;
  ASSERT_TRUE(run.client.Retrieve(1, [&](const char* data, size_t size) {
    if (received == 0) deliveredAtFirstPiece = run.transport->delivered;
    largestPiece = std::max(largestPiece, size);
    for (size_t i = 0; i < size; ++i)
      if (data[i] != 'x' && received + i < kHuge) onlyX = false;
    received += size;
    tail.append(data, size);
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
  }));
  // The two extra bytes are the line's own CR LF, which belongs to the message; the terminator's
  // three bytes must not be passed on.
  EXPECT_EQ(received, kHuge + 2);
  EXPECT_TRUE(onlyX);
  EXPECT_EQ(tail, "xxxxxx\r\n");
  EXPECT_LE(largestPiece, 256u * 1024);
  // Streamed: the file saw the message's start long before its end arrived.
  EXPECT_LT(deliveredAtFirstPiece, 1024u * 1024);
  // Read to its terminator and no further.
  EXPECT_TRUE(run.client.Connected());
  // 15 bytes of login replies, 5 for "+OK\r\n", the line itself and 5 for "\r\n.\r\n".
  EXPECT_EQ(run.transport->delivered, kLogin.size() + 5 + kHuge + 5);
}

// ---------------------------------------------------------------------------
// One recorded session, cut at every byte offset of the server's stream.

struct TOutcome {
  // Errors are stored with "error: " in front, so results and failures can be compared as plain
  // strings without being confused.
  std::string what;  // the result or the error
  bool operator==(const TOutcome&) const = default;
};

// One call of each kind, with the awkward bytes placed inside: doubled dots at a line start, two
// dots in the middle of "2 de..f" that must stay, and a "\r." line that is not a terminator.
// Cutting at each offset therefore also cuts within these.
std::vector<TStep> RecordedSession() {
  return LoginSteps() +
         std::vector<TStep>{
             {"UIDL\r\n", "+OK 2 messages\r\n1 abc\r\n2 de..f\r\n.\r\n"},
             {"TOP 2 0\r\n", "+OK\r\nSubject: hi\r\n..From: x\r\n.\r\n"},
             {"RETR 2\r\n", "+OK\r\nSubject: hi\r\n\r\n..body\r\n\r.\r\nend\r\n.\r\n"},
             {"DELE 2\r\n", "+OK deleted\r\n"},
             {"QUIT\r\n", "+OK bye\r\n"},
         };
}

// The outcome of each call of the recorded session, in order.
std::vector<TOutcome> PlaySession(TPop3Client& client) {
  std::vector<TOutcome> outcomes;
  // Turns an exception into an outcome and goes on, so the calls after a failure still run against
  // the broken client and one entry per call is recorded.
  auto run = [&](auto&& step) {
    try {
      outcomes.push_back({step()});
    } catch (const TPop3Error& e) {
      outcomes.push_back({std::string("error: ") + e.what()});
    }
  };
  run([&] {
    client.Connect(2000);
    return std::string("connected");
  });
  run([&] {
    std::vector<std::string> lines;
    client.UidlListing(lines);
    return ::testing::PrintToString(lines);
  });
  run([&] {
    std::vector<std::string> lines;
    client.RetrieveHeader(2, lines);
    return ::testing::PrintToString(lines);
  });
  run([&] {
    std::string body;
    client.Retrieve(2, [&](const char* d, size_t n) { body.append(d, n); });
    return body;
  });
  run([&] {
    client.Delete(2);
    return std::string("deleted");
  });
  run([&] {
    client.Disconnect();
    return std::string("quit");
  });
  return outcomes;
}

// Plays the session once uncut for reference, then again for each cut. With a cut at 30, Connect
// is complete (24 bytes) and matches the reference, UIDL (complete at 59) reports the closed
// connection, the next three calls report "not connected", and Disconnect returns normally.
TEST(Pop3DropTest, AConnectionDroppedAtAnyByteFailsTheCallInProgressAndEveryLaterOne) {
  TDialogue full(RecordedSession());
  TPop3Client reference(full.Factory());
  SetLogin(reference);
  std::vector<TOutcome> expected = PlaySession(reference);
  ASSERT_EQ(full.Written(), full.Expected());
  // Checks the reference itself, since the loop below merely compares with it. Index 3 is the RETR
  // call: "..body" has lost one dot and "\r." is kept.
  ASSERT_EQ(expected[3].what, "Subject: hi\r\n\r\n.body\r\n\r.\r\nend\r\n");

  // The offset at which each call's last reply is complete.
  std::vector<size_t> ends;
  // Accumulates the server bytes over the 8 steps. The first three belong to Connect, so 6 ends
  // remain, one per outcome and in the same order: 24 for the login, 59 for UIDL and so on.
  size_t offset = 0;
  std::vector<TStep> steps = RecordedSession();
  for (size_t k = 0; k < steps.size(); ++k) {
    offset += steps[k].server.size();
    if (k >= 2) ends.push_back(offset);  // login is steps 0..2, one call
  }

  // Stops before the full length, because a cut there would lose nothing. Cut 0 means that even
  // the greeting is missing.
  for (size_t cut = 0; cut < full.ServerBytes(); ++cut) {
    for (size_t chunk : {size_t{1}, size_t{7}}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", chunk " + std::to_string(chunk));
      TDialogue dialogue(RecordedSession());
      dialogue.CutAt(cut);
      TPop3Client client(dialogue.Factory(chunk));
      SetLogin(client);
      std::vector<TOutcome> outcomes = PlaySession(client);
      ASSERT_EQ(outcomes.size(), expected.size());
      bool failed = false;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        if (cut >= ends[i]) {
          EXPECT_EQ(outcomes[i], expected[i]) << "call " << i;
          continue;
        }
        // This holds only if an earlier call has already failed. When the cut lies within the
        // reply to QUIT, Disconnect is the call in progress and must report the closed connection
        // like the others.
        if (failed && i + 1 == outcomes.size()) {
          // Disconnect on a closed connection has nothing to do.
          EXPECT_EQ(outcomes[i].what, "quit");
          continue;
        }
        EXPECT_THAT(outcomes[i].what, ::testing::StartsWith("error: ")) << "call " << i;
        EXPECT_THAT(outcomes[i].what, Not(HasSubstr("secret")));
        EXPECT_THAT(outcomes[i].what,
                    HasSubstr(failed ? "not connected" : "closed the connection"));
        failed = true;
      }
      EXPECT_FALSE(client.Connected());
      // The client may stop early but must not depart from the script, so what it wrote has to be
      // a prefix of the expected bytes.
      EXPECT_EQ(dialogue.Expected().compare(0, dialogue.Written().size(), dialogue.Written()), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// RetrieveHeaders: lockstep and pipelined give the same replies.

using TReplies = std::vector<std::tuple<size_t, std::vector<std::string>, std::string>>;

// Stores the replies in the order of the callbacks together with their index, so comparing two
// results also compares the order of delivery.
TReplies Collect(TPop3Client& client, const std::vector<int32_t>& numbers) {
  TReplies replies;
  client.RetrieveHeaders(
      numbers, [&](size_t index, const std::vector<std::string>& lines, const std::string& error) {
        replies.emplace_back(index, lines, error);
      });
  return replies;
}

// Message 3 is refused, which puts an -ERR into the middle of a batch: it must become that
// message's error without disturbing the replies after it. The others carry a doubled dot to show
// that unstuffing works here too.
std::string TopReply(int32_t number) {
  if (number == 3) return "-ERR no such message\r\n";
  return "+OK\r\nSubject: m" + std::to_string(number) + "\r\n..x\r\n.\r\n";
}

// Login, CAPA with or without PIPELINING, then TOP for 1..count, one step
// each; the reply to TOP `brokenAt` is cut after 5 bytes. A pipelining client
// has sent every further command by then (they fit in its send buffer),
// which stay unanswered.
std::vector<TStep> HeaderSession(bool pipelining, int count, int brokenAt = 0) {
  std::vector<TStep> steps = LoginSteps();
  // The capability has to match as a whole word and regardless of case: "pipelining" counts, while
  // "PIPELINING-NOT" must not, though it starts with the same letters.
  steps.push_back({"CAPA\r\n", std::string("+OK\r\nUSER\r\nTOP\r\n") +
                                   (pipelining ? "pipelining\r\n" : "PIPELINING-NOT\r\n") +
                                   ".\r\n"});
  int last = count;
  // A client in lockstep sends nothing after the broken reply, so its script has to end there or
  // Written() could not match.
  if (brokenAt != 0 && !pipelining) last = brokenAt;
  for (int n = 1; n <= last; ++n) {
    TStep step{"TOP " + std::to_string(n) + " 0\r\n", ""};
    if (brokenAt == 0 || n < brokenAt) step.server = TopReply(n);
    // For an accepted message the first 5 bytes are "+OK\r\n", so the status line is complete and
    // the connection is lost in the header. Later steps keep an empty reply, which makes this the
    // end of the stream.
    if (n == brokenAt) step.server = TopReply(n).substr(0, 5);
    steps.push_back(step);
  }
  return steps;
}

std::vector<int32_t> Numbers(int count) {
  std::vector<int32_t> numbers;
  for (int n = 1; n <= count; ++n) numbers.push_back(n);
  return numbers;
}

TEST(Pop3PipeliningTest, AWindowAsLargeAsTheSendBufferGivesTheSameRepliesAsLockstep) {
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    TDialogue lockstep(HeaderSession(false, 150));
    TDialogue pipelined(HeaderSession(true, 150));
    // Set for the pipelined dialogue alone. The other one stays strict, so a client that sent
    // ahead without the server's PIPELINING would fail there.
    pipelined.AllowSendingAhead();
    TPop3Client a(lockstep.Factory(chunk)), b(pipelined.Factory(chunk));
    SetLogin(a);
    SetLogin(b);
    a.Connect(2000);
    b.Connect(2000);
    TReplies expected = Collect(a, Numbers(150));
    EXPECT_EQ(Collect(b, Numbers(150)), expected);
    ASSERT_EQ(expected.size(), 150u);
    EXPECT_EQ(std::get<1>(expected[0]), (std::vector<std::string>{"Subject: m1", ".x"}));
    EXPECT_EQ(std::get<2>(expected[2]), "TOP 3 0: -ERR no such message");
    EXPECT_EQ(lockstep.Written(), lockstep.Expected());
    EXPECT_EQ(pipelined.Written(), pipelined.Expected());
    // The command just written counts as a step not yet answered, so 1 is the value for strict
    // lockstep.
    EXPECT_EQ(lockstep.MaxStepsAhead(), 1u);
    // 150 commands are 1.5 KB: all of them go out before the first reply.
    EXPECT_EQ(pipelined.MaxStepsAhead(), 150u);
    EXPECT_TRUE(b.Connected());
  }
}

TEST(Pop3PipeliningTest, CommandsSentAheadNeverHoldMoreBytesThanTheSendBuffer) {
  // "TOP n 0\r\n" is 9 bytes for n < 10 and 10 after: 3 commands fit in 29.
  std::vector<TStep> steps = LoginSteps();
  steps.push_back({"CAPA\r\n", "+OK\r\nPIPELINING\r\n.\r\n"});
  for (int n = 1; n <= 11; ++n)
    steps.push_back({"TOP " + std::to_string(n) + " 0\r\n", TopReply(n)});
  TDialogue dialogue(steps);
  dialogue.AllowSendingAhead();
  // Commands 1 to 9 take 9 bytes, so three make 27 and a fourth would make 36. TOP 9, 10 and 11
  // together take 9 + 10 + 10 = 29 and fill the buffer exactly, which tests that the limit itself
  // is still allowed.
  dialogue.SetSendBufferSize(29);
  TPop3Client client(dialogue.Factory(3));
  SetLogin(client);
  client.Connect(2000);
  EXPECT_EQ(Collect(client, Numbers(11)).size(), 11u);
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
  EXPECT_LE(dialogue.MaxBytesAhead(), 29u);
  EXPECT_EQ(dialogue.MaxStepsAhead(), 3u);
}

// Breaks the stream in the reply to one message and requires the same replies from both clients:
// complete ones before it, the lost connection for that message and "not connected" for the rest.
// The pipelined client has already sent the later commands, yet must report them as if it had not.
TEST(Pop3PipeliningTest, ABrokenConnectionFailsEveryRemainingReplyAsInLockstep) {
  for (int brokenAt : {1, 2, 4, 64, 65, 100}) {
    SCOPED_TRACE("broken at " + std::to_string(brokenAt));
    TDialogue lockstep(HeaderSession(false, 100, brokenAt));
    TDialogue pipelined(HeaderSession(true, 100, brokenAt));
    pipelined.AllowSendingAhead();
    TPop3Client a(lockstep.Factory(7)), b(pipelined.Factory(7));
    SetLogin(a);
    SetLogin(b);
    a.Connect(2000);
    b.Connect(2000);
    TReplies expected = Collect(a, Numbers(100));
    EXPECT_EQ(Collect(b, Numbers(100)), expected);
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_EQ(std::get<2>(expected[brokenAt - 1]),
              "TOP " + std::to_string(brokenAt) + " 0: the server closed the connection");
    // The index starts at 0, so expected[brokenAt] belongs to the message after the broken one.
    // With 100 there is no such message.
    if (brokenAt < 100) {
      EXPECT_EQ(std::get<2>(expected[brokenAt]),
                "TOP " + std::to_string(brokenAt + 1) + " 0: not connected");
    }
    EXPECT_FALSE(b.Connected());
    EXPECT_EQ(pipelined.Expected().compare(0, pipelined.Written().size(), pipelined.Written()), 0);
  }
}

// The script holds a single CAPA, so asking again in the second batch would be an unexpected
// write. Sending ahead is not allowed either, so both TOP commands of the first batch must wait
// for their replies.
TEST(Pop3PipeliningTest, CapaIsAskedOncePerSessionAndItsErrorMeansLockstep) {
  std::vector<TStep> steps = LoginSteps();
  steps.push_back({"CAPA\r\n", "-ERR unknown command\r\n"});
  steps.push_back({"TOP 1 0\r\n", TopReply(1)});
  steps.push_back({"TOP 2 0\r\n", TopReply(2)});
  steps.push_back({"TOP 4 0\r\n", TopReply(4)});
  TDialogue dialogue(steps);
  TPop3Client client(dialogue.Factory());
  SetLogin(client);
  client.Connect(2000);
  EXPECT_EQ(Collect(client, {1, 2}).size(), 2u);
  EXPECT_EQ(Collect(client, {4}).size(), 1u);
  // An empty batch makes no callback and, as the comparison below shows, writes nothing.
  EXPECT_EQ(Collect(client, {}).size(), 0u);
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());
}

// A reply handler may show a dialog, and while it is open other commands of
// the caller can use the client.
TEST(Pop3PipeliningTest, ACommandFromAReplyHandlerInAWindowClosesTheConnection) {
  TDialogue dialogue(HeaderSession(true, 5));
  dialogue.AllowSendingAhead();
  TPop3Client client(dialogue.Factory());
  SetLogin(client);
  client.Connect(2000);
  TReplies replies;
  client.RetrieveHeaders(Numbers(5), [&](size_t index, const std::vector<std::string>& lines,
                                         const std::string& error) {
    replies.emplace_back(index, lines, error);
    // At this point the commands for messages 3 to 5 are already sent and their replies unread.
    // The reply to message 2 is complete and stays a success; the remaining three have to be
    // reported as "not connected".
    if (index == 1) {
      EXPECT_THROW(client.Noop(), TPop3Error);  // its reply would be TOP 3's
    }
  });
  EXPECT_FALSE(client.Connected());
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(std::get<2>(replies[1]), "");
  EXPECT_EQ(std::get<2>(replies[2]), "TOP 3 0: not connected");
  EXPECT_EQ(dialogue.Written(), dialogue.Expected());  // no NOOP went out
}

TEST(Pop3PipeliningTest, AReplyHandlerThatReconnectsEndsTheBatchAsInLockstep) {
  // Indexed by the bool of the loop: 0 holds the lockstep replies and 1 the pipelined ones.
  TReplies results[2];
  for (bool pipelining : {false, true}) {
    TDialogue dialogue(HeaderSession(pipelining, 5));
    dialogue.AllowSendingAhead();
    TTransportFactory first = dialogue.Factory();
    int opens = 0;
    TPop3Client client([&](const std::string& h, uint16_t p, int c, int r) {
      // The first connection comes from the script and each later one fails. Connect called from
      // the handler therefore gives up the old connection without gaining a new one, and the batch
      // has to notice.
      if (opens++ == 0) return first(h, p, c, r);
      throw TPop3Error("cannot connect to mail.test:110: Connection refused");
    });
    SetLogin(client);
    client.Connect(2000);
    client.RetrieveHeaders(Numbers(5), [&](size_t index, const std::vector<std::string>& lines,
                                           const std::string& error) {
      results[pipelining].emplace_back(index, lines, error);
      if (index == 1) {
        EXPECT_THROW(client.Connect(2000), TPop3Error);
      }
    });
    EXPECT_FALSE(client.Connected());
  }
  EXPECT_EQ(results[1], results[0]);
  ASSERT_EQ(results[0].size(), 5u);
  EXPECT_EQ(std::get<2>(results[0][2]), "TOP 3 0: not connected");
}

TEST(Pop3PipeliningTest, AReplyHandlerThatThrowsInAWindowClosesTheConnection) {
  TDialogue dialogue(HeaderSession(true, 5));
  dialogue.AllowSendingAhead();
  TPop3Client client(dialogue.Factory());
  SetLogin(client);
  client.Connect(2000);
  // The handler's own exception has to reach the caller unchanged. It is thrown with three replies
  // of the window still unread, so the client cannot just pass it on and keep the connection.
  EXPECT_THROW(
      client.RetrieveHeaders(Numbers(5),
                             [](size_t index, const std::vector<std::string>&, const std::string&) {
                               if (index == 1) throw std::runtime_error("disk full");
                             }),
      std::runtime_error);
  // The unread replies of the window would be taken for the next command's.
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace kelvor::test
