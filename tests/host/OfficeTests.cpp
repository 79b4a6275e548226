// kelvor-host run for a whole office: the account commands, the check's
// lines and exit codes, one run for every user, retention on the server. In
// child processes, on either host, against Dovecot and the scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DovecotServer.h"
#include "OpenHostManager.h"
#include "PostgresCluster.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// Runs the host program as a child process and judges it by exit code, output, database rows and
// what the mail server still lists. One fixture works on either database, creating a schema per
// test and starting the Dovecot peer on first use. Another keeps to SQLite and a scripted POP3
// server, whose replies can be bent to produce each failure. A test usually sets up accounts and
// mails through its own connection, runs the program against the same location, then opens the
// database afresh to read the result. That location, passed as --db, is all the two sides share,
// apart from the server.
constexpr const char* kSecret = "Sekr3t-Pw9";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The database of a test on the host of its parameter: a SQLite file, or a
// schema of its own in the private PostgreSQL cluster.
class TOfficeTest : public ::testing::TestWithParam<std::string> {
 protected:
  // GTEST_SKIP leaves SetUp before the schema is made and keeps the test body from running, so a
  // machine without PostgreSQL still passes the SQLite half.
  void SetUp() override {
    std::string unavailable;
    if (GetParam() == "postgresql") {
      if (!TPostgresCluster::Available(&unavailable)) GTEST_SKIP() << unavailable;
      location = TPostgresCluster::Shared().FreshSchemaUri();
    } else {
      location = dir.File("kelvor.db");
    }
    Open()->Init();
  }

  // Gives a new manager on each call, owned by the caller. Nothing is cached between calls, so a
  // query after a child has ended reads through a connection opened after its work.
  std::unique_ptr<hostdb::THostManager> Open() const { return hostdb::OpenHostManager(location); }
  // Reads the first field of the first row, so it suits counts and single values. The manager is
  // held in a local because the result of OpenQuery is a reference that must not outlive it.
  int Integer(const std::string& sql) const {
    auto db = Open();
    return db->OpenQuery("t", sql, 1, 0).Fields(0).AsInteger();
  }
  // A failed ASSERT returns from this function alone: the test is marked failed but its body runs
  // on.
  void Exec(const std::string& sql) const {
    auto db = Open();
    ASSERT_TRUE(db->ExecSQL("t", sql)) << db->LastError;
  }

  // Puts the program and its --db in front of the arguments given, so a test names only the
  // command. Whatever child.args held is replaced; the input, terminal and environment settings of
  // child are kept.
  TRun Host(std::vector<std::string> args, TChild child = {}) const {
    args.insert(args.begin(), {KELVOR_HOST_PROGRAM, "--db", location});
    child.args = std::move(args);
    // Not under the systemd that may run the tests: the lines go where asked.
    child.env.insert(child.env.begin(), "INVOCATION_ID");
    return RunChild(child);
  }

  // Starts the server at the first call and keeps it for the rest of the test. A reference has to
  // be returned, so a missing peer ends in an exception after the failure is recorded; tests ask
  // HaveDovecot first and skip instead.
  TDovecotServer& Dovecot() {
    std::string unavailable;
    if (!TDovecotServer::Available(&unavailable)) {
      ADD_FAILURE() << "Dovecot peer not available: " << unavailable;
      throw std::runtime_error("no Dovecot");
    }
    if (!dovecot) dovecot = std::make_unique<TDovecotServer>();
    return *dovecot;
  }
  bool HaveDovecot() const { return TDovecotServer::Available(); }
  // A Dovecot login with an account of the user.
  int AddDovecotAccount(int user, const std::string& login) {
    Dovecot().AddUser(login, kSecret);
    return Open()->AddAccount({user, login + "@firma.bg", Dovecot().Address(), login, kSecret, 0});
  }
  // Returns the name the server gives the mail, which the tests compare with EML_UIDL and with the
  // UIDL listing. The number n goes into the Message-ID and the subject, so mails of one login
  // differ.
  std::string Deliver(const std::string& login, int n) {
    return Dovecot().Deliver(login, "Message-ID: <" + std::to_string(n) + "@" + login +
                                        ">\r\nFrom: a@firma.bg\r\nSubject: mail " +
                                        std::to_string(n) + "\r\n\r\nbody\r\n");
  }

  TTempDir dir;
  // A file path on SQLite, a schema URI on PostgreSQL. Both Open and the child's --db take it as
  // it is.
  std::string location;
  std::unique_ptr<TDovecotServer> dovecot;
};

// ---- accounts ------------------------------------------------------------

