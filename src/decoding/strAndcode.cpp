/*
 * Cuts a string in two in place: "a=b=c" at "=" gives head "a" and leaves "b=c".
 */
#include "strAndcode.h"

namespace kelvor {

void SplitHead(std::string separator, std::string& text, std::string& head) {
  // find would report an empty separator at 0.
  const std::size_t at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    head = std::move(text);
    text.clear();
    return;
  }
  head.assign(text, 0, at);
  text.erase(0, at + separator.size());
}

}  // namespace kelvor
