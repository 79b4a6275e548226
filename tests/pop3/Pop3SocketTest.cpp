// The POP3 client over real loopback sockets against the scripted server.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Pop3Client.h"
#include "ScriptedPop3Server.h"

namespace kelvor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using TClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort a measurement. The cast cuts
// off fractions: 299.9 ms gives 299, one reason why the lower bounds in the tests lie 10 ms below
// the timeout.
long MsSince(TClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
}

// Has lines that begin with one and with two dots and no line end after the last line. Sent as a
// POP3 message it gains a final CRLF and counts 67 octets.
const std::string kFirst =
    "Subject: first\r\nFrom: a@example.com\r\n\r\nHello\r\n.hidden\r\n..two\r\nbye";
// Has bare LF line ends. Each becomes CRLF on the wire, so its 42 characters with 4 line ends
// count 46 octets.
const std::string kSecond = "Subject: second\nFrom: b@example.com\n\nbody\n";

class Pop3SocketTest : public ::testing::Test {
 protected:
  // The server must be running before its address can be given to the client, which the order of
  // the members below ensures.
  Pop3SocketTest() {
    server.AddMessage("uid-1", kFirst);
    server.AddMessage("uid-2", kSecond);
    client.Host = server.Address();
    client.Username = "user";
    client.Password = "secret";
    // Bounds how long a test hangs when an expected reply never comes.
    client.ReadTimeoutMs = 5000;
  }

  std::string Retrieve(int32_t number) {
    std::string body;
    // The body arrives in pieces of no fixed size. Appending them makes the result the same
    // however the stream was cut.
    EXPECT_TRUE(client.Retrieve(number, [&](const char* d, size_t n) { body.append(d, n); }));
    return body;
  }

  // The whole conversation of a check and a download.
  void FullSession() {
    client.Connect(2000);
    client.Noop();
    std::vector<std::string> lines;
    // ASSERT leaves just this helper, not the test that called it, so after a failure here the
    // caller still runs its remaining lines.
    ASSERT_TRUE(client.UidlListing(lines));
    EXPECT_THAT(lines, ElementsAre("1 uid-1", "2 uid-2"));
    // Uses the vector that still holds the UIDL lines: the header must replace them, or the exact
    // match that follows fails.
    client.RetrieveHeader(2, lines);
    EXPECT_THAT(lines, ElementsAre("Subject: second", "From: b@example.com"));
    // On the wire the dotted lines are "..hidden" and "...two". The client has to take exactly one
    // dot off each, and must not take a line that starts with a dot for the terminator.
    EXPECT_EQ(Retrieve(1),
              "Subject: first\r\nFrom: a@example.com\r\n\r\nHello\r\n.hidden\r\n..two\r\nbye\r\n");
    EXPECT_EQ(Retrieve(2), "Subject: second\r\nFrom: b@example.com\r\n\r\nbody\r\n");
  }

  // Declared before the client and so destroyed after it: the client closes its connection while
  // the server still exists.
  TScriptedPop3Server server;
  TPop3Client client;
};

TEST_F(Pop3SocketTest, AWholeSessionCommitsItsDeletionAtQuit) {
  FullSession();
  // DELE only marks the message. The server removes it when the session ends with QUIT, which is
  // why the list is looked at on both sides of Disconnect.
  client.Delete(2);
  EXPECT_THAT(server.Uidls(), ElementsAre("uid-1", "uid-2"));  // not before QUIT
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_THAT(server.Uidls(), ElementsAre("uid-1"));
  // The host names no mechanism, so USER comes first, with no CAPA before it. TOP 2 0 asks for the
  // header and no body lines.
  EXPECT_THAT(server.Commands(), ElementsAre("USER user", "PASS secret", "NOOP", "UIDL", "TOP 2 0",
                                             "RETR 1", "RETR 2", "DELE 2", "QUIT"));
}