TEST_P(TOfficeTest, AccountEditChangesWhatIsGivenAndNothingElse) {
  int id = Open()->AddAccount({1, "old@firma.bg", "pop.firma.bg", "old", "old-pw", 0});
  TChild child;
  // --password has no value on the command line: the new one is read from standard input, and the
  // line end is not part of it, as the stored "new-pw" shows.
  child.input = "new-pw\n";
  TRun edit = Host({"account", "edit", std::to_string(id), "--login", "new", "--password",
                    "--hide-registered", "yes", "--retention", "registered=30,any=365"},
                   child);
  ASSERT_EQ(edit.status, 0) << edit.err;
  auto db = Open();
  // The row is a reference into db, so db has to stay alive until the last field is read.
  TDataSet& row = db->OpenQuery("t",
                                "select EMACC_MAIL, EMACC_HOST, EMACC_USER, EMACC_PASS, "
                                "EMACC_DELUSED from EMAIL_ACCOUNTS where EMACC_ID = " +
                                    std::to_string(id),
                                1, 0);
  // Address and host were not named in the edit and must keep their old values; the fields after
  // them were named and must be new.
  EXPECT_EQ(row.Fields(0).AsString(), "old@firma.bg");
  EXPECT_EQ(row.Fields(1).AsString(), "pop.firma.bg");
  EXPECT_EQ(row.Fields(2).AsString(), "new");
  EXPECT_EQ(row.Fields(3).AsString(), "new-pw");
  EXPECT_EQ(row.Fields(4).AsInteger(), 1);

  TRun list = Host({"account", "list", "--tsv"});
  EXPECT_TRUE(Has(list.out, "\tHIDE-REGISTERED\tENABLED\tRETENTION\n")) << list.out;
  // The columns end in hide-registered, enabled and retention. The account was added with hiding
  // off and the edit turned it on, so the first "yes" comes from the edit and the second is the
  // default.
  EXPECT_TRUE(Has(list.out, "\tyes\tyes\tregistered=30,any=365\n")) << list.out;
  EXPECT_FALSE(Has(list.out, "new-pw"));

  // Each of these commands touches one option, and the listing after it shows that the others
  // survived: disabling gives "yes, no, off", enabling again "yes, yes, off".
  ASSERT_EQ(Host({"account", "edit", std::to_string(id), "--retention", "off"}).status, 0);
  ASSERT_EQ(Host({"account", "disable", std::to_string(id)}).status, 0);
  EXPECT_TRUE(Has(Host({"account", "list", "--tsv"}).out, "\tyes\tno\toff\n"));
  ASSERT_EQ(Host({"account", "enable", std::to_string(id)}).status, 0);
  EXPECT_TRUE(Has(Host({"account", "list", "--tsv"}).out, "\tyes\tyes\toff\n"));
}

TEST_P(TOfficeTest, AccountCommandsRefuseWithOneLineAndChangeNothing) {
  int id = Open()->AddAccount({1, "me@firma.bg", "pop.firma.bg", "me", "pw", 0});
  const std::string ids = std::to_string(id);
  // args follow the word "account"; reason is the message without the program's name and the line
  // end.
  struct TCase {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"edit", ids, "--host", " "}, "--host: no host name in \" \""},
      {{"edit", ids, "--host", "pop3s://h:995:996"},
       "--host: bad host \"pop3s://h:995:996\": neither HOST:PORT nor an IPv6 address"},
      {{"edit", ids, "--hide-registered", "maybe"}, "--hide-registered takes yes or no"},
      {{"edit", ids, "--retention", "forever"},
       "--retention takes registered=DAYS,refused=DAYS,any=DAYS or off, not 'forever'"},
      {{"edit", ids}, "account edit: nothing to change"},
      {{"edit", "99", "--login", "x"}, "there is no account 99"},
      {{"disable", "abc"}, "the account ID takes a whole number, not 'abc'"},
      {{"test", "99"}, "there is no account 99"},
      {{"remove"}, "account remove needs an account ID"},
      {{"rename", ids}, "unknown account command rename"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TRun run = Host(args);
    EXPECT_EQ(run.status, 2) << c.reason;
    // Compared whole rather than searched, so a second line, a usage text or a stray warning would
    // fail the case too.
    EXPECT_EQ(run.err, "kelvor-host: " + c.reason + "\n");
  }
  // Looked at once after all the cases: the one row still has its first host, login and hiding
  // flag, so no refused edit was written in part.
  EXPECT_EQ(Integer("select count(*) from EMAIL_ACCOUNTS where EMACC_HOST = 'pop.firma.bg' and "
                    "EMACC_USER = 'me' and EMACC_DELUSED = 0"),
            1);
  // Adding an account writes no options row, so a row found here could only come from one of the
  // refused commands.
  EXPECT_EQ(Integer("select count(*) from EMAIL_ACCOUNT_OPTIONS"), 0);
}

TEST_P(TOfficeTest, AnAccountWithMailsIsRemovedOnlyWithThem) {
  auto db = Open();
  int kept = db->AddAccount({1, "kept@firma.bg", "pop.firma.bg", "k", "pw", 0});
  int empty = db->AddAccount({1, "empty@firma.bg", "pop.firma.bg", "e", "pw", 0});
  // One stored mail is enough to make the first account need --with-mails; the second has none and
  // goes without it.
  ASSERT_TRUE(db->ExecSQL("t", "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u1', " +
                                   std::to_string(kept) + ")"));
  // The test's own connection is closed before a child works on the same database.
  db.reset();
  TRun refused = Host({"account", "remove", std::to_string(kept)});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "kelvor-host: account " + std::to_string(kept) +
                " (kept@firma.bg) has 1 stored mails; --with-mails removes them too\n");
  // The refusal must come before anything is deleted, so the mail is still there.
  EXPECT_EQ(Integer("select count(*) from EMAILS"), 1);

  EXPECT_EQ(Host({"account", "remove", std::to_string(empty)}).status, 0);
  EXPECT_EQ(Host({"account", "remove", std::to_string(kept), "--with-mails"}).status, 0);
  EXPECT_EQ(Integer("select count(*) from EMAIL_ACCOUNTS"), 0);
  EXPECT_EQ(Integer("select count(*) from EMAILS"), 0);
}

