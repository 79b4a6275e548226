#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "SqliteDatabase.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace kelvor::test {

// Dovecot with "ssl = required" on certificates made for the run, shared by
// the tests of a suite: Start in SetUpTestSuite, Stop in TearDownTestSuite.
// While it runs, the client trusts the run's CA (kCaFileVariable).
struct TDovecotTlsPeer {
  // The certificates are made for addresses; the server's TLS settings hold
  // the good certificate, and configure adds what the suite needs.
  void Start(const std::vector<std::string>& addresses,
             const std::function<void(TDovecotServer::TTls&, const TTestCertificates&)>& configure =
                 nullptr,
             const std::optional<TDovecotServer::TOAuth2>& oauth2 = std::nullopt);
  void Stop();

  std::unique_ptr<TTestCertificates> certificates;
  std::unique_ptr<TDovecotServer> server;
  std::string unavailable;  // why the tests skip: Dovecot or openssl is missing here
  std::string startError;   // why the tests fail: the server did not start
};

// A test of a suite over the peer: a SQLite database of its own and what the
// user was shown.
class TDovecotTlsTest : public ::testing::Test {
 protected:
  // For SetUp: skips the test without the peer, fails it when the peer did
  // not start, and opens its database otherwise.
  void UsePeer(const TDovecotTlsPeer& peer);
  // A login of its own on server, with serverPassword, and an account of
  // userId on host that keeps accountPassword; the login goes to login.
  int AddLogin(TDovecotServer& server, int userId, const std::string& host,
               const std::string& serverPassword, const std::string& accountPassword);
  // A day's work on the account AddLogin made last, on host: a whole check
  // that stores raw under subject, the preview of it byte for byte, and the
  // deletion of a second mail, gone in the next session. The user sees no
  // message.
  void CheckPreviewAndDelete(int account, const std::string& host, const std::string& raw,
                             const std::string& subject);
  // The one connection error the user saw, as UTF-8.
  std::string OnlyError();

  // Logins are never used twice: the peer lives as long as its suite.
  static int logins;
  std::string login;
  TTempDir dir;
  std::unique_ptr<TSqliteDatabase> db;
  TRecordingMessages messages;

 private:
  TDovecotServer* server_ = nullptr;
  int userId_ = 0;
  std::string serverPassword_;
};

}  // namespace kelvor::test
