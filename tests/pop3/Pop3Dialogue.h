#pragma once

// A POP3 conversation as a script of steps, played through a fake transport.
//
//   TDialogue d({{"", "+OK ready\r\n"},            // the greeting
//                {"USER user\r\n", "+OK\r\n"},
//                ...});
//   TPop3Client client(d.Factory(/*chunk*/ 1));
//
// Step k's server bytes can be read only once the client has written the
// client bytes of steps 0..k, and the client may write into step k+1 only
// once it has read all server bytes of steps 0..k: a client that reads before
// it sent its command, or sends ahead of the script, fails the test. Reads
// hand out at most `chunk` bytes. Written() and Expected() are compared by the
// test, which proves that nothing more was written.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Pop3Client.h"

namespace kelvor::test {

struct TStep {
  std::string client;
  std::string server;
};

class TDialogue {
 public:
  explicit TDialogue(std::vector<TStep> steps) : state_(std::make_shared<TState>()) {
    size_t client = 0, server = 0;
    for (const TStep& step : steps) {
      state_->expected += step.client;
      state_->stream += step.server;
      client += step.client.size();
      server += step.server.size();
      state_->clientEnd.push_back(client);
      state_->serverEnd.push_back(server);
    }
  }

  // The transports this dialogue hands to a client; each connect replays the
  // script from its start position.
  TTransportFactory Factory(size_t chunk = SIZE_MAX) {
    state_->chunk = chunk;
    auto state = state_;
    return [state](const std::string& host, uint16_t port, int, int) {
      ++state->opens;
      state->host = host;
      state->port = port;
      return std::make_unique<TTransportImpl>(state);
    };
  }

  // The stream ends (as a closed connection) after this many server bytes.
  void CutAt(size_t bytes) { state_->cut = bytes; }
  // At the end of the script a read times out instead of seeing the end.
  void SilentAtEnd() { state_->silentAtEnd = true; }
  void SetSendBufferSize(size_t size) { state_->sendBuffer = size; }
  // A pipelining client may send the commands of later steps before it has
  // read the replies of earlier ones; the server still answers a step only
  // once its command has arrived.
  void AllowSendingAhead() { state_->allowAhead = true; }
  // The most command bytes and steps ever sent and not yet answered in full.
  size_t MaxBytesAhead() const { return state_->maxBytesAhead; }
  size_t MaxStepsAhead() const { return state_->maxStepsAhead; }

  const std::string& Written() const { return state_->written; }
  const std::string& Expected() const { return state_->expected; }
  size_t ServerBytesRead() const { return state_->read; }
  size_t ServerBytes() const { return state_->stream.size(); }
  int Opens() const { return state_->opens; }
  bool Closed() const { return state_->closed; }
  const std::string& Host() const { return state_->host; }
  uint16_t Port() const { return state_->port; }

 private:
  struct TState {
    std::string expected, stream, written;
    std::vector<size_t> clientEnd, serverEnd;
    size_t chunk = SIZE_MAX;
    size_t cut = SIZE_MAX;
    size_t read = 0;
    size_t sendBuffer = 64 * 1024;
    bool silentAtEnd = false;
    bool allowAhead = false;
    size_t maxBytesAhead = 0;
    size_t maxStepsAhead = 0;
    bool closed = false;
    int opens = 0;
    std::string host;
    uint16_t port = 0;
  };

  class TTransportImpl : public TTransport {
   public:
    explicit TTransportImpl(std::shared_ptr<TState> state) : s_(std::move(state)) {}

    size_t Read(char* buffer, size_t size) override {
      if (!open_) throw TPop3Error("read on a closed transport");
      size_t allowed = 0;
      for (size_t k = 0; k < s_->clientEnd.size(); ++k)
        if (s_->written.size() >= s_->clientEnd[k]) allowed = s_->serverEnd[k];
      size_t limit = std::min(allowed, s_->cut);
      if (s_->read >= limit) {
        if (s_->read >= s_->cut || s_->read == s_->stream.size()) {
          if (s_->silentAtEnd) throw TPop3Error("no reply within 1 ms");
          return 0;
        }
        ADD_FAILURE() << "the client waits for a reply before it sent its command; written: "
                      << testing::PrintToString(s_->written);
        throw TPop3Error("the script is waiting for a command");
      }
      size_t n = std::min({size, s_->chunk, limit - s_->read});
      std::copy_n(s_->stream.data() + s_->read, n, buffer);
      s_->read += n;
      return n;
    }

    void Write(const char* data, size_t size) override {
      if (!open_) throw TPop3Error("write on a closed transport");
      s_->written.append(data, size);
      if (s_->expected.compare(0, s_->written.size(), s_->written) != 0 ||
          s_->written.size() > s_->expected.size()) {
        ADD_FAILURE() << "unexpected bytes from the client: " << testing::PrintToString(s_->written)
                      << "\nexpected: " << testing::PrintToString(s_->expected);
        throw TPop3Error("unexpected write");
      }
      size_t answered = 0, stepsAhead = 0;
      for (size_t k = 0; k < s_->clientEnd.size(); ++k) {
        if (s_->read >= s_->serverEnd[k]) answered = s_->clientEnd[k];
        else if (s_->written.size() >= s_->clientEnd[k]) ++stepsAhead;
      }
      s_->maxBytesAhead = std::max(s_->maxBytesAhead, s_->written.size() - answered);
      s_->maxStepsAhead = std::max(s_->maxStepsAhead, stepsAhead);
      if (s_->allowAhead) return;
      for (size_t k = 1; k < s_->clientEnd.size(); ++k) {
        if (s_->written.size() > s_->clientEnd[k - 1] && s_->read < s_->serverEnd[k - 1]) {
          ADD_FAILURE() << "the client sent ahead of the replies it had read; written: "
                        << testing::PrintToString(s_->written);
          throw TPop3Error("sent ahead");
        }
      }
    }

    void Close() override {
      open_ = false;
      s_->closed = true;
    }
    bool IsOpen() const override { return open_; }
    size_t SendBufferSize() const override { return s_->sendBuffer; }

   private:
    std::shared_ptr<TState> s_;
    bool open_ = true;
  };

  std::shared_ptr<TState> state_;
};

// The steps of a login as user "user" with password "secret".
inline std::vector<TStep> LoginSteps() {
  return {{"", "+OK ready\r\n"}, {"USER user\r\n", "+OK\r\n"}, {"PASS secret\r\n", "+OK in\r\n"}};
}

inline std::vector<TStep> operator+(std::vector<TStep> a, const std::vector<TStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void SetLogin(TPop3Client& client) {
  client.Host = "mail.test";
  client.Username = "user";
  client.Password = "secret";
}

}  // namespace kelvor::test
