// The POP3 client (RFC 1939, with PIPELINING from RFC 2449).
//
// Every reply is read through one buffered line reader: a line ends at LF, a
// CR directly before it belongs to the line end, and the reader hands the
// line's bytes on in pieces of at most one read. What is kept of a line is
// decided by its consumer (status and listing lines are bounded, header lines
// cut, message lines streamed), so no reply can make the client hold more
// than its bound plus one read.

#include "Pop3Client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <utility>

namespace kelvor {

namespace {

using TClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// RETR output is gathered into pieces of about this size before the sink
// sees it: few calls, constant memory.
constexpr size_t kSinkPiece = 64 * 1024;
// A server line quoted in an error text is cut here: the text ends up in a
// message box.
constexpr size_t kMaxQuotedLine = 512;
constexpr size_t kMaxWindowCommands = 64;
// While replies are buffered, the window is topped up this many at a time.
constexpr size_t kTopUpBatch = 8;

bool IsOk(const std::string& line) {
  return line.size() >= 3 && line[0] == '+' && (line[1] == 'O' || line[1] == 'o') &&
         (line[2] == 'K' || line[2] == 'k');
}

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string TopCommand(int32_t number) {
  return "TOP " + std::to_string(number) + " 0";
}

// The first token of a capability line, compared without regard to case.
bool IsPipeliningCapability(const std::string& line) {
  static const std::string_view kName = "PIPELINING";
  size_t end = line.find_first_of(" \t");
  std::string_view token = std::string_view(line).substr(0, end);
  if (token.size() != kName.size()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

// One connection. Invariant: while transport is open, the reader stands at
// the start of a reply (or of the greeting) that has not been read; any
// failure in the middle of a reply closes the transport, since what follows
// cannot be told apart from the rest of that reply.
struct TPop3Client::TSession {
  enum class TPipelining { Unknown, Yes, No };

  std::unique_ptr<TTransport> transport;
  // Tells this connection from a later one at the same address.
  uint64_t serial = NextSerial();
  std::string password;  // only to keep it out of error texts
  int readTimeoutMs = 30000;
  TPipelining pipelining = TPipelining::Unknown;
  // Replies of a pipelined batch not read yet.
  size_t pendingReplies = 0;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadChunk);
  size_t begin = 0;
  size_t end = 0;

  ~TSession() { Close(); }

  static uint64_t NextSerial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  bool Open() const { return transport && transport->IsOpen(); }
  void Close() {
    if (transport && transport->IsOpen()) transport->Close();
  }

  // "label: detail", with the password masked wherever a server echoed it
  // and an overlong detail cut.
  std::string ErrorText(const std::string& label, std::string detail) const {
    if (detail.size() > kMaxQuotedLine) detail = detail.substr(0, kMaxQuotedLine) + "...";
    std::string text = label + ": " + detail;
    if (!password.empty()) {
      for (size_t at = text.find(password); at != std::string::npos;
           at = text.find(password, at + 4))
        text.replace(at, password.size(), "****");
    }
    return text;
  }

  [[noreturn]] void NotConnected(const std::string& label) const {
    throw TPop3Error(label + ": not connected");
  }

  // Runs a step of reading or writing; any failure closes the connection and
  // comes out as TPop3Error naming the command. Errors of the caller's own
  // code (a sink that cannot write) close it as well and pass unchanged.
  template <class F>
  auto Guarded(const std::string& label, F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const TPop3Error& e) {
      Close();
      throw TPop3Error(ErrorText(label, e.what()));
    } catch (...) {
      Close();
      throw;
    }
  }

  void Send(const std::string& label, const std::string& command) {
    if (!Open()) NotConnected(label);
    if (pendingReplies > 0) {
      // Called from a reply handler in the middle of a batch: the reply read
      // next would be one of the batch's.
      Close();
      throw TPop3Error(label +
                       ": the connection was closed, replies to earlier commands were "
                       "still on their way");
    }
    std::string line = command + "\r\n";
    Guarded(label, [&] { transport->Write(line.data(), line.size()); });
  }

  // The next line, handed to piece(data, size) in non-empty pieces without
  // its line end. The end of the stream before the LF throws.
  //
  // The line must be complete within readTimeoutMs of the start of its read:
  // a per-read timeout alone would let a server that sends a byte now and
  // then hold the caller for ever. With renewEvery, each that many bytes of
  // the line give it the time again (a message line of any length may come
  // down a slow link, as long as it keeps coming).
  template <class F>
  void ReadLine(F&& piece, size_t renewEvery = 0) {
    bool pendingCr = false;
    auto deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs);
    size_t sinceRenewal = 0;
    bool firstRead = true;
    for (;;) {
      if (begin == end) {
        // Checked here too, since a server that floods the line never lets
        // the transport wait.
        if (!firstRead && TClock::now() >= deadline)
          throw TPop3Error("the server sent no complete line within " +
                           std::to_string(readTimeoutMs) + " ms");
        firstRead = false;
        begin = 0;
        end = transport->ReadUntil(buffer.get(), kReadChunk, deadline);
        if (end == 0) throw TPop3Error("the server closed the connection");
      }
      const char* data = buffer.get() + begin;
      size_t size = end - begin;
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
      size_t take = lf ? static_cast<size_t>(lf - data) : size;
      begin += lf ? take + 1 : take;
      if (renewEvery > 0 && (sinceRenewal += take) >= renewEvery) {
        sinceRenewal = 0;
        deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs);
      }
      if (pendingCr && take > 0) piece("\r", 1);
      if (take > 0) pendingCr = false;
      bool crLast = take > 0 && data[take - 1] == '\r';
      if (crLast) --take;
      if (take > 0) piece(data, take);
      if (lf) return;
      if (crLast) pendingCr = true;
    }
  }

