// The list query, whole-message downloads, deletion and the marks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

class TOperationsTest : public TClientTest {
 protected:
  std::string Value(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows[0].begin()->second;
  }
  // Returns every name in tmp, whatever its extension, so a leftover under a temporary name counts
  // too. If the directory does not exist, the error goes to ec and the result is empty.
  std::vector<std::string> EmlFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir.Path() / "tmp", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

// Compares the whole list statement for the four filter settings, since the fixed part must stay
// the same while the conditions are appended to it.
TEST_F(TOperationsTest, ListStatementCarriesTheFilter) {
  int account = AddAccount(1, server.Address());
  // The runs of two blanks are part of the text: the comparison is exact, so they cannot be tidied
  // here without changing the statement.
  std::string base =
      " Select e.*, ea.*,d.doc_idtxt from EMAILS e  left join EMAIL_ACCOUNTS ea on ea.EMACC_ID = "
      "e.EML_ACCOUNTID  left join DOCUMENTS d  on d.doc_id = e.EML_DOCINSERTED  where  ( "
      "e.EML_ACCOUNTID in ( " +
      std::to_string(account) + ")) and (e.EML_DELETED = 0)  ";
  // Each condition brings its own blank on both sides, so with both filters set there are two
  // blanks between them. The unread condition comes first.
  struct {
    bool unread, unregistered;
    const char* filter;
  } cases[] = {
      {.unread = false, .unregistered = false, .filter = ""},
      {.unread = true, .unregistered = false, .filter = " and (e.EML_SEEN = 0) "},
      {.unread = false, .unregistered = true, .filter = " and (e.EML_DOCINSERTED = 0) "},
      {.unread = true,
       .unregistered = true,
       .filter = " and (e.EML_SEEN = 0)  and (e.EML_DOCINSERTED = 0) "},
  };
  auto client = Client();
  for (const auto& c : cases) {
    client->SetFilter(c.unread, c.unregistered);
    TDataSet* list = client->OpenMailList();
    ASSERT_NE(list, nullptr);
    // Looks at the last call, so the list query must be the final thing OpenMailList sends.
    EXPECT_EQ(db.calls.back().name, "wqAllMsg");
    EXPECT_EQ(db.calls.back().sql, base + c.filter + "  order by e.EML_DATE desc");
  }
}

// Four rows with dates out of insertion order. By date they run d, b, c, a, but d is marked
// deleted and never appears, although it is the newest.
TEST_F(TOperationsTest, ListRowsFollowTheFlagsNewestFirst) {
  int account = AddAccount(1, server.Address());
  int doc = db.AddDocument(W1251("ВХ-17"));
  ASSERT_TRUE(db.ExecSQL(
      "t",
      "Insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_DOCINSERTED, EML_DELETED, EML_SEEN, "
      "EML_DATE) values ('a', " +
          std::to_string(account) +
          ", 0, 0, 0, '2026-01-01 10:00:00'), "
          "('b', " +
          std::to_string(account) + ", " + std::to_string(doc) +
          ", 0, 1, '2026-01-03 10:00:00'), "
          "('c', " +
          std::to_string(account) +
          ", -1, 0, 0, '2026-01-02 10:00:00'), "
          "('d', " +
          std::to_string(account) + ", 0, 1, 0, '2026-01-04 10:00:00')"));
  auto client = Client();
  // Reopens the list on each call so that the current filter applies, and joins the ids in row
  // order, so one string checks both which rows came and their order.
  auto uidls = [&] {
    std::string out;
    TDataSet* list = client->OpenMailList();
    for (list->First(); !list->Eof(); list->Next()) out += list->FieldByName("EML_UIDL").AsString();
    return out;
  };
  EXPECT_EQ(uidls(), "bca");
  // Unread only: b has EML_SEEN = 1 and drops out of "bca", leaving "ca".
  client->SetFilter(true, false);
  EXPECT_EQ(uidls(), "ca");
  // Unregistered only: b carries a document id and c carries -1 for refused, so neither equals 0
  // and just a is left.
  client->SetFilter(false, true);
  EXPECT_EQ(uidls(), "a");
  // Without the filter b is first again. It is the row with a document, so its joined DOC_IDTXT
  // and EMACC_MAIL can be checked.
  client->ClearFilter();
  TDataSet* list = client->OpenMailList();
  list->First();
  EXPECT_EQ(list->FieldByName("DOC_IDTXT").AsString(), W1251("ВХ-17"));
  EXPECT_EQ(list->FieldByName("EMACC_MAIL").AsString(), "user1@example.org");
}

TEST_F(TOperationsTest, NoAccountsNoListStatement) {
  auto client = Client(9);
  // Drops whatever was sent while the client was built, so the check below covers OpenMailList
  // alone.
  db.calls.clear();
  EXPECT_EQ(client->OpenMailList(), nullptr);
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(TOperationsTest, DownloadWritesTheMessageByteForByte) {
  int account = AddAccount(1, server.Address());
  // Holds what a POP3 transfer can damage: lines that begin with dots and travel with one more, a
  // lone "." that would otherwise end the message, a line of 200000 characters, and bytes above
  // 127 that form no valid UTF-8.
  std::string body = "Subject: dots\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nnot the end\r\n" +
                     std::string(200000, 'x') + "\r\n\xE0\xE1\xFF 8-bit\r\n";
  server.AddMessage("Id-1", body);
  server.AddMessage("Id-2", "Subject: other\r\n\r\n");
  auto client = Client();
  std::string path;
  int32_t outcome = -1;
  client->FetchMessageFile("id-1", account, path, outcome);  // found without regard to case
  ASSERT_EQ(outcome, fetchOk) << ::testing::PrintToString(messages.Texts());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.Path() / "tmp");
  EXPECT_EQ(std::filesystem::path(path).extension(), ".eml");
  EXPECT_EQ(ReadFile(path), body);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. 0600 means that the owner alone can read or
  // write the downloaded mail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(messages.entries.empty());
  // RETR is the last command, so the download neither deletes the mail nor ends the session. Id-1
  // was added first and is therefore number 1.
  EXPECT_EQ(server.Commands().back(), "RETR 1");
}

TEST_F(TOperationsTest, DownloadKeepsModeUnderAnOpenUmask) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("u", "Subject: s\r\n\r\n");
  // With the mask at 0 nothing is taken from the mode asked for at creation, so 0600 here has to
  // come from the client and not from the environment.
  mode_t old = umask(0);
  auto client = Client();
  std::string path;
  int32_t outcome = -1;
  client->FetchMessageFile("u", account, path, outcome);
  // The mask belongs to the whole process. It is restored before the first ASSERT, because a
  // failing ASSERT leaves the test at once and later tests would inherit the open mask.
  umask(old);
  ASSERT_EQ(outcome, fetchOk);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Walks the ways a download can fail. Each has its own outcome code, and a message may or may not
// go with it: a mail missing from the listing and a refused RETR are reported by the code alone.
TEST_F(TOperationsTest, DownloadOutcomes) {
  struct {
    const char* name;
    // Defaults to an empty function, which the loop tests for before calling; "not on server"
    // needs no fault because its id is simply not there.
    std::function<void(TScriptedPop3Server&)> fault = {};
    const char* uidl;
    int32_t outcome;
    size_t texts;
    const char* prefix;
  } cases[] = {
      {.name = "not on server",
       .uidl = "gone",
       .outcome = fetchNotOnServer,
       .texts = 0,
       .prefix = ""},
      {.name = "RETR refused",
       .fault = [](auto& s) { s.ReplyWith("RETR", "-ERR locked"); },
       .uidl = "u",
       .outcome = fetchRetrieveFailed,
       .texts = 0,
       .prefix = ""},
      {.name = "dropped mid-download",
       .fault = [](auto& s) { s.DropConnection("RETR", TScriptedPop3Server::kEvery, 30); },
       .uidl = "u",
       .outcome = fetchRetrieveFailed,
       .texts = 1,
       .prefix =
           "Грешка при изтегляне на съобщение. Най - вероятно е изтрито от сървъра. \r\nПроверете "
           "настройките на мейл клиента. "},
      {.name = "listing broken",
       .fault = [](auto& s) { s.DropConnection("UIDL", TScriptedPop3Server::kEvery, 5); },
       .uidl = "u",
       .outcome = fetchNoUidlList,
       .texts = 1,
       .prefix = "Грешка при изтегляне на UIDL списък от сървър \r\n"},
      // A lone "." not dot-stuffed: the message would be cut there.
      {.name = "lone dot not stuffed",
       .fault =
           [](auto& s) {
             // Sent as it stands, without dot stuffing: the "." after "abc" ends the message, and
             // "rest" arrives as surplus. The client must turn that surplus into a failure, or a
             // shortened mail would pass as complete.
             s.ReplyRaw("RETR", "+OK\r\nSubject: s\r\n\r\nabc\r\n.\r\nrest\r\n.\r\n");
           },
       .uidl = "u",
       .outcome = fetchRetrieveFailed,
       .texts = 1,
       .prefix =
           "Грешка при изтегляне на съобщение. Най - вероятно е изтрито от сървъра. \r\nПроверете "
           "настройките на мейл клиента. RETR 1: the server sent more after the end of the "
           "message"},
      // A refused listing says nothing of the mail: not "gone from the server".
      {.name = "listing refused",
       .fault = [](auto& s) { s.ReplyWith("UIDL", "-ERR busy"); },
       .uidl = "u",
       .outcome = fetchNoUidlList,
       .texts = 1,
       .prefix = "Грешка при изтегляне на UIDL списък от сървър \r\nUIDL: -ERR busy"},
      {.name = "login refused",
       .fault = [](auto& s) { s.ReplyWith("PASS", "-ERR no"); },
       .uidl = "u",
       .outcome = fetchNoConnection,
       .texts = 1,
       .prefix = "Грешка при свързване с сървър \r\n"},
  };
  for (auto& c : cases) {
    // A scripted fault stays with its server, so each case gets its own, along with an account
    // that points to it.
    TScriptedPop3Server s;
    s.AddMessage("u", "Subject: s\r\n\r\n" + std::string(5000, 'b') + "\r\n");
    if (c.fault) c.fault(s);
    int account = AddAccount(1, s.Address());
    messages.entries.clear();
    auto client = Client();
    // Starting values that must not survive: a failed download has to clear the path, so that a
    // caller cannot open a file from an earlier one, and has to set the outcome.
    std::string path = "stale";
    int32_t outcome = -1;
    client->FetchMessageFile(c.uidl, account, path, outcome);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(path, "") << c.name;
    auto texts = messages.Texts();
    // An ASSERT and not an EXPECT, because texts[0] is read next and would be out of range if no
    // message came.
    ASSERT_EQ(texts.size(), c.texts) << c.name << ::testing::PrintToString(texts);
    if (c.texts) {
      // rfind with position 0 matches at the very start or not at all, which makes it a prefix
      // test. The rest of the text may vary with the failure.
      EXPECT_EQ(texts[0].rfind(c.prefix, 0), 0u) << c.name << ": " << texts[0];
    }
    EXPECT_TRUE(EmlFiles().empty()) << c.name << ": a partial file was left";
  }
}

TEST_F(TOperationsTest, DownloadWithoutTmpUsesTheCurrentDirectory) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("u", "Subject: s\r\n\r\n");
  // Unsets TMP for this test before the client exists, which leaves the client to fall back on the
  // current directory.
  TScopedEnv noTmp("TMP", nullptr);
  auto cwd = std::filesystem::current_path();
  // Moves into the test's own directory so that the file does not land where the tests were
  // started. The setting is process-wide, so it is put back before the first check that can leave
  // the test.
  std::filesystem::current_path(dir.Path());
  auto client = Client();
  std::string path;
  int32_t outcome = -1;
  client->FetchMessageFile("u", account, path, outcome);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(outcome, fetchOk);
  // The returned path is a bare file name, which means something only relative to the directory
  // that was current during the download.
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / path));
}

