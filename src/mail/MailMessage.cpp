#include "MailMessage.h"

#include <cstddef>

#include "Ascii.h"
#include "MailAddress.h"
#include "MailDate.h"

namespace kelvor {
namespace {

// A header from a hostile or broken server must not exhaust memory: lines are
// cut at 64 KiB and the block ends before the line that would take it past
// 1 MiB (counting the CR LF every stored line gets).
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxBlock = 1024 * 1024;

bool IsFoldBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsSpaceOrControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// Whether the line starts the field of that name: the name, blanks
// (obsolete syntax allows them before the colon), then the colon. Returns the
// position after the colon, or 0.
std::size_t ValueStart(const std::string& line, std::string_view name) {
  if (name.empty() || line.size() <= name.size()) return 0;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (AsciiUpper(line[i]) != AsciiUpper(name[i])) return 0;
  std::size_t i = name.size();
  while (i < line.size() && IsFoldBlank(line[i])) ++i;
  return i < line.size() && line[i] == ':' ? i + 1 : 0;
}

// The unfolded value of the field that starts at headers[index] after the
// colon at valueStart: continuation lines joined by one blank each, the
// whole trimmed of blanks and control characters.
std::string FieldValue(const std::vector<std::string>& headers, std::size_t index,
                       std::size_t valueStart) {
  std::string value = headers[index].substr(valueStart);
  for (std::size_t j = index + 1; j < headers.size(); ++j) {
    const std::string& line = headers[j];
    if (line.empty() || !IsFoldBlank(line[0])) break;
    std::size_t k = 0;
    while (k < line.size() && IsFoldBlank(line[k])) ++k;
    value += ' ';
    value.append(line, k, std::string::npos);
  }
  std::size_t b = 0, e = value.size();
  while (b < e && IsSpaceOrControl(value[b])) ++b;
  while (e > b && IsSpaceOrControl(value[e - 1])) --e;
  return value.substr(b, e - b);
}

}  // namespace

void TMailMessage::Clear() {
  MessageId.clear();
  Headers.clear();
  FromAddress.clear();
  FromName.clear();
  Recipients.clear();
  Date = 0;
}

void TMailMessage::ParseHeader(const std::vector<std::string>& lines) {
  Clear();
  std::size_t blockSize = 0;
  for (const std::string& line : lines) {
    if (line.empty()) break;  // the header ends at the first empty line
    std::size_t size = line.size() < kMaxLine ? line.size() : kMaxLine;
    if (blockSize + size + 2 > kMaxBlock) break;
    blockSize += size + 2;
    Headers.emplace_back(line, 0, size);
  }

  MessageId = HeaderValue("Message-ID");
  Date = ParseMailDate(HeaderValue("Date"));

  std::vector<TMailAddress> from = ParseAddressList(HeaderValue("From"));
  if (!from.empty()) {
    FromAddress = std::move(from.front().address);
    FromName = std::move(from.front().name);
  }

  // One To header is the rule, but some gateways write one per recipient:
  // all of them are read, in order, so no recipient is lost.
  for (std::size_t i = 0; i < Headers.size(); ++i) {
    std::size_t start = ValueStart(Headers[i], "To");
    if (start == 0) continue;
    for (const TMailAddress& a : ParseAddressList(FieldValue(Headers, i, start))) {
      if (!Recipients.empty()) Recipients += ", ";
      Recipients += FormatAddress(a);
    }
  }
}

std::string TMailMessage::HeaderValue(std::string_view name) const {
  for (std::size_t i = 0; i < Headers.size(); ++i)
    if (std::size_t start = ValueStart(Headers[i], name)) return FieldValue(Headers, i, start);
  return {};
}

}  // namespace kelvor
