#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "AccountLockFiles.h"
#include "FailedStarts.h"
#include "HostDataSet.h"
#include "HostManager.h"
#include "HostParams.h"
#include "StatementCache.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor {

// The reference host database manager over one SQLite file.
//
// Storage conventions that reports and administrators' scripts rely on:
// - text is UTF-8 in the file and Windows-1251 on this side of the manager;
//   every byte survives the round trip (0x98, which Windows-1251 leaves
//   unassigned, is stored as U+0098), embedded NUL bytes included;
// - binary large objects are stored as the bytes given, unchanged;
// - date-time parameters are stored as local time text YYYY-MM-DD HH:MM:SS;
// - PUTMAILTRACE appends a row to MAIL_TRACES.
//
// Failures: as every host manager's (HostManager.h).
//
// Values reach SQL only as bound parameters; the manager never builds SQL
// from them. One text holds one statement: a second one after it is refused
// rather than silently skipped.
//
// Not thread-safe: one thread uses one manager, as the library does.
class TSqliteDatabase : public hostdb::THostManager,
                        public THostAccountLock,
                        public THostRowStream {
 public:
  // Opens the file, creating it (readable by its owner only: it holds POP3
  // passwords) when missing. Throws std::runtime_error when it cannot be
  // opened as a database.
  explicit TSqliteDatabase(const std::string& path, TAccess access = TAccess::ReadWrite);
  ~TSqliteDatabase() override;
  TSqliteDatabase(const TSqliteDatabase&) = delete;
  TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;

  // Creates the tables and indexes that are missing; safe to run every time.
  // A database whose (EML_ACCOUNTID, EML_UIDL) index is not unique yet gets
  // the unique one, unless it already holds a mail twice: then it keeps its
  // rows and its index, and DuplicateMails says how many twins there are.
  // Throws on failure.
  void Init() override;
  // Rows beyond the first of one account's UIDL, as the last Init found
  // them where it could not make the key unique; 0 otherwise.
  int DuplicateMails() const override { return duplicateMails_; }

  // Host-side conveniences, outside the library's interface. Throw on
  // failure. They give the new row's key.
  int AddAccount(const TAccount& account) override;
  int AddDocument(const std::string& idText) override;

  sqlite3* Handle() const { return db_; }

  // Runs the query and keeps its whole result in memory under the name; the
  // dataset object of a name is reused, so a reference to it stays valid for
  // the manager's life and shows the latest result of that name. The two
  // integers are ignored. A failure leaves the previous result in place.
  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  // The rows of the query one at a time, none of them kept; the text is
  // prepared and cached as OpenQuery's is.
  void StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) override;
  // Binds every ":name" of the text from the collection, which must come from
  // SQLParams or ProcParams of this manager; a parameter never set is NULL,
  // a placeholder the collection lacks is a failure.
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  // Knows PUTMAILTRACE (names matched without regard to case).
  bool ExecProc(const std::string& procName, TParams& params) override;
  // The same collection for every call with that procedure; each call clears
  // its values. Throws for an unknown procedure.
  TParams& ProcParams(const std::string& procName) override;
  // One parameter per distinct placeholder name (without regard to case),
  // placeholders inside string literals, quoted names and comments excluded.
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override;
  // BEGIN IMMEDIATE, waiting up to 5 s for another writer; inside an open
  // transaction (this manager's or one the host began with its own
  // statement) a savepoint, so that Commit and Rollback end only that
  // nested one and the outer work stays as it is.
  bool StartTransaction() override;
  // End the innermost open transaction. Without an open transaction Commit
  // and Rollback do nothing; after a failed StartTransaction they end what
  // it started, which is nothing, and leave an outer transaction open.
  void Commit(bool flag) override;
  void Rollback(bool flag) override;

  // A lock file beside the database per account (AccountLockFiles.h).
  bool TryLockAccount(int accountId) override;
  void UnlockAccount(int accountId) override;

 private:
  class TUse;
  // A cached statement and its placeholders by index as the caller writes
  // them (Windows-1251, with their ":"; "?" for a nameless one), read once
  // when it is prepared rather than for every execution.
  struct TPrepared {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> placeholders;
  };

  const TPrepared& Prepare(const std::string& sql, const std::string& context);
  void Step(sqlite3_stmt* statement, const std::string& context);
  void Bind(const TPrepared& prepared, const hostdb::TValueParams* params,
            const std::string& context);
  [[noreturn]] void FailSqlite(const std::string& context);
  void RunInternal(const std::string& sql, const std::string& context);
  void UpgradeMailKey();
  std::string SavepointName() const;
  // The outer transaction and the savepoints in it.
  int OpenTransactions() const;
  // One statement with its parameters (or none); false with LastError set.
  bool Execute(const std::string& context, const std::string& sql,
               const hostdb::TValueParams* params);

  sqlite3* db_ = nullptr;
  // By the caller's Windows-1251 text.
  hostdb::TStatementCache<TPrepared> cache_;
  // What SQLParams found in a text, by the text: a caller asks for the
  // parameters of the same statement once for every mail it stores.
  hostdb::TStatementCache<std::vector<std::string>> parameterNames_;
  hostdb::TDataSets dataSets_;
  std::unique_ptr<hostdb::TValueParams> traceParams_;
  // Parameter collections outlive the manager when their caller keeps them;
  // through this they report errors to LastError only while it exists.
  std::shared_ptr<std::string*> errorSink_;
  // Savepoints opened by StartTransaction inside the outer transaction.
  int savepoints_ = 0;
  hostdb::TFailedStarts failedStarts_;
  int duplicateMails_ = 0;
  std::unique_ptr<hostdb::TAccountLockFiles> accountLocks_;
};

}  // namespace kelvor
