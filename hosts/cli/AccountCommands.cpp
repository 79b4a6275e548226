// kelvor-host account ...: the accounts as an administrator keeps them.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "CheckOutcome.h"
#include "CliSupport.h"
#include "Commands.h"
#include "HostAddress.h"
#include "Pop3Client.h"
#include "TokenProvider.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

constexpr int kConnectTimeoutMs = 2000;

// The text is converted first and checked afterwards, so what UsableHostError judges is the stored
// form that the caller writes, not the UTF-8 typed on the command line. Its error text goes back
// through Out for display. A refusal is a TUsageError, which AccountAdd and AccountEdit first meet
// before they open the database.
std::string HostText(const std::string& utf8) {
  std::string host = Stored("--host", utf8);
  std::string error = UsableHostError(host);
  if (!error.empty()) throw TUsageError{"--host: " + Out(error)};
  return host;
}

// POP3 is a protocol of lines, so a login with a line break could not be sent as one command; the
// check runs on the text as typed, before the conversion.
std::string Login(const std::string& utf8) {
  RefuseLineBreaks("--login", utf8);
  return Stored("--login", utf8);
}

int AccountAdd(const std::string& dbPath, const std::vector<std::string>& args) {
  TOptions o(args, {"--user", "--mail", "--host", "--login", "--password-env"},
             {"--hide-registered"});
  THostManager::TAccount account;
  account.userId = o.Integer("--user");
  account.mail = Stored("--mail", o.Required("--mail"));
  account.host = HostText(o.Required("--host"));
  account.user = Login(o.Required("--login"));
  account.delUsed = o.Has("--hide-registered") ? 1 : 0;
  // The password comes after the host because the host decides whether an empty one is acceptable:
  // IsTokenHost needs account.host filled in.
  account.password = AccountPassword(o, IsTokenHost(account.host));
  // Opened only now: a refused account leaves no database file behind.
  auto db = OpenHostManager(dbPath);
  db->Init();
  int id = db->AddAccount(account);
  std::printf("%d\n", id);
  return 0;
}

// The account's options as "enabled" or "disabled", and its retention.
std::string RetentionText(TDataSet& ds, int first) {
  // Reads three neighbouring fields from index first, so the query has to select them in the order
  // of names. NULL means no rule and is left out, while 0 is a real number of days: the fields 7,
  // NULL, 0 give "registered=7,any=0", and three NULLs give "off".
  std::string text;
  const char* names[] = {"registered", "refused", "any"};
  for (int i = 0; i < 3; ++i) {
    if (ds.Fields(first + i).IsNull()) continue;
    if (!text.empty()) text += ',';
    text += std::string(names[i]) + "=" + std::to_string(ds.Fields(first + i).AsInteger());
  }
  return text.empty() ? "off" : text;
}