TEST_P(TOfficeTest, RemovingWithMailsAsksOnATerminal) {
  auto db = Open();
  int id = db->AddAccount({1, "kept@firma.bg", "pop.firma.bg", "k", "pw", 0});
  ASSERT_TRUE(db->ExecSQL("t", "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u1', " +
                                   std::to_string(id) + ")"));
  db.reset();
  // The order matters: "n" has to leave the account and its mail in place, because the same
  // account is then removed by "y".
  for (const char* answer : {"n\n", "y\n"}) {
    TChild child;
    child.terminal = TTerminal::StdInAndStdErr;
    // The answer is typed only once the prompt has appeared, so the run really waits for it. The
    // prompt goes to standard error, which is why that stream is a terminal here as well as the
    // input.
    child.typeAfter = "[y/N] ";
    child.input = answer;
    TRun run = Host({"account", "remove", std::to_string(id), "--with-mails"}, child);
    EXPECT_TRUE(Has(run.err, "Remove account " + std::to_string(id) +
                                 " (kept@firma.bg) and its 1 stored mails? [y/N] "))
        << run.err;
    const bool yes = answer[0] == 'y';
    // Declining counts as a refusal with exit code 2, not as a success that did nothing.
    EXPECT_EQ(run.status, yes ? 0 : 2) << run.err;
    EXPECT_EQ(Integer("select count(*) from EMAILS"), yes ? 0 : 1);
    EXPECT_EQ(Integer("select count(*) from EMAIL_ACCOUNTS"), yes ? 0 : 1);
  }
}

// A database made before the options: listed and checked as before, every
// account enabled.
TEST_P(TOfficeTest, ADatabaseWithoutTheOptionsIsListedAndCheckedAsBefore) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  AddDovecotAccount(1, "clerk");
  Deliver("clerk", 1);
  // Dropped after the account and the mail exist, which leaves an account with no options to read
  // and no place for retention clocks.
  Exec("drop table EMAIL_ACCOUNT_OPTIONS");
  Exec("drop table EMAIL_RETENTION_CLOCK");
  TRun list = Host({"account", "list", "--tsv"});
  EXPECT_EQ(list.status, 0) << list.err;
  // With no options table the defaults hold: registered mails not hidden, account enabled,
  // retention off.
  EXPECT_TRUE(Has(list.out, "\tno\tyes\toff\n")) << list.out;
  TRun check = Host({"check", "--all-users"});
  EXPECT_EQ(check.status, 0) << check.err;
  // A run for all users writes its lines to standard error even when all went well and no --log
  // was given; a --user check would be silent here.
  EXPECT_TRUE(Has(check.err, "(clerk@firma.bg): ok, 1 new")) << check.err;
  EXPECT_EQ(Integer("select count(*) from EMAILS"), 1);
}

TEST_P(TOfficeTest, AccountTestTellsAWorkingLoginFromARefusedOneAndAnUnreachableServer) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  int good = AddDovecotAccount(1, "clerk");
  Deliver("clerk", 1);
  Deliver("clerk", 2);
  // Same login as the good account, so the password alone makes the difference.
  int wrong = Open()->AddAccount({1, "w@firma.bg", Dovecot().Address(), "clerk", "wrong-pw", 0});
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once instead of timing out.
  int closed = Open()->AddAccount({1, "c@firma.bg", "127.0.0.1:1", "clerk", kSecret, 0});

  TRun ok = Host({"account", "test", std::to_string(good)});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(Has(ok.out, "(clerk@firma.bg): ok, 2 messages, ")) << ok.out;

  // A refused login has an exit code of its own, 3, while a server that cannot be reached gives 2.
  // A script can thus tell a bad password from a network fault.
  TRun refused = Host({"account", "test", std::to_string(wrong)});
  EXPECT_EQ(refused.status, 3);
  EXPECT_TRUE(Has(refused.err, "(w@firma.bg): login refused: PASS ****: -ERR")) << refused.err;
  // The command is named in the message with its argument masked, so the password must not show up
  // even where the server's refusal is quoted.
  EXPECT_FALSE(Has(refused.err, "wrong-pw"));

  TRun unreachable = Host({"account", "test", std::to_string(closed)});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_TRUE(Has(unreachable.err, "(c@firma.bg): unreachable: cannot connect to 127.0.0.1:1"))
      << unreachable.err;
  EXPECT_EQ(Dovecot().UidlListing("clerk", kSecret).size(), 2u) << "STAT deletes nothing";
}