// The scripted server is the peer of many tests: its own replies are checked
// here, command by command, over a raw connection.
TEST_F(Pop3SocketTest, TheScriptedServerAnswersAsAPop3Server) {
  // One session, so the rows depend on their order. STAT fails before the login and works after
  // it. The sizes add up: 67 + 46 = 113. DELE 1 takes message 1 out of LIST without renumbering
  // message 2, RSET brings it back, and DELE 2 is then the one mark left for QUIT to commit.
  const std::pair<std::string, std::string> exchange[] = {
      {"", "+OK POP3 server ready\r\n"},
      {"STAT", "-ERR not logged in\r\n"},
      {"CAPA", "+OK Capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\nPIPELINING\r\n.\r\n"},
      {"USER user", "+OK\r\n"},
      {"PASS wrong", "-ERR invalid login\r\n"},
      {"USER user", "+OK\r\n"},
      {"PASS secret", "+OK logged in\r\n"},
      {"STAT", "+OK 2 113\r\n"},
      {"LIST", "+OK\r\n1 67\r\n2 46\r\n.\r\n"},
      {"UIDL 2", "+OK 2 uid-2\r\n"},
      {"UIDL 3", "-ERR no such message\r\n"},
      {"TOP 1 1", "+OK 67 octets\r\nSubject: first\r\nFrom: a@example.com\r\n\r\nHello\r\n.\r\n"},
      {"RETR 1",
       "+OK 67 octets\r\nSubject: first\r\nFrom: a@example.com\r\n\r\nHello\r\n..hidden\r\n"
       "...two\r\nbye\r\n.\r\n"},
      {"DELE 1", "+OK message 1 deleted\r\n"},
      {"DELE 1", "-ERR message 1 already deleted\r\n"},
      {"LIST", "+OK\r\n2 46\r\n.\r\n"},
      {"RSET", "+OK\r\n"},
      {"STAT", "+OK 2 113\r\n"},
      {"DELE 2", "+OK message 2 deleted\r\n"},
      {"XYZZY", "-ERR unknown command\r\n"},
      {"QUIT", "+OK bye\r\n"},
  };
  // Goes around TPop3Client on purpose: the client would undo the dot-stuffing and could hide a
  // wrong reply.
  auto transport = OpenSocketTransport("127.0.0.1", server.Port(), 2000, 2000);
  for (const auto& [command, reply] : exchange) {
    SCOPED_TRACE(command);
    // The empty command of the first row stands for the greeting, which comes unasked. The 2
    // counts the added CRLF.
    if (!command.empty()) transport->Write((command + "\r\n").data(), command.size() + 2);
    std::string got;
    char buffer[512];
    while (got.size() < reply.size()) {
      // Never reads past the expected length. If the server sends too much, the surplus stays in
      // the stream and shows up as a wrong start of the next reply.
      size_t n = transport->Read(buffer, std::min(sizeof buffer, reply.size() - got.size()));
      // Zero means the end of the stream. Without this check a server that closed early would keep
      // the loop running for ever.
      ASSERT_GT(n, 0u) << "closed after " << got;
      got.append(buffer, n);
    }
    EXPECT_EQ(got, reply);
  }
  char byte;
  // Also proves that nothing followed the reply to QUIT, since a leftover byte would be read here.
  EXPECT_EQ(transport->Read(&byte, 1), 0u);  // closed after QUIT
  EXPECT_THAT(server.Uidls(), ElementsAre("uid-1"));
}

TEST_F(Pop3SocketTest, DestroyingTheClientDropsTheSessionAndItsDeletions) {
  {
    // Lives in a scope of its own, so its destructor runs before the checks, with a deletion
    // marked and no Disconnect.
    TPop3Client other;
    other.Host = server.Address();
    other.Username = "user";
    other.Password = "secret";
    other.Connect(2000);
    other.Delete(1);
  }
  // The server notices the closed connection on its own time. Looking at the messages sooner could
  // pass just because the session had not ended yet.
  ASSERT_TRUE(server.WaitForSessionsEnded(1, 5000));
  EXPECT_THAT(server.Uidls(), ElementsAre("uid-1", "uid-2"));
  EXPECT_THAT(server.Commands(), Not(::testing::Contains("QUIT")));
}

