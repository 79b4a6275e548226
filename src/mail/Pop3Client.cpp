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
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "HostAddress.h"
#include "ReplyQueue.h"
#include "TlsTransport.h"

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

bool IsErr(const std::string& line) {
  if (line.size() < 4 || line[0] != '-') return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = line[1 + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "ERR"[i]) return false;
  }
  return true;
}

// Every whitespace-delimited token that holds any part of an occurrence of
// the password becomes "****" as a whole: masking only the matching bytes
// would show the rest of the token, and where the password sits.
std::string MaskPassword(const std::string& text, const std::string& password) {
  if (password.empty()) return text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<bool> masked(text.size(), false);
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 1)) {
    size_t begin = at, end = at + password.size();
    while (begin > 0 && !blank(text[begin - 1])) --begin;
    while (end < text.size() && !blank(text[end])) ++end;
    for (size_t i = begin; i < end; ++i) masked[i] = true;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!masked[i]) {
      out += text[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += "****";
    }
  }
  return out;
}

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string TopCommand(int32_t number) {
  return "TOP " + std::to_string(number) + " 0";
}

// The first token of a capability line, compared without regard to case.
bool IsCapability(const std::string& line, std::string_view kName) {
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
  // The reply being read is the one to PASS.
  bool quotingPass = false;
  int readTimeoutMs = 30000;
  int listingTimeoutMs = 60000;
  TPipelining pipelining = TPipelining::Unknown;
  // A pipelined batch is handing on its replies and more are to come.
  bool inBatch = false;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadChunk);
  size_t begin = 0;
  size_t end = 0;

  // While it runs, the reader of a pipelined batch owns the transport and
  // the buffer: this thread touches them again only after JoinReader. A
  // failure on the reader's side leaves the connection open (closeOnFailure
  // is false); the caller's thread closes it when it gets to that reply, so
  // the replies before it are handed on with the connection as it was.
  std::thread reader;
  std::function<void()> stopReader;
  bool closeOnFailure = true;

  ~TSession() { Close(); }

  static uint64_t NextSerial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  bool Open() const { return transport && transport->IsOpen(); }
  void Close() {
    JoinReader(true);
    if (transport && transport->IsOpen()) transport->Close();
  }

  void ReadWindows(const std::vector<int32_t>& numbers, size_t from, const THeaderPrepare& prepare,
                   TReplyQueue& queue);

  // With interrupt, a reader still at work is stopped and the connection
  // cannot be used any more; without, the reader must be done.
  void JoinReader(bool interrupt) {
    if (!reader.joinable()) return;
    if (interrupt) {
      if (stopReader) stopReader();
      if (transport) transport->Interrupt();
    }
    reader.join();
    stopReader = nullptr;
    closeOnFailure = true;
  }

  // "label: detail", an overlong detail cut. During the PASS exchange the
  // server may echo the password: it is masked before the cut, so that no
  // cut can leave a part of it.
  std::string ErrorText(const std::string& label, std::string detail) const {
    if (quotingPass) detail = MaskPassword(detail, password);
    if (detail.size() > kMaxQuotedLine) detail = detail.substr(0, kMaxQuotedLine) + "...";
    return label + ": " + detail;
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
      if (closeOnFailure) Close();
      throw TPop3Error(ErrorText(label, e.what()));
    } catch (...) {
      if (closeOnFailure) Close();
      throw;
    }
  }

  void Send(const std::string& label, const std::string& command) {
    if (!Open()) NotConnected(label);
    if (inBatch) {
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
  void ReadLine(F&& piece, size_t renewEvery = 0,
                TClock::time_point cap = TClock::time_point::max()) {
    bool pendingCr = false;
    // The clock starts at the line's first read from the transport: a line
    // that is already in the buffer costs no time, and most of them are.
    TClock::time_point deadline;
    bool timing = false;
    size_t sinceRenewal = 0;
    for (;;) {
      if (begin == end) {
        if (!timing) {
          deadline = std::min(cap, TClock::now() + std::chrono::milliseconds(readTimeoutMs));
          timing = true;
        } else if (TClock::now() >= deadline) {
          // Checked here too, since a server that floods the line never
          // lets the transport wait.
          throw TPop3Error("the server sent no complete line within " +
                           std::to_string(readTimeoutMs) + " ms");
        }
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
        timing = false;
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

  std::string ReadBoundedLine(TClock::time_point cap = TClock::time_point::max()) {
    std::string line;
    ReadLine(
        [&](const char* data, size_t size) {
          if (line.size() + size > kMaxReplyLine)
            throw TPop3Error("the server sent a line longer than " + std::to_string(kMaxReplyLine) +
                             " bytes");
          line.append(data, size);
        },
        0, cap);
    return line;
  }

  // A status line that is neither "+OK" nor "-ERR" is the rest of some other
  // reply (a server that did not dot-stuff a lone "."): what follows cannot
  // be matched to its command, so the connection ends here.
  std::string ReadStatus(const std::string& label) {
    return Guarded(label, [&] {
      std::string line = ReadBoundedLine();
      if (!IsOk(line) && !IsErr(line))
        throw TPop3Error("the reply is neither +OK nor -ERR, the conversation is out of step: " +
                         line);
      return line;
    });
  }

  std::string Exchange(const std::string& label, const std::string& command) {
    Send(label, command);
    return ReadStatus(label);
  }

  // C: CAPA / S: +OK / S: PIPELINING / S: .  False, with no lines, for -ERR
  // (RFC 1939 only); what it learns of PIPELINING is kept.
  bool Capabilities(std::vector<std::string>& lines) {
    pipelining = TPipelining::No;
    if (!IsOk(Exchange("CAPA", "CAPA"))) return false;
    ReadListing("CAPA", lines);
    for (const std::string& line : lines)
      if (IsCapability(line, "PIPELINING")) pipelining = TPipelining::Yes;
    return true;
  }

  // C: CAPA / S: +OK, "STLS", "." / C: STLS / S: +OK / (TLS) / C: CAPA ...
  // Any failure ends the connection before USER: the account allows no
  // plain text. No byte may wait behind the STLS reply, since it would be
  // read as if it had come through TLS (response injection); and what the
  // server said before TLS proves nothing, so CAPA is asked again.
  void StartTls(const TTlsPeer& peer) {
    auto refuse = [&](const std::string& why) {
      Close();
      throw TPop3Error(ErrorText("STLS with " + EndpointText(peer.host, peer.port) + " failed",
                                 why + "; the connection was closed before the login"));
    };
    std::vector<std::string> capabilities;
    bool listed = false;
    try {
      listed = Capabilities(capabilities);
    } catch (const TPop3Error& e) {
      refuse(std::string("no capability listing (no STLS): ") + e.what());
    }
    if (!listed) refuse("the server answered CAPA with -ERR (no STLS)");
    if (std::none_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& line) { return IsCapability(line, "STLS"); }))
      refuse("the server does not offer STLS (no STLS)");
    std::string reply = Exchange("STLS", "STLS");
    if (!IsOk(reply)) refuse("the server refused STLS: " + reply);
    if (begin != end) refuse("the server sent bytes after its STLS reply (possible injection)");
    transport = kelvor::StartTls(std::move(transport), peer, readTimeoutMs, readTimeoutMs);
    capabilities.clear();
    Capabilities(capabilities);
  }

  void RequireOk(const std::string& label, const std::string& command) {
    std::string reply = Exchange(label, command);
    if (!IsOk(reply)) throw TPop3Error(ErrorText(label, reply));
  }

  // The lines of a multi-line reply up to the single ".", unstuffed. The
  // whole listing must come within listingTimeoutMs: a server that sends a
  // line now and then, each within the read timeout, must not hold the
  // caller until the line bound.
  void ReadListing(const std::string& label, std::vector<std::string>& lines) {
    const auto cap = TClock::now() + std::chrono::milliseconds(listingTimeoutMs);
    Guarded(label, [&] {
      size_t bytes = 0;
      for (;;) {
        std::string line;
        try {
          if (TClock::now() >= cap) throw TPop3Error("");
          line = ReadBoundedLine(cap);
        } catch (const TPop3Error&) {
          if (TClock::now() < cap) throw;
          throw TPop3Error("the server sent no complete listing within " +
                           std::to_string(listingTimeoutMs) + " ms");
        }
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
  //
  // The strings already in lines are written over, so a reader that reuses
  // one vector for every header allocates next to nothing.
  void ReadHeaderBlock(const std::string& label, std::vector<std::string>& lines) {
    size_t count = 0;
    Guarded(label, [&] {
      size_t block = 0;
      size_t reply = 0;
      bool full = false;
      for (;;) {
        if (count == lines.size()) lines.emplace_back();
        std::string& line = lines[count];
        line.clear();
        size_t total = 0;
        ReadLine([&](const char* data, size_t size) {
          total += size;
          // What is dropped past the block's bound is still read: a reply
          // without end must end somewhere all the same.
          if ((reply += size) > kMaxHeaderReply)
            throw TPop3Error("the server sent a header reply of more than " +
                             std::to_string(kMaxHeaderReply) + " bytes");
          if (line.size() <= kMaxHeaderLine)
            line.append(data, std::min(size, kMaxHeaderLine + 1 - line.size()));
        });
        reply += 2;
        if (total == 1 && line == ".") break;
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
        if (full || block + line.size() + 2 > kMaxHeaderBlock) {
          full = true;
          continue;
        }
        block += line.size() + 2;
        ++count;
      }
      lines.resize(count);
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
  const THostAddress address = ParseHostText(Host);
  const TTlsPeer peer{address.host, address.port, address.pins};

  auto session = std::make_unique<TSession>();
  session->password = Password;
  session->readTimeoutMs = ReadTimeoutMs;
  session->listingTimeoutMs = ListingTimeoutMs;
  session->transport = transports_(address.host, address.port, connectTimeoutMs, ReadTimeoutMs);
  if (!session->transport) throw TPop3Error("cannot connect to " + Host);
  if (address.security == TSecurity::Tls)
    session->transport =
        StartTls(std::move(session->transport), peer, ReadTimeoutMs, ReadTimeoutMs);

  std::string greeting = session->ReadStatus("greeting");
  if (!IsOk(greeting)) throw TPop3Error(session->ErrorText("greeting", greeting));
  if (address.security == TSecurity::StartTls) session->StartTls(peer);
  for (const auto& [label, command] : {std::pair{"USER " + Username, "USER " + Username},
                                       std::pair{std::string("PASS ****"), "PASS " + Password}}) {
    // The server may echo the password in its reply to PASS.
    session->quotingPass = label.front() == 'P';
    std::string reply = session->Exchange(label, command);
    if (!IsOk(reply))
      throw TPop3Error(session->ErrorText(label, reply) +
                       PlainLoginHint(address, reply, label.front() == 'U'));
  }
  session->quotingPass = false;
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
  // A server that speaks before it is asked is ending the session (Dovecot's
  // "-ERR Disconnected for inactivity.") or is out of step: either way QUIT
  // would read that line as its reply. (In the middle of a batch the reader
  // owns the buffer; QUIT then fails below, as every command does.)
  if (!session->inBatch && (session->begin != session->end || session->transport->PeerClosed() ||
                            session->transport->InputWaiting()))
    return;
  std::string reply = session->Exchange("QUIT", "QUIT");
  session->Close();
  if (!IsOk(reply)) throw TPop3Error(session->ErrorText("QUIT", reply));
}

// C: UIDL / S: +OK / S: 1 abc / S: 2 def / S: .
bool TPop3Client::UidlListing(std::vector<std::string>& lines, std::string* refusal) {
  lines.clear();
  if (!Connected()) throw TPop3Error("UIDL: not connected");
  std::string reply = session_->Exchange("UIDL", "UIDL");
  if (!IsOk(reply)) {
    if (refusal) *refusal = session_->ErrorText("UIDL", reply);
    return false;
  }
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

// The reader of a pipelined batch: sends the TOP commands of numbers[from..]
// in the sliding window and queues their replies in order. It never closes
// the connection; a reply it was broken in is queued with closeFirst and is
// the last. What was sent and not answered never outgrows the socket's send
// buffer, so a server that answers each command before it reads the next
// cannot block a write of ours while it waits for our read.
void TPop3Client::TSession::ReadWindows(const std::vector<int32_t>& numbers, size_t from,
                                        const THeaderPrepare& prepare, TReplyQueue& queue) {
  TSession& session = *this;
  const size_t budget = session.transport->SendBufferSize();
  std::deque<size_t> unanswered;  // the byte sizes of the commands sent ahead
  size_t unansweredBytes = 0;
  size_t sent = from;
  std::string sendError;           // a write failed: nothing more goes out
  std::vector<std::string> lines;  // reused: its strings keep their storage

  for (size_t index = from; index < numbers.size(); ++index) {
    if (queue.Stopped()) return;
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
      TQueuedReply reply;
      reply.index = index;
      reply.error = sendError.empty() ? TopCommand(numbers[index]) + ": not connected" : sendError;
      reply.closeFirst = true;
      queue.Push(std::move(reply));
      return;
    }
    unansweredBytes -= unanswered.front();
    unanswered.pop_front();

    std::string command = TopCommand(numbers[index]);
    TQueuedReply reply;
    reply.index = index;
    try {
      std::string status = session.ReadStatus(command);
      if (IsOk(status))
        session.ReadHeaderBlock(command, lines);
      else
        reply.error = session.ErrorText(command, status);
    } catch (const TPop3Error& e) {
      reply.error = e.what();
      reply.closeFirst = true;
    }
    if (reply.error.empty()) {
      for (const std::string& line : lines) reply.bytes += line.size() + sizeof(std::string);
      reply.prepared = prepare(lines);
    }
    const bool last = reply.closeFirst;
    if (!queue.Push(std::move(reply)) || last) return;
  }
}

// C: TOP 1 0 / C: TOP 2 0 / ... (a window) / S: +OK ... . / S: +OK ... .
void TPop3Client::RetrieveHeaders(
    const std::vector<int32_t>& numbers,
    const std::function<void(size_t index, const std::vector<std::string>& lines,
                             const std::string& error)>& onReply) {
  const std::vector<std::string> none;
  RetrieveHeaders(
      numbers, [](const std::vector<std::string>& lines) -> std::any { return lines; },
      [&](size_t index, const std::string& error, std::any& prepared) {
        auto* lines = std::any_cast<std::vector<std::string>>(&prepared);
        onReply(index, lines ? *lines : none, error);
      });
}

void TPop3Client::RetrieveHeaders(const std::vector<int32_t>& numbers,
                                  const THeaderPrepare& prepare,
                                  const std::function<void(size_t index, const std::string& error,
                                                           std::any& prepared)>& onReply) {
  size_t next = 0;

  auto lockstepFrom = [&](size_t from) {
    for (size_t i = from; i < numbers.size(); ++i) {
      std::vector<std::string> lines;
      std::string error;
      std::any prepared;
      try {
        RetrieveHeader(numbers[i], lines);
      } catch (const TPop3Error& e) {
        error = e.what();
        lines.clear();
      }
      if (error.empty()) prepared = prepare(lines);
      onReply(i, error, prepared);
    }
  };

  if (numbers.empty()) return;
  if (Connected() && session_->pipelining == TSession::TPipelining::Unknown) {
    std::string capaError;
    try {
      std::vector<std::string> capabilities;
      session_->Capabilities(capabilities);
    } catch (const TPop3Error& e) {
      capaError = e.what();
    }
    if (!capaError.empty()) {
      // The connection is gone; the first header takes the cause.
      std::any nothing;
      onReply(0, capaError, nothing);
      next = 1;
    }
  }
  if (!Connected() || session_->pipelining != TSession::TPipelining::Yes) return lockstepFrom(next);

  // A sliding window: commands go out ahead of the replies, at most
  // kMaxWindowCommands of them and never more unanswered bytes than the
  // socket's send buffer holds, so neither side can block the other. A
  // reader thread keeps the window going while onReply stores what was read
  // (a commit, a checkpoint's fsync), so the server is not left idle.
  TSession& session = *session_;
  const uint64_t serial = session.serial;
  // A reply handler may end the session (a dialog it shows lets other
  // commands of the caller run); then nothing of it may be touched again.
  auto sameSession = [&] { return session_ && session_->serial == serial; };

  TReplyQueue queue;
  session.closeOnFailure = false;
  session.stopReader = [&queue] { queue.Stop(); };
  try {
    session.reader = std::thread([&session, &numbers, next, &prepare, &queue] {
      try {
        session.ReadWindows(numbers, next, prepare, queue);
      } catch (...) {
        TQueuedReply failed;
        failed.closeFirst = true;
        failed.failure = std::current_exception();
        queue.Push(std::move(failed));
      }
      queue.Finish();
    });
  } catch (...) {
    session.stopReader = nullptr;
    session.closeOnFailure = true;
    throw;
  }

  TQueuedReply reply;
  while (queue.Pop(reply)) {
    if (reply.closeFirst) session.Close();
    if (reply.failure) std::rethrow_exception(reply.failure);
    const bool more = reply.index + 1 < numbers.size();
    session.inBatch = more && session.Open();
    try {
      onReply(reply.index, reply.error, reply.prepared);
    } catch (...) {
      if (sameSession()) {
        session.inBatch = false;
        // Replies to the commands sent ahead are still on their way.
        if (more) session.Close();
        session.JoinReader(false);
      }
      throw;
    }
    if (!sameSession()) return lockstepFrom(reply.index + 1);
    session.inBatch = false;
    if (!session.Open()) return lockstepFrom(reply.index + 1);
  }
  session.JoinReader(false);
}

// C: RETR 1 / S: +OK / S: ...message, dot-stuffed... / S: .
bool TPop3Client::Retrieve(int32_t number,
                           const std::function<void(const char* data, size_t size)>& sink) {
  std::string command = "RETR " + std::to_string(number);
  if (!Connected()) throw TPop3Error(command + ": not connected");
  if (!IsOk(session_->Exchange(command, command))) return false;
  session_->StreamMessage(command, sink);
  // Nothing is due after the terminator: bytes already there mean that it
  // was a lone "." of the message the server did not dot-stuff, and the
  // message is cut.
  if (session_->begin != session_->end || session_->transport->InputWaiting()) {
    session_->Close();
    throw TPop3Error(command +
                     ": the server sent more after the end of the message, the conversation is "
                     "out of step");
  }
  return true;
}

// C: DELE 1 / S: +OK
void TPop3Client::Delete(int32_t number) {
  std::string command = "DELE " + std::to_string(number);
  if (!Connected()) throw TPop3Error(command + ": not connected");
  session_->RequireOk(command, command);
}

// C: STAT / S: +OK 2 320
void TPop3Client::Stat(int32_t& count, int64_t& octets) {
  if (!Connected()) throw TPop3Error("STAT: not connected");
  std::string reply = session_->Exchange("STAT", "STAT");
  if (!IsOk(reply)) throw TPop3Error(session_->ErrorText("STAT", reply));
  long long n = -1, size = -1;
  if (std::sscanf(reply.c_str(), "+OK %lld %lld", &n, &size) != 2 || n < 0 || n > INT32_MAX ||
      size < 0)
    throw TPop3Error(session_->ErrorText("STAT", reply));
  count = static_cast<int32_t>(n);
  octets = size;
}

}  // namespace kelvor