  std::string ReadBoundedLine() {
    std::string line;
    ReadLine([&](const char* data, size_t size) {
      if (line.size() + size > kMaxReplyLine)
        throw TPop3Error("the server sent a line longer than " + std::to_string(kMaxReplyLine) +
                         " bytes");
      line.append(data, size);
    });
    return line;
  }

  std::string ReadStatus(const std::string& label) {
    return Guarded(label, [&] { return ReadBoundedLine(); });
  }

  std::string Exchange(const std::string& label, const std::string& command) {
    Send(label, command);
    return ReadStatus(label);
  }

  void RequireOk(const std::string& label, const std::string& command) {
    std::string reply = Exchange(label, command);
    if (!IsOk(reply)) throw TPop3Error(ErrorText(label, reply));
  }

  // The lines of a multi-line reply up to the single ".", unstuffed.
  void ReadListing(const std::string& label, std::vector<std::string>& lines) {
    Guarded(label, [&] {
      size_t bytes = 0;
      for (;;) {
        std::string line = ReadBoundedLine();
        if (line == ".") return;
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        bytes += line.size();
        if (lines.size() == kMaxListingLines || bytes > kMaxListingBytes)
          throw TPop3Error("the server sent a listing of more than " +
                           std::to_string(kMaxListingLines) + " lines or " +
                           std::to_string(kMaxListingBytes) + " bytes");
        lines.push_back(std::move(line));
      }
    });
  }

  // Like ReadListing, but a line is cut at kMaxHeaderLine and, once the block
  // would pass kMaxHeaderBlock (two bytes of line end counted per line), the
  // rest is read and dropped: a header is kept whole up to the bound, never
  // with holes.
  void ReadHeaderBlock(const std::string& label, std::vector<std::string>& lines) {
    Guarded(label, [&] {
      size_t block = 0;
      bool full = false;
      for (;;) {
        std::string line;
        size_t total = 0;
        ReadLine([&](const char* data, size_t size) {
          total += size;
          if (line.size() <= kMaxHeaderLine)
            line.append(data, std::min(size, kMaxHeaderLine + 1 - line.size()));
        });
        if (total == 1 && line == ".") return;
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
        if (full || block + line.size() + 2 > kMaxHeaderBlock) {
          full = true;
          continue;
        }
        block += line.size() + 2;
        lines.push_back(std::move(line));
      }
    });
  }

  // The message lines to sink, each with CR LF, in pieces of about
  // kSinkPiece; a line of any length passes through unchanged.
  void StreamMessage(const std::string& label,
                     const std::function<void(const char* data, size_t size)>& sink) {
    Guarded(label, [&] {
      std::string out;
      out.reserve(kSinkPiece + kReadChunk);
      auto flush = [&] {
        if (!out.empty()) sink(out.data(), out.size());
        out.clear();
      };
      for (;;) {
        bool atStart = true;
        bool leadingDot = false;  // the line began with a dot not yet written
        ReadLine(
            [&](const char* data, size_t size) {
              if (atStart) {
                atStart = false;
                if (data[0] == '.') {
                  leadingDot = true;
                  ++data;
                  if (--size == 0) return;
                }
              }
              if (leadingDot) {
                leadingDot = false;
                // ".." stands for "."; a lone leading dot before anything else
                // was not stuffed and stays.
                if (data[0] != '.') out.push_back('.');
              }
              out.append(data, size);
              if (out.size() >= kSinkPiece) flush();
            },
            kSinkPiece);
        if (leadingDot) break;  // the line was a single "."
        out += "\r\n";
        if (out.size() >= kSinkPiece) flush();
      }
      flush();
    });
  }
};

