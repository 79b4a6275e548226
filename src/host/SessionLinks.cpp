/*
 * Passes the session's database and message calls on to the objects behind them until the links
 * are cut. Statements go through Host(), which throws once the manager is gone, and through
 * Forward, which brings the manager's error text into this object's LastError. Rollback,
 * UnlockAccount and the pipeline calls test the pointers themselves, so after the cut they return
 * quietly or with a failure value instead of throwing.
 */
#include "SessionLinks.h"

#include <stdexcept>

namespace kelvor {
namespace {

// The library reads LastError after a failure, so the manager's text is
// brought over after every call, whether it returns or throws.
template <typename F>
auto Forward(THostDatabase& host, std::string& lastError, F&& call) -> decltype(call(host)) {
  // The copy sits in a destructor because that runs both after the result is formed and while an
  // exception unwinds; a plain statement after the call would miss the second case.
  struct TCopyError {
    THostDatabase& from;
    std::string& to;
    ~TCopyError() { to = from.LastError; }
  } copy{host, lastError};
  return call(host);
}

}  // namespace

THostDatabase& TSessionDatabase::Host() {
  if (!host_) {
    // Set as well as thrown, so code that reads LastError after a failure finds this text and not
    // that of an earlier statement.
    LastError = "The mail session has ended";
    throw std::runtime_error(LastError);
  }
  return *host_;
}

bool TSessionDatabase::TryLockAccount(int accountId) {
  // The lock is an optional second interface of the manager, and the cast gives null where it is
  // not implemented. Host() is asked first, so an ended session throws here and does not report a
  // lock it never took.
  auto* locks = dynamic_cast<THostAccountLock*>(&Host());
  return !locks || locks->TryLockAccount(accountId);
}

void TSessionDatabase::UnlockAccount(int accountId) {
  // A dynamic_cast of a null pointer is null, so after Cut() this does nothing and cleanup code
  // can call it without an exception.
  if (auto* locks = dynamic_cast<THostAccountLock*>(host_)) locks->UnlockAccount(accountId);
}

TDataSet& TSessionDatabase::OpenQuery(const std::string& name, const std::string& sql, int a,
                                      int b) {
  // The lambda names its return type to keep the reference; a deduced one would be TDataSet by
  // value, and Forward takes its own return type from the lambda.
  return Forward(Host(), LastError,
                 [&](THostDatabase& host) -> TDataSet& { return host.OpenQuery(name, sql, a, b); });
}

bool TSessionDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  return Forward(Host(), LastError, [&](THostDatabase& host) { return host.ExecSQL(name, sql); });
}

bool TSessionDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                         TParams& params) {
  return Forward(Host(), LastError,
                 [&](THostDatabase& host) { return host.ExecSQLWithParams(name, sql, params); });
}

bool TSessionDatabase::ExecProc(const std::string& procName, TParams& params) {
  return Forward(Host(), LastError,
                 [&](THostDatabase& host) { return host.ExecProc(procName, params); });
}

TParams& TSessionDatabase::ProcParams(const std::string& procName) {
  return Forward(Host(), LastError,
                 [&](THostDatabase& host) -> TParams& { return host.ProcParams(procName); });
}

std::unique_ptr<TParams> TSessionDatabase::SQLParams(const std::string& sql) {
  return Forward(Host(), LastError, [&](THostDatabase& host) { return host.SQLParams(sql); });
}

bool TSessionDatabase::StartTransaction() {
  return Forward(Host(), LastError, [&](THostDatabase& host) { return host.StartTransaction(); });
}

void TSessionDatabase::Commit(bool flag) {
  Forward(Host(), LastError, [&](THostDatabase& host) { host.Commit(flag); });
}

void TSessionDatabase::Rollback(bool flag) {
  // Nothing of an ended session is left open in the host's manager: every
  // update of the library is started and ended between two of its steps.
  if (!host_) return;
  Forward(Host(), LastError, [&](THostDatabase& host) { host.Rollback(flag); });
}

int TSessionDatabase::PipelineDepth() {
  if (!host_ || !pipeline_) return 0;
  // The lambda ignores its host argument: pipeline_ is the same manager seen through another
  // interface, so the LastError that Forward copies belongs to this call.
  return Forward(*host_, LastError, [&](THostDatabase&) { return pipeline_->PipelineDepth(); });
}

bool TSessionDatabase::QueueTransaction(const std::string& name, const std::string& sql,
                                        TParams& params) {
  if (!host_ || !pipeline_) {
    LastError = "The mail session has ended";  // or never asked: its depth is 0
    return false;
  }
  return Forward(*host_, LastError,
                 [&](THostDatabase&) { return pipeline_->QueueTransaction(name, sql, params); });
}

THostPipeline::TOutcome TSessionDatabase::CollectTransaction() {
  if (!host_ || !pipeline_) {
    LastError = "The mail session has ended";
    // An ended session answers with an outcome, not an exception, so the caller handles it like
    // any failed transaction.
    return TOutcome::Failed;
  }
  return Forward(*host_, LastError,
                 [&](THostDatabase&) { return pipeline_->CollectTransaction(); });
}

void TSessionMessagesLink::ErrorDialog(const std::string& text) {
  if (!cut_) shown_->ErrorDialog(text);
}

void TSessionMessagesLink::ShowMessage(const std::string& text) {
  if (!cut_) shown_->ShowMessage(text);
}

bool TSessionMessagesLink::AskYesNo(const std::string& text) {
  return !cut_ && shown_->AskYesNo(text);
}

bool TSessionMessagesLink::InputQuery(const std::string& caption, const std::string& prompt,
                                      std::string& value) {
  // After the cut the right side is not evaluated, so value keeps what the caller put in.
  return !cut_ && shown_->InputQuery(caption, prompt, value);
}

void TSessionMessagesLink::ProcessMessages() {
  if (!cut_) shown_->ProcessMessages();
}

}  // namespace kelvor
