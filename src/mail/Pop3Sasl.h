#pragma once

// SASL in POP3 (RFC 5034, RFC 4422): the exchange every SASL mechanism runs.
// Private to the client's own sources.
//
//   C: AUTH PLAIN / S: + / C: BASE64 / S: +OK
//
// The response never goes with AUTH (the initial-response form): some
// servers refuse it, and all take the two-line form. "*" cancels.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Pop3Login.h"

namespace kelvor {

// The longest base64 response line sent. A longer one is cancelled with "*"
// before it is sent; one below it that the server will not take ends in the
// server's -ERR or its closing the connection, which the error text then
// puts down to the response's size.
constexpr size_t kMaxSaslResponse = 12288;

// Standard base64 with padding; DecodeSaslBase64 gives nullopt for a text
// that is not base64.
std::string EncodeSaslBase64(std::string_view bytes);
std::optional<std::string> DecodeSaslBase64(std::string_view text);

class TSaslLogin : public TLoginMechanism {
 public:
  void Run(TPop3Client::TSession& session, const TLoginRequest& request) override;

 protected:
  // The name in AUTH, e.g. "PLAIN".
  virtual std::string_view SaslName() const = 0;
  // The response (before base64) to the server's step'th challenge, already
  // decoded; nullopt cancels the exchange. The whole response and its base64
  // form are secrets: the exchange masks both.
  virtual std::optional<std::string> Respond(size_t step, const std::string& challenge,
                                             const TLoginRequest& request) = 0;
  // Past this many challenges the exchange is cancelled: a server that
  // never ends it must not hold the login.
  virtual size_t MaxSteps() const { return 2; }
  // Added to the error text of the server's -ERR: what the mechanism learnt
  // of the refusal from a challenge before it (a token's JSON status), or
  // "". The -ERR leaves the connection open and at the start of a command,
  // so a mechanism may run the exchange once more.
  virtual std::string RefusalDetail() const { return {}; }
};

}  // namespace kelvor
