#pragma once

#include <cstddef>
#include <string_view>

namespace kelvor {

// When a well-formed encoded-word begins at text[pos], the position one past
// its closing "?="; otherwise 0. The address parser keeps such a word whole,
// even when its text holds specials; the words are decoded after the value is
// split into its parts.
std::size_t EncodedWordEnd(std::string_view text, std::size_t pos);

}  // namespace kelvor