TEST_F(Pop3SocketTest, AWrongPasswordFailsWithoutShowingIt) {
  // Changes the server's side. The client keeps "secret", which is now wrong.
  server.SetCredentials("user", "other");
  try {
    client.Connect(2000);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    // Compares the whole text, so the password can't stand anywhere in it; the command is shown
    // with a mask in its place.
    EXPECT_STREQ(e.what(), "PASS ****: -ERR invalid login");
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(server.WaitForSessionsEnded(1, 5000));  // the client closed it
}

// A server may close once it has sent a message: the end of the stream
// after the terminator is no byte after the message.
TEST_F(Pop3SocketTest, AServerClosingRightAfterTheMessageGivesItWhole) {
  // The last number is how many bytes of the reply go out before the close. 1 << 20 is far more
  // than this 67-octet message needs, so the reply is sent whole and the connection is closed
  // behind it.
  server.DropConnection("RETR", 1, size_t{1} << 20);
  client.Connect(2000);
  std::string body;
  EXPECT_TRUE(client.Retrieve(1, [&](const char* d, size_t n) {
    body.append(d, n);
    // The end of the stream is there before the client looks past the
    // terminator.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }));
  EXPECT_EQ(body,
            "Subject: first\r\nFrom: a@example.com\r\n\r\nHello\r\n.hidden\r\n..two\r\nbye\r\n");
  // The server is already gone, yet this must not throw: an exception would fail the test.
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
}

TEST_F(Pop3SocketTest, DripFedAndBareLfRepliesGiveTheSameSession) {
  // Small pieces split line ends and the terminator between reads, so the client has to put lines
  // together across them.
  server.SetChunking(3, 1);
  // Even with bare LF on the wire the session must hand out CRLF, because FullSession compares the
  // bodies byte for byte.
  server.SetBareLf(true);
  FullSession();
  client.Disconnect();
}

TEST_F(Pop3SocketTest, FaultsOfTheScriptedServerReachTheClient) {
  // The last argument picks which UIDL gets the fault, here the first. Later ones are answered as
  // usual, which the second session at the end relies on.
  server.ReplyWith("UIDL", "-ERR locked", 1);
  // The status is in lower case, and the client must still take it as success.
  server.ReplyRaw("TOP", "+ok\r\nSubject: raw\r\n.\r\n", 1);
  // Cuts the reply after 30 bytes. The message alone has 67 octets, so the cut falls before its
  // terminator.
  server.DropConnection("RETR", 1, 30);
  client.Connect(2000);
  // Starts with an entry, so the check for an empty vector proves that a refused UIDL clears it
  // and does not merely leave it alone.
  std::vector<std::string> lines{"x"};
  EXPECT_FALSE(client.UidlListing(lines));
  EXPECT_TRUE(lines.empty());
  // Works on the same connection: a -ERR to UIDL gives false and does not end the session.
  client.RetrieveHeader(1, lines);
  EXPECT_THAT(lines, ElementsAre("Subject: raw"));
  std::string body;
  try {
    client.Retrieve(1, [&](const char* d, size_t n) { body.append(d, n); });
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("RETR 1: "));
  }
  // After a reply that broke off, the client can't know where the next one would start, so the
  // connection must not be used again. The FullSession that follows has to connect anew.
  EXPECT_FALSE(client.Connected());
  // The next session gets the real replies again.
  FullSession();
}

TEST_F(Pop3SocketTest, ASilentServerFailsAfterTheReadTimeout) {
  client.ReadTimeoutMs = 300;
  const struct {
    const char* name;
    // Applied to a fresh server before the client connects, because a fault in the greeting could
    // not be set any later.
    std::function<void(TScriptedPop3Server&)> fault;
    std::string error;
  } cases[] = {
      {"greeting",
       [](TScriptedPop3Server& s) {
         s.SetGreetingMode(TScriptedPop3Server::TGreetingMode::Silent);
       },
       "greeting: no reply from 127.0.0.1:"},
      {"PASS", [](TScriptedPop3Server& s) { s.StaySilent("PASS"); }, "PASS ****: no reply from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps the fault of one out of the next.
    TScriptedPop3Server silent;
    c.fault(silent);
    client.Host = silent.Address();
    auto start = TClock::now();
    try {
      client.Connect(2000);
      ADD_FAILURE() << "no error";
    } catch (const TPop3Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), HasSubstr("within 300 ms"));
    }
    long elapsed = MsSince(start);
    // 10 ms below the timeout, to allow for rounding. The upper bound is generous for a slow
    // machine, yet lies below the fixture's 5000 ms, so it also shows that the shorter timeout was
    // used.
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(client.Connected());
  }
}

TEST_F(Pop3SocketTest, AServerThatDropsBeforeTheGreetingFails) {
  server.SetGreetingMode(TScriptedPop3Server::TGreetingMode::Drop);
  try {
    client.Connect(2000);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    // Fixes just the step that failed, not the reason after it.
    EXPECT_THAT(e.what(), ::testing::StartsWith("greeting: "));
  }
  // The same client and server go on from here: a failed greeting must leave the client fit to
  // connect again.
  server.SetGreetingMode(TScriptedPop3Server::TGreetingMode::Normal);
  server.SetGreeting("+OK <1.2@x> welcome");
  client.Connect(2000);
  // The dropped connection counts as a session too, which makes two.
  EXPECT_EQ(server.Sessions(), 2);
}

TEST(Pop3ConnectTest, AClosedPortFailsAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one; getsockname then tells which. The
  // socket never listens.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  uint16_t port = ntohs(address.sin_port);
  ::close(fd);  // nobody listens there now

  auto start = TClock::now();
  try {
    OpenSocketTransport("127.0.0.1", port, 2000, 2000);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    // Matches the whole text: address, port and the system's own reason, so a refused connection
    // can be told from a timeout.
    EXPECT_EQ(std::string(e.what()),
              "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  }
  EXPECT_LT(MsSince(start), 1000);
}

TEST(Pop3ConnectTest, AnUnknownHostNameFailsWithTheResolversReason) {
  try {
    // The top-level domain .invalid is reserved and never exists, so the lookup fails on every
    // network.
    OpenSocketTransport("no-such-host.invalid", 110, 2000, 2000);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    // The words after the prefix come from the resolver and differ between systems, so they are
    // left open.
    EXPECT_THAT(e.what(), ::testing::StartsWith("cannot resolve host no-such-host.invalid: "));
  }
  // An empty host must be an error and not be taken for the local machine.
  EXPECT_THROW(OpenSocketTransport("", 110, 2000, 2000), TPop3Error);
}

TEST(Pop3ConnectTest, ConnectsOverIpv6Loopback) {
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // The order matters: with no socket the second half is not evaluated, so bind never sees a bad
  // descriptor. Machines without IPv6 skip the test instead of failing it.
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (listener >= 0) ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  uint16_t port = ntohs(address.sin6_port);
  std::string host;
  uint16_t splitPort = 0;
  // The brackets keep the colons of the address apart from the one before the port.
  SplitHostPort("[::1]:" + std::to_string(port), host, splitPort);
  // Succeeds before accept is called, because the kernel completes the handshake for a listening
  // socket and queues the connection.
  auto transport = OpenSocketTransport(host, splitPort, 2000, 2000);
  EXPECT_TRUE(transport->IsOpen());
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::write(accepted, "+OK\r\n", 5), 5);
  char buffer[8];
  // Asks for 8 bytes and gets the 5 that are there: Read does not wait for a full buffer.
  EXPECT_EQ(transport->Read(buffer, sizeof buffer), 5u);
  ::close(accepted);
  ::close(listener);
}

// A listener that never accepts, with its queue full: a further connect is
// never answered, as with a host that drops our packets.
TEST(Pop3ConnectTest, AConnectThatNeverCompletesFailsAtTheConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Asks for the shortest queue, so that few connections are needed to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  uint16_t port = ntohs(address.sin_port);
  // Keeps the filling connections open. Were they closed in the loop, the queue might not stay
  // full for the measured connect.
  std::vector<std::unique_ptr<TTransport>> fillers;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    try {
      fillers.push_back(OpenSocketTransport("127.0.0.1", port, 200, 200));
    } catch (const TPop3Error&) {
      // The first connect that fails is taken as the sign of a full queue. With 8 tries of 200 ms
      // each, the loop ends within about two seconds even if that never happens.
      full = true;
    }
  }
  if (!full) {
    ::close(listener);
    GTEST_SKIP() << "this kernel completes connects to a full listen queue";
  }
  auto start = TClock::now();
  try {
    // The two timeouts differ, and the upper bound on the elapsed time is below the second, so
    // waiting for the wrong one would show.
    OpenSocketTransport("127.0.0.1", port, 500, 2000);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no connection within 500 ms"));
  }
  long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 490);
  EXPECT_LT(elapsed, 2000);
  ::close(listener);
}

// The name lookup is part of the connect: a resolver that never answers ends
// at the connect timeout, not at its own (seconds a server, several tries).
TEST(Pop3ConnectTest, ANameLookupThatNeverAnswersFailsAtTheConnectTimeout) {
  // The first client never gets as far as this server; it provides a port, and the second client
  // logs in to it.
  TScriptedPop3Server server;
  struct TGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  // Shared, because the lookup may still be waiting when Connect has given up. The copy in the
  // lambda keeps the gate alive for as long as the lookup can touch it.
  auto gate = std::make_shared<TGate>();
  auto silent = [gate](const char*, const char*, const addrinfo*, addrinfo** result) {
    std::unique_lock lock(gate->mutex);
    // The limit of 20 s keeps a stuck lookup from waiting for ever, and is far beyond the 500 ms
    // under test. The predicate guards against spurious wakeups and against a gate opened before
    // the wait began.
    gate->opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    *result = nullptr;
    return EAI_AGAIN;
  };
  TPop3Client client(SocketTransportWithLookup(silent));
  client.Host = "mail.example.test:" + std::to_string(server.Port());
  client.Username = "user";
  client.Password = "secret";
  auto start = TClock::now();
  try {
    client.Connect(500);
    ADD_FAILURE() << "no error";
  } catch (const TPop3Error& e) {
    EXPECT_STREQ(e.what(), "cannot resolve host mail.example.test: no answer within 500 ms");
  }
  long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 490);
  EXPECT_LT(elapsed, 3000);
  {
    // The flag is set under the mutex, so the waiting lookup can't check it and fall asleep
    // between the change and the notification.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();

  // The same seam with a lookup that answers reaches the server.
  auto loopback = [](const char*, const char* service, const addrinfo* hints, addrinfo** result) {
    // Ignores the name but passes on the service and the hints, so the address it gives still fits
    // the port and socket type that were asked for.
    return ::getaddrinfo("127.0.0.1", service, hints, result);
  };
  TPop3Client reached(SocketTransportWithLookup(loopback));
  // The same name that failed above, so the lookup alone makes the difference.
  reached.Host = client.Host;
  reached.Username = "user";
  reached.Password = "secret";
  reached.Connect(2000);
  EXPECT_TRUE(reached.Connected());
}

// ---------------------------------------------------------------------------
// RetrieveHeaders over the socket.

using TReplies = std::vector<std::tuple<size_t, std::vector<std::string>, std::string>>;

// Names the first reply that differs instead of printing all of them.
void ExpectSameReplies(const TReplies& actual, const TReplies& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  // Stops at the shorter length, so a missing reply is reported by the size check and not by a
  // read past the end.
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "reply " << i << " differs: " << ::testing::PrintToString(actual[i])
                    << "\nexpected: " << ::testing::PrintToString(expected[i]);
      // One lost reply shifts all that follow, so going on would bury the cause under up to a
      // hundred more differences.
      return;
    }
  }
}