TPop3Client::TPop3Client(TTransportFactory transports) : transports_(std::move(transports)) {}

TPop3Client::~TPop3Client() = default;

// S: +OK ready / C: USER name / S: +OK / C: PASS secret / S: +OK
void TPop3Client::Connect(int connectTimeoutMs) {
  session_.reset();
  if (HoldsLineBreakOrNul(Username))
    throw TPop3Error("USER: the user name holds a line break or NUL; nothing was sent");
  if (HoldsLineBreakOrNul(Password))
    throw TPop3Error("PASS ****: the password holds a line break or NUL; nothing was sent");
  std::string host;
  uint16_t port = 110;
  SplitHostPort(Host, host, port);

  auto session = std::make_unique<TSession>();
  session->password = Password;
  session->readTimeoutMs = ReadTimeoutMs;
  session->transport = transports_(host, port, connectTimeoutMs, ReadTimeoutMs);
  if (!session->transport) throw TPop3Error("cannot connect to " + Host);

  std::string greeting = session->ReadStatus("greeting");
  if (!IsOk(greeting)) throw TPop3Error(session->ErrorText("greeting", greeting));
  session->RequireOk("USER " + Username, "USER " + Username);
  session->RequireOk("PASS ****", "PASS " + Password);
  session_ = std::move(session);
}

bool TPop3Client::Connected() const {
  return session_ && session_->Open();
}

void TPop3Client::Noop() {
  if (!Connected()) throw TPop3Error("NOOP: not connected");
  session_->RequireOk("NOOP", "NOOP");
}

// C: QUIT / S: +OK. The server commits the session's deletions only here; a
// failure is reported, after the connection was closed all the same.
void TPop3Client::Disconnect() {
  std::unique_ptr<TSession> session = std::move(session_);
  if (!session || !session->Open()) return;
  // A session the server has already ended (an idle timeout, a restart)
  // cannot be ended again: asking would only fail the caller's next command.
  if (session->begin == session->end && session->transport->PeerClosed()) return;
  std::string reply = session->Exchange("QUIT", "QUIT");
  session->Close();
  if (!IsOk(reply)) throw TPop3Error(session->ErrorText("QUIT", reply));
}

// C: UIDL / S: +OK / S: 1 abc / S: 2 def / S: .
bool TPop3Client::UidlListing(std::vector<std::string>& lines) {
  lines.clear();
  if (!Connected()) throw TPop3Error("UIDL: not connected");
  if (!IsOk(session_->Exchange("UIDL", "UIDL"))) return false;
  std::vector<std::string> read;
  session_->ReadListing("UIDL", read);
  lines = std::move(read);
  return true;
}

// C: TOP 3 0 / S: +OK / S: Subject: x / S: .
void TPop3Client::RetrieveHeader(int32_t number, std::vector<std::string>& lines) {
  std::string command = TopCommand(number);
  lines.clear();
  if (!Connected()) throw TPop3Error(command + ": not connected");
  std::string reply = session_->Exchange(command, command);
  if (!IsOk(reply)) throw TPop3Error(session_->ErrorText(command, reply));
  std::vector<std::string> read;
  session_->ReadHeaderBlock(command, read);
  lines = std::move(read);
}

