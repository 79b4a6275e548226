// The login mechanisms against Dovecot with "ssl = required" and PLAIN,
// LOGIN, CRAM-MD5 and APOP on: each over pop3s:// and pop3+stls:// through a
// whole check, preview and deletion; a wrong password and a mechanism the
// server does not offer refused with the server's reason; a mechanism over
// plain TCP refused before anything reaches the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "DovecotTlsPeer.h"
#include "KelMailClient.h"
#include "SqliteDatabase.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TlsTransport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kUserId = 4;
const std::string kPassword = "login-secret-77";
// Dovecot takes 127.0.0.1 talking to itself as secure; this one, dialled
// from 127.0.0.1, is a remote server as far as a password is concerned.
constexpr const char* kRemote = "127.0.0.2";

class LoginPeer : public TDovecotTlsTest {
 public:
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Sofia", 1);
    ::tzset();
    dovecot.Start({"127.0.0.1", kRemote}, [](TDovecotServer::TTls& tls, const TTestCertificates&) {
      tls.listen = {kRemote};
      tls.authMechanisms = "plain login cram-md5 apop";
    });
  }
  static void TearDownTestSuite() { dovecot.Stop(); }

  void SetUp() override { UsePeer(dovecot); }

  static std::string Tls(const std::string& auth) {
    return "pop3s://localhost:" + std::to_string(dovecot.server->TlsPort()) + "?auth=" + auth;
  }
  static std::string Stls(const std::string& auth) {
    return "pop3+stls://localhost:" + std::to_string(dovecot.server->Port()) + "?auth=" + auth;
  }

  int AddAccount(const std::string& host, const std::string& password = kPassword) {
    return AddLogin(*dovecot.server, kUserId, host, kPassword, password);
  }

  int MailRows() {
    TDataSet& rows = db->OpenQuery("n", "select count(*) as N from EMAILS", 1, 0);
    return rows.FieldByName("N").AsInteger();
  }

  static TDovecotTlsPeer dovecot;
};

TDovecotTlsPeer LoginPeer::dovecot;

struct TMechanismCase {
  const char* name;
  std::string (*host)(const std::string& auth);
  const char* auth;
  // How Dovecot's log names the login (USER/PASS is its PLAIN).
  const char* method = "";
};

class LoginWorking : public LoginPeer, public ::testing::WithParamInterface<TMechanismCase> {};

TEST_P(LoginWorking, ChecksPreviewsAndDeletes) {
  const std::string host = GetParam().host(GetParam().auth);
  const int account = AddAccount(host);
  ASSERT_NO_FATAL_FAILURE(CheckPreviewAndDelete(
      account, host, "Message-ID: <l.1@firma.bg>\r\nSubject: logged in\r\n\r\nBody\r\n",
      "logged in"));
  EXPECT_THAT(dovecot.server->LogText(),
              HasSubstr("Login: user=<" + login + ">, method=" + GetParam().method));
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, LoginWorking,
    ::testing::Values(
        TMechanismCase{
            .name = "PlainOverTls", .host = LoginPeer::Tls, .auth = "plain", .method = "PLAIN"},
        TMechanismCase{
            .name = "PlainOverStls", .host = LoginPeer::Stls, .auth = "plain", .method = "PLAIN"},
        TMechanismCase{
            .name = "LoginOverTls", .host = LoginPeer::Tls, .auth = "login", .method = "LOGIN"},
        TMechanismCase{
            .name = "LoginOverStls", .host = LoginPeer::Stls, .auth = "login", .method = "LOGIN"},
        TMechanismCase{.name = "CramMd5OverTls",
                       .host = LoginPeer::Tls,
                       .auth = "cram-md5",
                       .method = "CRAM-MD5"},
        TMechanismCase{.name = "CramMd5OverStls",
                       .host = LoginPeer::Stls,
                       .auth = "cram-md5",
                       .method = "CRAM-MD5"},
        TMechanismCase{
            .name = "ApopOverTls", .host = LoginPeer::Tls, .auth = "apop", .method = "APOP"},
        TMechanismCase{
            .name = "ApopOverStls", .host = LoginPeer::Stls, .auth = "apop", .method = "APOP"},
        TMechanismCase{
            .name = "AutoOverTls", .host = LoginPeer::Tls, .auth = "auto", .method = "CRAM-MD5"},
        TMechanismCase{
            .name = "AutoOverStls", .host = LoginPeer::Stls, .auth = "auto", .method = "CRAM-MD5"},
        TMechanismCase{
            .name = "UserOverTls", .host = LoginPeer::Tls, .auth = "user", .method = "PLAIN"}),
    [](const auto& info) { return std::string(info.param.name); });

