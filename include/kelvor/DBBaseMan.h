// The host's database manager, as the mail client library sees it.
//
// The library declares these classes and the host implements them; the
// library reaches the document database only through them and never creates,
// connects or frees a manager. All text is Windows-1251 bytes in std::string.
// Library and host are built by the same C++ toolchain and share one heap,
// so objects and strings may be handed across in both directions.
#ifndef KELVOR_DBBASEMAN_H
#define KELVOR_DBBASEMAN_H

#include <memory>
#include <string>

// Days since 1899-12-30 00:00 local time, the fraction being the time of day.
// 0 is the "zero date".
using TDateTime = double;

// One column of a dataset's current row.
class TField {
 public:
  virtual ~TField() = default;
  virtual std::string FieldName() const = 0;
  virtual bool IsNull() const = 0;
  // A null reads as "" and 0. AsInteger of a text that is no whole number
  // throws.
  virtual std::string AsString() const = 0;
  virtual int AsInteger() const = 0;
};

// A result set, open on a current row. Owned by the manager; it stays valid
// at least until the manager's next query under the same statement name.
class TDataSet {
 public:
  virtual ~TDataSet() = default;
  virtual void First() = 0;
  virtual void Next() = 0;
  // True once Next has moved past the last row, and for an empty set.
  virtual bool Eof() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual int RecordCount() const = 0;
  // The current row, 1-based; 0 for an empty set. SetRecNo clamps to the
  // rows there are.
  virtual int RecNo() const = 0;
  virtual void SetRecNo(int recNo) = 0;
  virtual int FieldCount() const = 0;
  // Fields of the current row. Names are matched without regard to case;
  // an unknown name or index throws.
  virtual TField& FieldByName(const std::string& name) = 0;
  virtual TField& Fields(int index) = 0;
};

// A statement or procedure parameter, set to one typed value.
class TParam {
 public:
  virtual ~TParam() = default;
  virtual void SetInteger(int value) = 0;
  virtual void SetString(const std::string& value) = 0;
  virtual void SetDateTime(TDateTime value) = 0;
  // A binary large object filled from text.
  virtual void SetBlobText(const std::string& value) = 0;
};

class TParams {
 public:
  virtual ~TParams() = default;
  virtual int Count() const = 0;
  // Names are matched without regard to case; an unknown name throws.
  virtual TParam& ParamByName(const std::string& name) = 0;
};

// A failing operation returns false or throws; in both cases LastError
// describes the failure, since the library shows it to the user.
//
// The host keeps the manager handed to LoadMailDLL until the UnloadMailDLL
// that ends that session has returned, and may free it then, also when the
// unload came while an operation of the library was still running (from a
// timer, a close handler, the registration callback): that operation makes
// no further call to the manager and reads none of its datasets.
//
// The host's EMAILS table must carry a unique key on (EML_ACCOUNTID,
// EML_UIDL). The library's insert is a plain one, and two checks of one
// account at once (two workstations, a scheduled check beside the desktop)
// each find the mail new: the key is what makes the later insert fail, and
// the library then finds the mail stored and takes it as stored. Without
// the key such a mail is stored twice.
class THostDatabase {
 public:
  virtual ~THostDatabase() = default;

  // The two integers are always 1 and 0.
  virtual TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) = 0;
  virtual bool ExecSQL(const std::string& name, const std::string& sql) = 0;
  virtual bool ExecSQLWithParams(const std::string& name, const std::string& sql,
                                 TParams& params) = 0;
  virtual bool ExecProc(const std::string& procName, TParams& params) = 0;
  // Owned by the manager.
  virtual TParams& ProcParams(const std::string& procName) = 0;
  // One parameter per ":name" placeholder; owned by the caller.
  virtual std::unique_ptr<TParams> SQLParams(const std::string& sql) = 0;
  // The library wraps each of its updates in StartTransaction and Commit, or
  // Rollback on failure, and may be called while the host has a transaction
  // of its own open (SetEmailUsed right after the host registered the
  // document). StartTransaction inside an open transaction must therefore
  // open a nested one (a savepoint) and succeed; Commit and Rollback end the
  // innermost open one only, so a failure of the library's update undoes
  // that update alone and the host's work stays in the host's hands. A host
  // that cannot nest must not call the library inside its own transaction.
  // False when the transaction cannot be started (LastError says why). The
  // library then still sends Rollback (or, having gone on, Commit): that
  // end belongs to the failed start and must end nothing, least of all the
  // host's own transaction around it.
  virtual bool StartTransaction() = 0;
  // Open datasets stay open on their row. Rollback is harmless without a
  // transaction.
  virtual void Commit(bool flag) = 0;
  virtual void Rollback(bool flag) = 0;

  std::string LastError;
};

