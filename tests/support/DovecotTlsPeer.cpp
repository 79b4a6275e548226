/*
 * Sets up a TLS-only Dovecot for a test suite and gives each test its own database and login on
 * it. Start() records why the peer is missing or broken instead of throwing, and UsePeer() turns
 * that record into a skip or a failure per test. AddLogin() has to run before
 * CheckPreviewAndDelete(), which uses the server, user and password it remembered.
 */
#include "DovecotTlsPeer.h"

#include <cstdlib>
#include <stdexcept>

#include "KelMailClient.h"
#include "TlsTransport.h"

namespace kelvor::test {

void TDovecotTlsPeer::Start(
    const std::vector<std::string>& addresses,
    const std::function<void(TDovecotServer::TTls&, const TTestCertificates&)>& configure,
    const std::optional<TDovecotServer::TOAuth2>& oauth2) {
  if (!TDovecotServer::Available(&unavailable)) return;
  if (!TTestCertificates::Available()) {
    unavailable = "the openssl command is not installed";
    return;
  }
  try {
    certificates = std::make_unique<TTestCertificates>(addresses);
    TDovecotServer::TTls tls;
    tls.cert = certificates->Good().cert;
    tls.key = certificates->Good().key;
    // Runs after the defaults are set, so a suite can replace the good certificate as well as add
    // to it.
    if (configure) configure(tls, *certificates);
    server = oauth2 ? std::make_unique<TDovecotServer>(tls, *oauth2)
                    : std::make_unique<TDovecotServer>(tls);
    ::setenv(kCaFileVariable, certificates->CaFile().c_str(), 1);
  } catch (const std::exception& e) {
    startError = e.what();
  }
}

void TDovecotTlsPeer::Stop() {
  ::unsetenv(kCaFileVariable);
  // The server goes before the certificates, since its configuration names their files.
  server.reset();
  certificates.reset();
}

// Skip and assertion return from this function only; a SetUp that does more afterwards has to
// check for them itself.
void TDovecotTlsTest::UsePeer(const TDovecotTlsPeer& peer) {
  if (!peer.unavailable.empty())
    GTEST_SKIP() << "Dovecot with TLS not available: " << peer.unavailable;
  ASSERT_TRUE(peer.server) << "Dovecot with TLS did not start: " << peer.startError;
  db = std::make_unique<TSqliteDatabase>(dir.File("mail.db"));
  db->Init();
}

int TDovecotTlsTest::logins = 0;

int TDovecotTlsTest::AddLogin(TDovecotServer& server, int userId, const std::string& host,
                              const std::string& serverPassword,
                              const std::string& accountPassword) {
  // The counter is static, so tests sharing a server get u1, u2 and so on, and AddUser never meets
  // a taken name.
  login = "u" + std::to_string(++logins);
  server.AddUser(login, serverPassword);
  server_ = &server;
  userId_ = userId;
  serverPassword_ = serverPassword;
  return db->AddAccount({userId, login + "@firma.bg", host, login, accountPassword, 0});
}

std::string TDovecotTlsTest::OnlyError() {
  std::vector<std::string> errors = messages.Texts("error");
  // A non-fatal check, so the function can still return a value; with no error at all that is "".
  EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(messages.Texts());
  return errors.empty() ? std::string() : errors[0];
}

void TDovecotTlsTest::CheckPreviewAndDelete(int account, const std::string& host,
                                            const std::string& raw, const std::string& subject) {
  // The returned base name is also the UIDL, which is why it can look up the row in EMAILS below.
  const std::string kept = server_->Deliver(login, raw);
  const std::string gone = server_->Deliver(login, "Subject: second\r\n\r\nx\r\n");
  TTempDir tmp;
  TScopedEnv tmpEnv("TMP", tmp.Path().c_str());
  TMailClient client(db.get(), userId_, messages);

  ASSERT_TRUE(client.CheckNewMails()) << ::testing::PrintToString(messages.Texts());
  TDataSet& rows =
      db->OpenQuery("t", "select EML_SUBJECT from EMAILS where EML_UIDL = '" + kept + "'", 1, 0);
  ASSERT_FALSE(rows.IsEmpty());
  EXPECT_EQ(rows.FieldByName("EML_SUBJECT").AsString(), subject);

  std::string path;
  int32_t outcome = -1;
  client.FetchMessageFile(kept, account, path, outcome);
  ASSERT_EQ(outcome, fetchOk);
  EXPECT_EQ(ReadFile(path), raw);

  EXPECT_TRUE(client.DeleteMessage(gone, account));
  ASSERT_TRUE(client.ConnectAccount(host, login, serverPassword_));
  // Asks the server in a separate session, so the check does not rely on the client's own account
  // of the deletion.
  EXPECT_EQ(server_->UidlListing(login, serverPassword_), std::vector<std::string>{kept});
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

}  // namespace kelvor::test
