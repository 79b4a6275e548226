#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Transport.h"

namespace kelvor {

// How an account's connection is protected.
enum class TSecurity {
  Plain,     // plain TCP, as every bare "HOST[:PORT]" has always meant
  Tls,       // TLS from the first byte
  StartTls,  // plain TCP, then STLS before anything else; never plain text
};

// An account's host text taken apart.
//
//   HOST, HOST:PORT, [v6], [v6]:PORT, pop3://HOST[:PORT]   plain, port 110
//   pop3s://HOST[:PORT]                                    TLS, port 995
//   pop3+stls://HOST[:PORT]                                STLS, port 110
//   ...?pin=sha256//BASE64[&pin=...]                       (TLS forms only)
//   ...?auth=MECHANISM                                     (after any scheme)
//
// The query items are joined by "&" in any order: pin= may repeat, auth=
// comes at most once. A bare HOST takes no query.
struct THostAddress {
  TSecurity security = TSecurity::Plain;
  std::string host;  // without brackets
  uint16_t port = 110;
  // The SHA-256 digests (32 bytes each) of the server keys' SubjectPublicKeyInfo
  // that are accepted even when the certificate chain does not verify.
  std::vector<std::string> pins;
  // The login mechanism, in lower case: user (USER/PASS, also without
  // "auth="), plain, login, cram-md5, apop, xoauth2, oauthbearer or auto.
  std::string auth = "user";
};

// Whether host is the literal 127.0.0.1 or ::1 (in any spelling of it): a
// connection that stays on this machine, where a password mechanism may go
// without TLS (the tests' own servers). Other 127.0.0.0/8 addresses are not:
// tests use them to stand for a remote server.
bool IsLoopbackLiteral(const std::string& host);

// A host text that cannot be used; what() quotes the text and says why.
class THostTextError : public TPop3Error {
 public:
  using TPop3Error::TPop3Error;
};

// Throws THostTextError for an unknown scheme, a bad port, a bad pin or a pin
// on a plain connection. Nothing is resolved or sent.
THostAddress ParseHostText(const std::string& text);

// The same check for input that is to be stored: "" when the text is good,
// otherwise the error text ParseHostText would throw.
std::string HostTextError(const std::string& text);

// For a plain account whose server refused its login with "-ERR [AUTH]"
// (RFC 3206) because it takes passwords only over TLS, a hint to be added to
// the error text: to use pop3s://HOST. At USER that can be the only reason
// (no password was given yet); at PASS only when the reply says so, since
// [AUTH] there is also a wrong password. "" otherwise.
std::string PlainLoginHint(const THostAddress& address, const std::string& reply, bool toUser);

// "host:port", or "[v6]:port", as error texts name a server.
std::string EndpointText(const std::string& host, uint16_t port);

}  // namespace kelvor
