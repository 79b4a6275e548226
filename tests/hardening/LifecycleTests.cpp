// A thousand sessions through the exports while the account's server is up,
// down and flapping, each showing its window: no crash, no descriptor left
// open, every message stored once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// Qt starts helper threads of its own as it needs them, up to a fixed pool,
// each with an eventfd for its event loop: those are Qt's, not the
// session's, and are left out of the count.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(d)) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]") continue;
      ++count;
    }
    closedir(d);
  }
  return count;
}

int Value(TSqliteDatabase& db, const std::string& sql) {
  return db.OpenQuery("count", sql, 1, 0).Fields(0).AsInteger();
}

// The messages that the library shows without a window go to stderr: a
// thousand failed connections are not worth reading.
class TQuietStderr {
 public:
  TQuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~TQuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(TSessionLifecycle, AThousandSessionsAgainstAServerUpDownAndFlapping) {
  TTempDir dir;
  TScopedEnv tmp("TMP", dir.File("tmp").c_str());
  TSqliteDatabase db(dir.File("mail.db"));
  db.Init();
  TScriptedPop3Server server;
  std::string dead;
  {
    TScriptedPop3Server gone;  // a port that was just free: nothing listens there
    dead = gone.Address();
  }
  int live = db.AddAccount({1, "live@example.org", server.Address(), "user", "secret", 0});
  db.AddAccount({1, "dead@example.org", dead, "user", "secret", 0});
  auto setHost = [&](const std::string& host) {
    ASSERT_TRUE(db.ExecSQL("t", "update EMAIL_ACCOUNTS set EMACC_HOST = '" + host +
                                    "' where EMACC_ID = " + std::to_string(live)));
  };
  int added = 0;
  auto addMessage = [&] {
    ++added;
    server.AddMessage("u" + std::to_string(added), "Subject: s" + std::to_string(added) +
                                                       "\r\nMessage-ID: <" + std::to_string(added) +
                                                       "@x>\r\n\r\nbody\r\n");
  };
  addMessage();

  cli::TMailLibrary lib;
  auto cycle = [&](int i) {
    lib.LoadMailDLL(&db, 1, 0, nullptr);
    lib.GetUserNewMails();
    lib.ChooseMail(i % 3);  // register, attach, none: the window opens its list
    QApplication::processEvents();
    if (i % 10 == 0) lib.SetEmailUsed(Value(db, "select min(EML_ID) from EMAILS"), i);
    lib.UnloadMailDLL();
  };
  TQuietStderr quiet;
  cycle(0);  // the library's first use allocates what stays for the process
  ASSERT_TRUE(server.WaitForSessionsEnded(server.Sessions(), 5000));
  const int before = OpenDescriptors();

  for (int i = 1; i <= 1000; ++i) {
    const int phase = (i - 1) / 334;  // up, down, flapping
    if (i % 50 == 0) addMessage();
    if (phase == 1) setHost(i % 2 ? dead : "127.0.0.1:1");
    if (phase == 2) {
      setHost(i % 3 == 0 ? dead : server.Address());
      // Now and then the server breaks the next session at one of its steps.
      auto next = [&](const std::string& verb) {
        int seen = 1;
        for (const std::string& command : server.Commands()) seen += command.rfind(verb, 0) == 0;
        return seen;
      };
      switch (i % 7) {
        case 1:
          server.DropConnection("UIDL", next("UIDL"), 9);
          break;
        case 2:
          server.DropConnection("TOP", next("TOP "), 20);
          break;
        case 3:
          server.ReplyWith("PASS", "-ERR busy", next("PASS "));
          break;
        case 4:
          server.DropConnection("NOOP", next("NOOP"), 0);
          break;
        default:
          break;
      }
    }
    cycle(i);
  }
  setHost(server.Address());
  cycle(1001);  // a last clean check brings everything in
  ASSERT_TRUE(server.WaitForSessionsEnded(server.Sessions(), 5000));

  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Value(db, "select count(*) from EMAILS"), added);
  EXPECT_EQ(Value(db, "select count(distinct EML_UIDL) from EMAILS"), added);
  std::printf(
      "after 1,000 sessions: %d descriptors before, %d after; %d server sessions; %d messages "
      "stored once\n",
      before, OpenDescriptors(), server.Sessions(), added);
}

}  // namespace
}  // namespace kelvor::test