// The server lists "Del" while the rows hold "del", so the match on the server disregards case.
// Another account's row with the same id must stay visible.
TEST_F(TOperationsTest, DeleteMarksRowsAndTakesEffectAtTheNextSession) {
  int account = AddAccount(1, server.Address());
  int other = AddAccount(2, "elsewhere");
  server.AddMessage("keep", "Subject: a\r\n\r\n");
  server.AddMessage("Del", "Subject: b\r\n\r\n");
  int mine = StoreRow(account, "del");
  int theirs = StoreRow(other, "del");
  auto client = Client();
  EXPECT_TRUE(client->DeleteMessage("del", account));
  EXPECT_EQ(server.Commands().back(), "DELE 2");
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(mine)), "1");
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(theirs)), "0");
  EXPECT_EQ(server.Uidls().size(), 2u);  // pending until QUIT
  // Connecting again closes the open session with QUIT, and that is when a POP3 server carries out
  // the pending DELE.
  ASSERT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  EXPECT_EQ(server.Uidls(), std::vector<std::string>{"keep"});
}

// The host may end the session right after a delete: the client's end sends
// QUIT, or the mail would stay on the server with its rows hidden.
TEST_F(TOperationsTest, ADeleteTakesEffectWhenTheClientEndsRightAfterIt) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("keep", "Subject: a\r\n\r\n");
  server.AddMessage("del", "Subject: b\r\n\r\n");
  StoreRow(account, "del");
  auto client = Client();
  EXPECT_TRUE(client->DeleteMessage("del", account));
  client.reset();
  // The server handles the QUIT on its own side, so its commands and mails are read after it
  // reports the session as ended; reading them straight after reset() would be a race.
  ASSERT_TRUE(server.WaitForSessionsEnded(1, 5000));
  EXPECT_EQ(server.Commands().back(), "QUIT");
  EXPECT_EQ(server.Uidls(), std::vector<std::string>{"keep"});
}

