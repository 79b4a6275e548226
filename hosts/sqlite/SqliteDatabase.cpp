#include "SqliteDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "OptionTables.h"
#include "SqliteRows.h"

namespace kelvor {

using hostdb::EqualNoCase;
using hostdb::FromDbText;
using hostdb::Quoted;
using hostdb::TCellType;
using hostdb::TResult;
using hostdb::TResultLimit;
using hostdb::TValueParam;
using hostdb::TValueParams;

namespace {

constexpr size_t kCacheCapacity = 64;

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The names of the ":name" placeholders of a text, in order of first
// appearance, the way SQLite's own tokenizer finds them: not inside string
// literals, quoted names or comments. "::" is no placeholder.
std::vector<std::string> PlaceholderNames(std::string_view sql) {
  std::vector<std::string> names;
  const size_t n = sql.size();
  size_t i = 0;
  auto skipQuoted = [&](char close) {
    for (++i; i < n; ++i) {
      if (sql[i] == close) {
        if (close != ']' && i + 1 < n && sql[i + 1] == close) {
          ++i;  // a doubled quote stands for itself
          continue;
        }
        ++i;
        return;
      }
    }
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      skipQuoted(c);
    } else if (c == '[') {
      skipQuoted(']');
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      i += 2;
    } else if (c == ':' && i + 1 < n && IsNameChar(static_cast<unsigned char>(sql[i + 1]))) {
      size_t start = ++i;
      while (i < n && IsNameChar(static_cast<unsigned char>(sql[i]))) ++i;
      std::string name(sql.substr(start, i - start));
      bool known = false;
      for (const auto& existing : names)
        if (EqualNoCase(existing, name)) known = true;
      if (!known) names.push_back(std::move(name));
    } else {
      ++i;
    }
  }
  return names;
}

// Whether what follows a statement holds nothing but blanks, semicolons and
// comments. A NUL byte counts as text: SQLite stops reading there.
bool OnlyTrivia(const char* p, const char* end) {
  while (p < end) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == ';') {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      const char* close = std::search(p + 2, end, "*/", "*/" + 2);
      if (close == end) return true;
      p = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Binds the value, or NULL when none was set.
int BindValue(sqlite3_stmt* statement, int index, const TValueParam& param) {
  const std::string& bytes = param.Bytes();
  switch (param.Kind()) {
    case TValueParam::TKind::Integer:
      return sqlite3_bind_int64(statement, index, param.Integer());
    case TValueParam::TKind::Text:
      return sqlite3_bind_text64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    case TValueParam::TKind::Blob:
      // data() of an empty string is not null, so an empty blob stays a
      // blob and does not turn into NULL.
      return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC);
    case TValueParam::TKind::Unset:
      break;
  }
  return sqlite3_bind_null(statement, index);
}

// Whether this process may write the file and the folder it is in.
bool Writable(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return ::access(path.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
}

// "file:PATH?immutable=1", the path percent-encoded where a URI needs it.
std::string ImmutableUri(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("/-._~", c))) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

// Leaves a statement taken from the cache reset and unbound, however the
// operation ends, so that no statement holds a read transaction open.
class TSqliteDatabase::TUse {
 public:
  explicit TUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~TUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// ---- the manager ---------------------------------------------------------

TSqliteDatabase::TSqliteDatabase(const std::string& path, TAccess access)
    : cache_(kCacheCapacity),
      parameterNames_(kCacheCapacity),
      dataSets_(&LastError),
      errorSink_(std::make_shared<std::string*>(&LastError)) {
  const bool readOnly = access == TAccess::ReadOnly;
  const bool plainFile = !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
  // Error texts are Windows-1251, and a path is UTF-8 like the database's
  // text.
  const std::string shown = Quoted(FromDbText(path.c_str()));
  if (plainFile && !readOnly) {
    // Created here rather than by SQLite so that it starts out private; the
    // -wal and -shm files take their mode from it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // A file that may only be read, in a folder that may only be read, has
  // nowhere for the locks and the shared memory of a reader: opened as
  // immutable, it is read without them.
  const std::string target = readOnly && plainFile && !Writable(path) ? ImmutableUri(path) : path;
  int rc = sqlite3_open_v2(target.c_str(), &db_, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open the database " + shown + ": " +
                          (db_ ? FromDbText(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error(message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    // The first statement reads the file: a file that is no database fails
    // here. Switching the journal mode writes to it.
    if (readOnly) {
      RunInternal("PRAGMA schema_version", "opening " + shown);
    } else {
      RunInternal("PRAGMA journal_mode=WAL", "opening " + shown);
      RunInternal("PRAGMA synchronous=NORMAL", "opening " + shown);
    }
  } catch (...) {
    cache_.Clear([](const TPrepared& prepared) { sqlite3_finalize(prepared.statement); });
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

TSqliteDatabase::~TSqliteDatabase() {
  *errorSink_ = nullptr;
  cache_.Clear([](const TPrepared& prepared) { sqlite3_finalize(prepared.statement); });
  if (db_) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

void TSqliteDatabase::FailSqlite(const std::string& context) {
  LastError = context + ": " + FromDbText(sqlite3_errmsg(db_));
  throw std::runtime_error(LastError);
}

const TSqliteDatabase::TPrepared& TSqliteDatabase::Prepare(const std::string& sql,
                                                           const std::string& context) {
  if (TPrepared* cached = cache_.Find(sql)) return *cached;
  const std::string text = hostdb::ToDbText(sql);
  TPrepared prepared;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                         SQLITE_PREPARE_PERSISTENT, &prepared.statement, &tail) != SQLITE_OK)
    FailSqlite(context);
  if (!prepared.statement) {
    LastError = context + ": the statement text is empty";
    throw std::runtime_error(LastError);
  }
  if (!OnlyTrivia(tail, text.data() + text.size())) {
    sqlite3_finalize(prepared.statement);
    LastError = context + ": the text holds more than one statement";
    throw std::runtime_error(LastError);
  }
  try {
    const int count = sqlite3_bind_parameter_count(prepared.statement);
    prepared.placeholders.reserve(count);
    for (int i = 1; i <= count; ++i) {
      const char* raw = sqlite3_bind_parameter_name(prepared.statement, i);
      prepared.placeholders.push_back(raw ? FromDbText(raw) : "?");
    }
  } catch (...) {
    sqlite3_finalize(prepared.statement);
    throw;
  }
  if (auto evicted = cache_.Add(sql, std::move(prepared))) sqlite3_finalize(evicted->statement);
  return *cache_.Find(sql);
}

void TSqliteDatabase::Bind(const TPrepared& prepared, const TValueParams* params,
                           const std::string& context) {
  const int count = static_cast<int>(prepared.placeholders.size());
  for (int i = 1; i <= count; ++i) {
    const std::string& placeholder = prepared.placeholders[i - 1];
    const TValueParam* param = nullptr;
    if (params && placeholder.size() > 1 && placeholder[0] == ':') {
      const std::string_view name = std::string_view(placeholder).substr(1);
      // A collection from SQLParams of the same text holds its parameters
      // in the statement's order: the search is for other collections.
      param = i <= params->Count() && EqualNoCase(params->At(i - 1).Name(), name)
                  ? &params->At(i - 1)
                  : params->Find(name);
    }
    if (!param) {
      LastError = context + ": no value for the placeholder " + placeholder;
      throw std::runtime_error(LastError);
    }
    if (BindValue(prepared.statement, i, *param) != SQLITE_OK) FailSqlite(context);
  }
}

void TSqliteDatabase::Step(sqlite3_stmt* statement, const std::string& context) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) FailSqlite(context);
}

void TSqliteDatabase::RunInternal(const std::string& sql, const std::string& context) {
  sqlite3_stmt* statement = Prepare(sql, context).statement;
  TUse use(statement);
  Step(statement, context);
}

namespace {

// The tables and indexes Init creates where missing, in order.
const char* const kSchema[] = {
    "create table if not exists EMAIL_ACCOUNTS ("
    " EMACC_ID integer primary key,"
    " EMACC_USERID integer,"
    " EMACC_MAIL varchar(255),"
    " EMACC_HOST varchar(255),"
    " EMACC_USER varchar(255),"
    " EMACC_PASS varchar(255),"
    " EMACC_DELUSED integer default 0)",
    "create index if not exists EMAIL_ACCOUNTS_USERID on EMAIL_ACCOUNTS (EMACC_USERID)",
    // AUTOINCREMENT: a mail id handed to the host is never given to
    // another mail.
    "create table if not exists EMAILS ("
    " EML_ID integer primary key autoincrement,"
    " EML_UIDL varchar(255),"
    " EML_MESSID varchar(100),"
    " EML_HEADER blob,"
    " EML_ACCOUNTID integer,"
    " EML_DOCINSERTED integer not null default 0,"
    " EML_DELETED integer not null default 0,"
    " EML_SUBJECT text,"
    " EML_FROMMAIL varchar(255),"
    " EML_FROMNAME varchar(255),"
    " EML_TO varchar(100),"
    " EML_DATE text,"
    " EML_SEEN integer not null default 0)",
    // One index serves the list (by account), the check (an account's
    // UIDLs, which it covers), the deletion (account and UIDL) and, being
    // unique, keeps a mail stored once per account however many checks
    // run at once; every further index would cost each stored mail
    // another page write. A database made before it was unique is
    // brought up to date by UpgradeMailKey.
    "create unique index if not exists EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, EML_UIDL)",
    "create table if not exists DOCUMENTS ("
    " doc_id integer primary key,"
    " doc_idtxt varchar(255))",
    "create table if not exists MAIL_TRACES ("
    " TR_ID integer primary key autoincrement,"
    " doc_id integer,"
    " tomail varchar(255),"
    " acc_id integer,"
    " tr_type integer,"
    " res_pers integer,"
    " M_BLOB blob,"
    " TR_TIME text not null default (datetime('now', 'localtime')))",
};

}  // namespace

void TSqliteDatabase::Init() {
  const bool own = sqlite3_get_autocommit(db_) != 0;
  try {
    if (own) RunInternal("BEGIN IMMEDIATE", "Init");
    // Not cached: each runs once.
    auto runSchema = [this](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) FailSqlite("Init");
      const int rc = sqlite3_step(statement);
      sqlite3_finalize(statement);
      if (rc != SQLITE_DONE) FailSqlite("Init");
    };
    for (const char* sql : kSchema) runSchema(sql);
    for (const char* sql : hostdb::kOptionTables) runSchema(sql);
    UpgradeMailKey();
    if (own) RunInternal("COMMIT", "Init");
  } catch (...) {
    if (own && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void TSqliteDatabase::UpgradeMailKey() {
  duplicateMails_ = 0;
  bool unique = true;
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "select \"unique\" from pragma_index_list('EMAILS') "
                           "where name = 'EMAILS_ACCOUNT_UIDL'",
                           -1, &statement, nullptr) != SQLITE_OK)
      FailSqlite("Init");
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) unique = sqlite3_column_int(statement, 0) != 0;
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) FailSqlite("Init");
  }
  if (unique) return;
  // Rows are never deleted here: a mail stored twice stays as it is, with
  // the index it has. Until the key is unique, two checks of one account at
  // once may store a mail twice more.
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "select coalesce(sum(n - 1), 0) from (select count(*) as n "
                           "from EMAILS group by EML_ACCOUNTID, EML_UIDL having n > 1 and "
                           "EML_ACCOUNTID is not null and EML_UIDL is not null)",
                           -1, &statement, nullptr) != SQLITE_OK)
      FailSqlite("Init");
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) duplicateMails_ = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW) FailSqlite("Init");
  }
  if (duplicateMails_ > 0) return;
  for (const char* sql : {"drop index EMAILS_ACCOUNT_UIDL",
                          "create unique index EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, "
                          "EML_UIDL)"}) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) FailSqlite("Init");
  }
}

