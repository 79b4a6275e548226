#pragma once

// The login step of a POP3 session: one mechanism, named by the account's
// host text ("?auth=", HostAddress.h), runs between the greeting (and STLS)
// and the first command of the transaction. Private to the client's own
// sources.
//
// A mechanism owns the masking of what it sends: before a secret, or any
// form of it (a base64 response, a digest), goes on the wire, it is added to
// the session's secrets, so that no error text can quote it, whatever the
// server echoes; and the labels of its commands are written without it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HostAddress.h"
#include "Pop3Client.h"
#include "Pop3TokenLogin.h"

namespace kelvor {

// What a mechanism logs in with.
struct TLoginRequest {
  std::string login;
  std::string password;
  THostAddress address;
  // The host gives OAuth2 tokens for this account (TPop3Client's
  // HostGivesTokens): only then may "auto" choose a token mechanism.
  bool hostGivesTokens = false;
  // The host's tokens, for the token mechanisms; empty when it gives none.
  TTokenSource tokens;
};

// What the server offers before the login.
struct TServerOffer {
  // CAPA's SASL line, its names in upper case; empty without one.
  std::vector<std::string> sasl;
  // The greeting's "<...>" timestamp (RFC 1939 APOP); empty without one.
  std::string apopTimestamp;
};

class TLoginMechanism {
 public:
  virtual ~TLoginMechanism() = default;
  // Logs in through session, which stands right after the greeting (and
  // STLS). Throws TPop3Error for a refusal or a failure, with a text that
  // names the command and quotes the server's reply, the secrets masked.
  virtual void Run(TPop3Client::TSession& session, const TLoginRequest& request) = 0;
};

// One row per mechanism: the only place a mechanism is named.
struct TMechanismEntry {
  std::string_view name;      // as in "?auth="
  std::string_view saslName;  // as in CAPA's SASL line and AUTH; "" for USER/PASS and APOP
  // "auto" takes the offered mechanism that ranks highest; 0 for those it
  // never takes (user: it is what a server without CAPA takes anyway).
  int rank;
  bool token;  // logs in with an OAuth2 token of the host's, not the password
  // nullptr: the mechanism is known to the host text but not built in.
  std::unique_ptr<TLoginMechanism> (*make)();
};

// The entry of a host text's mechanism name, or nullptr (also for "auto").
const TMechanismEntry* FindMechanism(std::string_view name);

// The whole login step: for "auto" the mechanism is chosen from what the
// server offers; a mechanism the server does not offer, or one that is not
// built in, fails before any secret is sent. Anything other than "user"
// asks CAPA first (kept in the session; pop3+stls:// asked it already).
void LogIn(TPop3Client::TSession& session, const TLoginRequest& request);

// Throws TPop3Error, before anything is connected or sent, when the
// mechanism would give a secret away: any mechanism other than "user" over
// plain TCP, unless to 127.0.0.1 or ::1.
void RequireProtectedLogin(const THostAddress& address);

// The SASL mechanisms of Pop3Sasl.cpp.
std::unique_ptr<TLoginMechanism> MakePlainLogin();
std::unique_ptr<TLoginMechanism> MakeLoginLogin();
std::unique_ptr<TLoginMechanism> MakeCramMd5Login();
std::unique_ptr<TLoginMechanism> MakeApopLogin();
// The token mechanisms of Pop3TokenLogin.cpp.
std::unique_ptr<TLoginMechanism> MakeXOAuth2Login();
std::unique_ptr<TLoginMechanism> MakeOAuthBearerLogin();

}  // namespace kelvor
