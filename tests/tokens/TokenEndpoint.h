#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::test {

// A small HTTP server on 127.0.0.1 playing an OAuth2 provider: every
// request goes to the handler, one at a time, and is kept for the test to
// look at.
class TTokenEndpoint {
 public:
  struct TRequest {
    std::string method;
    std::string path;                         // without the query
    std::map<std::string, std::string> form;  // the body's fields, decoded
    std::chrono::steady_clock::time_point at;
  };
  struct TReply {
    int status = 200;
    std::string body;
  };
  using THandler = std::function<TReply(const TRequest&)>;

  explicit TTokenEndpoint(THandler handler);
  // HTTPS with this certificate and key (PEM files).
  TTokenEndpoint(THandler handler, const std::string& cert, const std::string& key);
  ~TTokenEndpoint();
  TTokenEndpoint(const TTokenEndpoint&) = delete;
  TTokenEndpoint& operator=(const TTokenEndpoint&) = delete;

  // http://127.0.0.1:PORT (https:// with a certificate) followed by path.
  std::string Url(const std::string& path = "") const;
  // The provider's metadata naming /authorize, /device (when device) and /token.
  std::string Metadata(bool device) const;
  std::vector<TRequest> Requests() const;
  std::vector<TRequest> Requests(const std::string& path) const;

 private:
  void Serve();
  void Answer(int fd);
  void Start();

  THandler handler_;
  std::shared_ptr<void> tls_;  // the SSL_CTX, when HTTPS
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<TRequest> requests_;
  std::thread thread_;
};

// What a browser does with a redirect to http://127.0.0.1:PORT/...: one GET,
// its answer read to the end.
void BrowserGet(const std::string& url);

}  // namespace kelvor::test
