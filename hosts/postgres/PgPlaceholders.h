#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor::pghost {

// A statement text with its ":name" placeholders numbered as PostgreSQL
// wants them: one "$n" per distinct name (without regard to case), in order
// of first appearance; names[n - 1] is the name of "$n".
struct TNumberedText {
  std::string text;
  std::vector<std::string> names;
};

// Finds the placeholders the way PostgreSQL's own lexer would see the text:
// not inside 'strings' (doubled quotes), E'strings' (backslash escapes),
// "quoted names", $tag$ bodies $tag$, -- and nested /* */ comments, and not
// in a "::" cast. Everything else is copied unchanged.
TNumberedText NumberPlaceholders(std::string_view sql);

}  // namespace kelvor::pghost