int AccountList(THostManager& db, const std::vector<std::string>& args) {
  TOptions o(args, {"--user"}, {"--tsv"});
  std::string where;
  // The one filter text serves both queries below. It holds only an integer from the parsed
  // option, so no user text becomes SQL, and the column name is left without a table alias because
  // the second query has none.
  if (o.Has("--user")) where = " where EMACC_USERID = " + std::to_string(o.Integer("--user"));
  // A database from before the options: every account enabled, none with
  // retention.
  bool withOptions = true;
  TDataSet* ds = nullptr;
  try {
    ds = &db.OpenQuery("cliAccounts",
                       "Select a.EMACC_ID, a.EMACC_USERID, a.EMACC_MAIL, a.EMACC_HOST, "
                       "a.EMACC_USER, a.EMACC_DELUSED, o.EMACO_DISABLED, o.EMACO_KEEPREGISTERED, "
                       "o.EMACO_KEEPREFUSED, o.EMACO_KEEPANY from EMAIL_ACCOUNTS a left join "
                       "EMAIL_ACCOUNT_OPTIONS o on o.EMACO_ACCOUNTID = a.EMACC_ID" +
                           where + " order by a.EMACC_ID",
                       1, 0);
  } catch (const std::exception&) {
    // The shorter query has only fields 0 to 5, so this flag must keep the loop below from
    // touching fields 6 to 9. If the failure had another cause than a missing options table, the
    // second query meets it too and its exception reaches the caller.
    withOptions = false;
    ds = &db.OpenQuery("cliAccounts",
                       "Select EMACC_ID, EMACC_USERID, EMACC_MAIL, EMACC_HOST, EMACC_USER, "
                       "EMACC_DELUSED from EMAIL_ACCOUNTS" +
                           where + " order by EMACC_ID",
                       1, 0);
  }
  // The rows are collected before anything is printed, since the width of the host column depends
  // on the longest of them.
  std::vector<std::vector<std::string>> rows;
  for (ds->First(); !ds->Eof(); ds->Next()) {
    bool disabled = withOptions && ds->Fields(6).AsInteger() != 0;
    rows.push_back({ds->Fields(0).AsString(), ds->Fields(1).AsString(),
                    Out(ds->Fields(2).AsString()), Out(ds->Fields(3).AsString()),
                    Out(ds->Fields(4).AsString()), ds->Fields(5).AsInteger() > 0 ? "yes" : "no",
                    disabled ? "no" : "yes", withOptions ? RetentionText(*ds, 7) : "off"});
  }
  // A host text is shown whole: cut, a pop3s:// text or its pin would read
  // as another one.
  size_t hostWidth = 24;
  // 24 is the least width: a host of 40 bytes widens the column to 40, one of 10 leaves it at 24.
  for (const auto& row : rows) hostWidth = std::max(hostWidth, row[3].size());
  PrintTable({"ID", "USER", "MAIL", "HOST", "LOGIN", "HIDE-REGISTERED", "ENABLED", "RETENTION"},
             {4, 4, 28, hostWidth, 16, 15, 7, 3}, rows, o.Has("--tsv"));
  return 0;
}

// The account's row, or a refusal naming the id.
struct TStoredAccount {
  // FindAccount fills these by position, so their order has to match its select list. All four are
  // strings, and a swap would compile and put, say, the password where the login belongs.
  std::string mail, host, login, password;
};

// Throws for an unknown id instead of returning an empty account, so callers can also use it
// purely as an existence check. The result owns its strings and does not depend on the data set
// afterwards.
TStoredAccount FindAccount(THostManager& db, int id) {
  TDataSet& ds = db.OpenQuery("cliAccount",
                              "Select EMACC_MAIL, EMACC_HOST, EMACC_USER, EMACC_PASS from "
                              "EMAIL_ACCOUNTS where EMACC_ID = " +
                                  std::to_string(id),
                              1, 0);
  if (ds.IsEmpty()) throw TUsageError{"there is no account " + std::to_string(id)};
  return {ds.Fields(0).AsString(), ds.Fields(1).AsString(), ds.Fields(2).AsString(),
          ds.Fields(3).AsString()};
}

// The ID must be the first argument: "account edit --host x 5" is refused as lacking one. A normal
// return also proves that args is not empty, which callers rely on when they parse the options
// from args.begin() + 1.
int AccountId(const std::vector<std::string>& args, const char* command) {
  if (args.empty() || args.front().rfind("--", 0) == 0)
    throw TUsageError{std::string("account ") + command + " needs an account ID"};
  return TOptions::ParseInteger("the account ID", args.front());
}

// One statement with its parameters, in the manager's own terms.
void Exec(THostManager& db, const std::string& sql,
          const std::function<void(TParams&)>& bind = {}) {
  // The parameter set is made from the same SQL text that is then run, and bind fills it by name.
  // A false result becomes an exception, so a failed statement ends the surrounding transaction
  // block instead of letting the next statement run.
  auto params = db.SQLParams(sql);
  if (bind) bind(*params);
  if (!db.ExecSQLWithParams("cliAccountEdit", sql, *params)) throw std::runtime_error(db.LastError);
}

