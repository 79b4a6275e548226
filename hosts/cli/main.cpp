// kelvor-host: the reference host of the mail client library and the
// project's command-line tool. It loads the library with dlopen, as any host
// does, and gives it the SQLite database manager.
//
// Its command line is relied on by scripts and cron jobs: extend it, do not
// change what is here.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "Commands.h"
#include "Cp1251.h"
#include "MailLibrary.h"
#include "Options.h"
#include "TokenProvider.h"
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
    "  account edit ID [--host HOST] [--login NAME] [--mail ADDR]\n"
    "              [--password | --password-env VAR] [--hide-registered yes|no]\n"
    "              [--retention registered=DAYS,refused=DAYS,any=DAYS | off]\n"
    "                                change an account; --password reads the new\n"
    "                                password as account add does\n"
    "  account disable ID, account enable ID\n"
    "                                a disabled account is not checked\n"
    "  account remove ID [--with-mails]\n"
    "                                remove an account; one with stored mails only\n"
    "                                with --with-mails (asked on a terminal)\n"
    "  account test ID [--token-command PROGRAM [ARG...]]\n"
    "                                connect, log in, STAT, quit: one line\n"
    "  check --user ID [--log stderr|syslog] [--retention-dry-run]\n"
    "        [--token-command PROGRAM [ARG...]]\n"
    "                                download the user's new mail; on a terminal\n"
    "                                the progress shows on standard error\n"
    "  check --all-users [--jobs N] [--log stderr|syslog] [--retention-dry-run]\n"
    "        [--token-command PROGRAM [ARG...]]\n"
    "                                every user with an enabled account, N at a\n"
    "                                time; one run per database at a time\n"
    "  list --user ID [--unread] [--unregistered] [--tsv]\n"
    "                                list the user's mails\n"
    "  register --user ID --mail EML_ID [--kind 0|1|2] [--again]\n"
    "                                register a document from a mail, as a host does;\n"
    "                                a registered, refused or hidden one with --again\n"
    "  decode [--hex] VALUE...       decode header values as the library stores them\n"
    "  decode [--hex] --header       the texts a check stores of the header block on\n"
    "                                standard input\n"
    "  redecode [--user ID] [--dry-run]\n"
    "                                decode the stored headers again and store the\n"
    "                                subjects, senders and recipients that change\n"
    "  gui --user ID [--mode N] [--token-command PROGRAM [ARG...]]\n"
    "                                the mail window in a small host window\n"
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
    "  0  done; check and account test: every account went well\n"
    "  1  failed; check: a database error, or a user without accounts\n"
    "  2  usage error or refused input; check and account test: a server unreachable or failing\n"
    "  3  check and account test: a server refused the login; token: the sign-in was refused or has ended (token authorize again)\n"
    "  4  check --all-users: another one runs on the same database\n"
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
    "  INVOCATION_ID   set by systemd: check logs to syslog unless --log says otherwise\n"
    "  KELVOR_SYSLOG_SOCKET\n"
    "                  the socket of --log syslog; /dev/log by default\n"
    "\n"
    "Messages of the library go to standard error when there is no display.\n"
    "See kelvor-host(1).\n";

// Repeated mails are reported on standard error but do not fail the command: it still returns 0,
// so a script that runs init goes on.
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

// A missing or malformed --user throws TUsageError while the arguments of PrintMailList are
// evaluated, before any query runs.
int List(THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user"}, {"--unread", "--unregistered", "--tsv"});
  PrintMailList(db, o.Integer("--user"), o.Has("--unread"), o.Has("--unregistered"),
                o.Has("--tsv"));
  return 0;
}

}  // namespace

