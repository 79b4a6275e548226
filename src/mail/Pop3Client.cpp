// The POP3 client (RFC 1939): the session's commands. The reply reader is in
// Pop3Session, the pipelined header batch in HeaderBatch.

#include "Pop3Client.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <utility>

#include "HostAddress.h"
#include "Pop3Login.h"
#include "Pop3Session.h"

namespace kelvor {

namespace {

using pop3::IsOk;
using pop3::TopCommand;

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
