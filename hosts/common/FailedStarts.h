#pragma once

#include <exception>
#include <vector>

namespace kelvor::hostdb {

// The StartTransaction calls that failed, each waiting for the Rollback (or
// Commit) that its caller sends after it. That end belongs to the failed
// start and ends nothing: a transaction open around the failed start, the
// host's, stays as it was, for the host to commit or roll back.
class TFailedStarts {
 public:
  // A StartTransaction: start throws when it fails, with LastError set; the
  // failure is then kept, with the `open` transactions (outer and nested)
  // open before it, and the caller gets false.
  template <typename F>
  bool Start(int open, F&& start) {
    try {
      start();
      return true;
    } catch (const std::exception&) {
      Add(open);
      return false;
    }
  }
  // A start failed while `open` transactions were open.
  void Add(int open) { opens_.push_back(open); }
  // Whether the end about to run, with `open` transactions open now, is the
  // one of the latest failed start; it is then taken. A transaction opened
  // after that start is ended before it.
  bool TakeEnd(int open) {
    if (opens_.empty() || opens_.back() < open) return false;
    opens_.pop_back();
    return true;
  }

 private:
  std::vector<int> opens_;
};

}  // namespace kelvor::hostdb
