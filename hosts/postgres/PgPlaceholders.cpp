#include "PgPlaceholders.h"

#include "HostText.h"

namespace kelvor::pghost {

namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}
// Identifiers of PostgreSQL may also hold "$" after their first character.
bool IsIdentifierChar(unsigned char c) {
  return IsNameChar(c) || c == '$';
}

// Steps over the text one token at a time, as PostgreSQL's lexer reads it;
// a position past the end reads as NUL.
class TScanner {
 public:
  explicit TScanner(std::string_view sql) : sql_(sql), n_(sql.size()) {}

  unsigned char At(size_t i) const { return i < n_ ? static_cast<unsigned char>(sql_[i]) : 0u; }

  // Where the token that starts at i ends: a string, quoted name, dollar
  // quote, comment, "::", word or single character.
  size_t Next(size_t i) const {
    const unsigned char c = At(i);
    if (c == '\'') return SkipString(i + 1, false);
    if ((c == 'E' || c == 'e') && At(i + 1) == '\'' && !AfterIdentifier(i))
      return SkipString(i + 2, true);
    if (c == '"') return SkipQuotedName(i + 1);
    if (c == '$' && !AfterIdentifier(i) && (At(i + 1) == '$' || IsNameStart(At(i + 1))))
      return SkipDollarQuote(i);
    if (c == '-' && At(i + 1) == '-') {
      const size_t eol = sql_.find('\n', i);
      return eol == std::string_view::npos ? n_ : eol + 1;
    }
    if (c == '/' && At(i + 1) == '*') return SkipBlockComment(i);
    if (c == ':' && At(i + 1) == ':') return i + 2;
    // A whole word, so that a letter E or a "$" inside it starts nothing.
    if (IsIdentifierChar(c)) return NameEnd(i, IsIdentifierChar);
    return i + 1;
  }

  size_t NameEnd(size_t i, bool (*inName)(unsigned char)) const {
    while (i < n_ && inName(At(i))) ++i;
    return i;
  }

 private:
  bool AfterIdentifier(size_t i) const { return i > 0 && IsIdentifierChar(At(i - 1)); }

  // From the first character inside the quote.
  size_t SkipString(size_t i, bool escapes) const {
    while (i < n_) {
      if (escapes && At(i) == '\\') {
        i += 2;
      } else if (At(i) == '\'') {
        ++i;
        if (At(i) != '\'') break;  // a doubled quote stands for itself
        ++i;
      } else {
        ++i;
      }
    }
    return i;
  }

  size_t SkipQuotedName(size_t i) const {
    for (; i < n_; ++i) {
      if (At(i) == '"') {
        if (At(i + 1) != '"') return i + 1;
        ++i;
      }
    }
    return i;
  }

  size_t SkipDollarQuote(size_t i) const {
    const size_t j = NameEnd(i + 1, IsNameChar);
    if (At(j) != '$') return j;  // "$name" without a closing "$" is no quote
    const std::string_view tag = sql_.substr(i, j + 1 - i);
    const size_t close = sql_.find(tag, j + 1);
    return close == std::string_view::npos ? n_ : close + tag.size();
  }

  // Comments nest.
  size_t SkipBlockComment(size_t i) const {
    int depth = 0;
    while (i < n_) {
      if (At(i) == '/' && At(i + 1) == '*') {
        ++depth;
        i += 2;
      } else if (At(i) == '*' && At(i + 1) == '/') {
        i += 2;
        if (--depth == 0) break;
      } else {
        ++i;
      }
    }
    return i;
  }

  std::string_view sql_;
  size_t n_;
};

// The number of a placeholder's name, the name added where it is new.
size_t NumberOf(std::string_view name, std::vector<std::string>& names) {
  size_t number = 0;
  while (number < names.size() && !hostdb::EqualNoCase(names[number], name)) ++number;
  if (number == names.size()) names.emplace_back(name);
  return number + 1;
}

}  // namespace

TNumberedText NumberPlaceholders(std::string_view sql) {
  TNumberedText out;
  out.text.reserve(sql.size() + 8);
  const TScanner scan(sql);
  size_t i = 0;
  while (i < sql.size()) {
    if (scan.At(i) == ':' && IsNameStart(scan.At(i + 1))) {
      const size_t end = scan.NameEnd(i + 1, IsNameChar);
      out.text += '$';
      out.text += std::to_string(NumberOf(sql.substr(i + 1, end - i - 1), out.names));
      i = end;
      continue;
    }
    const size_t start = i;
    i = scan.Next(i);
    out.text.append(sql.substr(start, i - start));
  }
  return out;
}

}  // namespace kelvor::pghost