int TSqliteDatabase::AddAccount(const TAccount& account) {
  const std::string sql = kInsertAccount;
  auto params = SQLParams(sql);
  SetAccount(*params, account);
  if (!ExecSQLWithParams("AddAccount", sql, *params)) throw std::runtime_error(LastError);
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

int TSqliteDatabase::AddDocument(const std::string& idText) {
  const std::string sql = "insert into DOCUMENTS (doc_idtxt) values (:idText)";
  auto params = SQLParams(sql);
  params->ParamByName("idText").SetString(idText);
  if (!ExecSQLWithParams("AddDocument", sql, *params)) throw std::runtime_error(LastError);
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

TDataSet& TSqliteDatabase::OpenQuery(const std::string& name, const std::string& sql, int, int) {
  const std::string context = "OpenQuery " + Quoted(name);
  TResult result;
  try {
    const TPrepared& prepared = Prepare(sql, context);
    sqlite3_stmt* statement = prepared.statement;
    TUse use(statement);
    Bind(prepared, nullptr, context);

    int rc = sqlite3_step(statement);
    sqliterows::AddColumns(result, statement);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) sqliterows::AddRow(result, statement);
    if (rc != SQLITE_DONE) FailSqlite(context);
  } catch (const TResultLimit& e) {
    LastError = context + ": " + e.what();
    throw std::runtime_error(LastError);
  } catch (const std::bad_alloc&) {
    LastError = context + ": out of memory";
    throw std::runtime_error(LastError);
  }

  return dataSets_.Store(name, std::move(result));
}

void TSqliteDatabase::StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) {
  const std::string context = "StreamQuery " + Quoted(name);
  // One row at a time in one dataset, whose memory the next row reuses.
  hostdb::TResultDataSet row(name, &LastError);
  const TPrepared& prepared = Prepare(sql, context);
  sqlite3_stmt* statement = prepared.statement;
  TUse use(statement);
  Bind(prepared, nullptr, context);
  int rc = sqlite3_step(statement);
  TResult columns;
  sqliterows::AddColumns(columns, statement);
  row.Replace(std::move(columns));
  for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
    try {
      row.Result().ClearRows();
      sqliterows::AddRow(row.Result(), statement);
    } catch (const TResultLimit& e) {
      LastError = context + ": " + e.what();
      throw std::runtime_error(LastError);
    }
    row.First();
    sink.Row(row);
  }
  if (rc != SQLITE_DONE) FailSqlite(context);
}

