/*
 * Runs an outside program as a child process and turns what it prints into an access token.
 * RunTokenCommand opens a pipe, Spawn gives its write end to the child as standard output, ReadAll
 * collects until the pipe closes, and WaitFor takes the exit status; only status 0 lets the output
 * reach Parse. One deadline covers reading and waiting, and a child that misses it or prints too
 * much is killed and reaped by Stop.
 */
#include "TokenRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kelvor::cli {
namespace {

using TClock = std::chrono::steady_clock;

// Far more than any token; a command that prints more is not a token command.
constexpr size_t kMaxOutput = 64 * 1024;

// Owns one descriptor, so both pipe ends are closed whichever throw leaves RunTokenCommand.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The host's environment with the request's values in place of inherited ones. An inherited
// KELVOR_TOKEN_REFRESH=1 is dropped even when nothing replaces it, or a first attempt would look
// like a retry to the command.
std::vector<std::string> Environment(const TTokenRequest& request) {
  static const char* kOwn[] = {"KELVOR_ACCOUNT_ID=", "KELVOR_ACCOUNT_MAIL=",
                               "KELVOR_ACCOUNT_LOGIN=", "KELVOR_TOKEN_REFRESH="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool own = false;
    for (const char* prefix : kOwn) own = own || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
    if (!own) env.emplace_back(*e);
  }
  env.push_back("KELVOR_ACCOUNT_ID=" + std::to_string(request.accountId));
  env.push_back("KELVOR_ACCOUNT_MAIL=" + request.mail);
  env.push_back("KELVOR_ACCOUNT_LOGIN=" + request.login);
  if (request.refresh) env.push_back("KELVOR_TOKEN_REFRESH=1");
  return env;
}

// The null-terminated array posix_spawnp wants; it points into texts, which must outlive it
// unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A child of its own process group, so that what it starts ends with it.
pid_t Spawn(const std::vector<std::string>& command, const TTokenRequest& request, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 is not close-on-exec, while both original pipe ends are and vanish at
  // the exec.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A signal the host ignores would stay ignored across the exec; these three get their default
  // action back.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid; Stop signals -pid on that ground.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = command, env = Environment(request);
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw TTokenCommandError("the token command " + command[0] +
                             " cannot be started: " + std::strerror(error));
  return pid;
}

void Stop(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child's output until it closes it; false when the deadline or the
// size limit came first.
bool ReadAll(int fd, TClock::time_point deadline, std::string& output) {
  for (;;) {
    // Worked out anew each round, so a command that prints little by little cannot stretch the
    // deadline. Less than a whole millisecond counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    output.append(buffer, static_cast<size_t>(got));
    // Tested after the append: output longer than kMaxOutput is how RunTokenCommand tells this
    // false from a missed deadline. Exactly 65536 bytes still pass.
    if (output.size() > kMaxOutput) return false;
  }
}

// The exit status once the child has ended; nullopt when the deadline came
// first.
std::optional<int> WaitFor(pid_t pid, TClock::time_point deadline) {
  for (;;) {
    int status = 0;
    // With WNOHANG a running child gives 0. Asking before looking at the clock lets a child that
    // has already ended count even at the deadline.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // Reaped elsewhere (SIGCHLD ignored): how it ended is unknown, and an
    // unknown end is no success.
    if (done < 0 && errno != EINTR)
      throw TTokenCommandError(std::string("the token command's end cannot be learnt: ") +
                               std::strerror(errno));
    if (TClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TCommandToken Parse(const std::string& program, const std::string& output) {
  auto fail = [&](const std::string& what) {
    throw TTokenCommandError("the token command " + program + " " + what);
  };
  for (unsigned char c : output)
    if ((c < 0x20 && c != '\n') || c == 0x7F) fail("printed a control character");
  std::vector<std::string> lines;
  // A final line break opens no further line: in "abc\n3600\n", 9 characters, start goes 0, 4, 9
  // and two lines result. "abc\n\n" has an empty second line, refused below as a lifetime.
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines[0].empty()) fail("printed no token");
  if (lines.size() > 2) fail("printed more than a token and its lifetime");
  TCommandToken result;
  result.token = lines[0];
  for (unsigned char c : result.token)
    if (c < 0x21 || c > 0x7E) fail("printed a token with a space or a character other than ASCII");
  if (lines.size() == 2) {
    const std::string& life = lines[1];
    // Nine digits at most: 999999999 fits even a 32-bit long, so stol cannot overflow.
    if (life.empty() || life.size() > 9 ||
        life.find_first_not_of("0123456789") != std::string::npos)
      fail("printed a second line that is not a lifetime in seconds");
    result.lifetime = std::stol(life);
  }
  return result;
}

}  // namespace

TCommandToken RunTokenCommand(const std::vector<std::string>& command, const TTokenRequest& request,
                              std::chrono::milliseconds timeout) {
  if (command.empty() || command[0].empty()) throw TTokenCommandError("no token command given");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw TTokenCommandError(std::string("cannot run the token command: ") + std::strerror(errno));
  TFd readEnd(ends[0]), writeEnd(ends[1]);
  // Set before the start and shared by both waits: of 30 s, a command that closes its output after
  // 29 s has 1 s left to exit.
  auto deadline = TClock::now() + timeout;
  pid_t pid = Spawn(command, request, writeEnd.Get());
  // As long as this process holds a write end the pipe never reports its end, and ReadAll would
  // run into the deadline.
  writeEnd.Close();
  std::string output;
  bool complete = ReadAll(readEnd.Get(), deadline, output);
  std::optional<int> status = complete ? WaitFor(pid, deadline) : std::nullopt;
  if (!status) {
    Stop(pid);
    if (output.size() > kMaxOutput)
      throw TTokenCommandError("the token command " + command[0] + " printed too much");
    long long ms = timeout.count();
    throw TTokenCommandError(
        "the token command " + command[0] + " did not end within " +
        (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
        " and was stopped");
  }
  if (WIFSIGNALED(*status))
    throw TTokenCommandError("the token command " + command[0] + " was ended by signal " +
                             std::to_string(WTERMSIG(*status)));
  // The child's own status goes into the error, so a caller can tell apart codes such as the 3 of
  // token print.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw TTokenCommandError("the token command " + command[0] + " ended with exit status " +
                                 std::to_string(WEXITSTATUS(*status)),
                             WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
  return Parse(command[0], output);
}

}  // namespace kelvor::cli
