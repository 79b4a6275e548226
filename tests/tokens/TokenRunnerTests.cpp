// The token command: run without a shell, bounded in time, its output taken
// for a token only when it is one, and never repeated in an error.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "TokenRunner.h"

namespace kelvor::cli {
namespace {

using namespace std::chrono_literals;

// The Cyrillic address and the space in the login make the environment test below prove that such
// values arrive unchanged.
TTokenRequest Request(bool refresh = false) {
  return {12, "офис@example.bg", "office login", refresh};
}

// The shell is just the program named first in the argument list; the script reaches it as a
// single argument.
std::vector<std::string> Sh(const std::string& script) {
  return {"sh", "-c", script};
}

// The three commands cover a token line alone, a token with a lifetime on the second line, and a
// token with no line break after it.
TEST(TTokenCommand, GivesTheTokenAndItsLifetime) {
  TCommandToken only = RunTokenCommand(Sh("echo eyJ0eXAi.payload.sig"), Request());
  EXPECT_EQ(only.token, "eyJ0eXAi.payload.sig");
  EXPECT_FALSE(only.lifetime);
  TCommandToken both = RunTokenCommand(Sh("printf 'tok-1\\n3599\\n'"), Request());
  EXPECT_EQ(both.token, "tok-1");
  EXPECT_EQ(both.lifetime, 3599);
  EXPECT_EQ(RunTokenCommand(Sh("printf tok-2"), Request()).token, "tok-2");
}

// The account in the environment, and the refresh flag on a retry only:
// one the host itself was started with is not passed on.
TEST(TTokenCommand, TellsTheAccountInItsEnvironment) {
  // Both variables are set to wrong values in the test's own environment: the 99 has to be
  // replaced by 12, and the inherited refresh flag has to be gone when no refresh is asked for.
  test::TScopedEnv inherited("KELVOR_TOKEN_REFRESH", "1");
  test::TScopedEnv stray("KELVOR_ACCOUNT_ID", "99");
  // Exit codes 7 and 8 tell which variable was wrong. The form ${NAME-unset} yields "unset" for a
  // missing variable but not for an empty one, so "id12-unset" proves that the flag was removed,
  // not blanked.
  auto script =
      Sh("test \"$KELVOR_ACCOUNT_MAIL\" = 'офис@example.bg' || exit 7; "
         "test \"$KELVOR_ACCOUNT_LOGIN\" = 'office login' || exit 8; "
         "echo \"id$KELVOR_ACCOUNT_ID-${KELVOR_TOKEN_REFRESH-unset}\"");
  EXPECT_EQ(RunTokenCommand(script, Request(false)).token, "id12-unset");
  EXPECT_EQ(RunTokenCommand(script, Request(true)).token, "id12-1");
}

TEST(TTokenCommand, TakesItsArgumentsAsTheyAreWithoutAShell) {
  test::TTempDir dir;
  std::string marker = dir.File("ran");
  // A shell would cut this at the semicolon and create the marker file. The text has no space,
  // because a token with one is refused.
  std::string text = "a;touch>" + marker;
  EXPECT_EQ(RunTokenCommand({"printf", "%s\\n", text}, Request()).token, text);
  EXPECT_FALSE(std::ifstream(marker).good());
}

// The command has a default so that the NoCommand case can leave it out and pass an empty list;
// reason is a part of the expected message, not all of it.
struct TFailure {
  const char* name;
  std::vector<std::string> command = {};
  const char* reason;
};

class TTokenCommandFails : public ::testing::TestWithParam<TFailure> {};

// The scripts that print something put "secret" in it, so finding that word in the message means
// that output leaked into the error.
TEST_P(TTokenCommandFails, WithHowItEndedAndNothingItPrinted) {
  try {
    RunTokenCommand(GetParam().command, Request(), 2s);
    FAIL() << "taken as a token";
  } catch (const TTokenCommandError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
  }
}

// In Killed, $$ is the shell's own process id, so the command itself dies by the signal.
// EmptyFirstLine shows that a later line is not taken instead, and CarriageReturn that a Windows
// line end is not trimmed. TooMuch never ends by itself, so its output has to be cut off before
// the 2 s time-out, which would give another reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, TTokenCommandFails,
    ::testing::Values(
        TFailure{.name = "NonZeroExit",
                 .command = Sh("echo secret-1; exit 3"),
                 .reason = "ended with exit status 3"},
        TFailure{.name = "Killed",
                 .command = Sh("echo secret-1; kill -9 $$"),
                 .reason = "was ended by signal 9"},
        TFailure{.name = "NoOutput", .command = Sh("true"), .reason = "printed no token"},
        TFailure{.name = "EmptyFirstLine",
                 .command = Sh("printf '\\nsecret-1\\n'"),
                 .reason = "printed no token"},
        TFailure{.name = "ControlCharacter",
                 .command = Sh("printf 'secret\\033]0;x\\007\\n'"),
                 .reason = "printed a control character"},
        TFailure{.name = "CarriageReturn",
                 .command = Sh("printf 'secret-1\\r\\n'"),
                 .reason = "printed a control character"},
        TFailure{.name = "Space",
                 .command = Sh("echo 'secret 1'"),
                 .reason = "a space or a character other than ASCII"},
        TFailure{.name = "NotAscii",
                 .command = Sh("echo 'secretЖ'"),
                 .reason = "a space or a character other than ASCII"},
        TFailure{.name = "BadLifetime",
                 .command = Sh("printf 'secret-1\\nsoon\\n'"),
                 .reason = "not a lifetime in seconds"},
        TFailure{.name = "ThirdLine",
                 .command = Sh("printf 'secret-1\\n60\\nsecret-2\\n'"),
                 .reason = "more than a token and its lifetime"},
        TFailure{.name = "TooMuch", .command = Sh("yes secret"), .reason = "printed too much"},
        TFailure{.name = "NoProgram",
                 .command = {"/nonexistent/token-helper"},
                 .reason = "cannot be started"},
        TFailure{.name = "NoCommand", .reason = "no token command given"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that hangs is stopped at the time-out, with whatever it started.
TEST(TTokenCommand, AHangIsStoppedWithItsProcessGroup) {
  test::TTempDir dir;
  std::string pidFile = dir.File("pid");
  auto start = std::chrono::steady_clock::now();
  try {
    // The wait keeps the shell alive beside its background sleep, so two processes are running
    // when the 300 ms are over, and the token already printed must not count.
    RunTokenCommand(Sh("sleep 60 & echo $! > " + pidFile + "; echo secret-1; wait"), Request(),
                    300ms);
    FAIL() << "taken as a token";
  } catch (const TTokenCommandError& e) {
    EXPECT_NE(std::string(e.what()).find("did not end within 300 ms"), std::string::npos)
        << e.what();
  }
  // Well short of the 60 s sleep, so the call cannot have waited for it, yet loose enough for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t sleeper = 0;
  std::ifstream(pidFile) >> sleeper;
  // An unreadable file leaves 0 here, and kill with 0 would ask about the test's own process
  // group.
  ASSERT_GT(sleeper, 0);
  // The background sleep went with the group (a zombie until init reaps it
  // at most).
  for (int i = 0; i < 100 && ::kill(sleeper, 0) == 0; ++i) {
    // Signal 0 also succeeds for a zombie, so the state is read from the third field, as in "1234
    // (sleep) Z". The loop waits about one second at most.
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
  std::string pid, name, state;
  // Once the process is reaped there is no stat file, the read fails and nothing is left to check.
  if (stat >> pid >> name >> state) {
    EXPECT_EQ(state, "Z");
  }
}

}  // namespace
}  // namespace kelvor::cli
