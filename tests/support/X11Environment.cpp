// One QApplication on the xcb platform for the whole test program, over an X
// server and a window manager of its own: Xvfb on a display number it picks
// itself (-displayfd), so that programs running side by side never meet, and
// openbox, which is what turns WM_TRANSIENT_FOR into stacking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The X server and the window manager of this program, ended when it gives
// up, so that neither outlives it.
pid_t gXvfb = 0, gOpenbox = 0;
std::string gHome;  // the window manager's XDG directories

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "X11 test environment: %s\n", what.c_str());
  Stop(gOpenbox);
  Stop(gXvfb);
  if (!gHome.empty()) std::filesystem::remove_all(gHome);
  std::exit(1);
}

// A child program whose standard output goes nowhere, and its standard error
// too unless KELVOR_X11_LOG names a file for it; closeFd (the parent's end of
// a pipe) is closed in it, every other descriptor inherited. It ends with
// this program, however this one ends.
pid_t Spawn(const std::vector<std::string>& argv, int closeFd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* err = getenv("KELVOR_X11_LOG");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int out = open("/dev/null", O_WRONLY);
    const int log = open(err ? err : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(log, 2);
    if (closeFd >= 0) close(closeFd);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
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

// A window mapped while openbox is still starting may never be managed, and
// then never shown: a probe window is mapped, and mapped again, until openbox
// lists it among its clients.
void WaitUntilWindowsAreManaged(std::chrono::steady_clock::time_point deadline) {
  QWidget probe;
  probe.setWindowTitle(QStringLiteral("probe"));
  probe.resize(10, 10);
  char id[32];
  for (;;) {
    probe.show();
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(probe.winId()));
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < retry) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      if (Output("xprop -root _NET_CLIENT_LIST").find(id) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::chrono::steady_clock::now() > deadline) Fail("openbox manages no window");
    probe.hide();
    QCoreApplication::processEvents();
  }
}

class TX11Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Openbox keeps its configuration and cache under the XDG directories:
    // programs running side by side each get their own, and nobody's home is
    // written to.
    char dir[] = "/tmp/kelvor-x11-XXXXXX";
    if (!mkdtemp(dir)) Fail("mkdtemp");
    gHome = dir;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
      setenv(name, gHome.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A window manager that gives up at its start is started again, on a new
    // server.
    for (int attempt = 1; !StartServerAndWindowManager(deadline); ++attempt) {
      if (attempt == 3) Fail("openbox ended at its start three times (is it installed?)");
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = std::make_unique<QApplication>(argc_, argv_);
    WaitUntilWindowsAreManaged(deadline);
  }
  void TearDown() override {
    app_.reset();
    Stop(gOpenbox);
    Stop(gXvfb);
    if (!gHome.empty()) std::filesystem::remove_all(gHome);
  }

 private:
  // False when openbox ended before it announced itself.
  bool StartServerAndWindowManager(std::chrono::steady_clock::time_point deadline) {
    int fds[2];
    if (pipe(fds) != 0) Fail("pipe");
    gXvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp"},
                  fds[0]);
    close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) Fail("Xvfb did not report a display (is it installed?)");
    setenv("DISPLAY", (":" + number).c_str(), 1);

    gOpenbox = Spawn({"openbox", "--sm-disable"});
    // Openbox announces itself on the root window early in its start; on a
    // busy machine loading its theme and fonts takes seconds more.
    while (Output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") ==
           std::string::npos) {
      if (waitpid(gOpenbox, nullptr, WNOHANG) == gOpenbox) {
        std::fprintf(stderr, "X11 test environment: openbox ended at its start on :%s\n",
                     number.c_str());
        gOpenbox = 0;
        Stop(gXvfb);
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) Fail("openbox did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  int argc_ = 1;
  char name_[16] = "kelvor_x11_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kX11 =
    ::testing::AddGlobalTestEnvironment(new TX11Environment);

}  // namespace
