// Checking the user's accounts for new mail and storing the new headers.
#include <chrono>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

// Range and position calls go into one log in the order they arrive, while steps are only counted,
// so a test can compare the set-up sequence exactly and the number of steps apart from it.
struct TRecordingProgress : TProgressHook {
  void SetMin(int v) override { log.push_back("min " + std::to_string(v)); }
  void SetMax(int v) override { log.push_back("max " + std::to_string(v)); }
  void SetPosition(int v) override { log.push_back("pos " + std::to_string(v)); }
  void StepIt() override { ++steps; }
  std::vector<std::string> log;
  int steps = 0;
};

struct TRecordingLabel : TLabelHook {
  void SetText(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class TSyncTest : public TClientTest {
 protected:
  // Rebuilt from the server's command log at each call and covering its sessions so far. A second
  // check that downloads nothing therefore leaves the size as it was, and the last entry is the
  // newest request.
  std::vector<std::string> Tops() {
    std::vector<std::string> out;
    for (const auto& c : server.Commands())
      if (c.rfind("TOP ", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(TSyncTest, StoresEveryNewHeaderDecoded) {
  int account = AddAccount(1, server.Address());
  // Two character sets and both encodings, B and Q, appear in one header, and only one of the two
  // recipients has a display name, so each decoding path shows up in a column of its own.
  server.AddMessage(
      "m1", Message("Message-ID: <1@x>\r\n"
                    "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.bg>\r\n"
                    "To: =?windows-1251?Q?=CC=E0=F0=E8=FF?= <maria@example.bg>, bob@example.org\r\n"
                    "Subject: =?koi8-r?B?8NLJ18XU?=\r\n"
                    "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"));
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  auto rows = Rows("select * from EMAILS");
  ASSERT_EQ(rows.size(), 1u);
  auto& r = rows[0];
  EXPECT_EQ(r["EML_UIDL"], "m1");
  EXPECT_EQ(r["EML_MESSID"], "<1@x>");
  EXPECT_EQ(r["EML_ACCOUNTID"], std::to_string(account));
  EXPECT_EQ(r["EML_SUBJECT"], "Привет");
  EXPECT_EQ(r["EML_FROMMAIL"], "ivan@example.bg");
  EXPECT_EQ(r["EML_FROMNAME"], "Иван Петров");
  // The recipient's name came from a windows-1251 word: it must survive.
  EXPECT_EQ(r["EML_TO"], "Мария <maria@example.bg>, bob@example.org");
  EXPECT_EQ(r["EML_DATE"], "2026-12-01 12:00:00");  // Sofia is two hours ahead in winter
  EXPECT_EQ(r["EML_DOCINSERTED"], "0");
  EXPECT_EQ(r["EML_DELETED"], "0");
  EXPECT_EQ(r["EML_SEEN"], "0");
  // The first header line has 17 characters and its CR LF makes 19: the header is stored with its
  // line ends, as it was received.
  EXPECT_EQ(r["EML_HEADER"].substr(0, 19), "Message-ID: <1@x>\r\n");
}

TEST_F(TSyncTest, StoredUidlsAreMatchedWithoutRegardToCase) {
  int account = AddAccount(1, server.Address());
  // The row is stored as "abc" and the server lists "ABC" as message 1. A match by exact case
  // would download it again and leave two rows for one mail; here only message 2 is asked for.
  StoreRow(account, "abc");
  server.AddMessage("ABC", Message("Subject: old\r\n"));
  server.AddMessage("def", Message("Subject: new\r\n"));
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(Tops(), std::vector<std::string>{"TOP 2 0"});
  // Ordering by EML_ID puts the row made by StoreRow first, so rows[1] is the one the check added.
  auto rows = Rows("select EML_UIDL, EML_SUBJECT from EMAILS order by EML_ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["EML_UIDL"], "def");
  EXPECT_EQ(rows[1]["EML_SUBJECT"], "new");

  // Nothing is new the second time, hidden rows included.
  ASSERT_TRUE(db.ExecSQL("t", "Update EMAILS set EML_DELETED = 1"));
  EXPECT_TRUE(client->CheckNewMails());
  // The TOP count runs over both checks: still 1 means that the second check asked for no header,
  // although both rows are now marked deleted.
  EXPECT_EQ(Tops().size(), 1u);
  EXPECT_EQ(Rows("select * from EMAILS").size(), 2u);
}

// A header that cannot be had still leaves a row with its UIDL. Without that row the mail would
// count as new at each check, and the user would see the same two messages again and again.
TEST_F(TSyncTest, AFailedHeaderDownloadStoresAnEmptyRowOnce) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: one\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"));
  // Only the first TOP is refused. A second one would get the real header, so the unchanged TOP
  // count at the end shows that the mail is not asked for again, rather than that it failed again.
  server.ReplyWith("TOP", "-ERR no such message", 1);
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  auto texts = messages.Texts();
  // One failure gives two messages: the first carries the server's own reply, the second names the
  // mail by its UIDL and the account by its address and user.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Грешка при изтегляне на хедър ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("-ERR no such message"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "Грешка при изтегляне на хедър съобщение с идентификатор u1\rот " +
                          server.Address() + " user");
  auto rows = Rows("select * from EMAILS");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["EML_UIDL"], "u1");
  EXPECT_EQ(rows[0]["EML_ACCOUNTID"], std::to_string(account));
  EXPECT_EQ(rows[0]["EML_SUBJECT"], "");
  // The mail itself is dated 2026. This is the date of a message that has had no header parsed, so
  // nothing from the server's copy reached the row.
  EXPECT_EQ(rows[0]["EML_DATE"], "1899-12-30 00:00:00");

  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(Tops().size(), 1u);
  EXPECT_TRUE(messages.Texts().empty());
}

// A server that gives one id to two messages: the first is stored, the
// second is not stored under its id, and the user is told once per account
// and session which id it is.
TEST_F(TSyncTest, AnIdListedTwiceIsStoredOnceAndToldOnce) {
  AddAccount(1, server.Address());
  server.AddMessage("twin", Message("Subject: first\r\n"));
  server.AddMessage("other", Message("Subject: other\r\n"));
  server.AddMessage("twin", Message("Subject: second\r\n"));
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{
                "Сървърът дава един и същ идентификатор (UIDL) на повече от едно писмо: twin\r\n"
                "Хост " +
                server.Address() +
                "\r\nАкаунт user\r\nЗаписва се само първото писмо с този идентификатор."});
  auto rows = Rows("select EML_UIDL, EML_SUBJECT from EMAILS order by EML_SUBJECT");
  ASSERT_EQ(rows.size(), 2u);
  // Headers are fetched from the highest number down, yet the twin that is kept is message 1. The
  // duplicate has to be settled from the listing, before any download; keeping whichever arrived
  // first would store "second".
  EXPECT_EQ(rows[0]["EML_SUBJECT"], "first");
  EXPECT_EQ(rows[1]["EML_SUBJECT"], "other");
  // Message 3, the second twin, is not even requested.
  EXPECT_EQ(Tops(), (std::vector<std::string>{"TOP 2 0", "TOP 1 0"}));

  messages.entries.clear();
  // The same client checks again, because the notice is held back per session. The listing still
  // has the duplicate, and neither a message nor another row comes of it.
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
  EXPECT_EQ(Rows("select * from EMAILS").size(), 2u);
}

TEST_F(TSyncTest, ARefusedListingStoresNothingButTheCheckSucceeds) {
  AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: one\r\n"));
  // An -ERR to UIDL is an answer: the account was reached, it just has nothing to offer. So the
  // check returns true and stays silent, unlike the broken listing in the next test, which is
  // shown.
  server.ReplyWith("UIDL", "-ERR unsupported");
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(Rows("select * from EMAILS").empty());
  EXPECT_TRUE(messages.Texts().empty());
}

TEST_F(TSyncTest, ABrokenListingShowsItsErrorAndStoresNothing) {
  AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: one\r\n"));
  // The fault holds for each UIDL command, so a listing asked for a second time would break as
  // well and could not store the mail.
  server.DropConnection("UIDL", TScriptedPop3Server::kEvery, 8);
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // Only the fixed beginning is compared. What follows the line break is the connection's own
  // error text.
  EXPECT_EQ(texts[0].rfind("Грешка при изтегляне на UIDL списък от сървър \r\n", 0), 0u);
  EXPECT_TRUE(Rows("select * from EMAILS").empty());
}

TEST_F(TSyncTest, AListingLineWithoutANumberReachesTheCaller) {
  AddAccount(1, server.Address());
  server.ReplyRaw("UIDL", "+OK\r\nx abc\r\n.\r\n");
  auto client = Client();
  // A malformed listing is neither shown nor turned into a result, as a refused or broken one is:
  // the exception leaves CheckNewMails, and whoever calls it has to be ready to catch it.
  EXPECT_THROW(client->CheckNewMails(), std::exception);
  EXPECT_TRUE(Rows("select * from EMAILS").empty());
}

TEST_F(TSyncTest, AFailedInsertIsReportedAndRetriedAtTheNextCheck) {
  AddAccount(1, server.Address());
  // With five mails, number 3 is in the middle, so the third insert is that of u3 whether the run
  // goes up or down, and there are mails both before and after the failure.
  for (int i = 1; i <= 5; ++i)
    server.AddMessage("u" + std::to_string(i), Message("Subject: s" + std::to_string(i) + "\r\n"));
  db.failExec = [](int n) { return n == 3; };
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Грешка при запис на писмо в база данни \r\ndisk I/O error");
  // Each mail has its own transaction: the Rollback costs only u3, and the run goes on, which
  // leaves 5 - 1 = 4 rows.
  EXPECT_EQ(Rows("select * from EMAILS").size(), 4u);
  EXPECT_NE(std::find(db.Ops().begin(), db.Ops().end(), "Rollback"), db.Ops().end());

  db.failExec = nullptr;
  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  auto rows = Rows("select EML_UIDL from EMAILS where EML_UIDL = 'u3'");
  EXPECT_EQ(rows.size(), 1u);
  // A failed insert leaves no blank row, unlike a failed header download, so u3 still counts as
  // new. The other four are stored and are not requested again.
  EXPECT_EQ(Tops().back(), "TOP 3 0");
}

TEST_F(TSyncTest, LongMessageIdsAndRecipientsAreCut) {
  AddAccount(1, server.Address());
  // The id has 1 + 118 + 1 = 120 characters, 21 more than the 99 that are kept; its closing
  // bracket is lost in the cut.
  std::string id = "<" + std::string(118, 'i') + ">";
  // Each address has 19 characters and each separator 2, so the length grows 19, 40, 61 and so on
  // up to 166, with eight addresses. The cut at 100 falls inside the fifth, after
  // "someone@example.", which shows that it counts characters and not whole recipients.
  std::string to;
  while (to.size() < 150) to += (to.empty() ? "" : ", ") + std::string("someone@example.org");
  server.AddMessage("u1", Message("Message-ID: " + id + "\r\nTo: " + to + "\r\n"));
  auto client = Client();
  ASSERT_TRUE(client->CheckNewMails());
  auto rows = Rows("select EML_MESSID, EML_TO from EMAILS");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["EML_MESSID"], id.substr(0, 99));
  EXPECT_EQ(rows[0]["EML_TO"], to.substr(0, 100));
}

TEST_F(TSyncTest, AccountsWithoutHostAreSkippedButShownInTheLabel) {
  // A host of blanks and tabs counts as no host. It must not lead to a connection attempt, whose
  // error would be shown at each check.
  AddAccount(1, " \t ");
  AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: s\r\n"));
  server.AddMessage("u2", Message("Subject: t\r\n"));
  TRecordingProgress progress;
  TRecordingLabel label;
  auto client = Client();
  client->progressBar = &progress;
  client->accountLabel = &label;
  EXPECT_TRUE(client->CheckNewMails());
  // The skipped account sets the label like the other one. The empty text at the end clears it
  // when the check is over.
  EXPECT_EQ(label.texts, (std::vector<std::string>{"user1@example.org", "user1@example.org", ""}));
  EXPECT_EQ(messages.Texts("process").size(), 2u);
  // The range is set up once, although there are two accounts.
  EXPECT_EQ(progress.log, (std::vector<std::string>{"max 2", "pos 0", "min 0"}));
  EXPECT_EQ(progress.steps, 2);
  EXPECT_EQ(server.Sessions(), 1);
}

TEST_F(TSyncTest, NoAccountsMeansNoWork) {
  auto client = Client(7);
  TRecordingLabel label;
  client->accountLabel = &label;
  // Cleared after the client is made, so that only statements of the check itself would count.
  db.calls.clear();
  EXPECT_FALSE(client->CheckNewMails());
  EXPECT_TRUE(db.calls.empty());
  EXPECT_TRUE(label.texts.empty());
}

TEST_F(TSyncTest, TheResultTellsWhetherAnyAccountCouldBeReached) {
  AddAccount(1, server.Address(), 0, "wrong");
  {
    // The only account has a wrong password: one error is shown, and since no other account was
    // reached the result is false.
    auto client = Client();
    EXPECT_FALSE(client->CheckNewMails());
    EXPECT_EQ(messages.Texts("error").size(), 1u);
  }
  AddAccount(1, server.Address());
  auto client = Client();
  // The first account is still there and fails again; one account that can be reached is enough
  // for true.
  EXPECT_TRUE(client->CheckNewMails());  // nothing new, but reached
}

TEST_F(TSyncTest, StatementsRunUnderTheirNames) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: s\r\n"));
  auto client = Client();
  db.calls.clear();
  ASSERT_TRUE(client->CheckNewMails());
  // The id list starts with a blank, so for account 1 the statement reads "in ( 1)". Statements
  // are compared byte for byte here, blanks included.
  std::string ids = " " + std::to_string(account);
  // The texts are read by position: 0 and 1 are the queries, 2 the start of the transaction, 3 the
  // insert, 4 the commit. With fewer calls the indexes below would run past the end.
  ASSERT_GE(db.calls.size(), 5u);
  EXPECT_EQ(db.calls[0].name, "wqAccs");
  EXPECT_EQ(db.calls[0].sql, "Select * from EMAIL_ACCOUNTS where EMACC_ID in (" + ids + ")");
  EXPECT_EQ(db.calls[1].name, "wqOldMsg");
  EXPECT_EQ(db.calls[1].sql, "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " +
                                 std::to_string(account) + " order by EML_UIDL desc ");
  EXPECT_EQ(db.Ops(),
            (std::vector<std::string>{"OpenQuery wqAccs", "OpenQuery wqOldMsg", "StartTransaction",
                                      "ExecSQLWithParams wqInsMail", "Commit"}));
  // Hosts recognise the insert by its text, byte for byte.
  EXPECT_EQ(db.calls[3].sql,
            " Insert into EMAILS (EML_UIDL,EML_MESSID,EML_HEADER,EML_ACCOUNTID,EML_DOCINSERTED,"
            "EML_DELETED,EML_SUBJECT,   EML_FROMMAIL,EML_FROMNAME,EML_TO,EML_DATE) values  "
            "(:pUIDL, :pMESSID, :pHEADER, :pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, :pFROMNAME, "
            ":pTO, :pEMLDATE) ");
}

TMailMessage Header(const std::string& subject) {
  TMailMessage message;
  message.ParseHeader({"Subject: " + subject, "Message-ID: <" + subject + "@example.org>"});
  return message;
}

// Another check of the account (a second workstation) stored the mail after
// this one read the stored UIDLs: the host's unique key refuses the insert,
// and that is no error. The connection goes on working, also on a server
// database, which refuses a transaction's statements after a failed one.
TEST_F(TSyncTest, AMailAnotherCheckStoredMeanwhileCountsAsStoredAndShowsNothing) {
  int account = AddAccount(1, server.Address());
  StoreRow(account, "u1");
  auto client = Client();
  db.calls.clear();
  // InsertMail is called directly because a whole check would read u1 among the stored UIDLs and
  // not try to insert it; the collision needs a mail that appears between the two steps.
  EXPECT_TRUE(client->InsertMail(Header("mine"), account, "u1"));
  EXPECT_TRUE(messages.Texts().empty());
  // The query that looks for the other check's row must come after the Rollback: inside the failed
  // transaction a server database would refuse it too, and the duplicate would look like an error.
  // It runs under the insert's name.
  EXPECT_EQ(db.Ops(), (std::vector<std::string>{"StartTransaction", "ExecSQLWithParams wqInsMail",
                                                "Rollback", "OpenQuery wqInsMail"}));
  auto rows = Rows("select EML_SUBJECT from EMAILS where EML_UIDL = 'u1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["EML_SUBJECT"], "<null>") << "the other check's row stays as it was";

  // An ordinary insert right after the refused one shows that no transaction was left open or
  // failed.
  EXPECT_TRUE(client->InsertMail(Header("next"), account, "u2"));
  EXPECT_EQ(Rows("select * from EMAILS where EML_UIDL = 'u2'").size(), 1u);
}

// Only the same UIDL, exactly, of the same account is the other check's
// mail; otherwise the insert's own error is what the user sees.
TEST_F(TSyncTest, AFailedInsertOfAMailTheAccountLacksShowsTheInsertsError) {
  int account = AddAccount(1, server.Address());
  int other = AddAccount(2, server.Address());
  // Two near misses: the same account with another case, and the same UIDL in another account.
  // Listed ids are matched without regard to case, but taking either of these rows for the mail
  // would report success for something that was not stored.
  StoreRow(account, "U1");
  StoreRow(other, "u1");
  auto client = Client();
  db.failExec = [](int n) { return n == 1; };
  // Restarts the statement count, so that number 1 is the insert, whatever the set-up ran before.
  db.execs = 0;
  EXPECT_FALSE(client->InsertMail(Header("mine"), account, "u1"));
  EXPECT_EQ(
      messages.Texts(),
      (std::vector<std::string>{"Грешка при запис на писмо в база данни \r\ndisk I/O error"}));
  EXPECT_TRUE(Rows("select * from EMAILS where EML_UIDL = 'u1' and EML_ACCOUNTID = " +
                   std::to_string(account))
                  .empty());
}

// An administrator's open transaction holds EMAILS on the shared server:
// the check's insert waits the host's bound and no longer, the user learns
// what it waited for, nothing is half stored, and the next check stores the
// mail. (The SQLite host's bound, its busy timeout, has its manager's test.)
TEST_F(TSyncTest, AMailTableAnotherSessionLocksFailsTheInsertWithinTheBound) {
  if (!TestHostIsPostgres()) GTEST_SKIP() << "a server database's lock";
  AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: s\r\n"));
  auto other = SecondConnection();
  // Should the bound not hold, the server ends that session, lock and all.
  ASSERT_TRUE(other->ExecSQL("t", "set idle_in_transaction_session_timeout = '20s'"));
  ASSERT_TRUE(other->StartTransaction());
  // In PostgreSQL this mode still admits plain reads and blocks writes. So the check can read the
  // stored UIDLs and gets as far as its insert, which is the statement that has to wait.
  ASSERT_TRUE(other->ExecSQL("t", "lock table EMAILS in exclusive mode")) << other->LastError;

  auto client = Client();
  const auto start = std::chrono::steady_clock::now();
  // The account was reached, so the result is true even though its only mail could not be stored.
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  auto texts = messages.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Грешка при запис на писмо в база данни \r\n", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("gave up waiting for a lock that another session holds"),
            std::string::npos)
      << texts[0];
  other->Rollback(true);
  // With the lock gone, an insert that was still waiting would now go through; the empty table
  // shows that it was given up and not merely left behind.
  EXPECT_TRUE(Rows("select * from EMAILS").empty());

  messages.entries.clear();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(Rows("select * from EMAILS where EML_UIDL = 'u1'").size(), 1u);
}

}  // namespace
}  // namespace kelvor::test