// Whether a window can be seen, not whether Qt can start: the gui command lets an explicit
// offscreen platform through by a test of its own.
bool HasDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset.
    return value && *value;
  };
  // The Qt platform decides before the display variables: with QT_QPA_PLATFORM=offscreen the
  // answer is false even when DISPLAY is set.
  if (set("QT_QPA_PLATFORM")) {
    std::string platform = std::getenv("QT_QPA_PLATFORM");
    return platform != "offscreen" && platform != "minimal";
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Builds one query from the filters and prints its rows, newest first. Only the integer user goes
// into the SQL text. The condition on EMACC_USERID drops mails without an account row in spite of
// the left join, while the join to DOCUMENTS keeps mails that have no document. The columns are
// read by position below, so a change to the select list must be carried through to the Fields
// indexes.
void PrintMailList(THostManager& db, int user, bool unread, bool unregistered, bool tsv) {
  // The host's own view of the same rows the mail window lists.
  std::string sql =
      "Select e.EML_ID, e.EML_DATE, e.EML_FROMMAIL, e.EML_FROMNAME, e.EML_SUBJECT, e.EML_TO, "
      "ea.EMACC_MAIL, e.EML_SEEN, e.EML_DOCINSERTED, d.doc_idtxt from EMAILS e left join "
      "EMAIL_ACCOUNTS ea on ea.EMACC_ID = e.EML_ACCOUNTID left join DOCUMENTS d on d.doc_id = "
      "e.EML_DOCINSERTED where ea.EMACC_USERID = " +
      std::to_string(user) + " and e.EML_DELETED = 0";
  if (unread) sql += " and e.EML_SEEN = 0";
  // Zero means neither registered nor refused: a negative or null EML_DOCINSERTED, shown as
  // refused below, does not pass this filter.
  if (unregistered) sql += " and e.EML_DOCINSERTED = 0";
  sql += " order by e.EML_DATE desc";
  TDataSet& ds = db.OpenQuery("cliList", sql, 1, 0);
  std::vector<std::vector<std::string>> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    int inserted = ds.Fields(8).AsInteger();
    // The later tests override the earlier ones: a seen mail with EML_DOCINSERTED 57 shows as
    // registered, one with -1 or null as refused. Seen or new is left only for a value of 0.
    std::string state = ds.Fields(7).AsInteger() > 0 ? "seen" : "new";
    if (inserted > 0) state = "registered";
    if (inserted < 0 || ds.Fields(8).IsNull()) state = "refused";
    std::string from = Out(ds.Fields(3).AsString());
    std::string mail = Out(ds.Fields(2).AsString());
    // The sender is shown as name <address>, or as the bare address when the name is empty. The
    // cells must keep the order of the headings passed to PrintTable.
    rows.push_back({ds.Fields(0).AsString(), ds.Fields(1).AsString(),
                    from.empty() ? mail : from + " <" + mail + ">", Out(ds.Fields(4).AsString()),
                    Out(ds.Fields(5).AsString()), Out(ds.Fields(6).AsString()), state,
                    Out(ds.Fields(9).AsString())});
  }
  // Headings, widths and cells match by position, eight of each; a new column needs an entry in
  // all three.
  PrintTable({"ID", "DATE", "FROM", "SUBJECT", "TO", "ACCOUNT", "STATE", "DOCUMENT"},
             {5, 19, 30, 40, 24, 20, 10, 10}, rows, tsv);
}

