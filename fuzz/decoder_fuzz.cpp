// Header values straight from a mail server: nothing about them can be
// trusted. The decoder must never crash, throw or read out of bounds (the
// sanitizers watch), must give back a value without "=?" or 8-bit bytes as it
// is, and must never give a byte that no conversion into Windows-1251 can
// produce: a zero byte, or 0x98, which holds no character.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HeaderCharsets.h"
#include "KelCodeHeader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasUnproducible(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\x98') != std::string_view::npos;
}

bool Has8Bit(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const std::string words = kelvor::DecodeEncodedWords(value);
  Check(words.size() <= value.size());
  Check(words.find('\0') == std::string::npos);

  const std::string header = kelvor::DecodeHeaderText(value);
  if (value.find("=?") == std::string_view::npos && !Has8Bit(value)) Check(header == value);
  // Raw text is kept as it is, so only a value without such bytes of its
  // own can show that the conversions never make one.
  if (!HasUnproducible(value)) Check(!HasUnproducible(header));

  // Each converter on the bytes as they are.
  for (const char* label : {"utf-8", "windows-1251", "koi8-r", "koi8-u", "iso-8859-5", "cp866",
                            "iso-8859-1", "iso-8859-2", "iso-2022-jp", "utf-16"}) {
    std::string out;
    Check(kelvor::AppendAsCp1251(label, value, out));
    Check(!HasUnproducible(out));
  }
  return 0;
}
