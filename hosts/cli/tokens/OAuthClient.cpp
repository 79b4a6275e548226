/*
 * Finds a provider's endpoints and gets tokens from them by device code or refresh token.
 * FindProvider fills a TProvider from built-in addresses or from the issuer's metadata, and the
 * grants take their URLs from it. Each grant posts a form and passes the reply to TokenAnswer, the
 * one place where a reply becomes TTokens or an error. A refusal named by the provider is thrown
 * as TOAuthError, an unusable answer as a plain runtime_error. Nothing is kept here between calls.
 */
#include "OAuthClient.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "Json.h"

namespace kelvor::cli {
namespace {

// A token stays on its line in the token file and in the token command's
// output: the printable ASCII that RFC 6750's token characters are drawn from.
void CheckToken(const std::string& token, const char* what) {
  // An empty text passes, so TokenAnswer can hand over the refresh token without asking whether
  // there is one.
  if (token.size() > 65536)
    throw std::runtime_error(std::string("the provider's ") + what + " is too long");
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E)
      throw std::runtime_error(std::string("the provider's ") + what +
                               " holds a character a token cannot hold");
}

// Adds the HTTP status to a parse failure, because a proxy's or server's HTML error page would
// otherwise show up only as bad JSON.
TJsonObject ParseAnswer(const THttpAnswer& answer) {
  try {
    return TJsonObject::Parse(answer.body);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("the provider answered HTTP " + std::to_string(answer.status) +
                             " with no usable JSON (" + e.what() + ")");
  }
}

std::string Refusal(const TJsonObject& json) {
  std::string text = "the provider refused: " + oauth::Printable(json.Text("error"), 60);
  std::string description = oauth::Printable(json.Text("error_description"));
  if (!description.empty()) text += " (" + description + ")";
  return text;
}

// These errors mean that the grant itself is dead or was denied, so repeating the request cannot
// help. Others, such as invalid_client, give false.
bool MeansSignInAgain(const std::string& error) {
  return error == "invalid_grant" || error == "access_denied" || error == "expired_token";
}

TProvider FromMetadata(const std::string& issuer) {
  // Trailing slashes go first, so that an issuer written with or without one leads to the same
  // metadata address.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  THttpAnswer answer = HttpGet(base + "/.well-known/openid-configuration");
  if (answer.status != 200)
    throw std::runtime_error("the provider " + issuer + " has no metadata (HTTP " +
                             std::to_string(answer.status) + ")");
  TJsonObject json = ParseAnswer(answer);
  TProvider p;
  p.name = issuer;
  p.authorizeUrl = json.Text("authorization_endpoint");
  p.deviceUrl = json.Text("device_authorization_endpoint");
  p.tokenUrl = json.Text("token_endpoint");
  // Only the token endpoint is a must, as every grant ends there. Either of the other two may stay
  // empty; the grant that needs it then refuses to start.
  if (p.tokenUrl.empty())
    throw std::runtime_error("the provider " + issuer + "'s metadata names no token endpoint");
  return p;
}

}  // namespace

namespace oauth {

// For text from the provider that ends up in messages: control bytes become spaces, so it cannot
// break the line or steer the terminal. It works byte by byte, so a two-byte UTF-8 letter becomes
// two spaces. With a limit of 3, "abcd" gives "abc..." while "abc" stays whole.
std::string Printable(const std::string& text, size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= limit) return out + "...";
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
  }
  return out;
}

// The credentials travel as form fields. A client without a secret sends no client_secret at all,
// as an empty one could be taken for a wrong one.
void AddClient(TFormFields& fields, const TClient& client) {
  fields.emplace_back("client_id", client.id);
  if (!client.secret.empty()) fields.emplace_back("client_secret", client.secret);
}

TTokens TokenAnswer(const THttpAnswer& answer) {
  TJsonObject json = ParseAnswer(answer);
  // Comes before the status check: OAuth errors usually arrive with HTTP 400, and the provider's
  // own reason says more than the number.
  if (json.Get("error")) throw TOAuthError(Refusal(json), MeansSignInAgain(json.Text("error")));
  TTokens tokens;
  tokens.access = json.Text("access_token");
  if (answer.status != 200 || tokens.access.empty())
    throw std::runtime_error("the provider answered HTTP " + std::to_string(answer.status) +
                             " without an access token");
  CheckToken(tokens.access, "access token");
  tokens.refresh = json.Text("refresh_token");
  CheckToken(tokens.refresh, "refresh token");
  // Both providers always say; an hour is what they give.
  tokens.expiresAt = std::time(nullptr) + json.Integer("expires_in").value_or(3600);
  return tokens;
}

}  // namespace oauth

