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

}  // namespace

TNumberedText NumberPlaceholders(std::string_view sql) {
  TNumberedText out;
  out.text.reserve(sql.size() + 8);
  const size_t n = sql.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(sql[i]) : 0u; };
  auto afterIdentifier = [&](size_t i) { return i > 0 && IsIdentifierChar(at(i - 1)); };
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    const unsigned char c = at(i);
    if (c == '\'' || ((c == 'E' || c == 'e') && at(i + 1) == '\'' && !afterIdentifier(i))) {
      const bool escapes = c != '\'';
      i += escapes ? 2 : 1;
      while (i < n) {
        if (escapes && at(i) == '\\') {
          i += 2;
        } else if (at(i) == '\'') {
          ++i;
          if (at(i) != '\'') break;  // a doubled quote stands for itself
          ++i;
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      for (++i; i < n; ++i) {
        if (at(i) == '"') {
          if (at(i + 1) != '"') {
            ++i;
            break;
          }
          ++i;
        }
      }
    } else if (c == '$' && !afterIdentifier(i) && (at(i + 1) == '$' || IsNameStart(at(i + 1)))) {
      size_t j = i + 1;
      while (j < n && IsNameChar(at(j))) ++j;
      if (at(j) == '$') {
        const std::string_view tag = sql.substr(i, j + 1 - i);
        const size_t close = sql.find(tag, j + 1);
        i = close == std::string_view::npos ? n : close + tag.size();
      } else {
        i = j;  // "$name" without a closing "$" is no quote
      }
    } else if (c == '-' && at(i + 1) == '-') {
      const size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      int depth = 0;
      while (i < n) {
        if (at(i) == '/' && at(i + 1) == '*') {
          ++depth;
          i += 2;
        } else if (at(i) == '*' && at(i + 1) == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if (c == ':' && at(i + 1) == ':') {
      i += 2;
    } else if (c == ':' && IsNameStart(at(i + 1))) {
      size_t j = i + 1;
      while (j < n && IsNameChar(at(j))) ++j;
      const std::string_view name = sql.substr(i + 1, j - i - 1);
      size_t number = 0;
      while (number < out.names.size() && !hostdb::EqualNoCase(out.names[number], name)) ++number;
      if (number == out.names.size()) out.names.emplace_back(name);
      out.text += '$';
      out.text += std::to_string(number + 1);
      i = j;
      continue;
    } else if (IsIdentifierChar(c)) {
      // A whole word, so that a letter E or a "$" inside it starts nothing.
      while (i < n && IsIdentifierChar(at(i))) ++i;
    } else {
      ++i;
    }
    out.text.append(sql.substr(start, i - start));
  }
  return out;
}

}  // namespace kelvor::pghost
