#include "PostgresDatabase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "OptionTables.h"
#include "PgConnection.h"
#include "PgPlaceholders.h"
#include "PgValues.h"

namespace kelvor {

using hostdb::EqualNoCase;
using hostdb::FromDbText;
using hostdb::Quoted;
using hostdb::TValueParam;
using hostdb::TValueParams;
using pghost::FirstLine;
using pghost::NulsToU0080;
using pghost::QuoteIdentifier;
using pghost::ResultMessage;

namespace {

constexpr size_t kCacheCapacity = 64;

}  // namespace

// One message of a round trip: an internal statement without parameters,
// or the preparation or execution of a caller's statement.
struct TPostgresDatabase::TStep {
  enum class TKind { Internal, Prepare, Execute } kind;
  std::string context;                      // whose failure it is
  std::string text;                         // Internal, Prepare: the SQL as UTF-8
  std::string statement;                    // Prepare, Execute
  const std::vector<Oid>* types = nullptr;  // Prepare; null: the server infers them
  int parameters = 0;                       // Prepare, Execute
  const TValues* values = nullptr;          // Execute
  const TRows* rows = nullptr;              // Execute: its rows as they come
  bool done = false;                        // set by Run when it succeeded

  static TStep Internal(std::string context, std::string sql) {
    TStep step{TKind::Internal, std::move(context), std::move(sql), ""};
    return step;
  }
};

// What one round trip sent and what came back.
struct TPostgresDatabase::TRoundTrip {
  TStep begin = TStep::Internal("StartTransaction", "BEGIN");  // a pending one
  std::vector<TStep*> sent;
  std::string error;              // the first failure
  TPgResult last;                 // of the last step
  bool lost = false;              // the connection, on the way
  bool mayCancel = false;         // nothing of a transaction of the caller's was sent
  std::exception_ptr rowsFailed;  // what a step's row reader threw
};

// ---- connection ----------------------------------------------------------

bool TPostgresDatabase::IsUri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

TPostgresDatabase::TPostgresDatabase(const std::string& uri)
    : cache_(kCacheCapacity),
      dataSets_(&LastError),
      errorSink_(std::make_shared<std::string*>(&LastError)) {
  conn_ = pghost::Connect(uri);
  // A notice (an init that finds its tables there) is no failure, and
  // libpq would print it on standard error behind the host's back.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  try {
    pghost::SetUpSession(conn_);
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

TPostgresDatabase::~TPostgresDatabase() {
  *errorSink_ = nullptr;
  // Closing the connection ends an open transaction without committing it.
  if (conn_) PQfinish(conn_);
}

void TPostgresDatabase::Fail(const std::string& context, const std::string& message) {
  LastError = context + ": " + message;
  throw std::runtime_error(LastError);
}

bool TPostgresDatabase::InTransaction() const {
  return pendingBegin_ || savepoints_ > 0 || lostLevels_ > 0 ||
         (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE);
}

// A lost connection takes its transaction and prepared statements along.
void TPostgresDatabase::ForgetConnectionState() {
  ++connection_;
  pendingBegin_ = false;
  savepoints_ = 0;
  evicted_.clear();
  cache_.Clear([](TPrepared&) {});
}

void TPostgresDatabase::DeallocateEvicted() {
  // Only outside a transaction, where nothing can make it fail.
  if (evicted_.empty() || InTransaction()) return;
  std::string sql;
  for (const auto& statement : evicted_) sql += "DEALLOCATE " + statement + ";";
  evicted_.clear();
  PQclear(PQexec(conn_, sql.c_str()));
}

// ---- round trips ---------------------------------------------------------

void TPostgresDatabase::EnsureConnection(const std::string& context) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Outside a transaction nothing is lost by connecting again; inside one
    // the statements after the loss would run without it, so every call
    // fails until the caller has ended it.
    if (lostLevels_ > 0)
      Fail(context, "the connection to the database was lost during the transaction");
    ForgetConnectionState();
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
      Fail(context, "the connection to the database was lost: " + FirstLine(PQerrorMessage(conn_)));
    sessionSetUp_ = false;
  }
  if (sessionSetUp_) return;
  try {
    pghost::SetUpSession(conn_);
  } catch (const std::runtime_error& e) {
    Fail(context, e.what());  // and again at the next call
  }
  sessionSetUp_ = true;
}

