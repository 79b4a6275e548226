#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Transport.h"

namespace kelvor {

struct TBearerToken;  // Pop3TokenLogin.h

// A reply that passed its bound in size or in time (a header without end, or
// one that trickles): the reply is given up and the connection closed, but
// nothing is known to be wrong with the connection or the server as such.
class TPop3OverBound : public TPop3Error {
 public:
  using TPop3Error::TPop3Error;
};

// Splits "name", "name:port", "[v6]" or "[v6]:port"; the port defaults to
// 110. Throws TPop3Error for a port that is no number from 1 to 65535.
void SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

// The longest status or listing line accepted; a longer one is an error and
// ends the connection, since the reply cannot be resynchronised.
constexpr size_t kMaxReplyLine = 64 * 1024;
// The most a multi-line listing (UIDL, CAPA) may hold, in lines and in
// bytes; past either it is an error that ends the connection: a listing
// that never ends must not take all of the memory.
constexpr size_t kMaxListingLines = 1 << 20;
constexpr size_t kMaxListingBytes = 64 * 1024 * 1024;
// The bounds of a downloaded header: longer lines are cut, lines past the
// block's bound dropped.
constexpr size_t kMaxHeaderLine = 64 * 1024;
constexpr size_t kMaxHeaderBlock = 1024 * 1024;
// The most a whole TOP reply may send, dropped lines included; past it the
// reply fails with TPop3OverBound, which ends the connection.
constexpr size_t kMaxHeaderReply = 16 * 1024 * 1024;

// text with the password masked: a token (a run of letters, digits and
// 8-bit bytes) that holds the password whole, or, for a password of four
// characters or more, four of its characters in a row, becomes "****" as a
// whole. Tokens end at punctuation as well as at blanks, so that a login
// beside an echoed password ("user:secret@host") stays readable.
std::string MaskPassword(const std::string& text, const std::string& password);
// A server's text as a message may quote it: the password masked and a CR
// shown as "\r", so that the server cannot start a line of the log.
std::string QuotedReply(const std::string& text, const std::string& password);

// A POP3 client (RFC 1939) over plain TCP or TLS; USER/PASS login unless
// the host text asks for another mechanism (RFC 5034, APOP).
//
//   S: +OK ready            C: USER name / S: +OK
//   C: PASS secret / S: +OK  C: NOOP / S: +OK
//   C: UIDL / S: +OK, "1 abc", ".", ...   C: QUIT / S: +OK
//
// Lines end in CR LF or a bare LF. Multi-line replies are dot-unstuffed and end
// at a line holding a single ".". Any failure while a reply is read closes
// the connection: a half-read reply cannot be resynchronised.
class TPop3Client {
 public:
  explicit TPop3Client(TTransportFactory transports = OpenSocketTransport);
  // Closes an open connection without QUIT.
  ~TPop3Client();
  TPop3Client(const TPop3Client&) = delete;
  TPop3Client& operator=(const TPop3Client&) = delete;

  // An account's host text (HostAddress.h): "name", "name:port", "[v6]:port",
  // or pop3://, pop3s:// or pop3+stls:// with them.
  std::string Host;
  std::string Username;
  std::string Password;
  // Whether the host gives OAuth2 tokens for this account: only then may
  // "?auth=auto" choose a token mechanism.
  bool HostGivesTokens = false;
  // The host's tokens for an account that logs in with one; empty for a
  // host that gives none.
  std::function<bool(bool forceRefresh, TBearerToken& token)> TokenSource;
  // Every reply line must arrive whole within this time from the moment its
  // read begins, so a server that drips a byte at a time is given up as
  // surely as a silent one. A message download may take longer as long as
  // its lines keep coming. Taken at Connect.
  int ReadTimeoutMs = 30000;
  // A multi-line listing (UIDL, CAPA) or header (TOP) must be complete within
  // this time from its first line, however steadily its lines come. Taken at
  // Connect.
  int ListingTimeoutMs = 60000;

