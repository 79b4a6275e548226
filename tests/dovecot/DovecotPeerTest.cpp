// The mail client against Debian's Dovecot, an independent POP3 server, with
// the reference SQLite host underneath: what a real mailbox gives, stored and
// fetched through the real boundaries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cp1251.h"
#include "DovecotServer.h"
#include "KelMailClient.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

constexpr int kUserId = 7;

struct TRow {
  int id = 0;
  std::string uidl, messageId, header, subject, fromMail, fromName, to, date;
  int deleted = 0;
};

// Lines with the CR LF ends a mail server stores and sends.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

class DovecotPeer : public ::testing::Test {
 protected:
  // One instance for the suite: starting takes a moment, stopping about a
  // second. Every test works on logins of its own.
  static void SetUpTestSuite() {
    // The stored dates are local time; the expected ones are Sofia's.
    ::setenv("TZ", "Europe/Sofia", 1);
    ::tzset();
    if (!TDovecotServer::Available(&unavailable)) return;
    try {
      server = std::make_unique<TDovecotServer>();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << "Dovecot peer not available: " << unavailable;
    ASSERT_TRUE(server) << "Dovecot did not start: " << startError;
    db = std::make_unique<TSqliteDatabase>(dir.File("mail.db"));
    db->Init();
  }

  // A Dovecot login with its account for kUserId; the account's password may
  // differ from the server's, for the failing login. Gives the account id.
  int AddAccount(const std::string& login, const std::string& password,
                 const std::string& accountPassword) {
    server->AddUser(login, password);
    return db->AddAccount(
        {kUserId, login + "@firma.bg", server->Address(), login, accountPassword, 0});
  }
  int AddAccount(const std::string& login) { return AddAccount(login, "secret", "secret"); }

  std::vector<TRow> Rows(int accountId) {
    TDataSet& rows = db->OpenQuery(
        "test",
        "select EML_ID, EML_UIDL, EML_MESSID, EML_HEADER, EML_SUBJECT, EML_FROMMAIL, "
        "EML_FROMNAME, EML_TO, EML_DATE, EML_DELETED from EMAILS where EML_ACCOUNTID = " +
            std::to_string(accountId) + " order by EML_ID",
        1, 0);
    std::vector<TRow> out;
    for (rows.First(); !rows.Eof(); rows.Next()) {
      TRow row;
      row.id = rows.FieldByName("EML_ID").AsInteger();
      row.uidl = rows.FieldByName("EML_UIDL").AsString();
      row.messageId = rows.FieldByName("EML_MESSID").AsString();
      row.header = rows.FieldByName("EML_HEADER").AsString();
      row.subject = rows.FieldByName("EML_SUBJECT").AsString();
      row.fromMail = rows.FieldByName("EML_FROMMAIL").AsString();
      row.fromName = rows.FieldByName("EML_FROMNAME").AsString();
      row.to = rows.FieldByName("EML_TO").AsString();
      row.date = rows.FieldByName("EML_DATE").AsString();
      row.deleted = rows.FieldByName("EML_DELETED").AsInteger();
      out.push_back(row);
    }
    return out;
  }

  static std::unique_ptr<TDovecotServer> server;
  static std::string unavailable;
  static std::string startError;

  TTempDir dir;
  std::unique_ptr<TSqliteDatabase> db;
  TRecordingMessages messages;
};

std::unique_ptr<TDovecotServer> DovecotPeer::server;
std::string DovecotPeer::unavailable;
std::string DovecotPeer::startError;

// What one delivered header must become in its row; texts are UTF-8 here and
// Windows-1251 in the row.
struct TSample {
  std::string name;
  std::vector<std::string> header;
  std::string subject, fromMail, fromName, to, date;
};

const std::vector<TSample> kFirstBatch = {
    {.name = "plain ASCII",
     .header = {"Message-ID: <ascii.1@example.com>", "From: John Smith <john.smith@example.com>",
                "To: office@firma.bg", "Subject: Quarterly report",
                "Date: Mon, 21 Dec 2026 08:00:00 +0000", "MIME-Version: 1.0",
                "Content-Type: text/plain; charset=us-ascii"},
     .subject = "Quarterly report",
     .fromMail = "john.smith@example.com",
     .fromName = "John Smith",
     .to = "office@firma.bg",
     .date = "2026-12-21 10:00:00"},
    // The sender's name is decoded by the header parser already (a WINDOWS
    // word); the To header is folded over two lines.
    {.name = "windows-1251 subject and sender, folded To",
     .header = {"Message-ID: <cp1251.2@firma.bg>",
                "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@firma.bg>",
                "To: Maria Ivanova <maria@firma.bg>,", "\tOffice <office@firma.bg>",
                "Subject: =?windows-1251?B?z+7q4O3gIOfgIPHw5fng?=",
                "Date: Tue, 22 Dec 2026 10:15:00 +0200"},
     .subject = "Покана за среща",
     .fromMail = "ivan@firma.bg",
     .fromName = "Иван Петров",
     .to = "Maria Ivanova <maria@firma.bg>, Office <office@firma.bg>",
     .date = "2026-12-22 10:15:00"},
    // KOI8-R words pass the parser undecoded and are converted afterwards; a
    // summer date west of Greenwich lands on Sofia's summer time.
    {.name = "KOI8-R Q subject after Re:",
     .header = {"Message-ID: <koi8.3@firma.bg>",
                "From: =?koi8-r?B?8MzBzcXOIOvPzMXX?= <plamen@firma.bg>", "To: office@firma.bg",
                "Subject: Re: =?koi8-r?Q?=E6=C1=CB=D4=D5=D2=C1_42?=",
                "Date: Wed, 1 Jul 2026 09:30:00 -0400"},
     .subject = "Re: Фактура 42",
     .fromMail = "plamen@firma.bg",
     .fromName = "Пламен Колев",
     .to = "office@firma.bg",
     .date = "2026-07-01 16:30:00"},
    // A recipient named in Windows-1251 is no UTF-8 text: it keeps its
    // decoded bytes rather than being stored empty.
    {.name = "UTF-8 subject and sender, Windows-1251 recipient",
     .header = {"Message-ID: <utf8.4@firma.bg>",
                "From: =?UTF-8?B?0JzQsNGA0LjRjyDQmNCy0LDQvdC+0LLQsA==?= <maria@firma.bg>",
                "To: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@firma.bg>",
                "Subject: =?UTF-8?B?0JTQvtGB0YLQsNCy0LrQsCDQvdCwINC80LDRgtC10YDQuNCw0LvQuA==?=",
                "Date: Fri, 18 Dec 2026 23:30:00 +0000"},
     .subject = "Доставка на материали",
     .fromMail = "maria@firma.bg",
     .fromName = "Мария Иванова",
     .to = "Иван Петров <ivan@firma.bg>",
     .date = "2026-12-19 01:30:00"},
};

const std::vector<TSample> kSecondBatch = {
    {.name = "sender without a name",
     .header = {"Message-ID: <later.5@example.org>", "From: noreply@example.org",
                "To: office@firma.bg", "Subject: Second batch",
                "Date: Tue, 22 Dec 2026 12:00:00 +0200"},
     .subject = "Second batch",
     .fromMail = "noreply@example.org",
     .fromName = "",
     .to = "office@firma.bg",
     .date = "2026-12-22 12:00:00"},
    {.name = "UTF-8 Q subject",
     .header =
         {"Message-ID: <later.6@example.org>", "From: Sales <sales@example.org>",
          "To: ivan@firma.bg",
          "Subject: =?utf-8?Q?=D0=9D=D0=BE=D0=B2=D0=B0_=D0=BE=D1=84=D0=B5=D1=80=D1=82=D0=B0?=",
          "Date: Tue, 22 Dec 2026 12:05:00 +0200"},
     .subject = "Нова оферта",
     .fromMail = "sales@example.org",
     .fromName = "Sales",
     .to = "ivan@firma.bg",
     .date = "2026-12-22 12:05:00"},
};

std::string MessageIdOf(const TSample& sample) {
  const std::string& line = sample.header.front();
  return line.substr(line.find('<'));
}

void ExpectRow(const TRow& row, const TSample& sample, const std::string& uidl) {
  SCOPED_TRACE(sample.name);
  EXPECT_EQ(row.uidl, uidl);
  EXPECT_EQ(row.messageId, MessageIdOf(sample));
  EXPECT_EQ(row.header, Join(sample.header));
  EXPECT_EQ(Cp1251ToUtf8(row.subject), sample.subject);
  EXPECT_EQ(row.subject, W1251(sample.subject));
  EXPECT_EQ(row.fromMail, W1251(sample.fromMail));
  EXPECT_EQ(Cp1251ToUtf8(row.fromName), sample.fromName);
  EXPECT_EQ(row.to, W1251(sample.to));
  EXPECT_EQ(row.date, sample.date);
  EXPECT_EQ(row.deleted, 0);
}

TEST_F(DovecotPeer, CheckStoresDecodedHeadersAndLaterOnlyTheNewMessages) {
  const int account = AddAccount("sync");
  std::vector<std::string> uidls;
  for (const auto& sample : kFirstBatch)
    uidls.push_back(server->Deliver("sync", Join(sample.header) + "\r\nHello.\r\n"));
  TMailClient client(db.get(), kUserId, messages);

  ASSERT_TRUE(client.CheckNewMails());
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  std::vector<TRow> rows = Rows(account);
  ASSERT_EQ(rows.size(), kFirstBatch.size());
  // The rows come in the server's order, and the server lists what was
  // delivered under the UIDLs it was delivered with.
  EXPECT_EQ(server->UidlListing("sync", "secret"), uidls);
  for (size_t i = 0; i < rows.size(); ++i) ExpectRow(rows[i], kFirstBatch[i], uidls[i]);
  const std::vector<TRow> firstRows = rows;

  for (const auto& sample : kSecondBatch)
    uidls.push_back(server->Deliver("sync", Join(sample.header) + "\r\nLater.\r\n"));
  ASSERT_TRUE(client.CheckNewMails());
  rows = Rows(account);
  ASSERT_EQ(rows.size(), kFirstBatch.size() + kSecondBatch.size());
  for (size_t i = 0; i < firstRows.size(); ++i) {
    EXPECT_EQ(rows[i].id, firstRows[i].id);
    EXPECT_EQ(rows[i].uidl, firstRows[i].uidl);
  }
  for (size_t i = 0; i < kSecondBatch.size(); ++i)
    ExpectRow(rows[firstRows.size() + i], kSecondBatch[i], uidls[firstRows.size() + i]);

  // Nothing new: a session is opened all the same, and nothing is stored.
  EXPECT_TRUE(client.CheckNewMails());
  EXPECT_EQ(Rows(account).size(), rows.size());
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

TEST_F(DovecotPeer, WrongPasswordShowsTheConnectDialogAndStoresNothing) {
  const int account = AddAccount("locked", "secret", "not-the-password");
  server->Deliver("locked", Join(kFirstBatch[0].header) + "\r\nHello.\r\n");
  TMailClient client(db.get(), kUserId, messages);

  EXPECT_FALSE(client.CheckNewMails());
  EXPECT_FALSE(client.LastConnectSucceeded());
  const std::vector<std::string> errors = messages.Texts("error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected =
      "Грешка при свързване с сървър \r\nХост " + server->Address() + "\r\nАкаунт locked\r\n";
  EXPECT_EQ(errors[0].substr(0, expected.size()), expected);
  EXPECT_GT(errors[0].size(), expected.size()) << "the server's reason is missing";
  EXPECT_EQ(errors[0].find("not-the-password"), std::string::npos) << "the password was shown";
  EXPECT_EQ(messages.Texts("message"), std::vector<std::string>{});
  EXPECT_TRUE(Rows(account).empty());
}

TEST_F(DovecotPeer, DeletionTakesEffectWhenTheNextSessionOpens) {
  const int account = AddAccount("deleter");
  const std::string gone = server->Deliver("deleter", Join(kFirstBatch[0].header) + "\r\nA\r\n");
  const std::string kept = server->Deliver("deleter", Join(kFirstBatch[1].header) + "\r\nB\r\n");
  TMailClient client(db.get(), kUserId, messages);
  ASSERT_TRUE(client.CheckNewMails());

  EXPECT_TRUE(client.DeleteMessage(gone, account));
  // The DELE waits in the client's open session for its QUIT.
  EXPECT_EQ(server->UidlListing("deleter", "secret"), (std::vector<std::string>{gone, kept}));
  ASSERT_TRUE(client.ConnectAccount(server->Address(), "deleter", "secret"));
  EXPECT_EQ(server->UidlListing("deleter", "secret"), std::vector<std::string>{kept});

  const std::vector<TRow> rows = Rows(account);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uidl, gone);
  EXPECT_EQ(rows[0].deleted, 1);
  EXPECT_EQ(rows[1].deleted, 0);
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

TEST_F(DovecotPeer, FetchedFileIsTheDeliveredMessageByteForByte) {
  const int account = AddAccount("fetcher");
  // Dot-stuffing on the wire, 8-bit body bytes, an empty and a blank line.
  const std::string dotted = Join(kFirstBatch[1].header) + "\r\n" +
                             Join({"First line", ".leading dot", "..two dots", ".", "", " ",
                                   "\xcf\xf0\xe8\xe2\xe5\xf2, \xea\xee\xeb\xe5\xe3\xe8", "end"});
  // Larger than any one read, with stuffed lines all over it.
  std::vector<std::string> longLines;
  for (int i = 0; i < 4000; ++i)
    longLines.push_back((i % 7 == 0 ? "." : "") + std::string(60 + i % 50, 'a' + i % 26));
  const std::string large = Join(kFirstBatch[0].header) + "\r\n" + Join(longLines);

  struct TCase {
    std::string name, raw, uidl;
  };
  std::vector<TCase> cases = {{.name = "dot-stuffed lines", .raw = dotted, .uidl = ""},
                              {.name = "about 350 KB", .raw = large, .uidl = ""}};
  for (auto& c : cases) c.uidl = server->Deliver("fetcher", c.raw);
  TTempDir tmp;
  TScopedEnv tmpEnv("TMP", tmp.Path().c_str());
  TMailClient client(db.get(), kUserId, messages);
  ASSERT_TRUE(client.CheckNewMails()) << ::testing::PrintToString(messages.Texts());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    int32_t outcome = -1;
    client.FetchMessageFile(c.uidl, account, path, outcome);
    ASSERT_EQ(outcome, fetchOk);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.Path());
    const std::string written = ReadFile(path);
    EXPECT_EQ(written.size(), c.raw.size());
    EXPECT_TRUE(written == c.raw) << "the file differs from the delivered message";
  }

  std::string path = "unchanged";
  int32_t outcome = -1;
  client.FetchMessageFile("no-such-uidl", account, path, outcome);
  EXPECT_EQ(outcome, fetchNotOnServer);
  EXPECT_EQ(path, "");
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

// Ends the user's Dovecot session once the check has stored this many
// mails: the server side goes away in the middle of the pipelined headers.
// Every command goes out at once, so what follows the kick (40 MB in all)
// must be far more than the sockets' buffers and the reader's queue hold
// together (about 14 MB at most), or it would all be read before the end.
struct TKickAt : TProgressHook {
  TKickAt(const TDovecotServer& server, std::string user, int at)
      : server(server), user(std::move(user)), at(at) {}
  void SetMin(int) override {}
  void SetMax(int) override {}
  void SetPosition(int) override {}
  void StepIt() override {
    if (++steps == at) server.Kick(user);
  }
  const TDovecotServer& server;
  std::string user;
  int at;
  int steps = 0;
};

TEST_F(DovecotPeer, ASessionLostInTheMiddleOfACheckStoresOnlyWholeHeadersAndIsToldOnce) {
  const int account = AddAccount("lost");
  const int count = 1000;
  for (int i = 0; i < count; ++i)
    server->Deliver("lost", Join({"Message-ID: <lost." + std::to_string(i) + "@example.com>",
                                  "Subject: mail " + std::to_string(i),
                                  "X-Padding: " + std::string(40000, 'p')}) +
                                "\r\nbody\r\n");
  TMailClient client(db.get(), kUserId, messages);
  TKickAt kick(*server, "lost", 150);
  client.progressBar = &kick;
  EXPECT_TRUE(client.CheckNewMails());

  const auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  const std::vector<TRow> rows = Rows(account);
  EXPECT_GE(rows.size(), 150u);
  EXPECT_LT(rows.size(), static_cast<size_t>(count));
  EXPECT_EQ(texts[0].rfind("Връзката със сървъра прекъсна по време на проверката \r\nХост " +
                               server->Address() + "\r\nАкаунт lost\r\n",
                           0),
            0u)
      << texts[0];
  EXPECT_NE(texts[0].find("Неизтеглени писма: " + std::to_string(count - rows.size()) + "."),
            std::string::npos)
      << texts[0];
  // Every row holds its own message, none is blank.
  for (const TRow& row : rows) {
    const std::string n = row.messageId.substr(6, row.messageId.find('@') - 6);
    EXPECT_EQ(row.subject, "mail " + n) << row.uidl;
  }

  client.progressBar = nullptr;
  messages.entries.clear();
  EXPECT_TRUE(client.CheckNewMails());
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  EXPECT_EQ(Rows(account).size(), static_cast<size_t>(count));
}

// Dovecot ended the idle session on its own (as its inactivity timeout does,
// with a last -ERR line): the next check, preview and delete each just open
// a new session.
TEST_F(DovecotPeer, ASessionTheServerEndedIsReopenedByTheNextOperation) {
  const int account = AddAccount("idle");
  const std::string first = server->Deliver("idle", Join(kFirstBatch[0].header) + "\r\nA\r\n");
  TTempDir tmp;
  TScopedEnv tmpEnv("TMP", tmp.Path().c_str());
  TMailClient client(db.get(), kUserId, messages);
  ASSERT_TRUE(client.CheckNewMails());
  const std::string second = server->Deliver("idle", Join(kFirstBatch[1].header) + "\r\nB\r\n");

  const std::function<void()> operations[] = {
      [&] { EXPECT_TRUE(client.CheckNewMails()); },
      [&] {
        std::string path;
        int32_t outcome = -1;
        client.FetchMessageFile(first, account, path, outcome);
        EXPECT_EQ(outcome, fetchOk);
      },
      [&] { EXPECT_TRUE(client.DeleteMessage(second, account)); },
  };
  for (const auto& operation : operations) {
    server->Kick("idle");
    operation();
  }
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  EXPECT_EQ(Rows(account).size(), 2u);
}

}  // namespace
}  // namespace kelvor::test
