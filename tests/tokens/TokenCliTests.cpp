// kelvor-host token authorize and token print in a child process: the token
// file, the refresh, and what reaches the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "DovecotServer.h"
#include "Http.h"
#include "SqliteDatabase.h"
#include "TestCertificates.h"
#include "TestJwt.h"
#include "TestSupport.h"
#include "TokenEndpoint.h"
#include "TokenStore.h"

// Runs the kelvor-host program as a child process and judges it by its exit status, its two output
// streams and the files it leaves. Host starts the child; one fixture gives it a provider on
// loopback, the other a Dovecot server and a database with a token account. In the first, a
// sign-in has to come before a print, which reads the file the sign-in wrote, and the fixture's
// switches change the provider's behaviour between runs. In the second, a shell script serves as
// the token command and logs the environment of each of its runs. Dovecot and its certificates are
// shared by a whole suite, so each test takes a login of its own.
extern char** environ;

namespace kelvor::cli {
namespace {

using test::TTempDir;
using test::TTokenEndpoint;
using TReply = TTokenEndpoint::TReply;

struct TRun {
  // Stays -1 when the child could not be started and is also -1 when a signal ended it, so neither
  // can pass for an exit status.
  int status = -1;
  std::string out, err;
};

// kelvor-host with args, env added to the test's own environment.
// whileRunning gets the path of the child's standard error as it writes it.
TRun Host(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const std::function<void(const std::string&)>& whileRunning = {}) {
  TTempDir dir;
  // Files rather than pipes: the child cannot block on a full pipe that nobody reads, and
  // whileRunning can read the errors again and again.
  std::string out = dir.File("out"), err = dir.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a child that tried to ask something would get end of file instead
  // of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> argv = {KELVOR_HOST_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // These hold pointers into argv and envs, so neither of those may change from here until the
  // spawn. posix_spawn wants both lists closed by a null pointer.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : envs) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid;
  TRun run;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  // Runs on this thread before waitpid, so it has to return by itself; until then the child is not
  // waited for.
  if (whileRunning) whileRunning(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = test::ReadFile(out);
  run.err = test::ReadFile(err);
  return run;
}

// life is in seconds. The tests pick it around the margin within which print refreshes: 60 and 200
// count as due, 400 and 3600 do not.
std::string Tokens(const std::string& access, const std::string& refresh, int life = 3600) {
  return "{\"access_token\":\"" + access + "\",\"expires_in\":" + std::to_string(life) +
         (refresh.empty() ? "" : ",\"refresh_token\":\"" + refresh + "\"") + "}";
}

// A provider with the device grant that signs in at the first poll, and
// whose refresh tokens are good once each: a refresh gives "access-N" and
// rotates to "refresh-N".
class TTokenCliTest : public ::testing::Test {
 protected:
  TTokenCliTest() : endpoint_([this](const TTokenEndpoint::TRequest& r) { return Answer(r); }) {}

  // Metadata and device requests are answered first, so everything below is a token request. A
  // grant that is not a refresh gets access-0 and refresh-0 at once, whatever code it brings.
  TReply Answer(const TTokenEndpoint::TRequest& r) {
    if (r.path == "/.well-known/openid-configuration") return {200, endpoint_.Metadata(true)};
    if (r.path == "/device")
      return {200,
              "{\"device_code\":\"dc\",\"user_code\":\"UC-1\",\"verification_uri\":"
              "\"https://idp.test.invalid/d\",\"interval\":1}"};
    auto form = r.form;
    // Only refreshes fail while down_ is set; a sign-in still works. The body is not JSON, so the
    // HTTP status is all the caller can report.
    if (down_ && form["grant_type"] == "refresh_token") return {503, "<html>busy</html>"};
    if (form["grant_type"] != "refresh_token") return {200, Tokens("access-0", "refresh-0", life_)};
    // Held over the check, the wait and the count, so two refreshes at the same moment are judged
    // one after the other and the later one sees the new count.
    std::lock_guard<std::mutex> lock(mutex_);
    // With issued_ at 0 only refresh-0 is good; it gives access-1 and refresh-1, and a second
    // refresh-0 is then refused. The count also rises when rotate_ is off, so the kept refresh-0
    // is good for one refresh there too.
    if (form["refresh_token"] != "refresh-" + std::to_string(issued_) || expired_)
      return {400, "{\"error\":\"invalid_grant\",\"error_description\":\"AADSTS70008: expired\"}"};
    std::this_thread::sleep_for(std::chrono::milliseconds(slowRefresh_));
    ++issued_;
    std::string n = std::to_string(issued_);
    return {200, Tokens("access-" + n, rotate_ ? "refresh-" + n : "", life_)};
  }

  // Names no grant, and the run goes through the device grant. Print uses the same account and
  // token directory, which is how it finds these tokens.
  TRun Authorize() {
    return Host({"token", "authorize", "--account", "4", "--provider", endpoint_.Url(),
                 "--client-id", "client-1", "--token-dir", dir_.File("tokens")});
  }
  TRun Print(const std::vector<std::string>& env = {}) {
    return Host({"token", "print", "--account", "4", "--token-dir", dir_.File("tokens")}, env);
  }
  std::string File() const { return test::ReadFile(dir_.File("tokens/4.token")); }

  TTempDir dir_;
  std::mutex mutex_;
  // Set by the test between requests, read by the endpoint's thread.
  int issued_ = 0;
  std::atomic<int> life_{3600};
  std::atomic<bool> rotate_{true};
  std::atomic<bool> expired_{false};
  std::atomic<bool> down_{false};
  // In milliseconds; it stretches a refresh so that a second process can arrive during it.
  std::atomic<int> slowRefresh_{0};
  // Last on purpose: its handler uses the members above, so they must be built before it and
  // outlive it.
  TTokenEndpoint endpoint_;
};

TEST_F(TTokenCliTest, AuthorizeKeepsTheTokensPrivatelyAndPrintsNone) {
  TRun run = Authorize();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The code for the user goes to standard error; standard output stays empty, and the tokens
  // appear in neither.
  EXPECT_NE(run.err.find("UC-1"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("access-0"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("refresh-0"), std::string::npos) << run.err;
  struct stat file {
  }, dir{};
  ASSERT_EQ(::stat(dir_.File("tokens/4.token").c_str(), &file), 0);
  ASSERT_EQ(::stat(dir_.File("tokens").c_str(), &dir), 0);
  // The mask drops the file type bits and leaves the permissions: the file is for its owner alone,
  // and so is the directory.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_NE(File().find("refresh_token=refresh-0\n"), std::string::npos);
  // Nothing but the file and its lock: no temporary file left beside it.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir_.File("tokens")))
    names.push_back(e.path().filename());
  // directory_iterator gives entries in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"4.lock", "4.token"}));

  TRun print = Print();
  EXPECT_EQ(print.status, 0) << print.err;
  EXPECT_EQ(print.out, "access-0\n");
  EXPECT_EQ(print.err, "");
  // The token lives 3600 s, so print answers from the file, and the one request is the poll of the
  // sign-in.
  EXPECT_EQ(endpoint_.Requests("/token").size(), 1u) << "a token still good is refreshed";
}

// The code grant as a user goes through it: the address on standard error
// opened in a browser, which comes back to kelvor-host's loopback port.
TEST_F(TTokenCliTest, TheCodeGrantSignsInThroughTheBrowser) {
  auto browser = [](const std::string& err) {
    // The address appears some time after the start, so the file is read anew up to 400 times, 25
    // ms apart, which is about 10 s.
    for (int i = 0; i < 400; ++i) {
      std::istringstream lines(test::ReadFile(err));
      for (std::string line; std::getline(lines, line);) {
        size_t query = line.find("/authorize?");
        // Other lines may stand around the address; the one wanted begins with the loopback
        // endpoint and holds the authorize query.
        if (line.rfind("http://127.0.0.1:", 0) != 0 || query == std::string::npos) continue;
        std::map<std::string, std::string> items;
        // 11 is the length of "/authorize?", so the rest begins with the first item.
        std::istringstream pairs(line.substr(query + 11));
        for (std::string item; std::getline(pairs, item, '&');)
          items[UrlDecode(item.substr(0, item.find('=')))] =
              UrlDecode(item.substr(item.find('=') + 1));
        // Sends back the state from the address, without which the answer would not be taken as
        // this sign-in's own.
        test::BrowserGet(items["redirect_uri"] + "?code=c1&state=" + UrlEncode(items["state"]));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no address to open: " << test::ReadFile(err);
  };
  TRun run = Host({"token", "authorize", "--account", "4", "--provider", endpoint_.Url(), "--grant",
                   "code", "--client-id", "client-1", "--token-dir", dir_.File("tokens")},
                  {}, browser);
  ASSERT_EQ(run.status, 0) << run.err;
  // The provider here takes any code, so what the child sent has to be checked from the recorded
  // form.
  auto redeem = endpoint_.Requests("/token").at(0).form;
  EXPECT_EQ(redeem["grant_type"], "authorization_code");
  EXPECT_EQ(redeem["code"], "c1");
  EXPECT_FALSE(redeem["code_verifier"].empty());
  // With --grant code the device endpoint must not be asked, although the metadata offers it.
  EXPECT_TRUE(endpoint_.Requests("/device").empty());
  EXPECT_EQ(Print().out, "access-0\n");
}

TEST_F(TTokenCliTest, ARotatedRefreshTokenIsKeptForTheNextRefresh) {
  life_ = 60;  // within the margin: every print refreshes
  ASSERT_EQ(Authorize().status, 0);
  // Print n spends refresh-(n-1) and must store refresh-n. Had a run not stored it, the next would
  // send a spent token, and Answer would refuse it.
  for (int n = 1; n <= 3; ++n) {
    TRun print = Print();
    ASSERT_EQ(print.status, 0) << print.err;
    EXPECT_EQ(print.out, "access-" + std::to_string(n) + "\n");
    EXPECT_NE(File().find("refresh_token=refresh-" + std::to_string(n) + "\n"), std::string::npos);
  }
  auto refreshes = endpoint_.Requests("/token");
  EXPECT_EQ(refreshes.back().form["client_id"], "client-1");
  // The third and last refresh sends what the second print stored.
  EXPECT_EQ(refreshes.back().form["refresh_token"], "refresh-2");
}

TEST_F(TTokenCliTest, ARefreshTokenNotRotatedStays) {
  ASSERT_EQ(Authorize().status, 0);
  rotate_ = false;
  // The token is good for 3600 s, so only the variable makes this print refresh.
  TRun print = Print({"KELVOR_TOKEN_REFRESH=1"});
  ASSERT_EQ(print.status, 0) << print.err;
  EXPECT_EQ(print.out, "access-1\n");
  // The answer had no refresh token, so the file has to keep the old one beside the new access
  // token.
  EXPECT_NE(File().find("refresh_token=refresh-0\n"), std::string::npos);
}

TEST_F(TTokenCliTest, AnExpiredRefreshTokenAsksForANewSignIn) {
  ASSERT_EQ(Authorize().status, 0);
  std::string before = File();
  expired_ = true;
  TRun print = Print({"KELVOR_TOKEN_REFRESH=1"});
  // Exit status 3 stands for "sign in again", and the message names the command to do it with.
  EXPECT_EQ(print.status, 3);
  EXPECT_EQ(print.out, "");
  EXPECT_NE(print.err.find("invalid_grant"), std::string::npos) << print.err;
  EXPECT_NE(print.err.find("token authorize --account 4"), std::string::npos) << print.err;
  EXPECT_EQ(print.err.find("refresh-0"), std::string::npos) << print.err;
  // A failed refresh must leave the file as it was, byte for byte.
  EXPECT_EQ(File(), before);
}

// A provider out of reach: a token merely due is still given, one the
// server refused (a forced refresh) or one that has ended is not.
TEST_F(TTokenCliTest, AProviderOutOfReachLeavesATokenStillGood) {
  life_ = 200;  // due, not ended
  ASSERT_EQ(Authorize().status, 0);
  down_ = true;
  TRun due = Print();
  EXPECT_EQ(due.status, 0) << due.err;
  EXPECT_EQ(due.out, "access-0\n");
  // The token is handed out with status 0, but standard error still says that it was not renewed.
  EXPECT_NE(due.err.find("good for"), std::string::npos) << due.err;
  TRun forced = Print({"KELVOR_TOKEN_REFRESH=1"});
  // Status 1 and not 3: a new sign-in would not help against a provider that is down. A forced
  // refresh means the old token was refused, so it is not printed as a fallback.
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.out, "");
  EXPECT_NE(forced.err.find("HTTP 503"), std::string::npos) << forced.err;
}

// Two checks that need a token at once: the second must not spend the
// refresh token that the first one's refresh already replaced.
TEST_F(TTokenCliTest, TwoPrintsAtOnceSpendARotatedRefreshTokenOnce) {
  life_ = 60;  // due at once
  ASSERT_EQ(Authorize().status, 0);
  // If the new token were as short-lived as the first, the second process would find it due as
  // well and refresh again, giving access-2.
  life_ = 400;  // beyond the margin once refreshed
  // Keeps the first refresh open for 300 ms, so that the other process meets it halfway.
  slowRefresh_ = 300;
  auto first = std::async(std::launch::async, [&] { return Print(); });
  auto second = std::async(std::launch::async, [&] { return Print(); });
  TRun a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  // Whichever process comes second must print the token the first one stored. If it sent refresh-0
  // again, it would get invalid_grant.
  EXPECT_EQ(a.out, "access-1\n");
  EXPECT_EQ(b.out, "access-1\n");
  // The sign-in's poll and one refresh.
  EXPECT_EQ(endpoint_.Requests("/token").size(), 2u);
}

TEST_F(TTokenCliTest, TheAccountComesFromTheTokenCommandsEnvironment) {
  ASSERT_EQ(Authorize().status, 0);
  // No --account here; the variable alone names the account whose file is read.
  TRun print =
      Host({"token", "print", "--token-dir", dir_.File("tokens")}, {"KELVOR_ACCOUNT_ID=4"});
  EXPECT_EQ(print.status, 0) << print.err;
  EXPECT_EQ(print.out, "access-0\n");
  TRun none = Host({"token", "print", "--token-dir", dir_.File("tokens")}, {"KELVOR_ACCOUNT_ID=5"});
  // An account without a token file also ends with 3, since signing in is the remedy.
  EXPECT_EQ(none.status, 3);
  EXPECT_NE(none.err.find("account 5 has no tokens"), std::string::npos) << none.err;
}

TEST_F(TTokenCliTest, TheClientIdComesFromAConfigurationOnlyRootMayWrite) {
  std::string config = dir_.File("oauth.conf");
  // The section is headed by the provider just as --provider gives it; the second section makes
  // sure that the client id of another provider is not taken.
  std::ofstream(config) << "# the office's registration\n[" << endpoint_.Url()
                        << "]\nclient_id = client-from-file\n[google]\nclient_id = other\n";
  ::chmod(config.c_str(), 0644);
  std::vector<std::string> args = {"token",       "authorize",        "--account", "4",
                                   "--provider",  endpoint_.Url(),    "--config",  config,
                                   "--token-dir", dir_.File("tokens")};
  TRun run = Host(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(endpoint_.Requests("/device").at(0).form["client_id"], "client-from-file");

  ::chmod(config.c_str(), 0664);
  // Only the group's write bit has changed since the run that worked, and that is enough for a
  // refusal.
  TRun writable = Host(args);
  EXPECT_EQ(writable.status, 1);
  EXPECT_NE(writable.err.find("only root may write"), std::string::npos) << writable.err;
  ::chmod(config.c_str(), 0644);
  // Giving a file away takes root, so other users skip this part. The mode is back to 0644, which
  // leaves the owner as the only reason to refuse.
  if (::getuid() == 0 && ::chown(config.c_str(), 65534, 65534) == 0) {
    TRun foreign = Host(args);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("only root may write"), std::string::npos) << foreign.err;
  }
}

// A command line that must be refused, with a piece of the message that standard error has to
// show.
struct TUsage {
  const char* name;
  std::vector<std::string> args;
  const char* reason;
};

class TTokenUsage : public ::testing::TestWithParam<TUsage> {};

TEST_P(TTokenUsage, IsRefusedWithItsReason) {
  TTempDir dir;
  std::vector<std::string> args = GetParam().args;
  // A bare "token" stays bare, because any further argument would take the place of the missing
  // subcommand.
  if (args.size() > 1) args.insert(args.end(), {"--token-dir", dir.File("t")});
  TRun run = Host(args, {"KELVOR_ACCOUNT_ID="});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
  // Account 1 is the one the authorize cases name; a refused command line must not leave tokens
  // behind for it.
  EXPECT_FALSE(std::filesystem::exists(dir.File("t/1.token")));
}

// The NoClientId case points --config at a path that does not exist, so a configuration on the
// machine running the test cannot supply an id and hide the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, TTokenUsage,
    ::testing::Values(TUsage{"NoSubcommand", {"token"}, "token needs authorize or print"},
                      TUsage{"NoAccount", {"token", "print"}, "--account is required"},
                      TUsage{"BadAccount", {"token", "print", "--account", "0"}, "above 0"},
                      TUsage{"NoClientId",
                             {"token", "authorize", "--account", "1", "--provider", "microsoft",
                              "--config", "/nonexistent"},
                             "no client id for microsoft"},
                      TUsage{"PlainHttpElsewhere",
                             {"token", "authorize", "--account", "1", "--provider",
                              "http://example.org/", "--client-id", "c"},
                             "tokens go only over https://"},
                      TUsage{"BadGrant",
                             {"token", "authorize", "--account", "1", "--provider", "google",
                              "--client-id", "c", "--grant", "implicit"},
                             "--grant takes device or code"},
                      TUsage{
                          "SecretVariableUnset",
                          {"token", "authorize", "--account", "1", "--provider", "google",
                           "--client-id", "c", "--client-secret-env", "KELVOR_TEST_UNSET_SECRET"},
                          "KELVOR_TEST_UNSET_SECRET is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

// The option is the last; what follows it is the command, which must be
// there. Nothing is opened before that is known.
TEST(TTokenCommandUsage, NeedsAProgram) {
  TTempDir dir;
  for (const char* command : {"check", "gui"}) {
    TRun run = Host({"--db", dir.File("mail.db"), command, "--user", "1", "--token-command"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--token-command needs a program"), std::string::npos) << run.err;
  }
  // A usage error has to come before the database is opened, since opening would leave a file
  // here.
  EXPECT_FALSE(std::filesystem::exists(dir.File("mail.db")));
}

// check --token-command against Dovecot, which checks the tests' own JWTs:
// the command is run for the account's login, again with
// KELVOR_TOKEN_REFRESH=1 when its token is refused, and nothing of what it
// prints reaches a message.
class TTokenCommandCheck : public ::testing::Test {
 public:
  // Signs the tests' tokens and is also given to Dovecot, which is why the server can verify them.
  static constexpr const char* kSecret = "the tests' own HMAC secret for kelvor-host";
  // Records problems instead of throwing: a missing peer goes into unavailable and makes SetUp
  // skip, a failed start goes into startError and makes it fail. The derived suite below runs this
  // again for itself, after the teardown has cleared the shared pointers.
  static void SetUpTestSuite() {
    if (!test::TDovecotServer::Available(&unavailable)) return;
    if (!test::TTestCertificates::Available()) {
      unavailable = "the openssl command is not installed";
      return;
    }
    try {
      certificates =
          std::make_unique<test::TTestCertificates>(std::vector<std::string>{"127.0.0.1"});
      test::TDovecotServer::TTls tls;
      tls.cert = certificates->Good().cert;
      tls.key = certificates->Good().key;
      server = std::make_unique<test::TDovecotServer>(tls, test::TDovecotServer::TOAuth2{kSecret});
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  // The server goes first, because it was started with the certificate and key that certificates
  // provides.
  static void TearDownTestSuite() {
    server.reset();
    certificates.reset();
  }
  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << "Dovecot peer not available: " << unavailable;
    ASSERT_TRUE(server) << "Dovecot did not start: " << startError;
    // The counter is never set back, so each test has a mailbox that no other test has touched,
    // holding just the one message delivered here.
    login = "c" + std::to_string(++logins);
    server->AddUser(login, "unused-password");
    server->Deliver(login, "Subject: by token command\r\n\r\nx\r\n");
    // SetUp's own handle on the database is gone when it returns, before a child opens the same
    // file.
    TSqliteDatabase db(dir.File("mail.db"));
    db.Init();
    account = db.AddAccount(
        {kUser, login + "@firma.bg",
         "pop3s://127.0.0.1:" + std::to_string(server->TlsPort()) + "?auth=xoauth2", login, "", 0});
  }
  // An exp 120 s in the past gives a token that Dovecot refuses; the default is used where the
  // token has to be accepted.
  std::string Token(int64_t exp = 0) {
    test::TJwtClaims claims;
    claims.sub = login;
    claims.exp = exp;
    return test::SignedJwt(claims, kSecret);
  }
  // A token command: first, then (with KELVOR_TOKEN_REFRESH=1) fresh, each
  // from a file; every run's environment goes to env.log.
  std::vector<std::string> Command(const std::string& first, const std::string& fresh,
                                   const std::string& extra) {
    std::ofstream(dir.File("first")) << first << "\n";
    std::ofstream(dir.File("fresh")) << fresh << "\n";
    // Sorting gives the log a fixed order, and "---" closes the record of each run. extra stands
    // after the logging and before the token, so a script that exits there is still logged but
    // prints no token. It is pasted in front of "if", so it has to end with a semicolon.
    const std::string script = "env | grep -e '^KELVOR_ACCOUNT_' -e '^KELVOR_TOKEN_' | sort >> '" +
                               dir.File("env.log") + "'; echo --- >> '" + dir.File("env.log") +
                               "'; " + extra + "if [ \"$KELVOR_TOKEN_REFRESH\" = 1 ]; then cat '" +
                               dir.File("fresh") + "'; else cat '" + dir.File("first") + "'; fi";
    return {"--token-command", "/bin/sh", "-c", script};
  }
  TRun Check(const std::string& first, const std::string& fresh, const std::string& extra = "") {
    return Run({"check", "--user", std::to_string(kUser), "--log", "stderr"},
               Command(first, fresh, extra));
  }
  // The command is appended last, because --token-command takes everything after it; --db has to
  // go to the front for the same reason.
  TRun Run(std::vector<std::string> args, const std::vector<std::string>& command) {
    args.insert(args.begin(), {"--db", dir.File("mail.db")});
    args.insert(args.end(), command.begin(), command.end());
    // The child speaks TLS to Dovecot, whose certificate only the test's CA vouches for.
    return Host(args, {std::string("KELVOR_CA_FILE=") + certificates->CaFile()});
  }
  // Counts every message in the database. It is new for each test, so the count is what this
  // test's runs have fetched.
  int Rows() {
    TSqliteDatabase db(dir.File("mail.db"));
    return db.OpenQuery("t", "select count(*) from EMAILS", 1, 0).Fields(0).AsInteger();
  }

  static constexpr int kUser = 5;
  static std::unique_ptr<test::TTestCertificates> certificates;
  static std::unique_ptr<test::TDovecotServer> server;
  static std::string unavailable, startError;
  static int logins;
  TTempDir dir;
  std::string login;
  int account = 0;
};

std::unique_ptr<test::TTestCertificates> TTokenCommandCheck::certificates;
std::unique_ptr<test::TDovecotServer> TTokenCommandCheck::server;
std::string TTokenCommandCheck::unavailable, TTokenCommandCheck::startError;
int TTokenCommandCheck::logins = 0;

TEST_F(TTokenCommandCheck, AnExpiredTokenIsRefreshedOnTheSameConnection) {
  const TRun run = Check(Token(std::time(nullptr) - 120), Token());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Rows(), 1);
  const std::string id = std::to_string(account);
  // Comparing the whole log shows that there were exactly two runs, and that only the second one,
  // after the refusal, had KELVOR_TOKEN_REFRESH set.
  EXPECT_EQ(test::ReadFile(dir.File("env.log")),
            "KELVOR_ACCOUNT_ID=" + id + "\nKELVOR_ACCOUNT_LOGIN=" + login +
                "\nKELVOR_ACCOUNT_MAIL=" + login + "@firma.bg\n---\nKELVOR_ACCOUNT_ID=" + id +
                "\nKELVOR_ACCOUNT_LOGIN=" + login + "\nKELVOR_ACCOUNT_MAIL=" + login +
                "@firma.bg\nKELVOR_TOKEN_REFRESH=1\n---\n");
}

TEST_F(TTokenCommandCheck, ARefusedTokenIsExitThreeWithTheStatusAndNoToken) {
  const std::string bad = Token(std::time(nullptr) - 120);
  // The refresh gives the same expired token, so the second attempt is refused as well and that
  // refusal is final.
  const TRun run = Check(bad, bad);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(Rows(), 0);
  EXPECT_NE(run.err.find("login refused"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(the server's status: 401)"), std::string::npos) << run.err;
  // The end of a JWT is its signature, so these 16 characters belong to this token alone, and they
  // would also show up if a message quoted only its tail.
  EXPECT_EQ(run.err.find(bad.substr(bad.size() - 16)), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// How the token command failed decides the exit code: its own exit status
// 3 ("token print": sign in again) is a refused login, anything else a
// failure like a broken server's. Only how it ended is told.
struct TCommandFailure {
  const char* name;
  // Goes into Command as extra, which puts it before the token is printed; the text it echoes must
  // not turn up in a message.
  const char* script;
  int status;
  const char* outcome;
  const char* reason;
};

class TTokenCommandFails : public TTokenCommandCheck,
                           public ::testing::WithParamInterface<TCommandFailure> {};

TEST_P(TTokenCommandFails, IsToldByHowItEndedNeverItsOutput) {
  const TCommandFailure& c = GetParam();
  // Both ways to log in have to treat a failed command alike, so each case runs through both.
  for (const char* command : {"check", "account test"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> args =
        std::string(command) == "check"
            ? std::vector<std::string>{"check", "--user", std::to_string(kUser), "--log", "stderr"}
            : std::vector<std::string>{"account", "test", std::to_string(account)};
    // Both tokens are good, so the way the script ends is the only possible cause of failure.
    const TRun run = Run(args, Command(Token(), Token(), c.script));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(Rows(), 0);
    // The outcome is looked for with ": " in front, so it has to stand as a part of its own in the
    // message.
    EXPECT_NE(run.err.find(std::string(": ") + c.outcome), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the host gave no token for the account"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("printed-by-the-command"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Exit status 3 becomes 3, while status 7 and signal 9 both become 2. In the last case $$ is the
// shell itself, so the command dies by the signal instead of reporting a status.
INSTANTIATE_TEST_SUITE_P(
    Cases, TTokenCommandFails,
    ::testing::Values(TCommandFailure{.name = "ExitSeven",
                                      .script = "echo printed-by-the-command; exit 7; ",
                                      .status = 2,
                                      .outcome = "server error",
                                      .reason = "ended with exit status 7"},
                      TCommandFailure{.name = "SignInAgain",
                                      .script = "echo printed-by-the-command; exit 3; ",
                                      .status = 3,
                                      .outcome = "login refused",
                                      .reason = "ended with exit status 3"},
                      TCommandFailure{.name = "KilledBySignal",
                                      .script = "echo printed-by-the-command; kill -9 $$; ",
                                      .status = 2,
                                      .outcome = "server error",
                                      .reason = "was ended by signal 9"}),
    [](const auto& info) { return std::string(info.param.name); });

// account test logs in as check does, with the same command; without one a
// token account cannot be tested.
TEST_F(TTokenCommandCheck, AccountTestLogsInWithTheTokenCommand) {
  const std::string id = std::to_string(account);
  const TRun good =
      Run({"account", "test", id}, Command(Token(std::time(nullptr) - 120), Token(), ""));
  EXPECT_EQ(good.status, 0) << good.err;
  // Only the beginning of the line is compared. The one message is the one SetUp delivered; what
  // follows the count is left open.
  EXPECT_EQ(good.out.rfind("account " + id + " (" + login + "@firma.bg): ok, 1 messages, ", 0), 0u)
      << good.out;
  // Shows that the login succeeded through the second run of the command, since the first token
  // had expired.
  EXPECT_NE(test::ReadFile(dir.File("env.log")).find("KELVOR_TOKEN_REFRESH=1\n"),
            std::string::npos);

  const std::string bad = Token(std::time(nullptr) - 120);
  const TRun refused = Run({"account", "test", id}, Command(bad, bad, ""));
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find("login refused"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(bad.substr(bad.size() - 16)), std::string::npos) << refused.err;

  // An empty command leaves out --token-command altogether. That ends with 2 and not 3, because no
  // login was refused: there was no token to try.
  const TRun none = Run({"account", "test", id}, {});
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_NE(none.err.find("the host gives no tokens"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace kelvor::cli