// A capability a manager may offer besides THostDatabase: several of the
// library's one-statement transactions on their way at once, each still its
// own transaction ending in its own commit, their ends collected in the
// order they were queued. Over a network this saves the round trips of all
// but the first: a check stores its new mails this way.
//
// The library asks for it with dynamic_cast<THostPipeline*> on the manager
// it was handed; a manager whose class does not derive from it gets exactly
// the THostDatabase calls it always had. (THostDatabase itself gains no
// virtual, so a host built against the header before this stays as it is;
// the cast needs the host built with run-time type information, the
// compilers' default.)
//
// Any other call of the manager while transactions are queued first waits
// for their ends, which stay to be collected: the library asks whether a
// mail that failed is stored after all, and a session may end under a
// queue (the host's manager is then used again with nothing left over).
// The manager's LastError describes each failure, as for THostDatabase.
class THostPipeline {
 public:
  enum class TOutcome {
    Committed,     // the commit returned
    Failed,        // rolled back; LastError says why
    DuplicateKey,  // rolled back: the statement broke a unique key
  };

  virtual ~THostPipeline() = default;

  // How many transactions may be queued and not yet collected; 0 where the
  // manager cannot queue now (inside a transaction of the host's), and the
  // library then stores its mails one by one with StartTransaction.
  virtual int PipelineDepth() = 0;
  // Queues a transaction of the statement with the collection's values,
  // read at once, and its commit. False when nothing of it was queued
  // (LastError says why); it has then no outcome to collect.
  virtual bool QueueTransaction(const std::string& name, const std::string& sql,
                                TParams& params) = 0;
  // Waits for the end of the oldest transaction queued and not collected.
  virtual TOutcome CollectTransaction() = 0;
};

// ---- One check of an account at a time (optional) ----
//
// A manager that also derives from THostAccountLock lets a check skip an
// account that another process is checking right now, instead of downloading
// every header a second time. The library asks for it with dynamic_cast; a
// manager without it is used exactly as before, and THostDatabase is left as
// it was, so a host built against an earlier header keeps working unchanged.
// The lock belongs to the manager (its connection, its open file) and is
// dropped by the database server or the operating system when that ends,
// however it ends: a killed check leaves no account locked.
#if defined(__GNUC__)
#define KELVOR_ACCOUNT_LOCK_VISIBLE __attribute__((visibility("default")))
#else
#define KELVOR_ACCOUNT_LOCK_VISIBLE
#endif
class KELVOR_ACCOUNT_LOCK_VISIBLE THostAccountLock {
 public:
  virtual ~THostAccountLock() = default;
  // True when this manager holds the account's lock now (also when it held
  // it already); false when someone else holds it. Throws when the lock
  // cannot be asked for; the library then checks the account as it would
  // without the lock.
  virtual bool TryLockAccount(int accountId) = 0;
  // Gives up a lock TryLockAccount took; nothing for one not held. Never
  // throws.
  virtual void UnlockAccount(int accountId) = 0;
};

// ---- A result read row by row (optional) ----
//
// A manager that also derives from THostRowStream hands the rows of a query
// over one at a time and keeps none of them, so that the list of a million
// stored mails is gone through without the whole result in memory: the
// library then reads the list's keys and flags in one such pass and the rows
// the window shows by their ids, in pages, through OpenQuery. It asks for
// the capability with dynamic_cast; a manager without it gets exactly the
// calls it always had (one OpenQuery of the whole list), and THostDatabase
// is left as it was, so a host built against an earlier header keeps
// working unchanged.
class KELVOR_ACCOUNT_LOCK_VISIBLE THostRowStream {
 public:
  class TRowSink {
   public:
    virtual ~TRowSink() = default;
    // The dataset is open on the one row and valid during the call only;
    // the fields are those of the query, matched by name as in OpenQuery.
    virtual void Row(TDataSet& row) = 0;
  };

  virtual ~THostRowStream() = default;
  // Runs the query and gives each row of its result to the sink, in the
  // result's order. Throws std::runtime_error when the query fails (LastError
  // says why); an exception of the sink ends the query and reaches the
  // caller as it was thrown. The sink makes no call to the manager.
  virtual void StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) = 0;
};

#endif
