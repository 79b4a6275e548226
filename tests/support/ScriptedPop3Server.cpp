/*
 * Runs a POP3 server on one background thread that answers from an in-memory mailbox and departs
 * from the protocol where a test asked for it. Run accepts a connection and Serve sees it through;
 * its TSession reads a line, records it, looks for a matching fault, and either sends the reply
 * from Answer or acts out the fault. Mailbox, settings, faults and counters belong to the server
 * and are guarded by mutex_, since test threads use them too. A session copies the settings when
 * it starts and the mailbox at login, and changes the server's mailbox only at QUIT.
 */
#include "ScriptedPop3Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace kelvor::test {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Several spaces count as one separator and spaces at either end give no word. A line of spaces
// alone gives an empty list, which the session loop treats as an empty verb.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// The lines of a stored message, split at LF with a CR before it dropped; a
// last line without LF is a line all the same.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < content.size()) {
    size_t lf = content.find('\n', at);
    size_t end = lf == std::string::npos ? content.size() : lf;
    std::string line = content.substr(at, end - at);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps past the LF, so content that ends in one gives no extra empty line: "a\r\nb\r\n"
    // yields a and b.
    at = lf == std::string::npos ? content.size() : lf + 1;
  }
  return lines;
}

// At most nine digits, so the value stays within 999999999 and std::stol cannot overflow even a
// 32-bit long. Signs and spaces are refused, and value is written only on success.
bool ParseNumber(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  value = std::stol(text);
  return true;
}

}  // namespace

// One client connection, served on the server's thread. Every wait also
// watches the server's wake pipe, so stopping the server ends it at once.
class TScriptedPop3Server::TSession {
 public:
  // Copies the settings once under the lock, so the session reads them without it and a setter
  // called meanwhile affects later sessions only. Faults are not copied: FindFault looks at the
  // live list for each command.
  TSession(TScriptedPop3Server& server, int fd) : server_(server), fd_(fd) {
    std::lock_guard lock(server_.mutex_);
    user_ = server_.user_;
    password_ = server_.password_;
    pipelining_ = server_.pipelining_;
    greeting_ = server_.greeting_;
    greetingMode_ = server_.greetingMode_;
    chunk_ = server_.chunk_;
    delayMs_ = server_.delayMs_;
    eol_ = server_.bareLf_ ? "\n" : "\r\n";
    oneAtATime_ = server_.oneAtATime_;
    idleTimeoutMs_ = server_.idleTimeoutMs_;
  }

  // The session ended with a reset rather than an orderly close.
  bool reset = false;

  // Returning from here ends the session; Serve then closes the socket in the way that reset tells
  // it to.
  void Run() {
    if (greetingMode_ == TGreetingMode::Drop) return;
    if (greetingMode_ == TGreetingMode::Silent) return DrainUntilGone();
    if (!Send(greeting_ + eol_)) return;
    std::string line;
    // The idle limit applies only after login. Before that, -1 lets the client take as long as it
    // likes.
    while (ReadLine(line, loggedIn_ ? idleTimeoutMs_ : -1)) {
      {
        // Recorded before any reply goes out, so a client that has its answer finds the command in
        // Commands. The scope ends before FindFault, which takes the same mutex itself.
        std::lock_guard lock(server_.mutex_);
        server_.commands_.push_back(line);
      }
      std::vector<std::string> words = Words(line);
      std::string verb = words.empty() ? std::string() : Upper(words[0]);
      std::optional<TFault> fault = FindFault(verb);
      if (!fault) {
        bool quit = false;
        if (!Send(Answer(verb, words, true, quit)) || quit) return;
        continue;
      }
      const TFault& copy = *fault;
      switch (copy.kind) {
        case TFaultKind::Reply: {
          bool quit = false;
          // A scripted positive reply still carries out the command as far as Answer accepts it,
          // so later replies agree with what the client was told. With "+OK" for DELE the message
          // is marked; with "-ERR" it is not. The text Answer returns is discarded here.
          bool effect = !copy.bytes.empty() && copy.bytes[0] == '+';
          if (effect) Answer(verb, words, true, quit);
          if (!Send(copy.bytes + eol_) || quit) return;
          break;
        }
        // No line end is added and the command has no effect, so even a QUIT answered this way
        // leaves the session running.
        case TFaultKind::Raw:
          if (!Send(copy.bytes)) return;
          break;
        // Later commands are still read and recorded, but none is answered.
        case TFaultKind::Silent:
          return DrainUntilGone();
        case TFaultKind::Drop: {
          bool quit = false;
          // The real reply is built without its effect and then cut: for QUIT, afterBytes 3 sends
          // "+OK" out of "+OK bye", and no message is deleted. A count beyond the reply's length
          // sends all of it.
          std::string reply = Answer(verb, words, false, quit);
          Send(reply.substr(0, std::min(copy.afterBytes, reply.size())));
          return;
        }
        case TFaultKind::Reset:
          reset = true;
          return;
        case TFaultKind::ForEver:
          if (!Send(copy.bytes)) return;
          for (;;) {
            // A timeout gives 0 and lets the next line go out; the wake byte or an error ends the
            // session. Without an interval only Send slows the loop, by waiting when the client
            // does not keep up.
            if (copy.intervalMs > 0) {
              pollfd p{server_.wakeFds_[0], POLLIN, 0};
              if (::poll(&p, 1, copy.intervalMs) != 0) return;
            }
            if (server_.stop_ || !Send(copy.line)) return;
          }
      }
    }
    // ReadLine also returns false at the end of input and on a stop; only a passed idle limit
    // earns this parting line.
    if (idleTimedOut_) Send("-ERR Disconnected for inactivity." + eol_);
  }

