// Accounts over TLS and STLS against Dovecot with "ssl = required", with
// certificates made for the run: what verifies, what does not and why, and
// that no failure ever falls back to plain text. The STLS faults a real
// server would not commit are played by the scripted server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Cp1251.h"
#include "DovecotServer.h"
#include "DovecotTlsPeer.h"
#include "KelMailClient.h"
#include "Pop3Client.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TlsTransport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using TClock = std::chrono::steady_clock;

constexpr int kUserId = 3;
// A text found nowhere else, so that a search of the error messages for it is meaningful.
const std::string kPassword = "tls-secret-42";

// One loopback address per fault: Dovecot picks the certificate by the
// address dialled, and treats only 127.0.0.1 talking to itself as secure.
constexpr const char* kByIp = "127.0.0.2";
constexpr const char* kWrongName = "127.0.0.3";
constexpr const char* kOtherCa = "127.0.0.4";
constexpr const char* kExpired = "127.0.0.5";
constexpr const char* kPlainRefused = "127.0.0.6";
constexpr const char* kOldTls = "127.0.0.7";
// Not among the addresses Dovecot listens on: the silent listener takes it for itself.
constexpr const char* kSilent = "127.0.0.8";

// Works on the steady clock, so that a change of the system time during a test cannot distort a
// measured wait.
long MsSince(TClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
}

// A listening socket on a loopback address and an ephemeral port; the
// kernel completes connections to it, and nobody ever answers.
class TSilentListener {
 public:
  explicit TSilentListener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    // The address goes in with port 0, which makes the kernel choose a free one, and getsockname
    // writes the chosen port back into the same structure. It must run after bind, since before
    // that there is no port to read.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on " + std::string(address));
    port_ = ntohs(addr.sin_port);
  }
  ~TSilentListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// "openssl s_server" limited to TLS 1.0, at security level 0 so that the
