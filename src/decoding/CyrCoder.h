#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor {

enum class TCodePage { CP1251 = 0, KOI8R = 1, CP866 = 2, ISO8859 = 3 };

// One byte for each byte value: the same character in another code page.
using TTranslationTable = std::array<unsigned char, 256>;

// Source and Target name the same code page, so there is nothing to convert
// with: "Found error in codepage settings".
class ECodePageError : public std::runtime_error {
 public:
  ECodePageError();
};

// Converts 8-bit Cyrillic text between Windows-1251, KOI8-R, code page 866 and
// ISO 8859-5, one byte at a time, in a buffer of its own.
//
// The buffer is empty until the first LoadText; after it, it holds the text
// cut at its first zero byte, padded with zeros to the text's length, plus one
// closing zero byte.
class TCyrCoder {
 public:
  TCyrCoder() = default;

  bool AutoConvert() const { return autoConvert_; }
  void SetAutoConvert(bool value) { autoConvert_ = value; }
  // Setting a code page converts nothing, not even text already loaded.
  TCodePage Source() const { return source_; }
  void SetSource(TCodePage value) { source_ = value; }
  TCodePage Target() const { return target_; }
  void SetTarget(TCodePage value) { target_ = value; }

  // Replaces the buffer by text; converts it at once when AutoConvert is on
  // (the text stays loaded, unconverted, when that conversion throws).
  void LoadText(std::string_view text);
  // Translates the buffer in place; again on every call. Does nothing before
  // the first LoadText. Throws ECodePageError when Source equals Target.
  void Convert();
  // The table for (Source, Target), or nullptr when they are equal.
  const TTranslationTable* SelectTable() const;
  // The buffer up to its first zero byte; empty when nothing was loaded.
  void ReadText(std::string& text) const;

 private:
  std::vector<unsigned char> buffer_;
  bool autoConvert_ = false;
  TCodePage source_ = TCodePage::CP1251;
  TCodePage target_ = TCodePage::KOI8R;
};

}  // namespace kelvor
