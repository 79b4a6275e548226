#pragma once

// The reply reader of the POP3 client: one connection and the buffered line
// reader every reply is read through. Private to the client's own sources.
//
// A line ends at LF, a CR directly before it belongs to the line end, and the
// reader hands the line's bytes on in pieces of at most one read. What is
// kept of a line is decided by its consumer (status and listing lines are
// bounded, header lines cut, message lines streamed), so no reply can make
// the client hold more than its bound plus one read.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Pop3Client.h"
#include "TlsTransport.h"

namespace kelvor {

namespace pop3 {

using TClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// RETR output is gathered into pieces of about this size before the sink
// sees it: few calls, constant memory.
constexpr size_t kSinkPiece = 64 * 1024;
// A server line quoted in an error text is cut here: the text ends up in a
// message box.
constexpr size_t kMaxQuotedLine = 512;

bool IsOk(const std::string& line);
bool IsErr(const std::string& line);
std::string TopCommand(int32_t number);

}  // namespace pop3

using pop3::kMaxQuotedLine;
using pop3::kReadChunk;
using pop3::kSinkPiece;
using pop3::TClock;

// One connection. Invariant: while transport is open, the reader stands at
// the start of a reply (or of the greeting) that has not been read; any
// failure in the middle of a reply closes the transport, since what follows
// cannot be told apart from the rest of that reply.
struct TPop3Client::TSession {
  // Whether the server pipelines: a capability, learnt once per session, not
  // a phase.
  enum class TPipelining { Unknown, Yes, No };

  // Where the conversation stands. It moves only through Enter.
  //
  //   Greeting -> Login -> Transaction <-> Batch <-> BatchHandler
  //
  // Batch: the reader of a pipelined batch is running. It owns the
  // transport and the buffer (this thread touches them again only after
  // JoinReader), and a failure on its side leaves the connection open; the
  // caller's thread closes it when it gets to that reply, so the replies
  // before it are handed on with the connection as it was.
  // BatchHandler: the same, while the caller's reply handler runs and more
  // replies of the batch are to come: a command sent now would read one of
  // them as its reply.
  enum class TPhase { Greeting, Login, Transaction, Batch, BatchHandler };

  std::unique_ptr<TTransport> transport;
  // Tells this connection from a later one at the same address.
  uint64_t serial = NextSerial();
  // Kept out of every error text: the account's password from the start,
  // and whatever else the login step sent that stands for it (a base64
  // response, a digest), added by the step before it sends it.
  std::vector<std::string> secrets;
  int readTimeoutMs = 30000;
  int listingTimeoutMs = 60000;
  TPipelining pipelining = TPipelining::Unknown;
  // The greeting's line as it came (APOP takes its timestamp).
  std::string greeting;
  // CAPA's lines once asked in this session (STLS, a SASL login);
  // capabilitiesAsked false until then, lines empty after a -ERR.
  std::vector<std::string> capabilities;
  bool capabilitiesAsked = false;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadChunk);
  size_t begin = 0;
  size_t end = 0;

  std::thread reader;
  std::function<void()> stopReader;

  // Read by the batch's reader thread while the caller's thread changes it.
  std::atomic<TPhase> phase{TPhase::Greeting};
  void Enter(TPhase next) { phase.store(next); }
  bool InBatch() const {
    TPhase now = phase.load();
    return now == TPhase::Batch || now == TPhase::BatchHandler;
  }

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
    Enter(TPhase::Transaction);
  }

  // "label: detail", an overlong detail cut. The detail may quote the
  // server, which may echo the password in any reply: it is masked before
  // the cut, so that no cut can leave a part of it, and a lone CR in it is
  // shown as "\r", so that it cannot start a line of its own in a log.
  std::string ErrorText(const std::string& label, const std::string& detail) const {
    return label + ": " + Quoted(detail);
  }
  // The server's text as ErrorText quotes it, for a text of the client's own
  // around it (which must not be masked: its words may share four letters
  // with the password).
  std::string Quoted(std::string detail) const {
    for (const std::string& secret : secrets) detail = MaskPassword(detail, secret);
    detail = QuotedReply(detail, {});
    if (detail.size() > kMaxQuotedLine) detail = detail.substr(0, kMaxQuotedLine) + "...";
    return detail;
  }

  [[noreturn]] void NotConnected(const std::string& label) const {
    throw TPop3Error(label + ": not connected");
  }

  // Runs a step of reading or writing; any failure closes the connection (in
  // a batch the caller's thread does, at that reply) and comes out as
  // TPop3Error naming the command. Errors of the caller's own code (a sink
  // that cannot write) close it as well and pass unchanged.
  template <class F>
  auto ClosingOnFailure(const std::string& label, F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const TPop3OverBound& e) {
      if (!InBatch()) Close();
      throw TPop3OverBound(ErrorText(label, e.what()));
    } catch (const TPop3Error& e) {
      if (!InBatch()) Close();
      throw TPop3Error(ErrorText(label, e.what()));
    } catch (...) {
      if (!InBatch()) Close();
      throw;
    }
  }

  void Send(const std::string& label, const std::string& command) {
    if (!Open()) NotConnected(label);
    if (phase.load() == TPhase::BatchHandler) {
      // Called from a reply handler in the middle of a batch: the reply read
      // next would be one of the batch's.
      Close();
      throw TPop3Error(label +
                       ": the connection was closed, replies to earlier commands were "
                       "still on their way");
    }
    std::string line = command + "\r\n";
    ClosingOnFailure(label, [&] { transport->Write(line.data(), line.size()); });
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
  std::string ReadStatus(const std::string& label);
  // A reply within a SASL exchange: "+OK", "-ERR", or a continuation "+ "
  // (or a lone "+") with the server's base64 challenge after it.
  std::string ReadSaslLine(const std::string& label);
  std::string Exchange(const std::string& label, const std::string& command);
  // C: CAPA / S: +OK / S: PIPELINING / S: .  False, with no lines, for -ERR
  // (RFC 1939 only); what it learns of PIPELINING is kept.
  bool Capabilities(std::vector<std::string>& lines);
  // C: CAPA / S: +OK, "STLS", "." / C: STLS / S: +OK / (TLS) / C: CAPA ...
  // Any failure ends the connection before USER: the account allows no
  // plain text. No byte may wait behind the STLS reply, since it would be
  // read as if it had come through TLS (response injection); and what the
  // server said before TLS proves nothing, so CAPA is asked again.
  void StartTls(const TTlsPeer& peer);
  void RequireOk(const std::string& label, const std::string& command);
  // The lines of a multi-line reply up to the single ".", unstuffed. The
  // whole listing must come within listingTimeoutMs: a server that sends a
  // line now and then, each within the read timeout, must not hold the
  // caller until the line bound.
  void ReadListing(const std::string& label, std::vector<std::string>& lines);
  // Like ReadListing, but a line is cut at kMaxHeaderLine and, once the block
  // would pass kMaxHeaderBlock (two bytes of line end counted per line), the
  // rest is read and dropped: a header is kept whole up to the bound, never
  // with holes. Past kMaxHeaderReply bytes, or listingTimeoutMs from its
  // first line, the reply fails with TPop3OverBound.
  //
  // The strings already in lines are written over, so a reader that reuses
  // one vector for every header allocates next to nothing.
  void ReadHeaderBlock(const std::string& label, std::vector<std::string>& lines);
  // The message lines to sink, each with CR LF, in pieces of about
  // kSinkPiece; a line of any length passes through unchanged.
  void StreamMessage(const std::string& label,
                     const std::function<void(const char* data, size_t size)>& sink);
};

}  // namespace kelvor