TReplies HeadersOf(TPop3Client& client, const std::vector<int32_t>& numbers) {
  TReplies replies;
  client.RetrieveHeaders(
      numbers, [&](size_t index, const std::vector<std::string>& lines, const std::string& error) {
        // Stores copies of the lines and the error, since the references are only sure to be good
        // during the call.
        replies.emplace_back(index, lines, error);
      });
  return replies;
}

// Connects as the scripted server's user.
void Login(TPop3Client& client, const TScriptedPop3Server& server, int readTimeoutMs) {
  client.Host = server.Address();
  client.Username = "user";
  client.Password = "secret";
  // Set before Connect, so it also bounds the replies of the login itself.
  client.ReadTimeoutMs = readTimeoutMs;
  client.Connect(2000);
}

// 120 messages; TOP fails for the 5th and the 70th, and the 100th reply is cut.
TReplies HeadersFromFaultyServer(bool pipelining, bool oneAtATime,
                                 std::vector<std::string>* commands = nullptr) {
  TScriptedPop3Server server;
  server.SetPipelining(pipelining);
  server.SetOneAtATime(oneAtATime);
  std::vector<int32_t> numbers;
  for (int n = 1; n <= 120; ++n) {
    // The subject grows by 7 characters with each message, from 7 to 840, so no two replies are
    // alike and a reply given to the wrong index shows. The header line ".X" needs its dot stuffed
    // in a TOP reply too.
    server.AddMessage("u" + std::to_string(n),
                      "Subject: " + std::string(n * 7, 's') + "\r\n.X: y\r\n\r\nbody\r\n");
    numbers.push_back(n);
  }
  // The number counts TOP commands, not messages. Messages are asked for once each and in order,
  // so the 5th TOP is also the one for message 5.
  server.ReplyWith("TOP", "-ERR busy", 5);
  server.ReplyWith("TOP", "-ERR no such message", 70);
  // The subject of message 100 alone has 700 characters, so a cut after 40 bytes lies inside the
  // reply.
  server.DropConnection("TOP", 100, 40);
  TPop3Client client;
  Login(client, server, 5000);
  TReplies replies = HeadersOf(client, numbers);
  EXPECT_FALSE(client.Connected());
  // Read here because the server is gone once this function returns.
  if (commands) *commands = server.Commands();
  return replies;
}