namespace {

// Why a mail may not be registered without --again; "" when it may.
std::string RegistrationRefusal(TDataSet& mail, int id) {
  // The mail's current row must hold EML_DOCINSERTED, EML_DELETED and the document's text in this
  // order, as Register selects them. The caller makes sure that there is a row.
  const std::string name = "mail " + std::to_string(id);
  int inserted = mail.Fields(0).AsInteger();
  // Registration is tested before hiding, so a mail that is both is reported as registered, with
  // the document's text.
  if (inserted > 0)
    return name + " is registered already (document " + mail.Fields(2).AsString() +
           "); --again registers it once more";
  // A null counts as refused, the same reading that PrintMailList gives it.
  if (inserted < 0 || mail.Fields(0).IsNull())
    return name + " was refused registration; --again registers it all the same";
  if (mail.Fields(1).AsInteger() != 0)
    return name + " is hidden; --again registers it all the same";
  return {};
}

// Adds a document for a mail and has the library mark the mail with it, all inside one
// transaction. The options are checked before the database is opened, and the result line is
// printed only after the transaction has ended without an exception, so a script that reads an id
// from standard output gets one only for a finished registration.
int Register(const std::string& dbPath, const std::vector<std::string>& args) {
  TOptions o(args, {"--user", "--mail", "--kind"}, {"--again"});
  int user = o.Integer("--user");
  int mail = o.Integer("--mail");
  int kind = o.Has("--kind") ? o.Integer("--kind") : 0;
  // kind is the index into the three entries of kPrefixes, so this range check also guards the
  // array accesses below.
  if (kind < 0 || kind > 2) throw TUsageError{"--kind takes 0, 1 or 2"};
  auto db = OpenHostManager(dbPath);
  // Declared after db and so destroyed before it: the library is closed while the manager it was
  // given still exists.
  TMailLibrary library;
  static const char* kPrefixes[] = {"ВХ-", "ИЗХ-", "ВТР-"};
  int docId = 0;
  std::string idText;
  bool ok = false;
  // One registration of a mail at a time: the row is written first, so that
  // a second register of the same mail waits here and then sees the first
  // one's document.
  InTransaction(*db, [&] {
    // The column is assigned to itself, so no value changes; the statement is there for the write
    // lock, which SQLite takes on the database and PostgreSQL on the row. It must come before the
    // query below, or two runs could both read 0 and both add a document. It does not check the
    // owner: that is left to the query.
    if (!db->ExecSQL("cliMailLock",
                     "Update EMAILS set EML_DOCINSERTED = EML_DOCINSERTED where "
                     "EML_ID = " +
                         std::to_string(mail)))
      throw std::runtime_error(db->LastError);
    // The inner join with the user condition makes another user's mail look like one that does not
    // exist. The left join keeps a mail without a document, whose doc_idtxt is then null.
    TDataSet& owned = db->OpenQuery(
        "cliMail",
        "Select e.EML_DOCINSERTED, e.EML_DELETED, d.doc_idtxt from EMAILS e join EMAIL_ACCOUNTS "
        "ea on ea.EMACC_ID = e.EML_ACCOUNTID left join DOCUMENTS d on d.doc_id = "
        "e.EML_DOCINSERTED where e.EML_ID = " +
            std::to_string(mail) + " and ea.EMACC_USERID = " + std::to_string(user),
        1, 0);
    // This must precede RegistrationRefusal, which reads the fields of the current row.
    if (owned.IsEmpty())
      throw std::runtime_error("user " + std::to_string(user) + " has no mail " +
                               std::to_string(mail));
    std::string refusal = RegistrationRefusal(owned, mail);
    // The refusal is worked out even with --again, which only keeps it from being thrown. main
    // prints a usage error's reason without converting it from Windows-1251, as it does for other
    // exceptions, so the text goes through Out here. It ends the program with status 2, while a
    // mail that is not found gives 1.
    if (!refusal.empty() && !o.Has("--again")) throw TUsageError{Out(refusal)};
    // The id is known only once the row exists, so the document starts with the bare prefix and
    // the update below appends the number.
    docId = db->AddDocument(W1251(kPrefixes[kind]));
    // Builds in memory the same text as the update does in the table, to print it without another
    // query: kind 1 and id 57 give ИЗХ-57.
    idText = W1251(kPrefixes[kind]) + std::to_string(docId);
    if (!db->ExecSQL("cliDocument",
                     "Update DOCUMENTS set doc_idtxt = doc_idtxt || doc_id where doc_id = " +
                         std::to_string(docId)))
      throw std::runtime_error(db->LastError);
    // The library gets the same manager that holds the open transaction, so it works on the row
    // locked above instead of waiting for it on another connection.
    library.LoadMailDLL(db.get(), user, 0, nullptr);
    // The result is kept and judged only after UnloadMailDLL, so a failed marking unloads the
    // library as well.
    ok = library.SetEmailUsed(mail, docId) != 0;
    library.UnloadMailDLL();
    // A document whose mail does not name it is not kept.
    TDataSet& marked = db->OpenQuery(
        "cliMail", "Select EML_DOCINSERTED from EMAILS where EML_ID = " + std::to_string(mail), 1,
        0);
    // A nonzero result is not enough: the row is read again and must name this very document. With
    // docId 57, a row that still holds 0 or an earlier document's id throws.
    if (!ok || marked.IsEmpty() || marked.Fields(0).AsInteger() != docId)
      throw std::runtime_error("mail " + std::to_string(mail) + " was not marked registered");
  });
  std::printf("%d\t%s\n", docId, VisibleText(Out(idText)).c_str());
  return 0;
}

// Reads the options that stand before the command, then hands the remaining arguments to that
// command. For --db a.db list --user 3 the loop stops at index 2, command becomes list and rest
// holds --user and 3. Bad input leaves as TUsageError, which main turns into the exit status.
int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dbPath = "kelvor.db";
  size_t i = 0;
  // The first word that is not one of these options ends the loop, so --db after the command is
  // left to the command's own parser. A repeated --db keeps the last value, and --help or
  // --version returns at once, without a command.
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
  // Reached with nothing left when there were no arguments or only --db with its value; the check
  // keeps the next line within the list.
  if (i == args.size()) throw TUsageError{"no command given (see kelvor-host --help)"};
  std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

