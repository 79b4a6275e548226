#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "KelMailClient.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {

// The SQLite host with a record of the statements the library ran, and a
// way to make chosen calls fail as a real database would.
class TObservedDatabase : public TSqliteDatabase {
 public:
  using TSqliteDatabase::TSqliteDatabase;
  struct TCall {
    std::string op, name, sql;
  };
  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  bool StartTransaction() override;
  void Commit(bool flag) override;
  void Rollback(bool flag) override;

  // Called before each ExecSQL / ExecSQLWithParams with its 1-based count;
  // true makes that call fail with LastError "disk I/O error".
  std::function<bool(int)> failExec;
  std::vector<TCall> calls;
  int execs = 0;

  std::vector<std::string> Ops() const;
};

class TClientTest : public ::testing::Test {
 protected:
  TClientTest();
  void SetUp() override;

  int AddAccount(int userId, const std::string& host, int delUsed = 0,
                 const std::string& password = "secret");
  std::unique_ptr<TMailClient> Client(int userId = 1);
  // A stored mail of the account, as a check would have left it; its EML_ID.
  int StoreRow(int accountId, const std::string& uidl);
  // Rows of a query as column name -> text (UTF-8 as SQLite holds it).
  std::vector<std::map<std::string, std::string>> Rows(const std::string& sql);
  // A message with CR LF line ends.
  static std::string Message(const std::string& headers, const std::string& body = "Body\r\n");

  TTempDir dir;
  TScopedEnv tmp;
  TObservedDatabase db;
  TScriptedPop3Server server;
  TRecordingMessages messages;
};

}  // namespace kelvor::test
