#pragma once

#include <libpq-fe.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FailedStarts.h"
#include "HostDataSet.h"
#include "HostManager.h"
#include "HostParams.h"
#include "StatementCache.h"

namespace kelvor {

// The host database manager over a PostgreSQL server, for a document
// database that many workstations share.
//
// - The connection speaks UTF8 and the manager converts to and from
//   Windows-1251 as the SQLite host does; a character the database holds
//   that Windows-1251 lacks reads as "?", so a row written by another
//   program never breaks a query. PostgreSQL text cannot hold NUL: a NUL
//   byte is stored as U+0080, which no Windows-1251 byte becomes.
// - ":name" placeholders become "$n"; each statement is prepared once per
//   statement name and text. Values travel as bound parameters only, binary
//   large objects in binary.
// - StartTransaction sends nothing: its BEGIN goes out with the next
//   statement, in one round trip. Inside an open transaction it opens a
//   savepoint, which its Commit or Rollback ends alone.
// - Commit checks the server's answer: after an error PostgreSQL answers a
//   COMMIT with ROLLBACK, which is a failure here.
// - After a failed StartTransaction (a savepoint the server refuses in a
//   transaction a statement has failed) the caller's Rollback or Commit ends
//   nothing: the transaction around it stays the host's to end.
//
// - No wait is without bound (PgConnection.h): a lock another session holds
//   5 s, a statement 30 s, a server that stops answering about 10 s; the
//   URI may set lock_timeout and statement_timeout (in options), keepalives
//   and tcp_user_timeout of its own. LastError then says what was waited
//   for. The schema work of Init waits as long as it takes.
//
// - It offers THostPipeline: each queued transaction is the statement and a
//   sync point of libpq's pipeline mode, where the server commits it, so a
//   failed one fails only itself; up to 64 on their way at once.
// - It offers THostRowStream (PgRowStream.cpp): the statement runs as
//   OpenQuery's does, its rows read in libpq's single-row mode. A sink that
//   gives up has the server cancel the rest outside a transaction, and has
//   it read and dropped inside one, which a cancel would abort.
//
// Failures: as every host manager's (HostManager.h).
//
// Not thread-safe: one thread uses one manager, as the library does.
class TPostgresDatabase : public hostdb::THostManager,
                          public THostPipeline,
                          public THostAccountLock,
                          public THostRowStream {
 public:
  // Whether a --db text names a PostgreSQL database rather than a file.
  static bool IsUri(const std::string& text);

  // Connects with a libpq connection URI (the password from PGPASSWORD or
  // .pgpass). Throws std::runtime_error with one line when it cannot.
  explicit TPostgresDatabase(const std::string& uri);
  ~TPostgresDatabase() override;
  TPostgresDatabase(const TPostgresDatabase&) = delete;
  TPostgresDatabase& operator=(const TPostgresDatabase&) = delete;

  // The tables, the unique key of a mail and PUTMAILTRACE, where missing. A
  // table that holds a mail twice keeps its rows and a key that is not
  // unique; DuplicateMails then says how many rows repeat a mail.
  void Init() override;
  int DuplicateMails() const override { return duplicateMails_; }
  int AddAccount(const TAccount& account) override;
  int AddDocument(const std::string& idText) override;

  PGconn* Handle() const { return conn_; }

  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  bool ExecProc(const std::string& procName, TParams& params) override;
  // The procedure's parameters as the server declares them; the same
  // collection for every call, cleared by each.
  TParams& ProcParams(const std::string& procName) override;
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override;
  bool StartTransaction() override;
  void Commit(bool flag) override;
  void Rollback(bool flag) override;

  int PipelineDepth() override;
  bool QueueTransaction(const std::string& name, const std::string& sql, TParams& params) override;
  TOutcome CollectTransaction() override;

  void StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) override;

  // A session-level advisory lock keyed on the account (PgAccountLock.cpp).
  bool TryLockAccount(int accountId) override;
  void UnlockAccount(int accountId) override;

 private:
  struct TResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  using TPgResult = std::unique_ptr<PGresult, TResultDeleter>;

  struct TPrepared {
    std::string statement;           // the server's name of it
    std::vector<std::string> names;  // of $1..$n
    std::vector<Oid> types;          // empty: the server infers them
  };
  // What a statement is prepared from: the text as UTF-8 with $1..$n.
  struct TStatementText {
    std::string text;
    std::vector<std::string> names;
    std::vector<Oid> types;
  };
  struct TProcedure {
    std::string call;  // CALL text with $1..$n by parameter name
    std::vector<std::string> names;
    std::vector<Oid> types;
    std::unique_ptr<hostdb::TValueParams> params;
  };
  struct TStep;
  // Given each row of a result, by its number in that result.
  using TRows = std::function<void(const PGresult& result, int row)>;
  struct TValues {
    std::vector<std::string> texts;  // integers as text
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
  };
  struct TQueued {
    std::string context;
    std::string preparedKey;  // set where this one prepares the statement
    int connection = 0;       // the one it was sent over
  };

