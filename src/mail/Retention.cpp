#include "Retention.h"

#include <exception>
#include <memory>
#include <stdexcept>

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
std::vector<TClockedMail> ListedMails(TMailClient& client, THostDatabase& database,
                                      int32_t accountId) {
  TDataSet& rows = database.OpenQuery(
      "wqRetain",
      "Select e.EML_ID, e.EML_UIDL, e.EML_DOCINSERTED, c.EMRC_STATE, c.EMRC_SINCE, "
      "c.EMRC_ARRIVED from EMAILS e left join EMAIL_RETENTION_CLOCK c on c.EMRC_MAILID = "
      "e.EML_ID where e.EML_ACCOUNTID = " +
          std::to_string(accountId) + " order by e.EML_ID",
      1, 0);
  std::vector<TClockedMail> mails;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    TClockedMail mail;
    mail.mailId = rows.Fields(0).AsInteger();
    mail.uidl = rows.Fields(1).AsString();
    if (!Listed(client, mail.uidl)) continue;
    // A registration state the library never writes (NULL) counts as
    // neither: nothing is deleted on a guess.
    mail.state = rows.Fields(2).IsNull() ? 0 : Sign(rows.Fields(2).AsInteger());
    mail.clocked = !rows.Fields(3).IsNull();
    if (mail.clocked) {
      mail.clockState = rows.Fields(3).AsInteger();
      mail.since = rows.Fields(4).AsInteger();
      mail.arrived = rows.Fields(5).AsInteger();
    }
    mails.push_back(std::move(mail));
  }
  return mails;
}

// Starts the clocks of mails seen for the first time, or in a new state.
void WindClocks(THostDatabase& database, std::vector<TClockedMail>& mails, int64_t now) {
  static const std::string insert =
      "insert into EMAIL_RETENTION_CLOCK (EMRC_MAILID, EMRC_STATE, EMRC_SINCE, EMRC_ARRIVED) "
      "values (:pMAILID, :pSTATE, :pSINCE, :pSINCE)";
  static const std::string update =
      "update EMAIL_RETENTION_CLOCK set EMRC_STATE = :pSTATE, EMRC_SINCE = :pSINCE where "
      "EMRC_MAILID = :pMAILID";
  bool started = false;
  try {
    for (TClockedMail& mail : mails) {
      if (mail.clocked && mail.clockState == mail.state) continue;
      if (!started && !database.StartTransaction()) throw std::runtime_error(database.LastError);
      started = true;
      const std::string& sql = mail.clocked ? update : insert;
      std::unique_ptr<TParams> params = database.SQLParams(sql);
      params->ParamByName("pMAILID").SetInteger(mail.mailId);
      params->ParamByName("pSTATE").SetInteger(mail.state);
      params->ParamByName("pSINCE").SetInteger(static_cast<int>(now));
      if (!database.ExecSQLWithParams("wqRetainClock", sql, *params))
        throw std::runtime_error(database.LastError);
      if (!mail.clocked) mail.arrived = now;
      mail.since = now;
      mail.clockState = mail.state;
    }
    if (started) database.Commit(true);
  } catch (...) {
    if (started) database.Rollback(true);
    throw;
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

TRetentionRun RunRetention(TMailClient& client, THostDatabase& database, int32_t accountId,
                           const TRetentionPolicy& policy, bool dryRun, int64_t nowMinutes) {
  TRetentionRun run;
  if (!policy.Active() || !client.Connected()) return run;
  std::vector<TClockedMail> mails;
  try {
    mails = ListedMails(client, database, accountId);
    if (!dryRun) {
      try {
        WindClocks(database, mails, nowMinutes);
      } catch (const std::exception&) {
        // Plain statements only, as every host's database knows them: a
        // clock another check of the account started meanwhile fails the
        // insert (the key), and the clocks are read once more.
        mails = ListedMails(client, database, accountId);
        WindClocks(database, mails, nowMinutes);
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