 private:
  // Counts the verb over all sessions of the server, so the second RETR may fall in another
  // connection than the first. Commands without a fault are counted as well, so a fault added
  // later is held against the total so far. The first match in the order of adding wins: a kEvery
  // fault hides those added after it. The fault is returned as a copy, since the list may change
  // once the lock is released.
  std::optional<TFault> FindFault(const std::string& verb) {
    std::lock_guard lock(server_.mutex_);
    int count = ++server_.seen_[verb];
    auto it = server_.faults_.find(verb);
    if (it == server_.faults_.end()) return std::nullopt;
    for (const TFault& fault : it->second)
      if (fault.occurrence == kEvery || fault.occurrence == count) return fault;
    return std::nullopt;
  }

  // The real reply to a command. Without effect, nothing changes (the reply
  // of a fault that drops the connection).
  std::string Answer(const std::string& verb, const std::vector<std::string>& words, bool effect,
                     bool& quit) {
    std::string ok = "+OK";
    // CAPA and QUIT are handled ahead of the login check, so they work in either state.
    if (verb == "CAPA") {
      std::string reply =
          "+OK Capability list follows" + eol_ + "USER" + eol_ + "UIDL" + eol_ + "TOP" + eol_;
      if (pipelining_) reply += "PIPELINING" + eol_;
      return reply + "." + eol_;
    }
    if (verb == "QUIT") {
      if (effect) {
        quit = true;
        // Deletions take effect only here. A session that ends without QUIT leaves the server's
        // mailbox as it was.
        if (loggedIn_) Commit();
      }
      return "+OK bye" + eol_;
    }
    if (!loggedIn_) {
      if (verb == "USER") {
        if (words.size() != 2) return "-ERR USER needs a name" + eol_;
        // Accepted unchecked: a wrong name is refused only at PASS, with the same reply as a wrong
        // password.
        if (effect) givenUser_ = words[1];
        return "+OK" + eol_;
      }
      if (verb == "PASS") {
        std::string given = words.size() >= 2 ? words[1] : std::string();
        if (givenUser_ != user_ || given != password_) return "-ERR invalid login" + eol_;
        if (effect) LogIn();
        return "+OK logged in" + eol_;
      }
      if (verb.empty()) return "-ERR empty command" + eol_;
      return "-ERR not logged in" + eol_;
    }
    if (verb == "NOOP") return "+OK" + eol_;
    if (verb == "RSET") {
      if (effect) std::fill(deleted_.begin(), deleted_.end(), false);
      return "+OK" + eol_;
    }
    if (verb == "STAT") {
      size_t count = 0, octets = 0;
      for (size_t i = 0; i < box_.size(); ++i)
        if (!deleted_[i]) ++count, octets += Size(i);
      return "+OK " + std::to_string(count) + " " + std::to_string(octets) + eol_;
    }
    if (verb == "LIST" || verb == "UIDL") {
      auto entry = [&](size_t i) {
        return std::to_string(i + 1) + " " +
               (verb == "LIST" ? std::to_string(Size(i)) : box_[i].uidl);
      };
      if (words.size() >= 2) {
        size_t i = 0;
        std::string error;
        if (!Find(words[1], i, error)) return error;
        return "+OK " + entry(i) + eol_;
      }
      std::string reply = "+OK" + eol_;
      // Deleted messages are left out, but the others keep their numbers: with the second of three
      // deleted, the list shows 1 and 3.
      for (size_t i = 0; i < box_.size(); ++i)
        if (!deleted_[i]) reply += entry(i) + eol_;
      return reply + "." + eol_;
    }
    if (verb == "RETR" || verb == "TOP") {
      if (words.size() < 2 || (verb == "TOP" && words.size() < 3))
        return "-ERR missing argument" + eol_;
      size_t i = 0;
      std::string error;
      if (!Find(words[1], i, error)) return error;
      // Stays at -1 for RETR, which means no limit; TOP puts the requested count here.
      long bodyLines = -1;
      if (verb == "TOP" && !ParseNumber(words[2], bodyLines)) return "-ERR bad line count" + eol_;
      std::string reply = "+OK " + std::to_string(Size(i)) + " octets" + eol_;
      bool inBody = false;
      long sentBody = 0;
      for (const std::string& line : Lines(box_[i].content)) {
        // Header lines are not counted. For a count of 2, sentBody is 0 and 1 at the first two
        // body lines, which go out, and 2 at the third, where the loop ends.
        if (inBody && bodyLines >= 0 && sentBody++ >= bodyLines) break;
        if (!inBody && line.empty()) {
          inBody = true;
          if (bodyLines == 0) break;
        }
        // A line that starts with a dot gets a second one, so ".a" goes out as "..a" and a lone
        // dot in the message cannot be taken for the end of the reply.
        reply += (!line.empty() && line[0] == '.' ? "." : "") + line + eol_;
      }
      return reply + "." + eol_;
    }
    if (verb == "DELE") {
      size_t i = 0;
      std::string error;
      if (words.size() < 2) return "-ERR missing argument" + eol_;
      if (!Find(words[1], i, error)) return error;
      // Only marks the message, so numbers stay valid for the rest of the session and RSET can
      // still undo it.
      if (effect) deleted_[i] = true;
      return "+OK message " + words[1] + " deleted" + eol_;
    }
    return "-ERR unknown command" + eol_;
  }