// Dovecot's own refusal, quoted, with the command that met it and nothing of
// the password in any form.
class LoginWrongPassword : public LoginPeer,
                           public ::testing::WithParamInterface<TMechanismCase> {};

TEST_P(LoginWrongPassword, IsRefusedWithTheServersReason) {
  const std::string wrong = "not-the-password-9";
  AddAccount(GetParam().host(GetParam().auth), wrong);
  TMailClient client(db.get(), kUserId, messages);
  client.CheckNewMails();
  const std::string error = OnlyError();
  EXPECT_THAT(error, HasSubstr("-ERR [AUTH] Authentication failed."));
  EXPECT_THAT(error, HasSubstr(std::string(GetParam().name).rfind("Apop", 0) == 0
                                   ? "APOP " + login + " ****:"
                                   : "AUTH "));
  EXPECT_THAT(error, Not(HasSubstr(wrong)));
  EXPECT_THAT(error, Not(HasSubstr("-9")));
  EXPECT_EQ(MailRows(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, LoginWrongPassword,
    ::testing::Values(TMechanismCase{.name = "Plain", .host = LoginPeer::Tls, .auth = "plain"},
                      TMechanismCase{.name = "Login", .host = LoginPeer::Stls, .auth = "login"},
                      TMechanismCase{.name = "CramMd5", .host = LoginPeer::Tls, .auth = "cram-md5"},
                      TMechanismCase{.name = "Apop", .host = LoginPeer::Stls, .auth = "apop"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exemption of 127.0.0.1 is real: Dovecot takes it as secure too.
TEST_F(LoginPeer, PlainTcpTo127001IsAllowedForTheTestsServers) {
  AddAccount("pop3://127.0.0.1:" + std::to_string(dovecot.server->Port()) + "?auth=cram-md5");
  dovecot.server->Deliver(login, "Subject: local\r\n\r\nx\r\n");
  TMailClient client(db.get(), kUserId, messages);
  EXPECT_TRUE(client.CheckNewMails()) << ::testing::PrintToString(messages.Texts());
  EXPECT_EQ(MailRows(), 1);
}

// 127.0.0.2 would refuse it too, but the client must not even ask: nothing
// reaches the server, so its log shows no connection to that address.
TEST_F(LoginPeer, APasswordMechanismOverPlainTcpElsewhereIsRefusedBeforeConnecting) {
  AddAccount("pop3://" + std::string(kRemote) + ":" + std::to_string(dovecot.server->Port()) +
             "?auth=plain");
  TMailClient client(db.get(), kUserId, messages);
  client.CheckNewMails();
  const std::string error = OnlyError();
  EXPECT_THAT(error,
              HasSubstr("login by plain to 127.0.0.2:" + std::to_string(dovecot.server->Port()) +
                        " over plain TCP refused: only USER/PASS may go without TLS"));
  EXPECT_THAT(error, HasSubstr("nothing was sent"));
  EXPECT_THAT(error, Not(HasSubstr(kPassword)));
  EXPECT_THAT(dovecot.server->LogText(), Not(HasSubstr(std::string("lip=") + kRemote)));
}

// Dovecot's default offers PLAIN alone: CRAM-MD5 fails after CAPA, and the
// text says what the server does offer.
TEST(LoginPeerDefaults, AMechanismTheServerDoesNotOfferFailsBeforeAnySecret) {
  std::string unavailable;
  if (!TDovecotServer::Available(&unavailable)) GTEST_SKIP() << unavailable;
  if (!TTestCertificates::Available()) GTEST_SKIP() << "no openssl command";
  TTestCertificates certificates({"127.0.0.1"});
  TDovecotServer::TTls tls;
  tls.cert = certificates.Good().cert;
  tls.key = certificates.Good().key;
  TDovecotServer server(tls);
  TScopedEnv ca(kCaFileVariable, certificates.CaFile().c_str());
  server.AddUser("solo", kPassword);

  TPop3Client client;
  client.Host = "pop3s://localhost:" + std::to_string(server.TlsPort()) + "?auth=cram-md5";
  client.Username = "solo";
  client.Password = kPassword;
  try {
    client.Connect(2000);
    FAIL() << "logged in";
  } catch (const TPop3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("AUTH CRAM-MD5: the server does not offer the login "
                                    "mechanism cram-md5 (it offers PLAIN); nothing was sent"));
  }
  EXPECT_THAT(server.LogText(), Not(HasSubstr("user=<solo>")));
}

}  // namespace
}  // namespace kelvor::test
