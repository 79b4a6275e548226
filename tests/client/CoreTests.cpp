// The client's construction, its POP3 session on an account, and the UIDL order.
#include <chrono>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

TEST_F(TClientTest, AccountIdsListTheUsersAccountsWithALeadingBlank) {
  // User 1 owns 5 and 9, user 2 owns 12, and user 4's account 7 must show up for nobody else. User
  // 3 owns none and gets an empty text without the leading blank.
  for (auto [id, user] : {std::pair{5, 1}, {9, 1}, {12, 2}, {7, 4}})
    ASSERT_TRUE(db.ExecSQL("t", "Insert into EMAIL_ACCOUNTS (EMACC_ID, EMACC_USERID) values (" +
                                    std::to_string(id) + ", " + std::to_string(user) + ")"));
  struct {
    int user;
    const char* ids;
  } cases[] = {{1, " 5,9"}, {2, " 12"}, {3, ""}};
  for (const auto& c : cases) {
    // Drops the inserts and the previous client's query, so that the single call expected below is
    // this client's own.
    db.calls.clear();
    auto client = Client(c.user);
    EXPECT_EQ(client->AccountIds(), c.ids) << "user " << c.user;
    ASSERT_EQ(db.calls.size(), 1u);
    EXPECT_EQ(db.calls[0].name, "wqAcc");
    EXPECT_EQ(db.calls[0].sql,
              "Select EMACC_ID from EMAIL_ACCOUNTS where EMACC_USERID = " + std::to_string(c.user));
    EXPECT_FALSE(client->LastConnectSucceeded());
  }
}

TEST_F(TClientTest, ConnectLogsInAndTestsTheSession) {
  auto client = Client();
  EXPECT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  EXPECT_TRUE(client->LastConnectSucceeded());
  // NOOP follows the login as the test of the session; a client that stopped after PASS would fail
  // here.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER user", "PASS secret", "NOOP"}));
  EXPECT_TRUE(messages.entries.empty());
}

TEST_F(TClientTest, WrongPasswordShowsTheConnectionDialog) {
  auto client = Client();
  EXPECT_FALSE(client->ConnectAccount(server.Address(), "user", "wrong"));
  EXPECT_FALSE(client->LastConnectSucceeded());
  auto errors = messages.Texts("error");
  ASSERT_EQ(errors.size(), 1u);
  std::string prefix =
      "Грешка при свързване с сървър \r\nХост " + server.Address() + "\r\nАкаунт user\r\n";
  // Only the beginning is compared: host and account are known here, while the rest depends on
  // what the failure reported.
  EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(errors[0].find("wrong"), std::string::npos) << "the password leaked: " << errors[0];
}

TEST_F(TClientTest, SecondConnectEndsTheFirstSessionWithQuit) {
  auto client = Client();
  ASSERT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  ASSERT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  // The same client connects twice, so QUIT must stand between the first session's NOOP and the
  // second USER.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER user", "PASS secret", "NOOP", "QUIT",
                                                         "USER user", "PASS secret", "NOOP"}));
}

TEST_F(TClientTest, ASessionTheServerEndedIsNotEndedAgain) {
  // The server hangs up right after the login, as after an idle timeout.
  server.DropConnection("NOOP", 1, 1000);
  auto client = Client();
  ASSERT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  // Without this wait the second connect could come while the first session is still open, and a
  // QUIT would then be proper.
  ASSERT_TRUE(server.WaitForSessionsEnded(1, 5000));
  EXPECT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  EXPECT_TRUE(messages.entries.empty());
  for (const auto& c : server.Commands()) EXPECT_NE(c, "QUIT");
}

TEST_F(TClientTest, FailedNoopFailsTheConnection) {
  // USER and PASS still succeed, so this shows that a login alone doesn't count as a connection
  // and that the refusal is reported once.
  server.ReplyWith("NOOP", "-ERR not now");
  auto client = Client();
  EXPECT_FALSE(client->ConnectAccount(server.Address(), "user", "secret"));
  EXPECT_FALSE(client->LastConnectSucceeded());
  EXPECT_EQ(messages.Texts("error").size(), 1u);
}

