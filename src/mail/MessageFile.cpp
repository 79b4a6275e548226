#include "MessageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ATMPDir.h"

namespace kelvor {

TMessageFile::TMessageFile(std::string directory) : directory_(std::move(directory)) {
  folder_ = TempFileFolder(directory_);
  fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      throw std::runtime_error("cannot create a file in " + folder_ + ": " + std::strerror(errno));
    std::string pattern = folder_ + "/.kelvor-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error("cannot create a file in " + folder_ + ": " + std::strerror(errno));
    hidden_ = pattern;
  }
  // The mode must not depend on the umask.
  ::fchmod(fd_, 0600);
}

TMessageFile::~TMessageFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
}

void TMessageFile::Write(const char* data, size_t size) {
  if (buffer_.size() + size > kBuffer) Flush();
  if (size >= kBuffer) {
    WriteAll(data, size);
  } else {
    buffer_.append(data, size);
  }
}

std::string TMessageFile::Keep() {
  Flush();
  // A name already taken (the same 0.864 s unit and letters, or a file
  // planted in a shared TMP) is never reused: another name is drawn. A
  // link never replaces what is there, a symbolic link included.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = MakeTempFileName(directory_, ".eml");
    if (Link(name)) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        throw std::runtime_error("cannot write " + name + ": " + std::strerror(error));
      }
      return name;
    }
    if (errno != EEXIST)
      throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
  }
  throw std::runtime_error("cannot create a new file in " + directory_);
}

bool TMessageFile::Link(const std::string& name) {
  if (!hidden_.empty()) {
    if (::link(hidden_.c_str(), name.c_str()) != 0) return false;
    ::unlink(hidden_.c_str());
    hidden_.clear();
    return true;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // Without /proc; this form needs a privilege that /proc's does not.
  return ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

void TMessageFile::Flush() {
  WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void TMessageFile::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + folder_ + ": " + std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace kelvor
