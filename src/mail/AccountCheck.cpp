/*
 * Stands between the mail client and the session's messages and turns what happens during one
 * account's check into a report. Begin loads the account options for a run; AccountStarts then
 * clears the state of the previous account, the message calls record texts while passing them on,
 * and AccountEnds applies retention, derives the outcome and calls the report procedure.
 * AccountStarts has to come before the account's first message, or that text is lost or counted
 * for the wrong account.
 */
#include "AccountCheck.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "Cp1251.h"
#include "KelMailClient.h"

namespace kelvor {
namespace {

// The beginning of the message of a mail that could not be stored.
const std::string& StoreFailurePrefix() {
  static const std::string prefix = W1251("Грешка при запис на писмо в база данни");
  return prefix;
}

}  // namespace

TOfficeCheck::TOfficeCheck(TUserMessages& messages, THostDatabase& database, bool accountOptions,
                           bool dryRun, TReport report)
    : messages_(messages),
      store_(database),
      accountOptions_(accountOptions),
      dryRun_(dryRun),
      report_(std::move(report)) {}

void TOfficeCheck::Begin(const std::string& accountIds) {
  // Cleared before the early return too, so options of an earlier run do not linger.
  options_.clear();
  if (!accountOptions_ || accountIds.empty()) return;
  try {
    for (const TAccountOptionsRow& row : store_.AccountOptions(accountIds)) {
      TOptions& o = options_[row.accountId];
      o.disabled = row.disabled;
      o.retention = {row.keepRegisteredDays, row.keepRefusedDays, row.keepAnyDays};
    }
  } catch (const std::exception&) {
    // A database made before the table existed: no account is disabled and
    // none has retention.
    options_.clear();
  }
}

bool TOfficeCheck::Disabled(int32_t accountId) const {
  auto it = options_.find(accountId);
  return it != options_.end() && it->second.disabled;
}

std::string TOfficeCheck::Label(const std::string& mail, bool disabled) const {
  return disabled ? mail + W1251(" (изключен)") : mail;
}

// The message state is reset before the count, because a failing count records its own error
// there.
void TOfficeCheck::AccountStarts(int32_t accountId) {
  firstMessage_.clear();
  databaseMessage_ = false;
  storedBefore_ = report_ ? StoredMails(accountId) : 0;
}

int TOfficeCheck::StoredMails(int32_t accountId) {
  try {
    return store_.StoredMailCount(accountId);
  } catch (const std::exception& e) {
    // Recorded for the report but not shown to the user.
    Record(e.what());
    databaseMessage_ = true;
    return 0;
  }
}

TCheckOutcome TOfficeCheck::Outcome(TMailClient& client, TStage stage) const {
  switch (stage) {
    case TStage::Disabled:
      return TCheckOutcome::Disabled;
    case TStage::NoHost:
      return TCheckOutcome::NoHost;
    case TStage::NotConnected:
      return ClassifyConnectError(client.LastConnectError());
    case TStage::Checked:
      break;
  }
  // A database error outranks the server: the text alone cannot tell them apart, so without this
  // flag any recorded message counts as ServerError.
  if (databaseMessage_) return TCheckOutcome::DatabaseError;
  return firstMessage_.empty() ? TCheckOutcome::Ok : TCheckOutcome::ServerError;
}

void TOfficeCheck::AccountEnds(TMailClient& client, int32_t accountId, const std::string& mail,
                               TStage stage) {
  TAccountReport report;
  auto it = options_.find(accountId);
  // Retention needs a completed check and an options row for the account, but no report procedure;
  // it runs before the report is built so that its failure can shape the outcome.
  if (stage == TStage::Checked && it != options_.end()) {
    // Whole minutes since the epoch: 119 seconds give 1.
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60;
    report.retention = RunRetention(client, store_, accountId, it->second.retention, dryRun_, now);
    if (!report.retention.failure.empty()) {
      Record(report.retention.failure);
      databaseMessage_ = databaseMessage_ || report.retention.databaseFailure;
    }
  }
  if (!report_) return;
  report.accountId = accountId;
  report.mail = mail;
  report.outcome = Outcome(client, stage);
  report.message = stage == TStage::NotConnected ? client.LastConnectError() : firstMessage_;
  // Mails may also disappear during the check, so the difference is held at 0: 10 before and 13
  // after give 3, 10 and 8 give 0.
  if (stage == TStage::Checked || stage == TStage::NotConnected)
    report.stored = std::max(0, StoredMails(accountId) - storedBefore_);
  report_(report);
}

void TOfficeCheck::Record(const std::string& text) {
  // rfind from position 0 can match only at the beginning, so the phrase further inside a text
  // does not count.
  if (text.rfind(StoreFailurePrefix(), 0) == 0) databaseMessage_ = true;
  // The first text stays as the account's message; later ones can still raise the database flag.
  if (firstMessage_.empty()) firstMessage_ = text;
}

void TOfficeCheck::ErrorDialog(const std::string& text) {
  Record(text);
  messages_.ErrorDialog(text);
}

void TOfficeCheck::ShowMessage(const std::string& text) {
  Record(text);
  messages_.ShowMessage(text);
}

}  // namespace kelvor
