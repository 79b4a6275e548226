// Account host texts. Every bare "HOST[:PORT]" keeps the meaning it has
// always had (plain TCP, port 110); TLS is asked for only by a scheme, so no
// stored value changes meaning.

#include "HostAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "Ascii.h"
#include "Pop3Client.h"

namespace kelvor {

namespace {

// Turns an account's host text into a THostAddress and builds the texts that name a server in
// messages. ParseHostText looks for "://": without it the whole text goes to Split as a plain
// host. With it the scheme picks the security and default port, the query is cut off, Split takes
// what is left and ParseQuery adds pins and login mechanism. A failed check throws THostTextError,
// which HostTextError turns into a string. Nothing is kept between calls.
constexpr std::string_view kSchemeMark = "://";
constexpr std::string_view kPinPrefix = "sha256//";
constexpr size_t kSha256Size = 32;

// "name", "name:port", "[v6]" or "[v6]:port"; more than one colon without
// brackets is a bare IPv6 address.
void Split(const std::string& authority, const std::string& text, uint16_t defaultPort,
           std::string& host, uint16_t& port) {
  std::string name = authority;
  std::string portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) throw THostTextError("bad host " + text + ": missing ]");
    name = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw THostTextError("bad host " + text);
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.find(':');
    // Exactly one colon marks a port: "mail:995" splits, while "::1" has a second colon and stays
    // whole as the name, on the default port.
    if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
      name = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  uint16_t number = defaultPort;
  if (hasPort) {
    unsigned long value = 0;
    // Five digits at most keep std::stoul from overflowing, and the digit test keeps out signs and
    // blanks. "70000" passes here and fails the range check below.
    bool valid =
        !portText.empty() && portText.size() <= 5 &&
        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (valid) value = std::stoul(portText);
    if (!valid || value < 1 || value > 65535)
      throw THostTextError("bad port \"" + portText + "\" in " + text +
                           ": not a number from 1 to 65535");
    number = static_cast<uint16_t>(value);
  }
  // Written only after every check, so a refused text leaves the caller's host and port as they
  // were.
  host = name;
  port = number;
}

// Standard base64 with its padding, as the pins are written; "" for anything
// else.
std::string DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out;
  unsigned bits = 0;
  int count = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // "=" may stand only in the last two places; a data character after one is refused below, so
      // "ab=c" fails.
      if (i + 2 < text.size()) return {};
      ++padding;
      continue;
    }
    if (padding > 0) return {};
    const int value = Base64Value(c);
    if (value < 0) return {};
    // Old bits are never cleared: they shift out at the top, and the mask below takes just the
    // newest full byte. Over four characters count goes 6, 12 to 4, 10 to 2, 8 to 0, giving three
    // bytes.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string ParsePin(std::string_view value, const std::string& text) {
  if (value.substr(0, kPinPrefix.size()) != kPinPrefix)
    throw THostTextError("bad pin in " + text + ": it must start with sha256//");
  // Text that is not base64 decodes to "", so the size check below refuses it too. A 32-byte
  // digest takes 44 characters, the last one "=".
  std::string digest = DecodeBase64(value.substr(kPinPrefix.size()));
  if (digest.size() != kSha256Size)
    throw THostTextError("bad pin in " + text +
                         ": sha256// must be followed by the base64 text of a 32-byte digest");
  return digest;
}

constexpr std::array<std::string_view, 8> kMechanisms = {
    "user", "plain", "login", "cram-md5", "apop", "xoauth2", "oauthbearer", "auto"};

std::string ParseAuth(std::string_view value, const std::string& text) {
  std::string name = AsciiLower(value);
  if (std::find(kMechanisms.begin(), kMechanisms.end(), name) == kMechanisms.end())
    throw THostTextError("bad host " + text +
                         ": unknown login mechanism auth=" + std::string(value) +
                         " (user, plain, login, cram-md5, apop, xoauth2, oauthbearer or auto)");
  return name;
}