TEST(Pop3PipeliningSocketTest, PipelinedAndLockstepGiveTheSameReplies) {
  std::vector<std::string> lockstepCommands, pipelinedCommands;
  TReplies lockstep = HeadersFromFaultyServer(false, false, &lockstepCommands);
  TReplies pipelined = HeadersFromFaultyServer(true, false, &pipelinedCommands);
  ExpectSameReplies(pipelined, lockstep);
  // Each message gets its reply, even those after the broken connection, so the indexes below are
  // in range.
  ASSERT_EQ(lockstep.size(), 120u);
  EXPECT_EQ(std::get<1>(lockstep[0]), (std::vector<std::string>{"Subject: sssssss", ".X: y"}));
  // Indexes count from 0 and messages from 1, so message 5 is at index 4. A -ERR touches its own
  // message, and the next ones go on.
  EXPECT_EQ(std::get<2>(lockstep[4]), "TOP 5 0: -ERR busy");
  EXPECT_EQ(std::get<2>(lockstep[69]), "TOP 70 0: -ERR no such message");
  EXPECT_EQ(std::get<2>(lockstep[99]), "TOP 100 0: the server closed the connection");
  // Messages after the break are reported one by one with an error instead of being left out.
  EXPECT_EQ(std::get<2>(lockstep[119]), "TOP 120 0: not connected");
  EXPECT_EQ(std::get<2>(lockstep[98]), "");
  // Lockstep stops sending at the broken reply; the pipelined window already
  // held commands past it.
  EXPECT_EQ(lockstepCommands.back(), "TOP 100 0");
  // Comes after USER and PASS. The client asks in both runs, since the answer is what tells it
  // whether it may pipeline.
  EXPECT_EQ(lockstepCommands[2], "CAPA");
  EXPECT_EQ(pipelinedCommands[2], "CAPA");
}