  // Turns the client's message number, which starts at 1, into an index into box_. The range
  // includes deleted messages, which get an error of their own. On false, error is a complete
  // reply with its line end, ready to be returned by Answer.
  bool Find(const std::string& text, size_t& index, std::string& error) {
    long number = 0;
    if (!ParseNumber(text, number) || number < 1 || static_cast<size_t>(number) > box_.size()) {
      error = "-ERR no such message" + eol_;
      return false;
    }
    index = static_cast<size_t>(number - 1);
    if (deleted_[index]) {
      error = "-ERR message " + text + " already deleted" + eol_;
      return false;
    }
    return true;
  }

  // Counts two octets for each line end whatever the stored text or eol_ uses, and leaves out dots
  // added for sending. "a\nbc\n" gives 3 + 4 = 7.
  size_t Size(size_t i) const {
    size_t octets = 0;
    for (const std::string& line : Lines(box_[i].content)) octets += line.size() + 2;
    return octets;
  }

  // Takes a snapshot of the mailbox, so message numbers stay fixed for the session. A message
  // added meanwhile shows up at the next login.
  void LogIn() {
    loggedIn_ = true;
    std::lock_guard lock(server_.mutex_);
    box_ = server_.messages_;
    deleted_.assign(box_.size(), false);
  }

  // Looks messages up by uidl and not by index, since the server's list may have changed since
  // login. Each marked entry erases the first match, and one that is already gone is passed over.
  void Commit() {
    std::lock_guard lock(server_.mutex_);
    auto& messages = server_.messages_;
    for (size_t i = 0; i < box_.size(); ++i) {
      if (!deleted_[i]) continue;
      auto it = std::find_if(messages.begin(), messages.end(),
                             [&](const TMessage& m) { return m.uidl == box_[i].uidl; });
      if (it != messages.end()) messages.erase(it);
    }
  }

