#pragma once

#include <map>
#include <string>

namespace kelvor::hostdb {

// One lock file per account beside the database file, held with flock: the
// lock is the open file's, so two managers conflict even in one process,
// and the operating system drops it with the process, however it ends.
// A database without a file (in memory) has nothing to share and locks
// every account at once.
class TAccountLockFiles {
 public:
  // databasePath: the database file, or "" for none.
  explicit TAccountLockFiles(std::string databasePath) : base_(std::move(databasePath)) {}
  ~TAccountLockFiles();
  TAccountLockFiles(const TAccountLockFiles&) = delete;
  TAccountLockFiles& operator=(const TAccountLockFiles&) = delete;

  // False when another open file holds the account's lock; throws
  // std::runtime_error when the lock file cannot be opened.
  bool TryLock(int accountId);
  void Unlock(int accountId);

 private:
  std::string base_;
  std::map<int, int> held_;  // account -> open lock file
};

}  // namespace kelvor::hostdb