bool TSqliteDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  return Execute("ExecSQL " + Quoted(name), sql, nullptr);
}

bool TSqliteDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                        TParams& params) {
  const std::string context = "ExecSQLWithParams " + Quoted(name);
  const TValueParams* own = hostdb::OwnParams(params, context, LastError);
  if (!own) return false;
  return Execute(context, sql, own);
}

bool TSqliteDatabase::Execute(const std::string& context, const std::string& sql,
                              const TValueParams* params) {
  return Attempt(context, [&] {
    const TPrepared& prepared = Prepare(sql, context);
    TUse use(prepared.statement);
    Bind(prepared, params, context);
    Step(prepared.statement, context);
  });
}

namespace {
const char* const kTraceProc = "PUTMAILTRACE";
}

TParams& TSqliteDatabase::ProcParams(const std::string& procName) {
  if (!EqualNoCase(procName, kTraceProc)) {
    LastError = "ProcParams: unknown procedure " + Quoted(procName);
    throw std::runtime_error(LastError);
  }
  if (!traceParams_)
    traceParams_ = std::make_unique<TValueParams>(
        std::vector<std::string>{"doc_id", "tomail", "acc_id", "tr_type", "res_pers", "M_BLOB"},
        errorSink_);
  traceParams_->ClearValues();
  return *traceParams_;
}

