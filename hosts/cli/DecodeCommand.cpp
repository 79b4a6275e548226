// kelvor-host decode [--hex] VALUE...
// kelvor-host decode [--hex] --header
//
// Shows what the library would store for header values: each value, taken
// byte for byte as the shell passes it, through DecodeHeaderText, one line
// per value, as UTF-8 text or (--hex) as the Windows-1251 bytes in hex.
// With --header, a whole header block comes on standard input (up to its
// first empty line) and each text a check stores of it is shown, one line
// per column: "EML_SUBJECT: ...".

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Cp1251.h"
#include "KelCodeHeader.h"
#include "MailMessage.h"
#include "StoredTexts.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

// More than a header parser keeps (1 MiB): the rest is not read.
constexpr std::size_t kMaxHeaderInput = 2 * 1024 * 1024;

std::string Shown(const std::string& decoded, bool hex) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  if (!hex) return VisibleText(Cp1251ToUtf8(decoded));
  std::string line;
  line.reserve(decoded.size() * 2);
  for (const char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    line += kHexDigits[b >> 4];
    line += kHexDigits[b & 15];
  }
  return line;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// The header lines on standard input, without their line ends, up to the
// first empty one.
std::vector<std::string> ReadHeaderLines() {
  std::vector<std::string> lines;
  std::size_t total = 0;
  std::string line;
  while (total < kMaxHeaderInput && std::getline(std::cin, line)) {
    total += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

int DecodeHeaderBlock(bool hex) {
  TMailMessage message;
  message.ParseHeader(ReadHeaderLines());
  const TStoredTexts texts = StoredTexts(message);
  PrintLine("EML_SUBJECT: " + Shown(texts.subject, hex));
  PrintLine("EML_FROMMAIL: " + Shown(texts.fromMail, hex));
  PrintLine("EML_FROMNAME: " + Shown(texts.fromName, hex));
  PrintLine("EML_TO: " + Shown(texts.to, hex));
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args) {
  bool hex = false;
  std::size_t first = 0;
  if (first < args.size() && args[first] == "--hex") {
    hex = true;
    ++first;
  }
  if (first < args.size() && args[first] == "--header") {
    if (first + 1 != args.size()) throw TUsageError{"decode --header takes no VALUE"};
    return DecodeHeaderBlock(hex);
  }
  // "--" lets a value begin with "--" itself.
  if (first < args.size() && args[first] == "--") ++first;
  if (first == args.size()) throw TUsageError{"decode needs at least one VALUE"};

  for (std::size_t i = first; i < args.size(); ++i)
    PrintLine(Shown(DecodeHeaderText(args[i]), hex));
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kelvor::cli
