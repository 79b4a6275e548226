#pragma once

#include <string>

#include "kelvor/DBBaseMan.h"

namespace kelvor::hostdb {

// What a reference host does with its database besides handing it to the
// library: create the schema and add the rows a clerk would. The methods
// throw std::runtime_error on failure, with LastError set.
class THostManager : public THostDatabase {
 public:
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
