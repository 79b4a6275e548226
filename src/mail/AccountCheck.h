#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "CheckOutcome.h"
#include "MailStore.h"
#include "Retention.h"
#include "UserMessages.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor {

class TMailClient;

// What a check does per account beyond the described one, for a host that
// asked for it (SetMailCheckOptions). TMailClient calls it only when it has
// one; without it the check runs exactly as it always has.
class TAccountCheckHook {
 public:
  // Where an account's turn in the check ended.
  enum class TStage { Disabled, NoHost, NotConnected, Checked };

  virtual ~TAccountCheckHook() = default;
  // Once per check, before the first account: " 5,9" as the client holds the
  // ids.
  virtual void Begin(const std::string& accountIds) = 0;
  // A disabled account is not checked.
  virtual bool Disabled(int32_t accountId) const = 0;
  // The account label's text while the account has its turn.
  virtual std::string Label(const std::string& mail, bool disabled) const = 0;
  virtual void AccountStarts(int32_t accountId) = 0;
  virtual void AccountEnds(TMailClient& client, int32_t accountId, const std::string& mail,
                           TStage stage) = 0;
};

// One account's check as a host's report gets it; text in Windows-1251.
struct TAccountReport {
  int32_t accountId = 0;
  TCheckOutcome outcome = TCheckOutcome::Ok;
  int stored = 0;
  std::string mail, message;
  TRetentionRun retention;
};

// The hook of SetMailCheckOptions. It is also the messages of the client it
// serves: every message goes on to the session's own, and the first one of
// an account's turn is what the report tells of it.
class TOfficeCheck : public TAccountCheckHook, public TUserMessages {
 public:
  using TReport = std::function<void(const TAccountReport&)>;
  // accountOptions: read EMAIL_ACCOUNT_OPTIONS (disabled, retention).
  TOfficeCheck(TUserMessages& messages, THostDatabase& database, bool accountOptions, bool dryRun,
               TReport report);

  void Begin(const std::string& accountIds) override;
  bool Disabled(int32_t accountId) const override;
  std::string Label(const std::string& mail, bool disabled) const override;
  void AccountStarts(int32_t accountId) override;
  void AccountEnds(TMailClient& client, int32_t accountId, const std::string& mail,
                   TStage stage) override;

  void ErrorDialog(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override { return messages_.AskYesNo(text); }
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override {
    return messages_.InputQuery(caption, prompt, value);
  }
  void ProcessMessages() override { messages_.ProcessMessages(); }

 private:
  struct TOptions {
    bool disabled = false;
    TRetentionPolicy retention;
  };
  void Record(const std::string& text);
  int StoredMails(int32_t accountId);
  TCheckOutcome Outcome(TMailClient& client, TStage stage) const;

  TUserMessages& messages_;
  TMailStore store_;
  bool accountOptions_, dryRun_;
  TReport report_;
  std::map<int32_t, TOptions> options_;
  // Of the account whose turn it is.
  std::string firstMessage_;
  bool databaseMessage_ = false;
  int storedBefore_ = 0;
};

}  // namespace kelvor
