#pragma once

// The hand-over between the reader thread of a pipelined header batch and
// the caller's thread.

#include <any>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace kelvor {

// How far the reader of a pipelined batch may get ahead of the replies
// handed on: it waits once this many replies, or this many bytes of their
// lines, are waiting. Reading ahead is what lets the network and the server
// work while the caller stores a header; more would only take memory.
constexpr size_t kMaxQueuedReplies = 128;
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// A reply as the reader of a pipelined batch hands it on. closeFirst: the
// connection failed in it, so it is to be closed before the reply is handed
// on, and nothing follows. overBound: the reply passed its bound
// (TPop3OverBound). failure: an error other than the conversation's
// (out of memory), thrown on the caller's thread.
struct TQueuedReply {
  size_t index = 0;
  std::string error;
  bool closeFirst = false;
  bool overBound = false;
  std::exception_ptr failure;
  std::any prepared;
  size_t bytes = 0;  // of the header it was made from: what it holds, roughly
};

// Between the reader and the caller's thread. Each side is woken only when
// it waits: a wake-up is a system call, and most replies need none.
class TReplyQueue {
 public:
  // Waits while the queue is full. False once the caller has stopped the
  // reader: it is to end without reading or writing any more.
  bool Push(TQueuedReply reply) {
    const size_t size = reply.bytes;
    std::unique_lock lock(mutex_);
    if (!Room()) {
      readerWaits_ = true;
      roomOrStop_.wait(lock, [&] { return stopped_ || HalfEmpty(); });
      readerWaits_ = false;
    }
    if (stopped_) return false;
    bytes_ += size;
    replies_.push_back({std::move(reply), size});
    const bool wake = callerWaits_;
    recycled_.swap(spent_);
    lock.unlock();
    if (wake) readyOrDone_.notify_one();
    recycled_.clear();
    return true;
  }

  bool Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    readyOrDone_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    roomOrStop_.notify_one();
  }

  // The next reply in order; false once the reader is done and all of its
  // replies were taken.
  bool Pop(TQueuedReply& reply) {
    std::unique_lock lock(mutex_);
    if (reply.prepared.has_value()) {
      try {
        spent_.push_back(std::move(reply.prepared));
      } catch (const std::bad_alloc&) {
        // freed here instead
      }
    }
    if (replies_.empty() && !finished_) {
      callerWaits_ = true;
      readyOrDone_.wait(lock, [&] { return !replies_.empty() || finished_; });
      callerWaits_ = false;
    }
    if (replies_.empty()) return false;
    reply = std::move(replies_.front().reply);
    bytes_ -= replies_.front().bytes;
    replies_.pop_front();
    // The reader is woken once half of the room is free, so that it goes on
    // for a while rather than for one reply at a time.
    const bool wake = readerWaits_ && HalfEmpty();
    lock.unlock();
    if (wake) roomOrStop_.notify_one();
    return true;
  }

 private:
  struct TEntry {
    TQueuedReply reply;
    size_t bytes;
  };

  bool HalfEmpty() const {
    return replies_.size() <= kMaxQueuedReplies / 2 && bytes_ <= kMaxQueuedBytes / 2;
  }

  bool Room() const {
    return stopped_ || replies_.empty() ||
           (replies_.size() < kMaxQueuedReplies && bytes_ < kMaxQueuedBytes);
  }

  std::mutex mutex_;
  std::condition_variable roomOrStop_;
  std::condition_variable readyOrDone_;
  std::deque<TEntry> replies_;
  size_t bytes_ = 0;
  // What the caller is done with goes back to the reader, to be freed there:
  // memory the reader's thread allocated, freed on the caller's, has to take
  // the lock of the reader's heap while the reader allocates from it, and
  // the two threads would wait on each other for every mail.
  std::vector<std::any> spent_;
  std::vector<std::any> recycled_;  // the reader's alone
  bool stopped_ = false;
  bool finished_ = false;
  bool readerWaits_ = false;
  bool callerWaits_ = false;
};

}  // namespace kelvor