TPostgresDatabase::TPgResult TPostgresDatabase::Run(std::vector<TStep>& steps) {
  const std::string& context = steps.back().context;
  if (!queued_.empty()) AwaitQueued();
  EnsureConnection(context);
  DeallocateEvicted();
  const bool wasInTransaction = InTransaction();
  const int levels = savepoints_ + 1;

  TRoundTrip trip;
  trip.mayCancel = !wasInTransaction;
  if (PQenterPipelineMode(conn_) != 1) Fail(context, FirstLine(PQerrorMessage(conn_)));
  Send(steps, trip);
  Read(steps.back(), trip);
  PQexitPipelineMode(conn_);
  if (trip.lost || PQstatus(conn_) != CONNECTION_OK) {
    ForgetConnectionState();
    lostLevels_ = wasInTransaction ? levels : 0;
  }

  if (trip.rowsFailed) std::rethrow_exception(trip.rowsFailed);
  if (!trip.error.empty()) {
    LastError = trip.error;
    throw std::runtime_error(LastError);
  }
  return std::move(trip.last);
}

bool TPostgresDatabase::Send(const TStep& step) {
  switch (step.kind) {
    case TStep::TKind::Internal:
      return PQsendQueryParams(conn_, step.text.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                               0) != 0;
    case TStep::TKind::Prepare:
      return PQsendPrepare(conn_, step.statement.c_str(), step.text.c_str(), step.parameters,
                           step.types ? step.types->data() : nullptr) != 0;
    case TStep::TKind::Execute:
      return PQsendQueryPrepared(conn_, step.statement.c_str(), step.parameters,
                                 step.values->values.data(), step.values->lengths.data(),
                                 step.values->formats.data(), 0) != 0;
  }
  return false;
}

void TPostgresDatabase::Send(std::vector<TStep>& steps, TRoundTrip& trip) {
  auto send = [&](TStep& step) {
    if (Send(step))
      trip.sent.push_back(&step);
    else
      trip.error = step.context + ": " + FirstLine(PQerrorMessage(conn_));
  };
  if (pendingBegin_) {
    pendingBegin_ = false;
    send(trip.begin);
  }
  for (size_t i = 0; i < steps.size() && trip.error.empty(); ++i) send(steps[i]);
  if (!trip.sent.empty() && PQpipelineSync(conn_) != 1 && trip.error.empty())
    trip.error = steps.back().context + ": " + FirstLine(PQerrorMessage(conn_));
}

void TPostgresDatabase::Read(const TStep& last, TRoundTrip& trip) {
  // Every result is read, so that the connection is ready for the next
  // call whatever failed; the first failure is the one reported.
  for (TStep* step : trip.sent) {
    TPgResult result =
        step->rows ? ReadRows(*step->rows, trip.mayCancel, trip.rowsFailed) : NextCommandResult();
    const ExecStatusType status = StatusOf(result);
    if (status == PGRES_PIPELINE_ABORTED) continue;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      step->done = true;
      if (step == &last) trip.last = std::move(result);
    } else if (trip.error.empty()) {
      trip.error = step->context + ": " +
                   (status == PGRES_EMPTY_QUERY ? std::string("the statement text is empty")
                                                : ResultMessage(result.get(), conn_));
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      trip.lost = true;
      return;
    }
  }
  if (trip.sent.empty()) return;
  PGresult* sync = PQgetResult(conn_);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC && trip.error.empty())
    trip.error = last.context + ": " + ResultMessage(sync, conn_);
  PQclear(sync);
}

TPostgresDatabase::TPgResult TPostgresDatabase::NextCommandResult() {
  TPgResult result;
  while (PGresult* next = PQgetResult(conn_)) {
    if (!result)
      result.reset(next);
    else
      PQclear(next);
  }
  return result;
}

ExecStatusType TPostgresDatabase::StatusOf(const TPgResult& result) {
  return result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
}