// The listing was read and does not hold the id, so there is nothing to delete on the server and
// the result is false. The row is hidden all the same, as its mail no longer exists there.
TEST_F(TOperationsTest, DeleteOfAMessageNoLongerListedStillHidesItsRows) {
  int account = AddAccount(1, server.Address());
  int row = StoreRow(account, "gone");
  auto client = Client();
  EXPECT_FALSE(client->DeleteMessage("gone", account));
  for (const auto& c : server.Commands()) EXPECT_NE(c.rfind("DELE", 0), 0u) << c;
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(row)), "1");
}

// The counterpart to the test before: when no listing could be read, absence proves nothing. The
// row must stay visible and no DELE may go out, whether the server refused the listing or broke
// off in it.
TEST_F(TOperationsTest, DeleteWithoutTheListingLeavesTheMail) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "broken");
    TScriptedPop3Server s;
    s.AddMessage("u", "Subject: a\r\n\r\n");
    if (refused)
      s.ReplyWith("UIDL", "-ERR busy");
    else
      s.DropConnection("UIDL", TScriptedPop3Server::kEvery, 5);
    int account = AddAccount(1, s.Address());
    int row = StoreRow(account, "u");
    messages.entries.clear();
    // The client is a temporary that ends with this statement, so the commands checked below
    // include those sent on its way out.
    EXPECT_FALSE(Client()->DeleteMessage("u", account));
    for (const auto& c : s.Commands()) EXPECT_NE(c.rfind("DELE", 0), 0u) << c;
    EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(row)), "0");
    ASSERT_EQ(messages.Texts().size(), 1u);
    EXPECT_EQ(messages.Texts()[0].rfind("Грешка при изтегляне на UIDL списък от сървър \r\n", 0),
              0u);
  }
}

