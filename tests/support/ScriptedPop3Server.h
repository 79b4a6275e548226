#pragma once

// TScriptedPop3Server: a POP3 server on 127.0.0.1 for tests.
//
//   TScriptedPop3Server server;                 // listening at once, ephemeral port
//   server.AddMessage("abc", "Subject: x\r\n\r\nbody\r\n");
//   client.Host = server.Address();             // "127.0.0.1:PORT"
//   ...                                         // user "user", password "secret"
//   EXPECT_EQ(server.Commands()[0], "USER user");
//
// By default it is a correct RFC 1939 server over its mailbox: USER, PASS,
// STAT, LIST, UIDL, TOP, RETR, DELE, NOOP, RSET, QUIT, CAPA (with or without
// PIPELINING). Messages are numbered 1.. in the order added; RETR and TOP send
// them dot-stuffed with CR LF line ends; "TOP n 0" sends the header up to the
// first empty line. DELE only marks: a session ending with QUIT removes the
// marked messages (before its +OK goes out), a dropped session keeps them.
// Sessions are served one after another in a background thread; the
// destructor stops it without waiting for a client.
//
// Faults, for the k-th occurrence of a command verb counted over all sessions
// (occurrence 1 is the first), or for every occurrence with kEvery:
//   server.ReplyWith("TOP", "-ERR gone", 2);    // that line instead of the reply
//   server.ReplyRaw("RETR", "+OK\r\nab");       // these bytes, verbatim
//   server.StaySilent("UIDL");                  // no reply; the session waits
//                                               // for the client to go away
//   server.DropConnection("RETR", kEvery, 10);  // the first 10 bytes of the
//                                               // real reply, then close
//   server.ResetConnection("TOP", 150);         // a TCP reset instead of the
//                                               // reply
//   server.SendForEver("TOP", "+OK\r\n", "X: y\r\n", 100);  // the head, then
//                                               // the line every 100 ms (0: at
//                                               // once), until the client goes
// A ReplyWith line beginning with "+" lets the command take effect as the real
// reply would (PASS logs in, DELE marks); any other fault does not.
// Greeting: SetGreeting("+OK hi") (the line), or SetGreetingMode(Silent /
// Drop). Output: SetChunking(bytes per write, ms between writes) drip-feeds
// every reply, SetBareLf(true) ends lines with LF alone. SetOneAtATime(true)
// reads commands one byte at a time and answers each before reading the next
// (a pipelining server that stalls). SetIdleTimeout(ms) ends a logged-in
// session that sent no command for that long with "-ERR Disconnected for
// inactivity." and a close, as Dovecot does. Settings may change between
// sessions.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::test {

class TScriptedPop3Server {
 public:
  static constexpr int kEvery = 0;
  enum class TGreetingMode { Normal, Silent, Drop };

  TScriptedPop3Server();
  ~TScriptedPop3Server();
  TScriptedPop3Server(const TScriptedPop3Server&) = delete;
  TScriptedPop3Server& operator=(const TScriptedPop3Server&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  uint16_t Port() const { return port_; }

  // The mailbox.
  void AddMessage(const std::string& uidl, const std::string& content);
  // The UIDLs of the messages not removed by a committed session, in order.
  std::vector<std::string> Uidls() const;

  void SetCredentials(const std::string& user, const std::string& password);
  void SetPipelining(bool advertised);
  void SetGreeting(const std::string& line);
  void SetGreetingMode(TGreetingMode mode);
  void SetChunking(size_t bytesPerWrite, int delayMs);
  void SetBareLf(bool bareLf);
  void SetOneAtATime(bool oneAtATime);
  void SetIdleTimeout(int ms);

  void ReplyWith(const std::string& verb, const std::string& line, int occurrence = kEvery);
  void ReplyRaw(const std::string& verb, const std::string& bytes, int occurrence = kEvery);
  void StaySilent(const std::string& verb, int occurrence = kEvery);
  void DropConnection(const std::string& verb, int occurrence = kEvery, size_t afterBytes = 0);
  void ResetConnection(const std::string& verb, int occurrence = kEvery);
  void SendForEver(const std::string& verb, const std::string& head, const std::string& line,
                   int intervalMs, int occurrence = kEvery);

  // Every command line received, without its line end, over all sessions.
  std::vector<std::string> Commands() const;
  // Sessions accepted so far.
  int Sessions() const;
  // Waits until `count` sessions have ended (up to timeoutMs); false on timeout.
  bool WaitForSessionsEnded(int count, int timeoutMs) const;

 private:
  enum class TFaultKind { Reply, Raw, Silent, Drop, Reset, ForEver };
  struct TFault {
    TFaultKind kind;
    int occurrence;
    std::string bytes;
    size_t afterBytes = 0;
    std::string line = {};
    int intervalMs = 0;
  };
  struct TMessage {
    std::string uidl;
    std::string content;
  };
  class TSession;
  friend class TSession;

  void AddFault(const std::string& verb, TFault fault);
  void Run();
  void Serve(int fd);

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<TMessage> messages_;
  std::string user_ = "user";
  std::string password_ = "secret";
  bool pipelining_ = true;
  std::string greeting_ = "+OK POP3 server ready";
  TGreetingMode greetingMode_ = TGreetingMode::Normal;
  size_t chunk_ = 0;
  int delayMs_ = 0;
  bool bareLf_ = false;
  bool oneAtATime_ = false;
  int idleTimeoutMs_ = -1;
  std::map<std::string, std::vector<TFault>> faults_;
  std::map<std::string, int> seen_;
  std::vector<std::string> commands_;
  int sessions_ = 0;
  int sessionsEnded_ = 0;

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvor::test
