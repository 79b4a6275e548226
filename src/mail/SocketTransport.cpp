// The POP3 client's TCP transport over POSIX sockets.
//
// The socket stays non-blocking for its whole life: the connect is bounded by
// its timeout in total, the name lookup and all addresses of the name, every read waits in
// poll() no longer than its deadline (the read timeout unless the caller
// gives one) and every write for at most the read timeout, so a silent or
// stuck server can never freeze the caller's thread.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostAddress.h"
#include "Transport.h"
#include "TransportWait.h"

namespace kelvor {

namespace {

using TClock = std::chrono::steady_clock;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

class TSocketTransport : public TTransport {
 public:
  TSocketTransport(int fd, std::string endpoint, int readTimeoutMs)
      : fd_(fd), endpoint_(std::move(endpoint)), readTimeoutMs_(readTimeoutMs) {}
  ~TSocketTransport() override { Close(); }

  size_t Read(char* buffer, size_t size) override {
    return ReadUntil(buffer, size, TClock::now() + std::chrono::milliseconds(readTimeoutMs_));
  }

  size_t ReadUntil(char* buffer, size_t size, TClock::time_point deadline) override {
    if (fd_ < 0) throw TPop3Error("the connection to " + endpoint_ + " is closed");
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        throw TPop3Error("read from " + endpoint_ + " failed: " + ErrnoText(errno));
      short revents = 0;
      if (!WaitFor(fd_, POLLIN, deadline, revents, onWait))
        throw TPop3Error("no reply from " + endpoint_ + " within " +
                         std::to_string(readTimeoutMs_) + " ms");
    }
  }

  void Write(const char* data, size_t size) override {
    if (fd_ < 0) throw TPop3Error("the connection to " + endpoint_ + " is closed");
    // The deadline restarts with every byte accepted: it bounds a stall, not
    // the length of a large write.
    auto deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs_);
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs_);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        throw TPop3Error("write to " + endpoint_ + " failed: " + ErrnoText(errno));
      short revents = 0;
      if (!WaitFor(fd_, POLLOUT, deadline, revents, onWait))
        throw TPop3Error("the server " + endpoint_ + " took no data within " +
                         std::to_string(readTimeoutMs_) + " ms");
    }
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool IsOpen() const override { return fd_ >= 0; }

  // shutdown wakes a poll or recv waiting in another thread; close would not,
  // and would free the number for reuse under it.
  void Interrupt() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Only the peer's shutdown counts: data still unread leaves it open.
  bool PeerClosed() const override {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLERR) return true;
    if (!(p.revents & (POLLRDHUP | POLLHUP))) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  int NativeSocket() const override { return fd_; }

  bool InputWaiting() const override {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  size_t SendBufferSize() const override {
    int value = 0;
    socklen_t length = sizeof value;
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0 || value <= 0)
      return TTransport::SendBufferSize();
    // Linux reports twice the payload it reserves (the rest is bookkeeping).
    return std::clamp<size_t>(static_cast<size_t>(value) / 2, 512, 64 * 1024);
  }

 private:
  int fd_;
  std::string endpoint_;
  int readTimeoutMs_;
};

// One non-blocking connect attempt; the socket on success, -1 with error set
// otherwise (ETIMEDOUT once the deadline passed).
int ConnectOne(const addrinfo& address, TClock::time_point deadline, int& error) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, address.ai_addr, address.ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    short revents = 0;
    bool ready;
    try {
      ready = WaitFor(fd, POLLOUT, deadline, revents);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!ready) {
      error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      error = soError;
      ::close(fd);
      return -1;
    }
  }
  // Commands are single short writes answered by the server: Nagle's delay
  // would only add latency to the pipelined batches.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A lookup runs on a thread of its own so that the connect timeout bounds
// it: the resolver's own timeouts (five seconds a server, several tries) are
// far longer. A lookup given up on goes on to its end unseen and frees what
// it found.
struct TLookupState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int rc = 0;
  int error = 0;
  addrinfo* addresses = nullptr;
};

// A thread still in a lookup runs this library's code when the lookup
// returns: the library must then stay mapped, even if the host unloads it.
void KeepLibraryLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) != 0 && info.dli_fname)
      ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

addrinfo* LookUp(const TNameLookup& lookup, const std::string& host, const std::string& service,
                 TClock::time_point deadline, int timeoutMs) {
  auto state = std::make_shared<TLookupState>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::thread([state, lookup, host, service, hints] {
    addrinfo* found = nullptr;
    int rc = lookup(host.c_str(), service.c_str(), &hints, &found);
    int error = errno;
    std::lock_guard lock(state->mutex);
    if (state->abandoned) {
      if (rc == 0 && found) ::freeaddrinfo(found);
      return;
    }
    state->rc = rc;
    state->error = error;
    state->addresses = rc == 0 ? found : nullptr;
    state->finished = true;
    state->done.notify_one();
  }).detach();

  std::unique_lock lock(state->mutex);
  if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
    state->abandoned = true;
    lock.unlock();
    KeepLibraryLoaded();
    throw TPop3Error("cannot resolve host " + host + ": no answer within " +
                     std::to_string(timeoutMs) + " ms");
  }
  if (state->rc != 0) {
    std::string reason =
        state->rc == EAI_SYSTEM ? ErrnoText(state->error) : ::gai_strerror(state->rc);
    throw TPop3Error("cannot resolve host " + host + ": " + reason);
  }
  return state->addresses;
}

std::unique_ptr<TTransport> Open(const TNameLookup& lookup, const std::string& host, uint16_t port,
                                 int connectTimeoutMs, int readTimeoutMs) {
  std::string endpoint = EndpointText(host, port);
  if (host.empty()) throw TPop3Error("no host given");
  auto deadline = TClock::now() + std::chrono::milliseconds(std::max(connectTimeoutMs, 0));

  addrinfo* addresses =
      LookUp(lookup, host, std::to_string(port), deadline, std::max(connectTimeoutMs, 0));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(addresses, ::freeaddrinfo);

  int lastError = ECONNREFUSED;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    if (RemainingMs(deadline) == 0) {
      lastError = ETIMEDOUT;
      break;
    }
    int error = 0;
    int fd = ConnectOne(*a, deadline, error);
    if (fd >= 0) return std::make_unique<TSocketTransport>(fd, endpoint, readTimeoutMs);
    lastError = error;
  }
  if (lastError == ETIMEDOUT)
    throw TPop3Error("cannot connect to " + endpoint + ": no connection within " +
                     std::to_string(connectTimeoutMs) + " ms");
  throw TPop3Error("cannot connect to " + endpoint + ": " + ErrnoText(lastError));
}

}  // namespace

std::unique_ptr<TTransport> OpenSocketTransport(const std::string& host, uint16_t port,
                                                int connectTimeoutMs, int readTimeoutMs) {
  return Open(::getaddrinfo, host, port, connectTimeoutMs, readTimeoutMs);
}

TTransportFactory SocketTransportWithLookup(TNameLookup lookup) {
  return [lookup](const std::string& host, uint16_t port, int connectTimeoutMs, int readTimeoutMs) {
    return Open(lookup, host, port, connectTimeoutMs, readTimeoutMs);
  };
}

}  // namespace kelvor
