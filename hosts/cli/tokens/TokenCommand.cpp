// kelvor-host token authorize|print: the OAuth2 tokens of an account, kept
// in a file of the user's own and never in the document database, which
// every workstation reads.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "Commands.h"
#include "OAuthClient.h"
#include "Options.h"
#include "TokenStore.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

const char* kConfigFile = "/etc/kelvor/oauth.conf";

// An access token with less left than this is refreshed: the check that
// asked for it must still be able to log in with it.
constexpr long long kRefreshMargin = 300;

void Tell(const std::string& line) {
  std::fprintf(stderr, "%s\n", VisibleText(line).c_str());
  std::fflush(stderr);
}

// The [PROVIDER] section of the configuration file. The file names whose
// application signs in, so nobody but root may have written it.
std::map<std::string, std::string> ReadConfig(const std::string& path,
                                              const std::string& provider) {
  std::map<std::string, std::string> values;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return values;
    throw std::runtime_error("cannot read " + path);
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))
    throw std::runtime_error(path +
                             " is not used: it must be a file of root's that only root "
                             "may write");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  std::string section, line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
    } else if (size_t eq = line.find('='); eq != std::string::npos && section == provider) {
      values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
  }
  return values;
}

int AccountOf(const TOptions& o) {
  std::string text;
  if (auto given = o.Get("--account")) {
    text = *given;
  } else if (const char* env = std::getenv("KELVOR_ACCOUNT_ID"); env && *env) {
    text = env;
  } else {
    throw TUsageError{"--account is required"};
  }
  int account = TOptions::ParseInteger("--account", text);
  if (account <= 0) throw TUsageError{"--account takes an account's id, a number above 0"};
  return account;
}

TTokenStore StoreOf(const TOptions& o) {
  if (auto dir = o.Get("--token-dir")) return TTokenStore(*dir);
  return TTokenStore(TTokenStore::DefaultDir());
}

// A refusal that only a new sign-in mends: exit code 3, for scripts and
// monitoring to tell from a server that could not be reached.
int SignInAgain(const std::string& why, int account) {
  std::fprintf(stderr,
               "kelvor-host: %s; sign in with: kelvor-host token authorize "
               "--account %d --provider ...\n",
               VisibleText(why).c_str(), account);
  return 3;
}

TClient ClientOf(const TOptions& o, const std::map<std::string, std::string>& config,
                 const std::string& provider, const std::string& configPath) {
  TClient client;
  client.id =
      o.Get("--client-id").value_or(config.count("client_id") ? config.at("client_id") : "");
  if (client.id.empty())
    throw TUsageError{"no client id for " + provider + ": give --client-id, or client_id in the [" +
                      provider + "] section of " + configPath};
  if (auto var = o.Get("--client-secret-env")) {
    const char* value = std::getenv(var->c_str());
    if (!value || !*value) throw TUsageError{"the variable " + *var + " is not set"};
    client.secret = value;
  } else if (config.count("client_secret")) {
    client.secret = config.at("client_secret");
  }
  return client;
}

int Authorize(const std::vector<std::string>& args) {
  TOptions o(args,
             {"--account", "--provider", "--grant", "--client-id", "--client-secret-env",
              "--tenant", "--scope", "--config", "--token-dir"},
             {});
  int account = AccountOf(o);
  std::string name = o.Required("--provider");
  std::string grant = o.Get("--grant").value_or("");
  if (!grant.empty() && grant != "device" && grant != "code")
    throw TUsageError{"--grant takes device or code"};
  std::string configPath = o.Get("--config").value_or(kConfigFile);
  auto config = ReadConfig(configPath, name);
  TClient client = ClientOf(o, config, name, configPath);
  TTokenStore store = StoreOf(o);
  TProvider provider = FindProvider(
      name, o.Get("--tenant").value_or(config.count("tenant") ? config.at("tenant") : ""));
  if (auto scope = o.Get("--scope")) provider.scope = *scope;
  if (grant.empty()) grant = provider.deviceUrl.empty() ? "code" : "device";
  TTokens tokens;
  try {
    tokens = grant == "device" ? DeviceGrant(provider, client, Tell)
                               : CodeGrant(provider, client, Tell, std::chrono::minutes(5));
  } catch (const TOAuthError& e) {
    if (!e.SignInAgain()) throw;
    std::fprintf(stderr, "kelvor-host: %s\n", VisibleText(e.what()).c_str());
    return 3;
  }
  auto lock = store.Lock(account);
  store.Write(account, {name, provider.tokenUrl, client.id, client.secret, provider.scope,
                        tokens.access, tokens.refresh, tokens.expiresAt});
  Tell("Signed in: the tokens of account " + std::to_string(account) + " are in " +
       store.FileFor(account).string());
  if (tokens.refresh.empty())
    Tell("The provider gave no refresh token: token print works for an hour or so only.");
  return 0;
}

// A provider out of reach when the token is merely due: the one in hand
// still logs in for a while. Not when the server has just refused it.
bool StillGood(const TTokenFile& file, bool forced, long long left, const std::string& why) {
  if (forced || file.accessToken.empty() || left < 60) return false;
  std::fprintf(stderr, "kelvor-host: no fresh token (%s); the one kept is good for %lld s more\n",
               VisibleText(why).c_str(), left);
  return true;
}

int Print(const std::vector<std::string>& args) {
  TOptions o(args, {"--account", "--token-dir"}, {});
  int account = AccountOf(o);
  TTokenStore store = StoreOf(o);
  // The file stays locked from reading to rewriting: a refresh token the
  // provider rotates is spent once only.
  auto lock = store.Lock(account);
  std::optional<TTokenFile> file = store.Read(account);
  if (!file)
    return SignInAgain("account " + std::to_string(account) + " has no tokens in " +
                           store.FileFor(account).parent_path().string(),
                       account);
  const char* force = std::getenv("KELVOR_TOKEN_REFRESH");
  bool forced = force && std::string(force) == "1";
  long long left = file->expiresAt - static_cast<long long>(std::time(nullptr));
  if (forced || file->accessToken.empty() || left < kRefreshMargin) {
    bool refreshed = true;
    try {
      TTokens tokens = Refresh(file->tokenUrl, {file->clientId, file->clientSecret},
                               file->refreshToken, file->scope);
      file->accessToken = tokens.access;
      file->refreshToken = tokens.refresh;
      file->expiresAt = tokens.expiresAt;
    } catch (const TOAuthError& e) {
      if (e.SignInAgain()) return SignInAgain(e.what(), account);
      if (!StillGood(*file, forced, left, e.what())) throw;
      refreshed = false;
    } catch (const std::runtime_error& e) {
      if (!StillGood(*file, forced, left, e.what())) throw;
      refreshed = false;
    }
    // Outside the fallback: a file that cannot take the rotated refresh
    // token is a failure to see, not a token to shrug off.
    if (refreshed) store.Write(account, *file);
  }
  std::printf("%s\n", file->accessToken.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int RunToken(const std::vector<std::string>& args) {
  if (args.empty()) throw TUsageError{"token needs authorize or print"};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] != "authorize" && args[0] != "print")
    throw TUsageError{"unknown token command " + args[0]};
  try {
    return args[0] == "authorize" ? Authorize(rest) : Print(rest);
  } catch (const std::runtime_error& e) {
    // Said here, in UTF-8 as it is: these texts never came from the library.
    std::fprintf(stderr, "kelvor-host: %s\n", VisibleText(e.what()).c_str());
    return 1;
  }
}

}  // namespace kelvor::cli
