// The manager's THostPipeline: transactions queued in libpq's pipeline mode.
//
// A queued transaction is the execution of its statement (after its
// preparation, where the statement is new) and a sync point. Without a
// BEGIN the server runs the messages up to a sync point as one transaction
// and commits it there; after an error it skips them up to that point and
// rolls back, and the next transaction begins clean. The pipeline's sync
// result is the commit returning.

#include <stdexcept>

#include "PgConnection.h"
#include "PostgresDatabase.h"

namespace kelvor {

using hostdb::Quoted;
using hostdb::TValueParams;
using pghost::FirstLine;
using pghost::ResultMessage;

namespace {

// Each one costs the server a few bytes of reply it holds until read, and
// the client a queue entry; 64 covers a round trip of a LAN many times over.
constexpr size_t kPipelineDepth = 64;
constexpr const char* kUniqueViolation = "23505";

}  // namespace

int TPostgresDatabase::PipelineDepth() {
  return !queued_.empty() || !InTransaction() ? static_cast<int>(kPipelineDepth) : 0;
}

bool TPostgresDatabase::QueueTransaction(const std::string& name, const std::string& sql,
                                         TParams& params) {
  // The statement's failures read as those of ExecSQLWithParams do.
  const std::string context = "ExecSQLWithParams " + Quoted(name);
  const TValueParams* own = hostdb::OwnParams(params, context, LastError);
  if (!own) return false;
  try {
    if (sql.find('\0') != std::string::npos)
      Fail(context, "the statement text holds a NUL character");
    if (queued_.empty())
      StartPipeline(context);
    else if (pipelineBroken_)
      Fail(context, "a transaction queued before could not be sent");
    else if (queued_.size() >= kPipelineDepth)
      Fail(context, "more than " + std::to_string(kPipelineDepth) + " transactions queued");
    TQueued item{context, "", connection_};
    SendQueued(context, name + '\n' + sql, *own, sql, item);
    queued_.push_back(std::move(item));
    return true;
  } catch (const std::bad_alloc&) {
    LastError = context + ": out of memory";
  } catch (const std::exception&) {
    // LastError was set where it failed
  }
  if (queued_.empty()) EndPipeline();
  return false;
}

void TPostgresDatabase::StartPipeline(const std::string& context) {
  // Queued, a statement would end the transaction open around it.
  if (InTransaction()) Fail(context, "a transaction is open, which queued ones would end");
  EnsureConnection(context);
  DeallocateEvicted();
  if (PQenterPipelineMode(conn_) != 1) Fail(context, FirstLine(PQerrorMessage(conn_)));
  pipelineBroken_ = false;
}

void TPostgresDatabase::SendQueued(const std::string& context, const std::string& key,
                                   const TValueParams& params, const std::string& sql,
                                   TQueued& item) {
  TPlan plan = Plan(key, [&sql] { return SqlText(sql); });
  const TPrepared& prepared = plan.Prepared();
  const TValues values = Bind(context, prepared.names, &params);
  const int count = static_cast<int>(prepared.names.size());
  // Until its sync point is out, what was sent of it belongs to no one.
  pipelineBroken_ = true;
  if (plan.fresh &&
      !PQsendPrepare(conn_, prepared.statement.c_str(), plan.text.c_str(), count, nullptr))
    Fail(context, FirstLine(PQerrorMessage(conn_)));
  if (!PQsendQueryPrepared(conn_, prepared.statement.c_str(), count, values.values.data(),
                           values.lengths.data(), values.formats.data(), 0) ||
      PQpipelineSync(conn_) != 1)
    Fail(context, FirstLine(PQerrorMessage(conn_)));
  pipelineBroken_ = false;
  if (plan.fresh) {
    // The transactions queued after this one use it too; it is forgotten
    // again when the server refuses it.
    item.preparedKey = key;
    Keep(key, std::move(*plan.fresh));
  }
}

THostPipeline::TOutcome TPostgresDatabase::CollectTransaction() {
  if (!ended_.empty()) {
    const TEnded ended = std::move(ended_.front());
    ended_.pop_front();
    LastError = ended.error;
    return ended.outcome;
  }
  if (queued_.empty()) {
    LastError = "CollectTransaction: no transaction is queued";
    return TOutcome::Failed;
  }
  return ReadOldest();
}

THostPipeline::TOutcome TPostgresDatabase::ReadOldest() {
  const TQueued item = std::move(queued_.front());
  queued_.pop_front();
  TOutcome outcome = TOutcome::Failed;
  try {
    outcome = ReadQueued(item);
  } catch (const std::bad_alloc&) {
    // The results read no longer match the queue: the rest fail unread.
    ForgetConnectionState();
    LastError = item.context + ": out of memory";
  }
  if (queued_.empty()) EndPipeline();
  return outcome;
}

THostPipeline::TOutcome TPostgresDatabase::ReadQueued(const TQueued& item) {
  if (item.connection != connection_) {
    LastError = item.context +
                ": the connection to the database was lost: the transaction was not committed";
    return TOutcome::Failed;
  }
  std::string error, state;
  bool prepareFailed = false;
  const int commands = item.preparedKey.empty() ? 1 : 2;
  for (int c = 0; c < commands && PQstatus(conn_) == CONNECTION_OK; ++c) {
    const TPgResult result = NextCommandResult();
    const ExecStatusType status = StatusOf(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_PIPELINE_ABORTED)
      continue;
    if (c + 1 < commands) prepareFailed = true;
    if (error.empty()) {
      error = item.context + ": " + ResultMessage(result.get(), conn_);
      if (const char* code = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr)
        state = code;
    }
  }
  // The sync point; a failure of the commit itself comes before it.
  bool synced = false;
  for (int i = 0; i < 3 && !synced && PQstatus(conn_) == CONNECTION_OK; ++i) {
    TPgResult result(PQgetResult(conn_));
    if (!result) continue;
    if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC)
      synced = true;
    else if (error.empty())
      error = "Commit: " + ResultMessage(result.get(), conn_);
  }
  const bool committed = synced && error.empty();
  if (prepareFailed && item.connection == connection_) cache_.Erase(item.preparedKey);
  if (!committed && error.empty()) error = item.context + ": " + ResultMessage(nullptr, conn_);
  if (PQstatus(conn_) != CONNECTION_OK) ForgetConnectionState();  // the rest fail unread
  if (committed) return TOutcome::Committed;
  LastError = error;
  return state == kUniqueViolation ? TOutcome::DuplicateKey : TOutcome::Failed;
}

void TPostgresDatabase::AwaitQueued() {
  const std::string error = LastError;
  while (!queued_.empty()) {
    const TOutcome outcome = ReadOldest();
    ended_.push_back({outcome, outcome == TOutcome::Committed ? std::string() : LastError});
  }
  LastError = error;
}

void TPostgresDatabase::EndPipeline() {
  if (pipelineBroken_ && PQstatus(conn_) == CONNECTION_OK && PQpipelineSync(conn_) == 1) {
    // What went out of the last one ends at a sync point of its own.
    for (int i = 0; i < 8; ++i) {
      TPgResult result(PQgetResult(conn_));
      if (result && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) break;
    }
  }
  pipelineBroken_ = false;
  if (PQexitPipelineMode(conn_) == 1 || PQstatus(conn_) != CONNECTION_OK) return;
  // Results left unread: the connection's replies no longer match its
  // requests, so it is not used again (no transaction is open in it).
  ForgetConnectionState();
  PQreset(conn_);
  sessionSetUp_ = false;
}

}  // namespace kelvor
