// A connection that dies or falls out of step in the middle of a check, a
// session the server ended while it was idle, a QUIT the server refuses, and
// the same failure for every mail: each account's run ends cleanly, stores
// nothing it did not get whole, and tells the user once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kLost[] = "Връзката със сървъра прекъсна по време на проверката \r\nХост ";

// Zero-padded, so that the sorted listing keeps the server's order.
std::string Numbered(int i) {
  std::string n = std::to_string(i);
  return "m" + std::string(3 - n.size(), '0') + n;
}

class TSessionFaultTest : public TClientTest {
 protected:
  void AddMessages(int count) {
    for (int i = 1; i <= count; ++i)
      server.AddMessage(Numbered(i), Message("Message-ID: <" + Numbered(i).substr(1) +
                                             "@x>\r\nSubject: s" + Numbered(i).substr(1) + "\r\n"));
  }
  // Every stored row must be its own message's: the subject and Message-ID
  // that go with its UIDL, never another's, and no blank rows.
  void ExpectRowsTrue(size_t expected) {
    auto rows = Rows("select EML_UIDL, EML_SUBJECT, EML_MESSID from EMAILS");
    EXPECT_EQ(rows.size(), expected);
    for (auto& row : rows) {
      std::string n = row["EML_UIDL"].substr(1);
      EXPECT_EQ(row["EML_SUBJECT"], "s" + n) << row["EML_UIDL"];
      EXPECT_EQ(row["EML_MESSID"], "<" + n + "@x>") << row["EML_UIDL"];
    }
  }
};

struct TBreakCase {
  const char* name;
  bool pipelining;
  std::function<void(TScriptedPop3Server&)> arrange;
  // Whether the break comes exactly at the 150th header: a reset may also
  // take replies that were still on their way.
  bool exact = true;
};

class TBrokenConnectionTest : public TSessionFaultTest,
                              public ::testing::WithParamInterface<TBreakCase> {};

// 400 new mails and the connection breaks at the 150th header: the headers
// that came are stored, the rest wait for the next check, one message.
TEST_P(TBrokenConnectionTest, EndsTheRunStoresNothingHalfAndTellsOnce) {
  const TBreakCase& c = GetParam();
  AddAccount(1, server.Address());
  AddMessages(400);
  server.SetPipelining(c.pipelining);
  c.arrange(server);
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());

  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], StartsWith(kLost + server.Address() + "\r\nАкаунт user\r\n"));
  size_t stored = Rows("select * from EMAILS").size();
  if (c.exact) {
    EXPECT_EQ(stored, 149u);
    EXPECT_THAT(texts[0], HasSubstr("TOP 150 0: "));
  }
  EXPECT_THAT(texts[0], HasSubstr("Неизтеглени писма: " + std::to_string(400 - stored) +
                                  ". Ще бъдат изтеглени при следващата проверка."));
  ExpectRowsTrue(stored);

  // The next check downloads what the broken one did not get.
  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  ExpectRowsTrue(400);
}

// A lone "." not dot-stuffed in the 149th header.
void LoneDotIn149thHeader(TScriptedPop3Server& s) {
  s.ReplyRaw("TOP",
             "+OK\r\nMessage-ID: <149@x>\r\nSubject: s149\r\n.\r\nFrom: a@b\r\nX: y\r\n.\r\n", 149);
}

const TBreakCase kBreakCases[] = {
    {.name = "ResetPipelined",
     .pipelining = true,
     .arrange = [](TScriptedPop3Server& s) { s.ResetConnection("TOP", 150); },
     .exact = false},
    {.name = "ResetOneByOne",
     .pipelining = false,
     .arrange = [](TScriptedPop3Server& s) { s.ResetConnection("TOP", 150); }},
    // Dovecot answers what is still asked of a session it ends so, then
    // closes: the mail it refused for now waits for the next check too.
    {.name = "ServerShuttingDown",
     .pipelining = true,
     .arrange =
         [](TScriptedPop3Server& s) {
           s.ReplyWith("TOP", "-ERR [SYS/TEMP] Server shutting down.", 150);
           s.DropConnection("TOP", 151);
         }},
    {.name = "ClosedInTheHeader",
     .pipelining = true,
     .arrange = [](TScriptedPop3Server& s) { s.DropConnection("TOP", 150, 30); }},
    // A server that does not dot-stuff a lone "." in the 149th header: the
    // lines after it are read where the next status line belongs.
    {.name = "LoneDotNotStuffed", .pipelining = true, .arrange = LoneDotIn149thHeader},
    {.name = "LoneDotNotStuffedOneByOne", .pipelining = false, .arrange = LoneDotIn149thHeader},
};