TEST(Pop3PipeliningSocketTest, AServerThatAnswersOneCommandAtATimeDoesNotStallThePipeline) {
  auto start = TClock::now();
  TReplies stalled = HeadersFromFaultyServer(true, true);
  // The faulty server's client has a read timeout of 5000 ms, so a stall that ended by that
  // timeout would exceed this limit.
  EXPECT_LT(MsSince(start), 4000);  // far below the read timeout: no deadlock
  ExpectSameReplies(stalled, HeadersFromFaultyServer(false, false));
}

// ---------------------------------------------------------------------------
// The reader thread of a pipelined batch.

size_t TopsSent(const TScriptedPop3Server& server) {
  size_t count = 0;
  // Counts what the server has read, which can lag behind what the client has written.
  for (const std::string& command : server.Commands())
    if (command.rfind("TOP ", 0) == 0) ++count;
  return count;
}

// Waits up to timeoutMs for the count of TOP commands to stop growing for
// quietMs; gives the count.
size_t TopsSentOnceQuiet(const TScriptedPop3Server& server, int quietMs, int timeoutMs) {
  auto start = TClock::now();
  size_t last = TopsSent(server);
  // Two clocks run here: start bounds the whole wait, while since begins again each time the count
  // grows. With quietMs at 300, a count that last changed at 450 ms is returned at about 750 ms.
  auto since = TClock::now();
  while (MsSince(start) < timeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = TopsSent(server);
    if (now != last) {
      last = now;
      since = TClock::now();
    } else if (MsSince(since) >= quietMs) {
      break;
    }
  }
  // Reached after the timeout as well, so the caller gets the latest count even if it never
  // settled.
  return last;
}

