// The pipelined header batch of the POP3 client (PIPELINING, RFC 2449): TOP
// commands sent ahead in a window sized by bytes, their replies read by a
// thread of the client's own and handed on in order on the caller's thread.

#include <any>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "Pop3Client.h"
#include "Pop3Session.h"
#include "ReplyQueue.h"

namespace kelvor {

namespace {

using pop3::IsOk;
using pop3::TopCommand;
using TSession = TPop3Client::TSession;

// While replies are buffered, the window is topped up once this share of
// the send budget is free: fewer, larger writes.
constexpr size_t kTopUpShare = 8;

// The TOP commands of a batch that went out ahead of their replies. What was
// sent and not answered never outgrows the socket's send buffer, so a server
// that answers each command before it reads the next cannot block a write of
// ours while it waits for our read.
class TSendWindow {
 public:
  TSendWindow(TSession& session, const std::vector<int32_t>& numbers, size_t from)
      : session_(session),
        numbers_(numbers),
        budget_(session.transport->SendBufferSize()),
        sent_(from) {}

  // Commands go out in small batches while replies are waiting to be read,
  // and the window is filled whole before a read that would have to wait:
  // fewer, larger writes, and the server is never left idle. index: the
  // reply to be read next.
  void TopUp(size_t index) {
    const bool mustWait = session_.begin == session_.end;
    const bool roomForBatch = unansweredBytes_ + budget_ / kTopUpShare <= budget_;
    if (!sendError_.empty() || sent_ == numbers_.size() ||
        !(mustWait || roomForBatch || unanswered_.empty()))
      return;
    const std::string batch = NextBatch();
    if (!batch.empty()) Write(batch, index);
  }

  // Takes the command of the reply to be read next out of the window; false
  // when it was never sent (a write failed before it).
  bool TakeSent() {
    if (unanswered_.empty()) return false;
    unansweredBytes_ -= unanswered_.front();
    unanswered_.pop_front();
    return true;
  }

  // Why the command of numbers[index] was never sent.
  std::string UnsentError(size_t index) const {
    return sendError_.empty() ? TopCommand(numbers_[index]) + ": not connected" : sendError_;
  }

 private:
  // As many of the next commands as the budget allows, counted as sent.
  std::string NextBatch() {
    std::string batch;
    while (sent_ < numbers_.size()) {
      std::string line = TopCommand(numbers_[sent_]) + "\r\n";
      if (!unanswered_.empty() && unansweredBytes_ + line.size() > budget_) break;
      batch += line;
      unanswered_.push_back(line.size());
      unansweredBytes_ += line.size();
      ++sent_;
    }
    return batch;
  }

  void Write(const std::string& batch, size_t index) {
    try {
      session_.transport->Write(batch.data(), batch.size());
    } catch (const TPop3Error& e) {
      // The replies to the commands that went out before may still be
      // read; the first command that could not be sent takes the error,
      // as it would have in lockstep.
      sendError_ = session_.ErrorText(TopCommand(numbers_[index]), e.what());
      size_t lost = 0;
      while (sent_ > index && lost < batch.size()) {
        lost += unanswered_.back();
        unansweredBytes_ -= unanswered_.back();
        unanswered_.pop_back();
        --sent_;
      }
    }
  }