  // Waits for fd to be ready; false when the server stops. A timeout counts
  // as ready: the caller looks again.
  bool Wait(short events, int timeoutMs = -1) {
    pollfd p[2] = {{fd_, events, 0}, {server_.wakeFds_[0], POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      // A client that has hung up also counts as ready; the recv or send that follows finds that
      // out.
      if (rc < 0 || p[1].revents != 0 || server_.stop_) return false;
      return true;
    }
  }

  // False at the end of the input, when the server stops, or once
  // idleTimeoutMs (if not negative) passed without a whole line.
  bool ReadLine(std::string& line, int idleTimeoutMs = -1) {
    // One deadline for the whole line, so a client that sends a byte now and then does not extend
    // it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(idleTimeoutMs, 0));
    for (;;) {
      // The buffer is searched before waiting: pipelined commands can arrive in one recv, and a
      // wait for new input would then leave the later ones unanswered.
      size_t lf = in_.find('\n');
      if (lf != std::string::npos) {
        line = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      int waitMs = -1;
      if (idleTimeoutMs >= 0) {
        waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
        if (waitMs <= 0) {
          idleTimedOut_ = true;
          return false;
        }
      }
      if (!Wait(POLLIN, waitMs)) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, oneAtATime_ ? 1 : sizeof buffer, 0);
      // The socket does not block, so these errors only mean that there is nothing to read yet.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // Zero is the end of the input; an unfinished line left in in_ is dropped.
      if (n <= 0) return false;
      in_.append(buffer, static_cast<size_t>(n));
    }
  }

  void DrainUntilGone() {
    std::string line;
    while (ReadLine(line)) {
      std::lock_guard lock(server_.mutex_);
      server_.commands_.push_back(line);
    }
  }

  // Sends in pieces of chunk_ bytes with a pause between them: 10 bytes with a chunk of 4 go out
  // as 4, 4 and 2, with two pauses and none before the first. A chunk_ of 0 means one piece and so
  // no pause. Returns false when the client is gone or the server stops.
  bool Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      if (at > 0 && delayMs_ > 0) {
        // The wake pipe ends the pause early when the server stops.
        pollfd p{server_.wakeFds_[0], POLLIN, 0};
        if (::poll(&p, 1, delayMs_) != 0 || server_.stop_) return false;
      }
      size_t piece = chunk_ == 0 ? bytes.size() - at : std::min(chunk_, bytes.size() - at);
      size_t end = at + piece;
      while (at < end) {
        // MSG_NOSIGNAL makes a write to a closed connection an error; otherwise SIGPIPE would by
        // default end the whole test program. A short write is fine, as the inner loop goes on
        // until the piece is out.
        ssize_t n = ::send(fd_, bytes.data() + at, end - at, MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          // The socket's send buffer is full, so this waits until the client has read some of it.
          if (!Wait(POLLOUT)) return false;
        } else {
          return false;
        }
      }
    }
    return true;
  }

  TScriptedPop3Server& server_;
  int fd_;
  std::string user_, password_, greeting_, eol_;
  bool pipelining_ = true;
  TGreetingMode greetingMode_ = TGreetingMode::Normal;
  size_t chunk_ = 0;
  int delayMs_ = 0;
  bool oneAtATime_ = false;
  int idleTimeoutMs_ = -1;
  bool idleTimedOut_ = false;

  // Bytes received but not yet returned as lines; it may hold several commands.
  std::string in_;
  std::string givenUser_;
  bool loggedIn_ = false;
  // deleted_[i] belongs to box_[i]. LogIn sets both to the same length, and both are empty before
  // it.
  std::vector<TMessage> box_;
  std::vector<bool> deleted_;
};

// Asks for port 0 on the loopback interface and reads back the port the kernel chose.
TScriptedPop3Server::TScriptedPop3Server() {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listenFd_, 16) ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length)) {
    // Read before the close calls, which may change errno. The descriptors are closed by hand
    // because the destructor does not run when a constructor throws.
    std::string error = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    throw std::runtime_error("scripted POP3 server cannot listen: " + error);
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Run uses the listening socket and the wake pipe at once. Clients can
  // connect from here on and wait in the listen queue until they are accepted.
  thread_ = std::thread([this] { Run(); });
}

// Sets stop_ before waking the thread, so that whoever wakes sees it. The byte is never read,
// which keeps the pipe readable and ends every later wait as well. The descriptors are closed only
// after the join, because the thread uses them until then.
TScriptedPop3Server::~TScriptedPop3Server() {
  stop_ = true;
  char byte = 0;
  while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string TScriptedPop3Server::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void TScriptedPop3Server::AddMessage(const std::string& uidl, const std::string& content) {
  std::lock_guard lock(mutex_);
  messages_.push_back({uidl, content});
}

std::vector<std::string> TScriptedPop3Server::Uidls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> uidls;
  for (const TMessage& m : messages_) uidls.push_back(m.uidl);
  return uidls;
}

void TScriptedPop3Server::SetCredentials(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  user_ = user;
  password_ = password;
}