// "registered=N,refused=M,any=K", any of them left out, or "off".
std::array<int, 3> ParseRetention(const std::string& text) {
  // -1 marks a rule that was not given, as distinct from 0 days; SetOptions leaves such a
  // parameter unset. "registered=7,any=30" gives {7, -1, 30}, and "off" gives three times -1.
  std::array<int, 3> days = {-1, -1, -1};
  if (text == "off") return days;
  const char* names[] = {"registered", "refused", "any"};
  size_t from = 0;
  // The bound includes text.size() so that an empty last item is seen and refused: in "any=5," the
  // comma is at 5, from becomes 6, which equals the size, and the empty item has no "=". With "<"
  // the stray comma would pass unnoticed, as would an empty text.
  while (from <= text.size()) {
    size_t to = text.find(',', from);
    std::string item = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t eq = item.find('=');
    int which = -1;
    for (int i = 0; i < 3; ++i)
      if (eq != std::string::npos && item.compare(0, eq, names[i]) == 0) which = i;
    if (which < 0)
      throw TUsageError{"--retention takes registered=DAYS,refused=DAYS,any=DAYS or off, not '" +
                        text + "'"};
    int value =
        TOptions::ParseInteger("--retention " + std::string(names[which]), item.substr(eq + 1));
    if (value < 0) throw TUsageError{"--retention takes days from 0 up"};
    // A rule named twice keeps its last value: "any=5,any=9" gives 9.
    days[which] = value;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return days;
}

// Changes only the parts that are given: an empty optional leaves its columns as they are, so
// enabling an account keeps its retention and the other way round.
void SetOptions(THostManager& db, int id, const std::optional<bool>& disabled,
                const std::optional<std::array<int, 3>>& retention) {
  // An account may have no options row yet, and an update would then change nothing without an
  // error. The insert makes sure of the row and leaves an existing one untouched.
  Exec(db,
       "insert into EMAIL_ACCOUNT_OPTIONS (EMACO_ACCOUNTID) values (:id) on conflict "
       "(EMACO_ACCOUNTID) do nothing",
       [&](TParams& p) { p.ParamByName("id").SetInteger(id); });
  if (disabled)
    Exec(db, "update EMAIL_ACCOUNT_OPTIONS set EMACO_DISABLED = :off where EMACO_ACCOUNTID = :id",
         [&](TParams& p) {
           p.ParamByName("off").SetInteger(*disabled ? 1 : 0);
           p.ParamByName("id").SetInteger(id);
         });
  if (retention)
    Exec(db,
         "update EMAIL_ACCOUNT_OPTIONS set EMACO_KEEPREGISTERED = :registered, EMACO_KEEPREFUSED "
         "= :refused, EMACO_KEEPANY = :any where EMACO_ACCOUNTID = :id",
         [&](TParams& p) {
           // The three columns are replaced together, not merged with the old values: after
           // "registered=7", a later "any=30" sets the first back to NULL.
           const char* names[] = {"registered", "refused", "any"};
           // A parameter never set is NULL: never.
           for (int i = 0; i < 3; ++i)
             if ((*retention)[i] >= 0) p.ParamByName(names[i]).SetInteger((*retention)[i]);
           p.ParamByName("id").SetInteger(id);
         });
}

int AccountEdit(const std::string& dbPath, const std::vector<std::string>& args) {
  int id = AccountId(args, "edit");
  TOptions o({args.begin() + 1, args.end()},
             {"--host", "--login", "--mail", "--password-env", "--hide-registered", "--retention"},
             {"--password"});
  std::vector<std::pair<std::string, std::string>> texts;  // column, Windows-1251
  if (auto v = o.Get("--mail")) texts.push_back({"EMACC_MAIL", Stored("--mail", *v)});
  if (auto v = o.Get("--host")) texts.push_back({"EMACC_HOST", HostText(*v)});
  if (auto v = o.Get("--login")) texts.push_back({"EMACC_USER", Login(*v)});
  // Empty means the option was not given, which must stay distinct from "no", stored as 0.
  std::optional<int> hide;
  if (auto v = o.Get("--hide-registered")) {
    if (*v != "yes" && *v != "no") throw TUsageError{"--hide-registered takes yes or no"};
    hide = *v == "yes" ? 1 : 0;
  }
  std::optional<std::array<int, 3>> retention;
  if (auto v = o.Get("--retention")) retention = ParseRetention(*v);
  if (o.Has("--password") && o.Has("--password-env"))
    throw TUsageError{"--password and --password-env exclude each other"};
  const bool newPassword = o.Has("--password") || o.Has("--password-env");
  if (texts.empty() && !newPassword && !hide && !retention)
    throw TUsageError{"account edit: nothing to change"};

  auto db = OpenHostManager(dbPath);
  db->Init();
  const TStoredAccount stored = FindAccount(*db, id);
  if (newPassword) {
    // Whether it may be empty goes by the host the account will have.
    const auto host = o.Get("--host");
    texts.push_back(
        {"EMACC_PASS", AccountPassword(o, IsTokenHost(host ? HostText(*host) : stored.host))});
  } else if (auto host = o.Get("--host");
             host && stored.password.empty() && !IsTokenHost(HostText(*host))) {
    // This is the case of an account kept without a password for a token host and now moved to a
    // host that is not one. It is caught before the transaction, so no part of the edit has been
    // written.
    throw TUsageError{"account " + std::to_string(id) +
                      " has no password, and its new host logs in with one: --password or "
                      "--password-env gives it"};
  }
  // The changes belong together: a new host stored without its new login or password would leave
  // an account that mixes old and new access data.
  InTransaction(*db, [&] {
    // The column names become part of the SQL, which is acceptable only because they are the
    // literals put into texts above; the values from the command line are bound as parameters.
    for (const auto& [column, value] : texts)
      Exec(*db, "update EMAIL_ACCOUNTS set " + column + " = :value where EMACC_ID = :id",
           [&](TParams& p) {
             p.ParamByName("value").SetString(value);
             p.ParamByName("id").SetInteger(id);
           });
    if (hide)
      Exec(*db, "update EMAIL_ACCOUNTS set EMACC_DELUSED = :value where EMACC_ID = :id",
           [&](TParams& p) {
             p.ParamByName("value").SetInteger(*hide);
             p.ParamByName("id").SetInteger(id);
           });
    if (retention) SetOptions(*db, id, std::nullopt, retention);
  });
  return 0;
}

int AccountEnable(const std::string& dbPath, const std::vector<std::string>& args, bool enable) {
  int id = AccountId(args, enable ? "enable" : "disable");
  TOptions o({args.begin() + 1, args.end()}, {}, {});
  auto db = OpenHostManager(dbPath);
  db->Init();
  // Called for its exception alone: without it, SetOptions would try to insert an options row for
  // an account that does not exist.
  FindAccount(*db, id);
  // The column stores "disabled", hence the negation.
  InTransaction(*db, [&] { SetOptions(*db, id, !enable, std::nullopt); });
  return 0;
}

int CountMails(THostManager& db, int id) {
  return db
      .OpenQuery("cliAccountMails",
                 "Select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(id), 1, 0)
      .Fields(0)
      .AsInteger();
}

// The question goes to stderr, which keeps stdout free for results. Anything but "y", "Y" or "yes"
// counts as no, including an empty line, "Yes" and the end of input.
bool Confirmed(const std::string& question) {
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

int AccountRemove(const std::string& dbPath, const std::vector<std::string>& args) {
  int id = AccountId(args, "remove");
  TOptions o({args.begin() + 1, args.end()}, {}, {"--with-mails"});
  auto db = OpenHostManager(dbPath);
  db->Init();
  TStoredAccount account = FindAccount(*db, id);
  const std::string label =
      "account " + std::to_string(id) + " (" + VisibleText(Out(account.mail)) + ")";
  int mails = CountMails(*db, id);
  if (mails > 0 && !o.Has("--with-mails"))
    throw TUsageError{label + " has " + std::to_string(mails) +
                      " stored mails; --with-mails removes them too"};
  // Asked only at a terminal and only when mails would be lost; in a script, --with-mails is
  // itself the consent.
  if (mails > 0 && ::isatty(STDIN_FILENO) &&
      !Confirmed("Remove " + label + " and its " + std::to_string(mails) + " stored mails?"))
    throw TUsageError{"nothing removed"};
  InTransaction(*db, [&] {
    auto byId = [&](TParams& p) { p.ParamByName("id").SetInteger(id); };
    if (o.Has("--with-mails")) {
      // The clock rows go first because they are found through EMAILS: once the mails are deleted,
      // the subquery would return no ids and the rows would stay behind.
      Exec(*db,
           "delete from EMAIL_RETENTION_CLOCK where EMRC_MAILID in (select EML_ID from EMAILS "
           "where EML_ACCOUNTID = :id)",
           byId);
      Exec(*db, "delete from EMAILS where EML_ACCOUNTID = :id", byId);
    }
    Exec(*db, "delete from EMAIL_ACCOUNT_OPTIONS where EMACO_ACCOUNTID = :id", byId);
    // A mail a check stored meanwhile keeps the account.
    Exec(*db,
         "delete from EMAIL_ACCOUNTS where EMACC_ID = :id and not exists (select 1 from EMAILS "
         "where EML_ACCOUNTID = :id)",
         byId);
    // Counted again inside the transaction, as mail may have arrived since the first count or
    // while the question waited for an answer. The exception makes the block end as a failure, not
    // as a completed removal.
    if (CountMails(*db, id) > 0)
      throw TUsageError{label + " received mail meanwhile; nothing removed"};
  });
  return 0;
}

int AccountTest(THostManager& db, const std::vector<std::string>& args,
                const std::vector<std::string>& tokenCommand) {
  int id = AccountId(args, "test");
  TOptions o({args.begin() + 1, args.end()}, {}, {});
  TStoredAccount account = FindAccount(db, id);
  const std::string label =
      "account " + std::to_string(id) + " (" + VisibleText(Out(account.mail)) + ")";
  TCheckOutcome outcome = TCheckOutcome::Ok;
  // Holds the host error at first and later the text of a caught exception; empty at this point
  // means that the host can be used and a connection is tried.
  std::string detail = UsableHostError(account.host);
  int32_t count = 0;
  int64_t octets = 0;
  if (!detail.empty()) {
    outcome = TCheckOutcome::NoHost;
  } else {
    TPop3Client pop3;
    pop3.Host = account.host;
    pop3.Username = account.login;
    pop3.Password = account.password;
    if (!tokenCommand.empty()) {
      pop3.HostGivesTokens = true;
      pop3.TokenSource = TokenCommandSource(tokenCommand, id, account.mail, account.login);
    }
    try {
      pop3.Connect(kConnectTimeoutMs);
    } catch (const std::exception& e) {
      detail = e.what();
      outcome = ClassifyConnectError(detail);
      // A failed token command looks like a general server error to the client. If the command
      // asked for a new sign-in, the outcome becomes LoginRefused, which has an exit code of its
      // own.
      if (outcome == TCheckOutcome::ServerError && TokenCommandAsksSignIn(id))
        outcome = TCheckOutcome::LoginRefused;
    }
    // A second try block, because a failure after the connection stands is reported as ServerError
    // without going through ClassifyConnectError. It does nothing if connecting failed, so the
    // first outcome and its detail are kept.
    try {
      if (outcome == TCheckOutcome::Ok) {
        pop3.Stat(count, octets);
        pop3.Disconnect();
      }
    } catch (const std::exception& e) {
      detail = e.what();
      outcome = TCheckOutcome::ServerError;
    }
  }
  if (outcome == TCheckOutcome::Ok) {
    std::printf("%s: ok, %d messages, %lld octets\n", label.c_str(), count,
                static_cast<long long>(octets));
    return 0;
  }
  std::fprintf(stderr, "kelvor-host: %s: %s: %s\n", label.c_str(), OutcomeName(outcome),
               VisibleText(Out(detail)).c_str());
  return ExitCodeOf(outcome);
}

}  // namespace

int RunAccount(const std::string& dbPath, std::vector<std::string> rest) {
  if (rest.empty())
    throw TUsageError{"account needs add, list, edit, disable, enable, remove or test"};
  std::string sub = rest.front();
  rest.erase(rest.begin());
  if (sub == "add") return AccountAdd(dbPath, rest);
  // The temporary manager lives until the end of the full expression, so the database stays open
  // for the whole listing.
  if (sub == "list") return AccountList(*OpenHostManager(dbPath, TAccess::ReadOnly), rest);
  if (sub == "edit") return AccountEdit(dbPath, rest);
  if (sub == "disable" || sub == "enable") return AccountEnable(dbPath, rest, sub == "enable");
  if (sub == "remove") return AccountRemove(dbPath, rest);
  if (sub == "test") {
    // The token command is taken out before the rest is parsed, since the parsers below accept the
    // ID and no options.
    const std::vector<std::string> tokenCommand = TakeTokenCommand(rest);
    // AccountTest makes the same two checks, but only once it has been given an open database;
    // here they turn a usage error away before that.
    AccountId(rest, "test");
    TOptions({rest.begin() + 1, rest.end()}, {}, {});
    return AccountTest(*OpenHostManager(dbPath, TAccess::ReadOnly), rest, tokenCommand);
  }
  throw TUsageError{"unknown account command " + sub};
}

}  // namespace kelvor::cli
