// kelvor-host decode [--hex] VALUE...
//
// Shows what the library would store for header values: each value, taken
// byte for byte as the shell passes it, through DecodeHeaderText, one line
// per value, as UTF-8 text or (--hex) as the Windows-1251 bytes in hex.

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Cp1251.h"
#include "KelCodeHeader.h"
#include "VisibleText.h"

namespace kelvor::cli {

int RunDecode(const std::vector<std::string>& args) {
  bool hex = false;
  std::size_t first = 0;
  if (first < args.size() && args[first] == "--hex") {
    hex = true;
    ++first;
  }
  // "--" lets a value begin with "--" itself.
  if (first < args.size() && args[first] == "--") ++first;
  if (first == args.size()) throw TUsageError{"decode needs at least one VALUE"};

  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string decoded = DecodeHeaderText(args[i]);
    std::string line;
    if (hex) {
      line.reserve(decoded.size() * 2);
      for (const char c : decoded) {
        const auto b = static_cast<unsigned char>(c);
        line += kHexDigits[b >> 4];
        line += kHexDigits[b & 15];
      }
    } else {
      line = VisibleText(Cp1251ToUtf8(decoded));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kelvor::cli
