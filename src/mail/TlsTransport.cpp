// TLS over the POP3 client's socket (OpenSSL 3).
//
// The socket stays non-blocking, as under the plain transport: OpenSSL is
// driven until it wants to read or write, and then the socket is waited for
// in poll() no longer than the deadline of that call. Before any wait the
// records OpenSSL already holds are used up (SSL_pending), since poll() cannot
// see them. OpenSSL reads and writes the socket through a BIO of our own that
// sends with MSG_NOSIGNAL: a server that resets the connection must not
// raise SIGPIPE in the host's process.
//
// Only the thread that owns the transport calls OpenSSL. Interrupt, from the
// other thread of a pipelined batch, only shuts the socket down: the owner's
// next read then sees the end of the stream.

#include "TlsTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "HostAddress.h"
#include "TransportWait.h"

namespace kelvor {

namespace {

using TClock = std::chrono::steady_clock;

struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct TContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The oldest error OpenSSL queued on this thread, and the queue emptied.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no further detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int SocketOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "kelvor socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
    }
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// What the verification of the chain found first. With pins the handshake
// goes on past it, so that the key can still be compared.
struct TVerification {
  bool pinned = false;
  int firstError = X509_V_OK;
};

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verification = static_cast<TVerification*>(SSL_get_app_data(ssl));
  if (!ok && verification->firstError == X509_V_OK)
    verification->firstError = X509_STORE_CTX_get_error(store);
  return verification->pinned ? 1 : ok;
}

std::string CertificateProblem(int error, const std::string& host) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server's certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the server's certificate is not made out to " + host + " (name mismatch)";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "the server's certificate is not from a trusted issuer (untrusted issuer; a private "
             "CA can be named by " +
             std::string(kCaFileVariable) + ")";
    default:
      return std::string("the server's certificate does not verify: ") +
             X509_verify_cert_error_string(error);
  }
}

bool IsVersionRefusal(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return true;
    default:
      return false;
  }
}

// The SHA-256 of the server key's SubjectPublicKeyInfo, as curl's
// --pinnedpubkey sha256// pins are made.
std::string KeyDigest(SSL* ssl) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (!certificate) return {};
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  int size = i2d_X509_PUBKEY(key, nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_PUBKEY(key, &out);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr)) return {};
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The system's CA certificates. Its hashed directory (Debian's
// /etc/ssl/certs) is read lazily, only the issuers a chain needs; the bundle
// file, which OpenSSL would parse whole (some 150 certificates, a megabyte and
// more for every connection), only where there is no such directory.
void LoadSystemStore(SSL_CTX* context) {
  const char* dirVariable = X509_get_default_cert_dir_env();
  const char* dir = std::getenv(dirVariable);
  if (!dir || !*dir) dir = X509_get_default_cert_dir();
  struct stat info {};
  if (::stat(dir, &info) == 0 && S_ISDIR(info.st_mode))
    SSL_CTX_set_default_verify_dir(context);
  else
    SSL_CTX_set_default_verify_file(context);
  ERR_clear_error();
}

class TTlsTransport : public TTransport {
 public:
  TTlsTransport(std::unique_ptr<TTransport> plain, const TTlsPeer& peer, int readTimeoutMs)
      : plain_(std::move(plain)),
        fd_(plain_->NativeSocket()),
        peer_(peer),
        endpoint_(EndpointText(peer.host, peer.port)),
        readTimeoutMs_(readTimeoutMs) {}
  ~TTlsTransport() override { Close(); }

  // Throws TPop3Error naming the check that failed.
  void Handshake(int timeoutMs) {
    ERR_clear_error();
    PrepareContext();
    Connect(timeoutMs);
    CheckPeer();
  }

  size_t Read(char* buffer, size_t size) override {
    return ReadUntil(buffer, size, TClock::now() + std::chrono::milliseconds(readTimeoutMs_));
  }