  TSession& session_;
  const std::vector<int32_t>& numbers_;
  const size_t budget_;
  std::deque<size_t> unanswered_;  // the byte sizes of the commands sent ahead
  size_t unansweredBytes_ = 0;
  size_t sent_;
  std::string sendError_;  // a write failed: nothing more goes out
};

// The reply to the TOP command of number, read whole, prepared if it came.
// lines is reused: its strings keep their storage.
TQueuedReply ReadReply(TSession& session, int32_t number, size_t index,
                       const TPop3Client::THeaderPrepare& prepare,
                       std::vector<std::string>& lines) {
  const std::string command = TopCommand(number);
  TQueuedReply reply;
  reply.index = index;
  try {
    std::string status = session.ReadStatus(command);
    if (IsOk(status))
      session.ReadHeaderBlock(command, lines);
    else
      reply.error = session.ErrorText(command, status);
  } catch (const TPop3Error& e) {
    reply.error = e.what();
    reply.closeFirst = true;
    reply.overBound = dynamic_cast<const TPop3OverBound*>(&e) != nullptr;
  }
  if (reply.error.empty()) {
    for (const std::string& line : lines) reply.bytes += line.size() + sizeof(std::string);
    reply.prepared = prepare(lines);
  }
  return reply;
}

// The reader of a pipelined batch: sends the TOP commands of numbers[from..]
// in the sliding window and queues their replies in order. It never closes
// the connection; a reply it was broken in is queued with closeFirst and is
// the last.
void ReadWindows(TSession& session, const std::vector<int32_t>& numbers, size_t from,
                 const TPop3Client::THeaderPrepare& prepare, TReplyQueue& queue) {
  TSendWindow window(session, numbers, from);
  std::vector<std::string> lines;
  for (size_t index = from; index < numbers.size(); ++index) {
    if (queue.Stopped()) return;
    window.TopUp(index);
    if (!window.TakeSent()) {
      TQueuedReply reply;
      reply.index = index;
      reply.error = window.UnsentError(index);
      reply.closeFirst = true;
      queue.Push(std::move(reply));
      return;
    }
    TQueuedReply reply = ReadReply(session, numbers[index], index, prepare, lines);
    const bool last = reply.closeFirst;
    if (!queue.Push(std::move(reply)) || last) return;
  }
}

// The batch's reader thread, started with the session in its Batch phase;
// whatever it fails with other than the conversation's is queued for the
// caller's thread to throw.
void StartReader(TSession& session, const std::vector<int32_t>& numbers, size_t from,
                 const TPop3Client::THeaderPrepare& prepare, TReplyQueue& queue) {
  session.Enter(TSession::TPhase::Batch);
  session.stopReader = [&queue] { queue.Stop(); };
  try {
    session.reader = std::thread([&session, &numbers, from, &prepare, &queue] {
      try {
        ReadWindows(session, numbers, from, prepare, queue);
      } catch (...) {
        TQueuedReply failed;
        failed.closeFirst = true;
        failed.failure = std::current_exception();
        queue.Push(std::move(failed));
      }
      queue.Finish();
    });
  } catch (...) {
    session.stopReader = nullptr;
    session.Enter(TSession::TPhase::Transaction);
    throw;
  }
}

// One command per reply, from numbers[from] on.
void RetrieveInLockstep(TPop3Client& client, const std::vector<int32_t>& numbers, size_t from,
                        const TPop3Client::THeaderPrepare& prepare,
                        const TPop3Client::THeaderReply& onReply) {
  for (size_t i = from; i < numbers.size(); ++i) {
    std::vector<std::string> lines;
    std::string error;
    bool overBound = false;
    std::any prepared;
    try {
      client.RetrieveHeader(numbers[i], lines);
    } catch (const TPop3Error& e) {
      error = e.what();
      overBound = dynamic_cast<const TPop3OverBound*>(&e) != nullptr;
      lines.clear();
    }
    if (error.empty()) prepared = prepare(lines);
    onReply(i, error, overBound, prepared);
  }
}

}  // namespace

// C: TOP 1 0 / C: TOP 2 0 / ... (a window) / S: +OK ... . / S: +OK ... .
void TPop3Client::RetrieveHeaders(
    const std::vector<int32_t>& numbers,
    const std::function<void(size_t index, const std::vector<std::string>& lines,
                             const std::string& error)>& onReply) {
  const std::vector<std::string> none;
  RetrieveHeaders(
      numbers, [](const std::vector<std::string>& lines) -> std::any { return lines; },
      [&](size_t index, const std::string& error, bool, std::any& prepared) {
        auto* lines = std::any_cast<std::vector<std::string>>(&prepared);
        onReply(index, lines ? *lines : none, error);
      });
}

void TPop3Client::RetrieveHeaders(const std::vector<int32_t>& numbers,
                                  const THeaderPrepare& prepare, const THeaderReply& onReply) {
  if (numbers.empty()) return;
  const size_t next = AskPipelining(onReply);
  if (!Connected() || session_->pipelining != TSession::TPipelining::Yes)
    return RetrieveInLockstep(*this, numbers, next, prepare, onReply);
  RetrievePipelined(numbers, next, prepare, onReply);
}

size_t TPop3Client::AskPipelining(const THeaderReply& onReply) {
  if (!Connected() || session_->pipelining != TSession::TPipelining::Unknown) return 0;
  std::string capaError;
  try {
    std::vector<std::string> capabilities;
    session_->Capabilities(capabilities);
  } catch (const TPop3Error& e) {
    capaError = e.what();
  }
  if (capaError.empty()) return 0;
  // The connection is gone; the first header takes the cause.
  std::any nothing;
  onReply(0, capaError, false, nothing);
  return 1;
}

// A sliding window: commands go out ahead of the replies, never more
// unanswered bytes than the socket's send buffer holds, so neither side
// can block the other, and as many as that allows: a far server is kept
// busy by the bytes in flight, not by a count of commands. A
// reader thread keeps the window going while onReply stores what was read
// (a commit, a checkpoint's fsync), so the server is not left idle.
void TPop3Client::RetrievePipelined(const std::vector<int32_t>& numbers, size_t from,
                                    const THeaderPrepare& prepare, const THeaderReply& onReply) {
  TSession& session = *session_;
  const uint64_t serial = session.serial;
  // A reply handler may end the session (a dialog it shows lets other
  // commands of the caller run); then nothing of it may be touched again.
  auto sameSession = [&] { return session_ && session_->serial == serial; };

  TReplyQueue queue;
  StartReader(session, numbers, from, prepare, queue);
  TQueuedReply reply;
  while (queue.Pop(reply)) {
    if (reply.closeFirst) session.Close();
    if (reply.failure) std::rethrow_exception(reply.failure);
    const bool more = reply.index + 1 < numbers.size();
    session.Enter(more && session.Open() ? TSession::TPhase::BatchHandler
                                         : TSession::TPhase::Batch);
    try {
      onReply(reply.index, reply.error, reply.overBound, reply.prepared);
    } catch (...) {
      if (sameSession()) {
        session.Enter(TSession::TPhase::Batch);
        // Replies to the commands sent ahead are still on their way.
        if (more) session.Close();
        session.JoinReader(false);
      }
      throw;
    }
    if (!sameSession())
      return RetrieveInLockstep(*this, numbers, reply.index + 1, prepare, onReply);
    session.Enter(TSession::TPhase::Batch);
    if (!session.Open())
      return RetrieveInLockstep(*this, numbers, reply.index + 1, prepare, onReply);
  }
  session.JoinReader(false);
}

}  // namespace kelvor
