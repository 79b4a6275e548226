// Header values straight from a mail server: nothing about them can be
// trusted. The decoder must never crash or throw, must shrink or keep the
// value, and must give the same bytes as the obvious, slow walk.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/decoding/LiteralDecoder.h"
#include "KelCodeHeader.h"

namespace {

// The slow walk is quadratic; beyond this it would only slow the fuzzer down.
constexpr std::size_t kCompareLimit = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const std::string words = kelvor::DecodeEncodedWords(value);
  Check(words.size() <= value.size());
  Check(words.find('\0') == std::string::npos);

  const std::string header = kelvor::DecodeHeaderText(value);
  if (kelvor::DetectCharset(value).empty()) Check(header == value);

  if (size <= kCompareLimit) {
    Check(words == kelvor::test::LiteralDecodeEncodedWords(value));
    Check(header == kelvor::test::LiteralDecodeHeaderText(value));
  }
  return 0;
}
