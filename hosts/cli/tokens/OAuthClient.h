#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "Http.h"

namespace kelvor::cli {

// Where a provider signs in and gives tokens.
struct TProvider {
  std::string name;          // "microsoft", "google" or the issuer URL given
  std::string authorizeUrl;  // the authorization-code grant's
  std::string deviceUrl;     // the device grant's; empty when the provider has none
  std::string tokenUrl;
  std::string scope;
  TFormFields extraAuthorize;  // a provider's own items of the authorization request
};

// microsoft (tenant: "common", "organizations" or a tenant id) or google
// by name; any other name is an issuer URL, whose endpoints its metadata
// (ISSUER/.well-known/openid-configuration) names.
TProvider FindProvider(const std::string& name, const std::string& tenant);

struct TClient {
  std::string id;
  std::string secret;  // empty for a public client
};

struct TTokens {
  std::string access;
  std::string refresh;  // empty when the provider gave none
  long long expiresAt = 0;
};

// A refusal of the provider's or a failed sign-in. signInAgain: only a new
// "token authorize" can mend it (the refresh token was refused, the user
// declined, the sign-in code expired).
class TOAuthError : public std::runtime_error {
 public:
  TOAuthError(const std::string& what, bool signInAgain)
      : std::runtime_error(what), signInAgain_(signInAgain) {}
  bool SignInAgain() const { return signInAgain_; }

 private:
  bool signInAgain_;
};

// Tells the user where to sign in, one line at a time.
using TTell = std::function<void(const std::string& line)>;

// The device authorization grant (RFC 8628): a code for the user to enter
// on another device, then the token endpoint polled at the interval the
// provider asks for until the user is done.
TTokens DeviceGrant(const TProvider& provider, const TClient& client, const TTell& tell);

// The authorization-code grant with PKCE (RFC 7636), its answer taken by a
// redirect to a port of this computer's loopback address (RFC 8252); wait
// bounds the time the user has for the sign-in.
TTokens CodeGrant(const TProvider& provider, const TClient& client, const TTell& tell,
                  std::chrono::seconds wait);

// A new access token for a refresh token; the answer's refresh token, when
// the provider rotates it, replaces the old one.
TTokens Refresh(const std::string& tokenUrl, const TClient& client, const std::string& refresh,
                const std::string& scope);

// Parts shared by the grants.
namespace oauth {
// The token endpoint's answer as tokens, or its refusal thrown.
TTokens TokenAnswer(const THttpAnswer& answer);
// The client's fields of a token request.
void AddClient(TFormFields& fields, const TClient& client);
// A text from the provider made fit for the terminal and one line.
std::string Printable(const std::string& text, size_t limit = 300);
}  // namespace oauth

}  // namespace kelvor::cli
