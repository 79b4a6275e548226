// The token mechanisms against Dovecot, which checks the tests' own JWTs
// itself: the exchange on a connection of the test's, and whole checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "DovecotTlsPeer.h"
#include "KelMailClient.h"
#include "Pop3Sasl.h"
#include "Pop3TokenLogin.h"
#include "SqliteDatabase.h"
#include "TestCertificates.h"
#include "TestJwt.h"
#include "TestSupport.h"
#include "TlsTransport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The server is started with this secret and Token() signs with it, so the two must stay the same
// string. With two different values even the good tokens would be refused.
constexpr const char* kSecret = "the tests' own HMAC secret, 32+ bytes long";
// Each login gets this password too, so that a test can list the mailbox itself without spending a
// token.
constexpr const char* kPassword = "pw-of-the-login";

// A POP3 connection of the test's own, as the login step sees one.
class TWire : public TLoginChannel {
 public:
  // The order follows the protocol. With tlsAtOnce the handshake comes before the greeting is
  // read; with stls the greeting and the answer to STLS are read in plain text first, and TLS
  // starts only after that +OK. Callers set exactly one of the flags. STLS goes through Exchange,
  // so it is also the first entry of sent on such a connection.
  TWire(uint16_t port, bool tlsAtOnce, bool stls) {
    const TTlsPeer peer{"127.0.0.1", port, {}};
    transport_ = OpenSocketTransport("127.0.0.1", port, 5000, 5000);
    if (tlsAtOnce) transport_ = StartTls(std::move(transport_), peer, 5000, 5000);
    EXPECT_THAT(Line(), HasSubstr("+OK"));
    if (stls) {
      EXPECT_THAT(Exchange("STLS", "STLS"), HasSubstr("+OK"));
      transport_ = StartTls(std::move(transport_), peer, 5000, 5000);
    }
  }
  std::string Exchange(const std::string& label, const std::string& line) override {
    // The line is recorded before it is written and without its CRLF, so it is in the list even
    // when the write or the read after it throws.
    sent.push_back(line);
    const std::string out = line + "\r\n";
    transport_->Write(out.data(), out.size());
    return Line();
  }
  bool Open() const override { return transport_->IsOpen(); }

  std::vector<std::string> sent;

 private:
  // Gives one line without its line end and leaves the rest in buffer_ for the next call. If one
  // read brings "+OK a\r\n+OK b\r\n", the LF is at 6, seven bytes are erased, the CR is dropped
  // and "+OK a" is returned; the second call finds "+OK b" without reading.
  std::string Line() {
    for (;;) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      const size_t n = transport_->Read(chunk, sizeof chunk);
      // A read of zero bytes is the end of the stream. The transport is closed before the throw
      // because Open() answers from it.
      if (n == 0) {
        transport_->Close();
        throw TPop3Error("the server closed the connection");
      }
      buffer_.append(chunk, n);
    }
  }
  std::unique_ptr<TTransport> transport_;
  std::string buffer_;
};

// The host's side: hands out the tokens given, in order, and records the
// forceRefresh of every call.
struct TTokenQueue {
  std::deque<std::string> tokens;
  std::vector<bool> refreshes = {};
  TTokenSource Source() {
    // The source holds a pointer to this queue, so the queue must outlive it and stay where it is.
    // The call is recorded before the empty check, so a request that gets no token still counts,
    // and the caller's token is then left as it was.
    return [this](bool forceRefresh, TBearerToken& token) {
      refreshes.push_back(forceRefresh);
      if (tokens.empty()) return false;
      token.token = tokens.front();
      tokens.pop_front();
      return true;
    };
  }
};

