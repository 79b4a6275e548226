/*
 * Walks the text once from left to right. ASCII is decided byte by byte, while from 0x80 up
 * SequenceLength tells whether a whole sequence is copied or a single byte escaped, so the result
 * is valid UTF-8 whatever came in.
 */
#include "VisibleText.h"

#include "Ascii.h"

namespace kelvor {
namespace {

void Escape(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHexDigits[(value >> 4) & 15];
  out += kHexDigits[value & 15];
}

// The length of the well-formed UTF-8 sequence at text[at], or 0.
size_t SequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Rejects stray continuation bytes and the overlong leads C0 and C1, and tests the end before
  // the bytes behind the lead are read.
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  unsigned char second = byte(at + 1);
  // Ranges the bit pattern alone lets through: overlong forms, surrogates (ED A0 80 would be
  // U+D800) and values above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

}  // namespace

std::string VisibleText(std::string_view utf8, bool keepLineFeeds) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keepLineFeeds && c == '\n')) || c == 0x7F)
        Escape(out, "\\x", c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = SequenceLength(utf8, i);
    if (length == 0) {
      // One byte is consumed, not the length its lead promised: E2 41 becomes "\xE2" and then "A".
      Escape(out, "\\x", c);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      Escape(out, "\\u00", static_cast<unsigned char>(utf8[i + 1]));
      i += 2;
    } else {
      out.append(utf8, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace kelvor
