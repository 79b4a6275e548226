#include "AccountLockFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvor::hostdb {

TAccountLockFiles::~TAccountLockFiles() {
  for (const auto& [account, fd] : held_) ::close(fd);
}

bool TAccountLockFiles::TryLock(int accountId) {
  if (base_.empty() || held_.count(accountId)) return true;
  const std::string path = base_ + ".account-" + std::to_string(accountId) + ".lock";
  // Not inherited: a program the host starts must not keep the account
  // locked after the host has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
  held_[accountId] = fd;
  return true;
}

void TAccountLockFiles::Unlock(int accountId) {
  auto it = held_.find(accountId);
  if (it == held_.end()) return;
  // The file stays: removing it could let a third check lock a new file
  // while the second still waits on the old one.
  ::close(it->second);
  held_.erase(it);
}

}  // namespace kelvor::hostdb