class TokenPeer : public ::testing::Test {
 public:
  // The server is one static object for all the fixtures derived from this one. It is started and
  // stopped once per test suite, not per test, which is why each test needs a login of its own.
  static void SetUpTestSuite() {
    dovecot.Start({"127.0.0.1"}, nullptr, TDovecotServer::TOAuth2{kSecret});
  }
  static void TearDownTestSuite() { dovecot.Stop(); }
  void SetUp() override {
    // A peer that is not available skips the test, while one that is there but failed to start
    // fails it. Both macros return only from this SetUp, so an overriding SetUp has to check the
    // result before it goes on.
    if (!dovecot.unavailable.empty())
      GTEST_SKIP() << "Dovecot peer not available: " << dovecot.unavailable;
    ASSERT_TRUE(dovecot.server) << "Dovecot with oauth2 did not start: " << dovecot.startError;
    // The counter is not reset between suites, so the logins run t1, t2, t3 and no test finds mail
    // delivered for an earlier one.
    login = "t" + std::to_string(++logins);
    dovecot.server->AddUser(login, kPassword);
  }

  // An empty subject is filled with the test's own login; one set by the caller is kept, which is
  // how a token for somebody else is made. The other claims pass unchanged into the signed token.
  std::string Token(TJwtClaims claims = {}) {
    if (claims.sub.empty()) claims.sub = login;
    return SignedJwt(claims, kSecret);
  }

  static TDovecotTlsPeer dovecot;
  static int logins;
  std::string login;
};

TDovecotTlsPeer TokenPeer::dovecot;
int TokenPeer::logins = 0;

struct TWireCase {
  const char* name;
  TTokenMechanism mechanism;
  bool tlsAtOnce;
};

class TokenWire : public TokenPeer, public ::testing::WithParamInterface<TWireCase> {
 public:
  // The port and the flags go together: the TLS port with TLS at once, or the plain port with
  // STLS.
  std::unique_ptr<TWire> Connect() {
    const bool tls = GetParam().tlsAtOnce;
    return std::make_unique<TWire>(tls ? dovecot.server->TlsPort() : dovecot.server->Port(), tls,
                                   !tls);
  }
  // TLS is reported as true in both cases, because TWire has finished its handshake by the end of
  // its constructor, with STLS too. The host and port are those of the connection, as OAUTHBEARER
  // puts them in its response.
  void Login(TWire& wire, TTokenQueue& queue) {
    TokenLogin(wire, GetParam().mechanism, login, "127.0.0.1",
               GetParam().tlsAtOnce ? dovecot.server->TlsPort() : dovecot.server->Port(), true,
               queue.Source());
  }
};

TEST_P(TokenWire, AGoodTokenLogsInInTwoLines) {
  auto wire = Connect();
  TTokenQueue queue{.tokens = {Token()}};
  ASSERT_NO_THROW(Login(*wire, queue));
  // One false means that the token was asked for once and no refresh was forced.
  EXPECT_EQ(queue.refreshes, std::vector<bool>{false});
  EXPECT_THAT(wire->Exchange("STAT", "STAT"), HasSubstr("+OK 0 0"));
  // The mechanism alone on the AUTH line, the response on a line of its own.
  ASSERT_GE(wire->sent.size(), 2u);
  // Counted from the end, since STLS adds an entry at the front on half of the connections. STAT
  // is last, the response is before it and the AUTH line is third from the end: index 0 of three
  // entries with TLS at once, index 1 of four after STLS.
  EXPECT_EQ(wire->sent[wire->sent.size() - 3],
            GetParam().mechanism == TTokenMechanism::XOAuth2 ? "AUTH XOAUTH2" : "AUTH OAUTHBEARER");
}

TEST_P(TokenWire, AnExpiredTokenThenARefreshedOneOnTheSameConnection) {
  auto wire = Connect();
  // The first token ran out two minutes ago and the second has the default claims, so only the
  // retry can succeed.
  TTokenQueue queue{.tokens = {Token({.exp = std::time(nullptr) - 120}), Token()}};
  ASSERT_NO_THROW(Login(*wire, queue));
  EXPECT_EQ(queue.refreshes, (std::vector<bool>{false, true}));
  // STAT is answered with +OK only in a logged-in session, and this is still the connection on
  // which the first token was refused.
  EXPECT_THAT(wire->Exchange("STAT", "STAT"), HasSubstr("+OK"));
}

