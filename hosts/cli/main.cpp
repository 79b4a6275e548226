// kelvor-host: the reference host of the mail client library and the
// project's command-line tool. It loads the library with dlopen, as any host
// does, and gives it the SQLite database manager.
//
// Its command line is relied on by scripts and cron jobs: extend it, do not
// change what is here.
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Cp1251.h"
#include "HostAddress.h"
#include "MailLibrary.h"
#include "Options.h"
#include "PostgresDatabase.h"
#include "SqliteDatabase.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

// The manual page (docs/kelvor-host.1) says the same, at more length; a test
// holds the two to the same commands, options and exit codes.
const char* kUsage =
    "usage: kelvor-host [--db FILE] COMMAND [OPTIONS]\n"
    "       kelvor-host --help | --version\n"
    "\n"
    "Commands:\n"
    "  init                          create the database schema\n"
    "  account add --user ID --mail ADDR --host HOST[:PORT] --login NAME\n"
    "              [--password-env VAR] [--hide-registered]\n"
    "                                add a POP3 account; the password is read from\n"
    "                                standard input (asked for without echo on a\n"
    "                                terminal), or from the variable VAR\n"
    "  account list [--user ID] [--tsv]\n"
    "                                list the accounts (never their passwords)\n"
    "  check --user ID               download the user's new mail; on a terminal\n"
    "                                the progress shows on standard error\n"
    "  list --user ID [--unread] [--unregistered] [--tsv]\n"
    "                                list the user's mails\n"
    "  register --user ID --mail EML_ID [--kind 0|1|2]\n"
    "                                register a document from a mail, as a host does\n"
    "  decode [--hex] VALUE...       decode header values as the library stores them\n"
    "  decode [--hex] --header       the texts a check stores of the header block on\n"
    "                                standard input\n"
    "  redecode [--user ID] [--dry-run]\n"
    "                                decode the stored headers again and store the\n"
    "                                subjects, senders and recipients that change\n"
    "  gui --user ID [--mode N]      the mail window in a small host window\n"
    "  demo                          a sample mailbox on a local server, checked and listed\n"
    "  token authorize --account ID --provider microsoft|google|URL\n"
    "              [--grant device|code] [--client-id ID] [--client-secret-env VAR]\n"
    "              [--tenant TENANT] [--scope SCOPE] [--config FILE] [--token-dir DIR]\n"
    "                                sign in at the provider and keep the account's\n"
    "                                OAuth2 tokens in a file of the user's own\n"
    "  token print [--account ID] [--token-dir DIR]\n"
    "                                print the account's access token, refreshed\n"
    "                                when due\n"
    "\n"
    "Options:\n"
    "  --db FILE       the SQLite database; kelvor.db in the current directory\n"
    "  --db URI        a postgresql:// or postgres:// URI: a PostgreSQL database\n"
    "  --help, -h      this text\n"
    "  --version       the program's version\n"
    "\n"
    "Host texts (--host):\n"
    "  HOST, HOST:PORT, [V6], [V6]:PORT, pop3://HOST[:PORT]  plain POP3, port 110\n"
    "  pop3s://HOST[:PORT]                                   POP3 over TLS, port 995\n"
    "  pop3+stls://HOST[:PORT]                               POP3, then STLS, port 110\n"
    "  ...?pin=sha256//BASE64[&pin=...]                      server keys accepted (TLS)\n"
    "\n"
    "Exit codes:\n"
    "  0  done; for check: a server of the user's could be reached\n"
    "  1  failed; for check: no server could be reached, or the user has no accounts\n"
    "  2  usage error or refused input, with a one-line reason\n"
    "  3  token: the sign-in was refused or has ended; token authorize again\n"
    "\n"
    "Environment:\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
    "                  whether gui and demo can show a window\n"
    "  KELVOR_CA_FILE  trust the certificate authorities in this file besides\n"
    "                  the system's (pop3s://, pop3+stls:// and token)\n"
    "  XDG_STATE_HOME, HOME\n"
    "                  token: the token files' directory\n"
    "  KELVOR_ACCOUNT_ID, KELVOR_TOKEN_REFRESH\n"
    "                  token print: the account without --account; 1: refresh\n"
    "                  even a token still good\n"
    "  PGPASSWORD and libpq's other PG* variables\n"
    "                  with --db postgresql://: the connection's defaults\n"
    "  TMP             the directory for downloaded messages\n"
    "  KELVOR_SCREENSHOT\n"
    "                  gui: save the mail window to this file once shown, then end\n"
    "\n"
    "Messages of the library go to standard error when there is no display.\n"
    "See kelvor-host(1).\n";

