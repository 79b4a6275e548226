#include "Retention.h"

#include <exception>

#include "KelMailClient.h"

namespace kelvor {
namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;

struct TClockedMail {
  int32_t mailId = 0;
  std::string uidl;
  int state = 0;  // 1 registered, -1 refused, 0 neither
  bool clocked = false;
  int clockState = 0;
  int64_t since = 0, arrived = 0;
};

int Sign(int value) {
  return value > 0 ? 1 : (value < 0 ? -1 : 0);
}

bool Listed(const TMailClient& client, const std::string& uidl) {
  for (const auto& entry : client.ServerUidls())
    if (TMailClient::SameUidl(entry->uidl, uidl)) return true;
  return false;
}

// The account's mails that the server still lists, with their clocks.
std::vector<TClockedMail> ListedMails(TMailClient& client, TMailStore& store, int32_t accountId) {
  std::vector<TClockedMail> mails;
  for (const TRetentionRow& row : store.RetentionRows(
           accountId, [&](const std::string& uidl) { return Listed(client, uidl); })) {
    TClockedMail mail;
    mail.mailId = row.mailId;
    mail.uidl = row.uidl;
    // A registration state the library never writes (NULL) counts as
    // neither: nothing is deleted on a guess.
    mail.state = row.registration ? Sign(*row.registration) : 0;
    mail.clocked = row.clockState.has_value();
    if (mail.clocked) {
      mail.clockState = *row.clockState;
      mail.since = row.since;
      mail.arrived = row.arrived;
    }
    mails.push_back(std::move(mail));
  }
  return mails;
}

// Starts the clocks of mails seen for the first time, or in a new state.
void WindClocks(TMailStore& store, std::vector<TClockedMail>& mails, int64_t now) {
  std::vector<TClockChange> changes;
  for (const TClockedMail& mail : mails)
    if (!mail.clocked || mail.clockState != mail.state)
      changes.push_back({mail.mailId, mail.state, mail.clocked});
  store.WindClocks(changes, now);
  for (TClockedMail& mail : mails) {
    if (mail.clocked && mail.clockState == mail.state) continue;
    if (!mail.clocked) mail.arrived = now;
    mail.since = now;
    mail.clockState = mail.state;
  }
}

// Why the mail is due, or "" while it is not.
std::string DueReason(const TClockedMail& mail, const TRetentionPolicy& policy, int64_t now) {
  auto past = [&](int64_t from, int days) {
    return days >= 0 && now - from >= days * kMinutesPerDay;
  };
  // A mail whose clock starts now (a dry run before the first real check)
  // has been seen in its state for no time at all.
  const int64_t since = mail.clocked && mail.clockState == mail.state ? mail.since : now;
  const int64_t arrived = mail.clocked ? mail.arrived : now;
  if (mail.state > 0 && past(since, policy.registeredDays)) return "registered";
  if (mail.state < 0 && past(since, policy.refusedDays)) return "refused";
  if (past(arrived, policy.anyDays)) return "age";
  return "";
}

}  // namespace

TRetentionRun RunRetention(TMailClient& client, TMailStore& store, int32_t accountId,
                           const TRetentionPolicy& policy, bool dryRun, int64_t nowMinutes) {
  TRetentionRun run;
  if (!policy.Active() || !client.LastConnectSucceeded()) return run;
  std::vector<TClockedMail> mails;
  try {
    mails = ListedMails(client, store, accountId);
    if (!dryRun) {
      try {
        WindClocks(store, mails, nowMinutes);
      } catch (const std::exception&) {
        // Plain statements only, as every host's database knows them: a
        // clock another check of the account started meanwhile fails the
        // insert (the key), and the clocks are read once more.
        mails = ListedMails(client, store, accountId);
        WindClocks(store, mails, nowMinutes);
      }
    }
  } catch (const std::exception& e) {
    run.failure = e.what();
    run.databaseFailure = true;
    return run;
  }
  for (const TClockedMail& mail : mails) {
    std::string reason = DueReason(mail, policy, nowMinutes);
    if (reason.empty()) continue;
    if (!dryRun) {
      try {
        if (!client.DeleteListed(mail.uidl, accountId)) continue;
      } catch (const std::exception& e) {
        // The connection is likely gone: the mails after this one wait for
        // the next check.
        run.failure = e.what();
        break;
      }
    }
    run.retained.push_back({mail.mailId, mail.uidl, reason});
  }
  if (!dryRun && !run.retained.empty()) {
    try {
      client.Disconnect();
    } catch (const std::exception& e) {
      if (run.failure.empty()) run.failure = e.what();
    }
  }
  return run;
}

}  // namespace kelvor
