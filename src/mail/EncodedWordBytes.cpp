/*
 * Runs the encoded-word reader and keeps only the end position.
 */
#include "EncodedWordBytes.h"

#include "EncodedWords.h"

namespace kelvor {

std::size_t EncodedWordEnd(std::string_view text, std::size_t pos) {
  TEncodedWord word;
  return ReadEncodedWord(text, pos, word) ? word.end : 0;
}

}  // namespace kelvor
