#pragma once

#include <cstdint>
#include <exception>

#include "kelvor/DBBaseMan.h"

namespace kelvor {

// The account's check lock, where the host's manager offers one: held for
// the account's check, given up after it. A lock that cannot be asked for
// is no reason to leave the account unchecked: the check then runs as it
// would without the lock. After an unload the manager is not touched again;
// its end releases the lock.
class TAccountCheckLock {
 public:
  TAccountCheckLock(THostDatabase* database, int32_t accountId, const bool& abandoned)
      : locks_(dynamic_cast<THostAccountLock*>(database)),
        accountId_(accountId),
        abandoned_(abandoned) {
    if (!locks_) return;
    try {
      held_ = locks_->TryLockAccount(accountId_);
      elsewhere_ = !held_;
    } catch (const std::exception&) {
    }
  }
  ~TAccountCheckLock() {
    if (held_ && !abandoned_) locks_->UnlockAccount(accountId_);
  }
  TAccountCheckLock(const TAccountCheckLock&) = delete;
  TAccountCheckLock& operator=(const TAccountCheckLock&) = delete;

  // Another process is checking the account right now.
  bool HeldElsewhere() const { return elsewhere_; }

 private:
  THostAccountLock* locks_;
  int32_t accountId_;
  const bool& abandoned_;
  bool held_ = false;
  bool elsewhere_ = false;
};

}  // namespace kelvor
