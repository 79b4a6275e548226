#pragma once

#include <exception>
#include <new>
#include <string>

#include "kelvor/DBBaseMan.h"

namespace kelvor::hostdb {

// What a reference host does with its database besides handing it to the
// library: create the schema and add the rows a clerk would.
//
// How a host manager fails, the same for the SQLite and the PostgreSQL one
// and for every caller (the library, kelvor-host, the tests):
// - ExecSQL, ExecSQLWithParams, ExecProc and StartTransaction return false.
//   OpenQuery, ProcParams and Commit throw std::runtime_error, having no
//   result to carry a failure; so do Init, AddAccount and AddDocument, and
//   the constructor when it cannot open the database (OpenHostManager.h).
// - Either way LastError holds the text, which is also the exception's:
//   the library shows it to the user.
// - Rollback never throws: it runs on error paths.
// - What stays valid: the manager, for the next call; the dataset of every
//   statement name, a failed OpenQuery leaving the previous result in place;
//   the parameter collections handed out. A failed statement leaves the
//   transaction it ran in for its caller to end, and the caller's Rollback
//   or Commit after a failed StartTransaction ends nothing, so that the
//   host's transaction around it stays the host's.
class THostManager : public THostDatabase {
 public:
  // ReadOnly is for callers that only read: the SQLite manager then creates
  // nothing, writes nothing (the journal mode stays as it is) and works on a
  // file the caller may only read. A PostgreSQL connection is the same
  // either way.
  enum class TAccess { ReadWrite, ReadOnly };

  struct TAccount {
    int userId = 0;
    std::string mail, host, user, password;  // Windows-1251
    int delUsed = 0;
  };

  // Creates the tables, indexes and the trace procedure that are missing;
  // safe to run every time.
  virtual void Init() = 0;
  // Rows beyond the first of one account's UIDL that kept the last Init
  // from making the mail key unique; 0 where the key is unique.
  virtual int DuplicateMails() const { return 0; }
  // They give the new row's key.
  virtual int AddAccount(const TAccount& account) = 0;
  virtual int AddDocument(const std::string& idText) = 0;

 protected:
  // A statement call as ExecSQL and its kin report it: false for a failure,
  // whose text the call has put in LastError where it failed; running out
  // of memory is said here, since nothing could be said there.
  template <typename F>
  bool Attempt(const std::string& context, F&& call) {
    try {
      call();
      return true;
    } catch (const std::bad_alloc&) {
      LastError = context + ": out of memory";
      return false;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The insert of an account, the same for every manager, with its values.
  static constexpr const char* kInsertAccount =
      "insert into EMAIL_ACCOUNTS (EMACC_USERID, EMACC_MAIL, EMACC_HOST, EMACC_USER, EMACC_PASS, "
      "EMACC_DELUSED) values (:userId, :mail, :host, :user, :password, :delUsed)";
  static void SetAccount(TParams& params, const TAccount& account) {
    params.ParamByName("userId").SetInteger(account.userId);
    params.ParamByName("mail").SetString(account.mail);
    params.ParamByName("host").SetString(account.host);
    params.ParamByName("user").SetString(account.user);
    params.ParamByName("password").SetString(account.password);
    params.ParamByName("delUsed").SetInteger(account.delUsed);
  }
};

}  // namespace kelvor::hostdb