  // Runs the steps, after the BEGIN a StartTransaction left pending, in one
  // round trip; the result of the last one. Throws with LastError set to
  // the context of the step that failed.
  TPgResult Run(std::vector<TStep>& steps);
  struct TRoundTrip;
  // Whether libpq took the step's message.
  bool Send(const TStep& step);
  // The steps, after a pending BEGIN, and the sync point that ends them.
  void Send(std::vector<TStep>& steps, TRoundTrip& trip);
  // The results of what was sent and the sync point's, unless the
  // connection was lost on the way.
  void Read(const TStep& last, TRoundTrip& trip);
  // The first result of the pipeline's next command; it is read to its end.
  TPgResult NextCommandResult();
  // The pipeline's next command read row by row, each row handed to rows;
  // its last result. The first exception of rows goes to failed, and the
  // rest of the result is cancelled where mayCancel, else read and dropped.
  TPgResult ReadRows(const TRows& rows, bool mayCancel, std::exception_ptr& failed);
  // Asks the server to end the statement it runs; a failure is ignored.
  void CancelStatement();
  static ExecStatusType StatusOf(const TPgResult& result);
  // One statement of the caller's, prepared when it is new.
  TPgResult RunStatement(const std::string& context, const std::string& name,
                         const std::string& sql, const hostdb::TValueParams* params,
                         const TRows* rows = nullptr);
  // The one way a prepared statement runs: prepared by key where the cache
  // lacks it (text() says from what), executed with the values, and kept
  // while the connection it was prepared in lasts.
  TPgResult Execute(const std::string& context, const std::string& key,
                    const hostdb::TValueParams* params, const std::function<TStatementText()>& text,
                    const TRows* rows = nullptr);
  // A statement to run: the cache's, or a fresh one to prepare first.
  struct TPlan {
    const TPrepared* cached = nullptr;
    std::optional<TPrepared> fresh;
    std::string text;  // what the fresh one is prepared from
    const TPrepared& Prepared() const { return cached ? *cached : *fresh; }
  };
  TPlan Plan(const std::string& key, const std::function<TStatementText()>& text);
  // A caller's text with :name placeholders, as the server takes it.
  static TStatementText SqlText(const std::string& sql);
  static TStep PrepareStep(const std::string& context, const TPrepared& prepared,
                           const std::string& text);
  static TStep ExecuteStep(const std::string& context, const TPrepared& prepared,
                           const TValues& values);
  void Keep(const std::string& key, TPrepared prepared);
  // Connects again after a loss outside a transaction, and sets the session
  // up where that has not succeeded yet. Throws with LastError set.
  void EnsureConnection(const std::string& context);
  TPgResult RunInternal(const std::string& context, const std::string& sql);
  // Init's tables, indexes and procedure, in a transaction of its own where
  // own, with no bound on how long they wait.
  void CreateSchema(bool own);
  TValues Bind(const std::string& context, const std::vector<std::string>& names,
               const hostdb::TValueParams* params);
  TProcedure& Procedure(const std::string& procName, const std::string& context);
  bool InTransaction() const;
  // The outer transaction and its savepoints, lost ones included.
  int OpenTransactions() const;
  void ForgetConnectionState();
  void DeallocateEvicted();
  [[noreturn]] void Fail(const std::string& context, const std::string& message);

  void StartPipeline(const std::string& context);
  void SendQueued(const std::string& context, const std::string& key,
                  const hostdb::TValueParams& params, const std::string& sql, TQueued& item);
  TOutcome ReadOldest();
  TOutcome ReadQueued(const TQueued& item);
  // Reads the ends of every queued transaction into ended_.
  void AwaitQueued();
  void EndPipeline();

  PGconn* conn_ = nullptr;
  hostdb::TStatementCache<TPrepared> cache_;  // by statement name and text
  std::vector<std::string> evicted_;          // prepared, to be deallocated
  int nextStatement_ = 0;
  int connection_ = 0;  // counts the connections lost
  bool sessionSetUp_ = true;
  hostdb::TDataSets dataSets_;
  std::unordered_map<std::string, TProcedure, hostdb::TNoCaseHash, hostdb::TNoCaseEqual> procs_;
  bool pendingBegin_ = false;
  int savepoints_ = 0;
  // Transaction levels open when the connection was lost that the caller
  // has not ended yet; until then every statement fails.
  int lostLevels_ = 0;
  hostdb::TFailedStarts failedStarts_;
  int duplicateMails_ = 0;
  std::shared_ptr<std::string*> errorSink_;
  std::deque<TQueued> queued_;  // sent, their outcomes not read
  struct TEnded {
    TOutcome outcome;
    std::string error;
  };
  std::deque<TEnded> ended_;     // read, before queued_, not collected
  bool pipelineBroken_ = false;  // a queue's sending failed half-way
};

}  // namespace kelvor
