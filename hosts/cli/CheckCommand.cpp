// kelvor-host check: one user's new mail, or every user's, with a line per
// account for the log and an exit code by the worst outcome.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "CliSupport.h"
#include "Commands.h"
#include "PostgresDatabase.h"
#include "RunLog.h"
#include "TokenProvider.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

// What the report procedure of the library needs: it is a plain function.
struct TCheckRun {
  int user = 0;
  const TRunLog* log = nullptr;
  // Every account's line, or only the failed ones'.
  bool everyAccount = false;
  bool dryRun = false;
  TMailLibrary* library = nullptr;
  // Host texts by account id, to tell a host that cannot be used.
  std::map<int, std::string> hosts;
  int exitCode = kExitOk;
  int reports = 0;
};
TCheckRun* gRun = nullptr;

// One line of outside text: a line break becomes a blank, where there is
// none before it.
std::string OneLine(const std::string& cp1251) {
  std::string text;
  for (char c : Out(cp1251)) {
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += c == '\t' ? ' ' : c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return VisibleText(text);
}

extern "C" void ReportAccount(const TMailAccountReport* report) {
  TCheckRun& run = *gRun;
  TMailLibrary& lib = *run.library;
  ++run.reports;
  auto outcome = static_cast<TCheckOutcome>(report->outcome);
  std::string message = lib.ToString(report->message);
  // A host text the library skips (blank) or cannot parse is no server to
  // reach: the account needs its host mended.
  if (outcome == TCheckOutcome::NoHost || outcome == TCheckOutcome::Unreachable) {
    std::string error = UsableHostError(run.hosts[report->accountId]);
    if (!error.empty()) {
      outcome = TCheckOutcome::NoHost;
      message = error;
    }
  }
  // The library hears only "no token"; the command itself may have said
  // that the sign-in must be done again.
  if (outcome == TCheckOutcome::ServerError && TokenCommandAsksSignIn(report->accountId))
    outcome = TCheckOutcome::LoginRefused;
  run.exitCode = WorseExitCode(run.exitCode, ExitCodeOf(outcome));
  const std::string mail = OneLine(lib.ToString(report->mail));
  const std::string retained = lib.ToString(report->retained);
  if (run.dryRun) {
    for (size_t from = 0; from < retained.size();) {
      size_t end = retained.find('\n', from);
      std::printf("account %d (%s): would delete %s\n", report->accountId, mail.c_str(),
                  OneLine(retained.substr(from, end - from)).c_str());
      from = end == std::string::npos ? retained.size() : end + 1;
    }
  }
  const bool failed = ExitCodeOf(outcome) != kExitOk;
  if (!failed && !run.everyAccount) return;
  std::string line = "user " + std::to_string(run.user) + ", account " +
                     std::to_string(report->accountId) + " (" + mail +
                     "): " + OutcomeName(outcome) + ", " + std::to_string(report->stored) +
                     " new, " + std::to_string(report->deleted) +
                     (run.dryRun ? " due for deletion" : " deleted on the server");
  if (!message.empty()) line += ": " + OneLine(message);
  run.log->Line(line, failed);
}

int CheckUser(const std::string& dbPath, int user, const TRunLog& log, bool everyAccount,
              bool dryRun, const std::vector<std::string>& tokenCommand) {
  auto db = OpenHostManager(dbPath);
  TDataSet& accounts =
      db->OpenQuery("cliCheck",
                    "Select EMACC_ID, EMACC_HOST from EMAIL_ACCOUNTS where EMACC_USERID = " +
                        std::to_string(user),
                    1, 0);
  if (accounts.IsEmpty()) {
    std::fprintf(stderr, "kelvor-host: user %d has no accounts\n", user);
    return kExitDatabase;
  }
  TMailLibrary library;
  UseTokenCommand(library, tokenCommand);
  TCheckRun run;
  run.user = user;
  run.log = &log;
  run.everyAccount = everyAccount;
  run.dryRun = dryRun;
  run.library = &library;
  for (accounts.First(); !accounts.Eof(); accounts.Next())
    run.hosts[accounts.Fields(0).AsInteger()] = accounts.Fields(1).AsString();
  gRun = &run;
  if (library.SetMailCheckOptions)
    library.SetMailCheckOptions(mailCheckAccountOptions | (dryRun ? mailCheckRetentionDryRun : 0),
                                ReportAccount);
  library.LoadMailDLL(db.get(), user, 0, nullptr);
  bool reached = library.GetUserNewMails() != 0;
  library.UnloadMailDLL();
  gRun = nullptr;
  // A library without reports: what GetUserNewMails says.
  if (run.reports == 0) return reached ? kExitOk : kExitUnreachable;
  return run.exitCode;
}

// Held for the whole of an --all-users run: a lock file beside the SQLite
// file, or an advisory lock of the PostgreSQL session.
class TRunLock {
 public:
  TRunLock(const std::string& dbPath, THostManager& db) {
    if (TPostgresDatabase::IsUri(dbPath)) {
      held_ = db.OpenQuery("cliLock",
                           "select case when pg_try_advisory_lock(7390113) then 1 else 0 end", 1, 0)
                  .Fields(0)
                  .AsInteger() == 1;
      return;
    }
    const std::string path = dbPath + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path);
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~TRunLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::vector<int> UsersToCheck(THostManager& db) {
  TDataSet* ds = nullptr;
  try {
    ds =
        &db.OpenQuery("cliUsers",
                      "Select distinct a.EMACC_USERID from EMAIL_ACCOUNTS a left join "
                      "EMAIL_ACCOUNT_OPTIONS o on o.EMACO_ACCOUNTID = a.EMACC_ID where "
                      "coalesce(o.EMACO_DISABLED, 0) = 0 and a.EMACC_USERID is not null order by 1",
                      1, 0);
  } catch (const std::exception&) {
    // A database from before the options: every account is enabled.
    ds = &db.OpenQuery("cliUsers",
                       "Select distinct EMACC_USERID from EMAIL_ACCOUNTS where EMACC_USERID is "
                       "not null order by 1",
                       1, 0);
  }
  std::vector<int> users;
  for (ds->First(); !ds->Eof(); ds->Next()) users.push_back(ds->Fields(0).AsInteger());
  return users;
}

// Starts "kelvor-host --db DB check --user U --log SINK" as a process of
// its own: one session of the library per process.
pid_t StartUser(const std::string& dbPath, int user, TRunLog::TSink sink, bool dryRun,
                const std::vector<std::string>& tokenCommand) {
  std::vector<std::string> args = {
      "kelvor-host",      "--db", dbPath, "check", "--user", std::to_string(user), "--log",
      TRunLog::Name(sink)};
  if (dryRun) args.push_back("--retention-dry-run");
  if (!tokenCommand.empty()) {
    args.push_back("--token-command");
    args.insert(args.end(), tokenCommand.begin(), tokenCommand.end());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start a check: fork failed");
  return pid;
}

int CheckAllUsers(const std::string& dbPath, int jobs, TRunLog::TSink sink, bool dryRun,
                  const std::vector<std::string>& tokenCommand) {
  auto db = OpenHostManager(dbPath);
  TRunLock lock(dbPath, *db);
  if (!lock.Held()) {
    std::fprintf(stderr, "kelvor-host: another check --all-users is running on %s\n",
                 VisibleText(dbPath).c_str());
    return kExitLocked;
  }
  std::vector<int> users = UsersToCheck(*db);
  int exitCode = kExitOk;
  std::map<pid_t, int> running;
  auto reap = [&] {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid <= 0) return;
    running.erase(pid);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitDatabase;
    // A child that could not even start counts as the worst.
    if (code > kExitLoginRefused) code = kExitDatabase;
    exitCode = WorseExitCode(exitCode, code);
  };
  for (int user : users) {
    while (static_cast<int>(running.size()) >= jobs) reap();
    running[StartUser(dbPath, user, sink, dryRun, tokenCommand)] = user;
  }
  while (!running.empty()) reap();
  return exitCode;
}

}  // namespace

int ExitCodeOf(TCheckOutcome outcome) {
  switch (outcome) {
    case TCheckOutcome::Ok:
    case TCheckOutcome::Disabled:
      return kExitOk;
    case TCheckOutcome::DatabaseError:
      return kExitDatabase;
    case TCheckOutcome::LoginRefused:
      return kExitLoginRefused;
    case TCheckOutcome::NoHost:
    case TCheckOutcome::Unreachable:
    case TCheckOutcome::Tls:
    case TCheckOutcome::ServerError:
      break;
  }
  return kExitUnreachable;
}

int WorseExitCode(int a, int b) {
  auto rank = [](int code) {
    switch (code) {
      case kExitOk:
        return 0;
      case kExitUnreachable:
        return 1;
      case kExitLoginRefused:
        return 2;
      default:
        return 3;
    }
  };
  return rank(a) >= rank(b) ? a : b;
}

int RunCheck(const std::string& dbPath, std::vector<std::string> args) {
  // Everything is parsed before the database is opened: a usage error
  // leaves no database file behind.
  const std::vector<std::string> tokenCommand = TakeTokenCommand(args);
  TOptions o(args, {"--user", "--jobs", "--log"}, {"--all-users", "--retention-dry-run"});
  std::optional<std::string> logOption = o.Get("--log");
  TRunLog::TSink sink = TRunLog::Choose(logOption ? &*logOption : nullptr);
  const bool dryRun = o.Has("--retention-dry-run");
  if (o.Has("--all-users")) {
    if (o.Has("--user")) throw TUsageError{"--user and --all-users exclude each other"};
    int jobs = o.Has("--jobs") ? o.Integer("--jobs") : 1;
    if (jobs < 1 || jobs > 64) throw TUsageError{"--jobs takes 1 to 64"};
    return CheckAllUsers(dbPath, jobs, sink, dryRun, tokenCommand);
  }
  if (o.Has("--jobs")) throw TUsageError{"--jobs goes with --all-users"};
  int user = o.Integer("--user");
  TRunLog log(sink);
  // Without --log (and outside systemd) a check that went well prints
  // nothing, as it always has: cron mails what a job prints.
  const bool everyAccount = logOption.has_value() || sink == TRunLog::TSink::Syslog;
  return CheckUser(dbPath, user, log, everyAccount, dryRun, tokenCommand);
}

}  // namespace kelvor::cli
