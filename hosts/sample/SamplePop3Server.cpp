/*
 * Serves an in-memory mailbox over POP3 on the loopback interface, from one background thread that
 * takes clients one after another. The constructor opens the listening socket and a wake pipe
 * before it starts the thread; for each accepted connection the thread runs a session, which reads
 * lines, turns each into an answer and sends it. Messages may be added from other threads under a
 * mutex, and a session works on the copy it took when it began. The destructor writes to the wake
 * pipe, which ends both the accept loop and a session waiting on its socket.
 */
#include "SamplePop3Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Ascii.h"

namespace kelvor::sample {
namespace {

// Runs of spaces count as one separator: "TOP 1  0" gives "TOP", "1", "0". A blank line gives no
// words, which callers must allow for.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// A message number of the mailbox, 1-based; 0 when the text is none.
size_t Number(const std::vector<std::string>& words, size_t at, size_t count) {
  if (at >= words.size()) return 0;
  const std::string& text = words[at];
  // At most nine digits, so stoul can neither throw nor overflow. "007" reads as 7; "0" comes out
  // as 0 and so counts as no message.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  size_t value = std::stoul(text);
  return value <= count ? value : 0;
}

// The message as a multi-line reply body: CR LF line ends, dot-stuffed, the
// header alone when headerOnly, then the terminating dot line.
std::string Body(const std::string& content, bool headerOnly) {
  std::string out;
  size_t at = 0;
  while (at < content.size()) {
    size_t lf = content.find('\n', at);
    size_t end = lf == std::string::npos ? content.size() : lf;
    std::string line = content.substr(at, end - at);
    // Content may use LF or CR LF; the CR is dropped here so that the line end added below is not
    // doubled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (headerOnly && line.empty()) break;
    // A line that starts with a dot gets a second one, ".a" going out as "..a", so no line of the
    // message can pass for the terminating dot.
    if (!line.empty() && line[0] == '.') out += '.';
    out += line + "\r\n";
    at = lf == std::string::npos ? content.size() : lf + 1;
  }
  return out + ".\r\n";
}

}  // namespace

// One client connection, served to its end on the server's thread.
class TSamplePop3Server::TSession {
 public:
  // The mailbox is copied once, so message numbers keep their meaning for the whole session even
  // while messages are being added.
  TSession(const TSamplePop3Server& server, int fd)
      : server_(server), fd_(fd), mailbox_(server.Mailbox()) {}

  void Run() {
    if (!Send("+OK sample POP3 server ready\r\n")) return;
    std::string line;
    while (ReadLine(line)) {
      bool quit = false;
      // The answer goes out before quit is looked at, so the client still gets its reply to QUIT.
      if (!Send(Answer(Words(line), quit)) || quit) return;
    }
  }

 private:
  std::string Answer(const std::vector<std::string>& words, bool& quit) {
    const std::string verb = words.empty() ? std::string() : AsciiUpper(words[0]);
    const size_t count = mailbox_.size();
    if (verb == "QUIT") {
      quit = true;
      return "+OK bye\r\n";
    }
    if (verb == "CAPA") return "+OK\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n";
    if (verb == "USER") {
      user_ = words.size() > 1 ? words[1] : std::string();
      return "+OK\r\n";
    }
    if (verb == "PASS") {
      // A failed PASS also ends an earlier login, since the flag is overwritten either way.
      loggedIn_ = words.size() > 1 && user_ == server_.user_ && words[1] == server_.password_;
      return loggedIn_ ? "+OK logged in\r\n" : "-ERR wrong user name or password\r\n";
    }
    // The verbs above are answered without a login; whatever comes below may rely on one.
    if (!loggedIn_) return "-ERR log in first\r\n";
    if (verb == "NOOP" || verb == "RSET") return "+OK\r\n";
    if (verb == "STAT") {
      size_t octets = 0;
      for (const TMessage& m : mailbox_) octets += m.content.size();
      return "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
    }
    if (verb == "LIST" || verb == "UIDL") {
      // Takes the 1-based number of the protocol, hence n - 1; callers pass only 1 to count.
      auto entry = [&](size_t n) {
        const TMessage& m = mailbox_[n - 1];
        return std::to_string(n) + " " +
               (verb == "LIST" ? std::to_string(m.content.size()) : m.uidl);
      };
      if (words.size() > 1) {
        size_t n = Number(words, 1, count);
        return n ? "+OK " + entry(n) + "\r\n" : "-ERR no such message\r\n";
      }
      std::string out = "+OK\r\n";
      for (size_t n = 1; n <= count; ++n) out += entry(n) + "\r\n";
      return out + ".\r\n";
    }
    if (verb == "TOP" || verb == "RETR" || verb == "DELE") {
      size_t n = Number(words, 1, count);
      if (!n) return "-ERR no such message\r\n";
      if (verb == "DELE") return "+OK marked\r\n";
      return "+OK\r\n" + Body(mailbox_[n - 1].content, verb == "TOP");
    }
    return "-ERR unknown command\r\n";
  }

  // Waits for the socket or the server's wake pipe; false once the server
  // is stopping.
  bool Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {server_.wakeFds_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
      if (errno != EINTR) return false;
    // The wake byte is not read, so the pipe stays readable and the accept loop sees it as well
    // once the session has returned.
    return !(fds[1].revents & POLLIN);
  }

  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        line = buffer_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // What follows the line stays in the buffer, so commands sent together are answered in
        // turn without waiting on the socket.
        buffer_.erase(0, lf + 1);
        return true;
      }
      // Bounds a line that never ends: without an LF, reading stops once more than 4096 bytes are
      // held.
      if (buffer_.size() > 4096 || !Wait(POLLIN)) return false;
      char chunk[1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (!Wait(POLLOUT)) return false;
      // The kernel may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL
      // makes a closed peer an error return instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  const TSamplePop3Server& server_;
  const int fd_;
  const std::vector<TMessage> mailbox_;
  std::string buffer_;
  std::string user_;
  bool loggedIn_ = false;
};

TSamplePop3Server::TSamplePop3Server(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    // Saved before close, which may change errno. The destructor does not run after a throwing
    // constructor, so the socket is closed here; the pipe, opened last, does not exist on this
    // path.
    std::string reason = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot open the sample POP3 server on loopback: " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the socket and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

TSamplePop3Server::~TSamplePop3Server() {
  char wake = 1;
  while (::write(wakeFds_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // The descriptors are closed only after the join, as the thread may be using them until then.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string TSamplePop3Server::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Seen by sessions that begin afterwards; one already running keeps its copy.
void TSamplePop3Server::AddMessage(const std::string& uidl, const std::string& content) {
  std::lock_guard lock(mutex_);
  messages_.push_back({uidl, content});
}

std::vector<TSamplePop3Server::TMessage> TSamplePop3Server::Mailbox() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void TSamplePop3Server::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs to the session's end before the next accept; other clients meanwhile wait in the listen
    // backlog.
    TSession(*this, fd).Run();
    ::close(fd);
  }
}

}  // namespace kelvor::sample
