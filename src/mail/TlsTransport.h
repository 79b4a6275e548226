#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Transport.h"

namespace kelvor {

// Whom a TLS connection must reach.
struct TTlsPeer {
  // The account's host as written: a DNS name (sent as SNI and checked
  // against the certificate) or an IP literal (checked, never sent).
  std::string host;
  uint16_t port = 0;
  // SHA-256 digests of SubjectPublicKeyInfo: a server key matching one is
  // accepted even when its certificate chain does not verify.
  std::vector<std::string> pins;
};

// The environment variable that may name a file of CA certificates (PEM)
// trusted besides the system's store.
inline constexpr const char* kCaFileVariable = "KELVOR_CA_FILE";

// Runs a TLS client handshake (at least TLS 1.2, the peer verified) over the
// socket of a connected transport and returns the transport that speaks TLS
// over it; the plain one is owned by it from then on. The handshake must end
// within handshakeTimeoutMs; later reads and writes keep the bounds of the
// plain one (readTimeoutMs). Throws TPop3Error naming the check that failed
// and the server's host and port; the connection is closed then.
std::unique_ptr<TTransport> StartTls(std::unique_ptr<TTransport> plain, const TTlsPeer& peer,
                                     int handshakeTimeoutMs, int readTimeoutMs);

}  // namespace kelvor
