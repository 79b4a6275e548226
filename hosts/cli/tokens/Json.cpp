/*
 * Reads one JSON object into a flat map of texts. Parse runs a recursive-descent TReader over the
 * text: Object takes the outermost braces, Value and Array call each other for what is nested, and
 * End makes sure that nothing follows. Only the outermost Object gets a map to fill; deeper ones
 * get null, so their members are read and dropped. The methods share one position that moves
 * forward only, and a failure throws with that position. Get and Integer then work on the map
 * alone.
 */
#include "Json.h"

#include <stdexcept>

#include "Ascii.h"

namespace kelvor::cli {
namespace {

class TReader {
 public:
  explicit TReader(const std::string& text) : text_(text) {}

  void Object(std::map<std::string, std::string>* members, int depth) {
    // Bounds the recursion, so that a long run of opening brackets cannot use up the stack. The
    // outermost object is depth 0.
    if (depth > 32) Fail("nested too deeply");
    Expect('{');
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      std::string name = String();
      Expect(':');
      std::optional<std::string> value = Value(depth);
      // A repeated name keeps its last stored value. Null and nested values are not stored, so Get
      // cannot tell them from absent members.
      if (members && value) (*members)[name] = *value;
      if (Peek() == ',') {
        ++pos_;
        // A name has to follow the comma, so a trailing comma fails in String.
        continue;
      }
      Expect('}');
      return;
    }
  }

  void End() {
    if (Peek() != '\0') Fail("text after the object");
  }

 private:
  // The value's text, or nullopt for an object, an array or null.
  std::optional<std::string> Value(int depth) {
    char c = Peek();
    if (c == '"') return String();
    if (c == '{') {
      Object(nullptr, depth + 1);
      return std::nullopt;
    }
    if (c == '[') {
      Array(depth + 1);
      return std::nullopt;
    }
    // Peek has already skipped the blanks, so pos_ is at the word's first character. An empty word
    // means something else stands here, such as the ']' after a trailing comma.
    size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string("+-.eE0123456789truefalsn").find(text_[pos_]) != std::string::npos)
      ++pos_;
    std::string word = text_.substr(start, pos_ - start);
    if (word.empty()) Fail("a value is missing");
    if (word == "null") return std::nullopt;
    return word;
  }

  void Array(int depth) {
    if (depth > 32) Fail("nested too deeply");
    Expect('[');
    if (Peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      Value(depth);
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      Expect(']');
      return;
    }
  }

  std::string String() {
    Expect('"');
    std::string out;
    while (pos_ < text_.size()) {
      // Read directly and not through Peek, which would swallow the blanks inside the string.
      char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("a control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and ends in the failure below.
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          AppendUtf8(out, CodePoint());
          break;
        default:
          Fail("a bad escape");
      }
    }
    Fail("a string does not end");
  }

  unsigned Hex4() {
    if (pos_ + 4 > text_.size()) Fail("a bad \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigitValue(text_[pos_++]);
      if (digit < 0) Fail("a bad \\u escape");
      value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
  }

  unsigned CodePoint() {
    unsigned high = Hex4();
    if (high < 0xD800 || high > 0xDBFF) return high >= 0xDC00 && high <= 0xDFFF ? 0xFFFD : high;
    if (text_.compare(pos_, 2, "\\u") != 0) return 0xFFFD;
    pos_ += 2;
    unsigned low = Hex4();
    if (low < 0xDC00 || low > 0xDFFF) return 0xFFFD;
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  }

  // The lead byte tells the length and each later byte carries six bits: U+20AC takes the third
  // branch and becomes E2 82 AC.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Moves pos_ past blanks but not past the character it returns. At the end it gives '\0', which
  // none of the expected characters equals, so Expect fails there without a bounds check of its
  // own.
  char Peek() {
    while (pos_ < text_.size() && std::string(" \t\r\n").find(text_[pos_]) != std::string::npos)
      ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  void Expect(char c) {
    if (Peek() != c) Fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("the answer is not a JSON object: " + what + " at byte " +
                             std::to_string(pos_));
  }

  // A reference, not a copy: the text has to outlive the reader, as it does in Parse.
  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

TJsonObject TJsonObject::Parse(const std::string& text) {
  TJsonObject object;
  TReader reader(text);
  reader.Object(&object.members_, 0);
  reader.End();
  return object;
}

std::optional<std::string> TJsonObject::Get(const std::string& name) const {
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

// Takes plain digits only, so "-1", "3.5" and "1e3" give nullopt and the caller's default applies.
// The length limit comes before the sum, to bound it. A quoted "3600" counts as well, since the
// map does not keep the value's type.
std::optional<long> TJsonObject::Integer(const std::string& name) const {
  auto text = Get(name);
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace kelvor::cli
