// One QApplication on the xcb platform for the whole test program, over an X
// server and a window manager of its own: Xvfb on a display number it picks
// itself (-displayfd), so that programs running side by side never meet, and
// openbox, which is what turns WM_TRANSIENT_FOR into stacking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "X11 test environment: %s\n", what.c_str());
  std::exit(1);
}

// A child program whose standard output and error go nowhere; closeFd (the
// parent's end of a pipe) is closed in it, every other descriptor inherited.
pid_t Spawn(const std::vector<std::string>& argv, int closeFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + argv[0] + " (is it installed?)");
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

std::string Output(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class TX11Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (pipe(fds) != 0) Fail("pipe");
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp"},
                  fds[0]);
    close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) Fail("Xvfb did not report a display");
    setenv("DISPLAY", (":" + number).c_str(), 1);

    openbox_ = Spawn({"openbox", "--sm-disable"});
    // The window manager is running once it has announced itself on the root
    // window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") ==
           std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) Fail("openbox did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    Stop(openbox_);
    Stop(xvfb_);
  }

 private:
  pid_t xvfb_ = 0, openbox_ = 0;
  int argc_ = 1;
  char name_[16] = "kelvor_x11_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kX11 =
    ::testing::AddGlobalTestEnvironment(new TX11Environment);

}  // namespace