TEST_P(TokenWire, ASixKilobyteTokenIsTakenAndAnOversizedOneIsAClearError) {
  {
    auto wire = Connect();
    TTokenQueue queue{.tokens = {Token({.padding = 4330})}};
    // The padding is not the length of the token, so the length is checked here; otherwise a
    // change in the signing helper could make the test pass with a shorter token.
    ASSERT_GE(queue.tokens.front().size(), 6000u);
    ASSERT_NO_THROW(Login(*wire, queue));
  }
  // A second connection is needed because the first has already logged in and ended with its
  // block.
  auto wire = Connect();
  TTokenQueue queue{.tokens = {Token({.padding = 9000})}};
  // Copied before the login, which takes the token out of the queue; the check of the error text
  // below still needs it.
  const std::string token = queue.tokens.front();
  try {
    Login(*wire, queue);
    FAIL() << "an oversized token logged in";
  } catch (const TPop3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the token may be longer than the server takes"));
    // The error may speak of the token's length but must not quote how it begins.
    EXPECT_THAT(e.what(), Not(HasSubstr(token.substr(0, 40))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, TokenWire,
    ::testing::Values(
        TWireCase{.name = "XOAuth2Tls", .mechanism = TTokenMechanism::XOAuth2, .tlsAtOnce = true},
        TWireCase{.name = "XOAuth2Stls", .mechanism = TTokenMechanism::XOAuth2, .tlsAtOnce = false},
        TWireCase{
            .name = "OAuthBearerTls", .mechanism = TTokenMechanism::OAuthBearer, .tlsAtOnce = true},
        TWireCase{.name = "OAuthBearerStls",
                  .mechanism = TTokenMechanism::OAuthBearer,
                  .tlsAtOnce = false}),
    [](const auto& info) { return std::string(info.param.name); });

// Tokens the server refuses, given again on the refresh: refused with the
// server's status, and neither the token nor what was sent in the text.
struct TRefusedCase {
  const char* name;
  TTokenMechanism mechanism;
  // A function and not a string, because the parameters are built before any test runs. The login
  // is not known then, and an expiry time should be counted from the moment of the test.
  std::function<std::string(TokenPeer&)> token;
};

class TokenRefused : public TokenPeer, public ::testing::WithParamInterface<TRefusedCase> {};

TEST_P(TokenRefused, IsRefusedWithTheServersStatusAndNoSecret) {
  TWire wire(dovecot.server->TlsPort(), true, false);
  const std::string bad = GetParam().token(*this);
  // The same bad token is given twice, so the forced refresh fails as well and the refusal reaches
  // the caller.
  TTokenQueue queue{.tokens = {bad, bad}};
  try {
    TokenLogin(wire, GetParam().mechanism, login, "127.0.0.1", dovecot.server->TlsPort(), true,
               queue.Source());
    FAIL() << "a bad token logged in";
  } catch (const TTokenRefused& e) {
    const std::string text = e.what();
    EXPECT_THAT(text, HasSubstr("-ERR"));
    // Dovecot's statuses: RFC 7628's for OAUTHBEARER, HTTP's for XOAUTH2.
    EXPECT_THAT(text, HasSubstr(GetParam().mechanism == TTokenMechanism::XOAuth2
                                    ? "(the server's status: 401)"
                                    : "(the server's status: invalid_token)"));
    for (const std::string& sent : wire.sent) {
      // AUTH lines hold only the mechanism's name and may be quoted. Very short lines are skipped
      // because they could match by chance, and an empty one is found in every text. For the rest,
      // the first 8 characters are enough to show that a line was quoted.
      if (sent.rfind("AUTH ", 0) == 0 || sent.size() < 8) continue;
      EXPECT_THAT(text, Not(HasSubstr(sent.substr(0, 8))));
    }
    // A JWT ends with its signature, so this looks for a part that the check of the sent lines
    // would not find.
    EXPECT_THAT(text, Not(HasSubstr(bad.substr(bad.size() - 20))));
  }
  EXPECT_EQ(queue.refreshes, (std::vector<bool>{false, true}));
  // The connection stays usable: the server only refused.
  EXPECT_THAT(wire.Exchange("NOOP", "NOOP"), HasSubstr("-ERR"));
}

// Changes one character of the payload and keeps the old signature, which then no longer fits.
// With the first dot at 20 the character at 25 is replaced. An A becomes B and anything else
// becomes A, so the token is always different and still made of base64url characters.
std::string Tampered(TokenPeer& peer) {
  std::string token = peer.Token();
  const size_t dot = token.find('.');
  token[dot + 5] = token[dot + 5] == 'A' ? 'B' : 'A';
  return token;
}

// Each case spoils one thing: the expiry, the signed bytes, the issuer, the subject or the key id.
// Apart from the tampered one, all are properly signed with the server's secret, so a good
// signature alone must not be enough.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenRefused,
    ::testing::Values(
        TRefusedCase{"Expired", TTokenMechanism::XOAuth2,
                     [](TokenPeer& p) { return p.Token({.exp = std::time(nullptr) - 120}); }},
        TRefusedCase{"Tampered", TTokenMechanism::OAuthBearer, Tampered},
        TRefusedCase{"WrongIssuer", TTokenMechanism::XOAuth2,
                     [](TokenPeer& p) { return p.Token({.iss = "https://other.test.invalid"}); }},
        TRefusedCase{"AnotherUsers", TTokenMechanism::OAuthBearer,
                     [](TokenPeer& p) { return p.Token({.sub = "someone-else"}); }},
        TRefusedCase{"UnknownKey", TTokenMechanism::XOAuth2,
                     [](TokenPeer& p) { return p.Token({.kid = "other"}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenLoginRules, NothingIsSentOutsideTlsOrWithoutAToken) {
  // This channel stands in for a server and fails the test as soon as a line is sent, so the cases
  // below also prove that each refusal comes before the first command.
  struct TNoWire : TLoginChannel {
    std::string Exchange(const std::string&, const std::string&) override {
      ADD_FAILURE() << "something was sent";
      return "-ERR";
    }
    bool Open() const override { return true; }
  } wire;
  TTokenQueue empty;
  EXPECT_THAT(
      [&] { TokenLogin(wire, TTokenMechanism::XOAuth2, "u", "h", 110, false, empty.Source()); },
      ::testing::ThrowsMessage<TPop3Error>(HasSubstr("a token goes only over TLS")));
  // Checked before the later case that uses the same queue, which adds a call of its own. Without
  // TLS the host must not even be asked for a token.
  EXPECT_TRUE(empty.refreshes.empty());
  EXPECT_THAT([&] { TokenLogin(wire, TTokenMechanism::XOAuth2, "u", "h", 995, true, nullptr); },
              ::testing::ThrowsMessage<TPop3Error>(HasSubstr("the host gives no tokens")));
  EXPECT_THAT(
      [&] { TokenLogin(wire, TTokenMechanism::XOAuth2, "u", "h", 995, true, empty.Source()); },
      ::testing::ThrowsMessage<TPop3Error>(HasSubstr("the host gave no token")));
  TTokenQueue spaced{.tokens = {"two words"}};
  EXPECT_THAT(
      [&] { TokenLogin(wire, TTokenMechanism::XOAuth2, "u", "h", 995, true, spaced.Source()); },
      ::testing::ThrowsMessage<TPop3Error>(HasSubstr("a character a token cannot hold")));
}

TEST(TokenLoginRules, WireFormsAndTheChallengesStatus) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the a of "auth" is one.
  EXPECT_EQ(XOAuth2Response("a@b.bg", "T"), std::string("user=a@b.bg\x01"
                                                        "auth=Bearer T\x01\x01"));
  // The comma separates fields in this header and the equals sign starts an escape, so both are
  // escaped in the login: "a,=b" becomes "a=2C=3Db".
  EXPECT_EQ(OAuthBearerResponse("a,=b", "mail.bg", 995, "T"),
            std::string("n,a=a=2C=3Db,\x01host=mail.bg\x01port=995\x01"
                        "auth=Bearer T\x01\x01"));
  // Dovecot's challenge after a refused token.
  EXPECT_EQ(ChallengeStatus("eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0="),
            "401");
  // The status may be a bare number as well as a quoted string, and a space after the colon is
  // allowed.
  EXPECT_EQ(ChallengeStatus(EncodeSaslBase64(R"({"status": 400,"x":1})")), "400");
  // A challenge that cannot be decoded gives an empty status, not an exception, so the refusal
  // itself can still be reported.
  EXPECT_EQ(ChallengeStatus("not base64!"), "");
  // Line breaks inside the status are dropped, so text from the server cannot split the message
  // shown to the user.
  EXPECT_EQ(ChallengeStatus(EncodeSaslBase64("{\"status\":\"4\r\n01\"}")), "401");
}

// The host's tokens by account, as SetMailTokenProvider gives them.
struct THostTokenQueue : TAccountTokens {
  std::deque<std::string> tokens;
  struct TCall {
    int32_t accountId;
    std::string mail, login;
    bool refresh;
  };
  std::vector<TCall> calls;
  bool Provided() const override { return true; }
  bool Token(int32_t accountId, const std::string& mail, const std::string& login,
             bool forceRefresh, TBearerToken& token) override {
    // Recorded before the empty check, as in TTokenQueue, so the count of calls includes those
    // that got nothing.
    calls.push_back({accountId, mail, login, forceRefresh});
    if (tokens.empty()) return false;
    token.token = tokens.front();
    tokens.pop_front();
    return true;
  }
};

struct TCheckCase {
  const char* name;
  const char* scheme;  // "pop3s" or "pop3+stls"
  const char* auth;
};

class TokenCheck : public TokenPeer, public ::testing::WithParamInterface<TCheckCase> {
 public:
  void SetUp() override {
    TokenPeer::SetUp();
    // A skip or a failure in the base SetUp only returns from there; without this line the
    // database would be made for a test that will not run.
    if (IsSkipped() || HasFatalFailure()) return;
    db = std::make_unique<TSqliteDatabase>(dir.File("mail.db"));
    db->Init();
  }
  std::string Host(const TCheckCase& c) const {
    const bool tls = std::string(c.scheme) == "pop3s";
    return std::string(c.scheme) + "://127.0.0.1:" +
           std::to_string(tls ? dovecot.server->TlsPort() : dovecot.server->Port()) +
           "?auth=" + c.auth;
  }
  int AddAccount(const std::string& host) {
    return db->AddAccount({kUserId, login + "@firma.bg", host, login, "", 0});
  }
  // Counts the whole table without a filter, which is enough because each test has a database of
  // its own.
  int Rows() {
    return db->OpenQuery("t", "select count(*) from EMAILS", 1, 0).Fields(0).AsInteger();
  }

  static constexpr int kUserId = 4;
  TTempDir dir;
  // Declared after dir, so the database is destroyed before the directory that holds its file.
  std::unique_ptr<TSqliteDatabase> db;
  TRecordingMessages messages;
  THostTokenQueue host;
};

TEST_P(TokenCheck, ChecksPreviewsAndDeletesWithTheHostsToken) {
  const int account = AddAccount(Host(GetParam()));
  const std::string raw = "Message-ID: <tok.1@firma.bg>\r\nSubject: by token\r\n\r\nBody\r\n";
  const std::string kept = dovecot.server->Deliver(login, raw);
  // One token for each connection: the check, the preview and the deletion.
  host.tokens = {Token(), Token(), Token()};
  TTempDir tmp;
  // Set before the client is made and restored after it is gone, since locals are destroyed in
  // reverse order.
  TScopedEnv tmpEnv("TMP", tmp.Path().c_str());
  TMailClient client(db.get(), kUserId, messages);
  client.accountTokens = &host;

  ASSERT_TRUE(client.CheckNewMails()) << ::testing::PrintToString(messages.Texts());
  EXPECT_EQ(Rows(), 1);
  std::string path;
  int32_t outcome = -1;
  client.FetchMessageFile(kept, account, path, outcome);
  ASSERT_EQ(outcome, fetchOk);
  EXPECT_EQ(ReadFile(path), raw);
  EXPECT_TRUE(client.DeleteMessage(kept, account));
  // POP3 removes deleted messages when the session ends with QUIT, so the client disconnects
  // before the mailbox is listed.
  client.Disconnect();
  EXPECT_EQ(dovecot.server->UidlListing(login, kPassword), std::vector<std::string>{});
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  // Asked once per connection, for this account, never kept between them.
  ASSERT_EQ(host.calls.size(), 3u);
  for (const auto& call : host.calls) {
    EXPECT_EQ(call.accountId, account);
    EXPECT_EQ(call.mail, login + "@firma.bg");
    EXPECT_EQ(call.login, login);
    EXPECT_FALSE(call.refresh);
  }
}

TEST_P(TokenCheck, ARefusedTokenStoresNothingAndShowsTheServersStatusOnly) {
  AddAccount(Host(GetParam()));
  // A message is waiting, so the zero rows expected below show that the refused login stored
  // nothing, not that the mailbox was empty.
  dovecot.server->Deliver(login, "Subject: x\r\n\r\nx\r\n");
  const std::string expired = Token({.exp = std::time(nullptr) - 120});
  host.tokens = {expired, expired};
  TMailClient client(db.get(), kUserId, messages);
  client.accountTokens = &host;

  EXPECT_FALSE(client.CheckNewMails());
  EXPECT_EQ(Rows(), 0);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_TRUE(host.calls[1].refresh);
  const std::vector<std::string> errors = messages.Texts("error");
  // Two refusals, of the first token and of the refreshed one, must give the user a single error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Грешка при свързване с сървър"));
  EXPECT_THAT(errors[0], HasSubstr("-ERR [AUTH] Authentication failed."));
  EXPECT_THAT(errors[0], HasSubstr("(the server's status: "));
  EXPECT_THAT(errors[0], Not(HasSubstr(expired.substr(expired.size() - 16))));
  // Twelve base64 characters hold the first nine bytes of the response: for login t12 these are
  // "user=t12" and the \x01 after it. Finding them would mean that the sent line was quoted.
  EXPECT_THAT(errors[0],
              Not(HasSubstr(EncodeSaslBase64(XOAuth2Response(login, expired)).substr(0, 12))));
}

TEST_P(TokenCheck, WithoutAProviderTheAccountFailsClearlyAndNothingIsSent) {
  AddAccount(Host(GetParam()));
  // accountTokens is left unset here, unlike in the other tests, so the client has nobody to ask
  // for a token.
  TMailClient client(db.get(), kUserId, messages);
  EXPECT_FALSE(client.CheckNewMails());
  const std::vector<std::string> errors = messages.Texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              HasSubstr("the account logs in with a token, and the host gives no tokens; "
                        "nothing was sent"));
}

INSTANTIATE_TEST_SUITE_P(Accounts, TokenCheck,
                         ::testing::Values(TCheckCase{"XOAuth2Tls", "pop3s", "xoauth2"},
                                           TCheckCase{"XOAuth2Stls", "pop3+stls", "xoauth2"},
                                           TCheckCase{"OAuthBearerTls", "pop3s", "oauthbearer"},
                                           TCheckCase{"OAuthBearerStls", "pop3+stls",
                                                      "oauthbearer"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
