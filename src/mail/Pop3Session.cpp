// The reply reader of the POP3 client: status lines, listings, header
// blocks and message streams, and the STLS step.

#include "Pop3Session.h"

#include "Ascii.h"
#include "HostAddress.h"

namespace kelvor {

namespace pop3 {

bool IsOk(const std::string& line) {
  return line.size() >= 3 && line[0] == '+' &&
         AsciiEqualNoCase(std::string_view(line).substr(1, 2), "OK");
}

bool IsErr(const std::string& line) {
  return line.size() >= 4 && line[0] == '-' &&
         AsciiEqualNoCase(std::string_view(line).substr(1, 3), "ERR");
}

std::string TopCommand(int32_t number) {
  return "TOP " + std::to_string(number) + " 0";
}

}  // namespace pop3

using pop3::IsErr;
using pop3::IsOk;

// What is looked for is the password and each run of four of its
// characters: a server may echo a password cut short. A whole token is
// masked, since masking only the matching bytes would show the rest of the
// token, and where the password sits.
std::string MaskPassword(const std::string& text, const std::string& password) {
  if (password.empty()) return text;
  auto inToken = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
  };
  std::vector<std::string_view> needles{password};
  constexpr size_t kRun = 4;
  if (password.size() > kRun)
    for (size_t i = 0; i + kRun <= password.size(); ++i)
      needles.push_back(std::string_view(password).substr(i, kRun));
  std::vector<bool> masked(text.size(), false);
  for (std::string_view needle : needles) {
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      size_t begin = at, end = at + needle.size();
      while (begin > 0 && inToken(text[begin - 1])) --begin;
      while (end < text.size() && inToken(text[end])) ++end;
      for (size_t i = begin; i < end; ++i) masked[i] = true;
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!masked[i]) {
      out += text[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += "****";
    }
  }
  return out;
}

