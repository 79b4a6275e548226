// Two `kelvor-host check` processes of one user at once, on one SQLite file
// and one Dovecot mailbox: a scheduled check beside the desktop, or one user
// at two workstations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

extern char** environ;

namespace kelvor::test {
namespace {

constexpr int kUserId = 7;
constexpr int kMessages = 2000;

struct TRun {
  pid_t pid = -1;
  std::string errPath;
};

// Starts the tool with its standard error in a file.
TRun Start(const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<char*> argv;
  std::string program = KELVOR_HOST_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  TRun run;
  run.errPath = errPath;
  if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

int Wait(const TRun& run) {
  int status = 0;
  if (run.pid < 0 || ::waitpid(run.pid, &status, 0) != run.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConcurrentCheck, TwoChecksOfOneAccountStoreEveryMailOnce) {
  std::string unavailable;
  if (!TDovecotServer::Available(&unavailable))
    GTEST_SKIP() << "Dovecot peer not available: " << unavailable;
  TDovecotServer server;
  server.AddUser("office", "secret");
  for (int i = 0; i < kMessages; ++i)
    server.Deliver("office", "Message-ID: <" + std::to_string(i) +
                                 "@firma.bg>\r\nFrom: a@firma.bg\r\nSubject: mail " +
                                 std::to_string(i) + "\r\n\r\nbody\r\n");
  TTempDir dir;
  const std::string path = dir.File("kelvor.db");
  int account = 0;
  {
    TSqliteDatabase db(path);
    db.Init();
    account = db.AddAccount({kUserId, "office@firma.bg", server.Address(), "office", "secret", 0});
  }

  const std::vector<std::string> check = {"--db", path, "check", "--user", std::to_string(kUserId)};
  TRun first = Start(check, dir.File("first.err"));
  TRun second = Start(check, dir.File("second.err"));
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  EXPECT_EQ(ReadFile(first.errPath), "") << "a mail the other check stored is no error";
  EXPECT_EQ(ReadFile(second.errPath), "");

  TSqliteDatabase db(path);
  TDataSet& counts = db.OpenQuery(
      "t",
      "select count(*), count(distinct EML_UIDL), sum(EML_SUBJECT = '') from EMAILS where "
      "EML_ACCOUNTID = " +
          std::to_string(account),
      1, 0);
  EXPECT_EQ(counts.Fields(0).AsInteger(), kMessages);
  EXPECT_EQ(counts.Fields(1).AsInteger(), kMessages);
  EXPECT_EQ(counts.Fields(2).AsInteger(), 0);
}

}  // namespace
}  // namespace kelvor::test
