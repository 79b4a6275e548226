#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor {

struct TMailAddress {
  std::string address;  // the addr-spec, without angle brackets or route
  std::string name;     // the display name, unquoted; "" when there is none
};

// Parses an address-list header value (From, To, ...) into its mailboxes,
// groups flattened to their members. Address and name are Windows-1251 text,
// decoded as a subject is (DecodeHeaderText) after the value is split into
// its parts, so a decoded comma or quote cannot split or join addresses.
//
// Lenient by design, as mail in the wild demands: a missing comma between two
// angle addresses, missing angle brackets ("John Smith john@x"), route
// addresses (<@a,@b:x@y>), unclosed quotes, comments and angles all give a
// best reading. When a mailbox has no display name, its first non-empty
// comment serves as the name ("x@y (John Smith)"), as mail readers have long
// done. Never recursive: nested comments are counted, not descended.
std::vector<TMailAddress> ParseAddressList(std::string_view value);

// "addr", or "Name <addr>" when there is a name. The name is quoted (with
// backslash escapes) only when it holds a character that would make the text
// read back as other addresses: one of ",;:<>@()[]\"" and the double quote.
std::string FormatAddress(const TMailAddress& address);

}  // namespace kelvor
