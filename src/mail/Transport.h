#pragma once

// The byte stream under the POP3 client and the ways of opening one. The
// socket and TLS transports implement it; tests put scripted streams here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct addrinfo;

namespace kelvor {

// A failure of the POP3 conversation: the connection, a timeout, a reply
// other than "+OK" where one was required, a line over its bound. The text
// names the command and the server's line where there is one, never the
// password.
class TPop3Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte stream under the POP3 client. Tests put scripted streams here and
// can feed replies in chunks down to one byte per read.
class TTransport {
 public:
  virtual ~TTransport() = default;
  // Up to size bytes; 0 at the end of the stream. Throws TPop3Error when the
  // read timeout passes or the connection fails.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Read, but failing once deadline has passed, whether or not bytes keep
  // coming in the meantime. The default waits as Read does.
  virtual size_t ReadUntil(char* buffer, size_t size,
                           std::chrono::steady_clock::time_point deadline) {
    return Read(buffer, size);
  }
  // All of the bytes, or TPop3Error.
  virtual void Write(const char* data, size_t size) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Whether the other side has ended the connection (and nothing it sent is
  // left unread), though this side is still open.
  virtual bool PeerClosed() const { return false; }
  // Whether a read would return at once: bytes have come, or the end.
  virtual bool InputWaiting() const { return false; }
  // Bytes that may be written without blocking; bounds a pipelined batch.
  virtual size_t SendBufferSize() const { return 64 * 1024; }
  // Called from another thread while one may be waiting in Read or Write:
  // makes that wait end at once (a read sees the end of the stream) and
  // every later read or write fail. The connection is not usable after it;
  // Close still has to be called. A transport whose reads never wait need
  // not do anything.
  virtual void Interrupt() {}
  // The connected socket under the stream, for TLS to run over (STLS); -1
  // for a stream that is no socket of its own.
  virtual int NativeSocket() const { return -1; }

  // Called on the waiting thread before each short slice of a wait for the
  // server, so that a window can repaint meanwhile; empty for none. A
  // transport that runs over another one uses that one's.
  std::function<void()> onWait;
};

// How long one slice of a wait runs between calls of TTransport::onWait.
constexpr int kWaitSliceMs = 50;

using TTransportFactory = std::function<std::unique_ptr<TTransport>(
    const std::string& host, uint16_t port, int connectTimeoutMs, int readTimeoutMs)>;

// A TCP connection made within connectTimeoutMs, the name lookup included; reads that wait longer
// than readTimeoutMs, or past the deadline of ReadUntil, fail. Throws TPop3Error.
std::unique_ptr<TTransport> OpenSocketTransport(const std::string& host, uint16_t port,
                                                int connectTimeoutMs, int readTimeoutMs);

// A blocking name lookup with the arguments and result of getaddrinfo; its
// result is released with freeaddrinfo.
using TNameLookup = std::function<int(const char* host, const char* service,
                                      const struct addrinfo* hints, struct addrinfo** result)>;
// OpenSocketTransport with another lookup in place of getaddrinfo, bounded
// by the connect timeout all the same.
TTransportFactory SocketTransportWithLookup(TNameLookup lookup);

}  // namespace kelvor
