#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor::cli {

// Whom a token is for; texts in UTF-8.
struct TTokenRequest {
  int accountId = 0;
  std::string mail;
  std::string login;
  bool refresh = false;  // the last token was refused: a fresh one, not a cached one
};

struct TCommandToken {
  std::string token;
  std::optional<long> lifetime;  // seconds, when the command said
};

// A token command that failed. The text names the program and how it ended,
// never what it printed: that may hold a token.
class TTokenCommandError : public std::runtime_error {
 public:
  explicit TTokenCommandError(const std::string& what, int exitStatus = -1)
      : std::runtime_error(what), exitStatus_(exitStatus) {}
  // The command's own exit status when it ended by exit() with one other
  // than 0; -1 for every other failure.
  int ExitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

inline constexpr std::chrono::milliseconds kTokenCommandTimeout{30000};

// Runs PROGRAM ARGS (command[0] looked up in PATH, no shell) with the
// account in its environment: KELVOR_ACCOUNT_ID, KELVOR_ACCOUNT_MAIL,
// KELVOR_ACCOUNT_LOGIN, and KELVOR_TOKEN_REFRESH=1 on a retry only. Its
// standard input is /dev/null, its standard error the host's. The token is
// the first line of its output, an optional lifetime in seconds the second.
// A command that has not ended in time is killed with its process group.
TCommandToken RunTokenCommand(const std::vector<std::string>& command, const TTokenRequest& request,
                              std::chrono::milliseconds timeout = kTokenCommandTimeout);

}  // namespace kelvor::cli
