#pragma once

#include <cstddef>
#include <string>

namespace kelvor {

// The .eml file of one download. The message is written into a file that
// has no name yet (or, where the file system cannot make one, a hidden
// ".kelvor-*" name) and gets its drawn name only once it is whole, so a file
// under a drawn name is never a part of a message, even after a killed
// process. The name is made exclusively, never through a link, readable by
// the user alone.
class TMessageFile {
 public:
  // Also makes a missing directory; the name itself is drawn once the
  // message is in.
  explicit TMessageFile(std::string directory);
  ~TMessageFile();
  TMessageFile(const TMessageFile&) = delete;
  TMessageFile& operator=(const TMessageFile&) = delete;

  void Write(const char* data, size_t size);
  // Completes the file and gives it its name; from here on it is the
  // caller's.
  std::string Keep();

 private:
  static constexpr size_t kBuffer = 256 * 1024;
  bool Link(const std::string& name);
  void Flush();
  void WriteAll(const char* data, size_t size);

  std::string directory_, folder_;
  int fd_ = -1;
  std::string hidden_;  // the temporary name, while the file has one
  std::string buffer_;
};

}  // namespace kelvor