// Command-line text is UTF-8; the library and the database manager speak
// Windows-1251.
std::string In(const std::string& utf8) {
  return Utf8ToCp1251(utf8);
}
std::string Out(const std::string& cp1251) {
  return Cp1251ToUtf8(cp1251);
}

int Init(THostManager& db) {
  db.Init();
  // The twins are the administrator's to resolve: the tool never deletes a
  // stored mail.
  if (int twins = db.DuplicateMails())
    std::fprintf(stderr,
                 "kelvor-host: EMAILS holds %d rows that repeat a mail of the same account; "
                 "the unique key on (EML_ACCOUNTID, EML_UIDL) waits until they are removed\n",
                 twins);
  return 0;
}

using TAccess = TSqliteDatabase::TAccess;

// A libpq URI selects the PostgreSQL host, anything else is a SQLite file.
// ReadOnly where the command only reads: a SQLite file that may only be read
// still lists.
std::unique_ptr<THostManager> OpenDatabase(const std::string& db,
                                           TAccess access = TAccess::ReadWrite) {
  if (TPostgresDatabase::IsUri(db)) return std::make_unique<TPostgresDatabase>(db);
  return std::make_unique<TSqliteDatabase>(db, access);
}

// A command-line text for the database: refused, rather than stored with
// "?" in it, when Windows-1251 cannot hold it.
std::string Stored(const std::string& what, const std::string& utf8) {
  std::string cp1251 = In(utf8);
  if (!IsValidUtf8(utf8) || Out(cp1251) != utf8)
    throw TUsageError{what + " holds characters that Windows-1251 lacks"};
  return cp1251;
}

void RefuseLineBreaks(const std::string& what, const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw TUsageError{what + " holds a line break"};
}

// The terminal as it was before echo went off, for a signal that ends the
// program at the prompt (Ctrl-C): the shell must not be left without echo.
int gEchoFd = -1;
termios gEchoSaved{};

extern "C" void RestoreEchoAndDie(int signal) {
  if (gEchoFd >= 0) ::tcsetattr(gEchoFd, TCSANOW, &gEchoSaved);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Echo off on the terminal for the scope, restored however the scope ends,
// by a signal that ends the program too.
class TNoEcho {
 public:
  explicit TNoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    gEchoSaved = saved_;
    gEchoFd = fd_;
    for (int i = 0; i < kSignalCount; ++i)
      previous_[i] = std::signal(kSignals[i], RestoreEchoAndDie);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~TNoEcho() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (gEchoFd != fd_) return;
    for (int i = 0; i < kSignalCount; ++i) std::signal(kSignals[i], previous_[i]);
    gEchoFd = -1;
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  static constexpr int kSignalCount = 4;
  static constexpr int kSignals[kSignalCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_;
  termios saved_{};
  bool active_ = false;
  void (*previous_[kSignalCount])(int) = {};
};

// The password line from standard input; on a terminal asked for with a
// prompt and read without echo.
std::string ReadPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  bool read = false;
  if (terminal) {
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    TNoEcho noEcho(STDIN_FILENO);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    read = static_cast<bool>(std::getline(std::cin, line));
  } else {
    read = static_cast<bool>(std::getline(std::cin, line));
  }
  if (terminal) std::fputs("\n", stderr);
  if (!read && line.empty()) throw TUsageError{"no password given: standard input ended"};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int AccountAdd(const std::string& dbPath, const std::vector<std::string>& args) {
  TOptions o(args, {"--user", "--mail", "--host", "--login", "--password-env"},
             {"--hide-registered"});
  THostManager::TAccount account;
  account.userId = o.Integer("--user");
  account.mail = Stored("--mail", o.Required("--mail"));
  account.host = Stored("--host", o.Required("--host"));
  std::string hostError = HostTextError(account.host);
  if (!hostError.empty()) throw TUsageError{"--host: " + Out(hostError)};
  RefuseLineBreaks("--login", o.Required("--login"));
  account.user = Stored("--login", o.Required("--login"));
  account.delUsed = o.Has("--hide-registered") ? 1 : 0;
  std::string password;
  if (auto var = o.Get("--password-env")) {
    const char* value = std::getenv(var->c_str());
    if (!value) throw TUsageError{"the variable " + *var + " is not set"};
    password = value;
  } else {
    password = ReadPassword();
  }
  if (password.empty()) throw TUsageError{"the password is empty"};
  RefuseLineBreaks("the password", password);
  account.password = Stored("the password", password);
  // Opened only now: a refused account leaves no database file behind.
  auto db = OpenDatabase(dbPath);
  db->Init();
  int id = db->AddAccount(account);
  std::printf("%d\n", id);
  return 0;
}

// Pads UTF-8 text to a width counted in characters.
std::string Cell(const std::string& utf8, size_t width) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < utf8.size() && chars < width; ++chars) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    out.append(utf8, i, len);
    i += len;
  }
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// A cell of outside text: one line, no tab to break the columns, and no
// control character for the terminal to act on.
std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return VisibleText(text);
}

