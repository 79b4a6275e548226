// The token command behind the library's token provider. The library asks
// on the host's thread while it connects; the command runs then, without a
// shell, bounded in time. Its failure is told on standard error, with how
// it ended, never with what it printed.
#include "TokenProvider.h"

#include <cstdio>
#include <ctime>

#include "Commands.h"
#include "Cp1251.h"
#include "TokenRunner.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

// The provider is a plain procedure: what it runs is the process's.
TMailLibrary* gLibrary = nullptr;
std::vector<std::string> gCommand;

uint8_t CommandToken(int32_t accountId, KelvorString mail, KelvorString login, uint8_t forceRefresh,
                     KelvorString* token, int64_t* expiresAt) {
  if (!gLibrary || gCommand.empty()) return 0;
  try {
    TTokenRequest request;
    request.accountId = accountId;
    request.mail = Cp1251ToUtf8(gLibrary->ToString(mail));
    request.login = Cp1251ToUtf8(gLibrary->ToString(login));
    request.refresh = forceRefresh != 0;
    const TCommandToken given = RunTokenCommand(gCommand, request);
    *token = gLibrary->StringCreate(given.token.data(), given.token.size());
    if (given.lifetime) *expiresAt = int64_t(std::time(nullptr)) + *given.lifetime;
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

}  // namespace kelvor::cli
