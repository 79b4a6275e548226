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

// While replies are buffered, the window is topped up once this share of
// the send budget is free: fewer, larger writes.
constexpr size_t kTopUpShare = 8;

}  // namespace

// The reader of a pipelined batch: sends the TOP commands of numbers[from..]
// in the sliding window and queues their replies in order. It never closes
// the connection; a reply it was broken in is queued with closeFirst and is
// the last. What was sent and not answered never outgrows the socket's send
// buffer, so a server that answers each command before it reads the next
// cannot block a write of ours while it waits for our read.
void TPop3Client::TSession::ReadWindows(const std::vector<int32_t>& numbers, size_t from,
                                        const THeaderPrepare& prepare, TReplyQueue& queue) {
  TSession& session = *this;
  const size_t budget = session.transport->SendBufferSize();
  std::deque<size_t> unanswered;  // the byte sizes of the commands sent ahead
  size_t unansweredBytes = 0;
  size_t sent = from;
  std::string sendError;           // a write failed: nothing more goes out
  std::vector<std::string> lines;  // reused: its strings keep their storage

  for (size_t index = from; index < numbers.size(); ++index) {
    if (queue.Stopped()) return;
    // Commands go out in small batches while replies are waiting to be read,
    // and the window is filled whole before a read that would have to wait:
    // fewer, larger writes, and the server is never left idle.
    const bool mustWait = session.begin == session.end;
    const bool roomForBatch = unansweredBytes + budget / kTopUpShare <= budget;
    if (sendError.empty() && sent < numbers.size() &&
        (mustWait || roomForBatch || unanswered.empty())) {
      std::string batch;
      while (sent < numbers.size()) {
        std::string line = TopCommand(numbers[sent]) + "\r\n";
        if (!unanswered.empty() && unansweredBytes + line.size() > budget) break;
        batch += line;
        unanswered.push_back(line.size());
        unansweredBytes += line.size();
        ++sent;
      }
      if (!batch.empty()) {
        try {
          session.transport->Write(batch.data(), batch.size());
        } catch (const TPop3Error& e) {
          // The replies to the commands that went out before may still be
          // read; the first command that could not be sent takes the error,
          // as it would have in lockstep.
          sendError = session.ErrorText(TopCommand(numbers[index]), e.what());
          size_t lost = 0;
          while (sent > index && lost < batch.size()) {
            lost += unanswered.back();
            unansweredBytes -= unanswered.back();
            unanswered.pop_back();
            --sent;
          }
        }
      }
    }
    if (unanswered.empty()) {
      // Nothing of this reply was sent: the write failed before it.
      TQueuedReply reply;
      reply.index = index;
      reply.error = sendError.empty() ? TopCommand(numbers[index]) + ": not connected" : sendError;
      reply.closeFirst = true;
      queue.Push(std::move(reply));
      return;
    }
    unansweredBytes -= unanswered.front();
    unanswered.pop_front();

    std::string command = TopCommand(numbers[index]);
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
    const bool last = reply.closeFirst;
    if (!queue.Push(std::move(reply)) || last) return;
  }
}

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
  size_t next = 0;

  auto lockstepFrom = [&](size_t from) {
    for (size_t i = from; i < numbers.size(); ++i) {
      std::vector<std::string> lines;
      std::string error;
      bool overBound = false;
      std::any prepared;
      try {
        RetrieveHeader(numbers[i], lines);
      } catch (const TPop3Error& e) {
        error = e.what();
        overBound = dynamic_cast<const TPop3OverBound*>(&e) != nullptr;
        lines.clear();
      }
      if (error.empty()) prepared = prepare(lines);
      onReply(i, error, overBound, prepared);
    }
  };

  if (numbers.empty()) return;
  if (Connected() && session_->pipelining == TSession::TPipelining::Unknown) {
    std::string capaError;
    try {
      std::vector<std::string> capabilities;
      session_->Capabilities(capabilities);
    } catch (const TPop3Error& e) {
      capaError = e.what();
    }
    if (!capaError.empty()) {
      // The connection is gone; the first header takes the cause.
      std::any nothing;
      onReply(0, capaError, false, nothing);
      next = 1;
    }
  }
  if (!Connected() || session_->pipelining != TSession::TPipelining::Yes) return lockstepFrom(next);

  // A sliding window: commands go out ahead of the replies, never more
  // unanswered bytes than the socket's send buffer holds, so neither side
  // can block the other, and as many as that allows: a far server is kept
  // busy by the bytes in flight, not by a count of commands. A
  // reader thread keeps the window going while onReply stores what was read
  // (a commit, a checkpoint's fsync), so the server is not left idle.
  TSession& session = *session_;
  const uint64_t serial = session.serial;
  // A reply handler may end the session (a dialog it shows lets other
  // commands of the caller run); then nothing of it may be touched again.
  auto sameSession = [&] { return session_ && session_->serial == serial; };

  TReplyQueue queue;
  session.Enter(TSession::TPhase::Batch);
  session.stopReader = [&queue] { queue.Stop(); };
  try {
    session.reader = std::thread([&session, &numbers, next, &prepare, &queue] {
      try {
        session.ReadWindows(numbers, next, prepare, queue);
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
    if (!sameSession()) return lockstepFrom(reply.index + 1);
    session.Enter(TSession::TPhase::Batch);
    if (!session.Open()) return lockstepFrom(reply.index + 1);
  }
  session.JoinReader(false);
}

}  // namespace kelvor
