// The token command behind the library's token provider. The library asks
// on the host's thread while it connects; the command runs then, without a
// shell, bounded in time. Its failure is told on standard error, with how
// it ended, never with what it printed.
#include "TokenProvider.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <set>

#include "Commands.h"
#include "Cp1251.h"
#include "TokenRunner.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

// The provider is a plain procedure: what it runs is the process's.
TMailLibrary* gLibrary = nullptr;
std::vector<std::string> gCommand;

std::set<int> gSignInAsked;

// The command's token, or nullopt after its failure was told.
std::optional<TCommandToken> AskCommand(const std::vector<std::string>& command,
                                        const TTokenRequest& request) {
  gSignInAsked.erase(request.accountId);
  try {
    return RunTokenCommand(command, request);
  } catch (const std::exception& e) {
    if (const auto* failed = dynamic_cast<const TTokenCommandError*>(&e);
        failed && failed->ExitStatus() == kExitLoginRefused)
      gSignInAsked.insert(request.accountId);
    std::fprintf(stderr, "kelvor-host: account %d: %s\n", request.accountId,
                 VisibleText(e.what()).c_str());
    return std::nullopt;
  }
}

int64_t ExpiresAt(const TCommandToken& given) {
  return given.lifetime ? int64_t(std::time(nullptr)) + *given.lifetime : 0;
}

uint8_t CommandToken(int32_t accountId, KelvorString mail, KelvorString login, uint8_t forceRefresh,
                     KelvorString* token, int64_t* expiresAt) {
  if (!gLibrary || gCommand.empty()) return 0;
  // Nothing may leave a procedure the library calls.
  try {
    TTokenRequest request;
    request.accountId = accountId;
    request.mail = Cp1251ToUtf8(gLibrary->ToString(mail));
    request.login = Cp1251ToUtf8(gLibrary->ToString(login));
    request.refresh = forceRefresh != 0;
    const std::optional<TCommandToken> given = AskCommand(gCommand, request);
    if (!given) return 0;
    *token = gLibrary->StringCreate(given->token.data(), given->token.size());
    if (given->lifetime) *expiresAt = ExpiresAt(*given);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor-host: account %d: %s\n", accountId, VisibleText(e.what()).c_str());
    return 0;
  }
}

}  // namespace

std::vector<std::string> TakeTokenCommand(std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--token-command") continue;
    if (i + 1 == args.size()) throw TUsageError{"--token-command needs a program"};
    std::vector<std::string> command(args.begin() + long(i) + 1, args.end());
    args.resize(i);
    return command;
  }
  return {};
}

void UseTokenCommand(TMailLibrary& library, const std::vector<std::string>& command) {
  if (command.empty()) return;
  if (!library.SetMailTokenProvider)
    throw TUsageError{"--token-command: the mail library loaded takes no tokens"};
  gLibrary = &library;
  gCommand = command;
  library.SetMailTokenProvider(CommandToken);
}

bool TokenCommandAsksSignIn(int accountId) {
  return gSignInAsked.count(accountId) != 0;
}

std::function<bool(bool, TBearerToken&)> TokenCommandSource(std::vector<std::string> command,
                                                            int accountId, std::string mail,
                                                            std::string login) {
  return [command = std::move(command), accountId, mail = Cp1251ToUtf8(mail),
          login = Cp1251ToUtf8(login)](bool forceRefresh, TBearerToken& token) {
    TTokenRequest request{accountId, mail, login, forceRefresh};
    const std::optional<TCommandToken> given = AskCommand(command, request);
    if (!given) return false;
    token.token = given->token;
    token.expiresAt = ExpiresAt(*given);
    return true;
  };
}

}  // namespace kelvor::cli
