// A program in a child process, as scripts and administrators run it.
#include "ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <map>

// Forks one program, feeds it its input, gathers its two output streams until both close, and then
// reaps it. The argument and environment arrays are built before the fork, so the child only has
// to arrange its descriptors and call execve. The parent closes its copies of the child's ends,
// because a stream reports its end only once no writer is left. One poll loop drains both streams,
// so the child cannot block on one while the parent waits for the other.
extern char** environ;

namespace kelvor::test {
namespace {

// Starts from this process's environment and applies the changes in order, so a later one for the
// same name wins. Only the first '=' splits: "A=b=c" gives A the value "b=c", and "PW=" sets PW to
// an empty value instead of removing it.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> values;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& change : changes) {
    size_t eq = change.find('=');
    if (eq == std::string::npos)
      values.erase(change);
    else
      values[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

TRun RunChild(const TChild& child) {
  int outPipe[2], errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  if (child.terminal == TTerminal::None) {
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  } else {
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  if (child.terminal != TTerminal::StdInAndStdErr) {
    EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  }

  std::vector<std::string> env = Environment(child.env);
  std::vector<char*> argv, envp;
  // These pointers borrow from child.args and env, which must stay alive until the fork. The first
  // argument is also the path given to execve, which does not search PATH.
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (slave >= 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, STDERR_FILENO);
    } else {
      ::dup2(errPipe[1], STDERR_FILENO);
    }
    ::dup2(child.terminal == TTerminal::StdInAndStdErr ? slave : inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (slave >= 0) ::close(slave);
  if (inPipe[0] >= 0) {
    ::close(inPipe[0]);
    // Small enough for the pipe's buffer.
    EXPECT_EQ(::write(inPipe[1], child.input.data(), child.input.size()),
              static_cast<ssize_t>(child.input.size()));
    ::close(inPipe[1]);
  }

  TRun run;
  int errFd = master >= 0 ? master : errPipe[0];
  // Input for a pipe has already been written above, so only a terminal on standard input still
  // waits for typeAfter.
  bool typed = child.terminal != TTerminal::StdInAndStdErr;
  std::vector<pollfd> fds = {{outPipe[0], POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The 30 seconds start again at each call: they bound a silence, not the whole run.
    if (::poll(fds.data(), fds.size(), 30000) <= 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {  // a pseudo-terminal whose other end closed reads EIO
        termios left{};
        if (p.fd == master && ::tcgetattr(master, &left) == 0) run.echo = left.c_lflag & ECHO;
        ::close(p.fd);
        // poll ignores negative descriptors, so the closed stream can keep its slot.
        p.fd = -1;
        --open;
        continue;
      }
      (p.fd == outPipe[0] ? run.out : run.err).append(buffer, static_cast<size_t>(n));
    }
    if (!typed && run.err.find(child.typeAfter) != std::string::npos) {
      typed = true;
      EXPECT_EQ(::write(master, child.input.data(), child.input.size()),
                static_cast<ssize_t>(child.input.size()));
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace kelvor::test
