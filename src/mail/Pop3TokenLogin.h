#pragma once

// The token mechanisms of the POP3 login: SASL XOAUTH2 and OAUTHBEARER
// (RFC 7628) with an OAuth2 access token that the host gives for each
// connection. The library keeps a token no longer than the login that sends
// it.

#include <cstdint>
#include <functional>
#include <string>

#include "Pop3Client.h"

namespace kelvor {

struct TBearerToken {
  std::string token;
  int64_t expiresAt = 0;  // seconds since 1970 (UTC); 0 when not known
};

// The host's tokens. Called on the host's thread while an account connects.
// False when the host has no token for the account; throws TPop3Error when it
// gives no tokens at all (no provider).
using TTokenSource = std::function<bool(bool forceRefresh, TBearerToken& token)>;

// The host's tokens by account (the mail client's side of SetMailTokenProvider).
class TAccountTokens {
 public:
  virtual ~TAccountTokens() = default;
  virtual bool Provided() const = 0;
  virtual bool Token(int32_t accountId, const std::string& mail, const std::string& login,
                     bool forceRefresh, TBearerToken& token) = 0;
};

enum class TTokenMechanism { XOAuth2, OAuthBearer };

// The session as a login step sees it: a command out, its status line back.
// The label names the command in error texts; the line itself never appears
// in one.
class TLoginChannel {
 public:
  virtual ~TLoginChannel() = default;
  virtual std::string Exchange(const std::string& label, const std::string& line) = 0;
  // Whether the connection is still open after a failed exchange.
  virtual bool Open() const = 0;
  // Keeps a secret about to be sent out of every later error text.
  virtual void Conceal(const std::string& secret) {}
};

// The longest token sent; a longer one is refused before anything goes out.
constexpr size_t kMaxBearerToken = 64 * 1024;

// The unencoded initial responses.
std::string XOAuth2Response(const std::string& login, const std::string& token);
std::string OAuthBearerResponse(const std::string& login, const std::string& host, uint16_t port,
                                const std::string& token);

// The "status" of the JSON error a server sends as its challenge after a
// refused token (base64 given), cut to printable ASCII; "" when there is none.
std::string ChallengeStatus(const std::string& challengeBase64);

// Logs in by the mechanism with tokens from source: AUTH MECH, "+ ", the
// base64 response; a refused token (a "+ BASE64" challenge, then -ERR) is
// asked for once more with forceRefresh and sent again on the same
// connection. secure: the connection is TLS or goes to 127.0.0.1 or ::1;
// otherwise it fails before anything is sent. Throws TPop3Error, whose text
// holds neither token nor its base64 form; TTokenRefused when the server
// refused the token (as against a failure of the connection).
void TokenLogin(TLoginChannel& channel, TTokenMechanism mechanism, const std::string& login,
                const std::string& host, uint16_t port, bool secure, const TTokenSource& source);

// A refused token login: the server answered, and said no.
class TTokenRefused : public TPop3Error {
 public:
  using TPop3Error::TPop3Error;
};

}  // namespace kelvor
