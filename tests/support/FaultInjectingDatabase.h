#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvor/DBBaseMan.h"

namespace kelvor::test {

// Forwards every call to a real manager and makes chosen statements fail, so
// that a test can break an operation at each of its steps in turn.
//
// Statements are the calls that can fail at the database: OpenQuery, ExecSQL,
// ExecSQLWithParams, ExecProc, StartTransaction and Commit. A failing one is
// not forwarded. It returns false with LastError "injected failure", or
// throws std::runtime_error with that text; OpenQuery and Commit, which have
// no result to carry a failure, always throw. A forwarded call that fails or
// changes the wrapped manager's LastError brings its text here.
class TFaultInjectingDatabase : public THostDatabase {
 public:
  enum class TFailMode { ReturnFalse, Throw };

  struct TCall {
    std::string operation;  // "OpenQuery", "ExecSQL", ..., "Rollback"
    std::string name;       // statement or procedure name, if any
    std::string sql;        // the statement text, if any
    bool injected = false;  // failed here rather than in the wrapped manager
  };

  explicit TFaultInjectingDatabase(THostDatabase& inner) : inner_(inner) {}

  // The nth statement from now on (1 is the next) fails; with allAfter every
  // statement after it fails too. 0 fails nothing.
  void FailAt(int nth, TFailMode mode = TFailMode::ReturnFalse, bool allAfter = false);
  // From now on nothing fails.
  void FailNone() { FailAt(0); }

  // Statements seen since construction, the failed ones included.
  int StatementCount() const { return statements_; }
  // Every call, in order, Rollback, ProcParams and SQLParams included.
  const std::vector<TCall>& Calls() const { return calls_; }

  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  bool ExecProc(const std::string& procName, TParams& params) override;
  TParams& ProcParams(const std::string& procName) override;
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override;
  bool StartTransaction() override;
  void Commit(bool flag) override;
  void Rollback(bool flag) override;

 private:
  // Counts a statement; true when it is to fail, LastError then set.
  bool Injected(const std::string& operation, const std::string& name, const std::string& sql);
  [[noreturn]] void Throw();
  template <typename F>
  auto Forward(F&& call) -> decltype(call());

  THostDatabase& inner_;
  int statements_ = 0;
  int failAt_ = 0;  // absolute statement number; 0 none
  bool failAllAfter_ = false;
  TFailMode mode_ = TFailMode::ReturnFalse;
  std::vector<TCall> calls_;
};

}  // namespace kelvor::test