bool TSqliteDatabase::ExecProc(const std::string& procName, TParams& params) {
  const std::string context = "ExecProc " + Quoted(procName);
  if (!EqualNoCase(procName, kTraceProc)) {
    LastError = context + ": unknown procedure";
    return false;
  }
  const TValueParams* own = hostdb::OwnParams(params, context, LastError);
  if (!own) return false;
  return Execute(context,
                 "insert into MAIL_TRACES (doc_id, tomail, acc_id, tr_type, res_pers, M_BLOB) "
                 "values (:doc_id, :tomail, :acc_id, :tr_type, :res_pers, :M_BLOB)",
                 own);
}

std::unique_ptr<TParams> TSqliteDatabase::SQLParams(const std::string& sql) {
  if (const std::vector<std::string>* names = parameterNames_.Find(sql))
    return std::make_unique<TValueParams>(*names, errorSink_);
  std::vector<std::string> names = PlaceholderNames(sql);
  auto params = std::make_unique<TValueParams>(names, errorSink_);
  parameterNames_.Add(sql, std::move(names));
  return params;
}

std::string TSqliteDatabase::SavepointName() const {
  return "kelvor_" + std::to_string(savepoints_);
}

int TSqliteDatabase::OpenTransactions() const {
  return sqlite3_get_autocommit(db_) ? 0 : 1 + savepoints_;
}

