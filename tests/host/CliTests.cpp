// kelvor-host as scripts and administrators run it: the installed program in
// a child process, its standard streams on pipes or on a pseudo-terminal,
// the scripted POP3 server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PostgresCluster.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

// Runs the host program as a child through RunChild and judges it by its exit code, its two output
// streams and what it leaves in the database. Each test gets its own temporary directory, database
// path and scripted server; the database file appears only when a test or the program creates it.
// Tests prepare and inspect the SQLite file directly in this process, through short-lived
// connections, while the commands under test work on the same path from the child. The PostgreSQL
// and permission tests build their own command lines, because Host puts the fixture's SQLite path
// first.
extern char** environ;

namespace kelvor::test {
namespace {

class TCliTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so dir has to stay above dbPath, whose
  // path comes from it.
  TCliTest() : dbPath(dir.File("kelvor.db")) {}

  // Replaces whatever args the given child holds and keeps its input, environment and terminal
  // settings. The --db option goes before the command: {"init"} runs as the program followed by
  // --db, dbPath and init.
  TRun Host(std::vector<std::string> args, TChild child = {}) {
    args.insert(args.begin(), {KELVOR_HOST_PROGRAM, "--db", dbPath});
    child.args = std::move(args);
    return RunChild(child);
  }
  // An account of user 1 on the scripted server.
  void AddAccount(const std::string& mail = "me@example.org") {
    // Init comes before the insert because a test may call this before any command has run on the
    // path. The connection is local, so it is gone by the time the child opens the same file.
    TSqliteDatabase db(dbPath);
    db.Init();
    db.AddAccount({1, mail, server.Address(), "user", "secret", 0});
  }
  int Accounts() {
    TSqliteDatabase db(dbPath);
    db.Init();
    return db.OpenQuery("n", "Select count(*) from EMAIL_ACCOUNTS", 1, 0).Fields(0).AsInteger();
  }

