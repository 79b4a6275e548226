// SASL XOAUTH2 and OAUTHBEARER over POP3 (RFC 5034, RFC 7628).
//
//   C: AUTH XOAUTH2 / S: +  / C: BASE64(user=LOGIN^Aauth=Bearer TOKEN^A^A) / S: +OK
//
// A refused token first gets "+ BASE64(JSON)" (the error with its status);
// the client ends the exchange (an empty line, or "AQ==" for OAUTHBEARER)
// and the server then answers -ERR. Always the two-line form: some servers
// refuse an initial response on the AUTH line.

#include "Pop3TokenLogin.h"

#include <ctime>

#include "Pop3Login.h"
#include "Pop3Sasl.h"
#include "Pop3Session.h"

namespace kelvor {
namespace {

const char* MechanismName(TTokenMechanism mechanism) {
  return mechanism == TTokenMechanism::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
}

// A token as a bearer token may be written (RFC 6750 b64token), so that it
// cannot end the response's fields or its line.
bool IsTokenText(const std::string& token) {
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return !token.empty();
}

// The server's reply as an error may quote it: neither the token nor the
// response sent can be echoed into a message.
std::string Quoted(const std::string& reply, const std::string& token, const std::string& sent) {
  std::string text = QuotedReply(QuotedReply(reply, token), sent);
  if (text.size() > 512) text = text.substr(0, 512) + "...";
  return text;
}

}  // namespace

std::string XOAuth2Response(const std::string& login, const std::string& token) {
  return "user=" + login + "\x01" + "auth=Bearer " + token + "\x01\x01";
}

std::string OAuthBearerResponse(const std::string& login, const std::string& host, uint16_t port,
                                const std::string& token) {
  // RFC 5801: "," and "=" in the authorization identity are escaped.
  std::string authzid;
  for (char c : login) {
    if (c == ',')
      authzid += "=2C";
    else if (c == '=')
      authzid += "=3D";
    else
      authzid += c;
  }
  return "n,a=" + authzid + ",\x01" + "host=" + host + "\x01" + "port=" + std::to_string(port) +
         "\x01" + "auth=Bearer " + token + "\x01\x01";
}

// {"status":"401","schemes":"bearer","scope":"mail"}: a flat object whose
// "status" is a string (RFC 7628 3.2.2; some servers send a number).
std::string ChallengeStatus(const std::string& challengeBase64) {
  const std::string json = DecodeSaslBase64(challengeBase64).value_or("");
  size_t at = json.find("\"status\"");
  if (at == std::string::npos) return "";
  at = json.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string::npos || json[at] != ':') return "";
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return "";
  const bool quoted = json[at] == '"';
  std::string status;
  for (size_t i = at + (quoted ? 1 : 0); i < json.size() && status.size() < 64; ++i) {
    const char c = json[i];
    if (quoted ? c == '"' : (c == ',' || c == '}' || c == ' ')) break;
    if (c >= 0x20 && c <= 0x7e && c != '\\') status += c;
  }
  return status;
}

namespace {

// One token, asked for with forceRefresh as given; an expired one is asked
// for again at once, and that counts as the refresh.
TBearerToken NextToken(const TTokenSource& source, const std::string& label, bool& refreshed) {
  TBearerToken token;
  if (!source(refreshed, token))
    throw TPop3Error(label + ": the host gave no token for the account; nothing was sent");
  if (!refreshed && token.expiresAt != 0 && token.expiresAt <= int64_t(std::time(nullptr))) {
    refreshed = true;
    token = {};
    if (!source(true, token))
      throw TPop3Error(label + ": the host gave no fresh token for the account; nothing was sent");
  }
  if (token.token.size() > kMaxBearerToken)
    throw TPop3Error(label + ": the host's token is longer than " +
                     std::to_string(kMaxBearerToken) + " bytes; nothing was sent");
  if (!IsTokenText(token.token))
    throw TPop3Error(label +
                     ": the host's token is empty or holds a character a token cannot hold; "
                     "nothing was sent");
  return token;
}

}  // namespace

