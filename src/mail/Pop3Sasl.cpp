// The SASL exchange and the password mechanisms over it (PLAIN, LOGIN,
// CRAM-MD5), and APOP, which is no SASL mechanism but logs in with a digest
// all the same.

#include "Pop3Sasl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Pop3Session.h"

namespace kelvor {

namespace {

using pop3::IsErr;
using pop3::IsOk;

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// The secrets of a step are kept out of error texts before they go out.
void Conceal(TPop3Client::TSession& session, const std::string& secret) {
  if (!secret.empty()) session.secrets.push_back(secret);
}

// C: * / S: -ERR. What the server answers changes nothing: the login has
// failed either way, and the connection is closed after it.
void Cancel(TPop3Client::TSession& session, const std::string& label) {
  try {
    session.Send(label, "*");
    session.ReadSaslLine(label);
  } catch (const TPop3Error&) {
  }
}

// AUTH PLAIN (RFC 4616): "", the login and the password, NUL between.
class TPlainLogin : public TSaslLogin {
  std::string_view SaslName() const override { return "PLAIN"; }
  std::optional<std::string> Respond(size_t step, const std::string&,
                                     const TLoginRequest& request) override {
    if (step > 0) return std::nullopt;
    return std::string(1, '\0') + request.login + std::string(1, '\0') + request.password;
  }
};

// AUTH LOGIN: the login, then the password, whatever the server's two
// prompts say ("Username:", "Password:").
class TLoginLogin : public TSaslLogin {
  std::string_view SaslName() const override { return "LOGIN"; }
  std::optional<std::string> Respond(size_t step, const std::string&,
                                     const TLoginRequest& request) override {
    if (step == 0) return request.login;
    if (step == 1) return request.password;
    return std::nullopt;
  }
};

// AUTH CRAM-MD5 (RFC 2195): the login and the hex HMAC-MD5 of the
// challenge, keyed with the password.
class TCramMd5Login : public TSaslLogin {
  std::string_view SaslName() const override { return "CRAM-MD5"; }
  size_t MaxSteps() const override { return 1; }
  std::optional<std::string> Respond(size_t step, const std::string& challenge,
                                     const TLoginRequest& request) override {
    if (step > 0 || challenge.empty()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_md5(), request.password.data(), static_cast<int>(request.password.size()),
              reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest,
              &size))
      throw TPop3Error("AUTH CRAM-MD5: the digest cannot be computed; nothing was sent");
    return request.login + " " + Hex(digest, size);
  }
};

// S: +OK ready <1896.697170952@dbc.mailcom.com> / C: APOP name DIGEST / S: +OK
// (RFC 1939): DIGEST is the hex MD5 of the timestamp and the password.
class TApopLogin : public TLoginMechanism {
 public:
  void Run(TPop3Client::TSession& session, const TLoginRequest& request) override {
    const std::string& greeting = session.greeting;
    size_t open = greeting.find('<');
    size_t close = open == std::string::npos ? open : greeting.find('>', open);
    if (close == std::string::npos)
      throw TPop3Error("APOP: the greeting holds no timestamp; nothing was sent");
    std::string text = greeting.substr(open, close - open + 1) + request.password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr))
      throw TPop3Error("APOP: the digest cannot be computed; nothing was sent");
    const std::string hex = Hex(digest, size);
    Conceal(session, hex);
    const std::string label = "APOP " + request.login + " ****";
    std::string reply = session.Exchange(label, "APOP " + request.login + " " + hex);
    if (!IsOk(reply)) throw TPop3Error(session.ErrorText(label, reply));
  }
};

}  // namespace

std::string EncodeSaslBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

std::optional<std::string> DecodeSaslBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<size_t>(size) - padding);
  return out;
}

// C: AUTH MECH / S: + CHALLENGE / C: RESPONSE / ... / S: +OK
void TSaslLogin::Run(TPop3Client::TSession& session, const TLoginRequest& request) {
  const std::string label = "AUTH " + std::string(SaslName());
  session.Send(label, label);
  size_t lastResponse = 0;
  for (size_t step = 0;; ++step) {
    std::string line;
    try {
      line = session.ReadSaslLine(label);
    } catch (const TPop3Error& e) {
      // RFC 5034 promises no more than 255 bytes of a line: past them a
      // server may end the connection for the size alone.
      if (lastResponse <= 255) throw;
      throw TPop3Error(std::string(e.what()) + " (after a response of " +
                       std::to_string(lastResponse) +
                       " bytes: longer, it seems, than the server takes)");
    }
    if (IsOk(line)) return;
    if (IsErr(line)) {
      throw TPop3Error(session.ErrorText(label, line) + RefusalDetail());
    }
    std::optional<std::string> challenge =
        DecodeSaslBase64(line.size() > 2 ? std::string_view(line).substr(2) : "");
    if (!challenge) {
      Cancel(session, label);
      throw TPop3Error(label + ": the server's challenge is not base64: " + session.Quoted(line) +
                       "; the login was cancelled");
    }
    std::optional<std::string> response;
    if (step < MaxSteps()) response = Respond(step, *challenge, request);
    if (!response) {
      Cancel(session, label);
      throw TPop3Error(label + ": the server asked more than the mechanism answers: " +
                       session.Quoted(line) + "; the login was cancelled");
    }
    const std::string encoded = EncodeSaslBase64(*response);
    // Every response holds the password or stands for it, but LOGIN's
    // first, which is the login and stays readable.
    if (*response != request.login) Conceal(session, encoded);
    if (encoded.size() > kMaxSaslResponse) {
      Cancel(session, label);
      throw TPop3Error(label + ": the response is " + std::to_string(encoded.size()) +
                       " bytes long in base64, more than the " + std::to_string(kMaxSaslResponse) +
                       " a server is sent; the login was cancelled, the response not sent");
    }
    session.Send(label, encoded);
    lastResponse = encoded.size();
  }
}

std::unique_ptr<TLoginMechanism> MakePlainLogin() {
  return std::make_unique<TPlainLogin>();
}
std::unique_ptr<TLoginMechanism> MakeLoginLogin() {
  return std::make_unique<TLoginLogin>();
}
std::unique_ptr<TLoginMechanism> MakeCramMd5Login() {
  return std::make_unique<TCramMd5Login>();
}
std::unique_ptr<TLoginMechanism> MakeApopLogin() {
  return std::make_unique<TApopLogin>();
}

}  // namespace kelvor