TEST(Pop3ReaderTest, TheServerIsKeptBusyWhileAReplyIsHandledAndOnlyABoundedWayAhead) {
  // More commands than the send buffer holds: 10,000 of at least 9 bytes.
  constexpr int kMails = 10000;
  TScriptedPop3Server server;
  std::vector<int32_t> numbers;
  for (int n = 1; n <= kMails; ++n) {
    server.AddMessage("u" + std::to_string(n), "Subject: m" + std::to_string(n) + "\r\n\r\nb\r\n");
    numbers.push_back(n);
  }
  TPop3Client client;
  Login(client, server, 5000);
  size_t aheadWhileBusy = 0;
  std::vector<size_t> order;
  std::vector<std::string> subjects;
  client.RetrieveHeaders(
      numbers, [&](size_t index, const std::vector<std::string>& lines, const std::string& error) {
        // While the first reply is handled, more commands go out than fit
        // in one top-up, but not the whole mailbox: no more than the send
        // buffer (at most 64 KB) holds, and what is read ahead waits in
        // bounded memory.
        if (index == 0) aheadWhileBusy = TopsSentOnceQuiet(server, 300, 5000);
        order.push_back(index);
        subjects.push_back(error.empty() && !lines.empty() ? lines[0] : error);
      });
  // Proves that commands kept going out while the handler was blocked, beyond what a single top-up
  // would have sent.
  EXPECT_GT(aheadWhileBusy, 64u + 8u);
  // The shortest command, "TOP 1 0" with its CRLF, is 9 bytes, so 64 KB hold at most 65536 / 9 =
  // 7281 of them. That is less than the 10,000 messages, so a client that wrote without bound
  // would fail here.
  EXPECT_LT(aheadWhileBusy, 64u * 1024 / 9);
  ASSERT_EQ(order.size(), size_t{kMails});
  for (size_t i = 0; i < order.size(); ++i) {
    // Replies must be handed over in the order of the request, however far the reader has run
    // ahead.
    ASSERT_EQ(order[i], i);
    ASSERT_EQ(subjects[i], "Subject: m" + std::to_string(i + 1));
  }
  // No message was asked for twice and none was left out.
  EXPECT_EQ(TopsSent(server), size_t{kMails});
  EXPECT_TRUE(client.Connected());
  client.Noop();  // the connection stands at a reply boundary
}

