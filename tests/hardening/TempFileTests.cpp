// The .eml file in a TMP directory that others can write to: a name that is
// taken, by a file or by a link, is left alone and another one drawn; a TMP
// that cannot hold the file fails the download cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

// The unit of 0.864 s of the local time of day that names a file now.
long long CurrentUnit() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  long long ms = (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000 +
                 duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return ms / 864;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TTempFileTest : public TClientTest {};

// Three of every four names of the next units are taken: by a file, by a
// link to a file of someone else's, by a link to where a file could be made.
TEST_F(TTempFileTest, TakenNamesAreLeftAloneAndAnotherIsDrawn) {
  const fs::path tmp = dir.Path() / "tmp";
  const fs::path elsewhere = dir.Path() / "elsewhere";
  fs::create_directories(tmp);
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim";
  WriteText(victim, "victim");

  std::set<std::string> planted;
  std::set<long long> plantedUnits;
  int index = 0;
  auto plant = [&](long long unit) {
    if (!plantedUnits.insert(unit).second) return;
    for (char a = 'A'; a <= 'X'; ++a)
      for (char b = 'A'; b <= 'X'; ++b)
        for (char c = 'A'; c <= 'X'; ++c, ++index) {
          std::string name = std::to_string(unit) + a + b + c + ".eml";
          fs::path path = tmp / name;
          // A file an earlier download of this test made keeps its name.
          if (fs::exists(fs::symlink_status(path))) continue;
          switch (index % 4) {
            case 0:
              WriteText(path, "planted");
              break;
            case 1:
              fs::create_symlink(victim, path);
              break;
            case 2:
              fs::create_symlink(elsewhere / ("absent" + name), path);
              break;
            default:
              continue;
          }
          planted.insert(name);
        }
  };

  const std::string content = "Subject: s\r\n\r\nthe message\r\n";
  server.AddMessage("u", content);
  int account = AddAccount(1, server.Address());
  auto client = Client();
  std::set<std::string> made;
  for (int i = 0; i < 8; ++i) {
    // The names of this unit and the next are taken before each download.
    const long long unit = CurrentUnit();
    plant(unit);
    plant(unit + 1);
    std::string path;
    int32_t outcome = -1;
    client->FetchMessageFile("u", account, path, outcome);
    ASSERT_EQ(outcome, fetchOk) << ::testing::PrintToString(messages.Texts());
    std::string name = fs::path(path).filename().string();
    EXPECT_FALSE(planted.count(name)) << name;
    EXPECT_TRUE(made.insert(name).second) << name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(path), content);
  }

  EXPECT_EQ(ReadFile(victim.string()), "victim");
  std::set<std::string> inElsewhere;
  for (const auto& entry : fs::directory_iterator(elsewhere))
    inElsewhere.insert(entry.path().filename().string());
  EXPECT_EQ(inElsewhere, std::set<std::string>{"victim"});
  size_t untouched = 0;
  for (const std::string& name : planted) {
    fs::path path = tmp / name;
    if (fs::is_symlink(path)) {
      fs::path target = fs::read_symlink(path);
      untouched += target == victim || target == elsewhere / ("absent" + name);
    } else {
      untouched += ReadFile(path.string()) == "planted";
    }
  }
  EXPECT_EQ(untouched, planted.size());
}

// The files a process has open in a directory.
std::vector<std::string> OpenFilesIn(pid_t pid, const fs::path& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.rfind(directory.string() + "/", 0) == 0) files.push_back(target);
  }
  return files;
}

// A download killed half way (the user ends the host, the machine goes down)
// leaves no file under a name the library draws: a file with such a name is
// always a whole message.
TEST_F(TTempFileTest, AKilledDownloadLeavesNoEmlFile) {
  std::string body;
  for (int i = 0; i < 10000; ++i)
    body += "a line of the body, number " + std::to_string(i) + "\r\n";
  server.AddMessage("u", "Subject: s\r\n\r\n" + body);
  // Half the message, then nothing more: the download waits for the rest.
  server.ReplyRaw("RETR", "+OK\r\nSubject: s\r\n\r\n" + body.substr(0, body.size() / 2));
  int account = AddAccount(1, server.Address());
  const fs::path tmp = dir.Path() / "tmp";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = SecondConnection();
    TStdErrMessages quiet;
    TMailClient client(own.get(), 1, quiet);
    std::string path;
    int32_t outcome = -1;
    client.FetchMessageFile("u", account, path, outcome);
    ::_exit(0);
  }
  // Killed once the message streams into its file.
  std::vector<std::string> open;
  for (int i = 0; i < 1000 && open.empty(); ++i) {
    open = OpenFilesIn(child, tmp);
    if (open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(open.empty()) << "the download never opened its file";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".eml") == 0) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// TMP names something that cannot take a file: the download fails with its
// message and nothing is left anywhere.
TEST_F(TTempFileTest, AnUnusableTmpFailsTheDownload) {
  const struct {
    const char* name;
    std::function<std::string()> tmp;
  } cases[] = {
      {"a regular file",
       [&] {
         WriteText(dir.Path() / "plain", "x");
         return dir.File("plain");
       }},
      {"below a regular file",
       [&] {
         WriteText(dir.Path() / "plain2", "x");
         return dir.File("plain2") + "/sub";
       }},
  };
  server.AddMessage("u", "Subject: s\r\n\r\nbody\r\n");
  int account = AddAccount(1, server.Address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScopedEnv tmp("TMP", c.tmp().c_str());
    messages.entries.clear();
    auto client = Client();
    std::string path = "stale";
    int32_t outcome = -1;
    client->FetchMessageFile("u", account, path, outcome);
    EXPECT_EQ(outcome, fetchRetrieveFailed);
    EXPECT_EQ(path, "");
    EXPECT_EQ(messages.Texts().size(), 1u);
  }
}

}  // namespace
}  // namespace kelvor::test
