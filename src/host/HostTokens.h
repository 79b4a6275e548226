#pragma once

#include "Pop3TokenLogin.h"
#include "kelvor/KelvorMailClient.h"

namespace kelvor {

// The tokens of SetMailTokenProvider's procedure, for every session's client.
class THostTokens : public TAccountTokens {
 public:
  static THostTokens& Instance();
  void SetProc(TMailTokenProc proc) { proc_ = proc; }
  bool Provided() const override { return proc_ != nullptr; }
  bool Token(int32_t accountId, const std::string& mail, const std::string& login,
             bool forceRefresh, TBearerToken& token) override;

 private:
  TMailTokenProc proc_ = nullptr;
};

}  // namespace kelvor