// installed OpenSSL still agrees to speak it.
class TOldTlsServer {
 public:
  // Tries up to five ports, since a port that was free a moment ago may be taken before openssl
  // binds it. A failed attempt has already been reaped by WaitUntilListening, so the next round,
  // or the exception at the end, leaves no child behind.
  TOldTlsServer(const TTestCertificates::TLeaf& leaf) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      // The temporary listener is destroyed at the end of this statement. That frees the port for
      // openssl, and only its number is kept.
      uint16_t port = TSilentListener(kOldTls).Port();
      const std::string accept = std::string(kOldTls) + ":" + std::to_string(port);
      pid_t pid = ::fork();
      // The child only redirects its streams and replaces itself. If exec fails it must leave
      // through _exit: a normal exit would run the test program's exit handlers and flush its
      // buffers a second time.
      if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-tls1", "-cipher",
                 "DEFAULT@SECLEVEL=0", "-accept", accept.c_str(), "-cert", leaf.cert.c_str(),
                 "-key", leaf.key.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (WaitUntilListening(port, pid)) {
        pid_ = pid;
        port_ = port;
      }
    }
    if (pid_ < 0) throw std::runtime_error("openssl s_server -tls1 did not start");
  }
  // The constructor throws unless a server is up, so pid_ is a real process here. A pid_ of -1
  // would be dangerous, since kill would then signal every process it may reach. The wait keeps
  // the child from staying as a zombie.
  ~TOldTlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t Port() const { return port_; }

 private:
  // Polls by connecting every 20 ms for up to 5 seconds. When it returns false the child is gone
  // and reaped, whether it exited by itself or was killed at the deadline, so the caller can start
  // another.
  static bool WaitUntilListening(uint16_t port, pid_t pid) {
    const auto deadline = TClock::now() + std::chrono::seconds(5);
    while (TClock::now() < deadline) {
      // The child has exited, because the port was taken or openssl could not be run. This call
      // has reaped it, so it must not be signalled or waited for again.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ::inet_pton(AF_INET, kOldTls, &addr.sin_addr);
      // The probe connects and closes without a handshake; the server has to survive that and take
      // the test's own connection next.
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The derived suites inherit the static set-up, so each of them starts and stops the one shared
// Dovecot, while the accounts belong to a single test. The address helpers are public because the
// case tables below call them from outside the class.
class TlsAccounts : public TDovecotTlsTest {
 public:
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Sofia", 1);
    ::tzset();
    dovecot.Start({"127.0.0.1", kByIp, kWrongName, kOtherCa, kExpired, kPlainRefused, kOldTls},
                  [](TDovecotServer::TTls& tls, const TTestCertificates& c) {
                    // Only these three addresses get a faulty certificate. The others present the
                    // default one, so that a test on them can fail only for the reason it is
                    // about.
                    tls.locals = {{kWrongName, c.WrongName().cert, c.WrongName().key},
                                  {kOtherCa, c.OtherCa().cert, c.OtherCa().key},
                                  {kExpired, c.Expired().cert, c.Expired().key}};
                    // kOldTls is left out because the openssl server binds that address itself.
                    tls.listen = {kByIp, kWrongName, kOtherCa, kExpired, kPlainRefused};
                  });
  }
  static void TearDownTestSuite() { dovecot.Stop(); }

  void SetUp() override { UsePeer(dovecot); }

  static std::string Tls(const std::string& host) {
    return "pop3s://" + host + ":" + std::to_string(dovecot.server->TlsPort());
  }
  // The same port as for plain accounts: STLS starts as an ordinary POP3 connection and is
  // upgraded by a command, whereas pop3s has a port of its own.
  static std::string Stls(const std::string& host) {
    return "pop3+stls://" + host + ":" + std::to_string(dovecot.server->Port());
  }
  static std::string Plain(const std::string& host) {
    return host + ":" + std::to_string(dovecot.server->Port());
  }

  // A Dovecot login of its own with an account for kUserId on host.
  int AddAccount(const std::string& host) {
    return AddLogin(*dovecot.server, kUserId, host, kPassword, kPassword);
  }

  static TDovecotTlsPeer dovecot;
};

TDovecotTlsPeer TlsAccounts::dovecot;

// A whole check, a preview and a deletion, as over plain POP3.
struct TWorkingCase {
  const char* name;
  // A function and not a string: the case tables are built when the tests are registered, before
  // Dovecot has started and its ports are known. It must be called from inside a test.
  std::function<std::string()> host;
};

class TlsWorking : public TlsAccounts, public ::testing::WithParamInterface<TWorkingCase> {};

TEST_P(TlsWorking, ChecksPreviewsAndDeletes) {
  const std::string host = GetParam().host();
  const int account = AddAccount(host);
  // The body has a line that begins with two dots. POP3 adds one more on the wire and the client
  // must take away exactly one, so the preview shows whether that also works through TLS.
  CheckPreviewAndDelete(
      account, host,
      "Message-ID: <tls.1@firma.bg>\r\nFrom: a@firma.bg\r\nSubject: over TLS\r\n\r\nBody\r\n"
      "..dotted\r\n",
      "over TLS");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TlsWorking,
    ::testing::Values(
        TWorkingCase{"TlsByName", [] { return TlsAccounts::Tls("localhost"); }},
        TWorkingCase{"TlsByIp", [] { return TlsAccounts::Tls(kByIp); }},
        TWorkingCase{"StlsByName", [] { return TlsAccounts::Stls("localhost"); }},
        TWorkingCase{"StlsByIp", [] { return TlsAccounts::Stls(kByIp); }},
        TWorkingCase{"OtherCaWithItsPin",
                     [] {
                       // The issuer is not trusted, as the OtherCa case among the refusals shows.
                       // The pin of exactly this certificate is what lets the connection through.
                       return TlsAccounts::Tls(kOtherCa) + "?pin=" +
                              TlsAccounts::dovecot.certificates->Pin(
                                  TlsAccounts::dovecot.certificates->OtherCa());
                     }},
        TWorkingCase{"OtherCaWithOneOfTwoPins",
                     [] {
                       // The first pin belongs to another certificate and does not match; one
                       // match among several is enough. That lets an account carry the old and the
                       // new pin while a certificate is being replaced.
                       return TlsAccounts::Stls(kOtherCa) + "?pin=" +
                              TlsAccounts::dovecot.certificates->Pin(
                                  TlsAccounts::dovecot.certificates->Good()) +
                              "&pin=" +
                              TlsAccounts::dovecot.certificates->Pin(
                                  TlsAccounts::dovecot.certificates->OtherCa());
                     }},
        // The forms every stored account has: plain, and unchanged.
        TWorkingCase{"LegacyHostPort", [] { return TlsAccounts::Plain("127.0.0.1"); }},
        TWorkingCase{"PlainScheme", [] { return "pop3://" + TlsAccounts::Plain("127.0.0.1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A 20 MB mail with no blank line after its header: Dovecot's TOP n 0
// sends all of it. Its header fails at the 16 MB bound and keeps its blank
// row; the session is opened again and the mail after it is stored.
class TlsHeaderBound : public TlsAccounts, public ::testing::WithParamInterface<TWorkingCase> {};

TEST_P(TlsHeaderBound, AHeaderPastItsBoundKeepsItsRowAndTheRunGoesOn) {
  const std::string host = GetParam().host();
  AddAccount(host);
  std::string huge = "Message-ID: <huge@firma.bg>\r\nSubject: huge\r\n";
  // Each line has 10 + 990 + 2 = 1002 bytes, so no single line is unusual: it is the sum, 20971520
  // bytes against a bound of 16777216, that has to stop the download.
  const std::string filler = "X-Filler: " + std::string(990, 'f') + "\r\n";
  while (huge.size() < 20 * 1024 * 1024) huge += filler;
  // The huge mail lies between two small ones, so whichever way the run goes there is a mail left
  // to fetch after the failure.
  const std::string before = dovecot.server->Deliver(login, "Subject: before\r\n\r\nA\r\n");
  const std::string big = dovecot.server->Deliver(login, huge);
  const std::string after = dovecot.server->Deliver(login, "Subject: after\r\n\r\nB\r\n");
  TMailClient client(db.get(), kUserId, messages);

  ASSERT_TRUE(client.CheckNewMails());
  std::vector<std::string> texts = messages.Texts();
  // The two messages of any failed header: the reason, then the mail and its account. A failure to
  // open the session again would add a third.
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], ::testing::HasSubstr("the server sent a header reply of more than "
                                             "16777216 bytes"));
  EXPECT_THAT(texts[1], ::testing::StartsWith("Грешка при изтегляне на хедър съобщение с "
                                              "идентификатор " +
                                              big));
  for (const auto& [uidl, subject] : std::vector<std::pair<std::string, std::string>>{
           {before, "before"}, {big, ""}, {after, "after"}}) {
    TDataSet& rows =
        db->OpenQuery("t", "select EML_SUBJECT from EMAILS where EML_UIDL = '" + uidl + "'", 1, 0);
    // Has to stop the test when it fails: without a row there is no field to compare.
    ASSERT_FALSE(rows.IsEmpty()) << uidl;
    EXPECT_EQ(rows.FieldByName("EML_SUBJECT").AsString(), subject);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TlsHeaderBound,
    ::testing::Values(TWorkingCase{"Tls", [] { return TlsAccounts::Tls("localhost"); }},
                      TWorkingCase{"Stls", [] { return TlsAccounts::Stls("localhost"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that must not be made: the dialog names the check that failed
// and the server; no password ever went out, in plain text or otherwise.
struct TRefusedCase {
  const char* name;
  std::function<std::string()> host;
  // Each of these must be found in the one error; a case with two entries expects both reasons to
  // be named together.
  std::vector<std::string> says;
};

class TlsRefused : public TlsAccounts, public ::testing::WithParamInterface<TRefusedCase> {};

TEST_P(TlsRefused, ShowsWhichCheckFailed) {
  const std::string host = GetParam().host();
  AddAccount(host);
  TMailClient client(db.get(), kUserId, messages);

  EXPECT_FALSE(client.CheckNewMails());
  EXPECT_FALSE(client.LastConnectSucceeded());
  const std::string error = OnlyError();
  // The dialog shows the host as the account has it, with scheme and pin, so the user can find the
  // entry to correct.
  EXPECT_THAT(error, HasSubstr("Хост " + host + "\r\n"));
  for (const std::string& text : GetParam().says) EXPECT_THAT(error, HasSubstr(text));
  EXPECT_THAT(error, Not(HasSubstr(kPassword)));
  // The log also holds the lines of earlier tests on the same server, so the search is for this
  // test's own login.
  EXPECT_THAT(dovecot.server->LogText(), Not(HasSubstr("user=<" + login + ">, method=PLAIN")));
}

// The error the connection fails with; "" when it connects.
std::string ConnectFailure(TPop3Client& pop3) {
  // Only the client's own error type becomes text. Another exception passes through and fails the
  // test, so it cannot be taken for an expected refusal.
  try {
    pop3.Connect(2000);
  } catch (const TPop3Error& e) {
    return e.what();
  }
  return "";
}

std::string Endpoint(const char* address, uint16_t port) {
  return std::string(address) + ":" + std::to_string(port);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TlsRefused,
    ::testing::Values(
        TRefusedCase{"WrongName", [] { return TlsAccounts::Tls(kWrongName); }, {"name mismatch"}},
        TRefusedCase{"OtherCa", [] { return TlsAccounts::Tls(kOtherCa); }, {"untrusted issuer"}},
        TRefusedCase{"OtherCaWrongPin",
                     [] {
                       // The pin is a valid one, but of the default certificate. A pin that does
                       // not match must not hide that the issuer is untrusted as well, so both are
                       // expected.
                       return TlsAccounts::Tls(kOtherCa) + "?pin=" +
                              TlsAccounts::dovecot.certificates->Pin(
                                  TlsAccounts::dovecot.certificates->Good());
                     },
                     {"pin mismatch", "untrusted issuer"}},
        TRefusedCase{"Expired", [] { return TlsAccounts::Tls(kExpired); }, {"expired"}},
        TRefusedCase{"ExpiredOverStls", [] { return TlsAccounts::Stls(kExpired); }, {"expired"}},
        TRefusedCase{
            "WrongNameOverStls", [] { return TlsAccounts::Stls(kWrongName); }, {"name mismatch"}},
        TRefusedCase{"TlsOnThePlainPort",
                     [] { return "pop3s://" + TlsAccounts::Plain(kByIp); },
                     {"does not answer in TLS on this port"}},
        // A plain account on a server that takes no password in plain text.
        TRefusedCase{"PlainTextRefused",
                     [] { return TlsAccounts::Plain(kPlainRefused); },
                     {"-ERR [AUTH]", "use pop3s://127.0.0.6 as the account's host"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsAccounts, ErrorTextsNameTheServer) {
  TPop3Client pop3;
  // Uses the POP3 client without the mail client around it, to see the bare error text. The user
  // does not exist, which does not matter, as the certificate is refused before any login.
  pop3.Host = Tls(kExpired);
  pop3.Username = "nobody";
  pop3.Password = kPassword;
  const std::string error = ConnectFailure(pop3);
  ASSERT_NE(error, "") << "connected";
  EXPECT_THAT(error, HasSubstr("TLS with " + Endpoint(kExpired, dovecot.server->TlsPort()) +
                               " failed: the server's certificate has expired"));
}

TEST_F(TlsAccounts, ACaFileThatCannotBeReadIsNamed) {
  const std::string missing = dir.File("no-such-ca.pem");
  // Set before Connect, which has to read the variable. The server's certificate is a good one, so
  // the file is the only thing wrong, and falling back to other trusted issuers would be seen as a
  // connection.
  TScopedEnv caFile(kCaFileVariable, missing.c_str());
  TPop3Client pop3;
  pop3.Host = Tls(kByIp);
  pop3.Username = "nobody";
  pop3.Password = kPassword;
  const std::string error = ConnectFailure(pop3);
  ASSERT_NE(error, "") << "connected";
  EXPECT_THAT(error, HasSubstr("cannot read the CA file " + missing + " named by KELVOR_CA_FILE"));
}

TEST_F(TlsAccounts, AServerOfTls10OnlyIsRefusedForItsProtocolVersion) {
  // Has the good certificate, so that the protocol version is the only ground for refusal.
  TOldTlsServer old(dovecot.certificates->Good());
  TPop3Client pop3;
  pop3.Host = "pop3s://" + Endpoint(kOldTls, old.Port());
  pop3.Username = "user";
  pop3.Password = kPassword;
  const std::string error = ConnectFailure(pop3);
  ASSERT_NE(error, "") << "connected";
  EXPECT_THAT(error, HasSubstr("TLS with " + Endpoint(kOldTls, old.Port()) + " failed"));
  EXPECT_THAT(error, HasSubstr("protocol version"));
}

TEST_F(TlsAccounts, AServerThatNeverHandshakesIsGivenUpWithinTheTimeout) {
  TSilentListener silent(kSilent);
  for (const std::string& host : {"pop3s://" + Endpoint(kSilent, silent.Port())}) {
    TPop3Client pop3;
    pop3.Host = host;
    pop3.Username = "user";
    pop3.Password = kPassword;
    // The handshake is bounded by this value and not by the 2000 ms given to Connect: the error
    // quotes 300 ms.
    pop3.ReadTimeoutMs = 300;
    const auto start = TClock::now();
    const std::string error = ConnectFailure(pop3);
    ASSERT_NE(error, "") << "connected";
    EXPECT_THAT(error, HasSubstr("no TLS handshake within 300 ms"));
    // Ten times the timeout, which leaves room for a slow machine and still catches a wait that
    // does not end.
    EXPECT_LT(MsSince(start), 3000);
  }
}

// A read over TLS that times out has reached its deadline: a wait rounded
// down to whole milliseconds gave up to a millisecond early.
TEST_F(TlsAccounts, AReadThatTimesOutHasReachedItsDeadline) {
  TTlsPeer peer;
  peer.host = kByIp;
  peer.port = dovecot.server->TlsPort();
  std::unique_ptr<TTransport> tls =
      StartTls(OpenSocketTransport(peer.host, peer.port, 5000, 5000), peer, 5000, 5000);
  std::string greeting;
  char buffer[512];
  // TLS may deliver the greeting in pieces, so it is gathered up to its line end. A read of 0
  // bytes is the end of the stream and would otherwise loop forever.
  while (greeting.find("\r\n") == std::string::npos) {
    const size_t n = tls->Read(buffer, sizeof buffer);
    ASSERT_GT(n, 0u) << "no greeting";
    greeting.append(buffer, n);
  }
  ASSERT_THAT(greeting, ::testing::StartsWith("+OK"));
  // The server waits for a command now: every read runs to its deadline.
  for (int round = 0; round < 5; ++round) {
    // Fixed before the call and taken from the clock that is read afterwards, so the two can be
    // compared exactly. The lost part of a millisecond varies with the moment of the call, hence
    // several rounds.
    const auto deadline = TClock::now() + std::chrono::milliseconds(20);
    EXPECT_THROW(tls->ReadUntil(buffer, sizeof buffer, deadline), TPop3Error);
    EXPECT_GE(TClock::now(), deadline) << "round " << round;
  }
}

// A batch of pipelined TOP commands over TLS whose reply handler fails while
// the reader thread is busy: the connection is interrupted from this thread
// (only the socket is shut down) and the client is ready for a new session.
// Under ThreadSanitizer this shows that nothing of OpenSSL is shared.
TEST_F(TlsAccounts, AnInterruptedPipelinedBatchEndsCleanly) {
  AddAccount(Tls(kByIp));
  std::vector<int32_t> numbers;
  for (int i = 1; i <= 300; ++i) {
    // The 2000 characters form the name of a header field, so TOP with no body lines has to send
    // them. Over 300 mails that is more than 600 KB, which keeps the reader thread busy when the
    // fifth reply fails.
    dovecot.server->Deliver(login, "Subject: n" + std::to_string(i) + "\r\n" +
                                       std::string(2000, 'x') + ": y\r\n\r\nbody\r\n");
    numbers.push_back(i);
  }
  TPop3Client pop3;
  pop3.Host = Tls(kByIp);
  pop3.Username = login;
  pop3.Password = kPassword;
  pop3.ReadTimeoutMs = 5000;
  // The second round starts from what the interrupted first one left, which shows that the same
  // client can connect and fail again.
  for (int round = 0; round < 2; ++round) {
    pop3.Connect(2000);
    size_t seen = 0;
    EXPECT_THROW(
        pop3.RetrieveHeaders(
            numbers,
            [&](size_t index, const std::vector<std::string>& lines, const std::string& error) {
              EXPECT_EQ(error, "");
              // The index counts from 0 within the batch, the message numbers from 1: index 0 is
              // message 1 with the subject "n1".
              EXPECT_EQ(lines.front(), "Subject: n" + std::to_string(index + 1));
              if (++seen == 5) throw std::runtime_error("disk full");
            }),
        std::runtime_error);
    // The handler is not called again once it has thrown, although many more replies are under
    // way.
    EXPECT_EQ(seen, 5u);
    // The unread replies make the connection useless for further commands, so it must be closed
    // and not reused.
    EXPECT_FALSE(pop3.Connected());
  }
  pop3.Connect(2000);
  std::vector<std::string> lines;
  // The last mail of the batch is fetched on its own: replies left over from an interrupted round
  // would show up here as a wrong subject.
  pop3.RetrieveHeader(300, lines);
  EXPECT_EQ(lines.front(), "Subject: n300");
  pop3.Disconnect();
}

// STLS faults of a server that offers too little or too much, played by the
// scripted server: each ends before USER, and the commands show it.
struct TStlsFaultCase {
  const char* name;
  std::function<void(TScriptedPop3Server&)> script;
  // The complete list of what the client sent. Compared as a whole, it shows that neither USER nor
  // PASS followed the fault.
  std::vector<std::string> commands;
  std::string says;
};

// Needs no Dovecot and no certificates, as each case ends before a TLS handshake.
class StlsFaults : public ::testing::TestWithParam<TStlsFaultCase> {};

// A listing that does offer STLS, for the cases that have to get beyond CAPA.
const std::string kCapaWithStls = "+OK\r\nUSER\r\nSTLS\r\n.\r\n";

TEST_P(StlsFaults, EndBeforeUserWithTheReason) {
  TScriptedPop3Server server;
  GetParam().script(server);
  TPop3Client pop3;
  pop3.Host = "pop3+stls://" + server.Address();
  pop3.Username = "user";
  pop3.Password = "secret";
  pop3.ReadTimeoutMs = 2000;
  const std::string error = ConnectFailure(pop3);
  ASSERT_NE(error, "") << "connected";
  EXPECT_THAT(error, HasSubstr("STLS with " + server.Address() + " failed"));
  EXPECT_THAT(error, HasSubstr(GetParam().says));
  EXPECT_THAT(error, Not(HasSubstr("secret")));
  EXPECT_FALSE(pop3.Connected());
  // The server records commands while it serves the session, so the list is read only after the
  // session has ended; read earlier, it could still lack a command.
  ASSERT_TRUE(server.WaitForSessionsEnded(1, 5000));
  EXPECT_EQ(server.Commands(), GetParam().commands);
}

// The cases follow the order of the exchange: CAPA without the offer, refused or cut off, then
// STLS refused or answered with too much. A cut listing counts as no offer, so it must not lead to
// a plain login.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StlsFaults,
    ::testing::Values(
        TStlsFaultCase{.name = "NoStlsOffered",
                       .script = [](TScriptedPop3Server&) {},
                       .commands = {"CAPA"},
                       .says = "(no STLS)"},
        TStlsFaultCase{
            .name = "CapaError",
            .script = [](TScriptedPop3Server& s) { s.ReplyWith("CAPA", "-ERR unknown command"); },
            .commands = {"CAPA"},
            .says = "CAPA with -ERR (no STLS)"},
        TStlsFaultCase{.name = "CapaCut",
                       .script = [](TScriptedPop3Server& s) { s.DropConnection("CAPA", 1, 12); },
                       .commands = {"CAPA"},
                       .says = "no capability listing (no STLS)"},
        TStlsFaultCase{.name = "StlsError",
                       .script =
                           [](TScriptedPop3Server& s) {
                             s.ReplyRaw("CAPA", kCapaWithStls);
                             s.ReplyWith("STLS", "-ERR TLS is resting");
                           },
                       .commands = {"CAPA", "STLS"},
                       .says = "refused STLS: -ERR TLS is resting"},
        TStlsFaultCase{.name = "BytesAfterStlsReply",
                       .script =
                           [](TScriptedPop3Server& s) {
                             s.ReplyRaw("CAPA", kCapaWithStls);
                             // Both lines come as one reply. The second arrived before encryption
                             // began, and if it were kept it could be read as the answer to a
                             // command sent over TLS, so the client has to give up the connection.
                             s.ReplyRaw("STLS", "+OK Begin TLS\r\n+OK injected\r\n");
                           },
                       .commands = {"CAPA", "STLS"},
                       .says = "bytes after its STLS reply"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