void TScriptedPop3Server::SetPipelining(bool advertised) {
  std::lock_guard lock(mutex_);
  pipelining_ = advertised;
}

void TScriptedPop3Server::SetGreeting(const std::string& line) {
  std::lock_guard lock(mutex_);
  greeting_ = line;
}

void TScriptedPop3Server::SetGreetingMode(TGreetingMode mode) {
  std::lock_guard lock(mutex_);
  greetingMode_ = mode;
}

void TScriptedPop3Server::SetChunking(size_t bytesPerWrite, int delayMs) {
  std::lock_guard lock(mutex_);
  chunk_ = bytesPerWrite;
  delayMs_ = delayMs;
}

void TScriptedPop3Server::SetBareLf(bool bareLf) {
  std::lock_guard lock(mutex_);
  bareLf_ = bareLf;
}

void TScriptedPop3Server::SetOneAtATime(bool oneAtATime) {
  std::lock_guard lock(mutex_);
  oneAtATime_ = oneAtATime;
}

void TScriptedPop3Server::SetIdleTimeout(int ms) {
  std::lock_guard lock(mutex_);
  idleTimeoutMs_ = ms;
}

void TScriptedPop3Server::AddFault(const std::string& verb, TFault fault) {
  std::lock_guard lock(mutex_);
  // Stored in upper case because sessions look verbs up that way, so "retr" and "RETR" share one
  // list. Faults add up; a new one does not replace an earlier one.
  faults_[Upper(verb)].push_back(std::move(fault));
}

void TScriptedPop3Server::ReplyWith(const std::string& verb, const std::string& line,
                                    int occurrence) {
  AddFault(verb, {TFaultKind::Reply, occurrence, line});
}

void TScriptedPop3Server::ReplyRaw(const std::string& verb, const std::string& bytes,
                                   int occurrence) {
  AddFault(verb, {TFaultKind::Raw, occurrence, bytes});
}

void TScriptedPop3Server::StaySilent(const std::string& verb, int occurrence) {
  AddFault(verb, {TFaultKind::Silent, occurrence, {}});
}

void TScriptedPop3Server::DropConnection(const std::string& verb, int occurrence,
                                         size_t afterBytes) {
  AddFault(verb, {TFaultKind::Drop, occurrence, {}, afterBytes});
}

void TScriptedPop3Server::ResetConnection(const std::string& verb, int occurrence) {
  AddFault(verb, {TFaultKind::Reset, occurrence, {}});
}

void TScriptedPop3Server::SendForEver(const std::string& verb, const std::string& head,
                                      const std::string& line, int intervalMs, int occurrence) {
  // The head goes into bytes and is sent once, while line is repeated. The 0 fills afterBytes,
  // which this kind does not use.
  AddFault(verb, {TFaultKind::ForEver, occurrence, head, 0, line, intervalMs});
}

// Returns a copy, as the server thread may append while the caller reads.
std::vector<std::string> TScriptedPop3Server::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

int TScriptedPop3Server::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// The count is a total since the server started, not a number of further sessions. The result is
// false if the time runs out first.
bool TScriptedPop3Server::WaitForSessionsEnded(int count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return sessionsEnded_ >= count; });
}

// Serves one client at a time; others wait in the listen queue until Serve returns.
void TScriptedPop3Server::Run() {
  while (!stop_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listening socket does not block, so a client that left between poll and accept gives an
    // error here and not a hang.
    if (fd < 0) continue;
    Serve(fd);
  }
}

void TScriptedPop3Server::Serve(int fd) {
  {
    std::lock_guard lock(mutex_);
    ++sessions_;
  }
  TSession session(*this, fd);
  session.Run();
  if (session.reset) {
    // Lingering switched on with a time of 0 makes the close send a reset and discard unsent data.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    // Input left unread would turn the close into a reset, and a reset makes
    // the client's kernel discard replies it has not read yet: a dropped
    // connection is to end in an orderly close after everything sent so far.
    // A pipelining client may still be sending when the session ends, so the
    // end of the stream goes out first and input is read until the client
    // closes too (or a short while has passed).
    ::shutdown(fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      // Either the client has closed its side or the connection failed; the excluded errors only
      // mean that no input is waiting.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents != 0) break;
    }
  }
  ::close(fd);
  {
    // Counted after the close, so a waiter that sees the count knows the socket is closed. The
    // lock is released before the notification, so the woken thread can take it at once.
    std::lock_guard lock(mutex_);
    ++sessionsEnded_;
  }
  ended_.notify_all();
}

}  // namespace kelvor::test
