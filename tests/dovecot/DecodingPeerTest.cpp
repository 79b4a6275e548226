// Headers as real senders write them, delivered by Dovecot and checked by
// kelvor-host through the library: the rows hold the text the senders meant.
// Then the same rows as an older decoder left them, mended by
// "kelvor-host redecode", on SQLite and on PostgreSQL.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../decoding/LiteralDecoder.h"
#include "Cp1251.h"
#include "DovecotServer.h"
#include "OpenHostManager.h"
#include "TestHost.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// Owns the one account that SetUp adds. The redecode test uses 8 as a user without rows, so the
// two must differ.
constexpr int kUser = 7;

// The first line of fields goes into the delivered message unchanged, folds included. The want
// fields are compared with what Rows() returns after its conversion from Windows-1251.
struct TMail {
  std::string subject, from, to;                                // header values as sent
  std::string wantSubject, wantFromName, wantFromMail, wantTo;  // UTF-8
};

// The order matters: row i of the table is compared with entry i here. The redecode test also
// spells out "of 8 rows", so adding or removing a mail means changing those texts. Blanks between
// two encoded words are dropped, as in "\x1B[2Jx", and a letter that Windows-1251 lacks becomes a
// question mark, as in "Fran?ois".
const std::vector<TMail> kMails = {
    {.subject = "=?utf-8?B?0KHQvtC+0LHRidC10L3QuNC1INC90LUg0LTQvtGB0YLQsNCy0LvQ?=\r\n "
                "=?utf-8?b?tdC90L4u?=",
     .from = "MAILER-DAEMON@firma.bg",
     .to = "office@firma.bg",
     .wantSubject = "Сообщение не доставлено.",
     .wantFromName = "",
     .wantFromMail = "MAILER-DAEMON@firma.bg",
     .wantTo = "office@firma.bg"},
    {.subject =
         "=?UTF-8?B?0J7RgtGH0LXRgiDQt9CwINGC0YDQtdGC0L7RgtC+IA==?=\r\n "
         "=?UTF-8?B?0YLRgNC40LzQtdGB0LXRh9C40LUg0L3QsCAyMDI=?= =?UTF-8?B?NiDQs9C+0LTQuNC90LA=?=",
     .from = "=?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@gmail.com>",
     .to = "=?UTF-8?Q?=D0=9E=D1=84=D0=B8=D1=81?= <office@firma.bg>",
     .wantSubject = "Отчет за третото тримесечие на 2026 година",
     .wantFromName = "Иван Петров",
     .wantFromMail = "ivan@gmail.com",
     .wantTo = "Офис <office@firma.bg>"},
    {.subject = "=?windows-1251?Q?=CE=F2=F7=E5=F2_=E7=E0_=F2=F0=E5=F2=EE=F2=EE_=F2=F0=E8?=\r\n "
                "=?windows-1251?Q?=EC=E5=F1=E5=F7=E8=E5?=",
     .from = "=?koi8-r?B?8sXL0sXB1MnXzs/FIMHHxc7U09TXzw==?= <info@rekreativ.ru>",
     .to = "office@firma.bg",
     .wantSubject = "Отчет за третото тримесечие",
     .wantFromName = "Рекреативное агентство",
     .wantFromMail = "info@rekreativ.ru",
     .wantTo = "office@firma.bg"},
    {.subject =
         "=?UTF-8?Q?=D0=9F=D1=80=D0=BE=D0=B1=D0=B0?==?UTF-8?Q?=D0=9F=D1=80=D0=BE=D0=B1=D0=B0?=",
     .from = "=?ISO-8859-1?Q?Fran=E7ois?= <f@x.fr>",
     .to = "office@firma.bg",
     .wantSubject = "ПробаПроба",
     .wantFromName = "Fran?ois",
     .wantFromMail = "f@x.fr",
     .wantTo = "office@firma.bg"},
    {.subject = "\xD0\x9E\xD1\x82\xD1\x87\xD0\xB5\xD1\x82",
     .from = "p@x.bg",
     .to = "office@firma.bg",
     .wantSubject = "Отчет",
     .wantFromName = "",
     .wantFromMail = "p@x.bg",
     .wantTo = "office@firma.bg"},
    {.subject = "=?ISO-8859-5?B?vuLn1eI=?=",
     .from = "p@x.bg",
     .to = "office@firma.bg",
     .wantSubject = "Отчет",
     .wantFromName = "",
     .wantFromMail = "p@x.bg",
     .wantTo = "office@firma.bg"},
    // A sender's control characters stay in the row; whoever shows it makes
    // them visible.
    {.subject = "=?UTF-8?Q?=1B[2J?= =?UTF-8?Q?x?=",
     .from = "p@x.bg",
     .to = "office@firma.bg",
     .wantSubject = "\x1B[2Jx",
     .wantFromName = "",
     .wantFromMail = "p@x.bg",
     .wantTo = "office@firma.bg"},
    {.subject = "Plain subject",
     .from = "Ann <ann@x.org>",
     .to = "office@firma.bg",
     .wantSubject = "Plain subject",
     .wantFromName = "Ann",
     .wantFromMail = "ann@x.org",
     .wantTo = "office@firma.bg"},
};

