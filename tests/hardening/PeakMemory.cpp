// Peak memory of the client on the largest inputs, each in a process of its
// own (the peak cannot be lowered again). The test server runs in a child
// process so that only the client's memory is counted.
//
//   hardening_peak_memory line|to|retr|retrline
//
// line: a header line of 10 MB; to: 100,000 To: lines; retr: a message of
// 100 MB; retrline: a message with a body line of 10 MB.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KelMailClient.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

using namespace kelvor;
using namespace kelvor::test;

namespace {

long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

std::string Content(const std::string& mode) {
  if (mode == "line") return "Subject: " + std::string(10 << 20, 'x') + "\r\n\r\nbody\r\n";
  if (mode == "retrline") return "Subject: s\r\n\r\n" + std::string(10 << 20, 'x') + "\r\n";
  if (mode == "to") {
    std::string header;
    for (int i = 0; i < 100000; ++i) header += "To: user" + std::to_string(i) + "@x.org\r\n";
    return header + "\r\nbody\r\n";
  }
  std::string message = "Subject: big\r\n\r\n";
  std::string line(998, 'b');
  line += "\r\n";
  while (message.size() < (100u << 20)) message += line;
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "line" && mode != "to" && mode != "retr" && mode != "retrline") {
    std::fprintf(stderr, "usage: %s line|to|retr|retrline\n", argv[0]);
    return 2;
  }
  int ports[2], done[2];
  if (pipe(ports) != 0 || pipe(done) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    close(done[1]);
    TScriptedPop3Server server;
    server.AddMessage("big", Content(mode));
    uint16_t port = server.Port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(done[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ports[1]);
  close(done[0]);
  uint16_t port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) return 1;

  TTempDir dir;
  setenv("TMP", dir.File("tmp").c_str(), 1);
  TSqliteDatabase db(dir.File("mail.db"));
  db.Init();
  int account =
      db.AddAccount({1, "me@x", "127.0.0.1:" + std::to_string(port), "user", "secret", 0});
  TRecordingMessages messages;
  TMailClient client(&db, 1, messages);
  long before = StatusKb("VmHWM");
  std::string path;
  int32_t outcome = -1;
  if (mode.rfind("retr", 0) == 0)
    client.FetchMessageFile("big", account, path, outcome);
  else
    client.CheckNewMails();
  long after = StatusKb("VmHWM");
  std::string result =
      mode.rfind("retr", 0) == 0
          ? "outcome " + std::to_string(outcome) + ", file " +
                std::to_string(path.empty() ? 0 : std::filesystem::file_size(path) >> 20) + " MB"
          : "rows " +
                std::to_string(
                    db.OpenQuery("c", "select count(*) from EMAILS", 1, 0).Fields(0).AsInteger());
  std::printf("%-5s VmHWM before %6ld kB, after %6ld kB, growth %6ld kB (%s; %zu messages)\n",
              mode.c_str(), before, after, after - before, result.c_str(), messages.entries.size());
  close(done[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
