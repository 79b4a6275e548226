#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "HostManager.h"
#include "KelMailClient.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestHost.h"
#include "TestSupport.h"

namespace kelvor::test {

// A host's manager with a record of the statements the library ran, and a
// way to make chosen calls fail as a real database would. LastError is the
// manager's after every call.
class TObservedDatabase : public hostdb::THostManager {
 public:
  struct TCall {
    std::string op, name, sql;
  };
  void Attach(std::unique_ptr<hostdb::THostManager> inner) { inner_ = std::move(inner); }
  hostdb::THostManager& Inner();
  // The SQLite manager underneath; null on PostgreSQL.
  TSqliteDatabase* Sqlite() { return dynamic_cast<TSqliteDatabase*>(inner_.get()); }

  void Init() override;
  int AddAccount(const TAccount& account) override;
  int AddDocument(const std::string& idText) override;
  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  bool ExecProc(const std::string& procName, TParams& params) override;
  TParams& ProcParams(const std::string& procName) override;
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override;
  bool StartTransaction() override;
  void Commit(bool flag) override;
  void Rollback(bool flag) override;

  // Called before each ExecSQL / ExecSQLWithParams with its 1-based count;
  // true makes that call fail with LastError "disk I/O error".
  std::function<bool(int)> failExec;
  std::vector<TCall> calls;
  int execs = 0;

  std::vector<std::string> Ops() const;

 private:
  template <typename F>
  auto Forward(F&& call) -> decltype(call());

  std::unique_ptr<hostdb::THostManager> inner_;
};

class TClientTest : public ::testing::Test {
 protected:
  TClientTest();
  // Skips the test, with the reason, where its host cannot run; a derived
  // SetUp returns at once when IsSkipped().
  void SetUp() override;

  int AddAccount(int userId, const std::string& host, int delUsed = 0,
                 const std::string& password = "secret");
  std::unique_ptr<TMailClient> Client(int userId = 1);
  // A connection of its own to the test's database, as another process or
  // workstation would open it.
  std::unique_ptr<hostdb::THostManager> SecondConnection() const {
    return ReopenTestHost(location);
  }
  // A stored mail of the account, as a check would have left it; its EML_ID.
  int StoreRow(int accountId, const std::string& uidl);
  // Rows of a query as column name (in capitals) -> text as UTF-8; binary
  // large objects (EML_HEADER, M_BLOB) as their bytes, NULL as "<null>".
  std::vector<std::map<std::string, std::string>> Rows(const std::string& sql);
  // A message with CR LF line ends.
  static std::string Message(const std::string& headers, const std::string& body = "Body\r\n");

  TTempDir dir;
  TScopedEnv tmp;
  std::string location;
  TObservedDatabase db;
  TScriptedPop3Server server;
  TRecordingMessages messages;
};

}  // namespace kelvor::test