// "abc" and "ABC" on one server are two mails: each is stored, previewed and
// deleted as itself. A stored id finds one that differs only in case only
// when no other mail has that id exactly.
TEST_F(TOperationsTest, IdsThatDifferOnlyInCaseAreTwoMails) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("abc", "Subject: lower\r\n\r\nlower body\r\n");
  server.AddMessage("ABC", "Subject: upper\r\n\r\nupper body\r\n");
  auto client = Client();
  ASSERT_TRUE(client->CheckNewMails());
  // Ordered by subject, since "lower" sorts before "upper" under any collation while the two ids
  // differ in nothing but case.
  auto rows = Rows("select EML_UIDL, EML_SUBJECT from EMAILS order by EML_SUBJECT");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["EML_UIDL"], "abc");
  EXPECT_EQ(rows[0]["EML_SUBJECT"], "lower");
  EXPECT_EQ(rows[1]["EML_UIDL"], "ABC");
  EXPECT_EQ(rows[1]["EML_SUBJECT"], "upper");

  for (const char* uidl : {"ABC", "abc"}) {
    std::string path;
    int32_t outcome = -1;
    client->FetchMessageFile(uidl, account, path, outcome);
    ASSERT_EQ(outcome, fetchOk) << uidl;
    EXPECT_EQ(ReadFile(path), std::string(uidl) == "abc" ? "Subject: lower\r\n\r\nlower body\r\n"
                                                         : "Subject: upper\r\n\r\nupper body\r\n");
  }
  EXPECT_TRUE(client->DeleteMessage("ABC", account));
  // ABC is message 2. A match that disregarded case and took the first hit would have sent "DELE
  // 1" and removed the other mail.
  EXPECT_EQ(server.Commands().back(), "DELE 2");
  ASSERT_TRUE(client->ConnectAccount(server.Address(), "user", "secret"));
  EXPECT_EQ(server.Uidls(), std::vector<std::string>{"abc"});
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_UIDL = 'abc'"), "0");

  // ABC is gone from the server; abc stays abc's, never ABC's.
  std::string path;
  int32_t outcome = -1;
  // Only abc is left on the server, and it differs from the requested id in case alone. Taking it
  // as a substitute would show the wrong mail, so the outcome must be "not on server".
  client->FetchMessageFile("ABC", account, path, outcome);
  EXPECT_EQ(outcome, fetchNotOnServer);
  EXPECT_TRUE(messages.Texts().empty()) << ::testing::PrintToString(messages.Texts());
}

