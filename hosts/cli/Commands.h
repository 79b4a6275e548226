#pragma once

#include <string>
#include <vector>

#include "CheckOutcome.h"
#include "HostManager.h"
#include "MailLibrary.h"

namespace kelvor::cli {

using hostdb::THostManager;

// A bad command line: the one-line reason is printed and the exit code is 2.
struct TUsageError {
  std::string reason;
};

int ExitCodeOf(TCheckOutcome outcome);
// The worse of two exit codes of check: a database error, then a refused
// login, then an unreachable server.
int WorseExitCode(int a, int b);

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
// kelvor-host account add|list|edit|disable|enable|remove|test ...
int RunAccount(const std::string& dbPath, std::vector<std::string> args);
// kelvor-host check --user ID | --all-users [--jobs N] [--log stderr|syslog]
// [--retention-dry-run]; argv0 runs the users of --all-users.
int RunCheck(const std::string& dbPath, std::vector<std::string> args);

// The exit codes of check and account test, by the worst outcome.
enum TExitCode {
  kExitOk = 0,
  kExitDatabase = 1,
  kExitUsage = 2,
  kExitUnreachable = 2,
  kExitLoginRefused = 3,
  kExitLocked = 4,
};
// kelvor-host demo: a fresh database, a sample mailbox on a local server,
// a check and the list; the window too where there is a display.
int RunDemo(int argc, char** argv);
// kelvor-host token authorize|print: an account's OAuth2 tokens.
int RunToken(const std::vector<std::string>& args);

}  // namespace kelvor::cli