// The first four fields are converted to UTF-8 by Rows(); header, uidl and date hold the column's
// text unconverted.
struct TRow {
  std::string subject, fromName, fromMail, to, header, uidl, date;
};

struct TRun {
  // Stays -1 when the program could not be started or did not exit normally, so it matches no exit
  // status a test expects.
  int status = -1;
  std::string out, err;
};

// The parameter names the kind of host database. Every test gets its own Dovecot server and
// mailbox, filled in SetUp but not yet checked: the rows appear only once a test runs "check"
// through Tool().
class TDecodingPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string unavailable;
    // A skip returns from SetUp at once and the test body does not run, so nothing uses the server
    // and db pointers that are still null.
    if (!TDovecotServer::Available(&unavailable)) GTEST_SKIP() << unavailable;
    location = TestHostLocation(GetParam(), dir.File("kelvor.db"), &unavailable);
    if (location.empty()) GTEST_SKIP() << unavailable;
    server = std::make_unique<TDovecotServer>();
    db = Open();
    db->Init();
    server->AddUser("office", "secret");
    // The login and password must equal those given to AddUser above, since kelvor-host signs in
    // with what the account row holds.
    db->AddAccount({kUser, "office@firma.bg", server->Address(), "office", "secret", 0});
    for (const TMail& m : kMails) {
      // All mails carry the same Message-ID, so it cannot tell the rows apart; the UIDL does that
      // in StoreAsTheOldDecoderDid().
      server->Deliver("office", "From: " + m.from + "\r\nTo: " + m.to + "\r\nSubject: " +
                                    m.subject + "\r\nMessage-ID: <x@y>\r\n\r\nbody\r\n");
    }
  }

  std::unique_ptr<hostdb::THostManager> Open() const { return hostdb::OpenHostManager(location); }

  // kelvor-host with --db, its output in files.
  TRun Tool(std::vector<std::string> args) {
    // The database option goes in front, so the caller's first argument, the command, follows it:
    // --db, location, check, --user, 7.
    args.insert(args.begin(), {"--db", location});
    std::string program = KELVOR_HOST_PROGRAM;
    // posix_spawn takes pointers to mutable characters and a null pointer at the end. They point
    // into program and args, which must stay unchanged until the call.
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.File("tool.out"), err = dir.File("tool.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Empty standard input keeps the tool from waiting on a terminal. Both output files are
    // truncated on opening, so a run never shows text left by the one before it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    TRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      // Waiting for the child comes before the files are read below, so its output is complete by
      // then.
      if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // The rows in delivery order, texts as UTF-8.
  std::vector<TRow> Rows() {
    // Reads through the test's own connection what the separate kelvor-host process wrote. The
    // values are copied out, so an earlier result stays a snapshot while later runs change the
    // table.
    TDataSet& ds = db->OpenQuery("test",
                                 "select EML_SUBJECT, EML_FROMNAME, EML_FROMMAIL, EML_TO, "
                                 "EML_HEADER, EML_UIDL, EML_DATE from EMAILS order by EML_ID",
                                 1, 0);
    std::vector<TRow> rows;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      rows.push_back({Cp1251ToUtf8(ds.Fields(0).AsString()), Cp1251ToUtf8(ds.Fields(1).AsString()),
                      Cp1251ToUtf8(ds.Fields(2).AsString()), Cp1251ToUtf8(ds.Fields(3).AsString()),
                      ds.Fields(4).AsString(), ds.Fields(5).AsString(), ds.Fields(6).AsString()});
    }
    return rows;
  }

  // The subjects and sender names as the decoder before this version stored
  // them.
  void StoreAsTheOldDecoderDid() {
    // Only the two columns compared for damage are overwritten; the others keep what the check
    // stored. Call this after a check that stored one row for each mail, because rows and kMails
    // are paired by index.
    const std::string sql =
        "update EMAILS set EML_SUBJECT = :s, EML_FROMNAME = :n where EML_UIDL = :u";
    const std::vector<TRow> rows = Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string subject = kMails[i].subject;
      // Unfolds the header first: each CR LF and space, three bytes, becomes one space, so "a\r\n
      // b" turns into "a b". Every pass removes one line break, which ends the loop.
      for (std::size_t fold; (fold = subject.find("\r\n ")) != std::string::npos;) {
        subject.replace(fold, 3, " ");
      }
      const std::string& from = kMails[i].from;
      const std::string name =
          from.find('<') == std::string::npos ? "" : from.substr(0, from.find(" <"));
      std::unique_ptr<TParams> params = db->SQLParams(sql);
      params->ParamByName("s").SetString(LiteralDecodeHeaderText(subject));
      params->ParamByName("n").SetString(LiteralDecodeHeaderText(name));
      params->ParamByName("u").SetString(rows[i].uidl);
      ASSERT_TRUE(db->ExecSQLWithParams("testOld", sql, *params)) << db->LastError;
    }
  }

  // Declared first and so destroyed last: db and server are gone before the directory that holds
  // the SQLite file.
  TTempDir dir;
  std::string location;
  std::unique_ptr<TDovecotServer> server;
  std::unique_ptr<hostdb::THostManager> db;
};

