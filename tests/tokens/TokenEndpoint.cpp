/*
 * Answers HTTP or HTTPS on loopback from one background thread, so that a test can act as the
 * provider through its handler. A constructor opens the port and starts the thread, which polls
 * for a connection, reads one request, records it, calls the handler and sends the reply before it
 * accepts the next. The test thread meanwhile builds URLs from the port and copies the recorded
 * requests out under the mutex that guards them. BrowserGet stands apart as a blocking client.
 */
#include "TokenEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "Http.h"

namespace kelvor::test {
namespace {

// Splits on '&', then on the first '=', and decodes last, so an encoded separator stays inside its
// value: "a=1&b=x%3Dy" gives "1" for a and "x=y" for b. A piece without '=' is dropped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq != std::string::npos)
      out[cli::UrlDecode(item.substr(0, eq))] = cli::UrlDecode(item.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace

TTokenEndpoint::TTokenEndpoint(THandler handler) : handler_(std::move(handler)) {
  Start();
}

TTokenEndpoint::TTokenEndpoint(THandler handler, const std::string& cert, const std::string& key)
    : handler_(std::move(handler)) {
  // OpenSSL writes with write(): a client that hangs up on the certificate
  // must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The deleter casts back because the member is a shared_ptr<void>. Ownership is taken before the
  // checks below, so the context is also freed when they throw.
  tls_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the token endpoint cannot load its certificate");
  Start();
}

// Must run last in a constructor: the thread started here reads tls_ and handler_.
void TTokenEndpoint::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is still zero, so the kernel picks a free one and getsockname writes it
  // back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("the token endpoint cannot listen");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// Serve notices the flag after its current poll or request. The join comes before the close, so
// the thread cannot poll a closed descriptor.
TTokenEndpoint::~TTokenEndpoint() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string TTokenEndpoint::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::string TTokenEndpoint::Metadata(bool device) const {
  std::string json = "{\"issuer\":\"" + Url() + "\",\"authorization_endpoint\":\"" +
                     Url("/authorize") + "\",\"token_endpoint\":\"" + Url("/token") + "\"";
  if (device) json += ",\"device_authorization_endpoint\":\"" + Url("/device") + "\"";
  return json + ",\"scopes_supported\":[\"mail\",\"offline_access\"]}";
}

std::vector<TTokenEndpoint::TRequest> TTokenEndpoint::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<TTokenEndpoint::TRequest> TTokenEndpoint::Requests(const std::string& path) const {
  std::vector<TRequest> out;
  // Requests() returns a copy, so the lock is already released while the paths are compared.
  for (const auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void TTokenEndpoint::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit is what lets the loop look at stop_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void TTokenEndpoint::Answer(int fd) {
  // Limits each read, not the whole request, so a silent client cannot hold up the single thread,
  // and with it the destructor, for good.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_.get())));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;  // a client that refused the certificate
  }
  auto receive = [&](char* buffer, int size) -> long {
    return ssl ? SSL_read(ssl.get(), buffer, size) : ::recv(fd, buffer, size, 0);
  };
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (headerEnd == std::string::npos &&
        (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, headerEnd);
      // Header names may come in any case. The 15 below is the length of "content-length:", and
      // stoul skips the space after it; without the header the length stays 0 and the request ends
      // at the blank line.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = head.find("content-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
    }
    // With headerEnd at 120 and a length of 30, the request is whole at 154 bytes. This is tested
    // before receiving, since one read may bring headers and body together.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    char buffer[4096];
    long n = receive(buffer, sizeof buffer);
    // A request cut short by a close, an error or the time limit is neither recorded nor handed to
    // the handler.
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  TRequest request;
  request.at = std::chrono::steady_clock::now();
  size_t space = data.find(' ');
  request.method = data.substr(0, space);
  // For "POST /device?x=1 HTTP/1.1" the spaces are at 4 and 16, so the target is the 11 characters
  // "/device?x=1" and the path "/device".
  std::string target = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
  request.path = target.substr(0, target.find('?'));
  request.form = Fields(data.substr(headerEnd + 4, length));
  TReply reply;
  {
    // The lock ends before the handler runs, so a handler may call Requests() without a deadlock
    // and finds the current request in it.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  reply = handler_(request);
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                     " X\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                     reply.body;
  if (ssl) {
    SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()));
    SSL_shutdown(ssl.get());
  } else {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
}

void BrowserGet(const std::string& url) {
  std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  // stoi stops at the slash: "8080/cb?code=1" gives port 8080 and target "/cb?code=1". The URL
  // therefore needs the exact prefix above and a path.
  int port = std::stoi(rest);
  std::string target = rest.substr(rest.find('/'));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("the browser cannot reach " + url);
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[1024];
  // Returns when the other side closes the connection or the read fails, so the server must close
  // after its answer, as Serve does.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace kelvor::test