TPostgresDatabase::TValues TPostgresDatabase::Bind(const std::string& context,
                                                   const std::vector<std::string>& names,
                                                   const TValueParams* params) {
  TValues bound;
  bound.texts.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const TValueParam* param = params ? params->Find(names[i]) : nullptr;
    if (!param) Fail(context, "no value for the placeholder :" + names[i]);
    const char* value = nullptr;
    int length = 0, format = 0;
    switch (param->Kind()) {
      case TValueParam::TKind::Integer:
        bound.texts[i] = std::to_string(param->Integer());
        break;
      case TValueParam::TKind::Text:
        if (param->Bytes().find('\0') != std::string::npos) {
          bound.texts[i] = NulsToU0080(param->Bytes());
        } else {
          value = param->Bytes().c_str();
        }
        break;
      case TValueParam::TKind::Blob:
        value = param->Bytes().data();
        length = static_cast<int>(param->Bytes().size());
        format = 1;
        break;
      case TValueParam::TKind::Unset:
        break;
    }
    bound.values.push_back(value);
    bound.lengths.push_back(length);
    bound.formats.push_back(format);
  }
  // Integers and texts with NULs point into texts, which no longer moves.
  for (size_t i = 0; i < names.size(); ++i)
    if (!bound.texts[i].empty()) bound.values[i] = bound.texts[i].c_str();
  return bound;
}

TPostgresDatabase::TPgResult TPostgresDatabase::RunStatement(const std::string& context,
                                                             const std::string& name,
                                                             const std::string& sql,
                                                             const TValueParams* params,
                                                             const TRows* rows) {
  // libpq takes the text as a C string: a NUL would cut it silently.
  if (sql.find('\0') != std::string::npos)
    Fail(context, "the statement text holds a NUL character");
  return Execute(
      context, name + '\n' + sql, params, [&sql] { return SqlText(sql); }, rows);
}

TPostgresDatabase::TStatementText TPostgresDatabase::SqlText(const std::string& sql) {
  pghost::TNumberedText numbered = pghost::NumberPlaceholders(sql);
  return {hostdb::ToDbText(numbered.text), std::move(numbered.names), {}};
}

TPostgresDatabase::TPlan TPostgresDatabase::Plan(const std::string& key,
                                                 const std::function<TStatementText()>& text) {
  TPlan plan;
  plan.cached = cache_.Find(key);
  if (plan.cached) return plan;
  TStatementText made = text();
  plan.fresh = TPrepared{"kelvor_" + std::to_string(++nextStatement_), std::move(made.names),
                         std::move(made.types)};
  plan.text = std::move(made.text);
  return plan;
}

TPostgresDatabase::TPgResult TPostgresDatabase::Execute(const std::string& context,
                                                        const std::string& key,
                                                        const TValueParams* params,
                                                        const std::function<TStatementText()>& text,
                                                        const TRows* rows) {
  // A statement of a connection that is gone is no longer the server's.
  EnsureConnection(context);
  TPlan plan = Plan(key, text);
  std::vector<TStep> steps;
  if (plan.fresh) steps.push_back(PrepareStep(context, *plan.fresh, plan.text));
  const TValues values = Bind(context, plan.Prepared().names, params);
  steps.push_back(ExecuteStep(context, plan.Prepared(), values));
  steps.back().rows = rows;
  const int connection = connection_;
  try {
    TPgResult result = Run(steps);
    if (plan.fresh) Keep(key, std::move(*plan.fresh));
    return result;
  } catch (...) {
    // A statement the server prepared is kept even when its execution
    // failed; not when the connection it was prepared in was lost.
    if (plan.fresh && steps.front().done && connection_ == connection)
      Keep(key, std::move(*plan.fresh));
    throw;
  }
}

TPostgresDatabase::TStep TPostgresDatabase::PrepareStep(const std::string& context,
                                                        const TPrepared& prepared,
                                                        const std::string& text) {
  TStep prepare{TStep::TKind::Prepare, context, text, prepared.statement};
  prepare.parameters = static_cast<int>(prepared.names.size());
  if (!prepared.types.empty()) prepare.types = &prepared.types;
  return prepare;
}

TPostgresDatabase::TStep TPostgresDatabase::ExecuteStep(const std::string& context,
                                                        const TPrepared& prepared,
                                                        const TValues& values) {
  TStep execute{TStep::TKind::Execute, context, "", prepared.statement};
  execute.parameters = static_cast<int>(prepared.names.size());
  execute.values = &values;
  return execute;
}