void TokenLogin(TLoginChannel& channel, TTokenMechanism mechanism, const std::string& login,
                const std::string& host, uint16_t port, bool secure, const TTokenSource& source) {
  const std::string label = std::string("AUTH ") + MechanismName(mechanism);
  if (!secure)
    throw TPop3Error(label +
                     ": a token goes only over TLS (pop3s:// or pop3+stls://); nothing was sent");
  if (!source)
    throw TPop3Error(label +
                     ": the account logs in with a token, and the host gives no tokens; "
                     "nothing was sent");
  bool refreshed = false;
  for (;;) {
    TBearerToken token = NextToken(source, label, refreshed);
    const std::string response =
        EncodeSaslBase64(mechanism == TTokenMechanism::XOAuth2
                             ? XOAuth2Response(login, token.token)
                             : OAuthBearerResponse(login, host, port, token.token));
    channel.Conceal(token.token);
    channel.Conceal(response);
    std::string reply = channel.Exchange(label, label);
    if (reply.rfind("+", 0) != 0)
      throw TTokenRefused(label + ": " + Quoted(reply, token.token, response));
    try {
      reply = channel.Exchange(label + " response", response);
    } catch (const TPop3Error&) {
      if (channel.Open()) throw;
      throw TPop3Error(label + ": the server closed the connection after a response of " +
                       std::to_string(response.size()) +
                       " bytes: the token may be longer than the server takes");
    }
    if (reply.rfind("+OK", 0) == 0) return;
    std::string status;
    if (reply.rfind("+ ", 0) == 0 || reply == "+") {
      status = ChallengeStatus(reply.size() > 2 ? reply.substr(2) : "");
      reply = channel.Exchange(label + " end",
                               mechanism == TTokenMechanism::XOAuth2 ? std::string() : "AQ==");
    }
    if (reply.rfind("-ERR", 0) != 0)
      throw TPop3Error(label + ": " + Quoted(reply, token.token, response));
    if (refreshed)
      throw TTokenRefused(label + ": " + Quoted(reply, token.token, response) +
                          (status.empty() ? "" : " (the server's status: " + status + ")"));
    refreshed = true;
  }
}

namespace {

// The login step's session as the token exchange sees it.
class TSessionChannel : public TLoginChannel {
 public:
  explicit TSessionChannel(TPop3Client::TSession& session) : session_(session) {}
  std::string Exchange(const std::string& label, const std::string& line) override {
    session_.Send(label, line);
    return session_.ReadSaslLine(label);
  }
  bool Open() const override { return session_.Open(); }
  void Conceal(const std::string& secret) override { session_.secrets.push_back(secret); }

 private:
  TPop3Client::TSession& session_;
};

class TTokenMechanismLogin : public TLoginMechanism {
 public:
  explicit TTokenMechanismLogin(TTokenMechanism mechanism) : mechanism_(mechanism) {}
  void Run(TPop3Client::TSession& session, const TLoginRequest& request) override {
    const THostAddress& address = request.address;
    const bool secure = address.security != TSecurity::Plain || IsLoopbackLiteral(address.host);
    TSessionChannel channel(session);
    TokenLogin(channel, mechanism_, request.login, address.host, address.port, secure,
               request.tokens);
  }

 private:
  TTokenMechanism mechanism_;
};

}  // namespace

std::unique_ptr<TLoginMechanism> MakeXOAuth2Login() {
  return std::make_unique<TTokenMechanismLogin>(TTokenMechanism::XOAuth2);
}

std::unique_ptr<TLoginMechanism> MakeOAuthBearerLogin() {
  return std::make_unique<TTokenMechanismLogin>(TTokenMechanism::OAuthBearer);
}

}  // namespace kelvor