TEST_F(TClientTest, UnreachableOrSilentServersFailWithinTheirTimeouts) {
  struct {
    const char* name;
    std::function<std::string()> host;
  } cases[] = {
      {"closed port",
       [&] {
         // A port that was just free: nothing listens there.
         TScriptedPop3Server gone;
         // The address is copied out before the local server is destroyed, which leaves its port
         // closed by the time the client connects.
         return gone.Address();
       }},
      {"silent greeting",
       [&] {
         // The mode stays set on the fixture's server; the case after this one uses no server, so
         // the order does no harm.
         server.SetGreetingMode(TScriptedPop3Server::TGreetingMode::Silent);
         return server.Address();
       }},
      {"empty host", [] { return std::string(); }},
  };
  for (auto& c : cases) {
    // The recorder is shared by the cases; clearing it makes the count of one error below hold for
    // each case alone.
    messages.entries.clear();
    auto client = Client();
    client->Pop3().ReadTimeoutMs = 500;
    // Resolved before the clock starts, so that setting up a server isn't measured as connection
    // time.
    std::string host = c.host();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->ConnectAccount(host, "user", "secret")) << c.name;
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The limit is ten times the 500 ms read timeout, which leaves room for a slow machine yet
    // still catches a connect that hangs.
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(messages.Texts("error").size(), 1u) << c.name;
    EXPECT_FALSE(client->LastConnectSucceeded()) << c.name;
  }
}

TEST_F(TClientTest, AccountSettingsAreReadUntrimmedAndUnknownIdsLeaveThemAlone) {
  int id = AddAccount(1, " host:110 ");
  auto client = Client();
  std::string host = "h", user = "u", password = "p";
  // The table holds one account, so id + 100 matches no row. The three texts must then keep their
  // values, which joined read "hup".
  EXPECT_FALSE(client->GetAccountSettings(id + 100, host, user, password));
  EXPECT_EQ(host + user + password, "hup");
  EXPECT_TRUE(client->GetAccountSettings(id, host, user, password));
  // The blanks around the host must survive the reading, since a trimmed value would differ from
  // what is stored.
  EXPECT_EQ(host, " host:110 ");
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(db.calls.back().name, "wq");
  EXPECT_EQ(db.calls.back().sql,
            "Select * from EMAIL_ACCOUNTS where EMACC_ID = " + std::to_string(id + 0));
}

// The pairs pin the direction of the folding, to capitals: '[' (0x5B) sorts after 'A' (0x41),
// while folding to small letters would put it before 'a' (0x61). For the same reason "Z" sorts
// after "a".
TEST(TMailClientUidl, CompareFoldsOnlyAsciiLetters) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {.a = "abc", .b = "ABC", .sign = 0},   {.a = "ab", .b = "abc", .sign = -1},
      {.a = "Z", .b = "a", .sign = 1},       {.a = "a", .b = "Z", .sign = -1},
      {.a = "", .b = "", .sign = 0},         {.a = "", .b = "a", .sign = -1},
      {.a = "[", .b = "a", .sign = 1},        // '[' sorts after 'A'..'Z'
      {.a = "\xE0", .b = "\xC0", .sign = 1},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    // Both sides get the same first member, so only the texts can decide the result.
    TMailUIDL a{0, c.a}, b{0, c.b};
    int r = TMailClient::CompareUidl(a, b);
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    // SameUidl must agree with a zero.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(TMailClient::SameUidl(c.a, c.b), c.sign == 0) << c.a << " vs " << c.b;
  }
}

TEST_F(TClientTest, FilterFlagsAreOnlyStored) {
  auto client = Client();
  // Two different values, so that flags stored the wrong way round would be noticed.
  client->SetFilter(true, false);
  EXPECT_TRUE(client->UnreadOnly());
  EXPECT_FALSE(client->UnregisteredOnly());
  client->ClearFilter();
  EXPECT_FALSE(client->UnreadOnly());
  EXPECT_FALSE(client->UnregisteredOnly());
}

}  // namespace
}  // namespace kelvor::test
