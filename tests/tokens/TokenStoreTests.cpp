// The token file: where it lives, and that a bad value never reaches it.
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "TokenStore.h"

namespace kelvor::cli {
namespace {

using test::TScopedEnv;
using test::TTempDir;

struct TDirCase {
  const char* name;
  const char* state;  // XDG_STATE_HOME; nullptr: unset
  const char* home;
  const char* expected;  // nullptr: refused
};

class TTokenDir : public ::testing::TestWithParam<TDirCase> {};

// The two variables are set before DefaultDir is called, and a case without an expected path must
// throw instead of returning some fallback.
TEST_P(TTokenDir, FollowsTheBaseDirectoryRules) {
  const TDirCase& c = GetParam();
  TScopedEnv state("XDG_STATE_HOME", c.state);
  TScopedEnv home("HOME", c.home);
  if (c.expected) {
    EXPECT_EQ(TTokenStore::DefaultDir().string(), c.expected);
  } else {
    EXPECT_THROW(TTokenStore::DefaultDir(), std::runtime_error);
  }
}

// An absolute XDG_STATE_HOME wins over HOME. Unset, empty and relative values all lead to
// .local/state under HOME, and with neither variable there is no directory to give.
INSTANTIATE_TEST_SUITE_P(
    Cases, TTokenDir,
    ::testing::Values(
        TDirCase{.name = "StateHome",
                 .state = "/var/state",
                 .home = "/home/me",
                 .expected = "/var/state/kelvor/tokens"},
        TDirCase{.name = "HomeByDefault",
                 .state = nullptr,
                 .home = "/home/me",
                 .expected = "/home/me/.local/state/kelvor/tokens"},
        TDirCase{.name = "EmptyStateHome",
                 .state = "",
                 .home = "/home/me",
                 .expected = "/home/me/.local/state/kelvor/tokens"},
        TDirCase{.name = "RelativeStateHomeIgnored",
                 .state = "state",
                 .home = "/home/me",
                 .expected = "/home/me/.local/state/kelvor/tokens"},
        TDirCase{.name = "NoHome", .state = nullptr, .home = nullptr, .expected = nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Filled by position, so this depends on the order of the fields in TTokenFile; ReadsWhatItWrote
// would show most swaps, as it compares by name.
TTokenFile Sample() {
  return {
      "microsoft", "https://login.example.org/token", "client", "", "scope a", "access", "refresh",
      1767000000};
}

TEST(TTokenStore, ReadsWhatItWrote) {
  TTempDir dir;
  // Two levels below the temporary directory, so Write has to create the missing directories.
  // Reading before that gives no value, not an error.
  TTokenStore store(dir.Path() / "a" / "b");
  EXPECT_FALSE(store.Read(7));
  TTokenFile written = Sample();
  // The '=' inside the value must survive: a reader splitting at the last one would not give
  // "s3cr=t" back.
  written.clientSecret = "s3cr=t";
  store.Write(7, written);
  auto read = store.Read(7);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->provider, "microsoft");
  EXPECT_EQ(read->tokenUrl, written.tokenUrl);
  EXPECT_EQ(read->clientSecret, "s3cr=t");
  EXPECT_EQ(read->scope, "scope a");
  EXPECT_EQ(read->accessToken, "access");
  EXPECT_EQ(read->refreshToken, "refresh");
  EXPECT_EQ(read->expiresAt, 1767000000);
}

// A line break in a value would let it pose as another key: refused, and
// the file as it was.
TEST(TTokenStore, AValueWithALineBreakLeavesTheFileAsItWas) {
  TTempDir dir;
  TTokenStore store(dir.Path());
  store.Write(7, Sample());
  std::string before = test::ReadFile(store.FileFor(7));
  TTokenFile bad = Sample();
  // Written as it is, this would end the scope at "mail" and add a refresh_token line of its own.
  bad.scope = "mail\nrefresh_token=planted";
  EXPECT_THROW(store.Write(7, bad), std::runtime_error);
  EXPECT_EQ(test::ReadFile(store.FileFor(7)), before);
}

TEST(TTokenStore, AFileThatIsNoTokenFileIsAnError) {
  TTempDir dir;
  TTokenStore store(dir.Path());
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // Read opens it. Unlike a missing file, an unparsable one throws.
  std::ofstream(store.FileFor(7)) << "just some text\n";
  EXPECT_THROW(store.Read(7), std::runtime_error);
}

}  // namespace
}  // namespace kelvor::cli
