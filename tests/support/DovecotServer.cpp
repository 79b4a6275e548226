/*
 * Runs a real Dovecot as a child process for the life of one object, with its configuration, users
 * and mail under a temporary directory. The constructor picks ports, writes the configuration and
 * calls Start(), repeating all three when the child exits early; the destructor stops the process
 * group and then deletes the directory. AddUser() has to come before Deliver() for the same name,
 * because delivery needs the maildir it makes. UidlListing() checks the result through a small
 * POP3 dialogue over the socket helpers below. Failures surface as exceptions, several of them
 * with LogText() attached.
 */
#include "DovecotServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestJwt.h"

namespace kelvor::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// Each attempt takes fresh ports, so losing a port to another process costs one attempt and not
// the whole run.
constexpr int kStartAttempts = 5;
// Limits the connect, each single wait in SendAll and, as one shared deadline, all the replies of
// a UidlListing session.
constexpr int kSessionTimeoutMs = 5000;

// Reads errno as the failed call left it, so it belongs directly after that call, before anything
// else can overwrite the value.
std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A closed file descriptor at the end of the scope.
class TFd {
 public:
  // Takes over the descriptor. A negative one is accepted and never closed, so a caller can wrap
  // the result first and check it afterwards, as FreePort does.
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time it might belong to another
  // open file.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Port and address go in network byte order. Port 0 is valid here too: with bind it asks the
// kernel to choose one.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just handed out; it may be taken again before Dovecot
// binds it, which Start() notices and the constructor retries.
uint16_t FreePort() {
  TFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.Get() < 0) throw std::runtime_error(ErrnoText("socket"));
  sockaddr_in addr = Loopback(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(ErrnoText("bind to an ephemeral port"));
  socklen_t len = sizeof addr;
  // The kernel's choice is known only to the socket, so it is asked back into addr. The socket
  // closes on return, which frees the port for Dovecot to bind.
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(ErrnoText("getsockname"));
  return ntohs(addr.sin_port);
}

// A connected loopback socket, or -1 when nothing accepts within timeoutMs.
int ConnectLoopback(uint16_t port, int timeoutMs) {
  // Non-blocking, so that poll can limit how long the connect takes. The socket stays non-blocking
  // for the caller, who owns it and has to poll before each read or write.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // Poll also reports a refused connect as ready, so readiness alone proves nothing; SO_ERROR
    // holds the real outcome, with 0 for connected.
    if (::poll(&p, 1, timeoutMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A line of a POP3 reply without its line end; "" with ok false on timeout
// or end of stream. Byte by byte: these sessions are tiny.
bool ReadLine(int fd, Clock::time_point deadline, std::string& line) {
  line.clear();
  for (;;) {
    // Worked out anew for each byte against the caller's fixed deadline, so a peer that sends one
    // byte now and then cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline has to end here.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') {
      // "+OK\r\n" comes back as "+OK"; a bare LF is accepted as a line end as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
    // Stops a stream that never sends a line end from growing the string until the deadline.
    if (line.size() > 64 * 1024) return false;
  }
}

// Sends the whole string or throws. The socket may take only part of it at once, so done moves on
// by what was accepted: after 10 of 25 bytes the next call offers the last 15.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kSessionTimeoutMs) != 1) throw std::runtime_error("send timed out");
    // MSG_NOSIGNAL turns a connection closed by the server into an error to throw; otherwise
    // SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error(ErrnoText("send"));
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// A file that does not exist or cannot be opened reads as "", so LogText() works even before
// Dovecot has written anything.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The name becomes a path component, a field of the passwd file and part of a shell command in
// Kick(). Refusing '/', "." and ".." keeps its maildir below mail/, and refusing ':' and quotes
// keeps the other two intact.
bool ValidUserName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '@') return false;
  return true;
}

void ChownOrThrow(const fs::path& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0)
    throw std::runtime_error(ErrnoText("chown " + path.string()));
}

}  // namespace