INSTANTIATE_TEST_SUITE_P(Breaks, TBrokenConnectionTest, ::testing::ValuesIn(kBreakCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A status line that is neither +OK nor -ERR ends the connection, whatever
// the command: nothing after it is read as a reply.
TEST_F(TSessionFaultTest, AStatusLineOutOfStepEndsTheConnection) {
  for (const char* verb : {"NOOP", "UIDL", "RETR", "DELE"}) {
    SCOPED_TRACE(verb);
    TScriptedPop3Server s;
    s.AddMessage("u", Message("Subject: s\r\n"));
    s.ReplyRaw(verb, "Subject: another mail\r\n+OK\r\n");
    TPop3Client pop3;
    pop3.Host = s.Address();
    pop3.Username = "user";
    pop3.Password = "secret";
    pop3.Connect(2000);
    std::vector<std::string> lines;
    try {
      if (std::string(verb) == "NOOP") pop3.Noop();
      if (std::string(verb) == "UIDL") pop3.UidlListing(lines);
      if (std::string(verb) == "RETR") pop3.Retrieve(1, [](const char*, size_t) {});
      if (std::string(verb) == "DELE") pop3.Delete(1);
      ADD_FAILURE() << "no error";
    } catch (const TPop3Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("neither +OK nor -ERR, the conversation is out of step: "
                                      "Subject: another mail"));
    }
    EXPECT_FALSE(pop3.Connected());
  }
}

// The same database failure for many mails of an account (a full disk, a
// lock held now and then) is shown once with its count.
TEST_F(TSessionFaultTest, IdenticalStoreFailuresAreToldOnceWithTheirCount) {
  AddAccount(1, server.Address());
  AddMessages(6);
  db.failExec = [](int n) { return n != 4; };
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{"Грешка при запис на писмо в база данни \r\ndisk I/O "
                                     "error\r\nСъщата грешка се получи при 5 писма."});
  EXPECT_EQ(Rows("select * from EMAILS").size(), 1u);

  db.failExec = nullptr;
  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty());
  ExpectRowsTrue(6);
}

// The server ended the open session while it was idle, with a line of its
// own: the next operation opens a new one and does its work, unbothered.
TEST_F(TSessionFaultTest, ASessionTheServerEndedIsSimplyReopened) {
  int account = AddAccount(1, server.Address());
  AddMessages(2);
  server.SetIdleTimeout(300);
  auto client = Client();
  const std::function<void()> operations[] = {
      [&] { EXPECT_TRUE(client->CheckNewMails()); },
      [&] {
        std::string path;
        int32_t outcome = -1;
        client->FetchMessageFile("m001", account, path, outcome);
        EXPECT_EQ(outcome, fetchOk);
      },
      [&] { EXPECT_TRUE(client->DeleteMessage("m002", account)); },
      [&] { EXPECT_TRUE(client->CheckNewMails()); },
  };
  int ended = 0;
  for (const auto& operation : operations) {
    operation();
    ASSERT_TRUE(server.WaitForSessionsEnded(++ended, 5000));
  }
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  ExpectRowsTrue(2);
  EXPECT_EQ(server.Sessions(), 4);
}

// The server closed the session right after its listing (a restart, a
// limit of its own): a preview and a delete open a new session once and do
// their work, with nothing shown.
TEST_F(TSessionFaultTest, ASessionClosedAfterTheListingIsOpenedAgainOnce) {
  int account = AddAccount(1, server.Address());
  AddMessages(2);
  StoreRow(account, "m002");
  const size_t whole = size_t{1} << 20;
  server.DropConnection("UIDL", 1, whole);
  server.DropConnection("UIDL", 3, whole);
  auto client = Client();
  std::string path;
  int32_t outcome = -1;
  client->FetchMessageFile("m001", account, path, outcome);
  EXPECT_EQ(outcome, fetchOk);
  EXPECT_FALSE(path.empty());
  EXPECT_TRUE(client->DeleteMessage("m002", account));
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  EXPECT_EQ(server.Sessions(), 4);
  EXPECT_EQ(Rows("select * from EMAILS where EML_DELETED = 1").size(), 1u);
  client->Disconnect();
  ASSERT_TRUE(server.WaitForSessionsEnded(4, 5000));
  EXPECT_EQ(server.Uidls(), std::vector<std::string>{"m001"});

  // Closed again in the new session: the preview gives up as it always did.
  server.DropConnection("UIDL", TScriptedPop3Server::kEvery, whole);
  client->FetchMessageFile("m001", account, path, outcome);
  EXPECT_EQ(outcome, fetchRetrieveFailed);
  EXPECT_EQ(messages.Texts().size(), 1u);
}

// A server that refuses QUIT is named once, with its account, and the
// accounts after it are checked all the same.
TEST_F(TSessionFaultTest, ARefusedQuitIsToldWithItsAccountAndTheNextAccountIsChecked) {
  TScriptedPop3Server other;
  other.SetCredentials("other", "secret");
  other.AddMessage("o1", Message("Message-ID: <001@x>\r\nSubject: s001\r\n"));
  server.ReplyWith("QUIT", "-ERR cannot remove the deleted messages");
  AddAccount(1, server.Address());
  TSqliteDatabase::TAccount second;
  second.userId = 1;
  second.mail = "other@example.org";
  second.host = other.Address();
  second.user = "other";
  second.password = "secret";
  db.AddAccount(second);
  AddMessages(1);

  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{"Грешка при затваряне на сесията със сървър \r\nХост " +
                                     server.Address() +
                                     "\r\nАкаунт user\r\nQUIT: -ERR cannot remove the deleted "
                                     "messages"});
  EXPECT_EQ(Rows("select * from EMAILS").size(), 2u);
}

// A listing that never ends though each of its lines comes in time fails
// with its bound, the account stores nothing of it.
TEST_F(TSessionFaultTest, AListingWithoutEndFailsAtItsBound) {
  AddMessages(1);
  AddAccount(1, server.Address());
  EXPECT_TRUE(Client()->CheckNewMails());
  ExpectRowsTrue(1);

  TScriptedPop3Server trickle;
  trickle.SendForEver("UIDL", "+OK\r\n", "1 m001\r\n", 20);
  messages.entries.clear();
  AddAccount(2, trickle.Address());
  auto second = Client(2);
  second->Pop3().ListingTimeoutMs = 500;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(second->CheckNewMails());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0],
            "Грешка при изтегляне на UIDL списък от сървър \r\nUIDL: the server sent "
            "no complete listing within 500 ms");
  EXPECT_EQ(Rows("select * from EMAILS").size(), 1u);
}

}  // namespace
}  // namespace kelvor::test