// "pin=sha256//BASE64" (may repeat; TLS only) and "auth=MECHANISM" (once),
// joined by "&".
void ParseQuery(const std::string& query, const std::string& text, THostAddress& address) {
  bool authSeen = false;
  size_t from = 0;
  // The body runs at least once, so an empty query, or the empty item after a trailing "&",
  // reaches the final else and is refused.
  do {
    size_t to = query.find('&', from);
    std::string_view item = std::string_view(query).substr(
        from, to == std::string::npos ? std::string::npos : to - from);
    if (item.substr(0, 4) == "pin=") {
      // Relies on the caller having set security from the scheme already.
      if (address.security == TSecurity::Plain)
        throw THostTextError("bad host " + text +
                             ": a pin needs a TLS connection (pop3s:// or pop3+stls://)");
      address.pins.push_back(ParsePin(item.substr(4), text));
    } else if (item.substr(0, 5) == "auth=") {
      if (authSeen) throw THostTextError("bad host " + text + ": auth= is given more than once");
      authSeen = true;
      address.auth = ParseAuth(item.substr(5), text);
    } else {
      throw THostTextError("bad host " + text +
                           ": only pin=sha256//BASE64 and auth=MECHANISM may follow the ?");
    }
    from = to == std::string::npos ? std::string::npos : to + 1;
  } while (from != std::string::npos);
}

}  // namespace

THostAddress ParseHostText(const std::string& text) {
  THostAddress address;
  size_t mark = text.find(kSchemeMark);
  if (mark == std::string::npos) {
    // None of the later checks apply to a bare text: an empty one gives an empty host on port 110,
    // not an error.
    Split(text, text, 110, address.host, address.port);
    return address;
  }

  std::string scheme = AsciiLower(std::string_view(text).substr(0, mark));
  uint16_t defaultPort = 110;
  if (scheme == "pop3") {
    address.security = TSecurity::Plain;
  } else if (scheme == "pop3s") {
    address.security = TSecurity::Tls;
    defaultPort = 995;
  } else if (scheme == "pop3+stls") {
    address.security = TSecurity::StartTls;
  } else {
    throw THostTextError("bad host " + text + ": unknown scheme " + text.substr(0, mark) +
                         ":// (pop3://, pop3s:// or pop3+stls://)");
  }

  std::string rest = text.substr(mark + kSchemeMark.size());
  std::string query;
  // The query must come off before the check for "/", because a pin itself contains slashes.
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.find_first_of("/@") != std::string::npos)
    throw THostTextError("bad host " + text + ": only HOST or HOST:PORT may follow the scheme");
  Split(rest, text, defaultPort, address.host, address.port);
  if (address.host.empty()) throw THostTextError("bad host " + text + ": no host name");

  if (text.find('?') != std::string::npos) ParseQuery(query, text, address);
  return address;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  // inet_pton reads only numeric addresses and looks up no names, so "localhost" gives false.
  // INADDR_LOOPBACK is in host byte order, hence ntohl.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string HostTextError(const std::string& text) {
  try {
    ParseHostText(text);
    return {};
  } catch (const THostTextError& e) {
    return e.what();
  }
}

std::string PlainLoginHint(const THostAddress& address, const std::string& reply, bool toUser) {
  if (address.security != TSecurity::Plain) return {};
  std::string lower = AsciiLower(reply);
  if (lower.rfind("-err [auth]", 0) != 0) return {};
  if (!toUser) {
    bool aboutTls = false;
    // "-ERR [AUTH] Plaintext login disabled" gets the hint; "-ERR [AUTH] invalid password" does
    // not.
    for (const char* word : {"plaintext", "plain text", "tls", "ssl", "secure", "encrypt"})
      aboutTls = aboutTls || lower.find(word) != std::string::npos;
    if (!aboutTls) return {};
  }
  // The host is kept without brackets, so an IPv6 one needs them back to be readable by
  // ParseHostText. The plain port is left out, which makes the suggested address use 995.
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  return " (the server takes no password over plain text: use pop3s://" + host +
         " as the account's host)";
}

std::string EndpointText(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  Split(text, text, 110, host, port);
}

}  // namespace kelvor