  // Connects (with pop3s:// TLS at once), reads the greeting, with
  // pop3+stls:// starts TLS by STLS, and logs in by the host text's
  // mechanism (USER and PASS without "?auth=", Pop3Login.h). A user name or
  // password holding CR, LF or NUL, or a mechanism other than USER/PASS over
  // plain TCP to a host other than 127.0.0.1 or ::1, is refused before
  // anything is sent.
  // Throws TPop3Error, with the connection closed.
  void Connect(int connectTimeoutMs);
  // The connection test.
  bool Connected() const;
  // Throws unless the reply is "+OK".
  void Noop();
  // QUIT and close, if connected; a failing QUIT still closes, then throws
  // TPop3Error (the server may not have removed the deleted messages). A
  // session the server has ended, or that it spoke in unasked, is closed
  // without QUIT and without an error.
  void Disconnect();
  // QUIT without waiting for its reply, then close: for the end of a
  // client, where nobody could be told of a refusal. Never throws.
  void QuitWithoutReply() noexcept;

  // UIDL without argument. False, with no lines, for a reply other than
  // "+OK" (then refusal, if given, gets "UIDL: " and the reply). Throws
  // TPop3Error when the connection fails.
  bool UidlListing(std::vector<std::string>& lines, std::string* refusal = nullptr);

  // TOP number 0: the header lines, without their line ends and cut at
  // kMaxHeaderLine / kMaxHeaderBlock. Throws unless "+OK".
  void RetrieveHeader(int32_t number, std::vector<std::string>& lines);

  // TOP n 0 for each number, in order, answered through onReply(index,
  // lines, error): error empty on success, otherwise the text that
  // RetrieveHeader would have thrown. With PIPELINING (asked once per
  // session with CAPA) the commands go out in windows and the replies are
  // read in order; otherwise one command per reply. The replies, their order
  // and their errors are the same either way.
  //
  // onReply always runs on the calling thread. With PIPELINING a thread of
  // the client's own reads the replies ahead (a bounded number of them)
  // while onReply works, and is ended before this returns or throws.
  void RetrieveHeaders(const std::vector<int32_t>& numbers,
                       const std::function<void(size_t index, const std::vector<std::string>& lines,
                                                const std::string& error)>& onReply);

  // The same, with work on each header that needs nothing of the caller's
  // thread (parsing, decoding): prepare(lines) runs for every header that
  // came, in order, on the reader thread with PIPELINING and just before
  // onReply otherwise, and onReply is handed its result instead of the lines
  // (an empty one with an error). prepare must touch nothing that onReply
  // touches; what it throws is thrown from here at that reply (the
  // connection closed if replies to commands sent ahead were still due).
  // overBound: the reply failed with TPop3OverBound (the connection is closed
  // and nothing more comes of this batch).
  using THeaderPrepare = std::function<std::any(const std::vector<std::string>& lines)>;
  using THeaderReply = std::function<void(size_t index, const std::string& error, bool overBound,
                                          std::any& prepared)>;
  void RetrieveHeaders(const std::vector<int32_t>& numbers, const THeaderPrepare& prepare,
                       const THeaderReply& onReply);

  // LIST number: the size in octets the server gives the message. False,
  // without an error, for a reply other than "+OK" or one without a size.
  // Throws TPop3Error when the connection fails.
  bool MessageSize(int32_t number, uint64_t& size);

  // RETR number. False, without an error, for a reply other than "+OK";
  // otherwise the message goes to sink in pieces of bounded size: its lines
  // in order, unstuffed, each with CR LF, the terminating line left out. The
  // end of the stream before the terminator throws, and so do bytes that
  // are already there after it (a lone "." the server did not stuff); the
  // end of the stream right after it is the server closing, and fine.
  bool Retrieve(int32_t number, const std::function<void(const char* data, size_t size)>& sink);

  // DELE number. Throws TPop3Error with the server's reply unless "+OK".
  void Delete(int32_t number);

  // STAT: the number of messages and their size in octets. Throws
  // TPop3Error unless "+OK" with both numbers.
  void Stat(int32_t& count, int64_t& octets);

  // The connection and its reply reader (Pop3Session.h), named here so that
  // the login step (Pop3Login.h) can speak through it; nothing outside the
  // client's own sources sees its members.
  struct TSession;

 private:
  // The steps of RetrieveHeaders (HeaderBatch.cpp). AskPipelining: CAPA,
  // once per session; 1 when it failed, the first header told the cause,
  // and 0 otherwise: the index to go on from.
  size_t AskPipelining(const THeaderReply& onReply);
  void RetrievePipelined(const std::vector<int32_t>& numbers, size_t from,
                         const THeaderPrepare& prepare, const THeaderReply& onReply);

  TTransportFactory transports_;
  std::unique_ptr<TSession> session_;
};

}  // namespace kelvor