// C: TOP 1 0 / C: TOP 2 0 / ... (one window) / S: +OK ... . / S: +OK ... .
//
// A window is written whole and then only read: it is small enough for the
// socket's buffers, so a server that answers each command before it reads
// the next one cannot make us block in a write while it waits for our read.
void TPop3Client::RetrieveHeaders(
    const std::vector<int32_t>& numbers,
    const std::function<void(size_t index, const std::vector<std::string>& lines,
                             const std::string& error)>& onReply) {
  const std::vector<std::string> none;
  size_t next = 0;

  auto lockstepFrom = [&](size_t from) {
    for (size_t i = from; i < numbers.size(); ++i) {
      std::vector<std::string> lines;
      std::string error;
      try {
        RetrieveHeader(numbers[i], lines);
      } catch (const TPop3Error& e) {
        error = e.what();
        lines.clear();
      }
      onReply(i, lines, error);
    }
  };

  if (numbers.empty()) return;
  if (Connected() && session_->pipelining == TSession::TPipelining::Unknown) {
    // C: CAPA / S: +OK / S: PIPELINING / S: .  An -ERR means RFC 1939 only.
    session_->pipelining = TSession::TPipelining::No;
    std::string capaError;
    try {
      if (IsOk(session_->Exchange("CAPA", "CAPA"))) {
        std::vector<std::string> capabilities;
        session_->ReadListing("CAPA", capabilities);
        for (const std::string& line : capabilities)
          if (IsPipeliningCapability(line)) session_->pipelining = TSession::TPipelining::Yes;
      }
    } catch (const TPop3Error& e) {
      capaError = e.what();
    }
    if (!capaError.empty()) {
      // The connection is gone; the first header takes the cause.
      onReply(0, none, capaError);
      next = 1;
    }
  }
  if (!Connected() || session_->pipelining != TSession::TPipelining::Yes) return lockstepFrom(next);

  // A sliding window: commands go out ahead of the replies, at most
  // kMaxWindowCommands of them and never more unanswered bytes than the
  // socket's send buffer holds, so the server answers while the replies
  // already read are stored, and neither side can block the other.
  TSession& session = *session_;
  const uint64_t serial = session.serial;
  // A reply handler may end the session (a dialog it shows lets other
  // commands of the caller run); then nothing of it may be touched again.
  auto sameSession = [&] { return session_ && session_->serial == serial; };
  const size_t budget = session.transport->SendBufferSize();
  std::deque<size_t> unanswered;  // the byte sizes of the commands sent ahead
  size_t unansweredBytes = 0;
  size_t sent = next;
  std::string sendError;  // a write failed: nothing more goes out

  for (size_t index = next; index < numbers.size(); ++index) {
    // Commands go out in small batches while replies are waiting to be read,
    // and the window is filled whole before a read that would have to wait:
    // fewer, larger writes, and the server is never left idle.
    const bool mustWait = session.begin == session.end;
    const bool roomForBatch = unanswered.size() + kTopUpBatch <= kMaxWindowCommands;
    if (sendError.empty() && (mustWait || roomForBatch || unanswered.empty())) {
      std::string batch;
      while (sent < numbers.size() && unanswered.size() < kMaxWindowCommands) {
        std::string line = TopCommand(numbers[sent]) + "\r\n";
        if (!unanswered.empty() && unansweredBytes + line.size() > budget) break;
        batch += line;
        unanswered.push_back(line.size());
        unansweredBytes += line.size();
        ++sent;
      }
      if (!batch.empty()) {
        try {
          session.transport->Write(batch.data(), batch.size());
        } catch (const TPop3Error& e) {
          // The replies to the commands that went out before may still be
          // read; the first command that could not be sent takes the error,
          // as it would have in lockstep.
          sendError = session.ErrorText(TopCommand(numbers[index]), e.what());
          size_t lost = 0;
          while (sent > index && lost < batch.size()) {
            lost += unanswered.back();
            unansweredBytes -= unanswered.back();
            unanswered.pop_back();
            --sent;
          }
        }
      }
    }
    if (unanswered.empty()) {
      // Nothing of this reply was sent: the write failed before it.
      session.Close();
      onReply(index, none,
              sendError.empty() ? TopCommand(numbers[index]) + ": not connected" : sendError);
      if (!sameSession()) return lockstepFrom(index + 1);
      return lockstepFrom(index + 1);
    }
    unansweredBytes -= unanswered.front();
    unanswered.pop_front();
    session.pendingReplies = unanswered.size();

    std::string command = TopCommand(numbers[index]);
    std::vector<std::string> lines;
    std::string error;
    try {
      std::string reply = session.ReadStatus(command);
      if (IsOk(reply))
        session.ReadHeaderBlock(command, lines);
      else
        error = session.ErrorText(command, reply);
    } catch (const TPop3Error& e) {
      error = e.what();
      lines.clear();
    }
    if (!session.Open()) session.pendingReplies = 0;
    try {
      onReply(index, lines, error);
    } catch (...) {
      // Replies to the commands sent ahead are still on their way.
      if (sameSession() && session.pendingReplies > 0) session.Close();
      throw;
    }
    if (!sameSession()) return lockstepFrom(index + 1);
    if (!session.Open()) {
      session.pendingReplies = 0;
      return lockstepFrom(index + 1);
    }
  }
  session.pendingReplies = 0;
}

// C: RETR 1 / S: +OK / S: ...message, dot-stuffed... / S: .
bool TPop3Client::Retrieve(int32_t number,
                           const std::function<void(const char* data, size_t size)>& sink) {
  std::string command = "RETR " + std::to_string(number);
  if (!Connected()) throw TPop3Error(command + ": not connected");
  if (!IsOk(session_->Exchange(command, command))) return false;
  session_->StreamMessage(command, sink);
  return true;
}

// C: DELE 1 / S: +OK
void TPop3Client::Delete(int32_t number) {
  std::string command = "DELE " + std::to_string(number);
  if (!Connected()) throw TPop3Error(command + ": not connected");
  session_->RequireOk(command, command);
}

}  // namespace kelvor
