// The hand-over between the reader of a header batch and the caller's thread.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ReplyQueue.h"

namespace kelvor::test {
namespace {

// Records on which thread each prepared value is freed.
struct TFreedOn {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

class TTracked {
 public:
  TTracked(TFreedOn& log, size_t index) : log_(&log), index_(index) {}
  TTracked(TTracked&& other) noexcept : log_(other.log_), index_(other.index_) {
    other.log_ = nullptr;
  }
  TTracked(const TTracked& other) = default;
  ~TTracked() {
    if (!log_) return;
    std::lock_guard lock(log_->mutex);
    log_->threads[index_] = std::this_thread::get_id();
  }
  size_t Index() const { return index_; }

 private:
  TFreedOn* log_;
  size_t index_;
};

// Freed on the caller's thread, what the reader allocated takes the lock of
// the reader's heap while the reader goes on allocating: it goes back to the
// reader, but for the few replies taken after its last one.
TEST(ReplyQueueTest, WhatTheCallerIsDoneWithIsFreedOnTheReadersThread) {
  constexpr size_t kReplies = 1000;
  TFreedOn log;
  log.threads.resize(kReplies);
  std::thread::id readerId;
  {
    TReplyQueue queue;
    std::thread reader([&] {
      readerId = std::this_thread::get_id();
      for (size_t i = 0; i < kReplies; ++i) {
        TQueuedReply reply;
        reply.index = i;
        reply.prepared = TTracked(log, i);
        reply.bytes = 1500;
        ASSERT_TRUE(queue.Push(std::move(reply)));
      }
      queue.Finish();
    });
    TQueuedReply reply;
    size_t expected = 0;
    while (queue.Pop(reply)) {
      ASSERT_EQ(reply.index, expected);
      ASSERT_EQ(std::any_cast<TTracked&>(reply.prepared).Index(), expected);
      ++expected;
    }
    EXPECT_EQ(expected, kReplies);
    reader.join();
  }
  size_t onReader = 0, freed = 0;
  for (const auto& id : log.threads) {
    freed += id != std::thread::id();
    onReader += id == readerId;
  }
  EXPECT_EQ(freed, kReplies) << "every value is freed once";
  EXPECT_GE(onReader, kReplies - kMaxQueuedReplies - 1);
}

}  // namespace
}  // namespace kelvor::test
