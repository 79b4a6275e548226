#pragma once

#include <string>
#include <string_view>

namespace kelvor {

// UTF-8 text from outside (a mail header, a server's reply, a database row)
// made safe to print on a terminal: a sender must not be able to move the
// cursor, retitle the window or clear the screen. Control characters (C0,
// DEL, U+0080..U+009F) become "\xHH" or "\u00HH" (a malformed byte "\xHH"
// too); everything else is kept. keepLineFeeds keeps LF, for messages whose
// lines are meant as lines.
std::string VisibleText(std::string_view utf8, bool keepLineFeeds = false);

}  // namespace kelvor
