/*
 * Keeps each account's tokens as key=value lines in a file of its own and replaces that file in
 * one step. Write has Format check and build the whole text before the disk is touched, then goes
 * through a temporary file and a rename; Read parses the same keys back. Neither takes the lock
 * itself: a caller that reads, refreshes and writes holds the result of Lock across all three.
 */
#include "TokenStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace kelvor::cli {
namespace {

// The leading # makes Read skip this line; without it the line, having no =, would be refused.
const char* kHeader = "# kelvor-host token file: keep it private (mode 0600)";

// Reads errno, so it must follow the failed call before anything else can change it.
[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// A value stays on its line: a line break in one would let it pose as
// another key.
void CheckValue(const std::string& key, const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F)
      throw std::runtime_error("the token file's " + key + " holds a control character");
}

class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // Gives the descriptor up, so that Write can check the result of close without the destructor
  // closing it again.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Empty optional values are left out, and Read then keeps the field's empty default. A value may
// hold = itself, since Read splits at the first one: scope=a=b comes back as a=b.
std::string Format(const TTokenFile& t) {
  std::string out = std::string(kHeader) + "\n";
  auto line = [&](const std::string& key, const std::string& value) {
    CheckValue(key, value);
    out += key + "=" + value + "\n";
  };
  line("provider", t.provider);
  line("token_url", t.tokenUrl);
  line("client_id", t.clientId);
  if (!t.clientSecret.empty()) line("client_secret", t.clientSecret);
  line("scope", t.scope);
  line("access_token", t.accessToken);
  line("expires_at", std::to_string(t.expiresAt));
  if (!t.refreshToken.empty()) line("refresh_token", t.refreshToken);
  return out;
}

void WriteAll(int fd, const std::string& text, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot write", path);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::filesystem::path TTokenStore::DefaultDir() {
  // XDG base directories: a relative value is to be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::filesystem::path(state) / "kelvor" / "tokens";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    throw std::runtime_error("neither XDG_STATE_HOME nor HOME names a directory: use --token-dir");
  return std::filesystem::path(home) / ".local" / "state" / "kelvor" / "tokens";
}

std::filesystem::path TTokenStore::FileFor(int account) const {
  return dir_ / (std::to_string(account) + ".token");
}

std::optional<TTokenFile> TTokenStore::Read(int account) const {
  std::filesystem::path path = FileFor(account);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return std::nullopt;
  std::ifstream in(path);
  if (!in) Fail("cannot read", path);
  TTokenFile t;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error(path.string() + " is not a token file");
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "provider")
      t.provider = value;
    else if (key == "token_url")
      t.tokenUrl = value;
    else if (key == "client_id")
      t.clientId = value;
    else if (key == "client_secret")
      t.clientSecret = value;
    else if (key == "scope")
      t.scope = value;
    else if (key == "access_token")
      t.accessToken = value;
    else if (key == "refresh_token")
      t.refreshToken = value;
    else if (key == "expires_at")
      t.expiresAt = std::atoll(value.c_str());
  }
  // A refresh needs at least these two. A missing access token is accepted, as token print then
  // fetches one.
  if (t.tokenUrl.empty() || t.clientId.empty())
    throw std::runtime_error(path.string() + " is not a token file");
  return t;
}

void TTokenStore::MakeDir() const {
  std::filesystem::path path;
  // Goes down from the top, one mkdir for each level; a level that exists is left as it is.
  for (const auto& part : dir_) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create", path);
  }
}

void TTokenStore::Write(int account, const TTokenFile& tokens) const {
  std::string text = Format(tokens);
  MakeDir();
  std::filesystem::path path = FileFor(account);
  // In the same directory as the target, because rename replaces a file in one step only within a
  // file system. mkstemp writes the final name into temp.
  std::string temp = (dir_ / ("." + std::to_string(account) + ".token.XXXXXX")).string();
  TFd fd(::mkstemp(temp.data()));  // mode 0600
  if (fd.Get() < 0) Fail("cannot create a file in", dir_);
  try {
    WriteAll(fd.Get(), text, temp);
    // Before the rename, or a crash could leave the new name on contents that never reached the
    // disk.
    if (::fsync(fd.Get()) != 0) Fail("cannot flush", temp);
    if (::close(fd.Release()) != 0) Fail("cannot write", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) Fail("cannot replace", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the directory.
  TFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Its result is not checked: the new file is already in place by now.
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

TTokenStore::TLock::~TLock() {
  ::close(fd_);  // releases the lock
}

std::unique_ptr<TTokenStore::TLock> TTokenStore::Lock(int account) const {
  MakeDir();
  // A file apart from the token file, because Write's rename puts a new file under that name: a
  // lock on the old one would not hold back a process that opens the new one.
  std::filesystem::path path = dir_ / (std::to_string(account) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot open", path);
  // Takes the descriptor over before flock, so a failure there closes it.
  auto lock = std::make_unique<TLock>(fd);
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) Fail("cannot lock", path);
  return lock;
}

}  // namespace kelvor::cli
