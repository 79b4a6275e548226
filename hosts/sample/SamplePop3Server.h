#pragma once

// TSamplePop3Server: a small POP3 server on 127.0.0.1 that holds a fixed
// mailbox, for the demo of kelvor-host.
//
//   TSamplePop3Server server("demo", "demo");   // listening at once, ephemeral port
//   server.AddMessage("uidl-1", "Subject: x\r\n\r\nbody\r\n");
//   account.host = server.Address();            // "127.0.0.1:PORT"
//
// It answers USER, PASS, STAT, LIST, UIDL, TOP, RETR, DELE, NOOP, RSET, QUIT
// and CAPA as RFC 1939 describes them; messages are numbered 1.. in the order
// added and sent dot-stuffed with CR LF line ends. DELE only marks: the
// mailbox of a demo stays as it is. Sessions are served one after another on
// a thread of the server's own; the destructor ends it without waiting for a
// client.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::sample {

class TSamplePop3Server {
 public:
  // Throws std::runtime_error when no loopback socket can be opened.
  TSamplePop3Server(std::string user, std::string password);
  ~TSamplePop3Server();
  TSamplePop3Server(const TSamplePop3Server&) = delete;
  TSamplePop3Server& operator=(const TSamplePop3Server&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  void AddMessage(const std::string& uidl, const std::string& content);

 private:
  struct TMessage {
    std::string uidl;
    std::string content;
  };
  class TSession;

  void Run();
  std::vector<TMessage> Mailbox() const;

  const std::string user_;
  const std::string password_;
  mutable std::mutex mutex_;
  std::vector<TMessage> messages_;
  int listenFd_ = -1;
  // Written to by the destructor: every wait of the thread watches it.
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kelvor::sample