void TPostgresDatabase::Keep(const std::string& key, TPrepared prepared) {
  if (auto evicted = cache_.Add(key, std::move(prepared))) evicted_.push_back(evicted->statement);
}

TPostgresDatabase::TPgResult TPostgresDatabase::RunInternal(const std::string& context,
                                                            const std::string& sql) {
  std::vector<TStep> steps;
  steps.push_back(TStep::Internal(context, sql));
  return Run(steps);
}

// ---- schema --------------------------------------------------------------

namespace {

// The tables, indexes and the procedure Init creates where missing, in order.
const char* const kSchema[] = {
    // Several workstations may run init at once; DDL of the same table
    // from two sessions would fail in one of them.
    "select pg_advisory_xact_lock(7390112)",
    "create table if not exists EMAIL_ACCOUNTS ("
    " EMACC_ID integer generated by default as identity primary key,"
    " EMACC_USERID integer,"
    " EMACC_MAIL text,"
    " EMACC_HOST text,"
    " EMACC_USER text,"
    " EMACC_PASS text,"
    " EMACC_DELUSED integer default 0)",
    "create index if not exists EMAIL_ACCOUNTS_USERID on EMAIL_ACCOUNTS (EMACC_USERID)",
    "create table if not exists EMAILS ("
    " EML_ID integer generated by default as identity primary key,"
    " EML_UIDL text,"
    " EML_MESSID text,"
    " EML_HEADER bytea,"
    " EML_ACCOUNTID integer,"
    " EML_DOCINSERTED integer not null default 0,"
    " EML_DELETED integer not null default 0,"
    " EML_SUBJECT text,"
    " EML_FROMMAIL text,"
    " EML_FROMNAME text,"
    " EML_TO text,"
    " EML_DATE timestamp,"
    " EML_SEEN integer not null default 0)",
    // A mail is stored once per account, however many checks run at once;
    // the key also serves the list, the check and the deletion. A table of
    // the host's that already holds a mail twice keeps its rows: the index
    // is then not unique, and becomes so at the first init after the twins
    // are gone (meanwhile two checks of one account at once may store a
    // mail twice more).
    "do $key$ declare"
    " keyed boolean := (select i.indisunique from pg_index i"
    "  join pg_class c on c.oid = i.indexrelid where c.relname = 'emails_account_uidl'"
    "  and c.relnamespace = (select oid from pg_namespace where nspname = current_schema()));"
    " twins boolean;"
    " begin"
    " if keyed then return; end if;"
    " twins := exists (select 1 from EMAILS where EML_ACCOUNTID is not null"
    "  and EML_UIDL is not null group by EML_ACCOUNTID, EML_UIDL having count(*) > 1);"
    " if twins then"
    "  create index if not exists EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, EML_UIDL);"
    "  return;"
    " end if;"
    " drop index if exists EMAILS_ACCOUNT_UIDL;"
    " create unique index EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, EML_UIDL);"
    " end $key$",
    "create table if not exists DOCUMENTS ("
    " doc_id integer generated by default as identity primary key,"
    " doc_idtxt text)",
    "create table if not exists MAIL_TRACES ("
    " TR_ID integer generated by default as identity primary key,"
    " doc_id integer,"
    " tomail text,"
    " acc_id integer,"
    " tr_type integer,"
    " res_pers integer,"
    " M_BLOB bytea,"
    " TR_TIME timestamp(0) not null default localtimestamp(0))",
    // The procedure belongs to the host: one that exists is left as it is.
    "do $init$ begin"
    " if not exists (select 1 from pg_proc where proname = 'putmailtrace' and prokind = 'p'"
    "   and pronamespace = (select oid from pg_namespace where nspname = current_schema())) then"
    "  create procedure putmailtrace(doc_id integer, tomail text, acc_id integer,"
    "   tr_type integer, res_pers integer, m_blob bytea) language sql as $body$"
    "   insert into MAIL_TRACES (doc_id, tomail, acc_id, tr_type, res_pers, M_BLOB)"
    "   values ($1, $2, $3, $4, $5, $6) $body$;"
    " end if;"
    " end $init$",
};

// How many rows repeat a mail of one account while the mail key is not
// unique; 0 once it is.
constexpr const char* kDuplicateMails =
    "select case when i.indisunique then 0 else (select coalesce(sum(n - 1), 0) from"
    " (select count(*) as n from EMAILS where EML_ACCOUNTID is not null and EML_UIDL is not"
    " null group by EML_ACCOUNTID, EML_UIDL having count(*) > 1) t) end from pg_index i"
    " join pg_class c on c.oid = i.indexrelid where c.relname = 'emails_account_uidl'"
    " and c.relnamespace = (select oid from pg_namespace where nspname = current_schema())";

}  // namespace

