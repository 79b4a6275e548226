// A whole-message download for a preview is bounded: by the size the server
// announces (LIST) with a margin, and by the client's ceiling. Past either,
// nothing is left on disk and the user is told why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

constexpr uint64_t kCeiling = 1024 * 1024;

struct TBoundCase {
  const char* name;
  size_t messageBytes;
  std::function<void(TScriptedPop3Server&)> arrange = {};
  int32_t outcome;
  std::string text;  // the one message shown, or none
  bool retrSent;
};

class TDownloadBoundTest : public TClientTest, public ::testing::WithParamInterface<TBoundCase> {
 protected:
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir.Path() / "tmp", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

// Short lines, so that a count with one byte per line end is far below
// what comes down the line.
std::string Body(size_t bytes) {
  std::string body;
  while (body.size() + 4 < bytes) body += "ab\r\n";
  return body;
}

TEST_P(TDownloadBoundTest, KeepsTheDownloadWithinItsBound) {
  const TBoundCase& c = GetParam();
  server.AddMessage("u", Message("Subject: s\r\n", Body(c.messageBytes)));
  if (c.arrange) c.arrange(server);
  int account = AddAccount(1, server.Address());
  auto client = Client();
  EXPECT_EQ(client->MaxPreviewBytes, uint64_t{256} * 1024 * 1024);
  client->MaxPreviewBytes = kCeiling;

  std::string path = "stale";
  int32_t outcome = -1;
  auto start = std::chrono::steady_clock::now();
  client->FetchMessageFile("u", account, path, outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(path.empty(), c.outcome != fetchOk);
  if (c.text.empty()) {
    EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(Files().size(), 1u);
  } else {
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{c.text});
    EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
  }
  auto commands = server.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 1"), c.retrSent ? 1 : 0);
}

const TBoundCase kBoundCases[] = {
    {.name = "WithinTheCeiling",
     .messageBytes = 900 * 1024,
     .outcome = fetchOk,
     .text = "",
     .retrSent = true},
    // A server that counts one byte per line end announces half of it.
    {.name = "AnnouncedWithOneByteLineEnds",
     .messageBytes = 300 * 1024,
     .arrange =
         [](TScriptedPop3Server& s) { s.ReplyWith("LIST", "+OK 1 " + std::to_string(150 * 1024)); },
     .outcome = fetchOk,
     .text = "",
     .retrSent = true},
    {.name = "LargerThanTheCeiling",
     .messageBytes = 3 * 1024 * 1024 + 100 * 1024,
     .outcome = fetchRetrieveFailed,
     .text =
         "Писмото не е изтеглено за преглед: размерът му е 3,1 МБ (3248138 байта), а най-големият "
         "разрешен е 1,0 МБ (1048576 байта).",
     .retrSent = false},
    {.name = "MoreThanAnnounced",
     .messageBytes = 300 * 1024,
     .arrange = [](TScriptedPop3Server& s) { s.ReplyWith("LIST", "+OK 1 1000"); },
     .outcome = fetchRetrieveFailed,
     .text = "Изтеглянето на писмото е прекъснато и файлът му е изтрит: сървърът изпрати повече от "
             "обявения размер 1000 байта.",
     .retrSent = true},
    {.name = "WithoutEnd",
     .messageBytes = 100,
     .arrange =
         [](TScriptedPop3Server& s) {
           s.SendForEver("RETR", "+OK\r\n", std::string(1000, 'x') + "\r\n", 0);
         },
     .outcome = fetchRetrieveFailed,
     .text = "Изтеглянето на писмото е прекъснато и файлът му е изтрит: сървърът изпрати повече от "
             "обявения размер 110 байта.",
     .retrSent = true},
    // Without a size from LIST the ceiling still holds.
    {.name = "SizeRefusedPastTheCeiling",
     .messageBytes = 2 * 1024 * 1024,
     .arrange = [](TScriptedPop3Server& s) { s.ReplyWith("LIST", "-ERR no sizes here"); },
     .outcome = fetchRetrieveFailed,
     .text = "Изтеглянето на писмото е прекъснато и файлът му е изтрит: писмото е по-голямо от "
             "най-големия разрешен размер 1,0 МБ (1048576 байта).",
     .retrSent = true},
    {.name = "SizeUnreadableWithinTheCeiling",
     .messageBytes = 1000,
     .arrange = [](TScriptedPop3Server& s) { s.ReplyWith("LIST", "+OK 1 lots"); },
     .outcome = fetchOk,
     .text = "",
     .retrSent = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TDownloadBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