bool TSqliteDatabase::StartTransaction() {
  // SQLite ends a transaction by itself on some errors (a full disk, a
  // corrupt page); the savepoints opened in it went with it.
  if (sqlite3_get_autocommit(db_)) savepoints_ = 0;
  return failedStarts_.Start(OpenTransactions(), [this] {
    if (sqlite3_get_autocommit(db_)) {
      RunInternal("BEGIN IMMEDIATE", "StartTransaction");
      return;
    }
    // Inside the host's own transaction (begun here or by the host's own
    // statement): a nested one, so that ending it leaves the host's work
    // as it is.
    ++savepoints_;
    try {
      RunInternal("SAVEPOINT " + SavepointName(), "StartTransaction");
    } catch (...) {
      --savepoints_;
      throw;
    }
  });
}

void TSqliteDatabase::Commit(bool) {
  if (failedStarts_.TakeEnd(OpenTransactions())) return;
  if (sqlite3_get_autocommit(db_)) {
    savepoints_ = 0;
    return;
  }
  if (savepoints_ > 0) {
    RunInternal("RELEASE SAVEPOINT " + SavepointName(), "Commit");
    --savepoints_;
    return;
  }
  RunInternal("COMMIT", "Commit");
}

void TSqliteDatabase::Rollback(bool) {
  if (failedStarts_.TakeEnd(OpenTransactions())) return;
  if (sqlite3_get_autocommit(db_)) {
    savepoints_ = 0;
    return;
  }
  try {
    if (savepoints_ > 0) {
      const std::string name = SavepointName();
      --savepoints_;
      // ROLLBACK TO undoes the nested work but keeps the savepoint open;
      // RELEASE then ends it.
      RunInternal("ROLLBACK TO SAVEPOINT " + name, "Rollback");
      RunInternal("RELEASE SAVEPOINT " + name, "Rollback");
      return;
    }
    RunInternal("ROLLBACK", "Rollback");
  } catch (const std::exception&) {
    // LastError holds it; an error path must not be broken by a second throw.
  }
}

bool TSqliteDatabase::TryLockAccount(int accountId) {
  if (!accountLocks_) {
    const char* file = sqlite3_db_filename(db_, "main");
    accountLocks_ = std::make_unique<hostdb::TAccountLockFiles>(file ? file : "");
  }
  return accountLocks_->TryLock(accountId);
}

void TSqliteDatabase::UnlockAccount(int accountId) {
  if (accountLocks_) accountLocks_->Unlock(accountId);
}

}  // namespace kelvor
