// kelvor-host: the reference host of the mail client library and the
// project's command-line tool. It loads the library with dlopen, as any host
// does, and gives it the SQLite database manager.
//
// Its command line is relied on by scripts and cron jobs: extend it, do not
// change what is here.
#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Cp1251.h"
#include "MailLibrary.h"
#include "PostgresDatabase.h"
#include "SqliteDatabase.h"

namespace kelvor::cli {
namespace {

const char* kUsage =
    "usage: kelvor-host [--db FILE] COMMAND [OPTIONS]\n"
    "\n"
    "  init                          create the database schema\n"
    "  account add --user ID --mail ADDR --host HOST[:PORT] --login NAME\n"
    "              [--password-env VAR] [--hide-registered]\n"
    "                                add a POP3 account; the password is read from\n"
    "                                standard input, or from the variable VAR\n"
    "                                HOST: HOST[:PORT] or pop3://HOST[:PORT] plain (110),\n"
    "                                pop3s://HOST[:PORT] TLS (995), pop3+stls://HOST[:PORT]\n"
    "                                STLS required (110); with TLS ?pin=sha256//BASE64 (may\n"
    "                                repeat) accepts that server key; KELVOR_CA_FILE=FILE\n"
    "                                trusts the CAs in FILE besides the system's\n"
    "  account list [--user ID]      list the accounts (never their passwords)\n"
    "  check --user ID               download the user's new mail; exit 0 when a\n"
    "                                server could be reached, 1 otherwise\n"
    "  list --user ID [--unread] [--unregistered] [--tsv]\n"
    "                                list the user's mails\n"
    "  register --user ID --mail EML_ID [--kind 0|1|2]\n"
    "                                register a document from a mail, as a host does\n"
    "  decode [--hex] VALUE...       decode header values as the library stores them\n"
    "  gui --user ID [--mode N]      the mail window in a small host window\n"
    "  demo                          a sample mailbox on a local server, checked and listed\n"
    "\n"
    "  --db FILE defaults to kelvor.db in the current directory; a postgresql:// or\n"
    "  postgres:// URI selects a PostgreSQL database instead.\n";

// The options of one command: "--name value" pairs and bare "--flag"s.
class TOptions {
 public:
  TOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
           const std::vector<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= args.size()) throw TUsageError{a + " needs a value"};
        values_[a] = args[++i];
      } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        values_[a] = "";
      } else {
        throw TUsageError{"unknown argument " + a};
      }
    }
  }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw TUsageError{name + " is required"};
    return it->second;
  }
  std::optional<std::string> Get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  int Integer(const std::string& name) const { return ParseInteger(name, Required(name)); }

  static int ParseInteger(const std::string& name, const std::string& text) {
    try {
      size_t used = 0;
      long value = std::stol(text, &used);
      if (used != text.size() || value < INT32_MIN || value > INT32_MAX) throw 0;
      return static_cast<int>(value);
    } catch (...) {
      throw TUsageError{name + " takes a whole number, not '" + text + "'"};
    }
  }

 private:
  std::map<std::string, std::string> values_;
};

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

int AccountAdd(THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user", "--mail", "--host", "--login", "--password-env"},
             {"--hide-registered"});
  THostManager::TAccount account;
  account.userId = o.Integer("--user");
  account.mail = In(o.Required("--mail"));
  account.host = In(o.Required("--host"));
  account.user = In(o.Required("--login"));
  account.delUsed = o.Has("--hide-registered") ? 1 : 0;
  if (auto var = o.Get("--password-env")) {
    const char* value = std::getenv(var->c_str());
    if (!value) throw TUsageError{"the variable " + *var + " is not set"};
    account.password = In(value);
  } else {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    account.password = In(line);
  }
  db.Init();
  int id = db.AddAccount(account);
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

std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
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
  std::printf("%d\t%s\n", docId, Out(idText).c_str());
  return ok ? 0 : 1;
}

// A libpq URI selects the PostgreSQL host, anything else is a SQLite file.
std::unique_ptr<THostManager> OpenDatabase(const std::string& db) {
  if (TPostgresDatabase::IsUri(db)) return std::make_unique<TPostgresDatabase>(db);
  return std::make_unique<TSqliteDatabase>(db);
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

  if (command == "init") {
    if (!rest.empty()) throw TUsageError{"init takes no arguments"};
    return Init(*OpenDatabase(dbPath));
  }
  if (command == "account") {
    if (rest.empty()) throw TUsageError{"account needs add or list"};
    std::string sub = rest.front();
    rest.erase(rest.begin());
    auto db = OpenDatabase(dbPath);
    if (sub == "add") return AccountAdd(*db, rest);
    if (sub == "list") return AccountList(*db, rest);
    throw TUsageError{"unknown account command " + sub};
  }
  if (command == "list") {
    return List(*OpenDatabase(dbPath), rest);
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
    // An explicit platform (offscreen for screenshots) will do as well.
    if (!HasDisplay() && !std::getenv("QT_QPA_PLATFORM"))
      throw std::runtime_error("gui needs a display (DISPLAY is not set)");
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
    std::fprintf(stderr, "kelvor-host: %s\n", e.reason.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor-host: %s\n", kelvor::Cp1251ToUtf8(e.what()).c_str());
    return 1;
  }
}