TEST_F(TOperationsTest, RefusedDeleteReachesTheCallerAndLeavesTheRows) {
  int account = AddAccount(1, server.Address());
  server.AddMessage("u", "Subject: a\r\n\r\n");
  server.ReplyWith("DELE", "-ERR permission denied");
  int row = StoreRow(account, "u");
  auto client = Client();
  // A refused DELE is thrown to the caller rather than reported as a message, and it comes before
  // the rows are touched, so the mail stays visible and the delete can be tried again.
  EXPECT_THROW(client->DeleteMessage("u", account), std::exception);
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(row)), "0");
}

TEST_F(TOperationsTest, UnreachableDeleteTouchesNothing) {
  // The account has a wrong password, so the login fails and the delete stops before any listing
  // is asked for.
  int account = AddAccount(1, server.Address(), 0, "wrong");
  int row = StoreRow(account, "u");
  auto client = Client();
  db.calls.clear();
  EXPECT_FALSE(client->DeleteMessage("u", account));
  EXPECT_EQ(messages.Texts("error").size(), 1u);
  EXPECT_EQ(Value("select EML_DELETED from EMAILS where EML_ID = " + std::to_string(row)), "0");
  // The one call is the read of the account's settings. No StartTransaction follows, so the rows
  // were not merely restored but never written.
  EXPECT_EQ(db.Ops(), std::vector<std::string>{"OpenQuery wq"});
}

