// Servers that never answer, stall in the middle of a reply or drip it a few
// bytes at a time: every operation ends within its read timeout, however the
// bytes come, and a download that keeps coming is never cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using TClock = std::chrono::steady_clock;

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// 8 bytes every 50 ms: 160 bytes a second, enough for the short lines of a
// login within the shortest timeout, far too slow for a line of kilobytes.
void Drip(TScriptedPop3Server& server) {
  server.SetChunking(8, 50);
}

// What a case works with: the fixture's parts and a client with the case's
// read timeout.
struct TContext {
  TScriptedPop3Server& server;
  TObservedDatabase& db;
  TRecordingMessages& messages;
  TTempDir& dir;
  std::function<int()> addAccount;
  std::function<std::unique_ptr<TMailClient>()> client;
};

struct TTimeoutCase {
  const char* name;
  std::function<void(TScriptedPop3Server&)> arrange;
  // Runs the operation and checks its outcome.
  std::function<void(TContext&)> act;
};

size_t FilesIn(const std::string& directory) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored)) return 0;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory); it != decltype(it)(); ++it)
    ++count;
  return count;
}

size_t Count(TObservedDatabase& db, const std::string& sql) {
  return static_cast<size_t>(db.OpenQuery("count", sql, 1, 0).Fields(0).AsInteger());
}

void ExpectConnectFails(TContext& t) {
  EXPECT_FALSE(t.client()->ConnectAccount(t.server.Address(), "user", "secret"));
  ASSERT_EQ(t.messages.Texts("error").size(), 1u);
  EXPECT_THAT(t.messages.Texts("error")[0], HasSubstr("greeting: "));
}

void ExpectFetchFails(TContext& t) {
  int account = t.addAccount();
  std::string path = "x";
  int32_t outcome = -1;
  t.client()->FetchMessageFile("big", account, path, outcome);
  EXPECT_EQ(outcome, fetchRetrieveFailed);
  EXPECT_EQ(path, "");
  ASSERT_EQ(t.messages.Texts().size(), 1u);
  EXPECT_THAT(t.messages.Texts()[0], HasSubstr("RETR 1: "));
  EXPECT_EQ(FilesIn(t.dir.File("tmp")), 0u);
}

// The check gives the connection up in the command named: nothing is stored,
// so the next check downloads it, and the one message says where.
std::function<void(TContext&)> ExpectCheckStoresNothing(const std::string& command) {
  return [command](TContext& t) {
    t.addAccount();
    EXPECT_TRUE(t.client()->CheckNewMails());
    EXPECT_EQ(Count(t.db, "select count(*) from EMAILS"), 0u);
    ASSERT_EQ(t.messages.Texts().size(), 1u);
    EXPECT_THAT(t.messages.Texts()[0], HasSubstr(command));
  };
}

const TTimeoutCase kTimeoutCases[] = {
    {"SilentGreeting",
     [](TScriptedPop3Server& s) { s.SetGreetingMode(TScriptedPop3Server::TGreetingMode::Silent); },
     ExpectConnectFails},
    {"GreetingAByteASecond", [](TScriptedPop3Server& s) { s.SetChunking(1, 1000); },
     ExpectConnectFails},
    // Each byte well within the timeout, the line far outside it.
    {"GreetingDripped", [](TScriptedPop3Server& s) { s.SetChunking(1, 150); }, ExpectConnectFails},
    {"StallInTheMiddleOfRetr",
     [](TScriptedPop3Server& s) {
       s.AddMessage("big", "Subject: x\r\n\r\nbody\r\n");
       s.ReplyRaw("RETR", "+OK\r\nSubject: x\r\n\r\nthe rest never com");
     },
     ExpectFetchFails},
    {"RetrLineDripped",
     [](TScriptedPop3Server& s) {
       s.AddMessage("big", "Subject: x\r\n\r\n" + Repeat('b', 4000) + "\r\n");
       Drip(s);
     },
     ExpectFetchFails},
    {"HeaderLineDripped",
     [](TScriptedPop3Server& s) {
       s.AddMessage("big", "Subject: " + Repeat('s', 4000) + "\r\n\r\nbody\r\n");
       Drip(s);
     },
     ExpectCheckStoresNothing("TOP 1 0: ")},
    {"ListingLineDripped",
     [](TScriptedPop3Server& s) {
       s.AddMessage(Repeat('u', 4000), "Subject: x\r\n\r\nbody\r\n");
       Drip(s);
     },
     ExpectCheckStoresNothing("UIDL: ")},
};

class TTimeoutTest : public TClientTest,
                     public ::testing::WithParamInterface<std::tuple<size_t, int>> {};

// Time to the error, against the read timeout: the login under the drip
// takes a few hundred milliseconds of it.
TEST_P(TTimeoutTest, EndsWithinTheReadTimeout) {
  const TTimeoutCase& c = kTimeoutCases[std::get<0>(GetParam())];
  const int timeoutMs = std::get<1>(GetParam());
  c.arrange(server);
  TContext context{server,
                   db,
                   messages,
                   dir,
                   [&] { return AddAccount(1, server.Address()); },
                   [&] {
                     auto client = Client();
                     client->Pop3().ReadTimeoutMs = timeoutMs;
                     return client;
                   }};
  auto start = TClock::now();
  c.act(context);
  long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
  std::printf("time-to-error %-24s timeout %4d ms: %5ld ms\n", c.name, timeoutMs, elapsed);
  EXPECT_GE(elapsed, timeoutMs - 10);
  // Generous, for slow and loaded machines: without the whole-line deadline
  // a dripping server held a single line for tens of seconds.
  EXPECT_LT(elapsed, timeoutMs + 4000);
  // The first message names the cause.
  ASSERT_FALSE(messages.Texts().empty());
  EXPECT_THAT(messages.Texts()[0], HasSubstr("within " + std::to_string(timeoutMs) + " ms"));
}

INSTANTIATE_TEST_SUITE_P(Servers, TTimeoutTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kTimeoutCases)),
                                            ::testing::Values(300, 600, 1000)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, int>>& info) {
                           return std::string(kTimeoutCases[std::get<0>(info.param)].name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

// Lines that each come well within the timeout make a download far longer
// than the timeout, and it completes byte for byte.
class TSlowServerTest : public TClientTest {};

TEST_F(TSlowServerTest, ASteadyDownloadLongerThanTheTimeoutCompletes) {
  std::string content = "Subject: slow\r\n\r\n";
  for (int i = 0; i < 24; ++i) content += "line " + std::to_string(i) + " of the body\r\n";
  server.AddMessage("slow", content);
  Drip(server);  // about 2.5 s for the message, a line in 130 ms
  int account = AddAccount(1, server.Address());
  auto client = Client();
  client->Pop3().ReadTimeoutMs = 400;
  std::string path;
  int32_t outcome = -1;
  auto start = TClock::now();
  client->FetchMessageFile("slow", account, path, outcome);
  auto elapsed = TClock::now() - start;
  ASSERT_EQ(outcome, fetchOk) << (messages.Texts().empty() ? "" : messages.Texts()[0]);
  EXPECT_GT(elapsed, std::chrono::milliseconds(4 * 400));
  EXPECT_EQ(ReadFile(path), content);
}

}  // namespace
}  // namespace kelvor::test
