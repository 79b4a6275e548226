// The host's token procedure behind the client's token source. The token
// string is the host's gift: it is released here, its bytes copied only
// into the connection's login.
#include "HostTokens.h"

namespace kelvor {

namespace {

// One reference owned, released however the call ends.
struct TOwned {
  KelvorString s = nullptr;
  TOwned() = default;
  explicit TOwned(const std::string& text) : s(KelvorStringCreate(text.data(), text.size())) {}
  ~TOwned() { KelvorStringRelease(s); }
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;
};

}  // namespace

THostTokens& THostTokens::Instance() {
  static THostTokens tokens;
  return tokens;
}

bool THostTokens::Token(int32_t accountId, const std::string& mail, const std::string& login,
                        bool forceRefresh, TBearerToken& token) {
  token = {};
  if (!proc_) return false;
  TOwned mailText(mail), loginText(login), given;
  int64_t expiresAt = 0;
  const uint8_t ok =
      proc_(accountId, mailText.s, loginText.s, forceRefresh ? 1 : 0, &given.s, &expiresAt);
  if (!ok) return false;
  token.token.assign(KelvorStringData(given.s), KelvorStringLength(given.s));
  token.expiresAt = expiresAt;
  return true;
}

}  // namespace kelvor