TEST_F(TOperationsTest, MarksSetTheirColumns) {
  int hides = AddAccount(1, "h", 1);
  int keeps = AddAccount(1, "h", 0);
  int nulls = AddAccount(1, "h", 0);
  // Covers an account whose EMACC_DELUSED holds no value. NULL must act like 0: registering row c
  // leaves it visible, as the "19/0/0" below shows.
  ASSERT_TRUE(db.ExecSQL("t", "Update EMAIL_ACCOUNTS set EMACC_DELUSED = NULL where EMACC_ID = " +
                                  std::to_string(nulls)));
  int a = StoreRow(hides, "a"), b = StoreRow(keeps, "b"), c = StoreRow(nulls, "c"),
      d = StoreRow(keeps, "d"), e = StoreRow(keeps, "e"), f = StoreRow(keeps, "f");
  auto client = Client();
  client->MarkRegistered(a, 17);
  client->MarkRegistered(b, 18);
  client->MarkRegistered(c, 19);
  client->MarkSeen(d);
  client->MarkRefused(e);
  client->MarkDeleted(f);
  client->MarkRegistered(999999, 20);  // no such mail: nothing changes, nothing is said
  EXPECT_TRUE(messages.entries.empty());
  // Gives registered/deleted/seen: a ends as "17/1/0" because its account hides registered mail, b
  // as "18/0/0" because its account does not, and e as "-1/0/0" for refused.
  auto row = [&](int id) {
    return Value(
        "select EML_DOCINSERTED || '/' || EML_DELETED || '/' || EML_SEEN from EMAILS "
        "where EML_ID = " +
        std::to_string(id));
  };
  EXPECT_EQ(row(a), "17/1/0");
  EXPECT_EQ(row(b), "18/0/0");
  EXPECT_EQ(row(c), "19/0/0");
  EXPECT_EQ(row(d), "0/0/1");
  EXPECT_EQ(row(e), "-1/0/0");
  EXPECT_EQ(row(f), "0/1/0");
  // Still the six rows stored above, so marking the unknown id 999999 did not create one.
  EXPECT_EQ(Rows("select * from EMAILS").size(), 6u);
}

TEST_F(TOperationsTest, RejectedMarksAreReportedAndRolledBack) {
  int account = AddAccount(1, "h");
  int row = StoreRow(account, "a");
  // Set after the account and the row are stored, because from here on every write is refused. The
  // final select still works, as reads are not affected.
  db.failExec = [](int) { return true; };
  auto client = Client();
  // The operation's text followed directly by the database's own error. Marking as seen and
  // marking as registered share it.
  const std::string registered =
      "Грешка при отразяване на завеждане на документ от е-mail disk I/O error";
  struct {
    const char* name;
    std::function<void()> mark;
    const char* text;  // empty: silent
  } cases[] = {
      {.name = "seen", .mark = [&] { client->MarkSeen(row); }, .text = registered.c_str()},
      {.name = "registered",
       .mark = [&] { client->MarkRegistered(row, 5); },
       .text = registered.c_str()},
      {.name = "refused",
       .mark = [&] { client->MarkRefused(row); },
       .text = "Грешка при отразяване отказ на регистрация на е-mail disk I/O error"},
      {.name = "deleted", .mark = [&] { client->MarkDeleted(row); }, .text = ""},
  };
  for (auto& c : cases) {
    messages.entries.clear();
    // Cleared per case so that the last operation seen below belongs to this mark and not to the
    // one before.
    db.calls.clear();
    c.mark();
    auto texts = messages.Texts();
    if (*c.text) {
      ASSERT_EQ(texts.size(), 1u) << c.name;
      EXPECT_EQ(texts[0], c.text) << c.name;
    } else {
      EXPECT_TRUE(texts.empty()) << c.name;
    }
    EXPECT_EQ(db.Ops().back(), "Rollback") << c.name;
  }
  // Needs no where clause, as the table holds a single row. After four rejected marks it still has
  // the values it was stored with.
  EXPECT_EQ(Value("select EML_DOCINSERTED || '/' || EML_DELETED || '/' || EML_SEEN from EMAILS"),
            "0/0/0");
}

}  // namespace
}  // namespace kelvor::test
