#pragma once

#include <string>
#include <vector>

#include "HostManager.h"
#include "MailLibrary.h"

namespace kelvor::cli {

using hostdb::THostManager;

// A bad command line: the one-line reason is printed and the exit code is 2.
struct TUsageError {
  std::string reason;
};

// Whether a window can be shown to somebody: a display, or a Qt platform
// other than offscreen and minimal.
bool HasDisplay();

// kelvor-host decode [--hex] VALUE... | decode [--hex] --header
int RunDecode(const std::vector<std::string>& args);
// kelvor-host redecode [--user ID] [--dry-run]
int RunRedecode(THostManager& db, const std::vector<std::string>& args);
// kelvor-host gui --user ID [--mode N]: the reference host's main window.
int RunGui(TMailLibrary& library, THostManager& database, int userId, int mode);
// The user's listed mails as a table in UTF-8, or tab-separated.
void PrintMailList(THostManager& db, int user, bool unread, bool unregistered, bool tsv);
// kelvor-host demo: a fresh database, a sample mailbox on a local server,
// a check and the list; the window too where there is a display.
int RunDemo(int argc, char** argv);
// kelvor-host token authorize|print: an account's OAuth2 tokens.
int RunToken(const std::vector<std::string>& args);

}  // namespace kelvor::cli