  TTempDir dir;
  std::string dbPath;
  TScriptedPop3Server server;
};

// The cast matters where char is signed: the bytes of Cyrillic or other UTF-8 text would be
// negative there and would count as below 0x20. Newline and tab pass because listings use them as
// separators, while a carriage return is reported.
bool HasControl(const std::string& text) {
  for (char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
  return false;
}

TEST_F(TCliTest, MailTextsAreListedWithTheirControlCharactersVisible) {
  AddAccount();
  // Set the window title, clear the screen, erase the line: raw and encoded.
  server.AddMessage("u1",
                    "From: =?UTF-8?B?G1tLRXZpbA==?= <e@example.org>\r\n"
                    "Subject: Hi \x1b]0;owned\x07there\x1b[2J\x7f!\r\n\r\nbody\r\n");
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);

  // The empty string stands for the plain listing. It is left out of the arguments below, since
  // the program would otherwise receive an empty argument.
  for (const char* tsv : {"", "--tsv"}) {
    std::vector<std::string> args = {"list", "--user", "1"};
    if (*tsv) args.push_back(tsv);
    TRun list = Host(args);
    EXPECT_EQ(list.status, 0) << tsv;
    EXPECT_FALSE(HasControl(list.out)) << tsv << ": " << list.out;
    // The doubled backslashes make the expected text the four visible characters \x1B, not the
    // escape byte itself.
    EXPECT_NE(list.out.find("Hi \\x1B]0;owned\\x07there\\x1B[2J\\x7F!"), std::string::npos)
        << list.out;
    // The sender's name arrives as an encoded word, whose escape byte exists only after decoding.
    // Finding it in visible form shows that the escaping is applied to the decoded text, not just
    // to the raw header.
    EXPECT_NE(list.out.find("\\x1B[KEvil <e@example.org>"), std::string::npos) << list.out;
  }
}

TEST_F(TCliTest, ServerErrorTextsOnStandardErrorShowTheirControlCharacters) {
  AddAccount();
  // The reply goes into the error message, so this takes a different way to the user than the
  // stored headers of the listing test.
  server.ReplyWith("PASS", "-ERR \x1b[2J\x1b]0;owned\x07go away");
  TRun check = Host({"check", "--user", "1"});
  EXPECT_EQ(check.status, 3);  // the login was refused
  EXPECT_FALSE(HasControl(check.err)) << check.err;
  EXPECT_NE(check.err.find("\\x1B[2J\\x1B]0;owned\\x07go away"), std::string::npos) << check.err;
}

// One refused "account add". The cases below use designated initializers, which must name the
// fields in the order declared here. An empty input means that the child reads end of file at
// once, because RunChild closes the pipe after writing.
struct TRefusal {
  std::string name;
  std::vector<std::string> options;  // after --user 1 --mail me@example.org
  std::string input;
  std::vector<std::string> env = {};
  std::string reason;
};

class TAccountAddRefuses : public TCliTest, public ::testing::WithParamInterface<TRefusal> {};

// Standard error is compared as a whole, so a second line or an extra prompt fails the test as
// well. A case gives only the reason: "the password is empty" is expected as "kelvor-host: the
// password is empty" and a newline. The final count shows that the refusal came before anything
// was stored.
TEST_P(TAccountAddRefuses, WithOneLineAndExitTwoAndStoresNothing) {
  ASSERT_EQ(Host({"init"}).status, 0);
  const TRefusal& c = GetParam();
  std::vector<std::string> args = {"account", "add", "--user", "1", "--mail", "me@example.org"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  TChild child;
  child.input = c.input;
  child.env = c.env;
  TRun run = Host(args, child);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kelvor-host: " + c.reason + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Accounts(), 0);
}

// An input of "" and one of "\n" differ: the first is the end of the stream, the second an empty
// line, and each has its own message. Cases with --password-env leave the input empty, so falling
// back to standard input would show up as the wrong reason. POP3 commands are lines, so a line
// break inside a login or password would turn the rest, here DELE 1, into a command of its own.
// The overlong host is reported by its length alone, which keeps the message to one readable line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TAccountAddRefuses,
    ::testing::Values(
        TRefusal{.name = "StandardInputEnded",
                 .options = {"--host", "mail.example.org", "--login", "me"},
                 .input = "",
                 .reason = "no password given: standard input ended"},
        TRefusal{.name = "EmptyPassword",
                 .options = {"--host", "mail.example.org", "--login", "me"},
                 .input = "\n",
                 .reason = "the password is empty"},
        // Only a token account goes without a password: auto and the
        // password mechanisms still want one.
        TRefusal{.name = "EmptyPasswordForAuto",
                 .options = {"--host", "pop3s://mail.example.org?auth=auto", "--login", "me"},
                 .input = "\n",
                 .reason = "the password is empty"},
        TRefusal{.name = "EmptyPasswordForPlain",
                 .options = {"--host", "pop3s://mail.example.org?auth=plain", "--login", "me",
                             "--password-env", "PW"},
                 .input = "",
                 .env = {"PW="},
                 .reason = "the password is empty"},
        TRefusal{.name = "PasswordOutsideWindows1251",
                 .options = {"--host", "mail.example.org", "--login", "me", "--password-env", "PW"},
                 .input = "",
                 .env = {"PW=p\xc3\xa4ss\xe5\xaf\x86"},
                 .reason = "the password holds characters that Windows-1251 lacks"},
        TRefusal{.name = "PasswordWithLineBreak",
                 .options = {"--host", "mail.example.org", "--login", "me", "--password-env", "PW"},
                 .input = "",
                 .env = {"PW=secret\r\nDELE 1"},
                 .reason = "the password holds a line break"},
        TRefusal{.name = "LoginOutsideWindows1251",
                 .options = {"--host", "mail.example.org", "--login", "\xe5\xaf\x86"},
                 .input = "secret\n",
                 .reason = "--login holds characters that Windows-1251 lacks"},
        TRefusal{.name = "LoginWithLineBreak",
                 .options = {"--host", "mail.example.org", "--login", "me\r\nDELE 1"},
                 .input = "secret\n",
                 .reason = "--login holds a line break"},
        TRefusal{.name = "PortOutOfRange",
                 .options = {"--host", "mail.example.org:99999", "--login", "me"},
                 .input = "secret\n",
                 .reason =
                     "--host: bad port \"99999\" in mail.example.org:99999: not a number from 1 to "
                     "65535"},
        TRefusal{
            .name = "PortNotANumber",
            .options = {"--host", "mail.example.org:pop", "--login", "me"},
            .input = "secret\n",
            .reason = "--host: bad port \"pop\" in mail.example.org:pop: not a number from 1 to "
                      "65535"},
        // A host no check could use: each would be skipped or fail later
        // without a word.
        TRefusal{.name = "EmptyHost",
                 .options = {"--host", "", "--login", "me"},
                 .input = "secret\n",
                 .reason = "--host: no host name in \"\""},
        TRefusal{.name = "BlankHost",
                 .options = {"--host", " \t ", "--login", "me"},
                 .input = "secret\n",
                 .reason = "--host: no host name in \" \\x09 \""},
        TRefusal{
            .name = "BlankInTheName",
            .options = {"--host", "mail example.org", "--login", "me"},
            .input = "secret\n",
            .reason = "--host: bad host \"mail example.org\": the name holds a blank or a control "
                      "character"},
        TRefusal{
            .name = "TabInTheName",
            .options = {"--host", "pop3s://mail\texample.org", "--login", "me"},
            .input = "secret\n",
            .reason =
                "--host: bad host \"pop3s://mail\\x09example.org\": the name holds a blank or a "
                "control character"},
        TRefusal{.name = "OverlongName",
                 .options = {"--host", std::string(10000, 'a'), "--login", "me"},
                 .input = "secret\n",
                 .reason = "--host: bad host: a name of 10000 characters (at most 253)"},
        TRefusal{.name = "APortTooMany",
                 .options = {"--host", "pop3s://h:995:996", "--login", "me"},
                 .input = "secret\n",
                 .reason = "--host: bad host \"pop3s://h:995:996\": neither HOST:PORT nor an IPv6 "
                           "address"}),
    [](const auto& info) { return info.param.name; });

// The byte becomes a signal only because RunChild makes the pseudo-terminal the child's
// controlling terminal. With SIGINT being 2, the expected status is 130. The echo flag is read
// from the terminal after the child has let go of it, so it shows what a shell would find
// afterwards.
TEST_F(TCliTest, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
  TChild child;
  child.terminal = TTerminal::StdInAndStdErr;
  // Typing waits for the prompt; an earlier interrupt could end the program before it had touched
  // the echo, and the check below would then prove nothing.
  child.typeAfter = "Password: ";
  child.input = "\x03";  // the terminal's interrupt character
  TRun run = Host({"account", "add", "--user", "1", "--mail", "me@example.org", "--host",
                   "mail.example.org", "--login", "me"},
                  child);
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_TRUE(run.echo);
  EXPECT_EQ(Accounts(), 0);
}

TEST_F(TCliTest, AccountAddAsksForThePasswordOnATerminalWithoutEcho) {
  TChild child;
  child.terminal = TTerminal::StdInAndStdErr;
  child.typeAfter = "Password: ";
  child.input = "s3cr\xd0\xb5t\n";  // a Cyrillic letter among them
  TRun run = Host({"account", "add", "--user", "1", "--mail", "me@example.org", "--host",
                   "mail.example.org:1110", "--login", "me"},
                  child);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1\n");
  EXPECT_NE(run.err.find("Password: "), std::string::npos) << run.err;
  // run.err holds all that the terminal displayed, including any echo of typed characters, so the
  // password's first letters must not turn up in it.
  EXPECT_EQ(run.err.find("s3cr"), std::string::npos) << "echoed: " << run.err;
  TSqliteDatabase db(dbPath);
  // The letter is typed as the two UTF-8 bytes D0 B5 and stored as the single Windows-1251 byte
  // E5.
  EXPECT_EQ(db.OpenQuery("p", "Select EMACC_PASS from EMAIL_ACCOUNTS", 1, 0).Fields(0).AsString(),
            "s3cr\xe5t");
}

// A token account's password is never sent: it is stored empty, unasked.
// Turned back into a password account it must be given one.
TEST_F(TCliTest, ATokenAccountIsKeptWithoutAPassword) {
  // Opens the database anew on each call, so it sees what the last child wrote. NULL gets a text
  // of its own, because an empty string would otherwise hide the difference between an empty
  // password and none at all.
  auto password = [&](int id) {
    TSqliteDatabase db(dbPath);
    TDataSet& ds = db.OpenQuery(
        "p", "Select EMACC_PASS from EMAIL_ACCOUNTS where EMACC_ID = " + std::to_string(id), 1, 0);
    return ds.Fields(0).IsNull() ? std::string("NULL") : ds.Fields(0).AsString();
  };
  // The child's standard input is an empty pipe, so a program that wanted a password here would
  // fail instead of waiting.
  TRun add = Host({"account", "add", "--user", "1", "--mail", "me@example.org", "--host",
                   "pop3s://outlook.example.org?auth=xoauth2", "--login", "me@example.org"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "1\n");
  EXPECT_EQ(add.err, "") << "asked for a password";
  EXPECT_EQ(password(1), "");

  // The variable is set but empty, which a token account accepts both when it is added and when it
  // is edited.
  TChild empty;
  empty.env = {"PW="};
  TRun byEnv = Host(
      {"account", "add", "--user", "1", "--mail", "me@example.org", "--host",
       "pop3+stls://mail.example.org?auth=oauthbearer", "--login", "me", "--password-env", "PW"},
      empty);
  ASSERT_EQ(byEnv.status, 0) << byEnv.err;
  EXPECT_EQ(password(2), "");
  EXPECT_EQ(Host({"account", "edit", "2", "--password-env", "PW"}, empty).status, 0);

  // The stored password is empty, so moving to a host that logs in with a password has to be
  // refused unless the same command supplies one.
  TRun toPassword = Host({"account", "edit", "1", "--host", "pop3s://mail.example.org"});
  EXPECT_EQ(toPassword.status, 2);
  EXPECT_EQ(toPassword.err,
            "kelvor-host: account 1 has no password, and its new host logs in with one: "
            "--password or --password-env gives it\n");
  // Naming a password source is not enough: an empty value is refused too, with the message that
  // "account add" gives.
  TRun emptyToPassword =
      Host({"account", "edit", "1", "--host", "pop3s://mail.example.org", "--password-env", "PW"},
           empty);
  EXPECT_EQ(emptyToPassword.status, 2);
  EXPECT_EQ(emptyToPassword.err, "kelvor-host: the password is empty\n");
  // The same edit succeeds once the variable holds a value, and the host and password change
  // together.
  TChild given;
  given.env = {"PW=s3cret"};
  EXPECT_EQ(
      Host({"account", "edit", "1", "--host", "pop3s://mail.example.org", "--password-env", "PW"},
           given)
          .status,
      0);
  EXPECT_EQ(password(1), "s3cret");
  // Back to a token: the host may change alone.
  EXPECT_EQ(
      Host({"account", "edit", "1", "--host", "pop3s://outlook.example.org?auth=xoauth2"}).status,
      0);
}

TEST_F(TCliTest, GuiWithoutADisplaySaysSo) {
  // The platform variable is tried both set to nothing and removed, and both must count as no
  // display. Removing the other two keeps the result independent of the desktop the tests run on.
  for (const char* platform : {"QT_QPA_PLATFORM=", "QT_QPA_PLATFORM"}) {
    TChild child;
    child.env = {"DISPLAY", "WAYLAND_DISPLAY", platform};
    TRun run = Host({"gui", "--user", "1"}, child);
    EXPECT_EQ(run.status, 2) << platform;
    EXPECT_EQ(run.err, "kelvor-host: gui needs a display\n") << platform;
  }
}

// Every command reaches PostgreSQL through --db URI; a database that cannot
// be reached is one line and exit code 1.
TEST_F(TCliTest, APostgresUriSelectsTheServerAndAFailedConnectionIsOneLine) {
  // These runs need no PostgreSQL: the numeric loopback address avoids a name lookup, and port 1
  // is expected to have no listener. They therefore come before the check that may skip the rest.
  for (const char* command : {"init", "list", "check"}) {
    std::vector<std::string> args = {KELVOR_HOST_PROGRAM, "--db",
                                     "postgresql://kelvor@127.0.0.1:1/kelvor", command};
    // init works on the database as a whole and takes no user.
    if (std::string(command) != "init") args.insert(args.end(), {"--user", "1"});
    TChild child;
    child.args = args;
    TRun run = RunChild(child);
    EXPECT_EQ(run.status, 1) << command;
    // rfind with position 0 tests for a prefix: it matches at the very start or not at all.
    EXPECT_EQ(run.err.rfind("kelvor-host: cannot connect to the database: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  std::string reason;
  if (!TPostgresCluster::Available(&reason)) GTEST_SKIP() << reason;
  const std::string uri = TPostgresCluster::Shared().FreshSchemaUri();
  // The second round meets the tables that the first one made. A server notice about them would
  // land on standard error and fail the check.
  for (int i = 0; i < 2; ++i) {
    TChild child;
    child.args = {KELVOR_HOST_PROGRAM, "--db", uri, "init"};
    TRun run = RunChild(child);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "a second init finds its tables in silence";
  }
  TChild add;
  add.args = {KELVOR_HOST_PROGRAM,
              "--db",
              uri,
              "account",
              "add",
              "--user",
              "1",
              "--mail",
              "me@example.org",
              "--host",
              server.Address(),
              "--login",
              "user"};
  // Without --password-env the password is read as a line from standard input.
  add.input = "secret\n";
  EXPECT_EQ(RunChild(add).status, 0);
  server.AddMessage("u1", "Subject: hello\r\n\r\nbody\r\n");
  TChild check;
  check.args = {KELVOR_HOST_PROGRAM, "--db", uri, "check", "--user", "1"};
  EXPECT_EQ(RunChild(check).status, 0);
  TChild list;
  list.args = {KELVOR_HOST_PROGRAM, "--db", uri, "list", "--user", "1", "--tsv"};
  // The tabs on both sides show that the subject fills a whole column of the listing.
  EXPECT_NE(RunChild(list).out.find("\thello\t"), std::string::npos);
}

TEST_F(TCliTest, CheckForAUserWithoutAccountsSaysSo) {
  // The only account belongs to user 1. Asking for user 7 must neither fall back to it nor open a
  // session with its server.
  AddAccount();
  TRun run = Host({"check", "--user", "7"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelvor-host: user 7 has no accounts\n");
  EXPECT_EQ(server.Sessions(), 0);
}

// A database the administrator may read but not write, in the rollback
// journal mode other tools leave it in.
TEST_F(TCliTest, ListingCommandsWorkOnAReadOnlyDatabase) {
  AddAccount();
  server.AddMessage("u1", "Subject: kept\r\n\r\nbody\r\n");
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  {
    // Leaving write-ahead mode is recorded in the file itself, so it still holds for the children.
    // The block ends the connection before the permissions are taken away.
    TSqliteDatabase db(dbPath);
    ASSERT_TRUE(db.ExecSQL("mode", "PRAGMA journal_mode=DELETE"));
  }
  ASSERT_EQ(::chmod(dbPath.c_str(), 0444), 0);
  // Without write permission on the directory no journal or other side file can be created next to
  // the database. The checks in the loop below are EXPECTs, so that a failure still reaches the
  // chmod that gives the permission back; files in an unwritable directory could not be deleted
  // afterwards.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  // Taken after all preparation, so that any later change of the time must come from the listing
  // commands.
  const auto before = std::filesystem::last_write_time(dbPath);
  // Permissions do not bind root: the program then runs as nobody, where
  // nobody may run it (a build under a private home may be out of its
  // reach); otherwise SQLite itself is told that the file is read-only.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  bool asNobody = false;
  std::string db = dbPath;
  if (::geteuid() == 0) {
    // Asking for the version shows whether nobody can start the program, without touching the
    // database. If setpriv is missing, the exec fails, RunChild reports 127, and the read-only URI
    // is used.
    TChild probe;
    probe.args = nobody;
    probe.args.insert(probe.args.end(), {KELVOR_HOST_PROGRAM, "--version"});
    asNobody = RunChild(probe).status == 0;
    if (!asNobody) db = "file:" + dbPath + "?mode=ro";
  }
  // Each command is copied into the loop variable because the prefixes are inserted into it.
  for (std::vector<std::string> command : {std::vector<std::string>{"list", "--user", "1"},
                                           {"list", "--user", "1", "--tsv"},
                                           {"account", "list"}}) {
    command.insert(command.begin(), {KELVOR_HOST_PROGRAM, "--db", db});
    // Goes in last and so ends up first: setpriv with its options, then the program, --db and the
    // command.
    if (asNobody) command.insert(command.begin(), nobody.begin(), nobody.end());
    TChild child;
    child.args = command;
    TRun run = RunChild(child);
    EXPECT_EQ(run.status, 0) << command.back() << ": " << run.err;
    EXPECT_EQ(run.err, "");
    // Only "account list" ends in the word "list"; the other two end in "1" and "--tsv". The
    // accounts must show the address, the mail listings the subject.
    EXPECT_NE(run.out.find(command.back() == "list" ? "me@example.org" : "kept"), std::string::npos)
        << run.out;
  }
  ::chmod(dir.Path().c_str(), 0700);
  EXPECT_EQ(std::filesystem::last_write_time(dbPath), before);
  EXPECT_FALSE(std::filesystem::exists(dbPath + "-wal"));
}

TEST_F(TCliTest, CheckOnATerminalShowsTheProgressInPlace) {
  AddAccount("office@example.org");
  for (int i = 1; i <= 3; ++i)
    server.AddMessage("u" + std::to_string(i),
                      "Subject: mail " + std::to_string(i) + "\r\n\r\nbody\r\n");
  TChild child;
  // Standard output stays a pipe, so the test can tell that progress goes to the terminal alone
  // and leaves the output empty for scripts.
  child.terminal = TTerminal::StdErr;
  TRun run = Host({"check", "--user", "1"}, child);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // Each state overwrites the one before; the line is cleared at the end.
  const std::string& err = run.err;
  // The leading carriage return is part of each search, so a text that was appended to the line
  // instead of drawn from its start is not found. Only the first and last counts are required; the
  // steps between them may be skipped.
  size_t checking = err.find("\roffice@example.org: checking");
  size_t none = err.find("\roffice@example.org: 0 of 3 new headers stored");
  size_t all = err.find("\roffice@example.org: 3 of 3 new headers stored");
  ASSERT_NE(checking, std::string::npos) << err;
  ASSERT_NE(none, std::string::npos) << err;
  ASSERT_NE(all, std::string::npos) << err;
  EXPECT_LT(checking, none);
  EXPECT_LT(none, all);
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  // Clearing means a return, enough blanks to cover the last text, and another return. That text
  // has 45 characters, so the output must end in 45 blanks between two returns.
  std::string blank =
      "\r" + std::string(std::strlen("office@example.org: 3 of 3 new headers stored"), ' ') + "\r";
  // The min keeps the start position from wrapping below zero when the output is shorter than the
  // expected ending; the comparison then simply fails.
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), blank.size())), blank) << err;
}

TEST_F(TCliTest, AMessageDuringTheProgressStartsOnACleanLine) {
  AddAccount("office@example.org");
  // A refused login yields an error message while the progress line is still on the screen.
  server.ReplyWith("PASS", "-ERR busy");
  TChild child;
  child.terminal = TTerminal::StdErr;
  TRun run = Host({"check", "--user", "1"}, child);
  EXPECT_EQ(run.status, 3);
  const std::string progress = "\roffice@example.org: checking";
  // One blank for each visible character: the progress text without its carriage return has 28, so
  // 28 blanks stand between the two returns.
  const std::string cleared = "\r" + std::string(progress.size() - 1, ' ') + "\r";
  size_t shown = run.err.find(progress);
  size_t message = run.err.find("busy");
  ASSERT_NE(shown, std::string::npos) << run.err;
  ASSERT_NE(message, std::string::npos) << run.err;
  // The clearing must follow the progress text directly, with nothing drawn between them, and the
  // message may come only after that.
  EXPECT_EQ(run.err.find(cleared, shown), shown + progress.size()) << run.err;
  EXPECT_LT(shown + progress.size(), message);
  // The terminal ends lines with CR LF; any other CR would draw over the message.
  std::string after = run.err.substr(shown + progress.size() + cleared.size());
  for (size_t cr = after.find('\r'); cr != std::string::npos; cr = after.find('\r', cr + 1))
    EXPECT_EQ(after.substr(cr, 2), "\r\n") << "the message was drawn over: " << run.err;
}

TEST_F(TCliTest, CheckWithoutATerminalPrintsNothingExtra) {
  AddAccount("office@example.org");
  for (int i = 1; i <= 3; ++i)
    server.AddMessage("u" + std::to_string(i), "Subject: x\r\n\r\nb\r\n");
  // The default child has its standard error on a pipe, so the progress seen in the terminal tests
  // must not appear, even with new mail to fetch.
  TRun run = Host({"check", "--user", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(TCliTest, AUsageErrorAfterTheCommandLeavesNoDatabaseBehind) {
  // The fixture only names the database path, so the file would exist only if the program had
  // opened it before checking its arguments. As no case may create it, all of them can share the
  // one path.
  for (std::vector<std::string> args : {std::vector<std::string>{"check", "--user", "abc"},
                                        {"check", "--all-users", "--jobs", "0"},
                                        {"register", "--user", "1"},
                                        {"account", "remove", "x"},
                                        {"account", "test"}}) {
    TRun run = Host(args);
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(dbPath)) << args[0];
  }
}

TEST_F(TCliTest, ACyrillicDatabasePathIsShownAsItIs) {
  // The folder is never created, so opening the database fails and the path appears in the error.
  // It must come back byte for byte, not in the \xNN form that control characters get.
  const std::string path = dir.File("папка") + "/поща.db";
  TChild child;
  child.args = {KELVOR_HOST_PROGRAM, "--db", path, "init"};
  TRun run = RunChild(child);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("\"" + path + "\""), std::string::npos) << run.err;
}

// A database in the write-ahead mode the tool leaves it in, in a folder the
// reader may not write: there is nowhere for a reader's shared memory.
TEST_F(TCliTest, ListingWorksOnAWriteAheadDatabaseInAReadOnlyFolder) {
  AddAccount();
  server.AddMessage("u1", "Subject: kept\r\n\r\nbody\r\n");
  ASSERT_EQ(Host({"check", "--user", "1"}).status, 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  TChild probe;
  probe.args = nobody;
  probe.args.insert(probe.args.end(), {KELVOR_HOST_PROGRAM, "--version"});
  // The probe runs only for root, since an ordinary user is bound by the permissions anyway. The
  // skip comes before the chmod calls, so it leaves no locked directory behind. Opening the file
  // through a read-only URI would not do as a substitute here, because the unwritable folder is
  // the very thing under test.
  if (::geteuid() == 0 && RunChild(probe).status != 0)
    GTEST_SKIP() << "root passes every permission, and nobody cannot run the program here";
  ASSERT_EQ(::chmod(dbPath.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  TChild child;
  child.args = {KELVOR_HOST_PROGRAM, "--db", dbPath, "list", "--user", "1", "--tsv"};
  if (::geteuid() == 0) child.args.insert(child.args.begin(), nobody.begin(), nobody.end());
  // The directory's permissions are restored right after this run, before any check can fail.
  TRun run = RunChild(child);
  ::chmod(dir.Path().c_str(), 0700);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("kept"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kelvor::test
