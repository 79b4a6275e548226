// Header lines as a hostile server could send them: the fuzzer's bytes split
// at LF (a CR before it dropped, as the POP3 client does), then parsed and
// every read-out exercised. The bounds of the parser are checked as it goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MailMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));

  kelvor::TMailMessage m;
  m.ParseHeader(lines);
  std::size_t block = 0;
  for (const std::string& h : m.Headers) {
    if (h.empty() || h.size() > 64 * 1024) __builtin_trap();
    block += h.size() + 2;
  }
  if (block > 1024 * 1024) __builtin_trap();

  for (const char* name : {"Subject", "From", "To", "Date", "Message-ID", "X-Unknown"}) {
    std::string v = m.HeaderValue(name);
    if (!v.empty() && (static_cast<unsigned char>(v.front()) <= 0x20 ||
                       static_cast<unsigned char>(v.back()) <= 0x20))
      __builtin_trap();  // values are trimmed
  }
  if (m.MessageId != m.HeaderValue("message-id")) __builtin_trap();
  if (m.Date != m.Date) __builtin_trap();  // never NaN
  if (m.FromAddress.empty() && !m.FromName.empty() &&
      m.HeaderValue("From").find('<') == std::string::npos)
    __builtin_trap();  // a name without an address comes only from "Name <>"

  m.Clear();
  if (!m.Headers.empty() || !m.Recipients.empty() || m.Date != 0) __builtin_trap();
  return 0;
}