void PrintTable(const std::vector<std::string>& header, const std::vector<size_t>& widths,
                const std::vector<std::vector<std::string>>& rows, bool tsv) {
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (tsv) {
        if (i) out += '\t';
        out += Clean(cells[i]);
      } else {
        if (i) out += "  ";
        out += i + 1 == cells.size() ? Clean(cells[i]) : Cell(Clean(cells[i]), widths[i]);
      }
    }
    while (!tsv && !out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  line(header);
  for (const auto& row : rows) line(row);
}

int AccountList(THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user"}, {"--tsv"});
  std::string sql =
      "Select EMACC_ID, EMACC_USERID, EMACC_MAIL, EMACC_HOST, EMACC_USER, EMACC_DELUSED from "
      "EMAIL_ACCOUNTS";
  if (o.Has("--user")) sql += " where EMACC_USERID = " + std::to_string(o.Integer("--user"));
  sql += " order by EMACC_ID";
  TDataSet& ds = db.OpenQuery("cliAccounts", sql, 1, 0);
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    rows.push_back({ds.Fields(0).AsString(), ds.Fields(1).AsString(), Out(ds.Fields(2).AsString()),
                    Out(ds.Fields(3).AsString()), Out(ds.Fields(4).AsString()),
                    ds.Fields(5).AsInteger() > 0 ? "yes" : "no"});
  }
  // A host text is shown whole: cut, a pop3s:// text or its pin would read
  // as another one.
  size_t hostWidth = 24;
  for (const auto& row : rows) hostWidth = std::max(hostWidth, row[3].size());
  PrintTable({"ID", "USER", "MAIL", "HOST", "LOGIN", "HIDE-REGISTERED"},
             {4, 4, 28, hostWidth, 16, 3}, rows, o.Has("--tsv"));
  return 0;
}

int Check(TMailLibrary& library, THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user"}, {});
  int user = o.Integer("--user");
  TDataSet& accounts = db.OpenQuery(
      "cliCheck",
      "Select count(*) from EMAIL_ACCOUNTS where EMACC_USERID = " + std::to_string(user), 1, 0);
  if (accounts.Fields(0).AsInteger() == 0) {
    std::fprintf(stderr, "kelvor-host: user %d has no accounts\n", user);
    return 1;
  }
  library.LoadMailDLL(&db, user, 0, nullptr);
  bool ok = library.GetUserNewMails() != 0;
  library.UnloadMailDLL();
  return ok ? 0 : 1;
}

int List(THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user"}, {"--unread", "--unregistered", "--tsv"});
  PrintMailList(db, o.Integer("--user"), o.Has("--unread"), o.Has("--unregistered"),
                o.Has("--tsv"));
  return 0;
}

}  // namespace

bool HasDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (set("QT_QPA_PLATFORM")) {
    std::string platform = std::getenv("QT_QPA_PLATFORM");
    return platform != "offscreen" && platform != "minimal";
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void PrintMailList(THostManager& db, int user, bool unread, bool unregistered, bool tsv) {
  // The host's own view of the same rows the mail window lists.
  std::string sql =
      "Select e.EML_ID, e.EML_DATE, e.EML_FROMMAIL, e.EML_FROMNAME, e.EML_SUBJECT, e.EML_TO, "
      "ea.EMACC_MAIL, e.EML_SEEN, e.EML_DOCINSERTED, d.doc_idtxt from EMAILS e left join "
      "EMAIL_ACCOUNTS ea on ea.EMACC_ID = e.EML_ACCOUNTID left join DOCUMENTS d on d.doc_id = "
      "e.EML_DOCINSERTED where ea.EMACC_USERID = " +
      std::to_string(user) + " and e.EML_DELETED = 0";
  if (unread) sql += " and e.EML_SEEN = 0";
  if (unregistered) sql += " and e.EML_DOCINSERTED = 0";
  sql += " order by e.EML_DATE desc";
  TDataSet& ds = db.OpenQuery("cliList", sql, 1, 0);
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    int inserted = ds.Fields(8).AsInteger();
    std::string state = ds.Fields(7).AsInteger() > 0 ? "seen" : "new";
    if (inserted > 0) state = "registered";
    if (inserted < 0 || ds.Fields(8).IsNull()) state = "refused";
    std::string from = Out(ds.Fields(3).AsString());
    std::string mail = Out(ds.Fields(2).AsString());
    rows.push_back({ds.Fields(0).AsString(), ds.Fields(1).AsString(),
                    from.empty() ? mail : from + " <" + mail + ">", Out(ds.Fields(4).AsString()),
                    Out(ds.Fields(5).AsString()), Out(ds.Fields(6).AsString()), state,
                    Out(ds.Fields(9).AsString())});
  }
  PrintTable({"ID", "DATE", "FROM", "SUBJECT", "TO", "ACCOUNT", "STATE", "DOCUMENT"},
             {5, 19, 30, 40, 24, 20, 10, 10}, rows, tsv);
}

