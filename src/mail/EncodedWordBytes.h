#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvor {

// Replaces the encoded-words (=?charset?Q|B?text?=) whose charset name begins
// with ISO or WINDOWS by the bytes they carry, still in their own charset.
// Every other encoded-word (UTF-8, KOI8-R, ...) is left as it stands for the
// decoder that later turns header text into Windows-1251. Blanks between two
// adjacent encoded-words vanish when at least one of them is decoded here.
std::string DecodeIsoWindowsWords(std::string_view text);

// When a well-formed encoded-word begins at text[pos], the position one past
// its closing "?="; otherwise 0.
std::size_t EncodedWordEnd(std::string_view text, std::size_t pos);

}  // namespace kelvor
