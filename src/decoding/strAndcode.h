// strAndcode: SplitHead, the cutting of a text at its first separator.
#pragma once

#include <string>

namespace kelvor {

// Cuts the part of text in front of the first occurrence of separator into
// head and leaves the rest, behind the separator, in text. Without an
// occurrence (or with an empty separator) head takes the whole text.
void SplitHead(std::string separator, std::string& text, std::string& head);

}  // namespace kelvor
