#include "CliSupport.h"

#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Cp1251.h"
#include "HostAddress.h"
#include "VisibleText.h"

namespace kelvor::cli {

std::string In(const std::string& utf8) {
  return Utf8ToCp1251(utf8);
}
std::string Out(const std::string& cp1251) {
  return Cp1251ToUtf8(cp1251);
}

std::string Stored(const std::string& what, const std::string& utf8) {
  std::string cp1251 = In(utf8);
  if (!IsValidUtf8(utf8) || Out(cp1251) != utf8)
    throw TUsageError{what + " holds characters that Windows-1251 lacks"};
  return cp1251;
}

void RefuseLineBreaks(const std::string& what, const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw TUsageError{what + " holds a line break"};
}

namespace {

// The longest name the resolver takes (RFC 1035: 253 characters written).
constexpr size_t kMaxHostName = 253;

}  // namespace

std::string UsableHostError(const std::string& cp1251) {
  std::string error = HostTextError(cp1251);
  if (!error.empty()) return error;
  const THostAddress address = ParseHostText(cp1251);
  const std::string& name = address.host;
  // The library skips an account whose host is blank: it would never be
  // checked.
  bool blank = true;
  for (char c : cp1251) blank = blank && static_cast<unsigned char>(c) <= ' ';
  if (name.empty() || blank) return "no host name in \"" + cp1251 + "\"";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F)
      return "bad host \"" + cp1251 + "\": the name holds a blank or a control character";
  }
  if (name.size() > kMaxHostName)
    return "bad host: a name of " + std::to_string(name.size()) + " characters (at most " +
           std::to_string(kMaxHostName) + ")";
  // Colons only in an IPv6 address: "h:995:996" is a port too many, not an
  // address.
  in6_addr v6{};
  if (name.find(':') != std::string::npos && ::inet_pton(AF_INET6, name.c_str(), &v6) != 1)
    return "bad host \"" + cp1251 + "\": neither HOST:PORT nor an IPv6 address";
  return {};
}

namespace {

// The terminal as it was before echo went off, for a signal that ends the
// program at the prompt (Ctrl-C): the shell must not be left without echo.
int gEchoFd = -1;
termios gEchoSaved{};

extern "C" void RestoreEchoAndDie(int signal) {
  if (gEchoFd >= 0) ::tcsetattr(gEchoFd, TCSANOW, &gEchoSaved);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Echo off on the terminal for the scope, restored however the scope ends,
// by a signal that ends the program too.
class TNoEcho {
 public:
  explicit TNoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    gEchoSaved = saved_;
    gEchoFd = fd_;
    for (int i = 0; i < kSignalCount; ++i)
      previous_[i] = std::signal(kSignals[i], RestoreEchoAndDie);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~TNoEcho() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (gEchoFd != fd_) return;
    for (int i = 0; i < kSignalCount; ++i) std::signal(kSignals[i], previous_[i]);
    gEchoFd = -1;
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  static constexpr int kSignalCount = 4;
  static constexpr int kSignals[kSignalCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_;
  termios saved_{};
  bool active_ = false;
  void (*previous_[kSignalCount])(int) = {};
};

}  // namespace

std::string ReadPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  bool read = false;
  if (terminal) {
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    TNoEcho noEcho(STDIN_FILENO);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    read = static_cast<bool>(std::getline(std::cin, line));
  } else {
    read = static_cast<bool>(std::getline(std::cin, line));
  }
  if (terminal) std::fputs("\n", stderr);
  if (!read && line.empty()) throw TUsageError{"no password given: standard input ended"};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string AccountPassword(const TOptions& o, bool tokenAccount) {
  std::string password;
  if (auto var = o.Get("--password-env")) {
    const char* value = std::getenv(var->c_str());
    if (!value) throw TUsageError{"the variable " + *var + " is not set"};
    password = value;
  } else if (tokenAccount && !o.Has("--password")) {
    return "";
  } else {
    password = ReadPassword();
  }
  if (password.empty() && !tokenAccount) throw TUsageError{"the password is empty"};
  RefuseLineBreaks("the password", password);
  return Stored("the password", password);
}

bool IsTokenHost(const std::string& cp1251) {
  if (!HostTextError(cp1251).empty()) return false;
  const std::string auth = ParseHostText(cp1251).auth;
  return auth == "xoauth2" || auth == "oauthbearer";
}

namespace {

// Pads UTF-8 text to a width counted in characters.
std::string Cell(const std::string& utf8, size_t width) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < utf8.size() && chars < width; ++chars) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    out.append(utf8, i, len);
    i += len;
  }
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return VisibleText(text);
}

void PrintTable(const std::vector<std::string>& header, const std::vector<size_t>& widths,
                const std::vector<std::vector<std::string>>& rows, bool tsv) {
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (tsv) {
        if (i) out += '\t';
        out += Clean(cells[i]);
      } else {
        if (i) out += "  ";
        out += i + 1 == cells.size() ? Clean(cells[i]) : Cell(Clean(cells[i]), widths[i]);
      }
    }
    while (!tsv && !out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  line(header);
  for (const auto& row : rows) line(row);
}

}  // namespace kelvor::cli
