// kelvor-host processes on one document database at once, against Dovecot,
// on either host: a scheduled check beside the desktop, one user at two
// workstations, an office of users checking at nine o'clock, a clerk
// registering mails while a check stores new ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "OpenHostManager.h"
#include "TestHost.h"
#include "TestSupport.h"

extern char** environ;

namespace kelvor::test {
namespace {

struct TRun {
  pid_t pid = -1;
  std::string outPath, errPath;
};

// The tool's argument vector: its path, args and the null that ends them.
struct TArgv {
  explicit TArgv(const std::vector<std::string>& args) : words(args) {
    words.insert(words.begin(), KELVOR_HOST_PROGRAM);
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
  const char* Program() const { return words[0].c_str(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// Starts the tool with its standard output and error in files.
TRun Start(const std::vector<std::string>& args, const std::string& outPath,
           const std::string& errPath) {
  TArgv argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  TRun run;
  run.outPath = outPath;
  run.errPath = errPath;
  if (posix_spawn(&run.pid, argv.Program(), &actions, nullptr, argv.pointers.data(), environ) != 0)
    run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Runs the tool to its end with its standard error on a terminal, where it
// shows the account being checked; gives what the terminal showed.
std::string RunOnTerminal(const std::vector<std::string>& args, int& status) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "no terminal";
  TArgv argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv.Program(), &actions, nullptr, argv.pointers.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  ::close(master);
  int raw = 0;
  status = pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return shown;
}

int Wait(const TRun& run) {
  int status = 0;
  if (run.pid < 0 || ::waitpid(run.pid, &status, 0) != run.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DeliverMails(TDovecotServer& server, const std::string& user, int from, int count) {
  for (int i = from; i < from + count; ++i)
    server.Deliver(user, "Message-ID: <" + std::to_string(i) + "@" + user +
                             ".bg>\r\nFrom: a@firma.bg\r\nSubject: mail " + std::to_string(i) +
                             "\r\n\r\nbody\r\n");
}

// The database of a test on the host of its parameter: a SQLite file, or a
// schema of its own in the private PostgreSQL cluster; --db takes either.
class TConcurrentCheck : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string unavailable;
    if (!TDovecotServer::Available(&unavailable))
      GTEST_SKIP() << "Dovecot peer not available: " << unavailable;
    location = TestHostLocation(GetParam(), dir.File("kelvor.db"), &unavailable);
    if (location.empty()) GTEST_SKIP() << unavailable;
    server = std::make_unique<TDovecotServer>();
    Open()->Init();
  }

  std::unique_ptr<hostdb::THostManager> Open() const { return hostdb::OpenHostManager(location); }

  int AddUser(int userId, const std::string& login) {
    server->AddUser(login, "secret");
    return Open()->AddAccount({userId, login + "@firma.bg", server->Address(), login, "secret", 0});
  }

  TRun Tool(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {"--db", location};
    all.insert(all.end(), args.begin(), args.end());
    return Start(all, dir.File(name + ".out"), dir.File(name + ".err"));
  }

  TTempDir dir;
  std::string location;
  std::unique_ptr<TDovecotServer> server;
};

TEST_P(TConcurrentCheck, TwoChecksOfOneAccountStoreEveryMailOnce) {
  constexpr int kMessages = 2000;
  const int account = AddUser(7, "office");
  DeliverMails(*server, "office", 0, kMessages);

  TRun first = Tool({"check", "--user", "7"}, "first");
  TRun second = Tool({"check", "--user", "7"}, "second");
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  EXPECT_EQ(ReadFile(first.errPath), "") << "a mail the other check stored is no error";
  EXPECT_EQ(ReadFile(second.errPath), "");

  auto db = Open();
  TDataSet& counts = db->OpenQuery(
      "t",
      "select count(*), count(distinct EML_UIDL), sum(case when EML_SUBJECT = '' then 1 else 0 "
      "end) from EMAILS where EML_ACCOUNTID = " +
          std::to_string(account),
      1, 0);
  EXPECT_EQ(counts.Fields(0).AsInteger(), kMessages);
  EXPECT_EQ(counts.Fields(1).AsInteger(), kMessages);
  EXPECT_EQ(counts.Fields(2).AsInteger(), 0);
}

TEST_P(TConcurrentCheck, EightUsersCheckingAtOnceStoreEachOfTheirMailsOnce) {
  constexpr int kUsers = 8, kMessages = 1000;
  for (int u = 1; u <= kUsers; ++u) {
    AddUser(u, "clerk" + std::to_string(u));
    DeliverMails(*server, "clerk" + std::to_string(u), 0, kMessages);
  }
  std::vector<TRun> runs;
  for (int u = 1; u <= kUsers; ++u)
    runs.push_back(Tool({"check", "--user", std::to_string(u)}, "check" + std::to_string(u)));
  for (const TRun& run : runs) {
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(Wait(run), 0) << ReadFile(run.errPath);
    EXPECT_EQ(ReadFile(run.errPath), "");
  }
  auto db = Open();
  TDataSet& counts = db->OpenQuery(
      "t", "select count(*), count(distinct EML_ACCOUNTID || ' ' || EML_UIDL) from EMAILS", 1, 0);
  EXPECT_EQ(counts.Fields(0).AsInteger(), kUsers * kMessages);
  EXPECT_EQ(counts.Fields(1).AsInteger(), kUsers * kMessages);
}

// A check killed while it stores: the mails whose transactions ended are
// stored, each once and whole (on PostgreSQL up to the pipeline's depth
// more, whose commits the server had when the check died), and the next
// check stores the rest, each once.
TEST_P(TConcurrentCheck, AKilledCheckLeavesWholeRowsAndTheNextOneStoresTheRest) {
  constexpr int kMessages = 3000, kBeforeKill = 300;
  const int account = AddUser(5, "killed");
  DeliverMails(*server, "killed", 0, kMessages);
  auto db = Open();
  const std::string counts =
      "select count(*), count(distinct EML_UIDL), sum(case when EML_SUBJECT like 'mail %' and "
      "EML_HEADER is not null then 1 else 0 end) from EMAILS where EML_ACCOUNTID = " +
      std::to_string(account);
  auto stored = [&](int column) {
    return db->OpenQuery("t", counts, 1, 0).Fields(column).AsInteger();
  };

  TRun check = Tool({"check", "--user", "5"}, "killed");
  ASSERT_GT(check.pid, 0);
  for (int i = 0; i < 4000 && stored(0) < kBeforeKill; ++i) ::usleep(2000);
  ::kill(check.pid, SIGKILL);
  EXPECT_EQ(Wait(check), 128 + SIGKILL);
  // The server still runs the commits a killed check had sent, and its
  // session holds the check's locks until it ends: go on once it has.
  if (GetParam() == "postgresql") {
    const std::string others =
        "select count(*) from pg_stat_activity where datname = current_database() and pid <> "
        "pg_backend_pid() and backend_type = 'client backend'";
    for (int i = 0; i < 1000 && db->OpenQuery("t", others, 1, 0).Fields(0).AsInteger() > 0; ++i)
      ::usleep(10000);
  }
  const int left = stored(0);
  EXPECT_GE(left, kBeforeKill);
  EXPECT_LT(left, kMessages) << "killed after its end";
  EXPECT_EQ(stored(1), left);
  EXPECT_EQ(stored(2), left);

  TRun next = Tool({"check", "--user", "5"}, "next");
  EXPECT_EQ(Wait(next), 0);
  EXPECT_EQ(ReadFile(next.errPath), "");
  EXPECT_EQ(stored(0), kMessages);
  EXPECT_EQ(stored(1), kMessages);
  EXPECT_EQ(stored(2), kMessages);
}

TEST_P(TConcurrentCheck, RegisteringDuringACheckLosesNoUpdate) {
  constexpr int kStored = 200, kNew = 2000, kRegistered = 20;
  const int account = AddUser(3, "desk");
  DeliverMails(*server, "desk", 0, kStored);
  ASSERT_EQ(Wait(Tool({"check", "--user", "3"}, "first")), 0);
  DeliverMails(*server, "desk", kStored, kNew);

  std::vector<int> mails;
  {
    auto db = Open();
    TDataSet& ds =
        db->OpenQuery("t",
                      "select EML_ID from EMAILS where EML_ACCOUNTID = " + std::to_string(account) +
                          " order by EML_ID",
                      1, 0);
    for (ds.First(); !ds.Eof() && static_cast<int>(mails.size()) < kRegistered; ds.Next())
      mails.push_back(ds.Fields(0).AsInteger());
  }
  ASSERT_EQ(static_cast<int>(mails.size()), kRegistered);

  TRun check = Tool({"check", "--user", "3"}, "check");
  std::vector<int> documents;
  for (size_t i = 0; i < mails.size(); ++i) {
    TRun reg = Tool({"register", "--user", "3", "--mail", std::to_string(mails[i])},
                    "register" + std::to_string(i));
    ASSERT_EQ(Wait(reg), 0) << ReadFile(reg.errPath);
    documents.push_back(std::stoi(ReadFile(reg.outPath)));
  }
  EXPECT_EQ(Wait(check), 0);
  EXPECT_EQ(ReadFile(check.errPath), "");

  auto db = Open();
  for (size_t i = 0; i < mails.size(); ++i) {
    TDataSet& ds = db->OpenQuery(
        "t", "select EML_DOCINSERTED from EMAILS where EML_ID = " + std::to_string(mails[i]), 1, 0);
    EXPECT_EQ(ds.Fields(0).AsInteger(), documents[i]) << "mail " << mails[i];
  }
  TDataSet& count = db->OpenQuery("c", "select count(*) from EMAILS", 1, 0);
  EXPECT_EQ(count.Fields(0).AsInteger(), kStored + kNew);
}

// A process that holds the account's check lock until it is killed, as a
// check would; its id, or -1 when it could not take the lock.
pid_t HoldAccountLock(const std::function<std::unique_ptr<hostdb::THostManager>()>& open,
                      int account) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    char taken = '0';
    try {
      auto db = open();
      auto* locks = dynamic_cast<THostAccountLock*>(db.get());
      if (locks && locks->TryLockAccount(account)) taken = '1';
      (void)!::write(ready[1], &taken, 1);
      for (;;) ::pause();
    } catch (...) {
    }
    (void)!::write(ready[1], &taken, 1);
    ::_exit(1);
  }
  ::close(ready[1]);
  char taken = '0';
  const bool told = pid > 0 && ::read(ready[0], &taken, 1) == 1;
  ::close(ready[0]);
  if (told && taken == '1') return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

TEST_P(TConcurrentCheck, AnAccountCheckedElsewhereIsSkippedUntilTheOtherCheckEnds) {
  constexpr int kMessages = 30;
  const int account = AddUser(5, "busy");
  DeliverMails(*server, "busy", 0, kMessages);
  auto stored = [&] {
    return Open()
        ->OpenQuery("t",
                    "select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(account),
                    1, 0)
        .Fields(0)
        .AsInteger();
  };
  const pid_t holder = HoldAccountLock([&] { return Open(); }, account);
  ASSERT_GT(holder, 0);

  int status = -1;
  const std::string shown = RunOnTerminal({"--db", location, "check", "--user", "5"}, status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("busy@firma.bg (проверява се от друго работно място)"), std::string::npos)
      << shown;
  EXPECT_EQ(stored(), 0) << "the headers were downloaded all the same";

  // Killed, the holder leaves nothing locked behind.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // PostgreSQL drops the lock once the holder's server process has seen its
  // connection end, a moment after the kill.
  for (int i = 0; i < 500; ++i) {
    auto db = Open();
    auto* locks = dynamic_cast<THostAccountLock*>(db.get());
    if (locks && locks->TryLockAccount(account)) break;
    ::usleep(10 * 1000);
  }
  TRun after = Tool({"check", "--user", "5"}, "after");
  EXPECT_EQ(Wait(after), 0) << ReadFile(after.errPath);
  EXPECT_EQ(stored(), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TConcurrentCheck, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace kelvor::test
