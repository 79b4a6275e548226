/*
 * Puts a counting gate in front of the wrapped manager: a statement is logged and numbered first,
 * then either fails on the spot or goes on through Forward. The count, the armed failure and the
 * call log are shared by the overrides, so numbers run across all statement kinds in call order.
 * ProcParams, SQLParams and Rollback are logged but take no number, so they neither meet an armed
 * failure nor shift it. Nothing here locks, so calls have to come from one thread at a time.
 */
#include "FaultInjectingDatabase.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kelvor::test {

namespace {
const char* const kInjected = "injected failure";
}

void TFaultInjectingDatabase::FailAt(int nth, TFailMode mode, bool allAfter) {
  // Stored as an absolute number: after 3 statements, FailAt(2) stores 5, so the next one passes
  // and the one after it fails. Zero or a negative nth stores 0 and disarms.
  failAt_ = nth > 0 ? statements_ + nth : 0;
  mode_ = mode;
  failAllAfter_ = allAfter;
}

bool TFaultInjectingDatabase::Injected(const std::string& operation, const std::string& name,
                                       const std::string& sql) {
  // Counted before the test, so the first statement is 1 and 0 is left to mean that nothing is
  // armed. Without allAfter a retry of the failed statement gets a new number and passes.
  const int number = ++statements_;
  const bool fail = failAt_ > 0 && (number == failAt_ || (failAllAfter_ && number > failAt_));
  calls_.push_back({operation, name, sql, fail});
  if (fail) LastError = kInjected;
  return fail;
}

void TFaultInjectingDatabase::Throw() {
  throw std::runtime_error(kInjected);
}

// Runs a call of the wrapped manager and takes over its LastError when the
// call failed (threw or returned false) or changed it, so that an injected
// failure's text is not overwritten by a later call that went well.
template <typename F>
auto TFaultInjectingDatabase::Forward(F&& call) -> decltype(call()) {
  const std::string before = inner_.LastError;
  auto sync = [&](bool failed) {
    if (failed || inner_.LastError != before) LastError = inner_.LastError;
  };
  try {
    if constexpr (std::is_same_v<decltype(call()), void>) {
      call();
      sync(false);
    } else if constexpr (std::is_same_v<decltype(call()), bool>) {
      const bool ok = call();
      sync(!ok);
      return ok;
    } else {
      // decltype(auto) keeps a reference a reference, so callers of OpenQuery and ProcParams get
      // the wrapped manager's own object, while the unique_ptr from SQLParams is held by value and
      // moved out.
      decltype(auto) result = call();
      sync(false);
      return std::forward<decltype(result)>(result);
    }
  } catch (...) {
    sync(true);
    throw;
  }
}

TDataSet& TFaultInjectingDatabase::OpenQuery(const std::string& name, const std::string& sql, int a,
                                             int b) {
  if (Injected("OpenQuery", name, sql)) Throw();
  return Forward([&]() -> TDataSet& { return inner_.OpenQuery(name, sql, a, b); });
}

bool TFaultInjectingDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  if (Injected("ExecSQL", name, sql)) {
    if (mode_ == TFailMode::Throw) Throw();
    return false;
  }
  return Forward([&] { return inner_.ExecSQL(name, sql); });
}

bool TFaultInjectingDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                                TParams& params) {
  if (Injected("ExecSQLWithParams", name, sql)) {
    if (mode_ == TFailMode::Throw) Throw();
    return false;
  }
  return Forward([&] { return inner_.ExecSQLWithParams(name, sql, params); });
}

bool TFaultInjectingDatabase::ExecProc(const std::string& procName, TParams& params) {
  if (Injected("ExecProc", procName, "")) {
    if (mode_ == TFailMode::Throw) Throw();
    return false;
  }
  return Forward([&] { return inner_.ExecProc(procName, params); });
}

TParams& TFaultInjectingDatabase::ProcParams(const std::string& procName) {
  calls_.push_back({"ProcParams", procName, "", false});
  return Forward([&]() -> TParams& { return inner_.ProcParams(procName); });
}

std::unique_ptr<TParams> TFaultInjectingDatabase::SQLParams(const std::string& sql) {
  calls_.push_back({"SQLParams", "", sql, false});
  return Forward([&] { return inner_.SQLParams(sql); });
}

bool TFaultInjectingDatabase::StartTransaction() {
  if (Injected("StartTransaction", "", "")) {
    if (mode_ == TFailMode::Throw) Throw();
    return false;
  }
  return Forward([&] { return inner_.StartTransaction(); });
}

void TFaultInjectingDatabase::Commit(bool flag) {
  // The wrapped manager does not see this Commit, so a transaction it has begun is still open for
  // Rollback to end.
  if (Injected("Commit", "", "")) Throw();
  Forward([&] { inner_.Commit(flag); });
}

void TFaultInjectingDatabase::Rollback(bool flag) {
  calls_.push_back({"Rollback", "", "", false});
  Forward([&] { inner_.Rollback(flag); });
}

}  // namespace kelvor::test
