#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvor::cli {

using TFormFields = std::vector<std::pair<std::string, std::string>>;

struct THttpAnswer {
  long status = 0;
  std::string body;
};

// Percent-encoding of a URL query value or form field (RFC 3986 unreserved
// characters kept).
std::string UrlEncode(const std::string& text);
std::string FormEncode(const TFormFields& fields);
// Percent-decoding of a query value, '+' read as a space.
std::string UrlDecode(const std::string& text);

// Why a URL may not carry tokens, or empty when it may: https://, or
// http:// to a loopback address (127.0.0.0/8, [::1]) only.
std::string EndpointRefusal(const std::string& url);

// One request through libcurl, no redirects followed. HTTPS trusts the
// system's certificate authorities and those in KELVOR_CA_FILE. Throws
// std::runtime_error when the URL is refused or the server cannot be
// reached; any HTTP status is an answer.
THttpAnswer HttpPost(const std::string& url, const TFormFields& fields);
THttpAnswer HttpGet(const std::string& url);

}  // namespace kelvor::cli
