// The authorization-code grant: the browser brings the code back to a port
// on this computer's loopback address, and the PKCE verifier proves to the
// token endpoint that whoever redeems the code is who asked for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "OAuthClient.h"

namespace kelvor::cli {
namespace {

using TClock = std::chrono::steady_clock;

// Base64url without '=' padding, the form RFC 7636 asks for. Three bytes make four characters; a
// last group of one byte gives two characters and one of two bytes gives three, so the single byte
// 0xFF becomes "_w" and 32 bytes become 43 characters.
std::string Base64Url(const unsigned char* data, size_t size) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    unsigned n = data[i] << 16;
    if (i + 1 < size) n |= data[i + 1] << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[n & 63];
  }
  return out;
}

// The text is longer than the byte count: 32 bytes give a 43-character verifier, the shortest RFC
// 7636 takes, and 16 bytes a 22-character state. A failing generator has to throw, as going on
// would turn the buffer's zeros into the secret.
std::string RandomText(size_t bytes) {
  std::string raw(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(data, static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random numbers for the sign-in");
  return Base64Url(data, bytes);
}

// RFC 7636's S256 challenge of a verifier.
std::string Challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot work out the sign-in's challenge");
  // The challenge is made from the raw digest bytes, not from their hex text, and size is the 32
  // that SHA-256 filled, not the buffer's full length.
  return Base64Url(digest, size);
}

// Owns one descriptor. Copying is off because two owners would close the same number twice, and
// the second close could hit a descriptor opened since. A negative fd is allowed and never closed,
// so the result of a failed call can be wrapped first and tested after.
class TSocket {
 public:
  explicit TSocket(int fd) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Waits for fd to be readable until the deadline; false when it passed.
bool WaitReadable(int fd, TClock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each turn, so an interrupted poll does not stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the count within poll's int; a wait of 150 seconds runs as polls of about 60,
    // 60 and 30.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    // A hang-up or a socket error also counts as readable here; ServeOne then learns of it from
    // recv.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
  }
}

// The query is cut at '&' and '=' before anything is decoded, so an encoded separator stays in its
// value: "/?code=a%26b&state=x" gives code "a&b" and state "x". Items without '=' are dropped, and
// a repeated name keeps its last value.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> items;
  size_t q = target.find('?');
  if (q == std::string::npos) return items;
  std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq != std::string::npos)
      items[UrlDecode(item.substr(0, eq))] = UrlDecode(item.substr(eq + 1));
    // After the last item end is query.size(), so start lands one past it and the loop ends.
    start = end + 1;
  }
  return items;
}

// One request of the browser's: the query of its target, empty when the
// request is not the redirect (a favicon, a stray client).
std::map<std::string, std::string> ServeOne(int fd) {
  std::string request;
  // The ten seconds cover the whole request, not each recv: connections are served one at a time,
  // and a client that trickles bytes would otherwise hold up the browser's.
  auto deadline = TClock::now() + std::chrono::seconds(10);
  // The headers may come in several pieces, so reading goes on until the blank line that ends
  // them.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    if (!WaitReadable(fd, deadline)) return {};
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    request.append(buffer, static_cast<size_t>(n));
  }
  std::map<std::string, std::string> items;
  if (request.rfind("GET /", 0) == 0) {
    // The target lies between the method and the next space: "GET /?code=abc HTTP/1.1" gives
    // "/?code=abc".
    size_t end = request.find(' ', 4);
    if (end != std::string::npos) items = QueryOf(request.substr(4, end - 4));
  }
  // A refusal comes back through the same redirect, with error in place of code, so either one
  // ends the wait.
  bool redirect = items.count("code") || items.count("error");
  std::string body = redirect ? "<!DOCTYPE html><title>kelvor-host</title>"
                                "<p>The sign-in is done: you may close this page.</p>\n"
                              : "Not found\n";
  std::string reply = std::string(redirect ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  return redirect ? items : std::map<std::string, std::string>{};
}

// Listens from construction on, so the port in RedirectUri is already open when the browser is
// sent there.
class TRedirectListener {
 public:
  TRedirectListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address leaves port 0, which has the kernel pick a free port; getsockname reads
    // the choice back. If a step fails, the throw still closes the socket, since socket_ is built
    // before this body runs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_.Get() < 0 ||
        ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(socket_.Get(), 8) != 0 ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error(std::string("cannot listen on the loopback address: ") +
                               std::strerror(errno));
    port_ = ntohs(address.sin_port);
  }
  std::string RedirectUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Serves connections in turn until one carries the redirect. Requests for which ServeOne returns
  // an empty map are answered and forgotten, and do not move the deadline.
  std::map<std::string, std::string> Wait(TClock::time_point deadline) {
    for (;;) {
      if (!WaitReadable(socket_.Get(), deadline))
        throw TOAuthError("no sign-in came back from the browser in time", true);
      TSocket client(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Get() < 0) continue;
      auto items = ServeOne(client.Get());
      if (!items.empty()) return items;
    }
  }

 private:
  TSocket socket_;
  int port_ = 0;
};

}  // namespace

TTokens CodeGrant(const TProvider& provider, const TClient& client, const TTell& tell,
                  std::chrono::seconds wait) {
  if (provider.authorizeUrl.empty())
    throw std::runtime_error("the provider " + provider.name + " has no browser sign-in");
  // The browser opens this address, not Perform, so the check Perform makes for other URLs has to
  // be made here.
  std::string refusal = EndpointRefusal(provider.authorizeUrl);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // The listener comes first because its port is part of the redirect_uri sent below.
  TRedirectListener listener;
  std::string verifier = RandomText(32);
  std::string state = RandomText(16);
  TFormFields items{{"response_type", "code"},
                    {"client_id", client.id},
                    {"redirect_uri", listener.RedirectUri()},
                    {"state", state},
                    {"code_challenge", Challenge(verifier)},
                    {"code_challenge_method", "S256"}};
  if (!provider.scope.empty()) items.emplace_back("scope", provider.scope);
  items.insert(items.end(), provider.extraAuthorize.begin(), provider.extraAuthorize.end());
  // An authorize address that already has a query is extended with '&'; a second '?' would become
  // part of its last value.
  char joiner = provider.authorizeUrl.find('?') == std::string::npos ? '?' : '&';
  tell("To sign in, open this address in a browser on this computer:");
  tell(provider.authorizeUrl + joiner + FormEncode(items));
  auto answer = listener.Wait(TClock::now() + wait);
  // Anything on this computer may call the port: only the answer to this
  // very request counts.
  if (answer["state"] != state)
    throw TOAuthError("the browser's answer is not for this sign-in (its state differs)", false);
  // Looked at only after the state matched. A missing state has failed by then too, as the lookup
  // yields an empty text and the expected one has 22 characters.
  if (answer.count("error"))
    throw TOAuthError("the sign-in was refused: " + oauth::Printable(answer["error"], 60) +
                          (answer.count("error_description")
                               ? " (" + oauth::Printable(answer["error_description"]) + ")"
                               : ""),
                      true);
  // RFC 6749 wants the same redirect_uri here as in the authorize request, so the listener must
  // not be replaced in between. The verifier leaves this process for the first time here; the
  // browser saw only its challenge.
  TFormFields redeem{{"grant_type", "authorization_code"},
                     {"code", answer["code"]},
                     {"redirect_uri", listener.RedirectUri()},
                     {"code_verifier", verifier}};
  oauth::AddClient(redeem, client);
  return oauth::TokenAnswer(HttpPost(provider.tokenUrl, redeem));
}

}  // namespace kelvor::cli
