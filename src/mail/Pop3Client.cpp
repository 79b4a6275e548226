// The POP3 client (RFC 1939, with PIPELINING from RFC 2449): the session's
// commands and the pipelined header batch. The reply reader is in
// Pop3Session.

#include "Pop3Client.h"

#include <climits>
#include <cstdio>
#include <deque>
#include <exception>
#include <utility>

#include "HostAddress.h"
#include "Pop3Login.h"
#include "Pop3Session.h"
#include "ReplyQueue.h"

namespace kelvor {

namespace {

using pop3::IsOk;
using pop3::TopCommand;

// While replies are buffered, the window is topped up once this share of
// the send budget is free: fewer, larger writes.
constexpr size_t kTopUpShare = 8;

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// A session the server has already ended (an idle timeout, a restart), or
// one whose server speaks before it is asked: QUIT would fail or read that
// line as its reply.
template <class TSessionOf>
bool EndedOrSpeaking(const TSessionOf& session) {
  return session.begin != session.end || session.transport->PeerClosed() ||
         session.transport->InputWaiting();
}

}  // namespace

TPop3Client::TPop3Client(TTransportFactory transports) : transports_(std::move(transports)) {}

TPop3Client::~TPop3Client() = default;

// S: +OK ready / (STLS) / the login step (Pop3Login.h)
void TPop3Client::Connect(int connectTimeoutMs) {
  session_.reset();
  if (HoldsLineBreakOrNul(Username))
    throw TPop3Error("USER: the user name holds a line break or NUL; nothing was sent");
  if (HoldsLineBreakOrNul(Password))
    throw TPop3Error("PASS ****: the password holds a line break or NUL; nothing was sent");
  const THostAddress address = ParseHostText(Host);
  RequireProtectedLogin(address);
  const TTlsPeer peer{address.host, address.port, address.pins};

  auto session = std::make_unique<TSession>();
  session->secrets.push_back(Password);
  session->readTimeoutMs = ReadTimeoutMs;
  session->listingTimeoutMs = ListingTimeoutMs;
  session->transport = transports_(address.host, address.port, connectTimeoutMs, ReadTimeoutMs);
  if (!session->transport) throw TPop3Error("cannot connect to " + Host);
  if (address.security == TSecurity::Tls)
    session->transport =
        StartTls(std::move(session->transport), peer, ReadTimeoutMs, ReadTimeoutMs);

  session->greeting = session->ReadStatus("greeting");
  if (!IsOk(session->greeting)) throw TPop3Error(session->ErrorText("greeting", session->greeting));
  if (address.security == TSecurity::StartTls) session->StartTls(peer);
  LogIn(*session, TLoginRequest{Username, Password, address,
                                HostGivesTokens || static_cast<bool>(TokenSource), TokenSource});
  session->Enter(TSession::TPhase::Transaction);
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
  if (session->phase.load() != TSession::TPhase::BatchHandler && EndedOrSpeaking(*session)) return;
  std::string reply = session->Exchange("QUIT", "QUIT");
  session->Close();
  if (!IsOk(reply)) throw TPop3Error(session->ErrorText("QUIT", reply));
}

// C: QUIT, its reply not waited for: at the end of the client nobody could
// be told of a refusal, and a server commits the session's deletions once it
// has read QUIT, whether or not its reply is read.
void TPop3Client::QuitWithoutReply() noexcept {
  std::unique_ptr<TSession> session = std::move(session_);
  if (!session || !session->Open() || session->phase.load() != TSession::TPhase::Transaction ||
      session->reader.joinable() || EndedOrSpeaking(*session))
    return;
  try {
    session->transport->Write("QUIT\r\n", 6);
  } catch (const std::exception&) {
    // The connection is gone, and with it the session.
  }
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
    const bool roomForBatch = unansweredBytes + budget / kTopUpShare <= budget;
    if (sendError.empty() && sent < numbers.size() &&
        (mustWait || roomForBatch || unanswered.empty())) {
      std::string batch;
      while (sent < numbers.size()) {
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
      reply.overBound = dynamic_cast<const TPop3OverBound*>(&e) != nullptr;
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
      [&](size_t index, const std::string& error, bool, std::any& prepared) {
        auto* lines = std::any_cast<std::vector<std::string>>(&prepared);
        onReply(index, lines ? *lines : none, error);
      });
}

void TPop3Client::RetrieveHeaders(const std::vector<int32_t>& numbers,
                                  const THeaderPrepare& prepare, const THeaderReply& onReply) {
  size_t next = 0;

  auto lockstepFrom = [&](size_t from) {
    for (size_t i = from; i < numbers.size(); ++i) {
      std::vector<std::string> lines;
      std::string error;
      bool overBound = false;
      std::any prepared;
      try {
        RetrieveHeader(numbers[i], lines);
      } catch (const TPop3Error& e) {
        error = e.what();
        overBound = dynamic_cast<const TPop3OverBound*>(&e) != nullptr;
        lines.clear();
      }
      if (error.empty()) prepared = prepare(lines);
      onReply(i, error, overBound, prepared);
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
      onReply(0, capaError, false, nothing);
      next = 1;
    }
  }
  if (!Connected() || session_->pipelining != TSession::TPipelining::Yes) return lockstepFrom(next);

  // A sliding window: commands go out ahead of the replies, never more
  // unanswered bytes than the socket's send buffer holds, so neither side
  // can block the other, and as many as that allows: a far server is kept
  // busy by the bytes in flight, not by a count of commands. A
  // reader thread keeps the window going while onReply stores what was read
  // (a commit, a checkpoint's fsync), so the server is not left idle.
  TSession& session = *session_;
  const uint64_t serial = session.serial;
  // A reply handler may end the session (a dialog it shows lets other
  // commands of the caller run); then nothing of it may be touched again.
  auto sameSession = [&] { return session_ && session_->serial == serial; };

  TReplyQueue queue;
  session.Enter(TSession::TPhase::Batch);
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
    session.Enter(TSession::TPhase::Transaction);
    throw;
  }

  TQueuedReply reply;
  while (queue.Pop(reply)) {
    if (reply.closeFirst) session.Close();
    if (reply.failure) std::rethrow_exception(reply.failure);
    const bool more = reply.index + 1 < numbers.size();
    session.Enter(more && session.Open() ? TSession::TPhase::BatchHandler
                                         : TSession::TPhase::Batch);
    try {
      onReply(reply.index, reply.error, reply.overBound, reply.prepared);
    } catch (...) {
      if (sameSession()) {
        session.Enter(TSession::TPhase::Batch);
        // Replies to the commands sent ahead are still on their way.
        if (more) session.Close();
        session.JoinReader(false);
      }
      throw;
    }
    if (!sameSession()) return lockstepFrom(reply.index + 1);
    session.Enter(TSession::TPhase::Batch);
    if (!session.Open()) return lockstepFrom(reply.index + 1);
  }
  session.JoinReader(false);
}

// C: LIST 1 / S: +OK 1 4120
bool TPop3Client::MessageSize(int32_t number, uint64_t& size) {
  std::string command = "LIST " + std::to_string(number);
  if (!Connected()) throw TPop3Error(command + ": not connected");
  std::string reply = session_->Exchange(command, command);
  if (!IsOk(reply)) return false;
  // "+OK", the number, the size, and whatever a server adds after them.
  size_t at = reply.find_first_not_of(' ', 3);
  if (at == std::string::npos || at == 3) return false;
  at = reply.find(' ', at);
  if (at == std::string::npos) return false;
  at = reply.find_first_not_of(' ', at);
  if (at == std::string::npos || reply[at] < '0' || reply[at] > '9') return false;
  uint64_t value = 0;
  for (; at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; ++at) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(reply[at] - '0');
  }
  if (at < reply.size() && reply[at] != ' ') return false;
  size = value;
  return true;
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
  // message is cut. The end of the stream is no such byte: a server may
  // close once it has sent the message.
  TTransport& transport = *session_->transport;
  if (session_->begin != session_->end || (transport.InputWaiting() && !transport.PeerClosed())) {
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
