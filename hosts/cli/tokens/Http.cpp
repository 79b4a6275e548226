/*
 * Sends GET and form POST requests through libcurl, and does the percent-coding that queries and
 * forms need. HttpPost encodes its fields and, like HttpGet, goes through Perform, which asks
 * EndpointRefusal before it opens a connection. Each request has a libcurl handle of its own; the
 * one state requests share is libcurl's global setup, done once. A failed transfer throws, while
 * an HTTP error status comes back to the caller with its body.
 */
#include "Http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Ascii.h"

namespace kelvor::cli {
namespace {

// Far beyond any token answer: a server that sends more is not one.
constexpr size_t kMaxBody = 1 << 20;

struct TCurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <class T>
using TCurlPtr = std::unique_ptr<T, TCurlDeleter>;

// libcurl's write callback, called once for each piece of the body. Returning fewer bytes than it
// was handed makes libcurl stop, so Perform throws instead of returning a cut-off body.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  size_t bytes = size * count;
  if (body->size() + bytes > kMaxBody) return 0;  // ends the transfer with an error
  body->append(data, bytes);
  return bytes;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

bool IsLoopback(const std::string& host) {
  if (host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

THttpAnswer Perform(const std::string& url, const std::string* form) {
  std::string refusal = EndpointRefusal(url);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // curl_global_init is to run once before any handle is made; call_once keeps that true when
  // several threads send their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TCurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("libcurl cannot start a request");
  THttpAnswer answer;
  char error[CURL_ERROR_SIZE] = "";
  TCurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Accept: application/json"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url.rfind("https://", 0) == 0 ? "https" : "http");
  // A redirect could lead to an address that EndpointRefusal never saw, so a 3xx status is
  // returned as the answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, as those would act on the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvor-host/" KELVOR_VERSION);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  // The system's store stays (libcurl's CA path); the file adds to it.
  if (const char* caFile = std::getenv("KELVOR_CA_FILE"); caFile && *caFile)
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
  // libcurl keeps only the pointer to the form, so the caller's string has to live until the
  // transfer ends. Setting the fields also makes the request a POST.
  if (form) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK)
    throw std::runtime_error(
        url + " cannot be reached: " + (*error ? std::string(error) : curl_easy_strerror(result)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
  std::string out;
  // The unsigned type matters: as a signed char, a byte above 0x7F would give a negative index
  // into kHexDigits. A space becomes "%20", not '+'.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const TFormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every field writes at least its '=', so an empty out can only mean the first field.
    if (!out.empty()) out += '&';
    out += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return out;
}

std::string UrlDecode(const std::string& text) {
  constexpr auto hex = HexDigitValue;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // A '%' without two hex digits after it is kept as it stands: "%2F" becomes "/", while
      // "100%" is unchanged.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EndpointRefusal(const std::string& url) {
  TCurlPtr<CURLU> parsed(curl_url());
  // No scheme is guessed, so a bare host name fails here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "'" + url + "' is not a URL";
  std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return "";
  if (scheme == "http" && IsLoopback(UrlPart(parsed.get(), CURLUPART_HOST))) return "";
  return "'" + url + "': tokens go only over https:// (http:// only to a loopback address)";
}

THttpAnswer HttpPost(const std::string& url, const TFormFields& fields) {
  std::string form = FormEncode(fields);
  return Perform(url, &form);
}

THttpAnswer HttpGet(const std::string& url) {
  return Perform(url, nullptr);
}

}  // namespace kelvor::cli