// The reader waits for TOP 3's reply, which never comes, with a read timeout
// of 20 s; whatever the handler of TOP 2's reply does to the connection must
// not wait for that timeout.
struct TInterruptCase {
  const char* name;
  // Runs inside the callback of RetrieveHeaders, while the reader still has the connection, and
  // may use the client or throw.
  std::function<void(TPop3Client&)> inHandler;
};

// GoogleTest finds this by its name and argument type when it prints a parameter. Without it the
// case would be shown as raw bytes, because the struct has no printer of its own.
void PrintTo(const TInterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class TReaderInterruptTest : public ::testing::TestWithParam<TInterruptCase> {};

TEST_P(TReaderInterruptTest, AHandlerThatUsesTheConnectionDoesNotWaitForTheReader) {
  TScriptedPop3Server server;
  for (int n = 1; n <= 5; ++n)
    server.AddMessage("u" + std::to_string(n), "Subject: s\r\n\r\nb\r\n");
  // The third TOP gets no answer, so replies 1 and 2 arrive and the reader is left waiting with 20
  // s to go.
  server.StaySilent("TOP", 3);
  TPop3Client client;
  Login(client, server, 20000);
  TReplies replies;
  auto start = TClock::now();
  try {
    client.RetrieveHeaders({1, 2, 3, 4, 5}, [&](size_t index, const std::vector<std::string>& lines,
                                                const std::string& error) {
      replies.emplace_back(index, lines, error);
      if (index == 1) {
        // Gives the reader time to take up its wait for the third reply; without the pause the
        // handler might act before there is anything to interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is waiting
        GetParam().inHandler(client);
      }
    });
  } catch (const std::runtime_error& e) {
    // Meant for the handler that throws: its exception must come out of RetrieveHeaders unchanged.
    // The other handlers deal with their errors themselves.
    EXPECT_STREQ(e.what(), "disk full");
  }
  // Far below the 20 s read timeout, so the reader must have been woken and not waited out.
  EXPECT_LT(MsSince(start), 3000);
  // Replies to TOP are still outstanding in each case, so the stream can't be used for another
  // command and has to be closed.
  EXPECT_FALSE(client.Connected());
  // The throwing handler ends the batch after two replies. The others let it go on, and then
  // message 3 must be reported as not connected.
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(std::get<2>(replies[1]), "");
  if (replies.size() > 2) {
    EXPECT_EQ(std::get<2>(replies[2]), "TOP 3 0: not connected");
  }
}

// The handlers that use the client expect an error. A command or QUIT can't be sent with replies
// outstanding, and the new connection goes to a port that refuses it, so all four cases end
// without a connection.
INSTANTIATE_TEST_SUITE_P(
    Handlers, TReaderInterruptTest,
    ::testing::Values(
        TInterruptCase{"Command", [](TPop3Client& c) { EXPECT_THROW(c.Noop(), TPop3Error); }},
        TInterruptCase{"Quit", [](TPop3Client& c) { EXPECT_THROW(c.Disconnect(), TPop3Error); }},
        TInterruptCase{"Reconnect",
                       [](TPop3Client& c) {
                         c.Host = "127.0.0.1:1";  // refused at once
                         EXPECT_THROW(c.Connect(2000), TPop3Error);
                       }},
        TInterruptCase{"Throws", [](TPop3Client&) { throw std::runtime_error("disk full"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