TProvider FindProvider(const std::string& name, const std::string& tenant) {
  TProvider p;
  p.name = name;
  if (name == "microsoft") {
    std::string base = "https://login.microsoftonline.com/" +
                       UrlEncode(tenant.empty() ? "common" : tenant) + "/oauth2/v2.0/";
    p.authorizeUrl = base + "authorize";
    p.deviceUrl = base + "devicecode";
    p.tokenUrl = base + "token";
    p.scope = "https://outlook.office.com/POP.AccessAsUser.All offline_access";
    return p;
  }
  if (name == "google") {
    // Google gives no device grant for mail, and a refresh token only when
    // asked for offline access.
    p.authorizeUrl = "https://accounts.google.com/o/oauth2/v2/auth";
    p.tokenUrl = "https://oauth2.googleapis.com/token";
    p.scope = "https://mail.google.com/";
    p.extraAuthorize = {{"access_type", "offline"}, {"prompt", "consent"}};
    return p;
  }
  // Any other name has to be the issuer's URL. Checking it here lets a mistyped provider name get
  // a message about --provider.
  std::string refusal = EndpointRefusal(name);
  if (!refusal.empty())
    throw std::runtime_error("--provider takes microsoft, google or a URL: " + refusal);
  return FromMetadata(name);
}

// Asks for a pair of codes, shows the user one of them and polls the token endpoint with the other
// until the user has finished in a browser, which may run on another device.
TTokens DeviceGrant(const TProvider& provider, const TClient& client, const TTell& tell) {
  if (provider.deviceUrl.empty())
    throw std::runtime_error("the provider " + provider.name + " has no device sign-in");
  TFormFields request{{"client_id", client.id}};
  if (!provider.scope.empty()) request.emplace_back("scope", provider.scope);
  THttpAnswer answer = HttpPost(provider.deviceUrl, request);
  TJsonObject json = ParseAnswer(answer);
  if (json.Get("error")) throw TOAuthError(Refusal(json), false);
  std::string deviceCode = json.Text("device_code");
  std::string userCode = oauth::Printable(json.Text("user_code"), 64);
  std::string uri = json.Text("verification_uri");
  // Some providers call this field verification_url.
  if (uri.empty()) uri = json.Text("verification_url");
  if (answer.status != 200 || deviceCode.empty() || userCode.empty() || uri.empty())
    throw std::runtime_error("the provider's device sign-in answer lacks its code or address");
  tell("To sign in, open " + oauth::Printable(uri) + " and enter the code " + userCode);
  // RFC 8628: five seconds unless the provider says, and five more for
  // every slow_down.
  long interval = std::max(1L, json.Integer("interval").value_or(5));
  // The provider's lifetime is held between one second and one hour, so a wild value can neither
  // end the wait at once nor keep it going for days.
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(std::clamp(json.Integer("expires_in").value_or(900), 1L, 3600L));
  TFormFields poll{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                   {"device_code", deviceCode}};
  oauth::AddClient(poll, client);
  for (;;) {
    // The pause comes before the first poll as well, since nobody can have entered the code yet.
    // The deadline is tested after it, so an expired code is not sent.
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    if (std::chrono::steady_clock::now() >= deadline)
      throw TOAuthError("the sign-in code expired before the sign-in was done", true);
    THttpAnswer reply = HttpPost(provider.tokenUrl, poll);
    TJsonObject state = ParseAnswer(reply);
    std::string error = state.Text("error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer pause stays for all later polls: 5 seconds become 10, then 15 after a second
      // slow_down.
      interval += 5;
      continue;
    }
    // Success and every other error end the polling; TokenAnswer reads the same reply again and
    // throws for access_denied or expired_token.
    return oauth::TokenAnswer(reply);
  }
}

TTokens Refresh(const std::string& tokenUrl, const TClient& client, const std::string& refresh,
                const std::string& scope) {
  if (refresh.empty())
    throw TOAuthError("the access token has expired and the provider gave no refresh token", true);
  TFormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  oauth::AddClient(fields, client);
  if (!scope.empty()) fields.emplace_back("scope", scope);
  TTokens tokens = oauth::TokenAnswer(HttpPost(tokenUrl, fields));
  // A provider may leave out the refresh token when the old one stays valid. Without this line the
  // caller would get an empty one, and its next Refresh would throw at the check above.
  if (tokens.refresh.empty()) tokens.refresh = refresh;
  return tokens;
}

}  // namespace kelvor::cli
