#pragma once

#include <memory>
#include <string>

#include "UserMessages.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor {

// The host's database manager as the session reaches it. Once the host has
// unloaded the library it may free its manager at once, while an operation of
// the session is still on the stack; from Cut() on no call reaches the
// manager: statements fail with an error, Rollback does nothing. It offers
// THostPipeline too, with a depth of 0 where the host's manager does not.
class TSessionDatabase : public THostDatabase, public THostPipeline, public THostAccountLock {
 public:
  explicit TSessionDatabase(THostDatabase* host)
      : host_(host), pipeline_(dynamic_cast<THostPipeline*>(host)) {}
  void Cut() {
    host_ = nullptr;
    pipeline_ = nullptr;
  }

  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override;
  bool ExecSQL(const std::string& name, const std::string& sql) override;
  bool ExecSQLWithParams(const std::string& name, const std::string& sql, TParams& params) override;
  bool ExecProc(const std::string& procName, TParams& params) override;
  TParams& ProcParams(const std::string& procName) override;
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override;
  bool StartTransaction() override;
  void Commit(bool flag) override;
  void Rollback(bool flag) override;
  // The host's account lock where its manager offers one; without it every
  // account is "locked" at once, and the check runs as it always did.
  bool TryLockAccount(int accountId) override;
  void UnlockAccount(int accountId) override;

  int PipelineDepth() override;
  bool QueueTransaction(const std::string& name, const std::string& sql, TParams& params) override;
  TOutcome CollectTransaction() override;

 private:
  // The manager, or the error of a session that has ended.
  THostDatabase& Host();

  THostDatabase* host_;
  THostPipeline* pipeline_;  // the manager's, where it offers one
};

// The session's messages: from Cut() on nothing is shown any more, questions
// get their negative answer and no window messages are let through, since
// the host has ended the session the running operation belongs to.
class TSessionMessagesLink : public TUserMessages {
 public:
  explicit TSessionMessagesLink(std::unique_ptr<TUserMessages> shown) : shown_(std::move(shown)) {}
  void Cut() { cut_ = true; }

  void ErrorDialog(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override;
  void ProcessMessages() override;

 private:
  std::unique_ptr<TUserMessages> shown_;
  bool cut_ = false;
};

}  // namespace kelvor
