#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MailLibrary.h"
#include "Pop3TokenLogin.h"

namespace kelvor::cli {

// "--token-command PROGRAM [ARG...]" taken off the end of a command's
// arguments: the option is the last, and all after it is the command. Empty
// without the option; a usage error when nothing follows it.
std::vector<std::string> TakeTokenCommand(std::vector<std::string>& args);

// Makes the command the library's token provider (SetMailTokenProvider) for
// the rest of the process. A library without the export takes no tokens,
// and a command given to it is a usage error.
void UseTokenCommand(TMailLibrary& library, const std::vector<std::string>& command);

// Whether the token command, the last time it was asked for the account,
// ended with exit status 3: it says the sign-in is refused and must be done
// again (as "token print" does), which is a refused login, not a broken
// server.
bool TokenCommandAsksSignIn(int accountId);

// The command as a TPop3Client's TokenSource for one account (mail and login
// in Windows-1251, as stored).
std::function<bool(bool, TBearerToken&)> TokenCommandSource(std::vector<std::string> command,
                                                            int accountId, std::string mail,
                                                            std::string login);

}  // namespace kelvor::cli