std::string TDovecotServer::BinaryPath() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty()) dirs.push_back(dir);
  }
  // Searched last, since the PATH of an ordinary shell often leaves out the sbin directories.
  dirs.push_back("/usr/sbin");
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/dovecot";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The checks stop at the first obstacle, so reason names just one. When all of them pass, reason
// is left untouched, and a caller who tests it for emptiness has to pass in an empty string.
bool TDovecotServer::Available(std::string* reason) {
  auto no = [&](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  if (BinaryPath().empty()) return no("dovecot is not installed (Debian package dovecot-pop3d)");
  if (::geteuid() != 0) return no("a private Dovecot instance needs root here");
  if (!::getpwnam("dovecot") || !::getpwnam("dovenull") || !::getgrnam("dovecot"))
    return no("the users dovecot and dovenull of the dovecot-core package are missing");
  return true;
}

TDovecotServer::TDovecotServer() : TDovecotServer(TTls{}) {}

TDovecotServer::TDovecotServer(TTls tls) : TDovecotServer(std::move(tls), TOAuth2{}) {}

// An empty tls.cert is what switches TLS off. withTls_ is declared before tls_ and so initialised
// first, while tls.cert still holds its value; reordering the members would make it read a
// moved-from string.
TDovecotServer::TDovecotServer(TTls tls, TOAuth2 oauth2)
    : withTls_(!tls.cert.empty()), tls_(std::move(tls)), oauth2_(std::move(oauth2)) {
  std::string reason;
  if (!Available(&reason)) throw std::runtime_error(reason);

  std::string pattern = (fs::temp_directory_path() / "kelvor-dovecot-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards. It creates the directory for its owner alone, hence the wider permissions below.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(ErrnoText("mkdtemp"));
  dir_ = pattern;
  try {
    // The auth process (user dovecot) must walk into the directory.
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(dir_ / "run");
    fs::create_directory(dir_ / "state");
    fs::create_directory(dir_ / "mail");
    fs::permissions(dir_ / "mail", fs::perms(0755));
    fs::create_directory(dir_ / "users");
    // Root owns the passwd files' directory and the group dovecot may enter it, which lets the
    // auth process read the files while other accounts stay out.
    ChownOrThrow(dir_ / "users", 0, ::getgrnam("dovecot")->gr_gid);
    fs::permissions(dir_ / "users", fs::perms(0750));

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      port_ = FreePort();
      if (withTls_) {
        do {
          // FreePort closes its socket before it returns, so two calls in a row can yield the same
          // number; the POP3 and the TLS listener need different ones.
          tlsPort_ = FreePort();
        } while (tlsPort_ == port_);
      }
      // Rewritten on each attempt because the file contains the ports. Start() returning false
      // leads to another attempt, whereas an exception from it ends the loop at once.
      WriteConfig();
      if (Start()) return;
    }
    throw std::runtime_error("dovecot exited at start " + std::to_string(kStartAttempts) +
                             " times; its log:\n" + LogText());
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the process and the
    // directory have to be cleaned up here. The log text is already inside the exception by then.
    Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

TDovecotServer::~TDovecotServer() {
  // The processes have to go first, or they could create files in the directory while it is being
  // removed.
  Stop();
  std::error_code ignored;
  if (fs::remove_all(dir_, ignored) == static_cast<std::uintmax_t>(-1)) {
    // A process of the instance that outlived the SIGKILL of its group by a
    // moment may still have been writing its index.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove_all(dir_, ignored);
  }
}

// The fallback matters only beside the token passdb, where the password mechanisms have to be
// spelled out; without tokens, an empty setting leaves Dovecot's own default in force.
std::string TDovecotServer::PasswordMechanisms() const {
  return tls_.authMechanisms.empty() ? "plain login" : tls_.authMechanisms;
}

// Dovecot checks the tokens itself (local validation), with the key read
// from a dict of files: keys/default/HS256/default holds the base64 of the
// secret.
void TDovecotServer::WriteOAuth2Config(std::ostream& conf) const {
  // An empty secret means no token login: no files are written and conf stays as it is.
  if (oauth2_.hmacSecret.empty()) return;
  const std::string d = dir_.string();
  fs::create_directories(dir_ / "keys" / "default" / "HS256");
  std::ofstream key(dir_ / "keys" / "default" / "HS256" / "default", std::ios::trunc);
  key << Base64(oauth2_.hmacSecret);
  std::ofstream ext(dir_ / "oauth2.conf.ext", std::ios::trunc);
  ext << "introspection_mode = local\n"
      << "local_validation_key_dict = fs:posix:prefix=" << d << "/keys/\n"
      << "username_attribute = sub\n"
      << "issuers = " << oauth2_.issuer << "\n";
  // Flushing brings write errors to light here and puts the contents on disk before Dovecot starts
  // and reads them.
  if (!key.flush() || !ext.flush()) throw std::runtime_error("cannot write the oauth2 files");
  // The password mechanisms are repeated because this setting replaces the default list. With no
  // explicit choice the line reads "plain login xoauth2 oauthbearer".
  conf << "auth_mechanisms = " << PasswordMechanisms() << " xoauth2 oauthbearer\n"
       << "passdb {\n"
       << "  driver = oauth2\n"
       << "  mechanisms = xoauth2 oauthbearer\n"
       << "  args = " << d << "/oauth2.conf.ext\n"
       << "}\n";
}

std::string TDovecotServer::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

fs::path TDovecotServer::Maildir(const std::string& user) const {
  return dir_ / "mail" / user;
}

// Writes the complete configuration from the members, so port_ and tlsPort_ have to be set
// beforehand. It truncates the old file, which lets the constructor call it once per attempt.
void TDovecotServer::WriteConfig() const {
  const std::string d = dir_.string();
  std::ofstream conf(dir_ / "dovecot.conf", std::ios::trunc);
  conf << "# A private instance for tests: reads nothing from /etc/dovecot.\n"
       << "base_dir = " << d << "/run\n"
       << "state_dir = " << d << "/state\n"
       << "log_path = " << d << "/dovecot.log\n"
       << "protocols = pop3\n"
       << "listen = 127.0.0.1";
  for (const std::string& address : tls_.listen) conf << ", " << address;
  conf << "\n";
  if (!withTls_) {
    conf << "ssl = no\n"
         << "disable_plaintext_auth = no\n";
  } else {
    // In the certificate lines below, "<" tells Dovecot to take the value from the named file;
    // without it the path itself would count as the certificate.
    conf << "ssl = required\n"
         << "disable_plaintext_auth = yes\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "ssl_cert = <" << tls_.cert << "\n"
         << "ssl_key = <" << tls_.key << "\n";
    for (const TTls::TLocal& local : tls_.locals)
      conf << "local " << local.address << " {\n"
           << "  ssl_cert = <" << local.cert << "\n"
           << "  ssl_key = <" << local.key << "\n"
           << "}\n";
    // With tokens enabled, WriteOAuth2Config writes this setting, including the two token
    // mechanisms, so it is left out here.
    if (!tls_.authMechanisms.empty() && oauth2_.hmacSecret.empty())
      conf << "auth_mechanisms = " << tls_.authMechanisms << "\n";
  }
  conf
      // Without it every wrong password waits two seconds.
      << "auth_failure_delay = 0\n"
      << "auth_verbose = yes\n"
      << "default_internal_user = dovecot\n"
      << "default_login_user = dovenull\n"
      << "mail_location = maildir:" << d
      << "/mail/%u\n"
      // Nothing here must survive a power cut.
      << "mail_fsync = never\n"
      // The maildir base name: known at delivery and stable across sessions.
      << "pop3_uidl_format = %f\n"
      << "protocol pop3 {\n"
      << "  mail_max_userip_connections = 100\n"
      << "}\n"
      // One passwd file per user: Dovecot looks at a file it has read for
      // changes at most once a second, so a user added to a shared file
      // just after a login would stay unknown for that second.
      << "passdb {\n"
      << "  driver = passwd-file\n"
      << "  args = scheme=PLAIN username_format=%u " << d << "/users/%u\n";
  // Keeps token logins away from the passwd files, so that only the oauth2 passdb answers them.
  if (!oauth2_.hmacSecret.empty()) conf << "  mechanisms = " << PasswordMechanisms() << "\n";
  conf << "}\n";
  WriteOAuth2Config(conf);
  conf << "userdb {\n"
       << "  driver = passwd-file\n"
       << "  args = username_format=%u " << d << "/users/%u\n"
       << "  default_fields = uid=" << kMailUid << " gid=" << kMailGid << " home=" << d
       << "/mail/%u\n"
       << "}\n"
       // Failed logins from one address would slow every later login down
       // by seconds (the test of a wrong password is followed by others).
       << "service anvil {\n"
       << "  unix_listener anvil-auth-penalty {\n"
       << "    mode = 0\n"
       << "  }\n"
       << "}\n"
       << "service pop3-login {\n"
       << "  inet_listener pop3 {\n"
       << "    port = " << port_ << "\n"
       << "  }\n";
  if (withTls_)
    conf << "  inet_listener pop3s {\n"
         << "    port = " << tlsPort_ << "\n"
         << "    ssl = yes\n"
         << "  }\n";
  conf << "}\n";
  if (!conf.flush()) throw std::runtime_error("cannot write " + (dir_ / "dovecot.conf").string());
}

// Launches Dovecot in the foreground (-F), so that the child's pid stays that of the master
// process and waitpid can tell when it exits. Success means a "+OK" greeting on port_, not merely
// an accepted connection.
bool TDovecotServer::Start() {
  const std::string binary = BinaryPath();
  const std::string conf = (dir_ / "dovecot.conf").string();
  const std::string errPath = (dir_ / "dovecot.stderr").string();
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-F"),
                             const_cast<char*>("-c"), const_cast<char*>(conf.c_str()), nullptr};
  const pid_t parent = ::getpid();

  // Parent and child both call setpgid, because either may run first; the group has to exist
  // before Stop() signals it and before the child reaches exec.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test that crashes must not leave the instance running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier attempts, so the final error message can show all of
    // them.
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (err >= 0) {
      ::dup2(err, 1);
      ::dup2(err, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;

  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so it is forgotten here; Stop() then
      // has nothing to signal.
      pid_ = -1;
      return false;
    }
    int fd = ConnectLoopback(port_, 200);
    if (fd >= 0) {
      TFd sock(fd);
      std::string greeting;
      if (ReadLine(fd, deadline, greeting) && greeting.rfind("+OK", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pid_ stays set, so the constructor's catch block can still stop the silent process.
  throw std::runtime_error("dovecot did not greet on " + Address() + " within 10 s; its log:\n" +
                           LogText());
}

void TDovecotServer::Kick(const std::string& user) const {
  // The name passed AddUser's check: letters, digits and ". - _ @" only.
  const std::string doveadm = fs::path(BinaryPath()).parent_path().parent_path() / "bin/doveadm";
  const std::string program = (fs::exists(doveadm) ? doveadm : std::string("doveadm")) + " -c '" +
                              (dir_ / "dovecot.conf").string() + "' ";
  // The session processes, from "user  1  pop3  (pid pid)  (address)".
  std::vector<pid_t> pids;
  // The pids have to be collected before the kick, as the listing no longer shows a session that
  // has ended.
  if (FILE* who = ::popen((program + "who '" + user + "' 2>/dev/null").c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, who)) {
      std::string line = buffer;
      // The blank after the name keeps "u1" from matching a line of "u12" and also skips the
      // heading.
      if (line.rfind(user + " ", 0) != 0) continue;
      size_t open = line.find('('), close = line.find(')', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      std::stringstream in(line.substr(open + 1, close - open - 1));
      for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    }
    ::pclose(who);
  }
  if (std::system((program + "kick '" + user + "' >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("doveadm kick " + user + " failed; the log:\n" + LogText());
  // Gone only once each process has written its last line and exited.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Signal 0 only asks whether the process exists. One deadline covers all the pids, and passing
  // it ends the wait without an error.
  for (pid_t pid : pids)
    while (::kill(pid, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TDovecotServer::Stop() {
  // Makes a second call harmless and guards the kill below: a group number of 0 would address the
  // test's own process group.
  if (pid_ <= 0) return;
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  bool reaped = false;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped) {
    ::kill(-group, SIGKILL);
    // SIGKILL cannot be ignored, so this wait may block; it reaps the child, which would otherwise
    // remain as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The group keeps its id while any member lives, so this reaches only
  // what is left of this instance.
  if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  pid_ = -1;
}

// Creates the maildir before the passwd entry, so a login that succeeds finds its mailbox in
// place. The maildir also serves as the record of which names are taken.
void TDovecotServer::AddUser(const std::string& name, const std::string& password) {
  if (!ValidUserName(name))
    throw std::invalid_argument("not a user name for the passwd file: " + name);
  // The explicit length 4 includes the NUL; built from the literal alone, the string would end
  // before it.
  if (password.find_first_of(std::string(":\r\n\0", 4)) != std::string::npos)
    throw std::invalid_argument("a password for the passwd file holds ':', CR, LF or NUL");
  const fs::path maildir = Maildir(name);
  if (fs::exists(maildir)) throw std::invalid_argument("user exists already: " + name);

  fs::create_directory(maildir);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directory(maildir / sub);
  for (const fs::path& p : {maildir, maildir / "cur", maildir / "new", maildir / "tmp"}) {
    // The mail processes run under this uid and have to move and rename files in each of these
    // directories.
    ChownOrThrow(p, kMailUid, kMailGid);
    fs::permissions(p, fs::perms(0700));
  }
  // Written aside and renamed, so that a login never reads half a file.
  const fs::path passwd = dir_ / "users" / name;
  const fs::path part = dir_ / "users" / (name + ".part");
  {
    std::ofstream out(part, std::ios::trunc);
    // For "u1" with password "pw" the line is "u1:{PLAIN}pw:::::". The empty fields are filled
    // from default_fields in the userdb section.
    out << name << ":{PLAIN}" << password << ":::::\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  // Ownership and mode are set before the rename, so the auth process can read the file as soon as
  // it appears under its final name.
  ChownOrThrow(part, 0, ::getgrnam("dovecot")->gr_gid);
  fs::permissions(part, fs::perms(0640));
  fs::rename(part, passwd);
}

std::string TDovecotServer::Deliver(const std::string& user, const std::string& rawMessage) {
  const fs::path maildir = Maildir(user);
  if (!ValidUserName(user) || !fs::is_directory(maildir / "new"))
    throw std::invalid_argument("no such user: " + user);

  // Fixed widths, so the names sort as they were delivered; no ",S=" size,
  // which Dovecot would trust over the file.
  char name[64];
  // The third delivery at time 1700000000 by process 4242 is named
  // "1700000000.K00000003P4242.kelvor". The counter keeps names apart within one second, and the
  // padding makes 00000009 sort before 00000010.
  std::snprintf(name, sizeof name, "%010lld.K%08uP%d.kelvor",
                static_cast<long long>(std::time(nullptr)), ++deliveries_,
                static_cast<int>(::getpid()));
  const fs::path tmp = maildir / "tmp" / name;
  const fs::path dest = maildir / "new" / name;

  // O_EXCL makes an existing file of this name an error, so no earlier message is overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(ErrnoText("create " + tmp.string()));
  {
    TFd file(fd);
    size_t done = 0;
    while (done < rawMessage.size()) {
      ssize_t n = ::write(fd, rawMessage.data() + done, rawMessage.size() - done);
      if (n < 0 && errno != EINTR) throw std::runtime_error(ErrnoText("write " + tmp.string()));
      if (n > 0) done += static_cast<size_t>(n);
    }
    // Done before the rename, because a session could open the message as soon as it shows up in
    // new/, and it does so under the mail uid.
    if (::fchown(fd, kMailUid, kMailGid) != 0) throw std::runtime_error(ErrnoText("fchown"));
  }
  // Maildir delivery: the message appears whole or not at all.
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    throw std::runtime_error(ErrnoText("rename into " + dest.string()));
  return name;
}

std::vector<std::string> TDovecotServer::UidlListing(const std::string& user,
                                                     const std::string& password) const {
  // One deadline for the whole session: each reply uses up part of the same five seconds.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSessionTimeoutMs);
  int fd = ConnectLoopback(port_, kSessionTimeoutMs);
  if (fd < 0) throw std::runtime_error("cannot connect to " + Address());
  TFd sock(fd);

  std::string line;
  // Leaves the reply in the shared variable line and names the step in the exception, so a failed
  // PASS is told apart from a failed greeting.
  auto expectOk = [&](const std::string& what) {
    if (!ReadLine(fd, deadline, line)) throw std::runtime_error(what + ": no reply");
    if (line.rfind("+OK", 0) != 0) throw std::runtime_error(what + ": " + line);
  };
  expectOk("greeting");
  SendAll(fd, "USER " + user + "\r\n");
  expectOk("USER");
  SendAll(fd, "PASS " + password + "\r\n");
  expectOk("PASS");
  SendAll(fd, "UIDL\r\n");
  expectOk("UIDL");
  std::vector<std::string> uidls;
  for (;;) {
    if (!ReadLine(fd, deadline, line)) throw std::runtime_error("UIDL listing cut off");
    // A lone dot ends a multi-line POP3 reply; an empty mailbox sends it at once and gives an
    // empty list.
    if (line == ".") break;
    size_t blank = line.find(' ');
    if (blank == std::string::npos) throw std::runtime_error("bad UIDL line: " + line);
    // Drops the message number: "2 abc.kelvor" is stored as "abc.kelvor", and its place in the
    // vector stands for the number.
    uidls.push_back(line.substr(blank + 1));
  }
  SendAll(fd, "QUIT\r\n");
  expectOk("QUIT");
  return uidls;
}

// The second file catches what Dovecot prints to its standard streams, such as a complaint about
// the configuration before the log is open.
std::string TDovecotServer::LogText() const {
  return ReadWhole(dir_ / "dovecot.log") + ReadWhole(dir_ / "dovecot.stderr");
}

}  // namespace kelvor::test