namespace {

int Register(TMailLibrary& library, THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user", "--mail", "--kind"}, {});
  int user = o.Integer("--user");
  int mail = o.Integer("--mail");
  int kind = o.Has("--kind") ? o.Integer("--kind") : 0;
  if (kind < 0 || kind > 2) throw TUsageError{"--kind takes 0, 1 or 2"};
  TDataSet& owned = db.OpenQuery(
      "cliMail",
      "Select e.EML_ID from EMAILS e join EMAIL_ACCOUNTS ea on ea.EMACC_ID = e.EML_ACCOUNTID "
      "where e.EML_ID = " +
          std::to_string(mail) + " and ea.EMACC_USERID = " + std::to_string(user),
      1, 0);
  if (owned.IsEmpty())
    throw std::runtime_error("user " + std::to_string(user) + " has no mail " +
                             std::to_string(mail));
  static const char* kPrefixes[] = {"ВХ-", "ИЗХ-", "ВТР-"};
  int docId = db.AddDocument(W1251(kPrefixes[kind]));
  std::string idText = W1251(kPrefixes[kind]) + std::to_string(docId);
  if (!db.ExecSQL("cliDocument",
                  "Update DOCUMENTS set doc_idtxt = doc_idtxt || doc_id where doc_id = " +
                      std::to_string(docId)))
    throw std::runtime_error(db.LastError);
  library.LoadMailDLL(&db, user, 0, nullptr);
  bool ok = library.SetEmailUsed(mail, docId) != 0;
  library.UnloadMailDLL();
  std::printf("%d\t%s\n", docId, VisibleText(Out(idText)).c_str());
  return ok ? 0 : 1;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dbPath = "kelvor.db";
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--db") {
      if (i + 1 >= args.size()) throw TUsageError{"--db needs a value"};
      dbPath = args[++i];
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args[i] == "--version") {
      std::printf("kelvor-host %s\n", KELVOR_VERSION);
      return 0;
    } else {
      break;
    }
  }
  if (i == args.size()) throw TUsageError{"no command given (see kelvor-host --help)"};
  std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

  if (command == "decode") return RunDecode(rest);
  if (command == "demo") return RunDemo(argc, argv);
  if (command == "token") return RunToken(rest);

  if (command == "init") {
    if (!rest.empty()) throw TUsageError{"init takes no arguments"};
    return Init(*OpenDatabase(dbPath));
  }
  if (command == "account") {
    if (rest.empty()) throw TUsageError{"account needs add or list"};
    std::string sub = rest.front();
    rest.erase(rest.begin());
    if (sub == "add") return AccountAdd(dbPath, rest);
    if (sub == "list") return AccountList(*OpenDatabase(dbPath, TAccess::ReadOnly), rest);
    throw TUsageError{"unknown account command " + sub};
  }
  if (command == "redecode") return RunRedecode(*OpenDatabase(dbPath), rest);
  if (command == "list") {
    return List(*OpenDatabase(dbPath, TAccess::ReadOnly), rest);
  }
  if (command == "check" || command == "register") {
    auto db = OpenDatabase(dbPath);
    TMailLibrary library;
    return command == "check" ? Check(library, *db, rest) : Register(library, *db, rest);
  }
  if (command == "gui") {
    TOptions o(rest, {"--user", "--mode"}, {});
    int user = o.Integer("--user");
    int mode = o.Has("--mode") ? o.Integer("--mode") : 0;
    // An explicit platform (offscreen for screenshots) will do as well; an
    // empty one is none, and Qt would abort on it.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!HasDisplay() && !(platform && *platform)) throw TUsageError{"gui needs a display"};
    QApplication app(argc, argv);
    auto db = OpenDatabase(dbPath);
    TMailLibrary library;
    return RunGui(library, *db, user, mode);
  }
  throw TUsageError{"unknown command " + command};
}

}  // namespace
}  // namespace kelvor::cli

int main(int argc, char** argv) {
  try {
    return kelvor::cli::Run(argc, argv);
  } catch (const kelvor::cli::TUsageError& e) {
    std::fprintf(stderr, "kelvor-host: %s\n", kelvor::VisibleText(e.reason).c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor-host: %s\n",
                 kelvor::VisibleText(kelvor::Cp1251ToUtf8(e.what())).c_str());
    return 1;
  }
}
