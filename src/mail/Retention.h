#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MailStore.h"

namespace kelvor {

class TMailClient;

// An account's retention, from EMAIL_ACCOUNT_OPTIONS: the days after which a
// mail is deleted on the server once registered, once refused, and since it
// arrived whatever its state. Negative: never.
struct TRetentionPolicy {
  int registeredDays = -1;
  int refusedDays = -1;
  int anyDays = -1;
  bool Active() const { return registeredDays >= 0 || refusedDays >= 0 || anyDays >= 0; }
};

// A mail retention deleted, or would delete.
struct TRetained {
  int32_t mailId = 0;
  std::string uidl;
  std::string reason;  // "registered", "refused" or "age"
};

// What one account's retention did.
struct TRetentionRun {
  std::vector<TRetained> retained;
  // The first failure (the database, a refused DELE, the QUIT that makes
  // the deletions take effect); empty when none. Windows-1251.
  std::string failure;
  bool databaseFailure = false;
};

// Retention of the account, on the client's session that the check has
// just opened and listed. Ages are counted in EMAIL_RETENTION_CLOCK, in
// minutes since 1970 (UTC): when the check first saw the mail on the server
// (its arrival) and when it first saw it in its present state (registered,
// refused or neither). A mail is deleted as DeleteMessage deletes it: found
// by its UIDL in the session's listing, DELE, its rows hidden; the session
// then ends with QUIT so that the deletions take effect. Mails the server
// no longer lists are left alone, and so are mails neither registered nor
// refused unless anyDays is set. A dry run writes nothing and deletes
// nothing: it gives the mails that would go.
TRetentionRun RunRetention(TMailClient& client, TMailStore& store, int32_t accountId,
                           const TRetentionPolicy& policy, bool dryRun, int64_t nowMinutes);

}  // namespace kelvor