void TPostgresDatabase::Init() {
  const bool own = !InTransaction();
  try {
    CreateSchema(own);
    TPgResult twins = RunInternal("Init", kDuplicateMails);
    duplicateMails_ = std::atoi(PQgetvalue(twins.get(), 0, 0));
  } catch (...) {
    if (own && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
      PQclear(PQexec(conn_, "ROLLBACK"));
    throw;
  }
}

void TPostgresDatabase::CreateSchema(bool own) {
  std::vector<TStep> steps;
  if (own) {
    steps.push_back(TStep::Internal("Init", "BEGIN"));
    // The administrator's step, run by hand: it may wait for a workstation's
    // transaction and build the key over every stored mail.
    steps.push_back(TStep::Internal("Init", "set local lock_timeout = 0"));
    steps.push_back(TStep::Internal("Init", "set local statement_timeout = 0"));
  }
  for (const char* sql : kSchema) steps.push_back(TStep::Internal("Init", sql));
  for (const char* sql : hostdb::kOptionTables) steps.push_back(TStep::Internal("Init", sql));
  if (own) steps.push_back(TStep::Internal("Init", "COMMIT"));
  TPgResult result = Run(steps);
  if (own && std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0)
    Fail("Init", "the schema was not committed");
}

int TPostgresDatabase::AddAccount(const TAccount& account) {
  const std::string sql = std::string(kInsertAccount) + " returning EMACC_ID";
  auto params = SQLParams(sql);
  SetAccount(*params, account);
  TPgResult result =
      RunStatement("AddAccount", "AddAccount", sql, static_cast<TValueParams*>(params.get()));
  return std::atoi(PQgetvalue(result.get(), 0, 0));
}

int TPostgresDatabase::AddDocument(const std::string& idText) {
  const std::string sql = "insert into DOCUMENTS (doc_idtxt) values (:idText) returning doc_id";
  auto params = SQLParams(sql);
  params->ParamByName("idText").SetString(idText);
  TPgResult result =
      RunStatement("AddDocument", "AddDocument", sql, static_cast<TValueParams*>(params.get()));
  return std::atoi(PQgetvalue(result.get(), 0, 0));
}

// ---- the library's operations --------------------------------------------

bool TPostgresDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  const std::string context = "ExecSQL " + Quoted(name);
  return Attempt(context, [&] { RunStatement(context, name, sql, nullptr); });
}

bool TPostgresDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                          TParams& params) {
  const std::string context = "ExecSQLWithParams " + Quoted(name);
  const TValueParams* own = hostdb::OwnParams(params, context, LastError);
  if (!own) return false;
  return Attempt(context, [&] { RunStatement(context, name, sql, own); });
}

TPostgresDatabase::TProcedure& TPostgresDatabase::Procedure(const std::string& procName,
                                                            const std::string& context) {
  if (auto it = procs_.find(procName); it != procs_.end()) return it->second;
  // The names and types as the server declares them, so that a host's own
  // procedure of that name is called as it is.
  const std::string sql =
      "select p.proname, a.name, p.proargtypes[a.n - 1]::oid from pg_proc p, "
      "unnest(p.proargnames) with ordinality as a(name, n) "
      "where lower(p.proname) = lower(:name) and p.prokind = 'p' and pg_function_is_visible(p.oid) "
      "and (p.proargmodes is null or p.proargmodes[a.n] in ('i', 'b')) "
      "and p.oid = (select min(q.oid) from pg_proc q where lower(q.proname) = lower(:name) "
      "and q.prokind = 'p' and pg_function_is_visible(q.oid)) order by a.n";
  TValueParams lookup({"name"}, nullptr);
  lookup.ParamByName("name").SetString(procName);
  TPgResult result = RunStatement(context, "ProcParams", sql, &lookup);
  const int rows = PQntuples(result.get());
  if (rows == 0) Fail(context, "unknown procedure " + Quoted(procName));
  TProcedure proc;
  proc.call = "CALL " + QuoteIdentifier(PQgetvalue(result.get(), 0, 0)) + "(";
  for (int row = 0; row < rows; ++row) {
    proc.names.push_back(FromDbText(PQgetvalue(result.get(), row, 1)));
    proc.types.push_back(
        static_cast<Oid>(std::strtoul(PQgetvalue(result.get(), row, 2), nullptr, 10)));
    if (row) proc.call += ", ";
    proc.call +=
        QuoteIdentifier(PQgetvalue(result.get(), row, 1)) + " => $" + std::to_string(row + 1);
  }
  proc.call += ")";
  proc.params = std::make_unique<TValueParams>(proc.names, errorSink_);
  return procs_.emplace(procName, std::move(proc)).first->second;
}