TEST_P(TOfficeTest, ADisabledAccountIsNotCheckedAndSaysSo) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  int off = AddDovecotAccount(1, "off");
  int on = AddDovecotAccount(1, "on");
  Deliver("off", 1);
  Deliver("on", 2);
  ASSERT_EQ(Host({"account", "disable", std::to_string(off)}).status, 0);
  // Asked to log, because a --user check that succeeds prints nothing otherwise and there would be
  // no line to look at.
  TRun check = Host({"check", "--user", "1", "--log", "stderr"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(Has(check.err, "account " + std::to_string(off) +
                                 " (off@firma.bg): disabled, 0 new, 0 deleted on the server\n"))
      << check.err;
  EXPECT_TRUE(Has(check.err, "account " + std::to_string(on) +
                                 " (on@firma.bg): ok, 1 new, 0 deleted on the server\n"))
      << check.err;
  EXPECT_EQ(Integer("select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(off)), 0);
  // Zero new mails alone would not prove much, since a login without a download gives the same
  // count. The server's log shows that no session was opened.
  EXPECT_FALSE(Has(Dovecot().LogText(), "user=<off>")) << "no session on the disabled account";
}

// ---- register -------------------------------------------------------------

TEST_P(TOfficeTest, RegisterRefusesADoneMailUnlessAgainAndFourAtOnceMakeOneDocument) {
  auto db = Open();
  int account = db->AddAccount({1, "me@firma.bg", "pop.firma.bg", "me", "pw", 0});
  // Three mails in the states that matter: "fresh" with both columns 0, "refused" with
  // EML_DOCINSERTED -1, and "hidden" with EML_DELETED 1.
  for (const char* uidl : {"fresh", "refused", "hidden"})
    ASSERT_TRUE(db->ExecSQL("t", std::string("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, "
                                             "EML_DOCINSERTED, EML_DELETED) values ('") +
                                     uidl + "', " + std::to_string(account) + ", " +
                                     (uidl == std::string("refused") ? "-1" : "0") + ", " +
                                     (uidl == std::string("hidden") ? "1" : "0") + ")"));
  // Goes through Integer, which opens a connection per call, so the threads below can use it at
  // the same time without sharing one.
  auto mailId = [&](const char* uidl) {
    return std::to_string(
        Integer(std::string("select EML_ID from EMAILS where EML_UIDL = '") + uidl + "'"));
  };
  db.reset();

  // Sized before the threads start and never grown, so the element each thread writes stays where
  // it is; with one element per thread no lock is needed.
  std::vector<TRun> runs(4);
  std::vector<std::thread> threads;
  for (TRun& run : runs)
    threads.emplace_back([&] {
      run = Host({"register", "--user", "1", "--mail", mailId("fresh")});
    });
  // All threads must have ended before runs is read.
  for (std::thread& t : threads) t.join();
  int done = 0;
  for (const TRun& run : runs) {
    // Which of the four wins is left open. The others have to fail in the orderly way, with code 2
    // and the number of the existing document, not with a database error.
    if (run.status == 0) {
      ++done;
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "is registered already (document ВХ-")) << run.err;
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Integer("select count(*) from DOCUMENTS"), 1);
  // Looks for documents that no mail points to. A losing run that created its document before
  // noticing the winner would leave one behind.
  EXPECT_EQ(Integer("select count(*) from DOCUMENTS d where not exists (select 1 from EMAILS e "
                    "where e.EML_DOCINSERTED = d.doc_id)"),
            0);

  // The mail refused earlier and the hidden one are each turned down with their own reason, and
  // the document count of 1 below shows that neither attempt left anything.
  TRun refused = Host({"register", "--user", "1", "--mail", mailId("refused")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "kelvor-host: mail " + mailId("refused") +
                             " was refused registration; --again registers it all the same\n");
  TRun hidden = Host({"register", "--user", "1", "--mail", mailId("hidden")});
  EXPECT_EQ(hidden.status, 2);
  EXPECT_EQ(hidden.err, "kelvor-host: mail " + mailId("hidden") +
                            " is hidden; --again registers it all the same\n");
  EXPECT_EQ(Integer("select count(*) from DOCUMENTS"), 1);
  // --again overrides both kinds of refusal. One document existed; the fresh mail gets a second
  // and the refused mail its first, which makes 3.
  EXPECT_EQ(Host({"register", "--user", "1", "--mail", mailId("fresh"), "--again"}).status, 0);
  EXPECT_EQ(Host({"register", "--user", "1", "--mail", mailId("refused"), "--again"}).status, 0);
  EXPECT_EQ(Integer("select count(*) from DOCUMENTS"), 3);
}

// ---- the lines and exit codes of a check -------------------------------

struct TOutcomeCase {
  std::string name;
  std::string outcome;  // as the line names it
  int status;
  std::string detail;  // in the line after the outcome
};

// SQLite alone is enough for these tests, as they are about lines and exit codes. The scripted
// server can give replies a real one would not give on demand.
class TCheckFixture : public ::testing::Test {
 protected:
  TCheckFixture() : dbPath(dir.File("kelvor.db")) {}
  TRun Host(std::vector<std::string> args, TChild child = {}) const {
    args.insert(args.begin(), {KELVOR_HOST_PROGRAM, "--db", dbPath});
    child.args = std::move(args);
    // Placed in front, so an INVOCATION_ID=... entry that a test adds itself comes after it; the
    // syslog test relies on that to play systemd.
    child.env.insert(child.env.begin(), "INVOCATION_ID");
    return RunChild(child);
  }
  // The account of the case on the scripted server.
  void Prepare(const std::string& name) {
    server.SetCredentials("clerk", kSecret);
    server.AddMessage("u1", "Subject: one\r\n\r\nb\r\n");
    server.AddMessage("u2", "Subject: two\r\n\r\nb\r\n");
    std::string host = server.Address();
    // The server answers this command with an error however good the password is; for
    // "ServerError" the login works and fetching a header fails.
    if (name == "LoginRefused") server.ReplyWith("PASS", "-ERR [AUTH] Authentication failed.");
    if (name == "ServerError") server.ReplyWith("TOP", "-ERR [SYS/PERM] cannot read");
    if (name == "Unreachable") host = "127.0.0.1:1";
    // The scripted server is addressed as if it spoke TLS, so it is reached but the handshake
    // fails.
    if (name == "Tls") host = "pop3s://" + server.Address();
    if (name == "NoHost") host = "  ";
    if (name == "BadHost") host = "pop3s://h:995:996";
    TSqliteDatabase db(dbPath);
    db.Init();
    db.AddAccount({1, "office@firma.bg", host, "clerk", kSecret, 0});
    if (name == "DatabaseError") {
      // The trigger makes every insert into EMAILS fail with a chosen text, which the expected
      // detail then quotes. Reading and logging in still work.
      ASSERT_TRUE(db.ExecSQL("t",
                             "create trigger full before insert on EMAILS begin select "
                             "raise(abort, 'disk full'); end"));
    }
  }

  // Declared before dbPath, whose initialiser asks it for the file name; members are initialised
  // in the order of declaration.
  TTempDir dir;
  std::string dbPath;
  TScriptedPop3Server server;
};

class TCheckOutcome : public TCheckFixture, public ::testing::WithParamInterface<TOutcomeCase> {};

TEST_P(TCheckOutcome, GivesOneLineWithoutTheSecretAndTheExitCodeOfTheOutcome) {
  const TOutcomeCase& c = GetParam();
  Prepare(c.name);
  const std::string line = "kelvor-host: user 1, account 1 (office@firma.bg): " + c.outcome;
  // Each case runs twice, without and with --log, because the exit code must be the same and only
  // the output may differ.
  for (bool logged : {false, true}) {
    {
      // Emptied before each run so both find the same two mails new; otherwise the second would
      // report 0 new. The inner block closes the connection before the child starts.
      TSqliteDatabase db(dbPath);
      ASSERT_TRUE(db.ExecSQL("t", "delete from EMAILS"));
    }
    std::vector<std::string> args = {"check", "--user", "1"};
    if (logged) args.insert(args.end(), {"--log", "stderr"});
    TRun run = Host(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(Has(run.err, kSecret)) << run.err;
    // A check that went well says nothing unless asked to log.
    const bool shown = logged || c.status != 0;
    // Checks both ways: the line must be there when something failed or logging was asked for, and
    // must be missing after a quiet success.
    EXPECT_EQ(Has(run.err, line), shown) << run.err;
    if (!shown) continue;
    const std::string after = run.err.substr(run.err.find(line) + line.size());
    EXPECT_EQ(after.substr(0, std::min(after.find('\n'), c.detail.size())), c.detail) << run.err;
  }
}

// Exit codes in the table: 0 for ok, 1 for a database error, 3 for a refused login and 2 for the
// other five. Two details are easy to misread: with a server error on TOP both mails still count
// as new, and two failed inserts with the same text are reported once, with their number.
INSTANTIATE_TEST_SUITE_P(
    Cases, TCheckOutcome,
    ::testing::Values(
        TOutcomeCase{.name = "Ok",
                     .outcome = "ok",
                     .status = 0,
                     .detail = ", 2 new, 0 deleted on the server"},
        TOutcomeCase{
            .name = "LoginRefused",
            .outcome = "login refused",
            .status = 3,
            .detail = ", 0 new, 0 deleted on the server: PASS ****: -ERR [AUTH] Authentication "
                      "failed."},
        TOutcomeCase{
            .name = "Unreachable",
            .outcome = "unreachable",
            .status = 2,
            .detail = ", 0 new, 0 deleted on the server: cannot connect to 127.0.0.1:1: Connection "
                      "refused"},
        TOutcomeCase{.name = "Tls",
                     .outcome = "TLS",
                     .status = 2,
                     .detail = ", 0 new, 0 deleted on the server: TLS with 127.0.0.1:"},
        TOutcomeCase{.name = "NoHost",
                     .outcome = "no host",
                     .status = 2,
                     .detail = ", 0 new, 0 deleted on the server: no host name in \"  \""},
        TOutcomeCase{
            .name = "BadHost",
            .outcome = "no host",
            .status = 2,
            .detail = ", 0 new, 0 deleted on the server: bad host \"pop3s://h:995:996\": neither "
                      "HOST:PORT nor an IPv6 address"},
        TOutcomeCase{
            .name = "ServerError",
            .outcome = "server error",
            .status = 2,
            .detail = ", 2 new, 0 deleted on the server: Грешка при изтегляне на хедър TOP 1 0: "
                      "-ERR [SYS/PERM] cannot read"},
        TOutcomeCase{
            .name = "DatabaseError",
            .outcome = "database error",
            .status = 1,
            .detail = ", 0 new, 0 deleted on the server: Грешка при запис на писмо в база данни "
                      "ExecSQLWithParams \"wqInsMail\": disk full Същата грешка се получи при 2 "
                      "писма."}),
    [](const auto& info) { return info.param.name; });

// The journal's form: datagrams on the syslog socket, as syslog(3) writes
// them, facility mail; a failure with the error severity.
TEST_F(TCheckFixture, LogsToSyslogAsMailWithTheSeverityOfTheOutcome) {
  Prepare("Ok");
  {
    // The second account's wrong password contains the right one, so a single search for kSecret
    // catches a leak of either.
    TSqliteDatabase db(dbPath);
    db.AddAccount(
        {1, "gone@firma.bg", server.Address(), "clerk", "wrong-" + std::string(kSecret), 0});
  }
  const std::string socketPath = dir.File("log");
  // The test plays the syslog daemon: it binds a datagram socket in its own directory and points
  // the child at it. It must be bound before the child starts, or there would be nowhere to send
  // to.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Asked for, and by default under systemd.
  for (bool bySystemd : {false, true}) {
    SCOPED_TRACE(bySystemd ? "systemd" : "--log syslog");
    {
      // Emptied for each round, so the first account reports 2 new both times.
      TSqliteDatabase db(dbPath);
      ASSERT_TRUE(db.ExecSQL("t", "delete from EMAILS"));
    }
    TChild child;
    child.env = {"KELVOR_SYSLOG_SOCKET=" + socketPath};
    std::vector<std::string> args = {"check", "--user", "1"};
    // The systemd round gives no --log at all; the variable in the environment is what has to send
    // the lines to syslog.
    if (bySystemd)
      child.env.push_back("INVOCATION_ID=0123456789abcdef");
    else
      args.insert(args.end(), {"--log", "syslog"});
    TRun run = Host(args, child);
    // One account is fine and the other is refused; the run's exit code is that of the failure.
    EXPECT_EQ(run.status, 3);
    EXPECT_FALSE(Has(run.err, "kelvor-host: user 1")) << "the lines went to syslog: " << run.err;
    std::vector<std::string> datagrams;
    char buffer[4096];
    // The child has ended, so its datagrams are already queued. MSG_DONTWAIT makes recv return -1
    // once the queue is empty instead of blocking, and draining it leaves nothing over for the
    // next round.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      datagrams.emplace_back(buffer, static_cast<size_t>(n));
    // One datagram per account, in the order the accounts were added.
    ASSERT_EQ(datagrams.size(), 2u);
    // The number is facility times 8 plus severity. Mail is 2 and info is 6, so 2 * 8 + 6 = 22; an
    // error is 3, which gives 19 for the refused account.
    EXPECT_EQ(datagrams[0].substr(0, 4), "<22>");  // mail.info
    EXPECT_TRUE(Has(datagrams[0], " kelvor-host[")) << datagrams[0];
    EXPECT_TRUE(Has(datagrams[0], "]: user 1, account 1 (office@firma.bg): ok, 2 new"))
        << datagrams[0];
    EXPECT_EQ(datagrams[1].substr(0, 4), "<19>");  // mail.err
    EXPECT_TRUE(Has(datagrams[1], "(gone@firma.bg): login refused")) << datagrams[1];
    for (const std::string& d : datagrams) EXPECT_FALSE(Has(d, kSecret)) << d;
  }
  ::close(fd);
}

// ---- one run for everyone ------------------------------------------------

TEST_P(TOfficeTest, AllUsersStoresEveryMailOnceAndASecondRunMeanwhileIsTurnedAway) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  // Far more users than the four jobs below, so jobs have to move on from one user to the next.
  // With three mails each, 60 rows are expected.
  constexpr int kUsers = 20;
  for (int u = 1; u <= kUsers; ++u) {
    AddDovecotAccount(u, "user" + std::to_string(u));
    for (int m = 0; m < 3; ++m) Deliver("user" + std::to_string(u), m);
  }
  // A user whose only account is disabled is not checked at all.
  int off = AddDovecotAccount(kUsers + 1, "idle");
  Deliver("idle", 9);
  ASSERT_EQ(Host({"account", "disable", std::to_string(off)}).status, 0);

  // Users are spread over four jobs, which all store into the same database.
  TRun run = Host({"check", "--all-users", "--jobs", "4"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Integer("select count(*) from EMAILS"), kUsers * 3);
  // The plain count could reach 60 with one mail doubled and another missing; counting distinct
  // pairs of account and UIDL rules that out.
  EXPECT_EQ(Integer("select count(distinct EML_ACCOUNTID || '/' || EML_UIDL) from EMAILS"),
            kUsers * 3);
  for (int u = 1; u <= kUsers; ++u)
    EXPECT_TRUE(Has(run.err, "user " + std::to_string(u) + ", account ")) << u;
  // A --user check prints a "disabled" line for such an account; the run for all users leaves the
  // user out and does not mention it.
  EXPECT_FALSE(Has(run.err, "idle@firma.bg"));

  // Another run holds the lock: this one ends at once and checks nothing.
  std::unique_ptr<hostdb::THostManager> holder;
  int lockFd = -1;
  if (GetParam() == "postgresql") {
    holder = Open();
    // The advisory lock belongs to the session and lasts as long as holder's connection, so holder
    // must outlive the second run. The key has to be the one the program itself locks, or the two
    // would not collide.
    holder->OpenQuery("lock", "select pg_advisory_lock(7390113)", 1, 0);
  } else {
    // On SQLite the lock is a file next to the database. flock ties it to this open file, and
    // closing the descriptor gives it up.
    lockFd = ::open((location + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  }
  // Something new is waiting on the server, so an unchanged count after the second run proves that
  // it checked nothing.
  Deliver("user1", 7);
  TRun second = Host({"check", "--all-users"});
  // Code 4 is kept for a run that found another one busy, apart from the codes for failed checks.
  EXPECT_EQ(second.status, 4);
  EXPECT_TRUE(Has(second.err, "another check --all-users is running on ")) << second.err;
  EXPECT_EQ(Integer("select count(*) from EMAILS"), kUsers * 3);
  // Only one of the two locks was taken; the other release does nothing. The run that follows
  // succeeds and stores the waiting mail, making 61.
  if (lockFd >= 0) ::close(lockFd);
  holder.reset();
  EXPECT_EQ(Host({"check", "--all-users"}).status, 0);
  EXPECT_EQ(Integer("select count(*) from EMAILS"), kUsers * 3 + 1);
}

// ---- retention -----------------------------------------------------------

struct TRetentionCase {
  std::string name;
  int state;        // EML_DOCINSERTED: 0 neither, 5 registered, -1 refused
  int daysInState;  // how long ago the check first saw it so
  // Age for the "any" rule, counted from arrival; "registered" and "refused" count from
  // daysInState instead.
  int daysOnServer;
  std::string retention;
  bool deleted;
};

// A suite of its own with the same fixture, so retention is instantiated separately and runs on
// both databases.
class TRetention : public TOfficeTest {};

// Mail i of the test belongs to case i. The cases stand on either side of each limit, and two show
// how rules combine: a mail registered just now but 400 days on the server goes under
// registered=30,any=365, because one rule met is enough; a mail neither registered nor refused
// stays even at registered=0,refused=0.
const TRetentionCase kRetentionCases[] = {
    {.name = "RegisteredPastItsDays",
     .state = 5,
     .daysInState = 31,
     .daysOnServer = 40,
     .retention = "registered=30",
     .deleted = true},
    {.name = "RegisteredWithinItsDays",
     .state = 5,
     .daysInState = 29,
     .daysOnServer = 40,
     .retention = "registered=30",
     .deleted = false},
    {.name = "RegisteredNoRuleForIt",
     .state = 5,
     .daysInState = 100,
     .daysOnServer = 100,
     .retention = "refused=1",
     .deleted = false},
    {.name = "RefusedPastItsDays",
     .state = -1,
     .daysInState = 8,
     .daysOnServer = 8,
     .retention = "registered=30,refused=7",
     .deleted = true},
    {.name = "RefusedWithinItsDays",
     .state = -1,
     .daysInState = 6,
     .daysOnServer = 8,
     .retention = "registered=30,refused=7",
     .deleted = false},
    {.name = "NeitherNeverWithoutAny",
     .state = 0,
     .daysInState = 400,
     .daysOnServer = 400,
     .retention = "registered=0,refused=0",
     .deleted = false},
    {.name = "NeitherPastAny",
     .state = 0,
     .daysInState = 400,
     .daysOnServer = 400,
     .retention = "any=365",
     .deleted = true},
    {.name = "NeitherWithinAny",
     .state = 0,
     .daysInState = 300,
     .daysOnServer = 300,
     .retention = "any=365",
     .deleted = false},
    {.name = "RegisteredJustNowPastAny",
     .state = 5,
     .daysInState = 0,
     .daysOnServer = 400,
     .retention = "registered=30,any=365",
     .deleted = true},
    {.name = "RegisteredAtZeroDays",
     .state = 5,
     .daysInState = 0,
     .daysOnServer = 0,
     .retention = "registered=0",
     .deleted = true},
};

// Every case uses the same account and mailbox. A mail deleted by one case stays gone for those
// after it, which does no harm since each case looks only at its own mail.
TEST_P(TRetention, DeletesOnTheServerExactlyTheMailsDueAndHidesTheirRows) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  int account = AddDovecotAccount(1, "office");
  std::vector<std::string> uidls;
  for (size_t i = 0; i < std::size(kRetentionCases); ++i)
    uidls.push_back(Deliver("office", static_cast<int>(i)));
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  // The limit is far beyond any age here, so retention is on but cannot delete anything while the
  // clocks are set up.
  ASSERT_EQ(Host({"account", "edit", std::to_string(account), "--retention", "any=100000"}).status,
            0);
  // The first check with retention starts every mail's clock.
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  ASSERT_EQ(Integer("select count(*) from EMAIL_RETENTION_CLOCK"),
            static_cast<int>(std::size(kRetentionCases)));

  // The clock columns count minutes since the epoch, hence the division by 60 and the 1440 minutes
  // per day below.
  const long long now = static_cast<long long>(std::time(nullptr)) / 60;
  // Rewrites one mail's clock: its state, since when it has been in it, and when it arrived. It
  // only updates, so the row must exist already, which the count above has made sure of.
  auto clock = [&](const std::string& uidl, int state, long long since, long long arrived) {
    Exec("update EMAIL_RETENTION_CLOCK set EMRC_STATE = " + std::to_string(state) +
         ", EMRC_SINCE = " + std::to_string(since) + ", EMRC_ARRIVED = " + std::to_string(arrived) +
         " where EMRC_MAILID = (select EML_ID from EMAILS where EML_UIDL = '" + uidl + "')");
  };
  for (size_t i = 0; i < std::size(kRetentionCases); ++i)
    Exec("update EMAILS set EML_DOCINSERTED = " + std::to_string(kRetentionCases[i].state) +
         " where EML_UIDL = '" + uidls[i] + "'");
  // One case at a time, under its own rule: the other mails' clocks start
  // in the future, out of reach of any rule.
  for (size_t i = 0; i < std::size(kRetentionCases); ++i) {
    const TRetentionCase& c = kRetentionCases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Host({"account", "edit", std::to_string(account), "--retention", c.retention}).status,
              0);
    for (size_t j = 0; j < std::size(kRetentionCases); ++j) {
      // The clock keeps 1 for a registered mail where EMAILS keeps the document's number: 5
      // becomes 1, while 0 and -1 stay as they are.
      const int state = kRetentionCases[j].state > 0 ? 1 : kRetentionCases[j].state;
      if (j == i)
        clock(uidls[j], state, now - c.daysInState * 1440LL - 1, now - c.daysOnServer * 1440LL - 1);
      else
        clock(uidls[j], state, now + 10, now + 10);
    }
    TRun check = Host({"check", "--user", "1", "--log", "stderr"});
    EXPECT_EQ(check.status, 0) << check.err;
    std::vector<std::string> listed = Dovecot().UidlListing("office", kSecret);
    bool onServer = std::find(listed.begin(), listed.end(), uidls[i]) != listed.end();
    EXPECT_EQ(onServer, !c.deleted);
    // Retention hides the row and does not remove it: EML_DELETED turns 1 and the mail stays in
    // the table.
    EXPECT_EQ(Integer("select EML_DELETED from EMAILS where EML_UIDL = '" + uidls[i] + "'"),
              c.deleted ? 1 : 0);
    // The count covers the whole mailbox, so "1 deleted" also shows that no other mail went along
    // with this one.
    EXPECT_TRUE(Has(check.err, c.deleted ? "1 deleted on the server" : "0 deleted on the server"))
        << check.err;
  }
}

TEST_P(TRetention, ADryRunListsWhatWouldGoAndTouchesNothing) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  int account = AddDovecotAccount(1, "office");
  std::string old = Deliver("office", 1);
  std::string young = Deliver("office", 2);
  // Retention is set before the first check, so that check both stores the mails and starts their
  // clocks.
  ASSERT_EQ(Host({"account", "edit", std::to_string(account), "--retention", "any=10"}).status, 0);
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  const long long now = static_cast<long long>(std::time(nullptr)) / 60;
  // Only the arrival of the old mail is moved, to 11 days ago against a limit of 10; the young one
  // keeps the arrival the check just recorded.
  Exec("update EMAIL_RETENTION_CLOCK set EMRC_ARRIVED = " + std::to_string(now - 11 * 1440) +
       " where EMRC_MAILID = (select EML_ID from EMAILS where EML_UIDL = '" + old + "')");

  TRun dry = Host({"check", "--user", "1", "--retention-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The list is the result of a dry run and goes to standard output, not among the log lines on
  // standard error.
  EXPECT_TRUE(Has(dry.out, "(office@firma.bg): would delete ")) << dry.out;
  // The line ends with the UIDL and the rule that applies, here "age" for the "any" limit.
  EXPECT_TRUE(Has(dry.out, old + " age\n")) << dry.out;
  EXPECT_FALSE(Has(dry.out, young)) << dry.out;
  EXPECT_EQ(Dovecot().UidlListing("office", kSecret).size(), 2u);
  EXPECT_EQ(Integer("select count(*) from EMAILS where EML_DELETED = 1"), 0);

  // The same check without the dry run deletes just the mail that was announced, so the dry run
  // left the clocks as they were.
  EXPECT_EQ(Host({"check", "--user", "1"}).status, 0);
  EXPECT_EQ(Dovecot().UidlListing("office", kSecret), std::vector<std::string>{young});
  EXPECT_EQ(Integer("select count(*) from EMAILS where EML_DELETED = 1"), 1);
}

TEST_P(TRetention, AMailTheServerLostIsLeftAloneAndTwoChecksAtOnceDeleteOnce) {
  if (!HaveDovecot()) GTEST_SKIP() << "Dovecot peer not available";
  int account = AddDovecotAccount(1, "office");
  std::string lost = Deliver("office", 1);
  std::string due = Deliver("office", 2);
  std::string kept = Deliver("office", 3);
  ASSERT_EQ(Host({"account", "edit", std::to_string(account), "--retention", "refused=1"}).status,
            0);
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  const long long now = static_cast<long long>(std::time(nullptr)) / 60;
  // Both mails are made equally due, refused for two days against a limit of one. Only their
  // presence on the server will tell them apart.
  for (const std::string& uidl : {lost, due}) {
    Exec("update EMAILS set EML_DOCINSERTED = -1 where EML_UIDL = '" + uidl + "'");
    Exec("update EMAIL_RETENTION_CLOCK set EMRC_STATE = -1, EMRC_SINCE = " +
         std::to_string(now - 2 * 1440) +
         " where EMRC_MAILID = (select EML_ID from EMAILS where EML_UIDL = '" + uidl + "')");
  }
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(Dovecot().Maildir("office")))
    if (entry.path().filename().string().rfind(lost, 0) == 0) std::filesystem::remove(entry.path());

  TChild child;
  // Both runs use this one description, and neither changes it; each thread writes a result of its
  // own.
  child.args = {KELVOR_HOST_PROGRAM, "--db", location, "check", "--user", "1"};
  TRun first, second;
  std::thread other([&] { second = RunChild(child); });
  first = RunChild(child);
  other.join();
  // Whichever run deletes the mail, the other must not count it as an error that it is gone or
  // being deleted.
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Dovecot().UidlListing("office", kSecret), std::vector<std::string>{kept});
  EXPECT_EQ(Integer("select EML_DELETED from EMAILS where EML_UIDL = '" + due + "'"), 1);
  EXPECT_EQ(Integer("select EML_DELETED from EMAILS where EML_UIDL = '" + lost + "'"), 0)
      << "a mail the server no longer lists is not retention's";
  // Three mails were stored and three rows remain: neither the deletion nor the loss on the server
  // removes one, and two checks at once add none.
  EXPECT_EQ(Integer("select count(*) from EMAILS"), 3);
}

// The value chooses the database in SetUp, where anything but "postgresql" means SQLite, and also
// serves as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Hosts, TOfficeTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Hosts, TRetention, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvor::test