  size_t ReadUntil(char* buffer, size_t size, TClock::time_point deadline) override {
    if (!IsOpen()) throw TPop3Error("the connection to " + endpoint_ + " is closed");
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return static_cast<size_t>(n);
      int error = SSL_get_error(ssl_.get(), n);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (SSL_pending(ssl_.get()) > 0) continue;
        if (!WaitForSocket(error, deadline))
          throw TPop3Error("no reply from " + endpoint_ + " within " +
                           std::to_string(readTimeoutMs_) + " ms");
        continue;
      }
      throw Broken("read from");
    }
  }

  void Write(const char* data, size_t size) override {
    if (!IsOpen()) throw TPop3Error("the connection to " + endpoint_ + " is closed");
    // As on the plain socket: the deadline bounds a stall, not a long write.
    auto deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs_);
    while (size > 0) {
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs_);
        continue;
      }
      int error = SSL_get_error(ssl_.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!WaitForSocket(error, deadline))
          throw TPop3Error("the server " + endpoint_ + " took no data within " +
                           std::to_string(readTimeoutMs_) + " ms");
        continue;
      }
      throw Broken("write to");
    }
  }

  void Close() override {
    if (ssl_) {
      // close_notify, once and without waiting for the server's.
      if (!broken_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
      ERR_clear_error();
      ssl_.reset();
    }
    context_.reset();
    if (plain_) plain_->Close();
  }

  bool IsOpen() const override { return ssl_ && plain_ && plain_->IsOpen(); }

  void Interrupt() override {
    if (plain_) plain_->Interrupt();
  }

  // As on the plain socket, only the peer's shutdown counts; what it sent
  // before (data, a close_notify) is in TLS records that poll() cannot read.
  bool PeerClosed() const override {
    if (!IsOpen()) return true;
    if (SSL_pending(ssl_.get()) > 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLERR) return true;
    if (!(p.revents & (POLLRDHUP | POLLHUP))) return false;
    char byte;
    ERR_clear_error();
    int n = SSL_peek(ssl_.get(), &byte, 1);
    ERR_clear_error();
    return n <= 0;
  }

  // Application data or the end of the stream; records of TLS's own (a
  // session ticket) are taken in without counting.
  bool InputWaiting() const override {
    if (!IsOpen()) return false;
    if (SSL_pending(ssl_.get()) > 0) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return false;
    char byte;
    ERR_clear_error();
    int n = SSL_peek(ssl_.get(), &byte, 1);
    int error = SSL_get_error(ssl_.get(), n);
    ERR_clear_error();
    return n > 0 || error != SSL_ERROR_WANT_READ;
  }

  size_t SendBufferSize() const override { return plain_->SendBufferSize(); }

 private:
  // The context and the connection's TLS state: versions, the trusted
  // issuers, the name the certificate must carry.
  void PrepareContext() {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) Fail("OpenSSL could not start: " + OpenSslError());
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    // The end of a POP3 reply is in the reply itself; a server that closes
    // without TLS's close_notify loses nothing of it.
    SSL_CTX_set_options(context_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(context_.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body, and the records after it, in one recv
    // rather than two per record.
    SSL_CTX_set_read_ahead(context_.get(), 1);
    LoadSystemStore(context_.get());
    if (const char* file = std::getenv(kCaFileVariable); file && *file) {
      if (SSL_CTX_load_verify_locations(context_.get(), file, nullptr) != 1)
        Fail("cannot read the CA file " + std::string(file) + " named by " + kCaFileVariable +
             ": " + OpenSslError());
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, VerifyCallback);

    ssl_.reset(SSL_new(context_.get()));
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (!ssl_ || !bio) {
      BIO_free(bio);
      Fail("OpenSSL could not start: " + OpenSslError());
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    verification_.pinned = !peer_.pins.empty();
    SSL_set_app_data(ssl_.get(), &verification_);
    if (!IsIpLiteral(peer_.host)) SSL_set_tlsext_host_name(ssl_.get(), peer_.host.c_str());
    SSL_set1_host(ssl_.get(), peer_.host.c_str());
  }

  // Drives SSL_connect to its end within timeoutMs.
  void Connect(int timeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) break;
      int error = SSL_get_error(ssl_.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!WaitForSocket(error, deadline))
          Fail("no TLS handshake within " + std::to_string(timeoutMs) + " ms");
        continue;
      }
      FailHandshake(error);
    }
    // A TLS 1.3 server sends its session tickets after the handshake, often
    // each in a segment of its own. Having just sent its Finished, the
    // kernel would delay the ACK of the first (for up to 40 ms), and a server
    // with Nagle's algorithm on holds the second and the greeting back until
    // that ACK: the ACKs go out at once instead, for now; the kernel goes
    // back to delaying them by itself.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // Why the handshake broke off, in the terms of what the user can mend.
  [[noreturn]] void FailHandshake(int error) {
    broken_ = true;
    if (verification_.firstError != X509_V_OK)
      Fail(CertificateProblem(verification_.firstError, peer_.host));
    unsigned long code = ERR_peek_error();
    if (IsVersionRefusal(code))
      Fail("the server offers no TLS version from 1.2 up (protocol version)");
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER)
      Fail(
          "the server does not answer in TLS on this port (a server that greets in plain "
          "text needs pop3+stls://)");
    if (code == 0)
      Fail("the server ended the connection during the TLS handshake" +
           (error == SSL_ERROR_SYSCALL && errno != 0 ? std::string(": ") + std::strerror(errno)
                                                     : std::string()));
    Fail("the TLS handshake failed: " + OpenSslError());
  }

  // The chain's verification, or with pins the server's key.
  void CheckPeer() {
    if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      // Only with pins does a chain that does not verify get this far.
      std::string digest = KeyDigest(ssl_.get());
      bool pinned = std::find(peer_.pins.begin(), peer_.pins.end(), digest) != peer_.pins.end();
      if (digest.empty() || !pinned) {
        broken_ = true;
        Fail("the server's key matches none of the account's pins (pin mismatch), and " +
             CertificateProblem(verification_.firstError, peer_.host));
      }
    }
  }

  [[noreturn]] void Fail(const std::string& why) {
    throw TPop3Error("TLS with " + endpoint_ + " failed: " + why);
  }

  // The wait that an SSL call asked for (error: SSL_ERROR_WANT_READ or
  // SSL_ERROR_WANT_WRITE; a read may need to write, and a write to read);
  // false when the deadline passed.
  bool WaitForSocket(int error, TClock::time_point deadline) {
    return WaitFor(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, plain_->onWait);
  }

  TPop3Error Broken(const char* what) {
    broken_ = true;
    int saved = errno;
    std::string detail = OpenSslError();
    if (detail == "no further detail" && saved != 0) detail = std::strerror(saved);
    return TPop3Error(std::string(what) + " " + endpoint_ + " failed: " + detail);
  }

  std::unique_ptr<TTransport> plain_;
  int fd_;
  TTlsPeer peer_;
  std::string endpoint_;
  int readTimeoutMs_;
  std::unique_ptr<SSL_CTX, TContextFree> context_;
  std::unique_ptr<SSL, TSslFree> ssl_;
  TVerification verification_;
  // A fatal error happened: OpenSSL must not be asked to shut down cleanly.
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<TTransport> StartTls(std::unique_ptr<TTransport> plain, const TTlsPeer& peer,
                                     int handshakeTimeoutMs, int readTimeoutMs) {
  const std::string endpoint = EndpointText(peer.host, peer.port);
  if (!plain || !plain->IsOpen() || plain->NativeSocket() < 0)
    throw TPop3Error("TLS with " + endpoint + " failed: the connection is no open socket");
  auto transport = std::make_unique<TTlsTransport>(std::move(plain), peer, readTimeoutMs);
  transport->Handshake(handshakeTimeoutMs);
  return transport;
}

}  // namespace kelvor