std::string QuotedReply(const std::string& text, const std::string& password) {
  std::string masked = MaskPassword(text, password);
  std::string out;
  out.reserve(masked.size());
  for (char c : masked) {
    if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

namespace {

// The first token of a capability line, compared without regard to case.
bool IsCapability(const std::string& line, std::string_view kName) {
  size_t end = line.find_first_of(" \t");
  return AsciiEqualNoCase(std::string_view(line).substr(0, end), kName);
}

}  // namespace

// A status line that is neither "+OK" nor "-ERR" is the rest of some other
// reply (a server that did not dot-stuff a lone "."): what follows cannot
// be matched to its command, so the connection ends here.
std::string TPop3Client::TSession::ReadStatus(const std::string& label) {
  return ClosingOnFailure(label, [&] {
    std::string line = ReadBoundedLine();
    if (!IsOk(line) && !IsErr(line))
      throw TPop3Error("the reply is neither +OK nor -ERR, the conversation is out of step: " +
                       line);
    return line;
  });
}

std::string TPop3Client::TSession::ReadSaslLine(const std::string& label) {
  return ClosingOnFailure(label, [&] {
    std::string line = ReadBoundedLine();
    const bool continuation = line == "+" || line.rfind("+ ", 0) == 0;
    if (!continuation && !IsOk(line) && !IsErr(line))
      throw TPop3Error(
          "the reply is neither +OK, -ERR nor a continuation, the conversation is out "
          "of step: " +
          line);
    return line;
  });
}

std::string TPop3Client::TSession::Exchange(const std::string& label, const std::string& command) {
  Send(label, command);
  return ReadStatus(label);
}

// C: CAPA / S: +OK / S: PIPELINING / S: .  False, with no lines, for -ERR
// (RFC 1939 only); what it learns of PIPELINING is kept.
bool TPop3Client::TSession::Capabilities(std::vector<std::string>& lines) {
  pipelining = TPipelining::No;
  capabilities.clear();
  capabilitiesAsked = true;
  if (!IsOk(Exchange("CAPA", "CAPA"))) return false;
  ReadListing("CAPA", lines);
  for (const std::string& line : lines)
    if (IsCapability(line, "PIPELINING")) pipelining = TPipelining::Yes;
  capabilities = lines;
  return true;
}

// C: CAPA / S: +OK, "STLS", "." / C: STLS / S: +OK / (TLS) / C: CAPA ...
// Any failure ends the connection before USER: the account allows no
// plain text. No byte may wait behind the STLS reply, since it would be
// read as if it had come through TLS (response injection); and what the
// server said before TLS proves nothing, so CAPA is asked again.
void TPop3Client::TSession::StartTls(const TTlsPeer& peer) {
  auto refuse = [&](const std::string& why) {
    Close();
    throw TPop3Error(ErrorText("STLS with " + EndpointText(peer.host, peer.port) + " failed",
                               why + "; the connection was closed before the login"));
  };
  std::vector<std::string> capabilities;
  bool listed = false;
  try {
    listed = Capabilities(capabilities);
  } catch (const TPop3Error& e) {
    refuse(std::string("no capability listing (no STLS): ") + e.what());
  }
  if (!listed) refuse("the server answered CAPA with -ERR (no STLS)");
  if (std::none_of(capabilities.begin(), capabilities.end(),
                   [](const std::string& line) { return IsCapability(line, "STLS"); }))
    refuse("the server does not offer STLS (no STLS)");
  std::string reply = Exchange("STLS", "STLS");
  if (!IsOk(reply)) refuse("the server refused STLS: " + reply);
  if (begin != end) refuse("the server sent bytes after its STLS reply (possible injection)");
  transport = kelvor::StartTls(std::move(transport), peer, readTimeoutMs, readTimeoutMs);
  capabilities.clear();
  Capabilities(capabilities);
}

void TPop3Client::TSession::RequireOk(const std::string& label, const std::string& command) {
  std::string reply = Exchange(label, command);
  if (!IsOk(reply)) throw TPop3Error(ErrorText(label, reply));
}

// The lines of a multi-line reply up to the single ".", unstuffed. The
// whole listing must come within listingTimeoutMs: a server that sends a
// line now and then, each within the read timeout, must not hold the
// caller until the line bound.
void TPop3Client::TSession::ReadListing(const std::string& label, std::vector<std::string>& lines) {
  const auto cap = TClock::now() + std::chrono::milliseconds(listingTimeoutMs);
  ClosingOnFailure(label, [&] {
    size_t bytes = 0;
    for (;;) {
      std::string line;
      try {
        if (TClock::now() >= cap) throw TPop3Error("");
        line = ReadBoundedLine(cap);
      } catch (const TPop3Error&) {
        if (TClock::now() < cap) throw;
        throw TPop3Error("the server sent no complete listing within " +
                         std::to_string(listingTimeoutMs) + " ms");
      }
      if (line == ".") return;
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      bytes += line.size();
      if (lines.size() == kMaxListingLines || bytes > kMaxListingBytes)
        throw TPop3Error("the server sent a listing of more than " +
                         std::to_string(kMaxListingLines) + " lines or " +
                         std::to_string(kMaxListingBytes) + " bytes");
      lines.push_back(std::move(line));
    }
  });
}

// Like ReadListing, but a line is cut at kMaxHeaderLine and, once the block
// would pass kMaxHeaderBlock (two bytes of line end counted per line), the
// rest is read and dropped: a header is kept whole up to the bound, never
// with holes.
//
// The strings already in lines are written over, so a reader that reuses
// one vector for every header allocates next to nothing.
void TPop3Client::TSession::ReadHeaderBlock(const std::string& label,
                                            std::vector<std::string>& lines) {
  const auto cap = TClock::now() + std::chrono::milliseconds(listingTimeoutMs);
  auto late = [&] {
    return TPop3OverBound("the server sent no complete header within " +
                          std::to_string(listingTimeoutMs) + " ms");
  };
  size_t count = 0;
  ClosingOnFailure(label, [&] {
    size_t block = 0;
    size_t reply = 0;
    bool full = false;
    for (;;) {
      if (TClock::now() >= cap) throw late();
      if (count == lines.size()) lines.emplace_back();
      std::string& line = lines[count];
      line.clear();
      size_t total = 0;
      try {
        ReadLine(
            [&](const char* data, size_t size) {
              total += size;
              // What is dropped past the block's bound is still read: a reply
              // without end must end somewhere all the same.
              if ((reply += size) > kMaxHeaderReply)
                throw TPop3OverBound("the server sent a header reply of more than " +
                                     std::to_string(kMaxHeaderReply) + " bytes");
              if (line.size() <= kMaxHeaderLine)
                line.append(data, std::min(size, kMaxHeaderLine + 1 - line.size()));
            },
            0, cap);
      } catch (const TPop3OverBound&) {
        throw;
      } catch (const TPop3Error&) {
        if (TClock::now() < cap) throw;
        throw late();
      }
      reply += 2;
      if (total == 1 && line == ".") break;
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
      if (full || block + line.size() + 2 > kMaxHeaderBlock) {
        full = true;
        continue;
      }
      block += line.size() + 2;
      ++count;
    }
    lines.resize(count);
  });
}

// The message lines to sink, each with CR LF, in pieces of about
// kSinkPiece; a line of any length passes through unchanged.
void TPop3Client::TSession::StreamMessage(
    const std::string& label, const std::function<void(const char* data, size_t size)>& sink) {
  ClosingOnFailure(label, [&] {
    std::string out;
    out.reserve(kSinkPiece + kReadChunk);
    auto flush = [&] {
      if (!out.empty()) sink(out.data(), out.size());
      out.clear();
    };
    for (;;) {
      bool atStart = true;
      bool leadingDot = false;  // the line began with a dot not yet written
      ReadLine(
          [&](const char* data, size_t size) {
            if (atStart) {
              atStart = false;
              if (data[0] == '.') {
                leadingDot = true;
                ++data;
                if (--size == 0) return;
              }
            }
            if (leadingDot) {
              leadingDot = false;
              // ".." stands for "."; a lone leading dot before anything else
              // was not stuffed and stays.
              if (data[0] != '.') out.push_back('.');
            }
            out.append(data, size);
            if (out.size() >= kSinkPiece) flush();
          },
          kSinkPiece);
      if (leadingDot) break;  // the line was a single "."
      out += "\r\n";
      if (out.size() >= kSinkPiece) flush();
    }
    flush();
  });
}
}  // namespace kelvor