TParams& TPostgresDatabase::ProcParams(const std::string& procName) {
  TProcedure& proc = Procedure(procName, "ProcParams");
  proc.params->ClearValues();
  return *proc.params;
}

bool TPostgresDatabase::ExecProc(const std::string& procName, TParams& params) {
  const std::string context = "ExecProc " + Quoted(procName);
  const TValueParams* own = hostdb::OwnParams(params, context, LastError);
  if (!own) return false;
  return Attempt(context, [&] {
    const TProcedure& proc = Procedure(procName, context);
    Execute(context, std::string("\x01") + proc.call, own, [&proc] {
      return TStatementText{proc.call, proc.names, proc.types};
    });
  });
}

std::unique_ptr<TParams> TPostgresDatabase::SQLParams(const std::string& sql) {
  return std::make_unique<TValueParams>(pghost::NumberPlaceholders(sql).names, errorSink_);
}

// ---- transactions --------------------------------------------------------

int TPostgresDatabase::OpenTransactions() const {
  if (lostLevels_ > 0) return lostLevels_;
  const bool outer = pendingBegin_ || (PQstatus(conn_) == CONNECTION_OK &&
                                       PQtransactionStatus(conn_) != PQTRANS_IDLE);
  return outer ? savepoints_ + 1 : savepoints_;
}

bool TPostgresDatabase::StartTransaction() {
  return failedStarts_.Start(OpenTransactions(), [this] {
    if (!InTransaction()) {
      pendingBegin_ = true;
      return;
    }
    RunInternal("StartTransaction", "SAVEPOINT kelvor_" + std::to_string(savepoints_ + 1));
    ++savepoints_;
  });
}

void TPostgresDatabase::Commit(bool) {
  if (failedStarts_.TakeEnd(OpenTransactions())) return;
  if (lostLevels_ > 0) {
    --lostLevels_;
    Fail("Commit", "the connection to the database was lost: the transaction was not committed");
  }
  if (savepoints_ > 0) {
    RunInternal("Commit", "RELEASE SAVEPOINT kelvor_" + std::to_string(savepoints_));
    --savepoints_;
    return;
  }
  if (pendingBegin_) {
    pendingBegin_ = false;  // nothing was sent, so nothing is to commit
    return;
  }
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  TPgResult result = RunInternal("Commit", "COMMIT");
  if (std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0)
    Fail("Commit", "the transaction was rolled back, since a statement in it had failed");
}

void TPostgresDatabase::Rollback(bool) {
  if (failedStarts_.TakeEnd(OpenTransactions())) return;
  if (lostLevels_ > 0) {
    // The server ended that transaction with the connection.
    --lostLevels_;
    return;
  }
  try {
    if (savepoints_ > 0) {
      const std::string name = "kelvor_" + std::to_string(savepoints_--);
      std::vector<TStep> steps;
      steps.push_back(TStep::Internal("Rollback", "ROLLBACK TO SAVEPOINT " + name));
      steps.push_back(TStep::Internal("Rollback", "RELEASE SAVEPOINT " + name));
      Run(steps);
      return;
    }
    if (pendingBegin_) {
      pendingBegin_ = false;
      return;
    }
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    RunInternal("Rollback", "ROLLBACK");
  } catch (const std::exception&) {
    // LastError holds it; an error path must not be broken by a second throw.
  }
}

}  // namespace kelvor
