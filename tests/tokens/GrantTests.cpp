// Both sign-in grants and the endpoint rules, in process, against a token
// endpoint of the test's own on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "OAuthClient.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TokenEndpoint.h"

namespace kelvor::cli {
namespace {

using test::TTokenEndpoint;
using TReply = TTokenEndpoint::TReply;

// Exercises the device grant, the code grant, a refresh over HTTPS and the endpoint rule in
// process, with a handler lambda playing the provider on a loopback endpoint. A test describes the
// provider, through FindProvider or by hand, calls the grant, and then checks both the tokens
// returned and the requests the endpoint recorded. Where the handler serves metadata it needs its
// own endpoint, so the self pointer must be set after construction and before the first request.
// The small helpers build reply bodies and redo the provider's half of the code grant. The failure
// cases are tables that pair one answer with the error expected from it.
std::string Json(const std::string& body) {
  return "{" + body + "}";
}

// An empty refresh leaves the member out altogether, which is how a provider that does not rotate
// its refresh token answers.
std::string Tokens(const std::string& access, const std::string& refresh) {
  return Json("\"access_token\":\"" + access + "\",\"token_type\":\"Bearer\",\"expires_in\":3600" +
              (refresh.empty() ? "" : ",\"refresh_token\":\"" + refresh + "\""));
}

// The code stands in both members, so a test that looks for it in an error message finds it
// whichever of the two the message quotes.
std::string Error(const std::string& code) {
  return Json("\"error\":\"" + code + "\",\"error_description\":\"about " + code + "\"");
}

// The query items of a URL, decoded.
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> items;
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole string is read as the
  // query.
  std::string query = url.substr(url.find('?') + 1);
  for (size_t start = 0; start < query.size();) {
    // The last item has no '&' after it, so npos is cut down to the size; start then becomes size
    // + 1 and the loop ends.
    size_t end = std::min(query.find('&', start), query.size());
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    // Decoding comes after the split, so an escaped '&' or '=' inside a value cannot break it
    // apart. When a key is repeated, the last value stays.
    items[UrlDecode(item.substr(0, eq))] = UrlDecode(item.substr(eq + 1));
    start = end + 1;
  }
  return items;
}

// The PKCE challenge for a verifier: SHA-256, then base64 in its URL form without padding. The 32
// bytes of digest give 4 * ((32 + 2) / 3) = 44 characters, of which the last is '=', so 43 are
// left.
std::string S256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  std::string b64(4 * ((size + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL after the 44 characters; it lands on the string's
  // own terminator.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // The URL alphabet has '-' and '_' where plain base64 has '+' and '/'. Without the swap, the
  // comparison would fail for any digest that yields one of those two.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

TEST(TDeviceGrant, WaitsThroughPendingAndSlowDownForTheTokens) {
  int polls = 0;
  TTokenEndpoint* self = nullptr;
  // Captures by reference, so the handler sees the value self gets once the endpoint exists.
  TTokenEndpoint endpoint([&](const TTokenEndpoint::TRequest& r) -> TReply {
    if (r.path == "/.well-known/openid-configuration") return {200, self->Metadata(true)};
    if (r.path == "/device")
      return {200, Json("\"device_code\":\"dev-77\",\"user_code\":\"WDJB-MJHT\","
                        "\"verification_uri\":\"https://idp.test.invalid/device\","
                        "\"expires_in\":60,\"interval\":1")};
    // Whatever is neither metadata nor the device request counts as a poll: the first is told to
    // wait, the second to slow down, the third gets the tokens.
    ++polls;
    if (polls == 1) return {400, Error("authorization_pending")};
    if (polls == 2) return {400, Error("slow_down")};
    return {200, Tokens("access-1", "refresh-1")};
  });
  // Has to come before FindProvider, whose metadata request makes the handler follow this pointer.
  self = &endpoint;
  TProvider provider = FindProvider(endpoint.Url(), "");
  provider.scope = "mail offline_access";
  std::vector<std::string> told;
  TTokens tokens = DeviceGrant(provider, {"client-9", ""},
                               [&](const std::string& line) { told.push_back(line); });
  EXPECT_EQ(tokens.access, "access-1");
  EXPECT_EQ(tokens.refresh, "refresh-1");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("https://idp.test.invalid/device"), std::string::npos);
  EXPECT_NE(told[0].find("WDJB-MJHT"), std::string::npos);
  // The user is shown the address and the user code, but not the device code: that is the value
  // the polls redeem for tokens.
  EXPECT_EQ(told[0].find("dev-77"), std::string::npos);

  auto device = endpoint.Requests("/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].form["client_id"], "client-9");
  EXPECT_EQ(device[0].form["scope"], "mail offline_access");
  auto token = endpoint.Requests("/token");
  // Two refusals and one success; a fourth request would mean that polling went on after the
  // tokens had come.
  ASSERT_EQ(token.size(), 3u);
  for (auto& r : token) {
    EXPECT_EQ(r.form["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(r.form["device_code"], "dev-77");
    EXPECT_EQ(r.form["client_id"], "client-9");
  }
  // slow_down adds five seconds to the interval, for every later poll.
  EXPECT_GE(token[1].at - token[0].at, std::chrono::milliseconds(900));
  // The device answer sets an interval of 1 s, so the second gap is 1 + 5 = 6 s. Both bounds leave
  // 100 ms for timing differences.
  EXPECT_GE(token[2].at - token[1].at, std::chrono::milliseconds(5900));
}

// One way for the device grant to end without tokens. When deviceReply is set it is sent with
// status 400 and no poll should follow, so tokenError is left empty there.
struct TDeviceEnd {
  const char* name;
  const char* deviceReply;  // nullptr: a good device answer
  const char* tokenError;
  // True where a new sign-in can help, as after a refusal by the user or an expired code; false
  // where the client itself is unknown to the provider.
  bool signInAgain;
};

class TDeviceGrantFails : public ::testing::TestWithParam<TDeviceEnd> {};

TEST_P(TDeviceGrantFails, WithTheProvidersReason) {
  const TDeviceEnd& c = GetParam();
  TTokenEndpoint* self = nullptr;
  TTokenEndpoint endpoint([&](const TTokenEndpoint::TRequest& r) -> TReply {
    if (r.path == "/.well-known/openid-configuration") return {200, self->Metadata(true)};
    if (r.path == "/device") {
      if (c.deviceReply) return {400, c.deviceReply};
      // There is no expires_in here, unlike in the test above, so the grant also has to work with
      // an answer that leaves it out.
      return {200, Json("\"device_code\":\"d\",\"user_code\":\"U\",\"verification_uri\":\"x\","
                        "\"interval\":1")};
    }
    return {400, Error(c.tokenError)};
  });
  self = &endpoint;
  TProvider provider = FindProvider(endpoint.Url(), "");
  try {
    DeviceGrant(provider, {"client-9", ""}, [](const std::string&) {});
    // Reached only if DeviceGrant returns; an exception of another type than TOAuthError also
    // fails the test.
    FAIL() << "no error";
  } catch (const TOAuthError& e) {
    EXPECT_EQ(e.SignInAgain(), c.signInAgain);
    EXPECT_NE(std::string(e.what()).find(c.deviceReply ? "invalid_client" : c.tokenError),
              std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TDeviceGrantFails,
                         ::testing::Values(TDeviceEnd{.name = "UserDeclined",
                                                      .deviceReply = nullptr,
                                                      .tokenError = "access_denied",
                                                      .signInAgain = true},
                                           TDeviceEnd{.name = "CodeExpired",
                                                      .deviceReply = nullptr,
                                                      .tokenError = "expired_token",
                                                      .signInAgain = true},
                                           TDeviceEnd{
                                               .name = "ClientUnknown",
                                               .deviceReply = "{\"error\":\"invalid_client\"}",
                                               .tokenError = "",
                                               .signInAgain = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the browser brings back to the loopback port.
enum class TBrowser { Redirect, FaviconThenRedirect, WrongState, Declined };

// tokens tells whether the grant must end with tokens; where it is false, CodeGrant must throw and
// the token endpoint must stay unasked.
struct TCodeCase {
  const char* name;
  TBrowser browser;
  bool tokens;
};

class TCodeGrant : public ::testing::TestWithParam<TCodeCase> {};

TEST_P(TCodeGrant, RedeemsOnlyItsOwnAnswer) {
  const TCodeCase& c = GetParam();
  std::string challenge;
  TTokenEndpoint endpoint([&](const TTokenEndpoint::TRequest& r) -> TReply {
    // The provider's side of PKCE: the verifier must hash to the challenge.
    auto form = r.form;
    // The challenge was noted when the authorization address was told, so a verifier made for
    // another sign-in does not match it.
    if (form["code"] != "code-5" || S256(form["code_verifier"]) != challenge)
      return {400, Error("invalid_grant")};
    return {200, Tokens("access-2", "refresh-2")};
  });
  // Filled in by hand, so no metadata is fetched and the handler can treat every request as a
  // redemption. The authorize address is only parsed, never opened.
  TProvider provider;
  provider.name = "test";
  provider.authorizeUrl = endpoint.Url("/authorize");
  provider.tokenUrl = endpoint.Url("/token");
  provider.scope = "mail";
  // Declared outside tell because the destructor of a future from std::async waits for its task. A
  // local one would hold tell, and with it CodeGrant, until the browser had its answer.
  std::future<void> browser;
  auto tell = [&](const std::string& line) {
    // Only the line that begins with the address matters; other lines to the user are passed over.
    if (line.rfind("http", 0) != 0) return;
    auto items = Query(line);
    challenge = items["code_challenge"];
    EXPECT_EQ(items["code_challenge_method"], "S256");
    EXPECT_EQ(items["response_type"], "code");
    EXPECT_EQ(items["client_id"], "client-3");
    EXPECT_EQ(items["scope"], "mail");
    // WrongState still brings the right code, so the state alone can be the reason for turning it
    // down.
    std::string back = items["redirect_uri"] + "?state=" +
                       UrlEncode(c.browser == TBrowser::WrongState ? "forged" : items["state"]);
    back += c.browser == TBrowser::Declined ? "&error=access_denied" : "&code=code-5";
    std::string favicon = items["redirect_uri"] + "favicon.ico";
    // Copies its captures: back and favicon are locals of tell, which returns while the task is
    // still running.
    browser = std::async(std::launch::async, [=] {
      // A browser may ask for the icon first. That request carries neither code nor state and must
      // not end the wait for the real redirect.
      if (c.browser == TBrowser::FaviconThenRedirect) test::BrowserGet(favicon);
      test::BrowserGet(back);
    });
  };
  try {
    TTokens tokens = CodeGrant(provider, {"client-3", "secret-3"}, tell, std::chrono::seconds(20));
    EXPECT_TRUE(c.tokens);
    EXPECT_EQ(tokens.access, "access-2");
    EXPECT_EQ(tokens.refresh, "refresh-2");
    auto redeem = endpoint.Requests("/token").at(0).form;
    EXPECT_EQ(redeem["grant_type"], "authorization_code");
    EXPECT_EQ(redeem["client_secret"], "secret-3");
    EXPECT_EQ(redeem["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
  } catch (const TOAuthError& e) {
    EXPECT_FALSE(c.tokens) << e.what();
    // A user who declined may sign in again; a foreign state is an error of another kind, so
    // SignInAgain must be false for it.
    EXPECT_EQ(e.SignInAgain(), c.browser == TBrowser::Declined) << e.what();
    // A forged or refused answer is never taken to the token endpoint.
    EXPECT_TRUE(endpoint.Requests("/token").empty());
  }
  browser.wait();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TCodeGrant,
    ::testing::Values(
        TCodeCase{.name = "Redirect", .browser = TBrowser::Redirect, .tokens = true},
        TCodeCase{.name = "FaviconFirst", .browser = TBrowser::FaviconThenRedirect, .tokens = true},
        TCodeCase{.name = "WrongState", .browser = TBrowser::WrongState, .tokens = false},
        TCodeCase{.name = "UserDeclined", .browser = TBrowser::Declined, .tokens = false}),
    [](const auto& info) { return std::string(info.param.name); });

// The callback drops the address, so nobody ever comes to the loopback port and only the 1 s limit
// can end the grant. The 5 s bound leaves room for a slow machine.
TEST(TCodeGrant, NoAnswerFromTheBrowserEndsInTime) {
  TProvider provider;
  provider.name = "test";
  provider.authorizeUrl = "https://idp.test.invalid/authorize";
  provider.tokenUrl = "https://idp.test.invalid/token";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(CodeGrant(
                   provider, {"c", ""}, [](const std::string&) {}, std::chrono::seconds(1)),
               TOAuthError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// HTTPS trusts the CA that KELVOR_CA_FILE names, and no certificate that
// does not verify.
enum class TCertificate { Good, OtherCa, WrongName };

// caFile tells whether KELVOR_CA_FILE names the test's CA, and reached whether any request should
// get through to the endpoint.
struct THttpsCase {
  const char* name;
  TCertificate certificate;
  bool caFile;
  bool reached;
};

class THttpsEndpoint : public ::testing::TestWithParam<THttpsCase> {};

TEST_P(THttpsEndpoint, TrustsTheCaFileAndVerifiesTheServer) {
  if (!test::TTestCertificates::Available()) GTEST_SKIP() << "no openssl command";
  const THttpsCase& c = GetParam();
  test::TTestCertificates certificates({"127.0.0.1"});
  const auto& leaf = c.certificate == TCertificate::Good      ? certificates.Good()
                     : c.certificate == TCertificate::OtherCa ? certificates.OtherCa()
                                                              : certificates.WrongName();
  TTokenEndpoint* self = nullptr;
  TTokenEndpoint endpoint(
      [&](const TTokenEndpoint::TRequest& r) -> TReply {
        if (r.path == "/token") return {200, Tokens("access-3", "")};
        return {200, self->Metadata(false)};
      },
      leaf.cert, leaf.key);
  self = &endpoint;
  // Must be in place before FindProvider, which opens the first HTTPS connection.
  test::TScopedEnv ca("KELVOR_CA_FILE", c.caFile ? certificates.CaFile().c_str() : nullptr);
  try {
    // Inside the try because a certificate that does not verify already stops the metadata
    // request, before there is any token address.
    TProvider provider = FindProvider(endpoint.Url(), "");
    TTokens tokens = Refresh(provider.tokenUrl, {"client-4", ""}, "refresh-3", "");
    EXPECT_TRUE(c.reached);
    EXPECT_EQ(tokens.access, "access-3");
    // The reply above carries no refresh token, so Refresh has to hand back the one it was given.
    EXPECT_EQ(tokens.refresh, "refresh-3") << "a refresh token not rotated stays";
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(c.reached) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
    // The handler saw nothing at all: the connection was given up before any request, and so
    // before any token, was sent.
    EXPECT_TRUE(endpoint.Requests().empty());
  }
}

// The first case is the good one; each of the others changes a single thing in it, so its failure
// has one cause.
INSTANTIATE_TEST_SUITE_P(Cases, THttpsEndpoint,
                         ::testing::Values(THttpsCase{.name = "TrustedByTheCaFile",
                                                      .certificate = TCertificate::Good,
                                                      .caFile = true,
                                                      .reached = true},
                                           THttpsCase{.name = "WithoutTheCaFile",
                                                      .certificate = TCertificate::Good,
                                                      .caFile = false,
                                                      .reached = false},
                                           THttpsCase{.name = "FromAnotherCa",
                                                      .certificate = TCertificate::OtherCa,
                                                      .caFile = true,
                                                      .reached = false},
                                           THttpsCase{.name = "ForAnotherName",
                                                      .certificate = TCertificate::WrongName,
                                                      .caFile = true,
                                                      .reached = false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TEndpointCase {
  const char* name;
  const char* url;
  bool allowed;
};

class TEndpointRule : public ::testing::TestWithParam<TEndpointCase> {};

// EndpointRefusal gives an empty string for an allowed address and otherwise the reason, which is
// printed when a case fails.
TEST_P(TEndpointRule, TokensGoOverHttpsOrToLoopbackOnly) {
  EXPECT_EQ(EndpointRefusal(GetParam().url).empty(), GetParam().allowed)
      << EndpointRefusal(GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TEndpointRule,
    ::testing::Values(
        TEndpointCase{.name = "Https", .url = "https://login.example.org/token", .allowed = true},
        TEndpointCase{
            .name = "HttpLoopback", .url = "http://127.0.0.1:8080/token", .allowed = true},
        TEndpointCase{
            .name = "HttpLoopbackOther", .url = "http://127.3.4.5/token", .allowed = true},
        TEndpointCase{.name = "HttpLoopbackV6", .url = "http://[::1]:99/token", .allowed = true},
        TEndpointCase{
            .name = "HttpElsewhere", .url = "http://login.example.org/token", .allowed = false},
        TEndpointCase{
            .name = "HttpNameOfLoopback", .url = "http://localhost/token", .allowed = false},
        TEndpointCase{
            .name = "HttpLookAlike", .url = "http://127.0.0.1.example.org/t", .allowed = false},
        TEndpointCase{.name = "OtherScheme", .url = "ftp://127.0.0.1/token", .allowed = false},
        TEndpointCase{.name = "NoUrl", .url = "microsoft.com", .allowed = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::cli