  // These three are not given dbPath. decode and token get the arguments after the command, demo
  // the program's original argc and argv.
  if (command == "decode") return RunDecode(rest);
  if (command == "demo") return RunDemo(argc, argv);
  if (command == "token") return RunToken(rest);

  if (command == "init") {
    if (!rest.empty()) throw TUsageError{"init takes no arguments"};
    // The manager is a temporary that lives until the end of the full expression, so it outlasts
    // the call that uses it. The redecode and list calls below rely on the same.
    return Init(*OpenHostManager(dbPath));
  }
  if (command == "account") return RunAccount(dbPath, rest);
  if (command == "redecode") return RunRedecode(*OpenHostManager(dbPath), rest);
  if (command == "list") {
    // Listing only reads, so it is the one command here that asks for read-only access.
    return List(*OpenHostManager(dbPath, TAccess::ReadOnly), rest);
  }
  if (command == "check") return RunCheck(dbPath, rest);
  if (command == "register") return Register(dbPath, rest);
  if (command == "gui") {
    // This must run before TOptions: it cuts --token-command and all after it off rest, and
    // TOptions would throw on them as unknown. From --user 3 --token-command prog -x it returns
    // prog and -x and leaves --user 3.
    const std::vector<std::string> tokenCommand = TakeTokenCommand(rest);
    TOptions o(rest, {"--user", "--mode"}, {});
    int user = o.Integer("--user");
    int mode = o.Has("--mode") ? o.Integer("--mode") : 0;
    // An explicit platform (offscreen for screenshots) will do as well; an
    // empty one is none, and Qt would abort on it.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // HasDisplay says no to offscreen and minimal, so the second test lets through a platform that
    // was named on purpose. The check comes before QApplication because Qt ends the process itself
    // when it finds no usable platform, and the usage error would never be printed.
    if (!HasDisplay() && !(platform && *platform)) throw TUsageError{"gui needs a display"};
    // QApplication may take the arguments it knows out of argc and argv; the command's options
    // were copied and parsed before that.
    QApplication app(argc, argv);
    // The order of these locals matters: they are destroyed in reverse, so the library is closed
    // first, while the manager and the application object still exist.
    auto db = OpenHostManager(dbPath);
    TMailLibrary library;
    // The window's refresh skips disabled accounts and applies retention,
    // as check does.
    if (library.SetMailCheckOptions) library.SetMailCheckOptions(mailCheckAccountOptions, nullptr);
    // Must follow the loading and precede the window, so that the provider is in place when the
    // library first asks for a token. An empty command changes nothing; a library without the
    // export makes a given command a usage error. The provider keeps a pointer to library, which
    // therefore has to live until RunGui returns.
    UseTokenCommand(library, tokenCommand);
    return RunGui(library, *db, user, mode);
  }
  throw TUsageError{"unknown command " + command};
}

}  // namespace
}  // namespace kelvor::cli

// Turns what the commands throw into a message on standard error and an exit status: 2 for a usage
// error or refused input, 1 for any other std::exception. Otherwise the status is the one the
// command returned.
int main(int argc, char** argv) {
  try {
    return kelvor::cli::Run(argc, argv);
  } catch (const kelvor::cli::TUsageError& e) {
    // The reason is printed as UTF-8 already, so code that puts stored text into a TUsageError has
    // to convert it first, as Register does.
    std::fprintf(stderr, "kelvor-host: %s\n", kelvor::VisibleText(e.reason).c_str());
    return 2;
  } catch (const std::exception& e) {
    // The text is taken as Windows-1251 and converted before it is shown. Plain ASCII passes
    // unchanged, but a message thrown in UTF-8 with other letters would come out garbled.
    std::fprintf(stderr, "kelvor-host: %s\n",
                 kelvor::VisibleText(kelvor::Cp1251ToUtf8(e.what())).c_str());
    return 1;
  }
}