TEST_P(TDecodingPeer, ACheckStoresWhatTheSendersWrote) {
  ASSERT_EQ(Tool({"check", "--user", std::to_string(kUser)}).status, 0);
  const std::vector<TRow> rows = Rows();
  // Stops the test on a wrong count, because the loop below indexes kMails by row.
  ASSERT_EQ(rows.size(), kMails.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].subject, kMails[i].wantSubject) << i;
    EXPECT_EQ(rows[i].fromName, kMails[i].wantFromName) << i;
    EXPECT_EQ(rows[i].fromMail, kMails[i].wantFromMail) << i;
    EXPECT_EQ(rows[i].to, kMails[i].wantTo) << i;
  }
}

// The rows of a fresh check serve as the reference. They are then damaged, counted, passed through
// a dry run that must leave the subjects alone, and mended by a real run that must bring every
// column back to the reference.
TEST_P(TDecodingPeer, RedecodeMendsWhatTheOldDecoderStoredAndNothingElse) {
  ASSERT_EQ(Tool({"check", "--user", std::to_string(kUser)}).status, 0);
  const std::vector<TRow> right = Rows();
  StoreAsTheOldDecoderDid();
  const std::vector<TRow> old = Rows();
  int broken = 0;
  for (std::size_t i = 0; i < old.size(); ++i) {
    // Adds one for each differing row, not each field: a row with both subject and name wrong
    // counts once, as in the tool's own totals.
    broken += old[i].subject != right[i].subject || old[i].fromName != right[i].fromName;
  }
  ASSERT_GE(broken, 5) << "the old decoder broke most of these";

  const TRun dry = Tool({"redecode", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(std::to_string(broken) + " of 8 rows would change"), std::string::npos)
      << dry.out;
  // The stored subject has a real ESC byte. The report must show it as the four characters \x1B,
  // and the next check makes sure no raw ESC gets through.
  EXPECT_NE(dry.out.find("\\x1B[2Jx"), std::string::npos) << "a sample, made visible";
  EXPECT_EQ(dry.out.find('\x1B'), std::string::npos);
  // A dry run says "would change"; "rows changed" belongs to a run that writes.
  EXPECT_EQ(dry.out.find("rows changed"), std::string::npos);
  const std::vector<TRow> afterDry = Rows();
  for (std::size_t i = 0; i < old.size(); ++i) EXPECT_EQ(afterDry[i].subject, old[i].subject);

  // Another user's rows are not this user's to redecode.
  EXPECT_NE(Tool({"redecode", "--user", "8"}).out.find("0 of 0 rows changed"), std::string::npos);

  const TRun run = Tool({"redecode", "--user", std::to_string(kUser)});
  EXPECT_EQ(run.status, 0) << run.err;
  // The real run must report the same number that the dry run announced.
  EXPECT_NE(run.out.find(std::to_string(broken) + " of 8 rows changed"), std::string::npos)
      << run.out;
  const std::vector<TRow> mended = Rows();
  ASSERT_EQ(mended.size(), right.size());
  for (std::size_t i = 0; i < mended.size(); ++i) {
    EXPECT_EQ(mended[i].subject, right[i].subject) << i;
    EXPECT_EQ(mended[i].fromName, right[i].fromName) << i;
    EXPECT_EQ(mended[i].fromMail, right[i].fromMail) << i;
    EXPECT_EQ(mended[i].to, right[i].to) << i;
    EXPECT_EQ(mended[i].header, right[i].header) << i;
    EXPECT_EQ(mended[i].uidl, right[i].uidl) << i;
    EXPECT_EQ(mended[i].date, right[i].date) << i;
  }
  // A second run, now over all users, finds the 8 rows but changes none, so repeating the command
  // does no harm to mended rows.
  EXPECT_NE(Tool({"redecode"}).out.find("0 of 8 rows changed"), std::string::npos);
  // Bad usage exits with 2, both for an option without its value and for an unknown option.
  EXPECT_EQ(Tool({"redecode", "--user"}).status, 2);
  EXPECT_EQ(Tool({"redecode", "--users", "7"}).status, 2);
}

// The parameter is also the test name's suffix, where GoogleTest takes only letters, digits and
// underscores, so a new value must keep to these.
INSTANTIATE_TEST_SUITE_P(Hosts, TDecodingPeer, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvor::test
