// The library's statements on the host's document database, each behind a
// named method, and the one way an update of the library's is run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PagedMailList.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor {

// An account as a check or an operation reads it from EMAIL_ACCOUNTS.
struct TStoredAccount {
  int32_t id = 0;
  std::string mail, host, user, password;
  // The host is neither NULL nor blank.
  bool hasHost = false;
};

// What a mail's row holds of its header, decoded.
struct TMailRow {
  std::string header, messageId, subject, fromMail, fromName, to;
  TDateTime date = 0;
};

// An account's row of EMAIL_ACCOUNT_OPTIONS; a NULL number of days is -1.
struct TAccountOptionsRow {
  int32_t accountId = 0;
  bool disabled = false;
  int keepRegisteredDays = -1, keepRefusedDays = -1, keepAnyDays = -1;
};

// A mail of the account with its retention clock, if it has one.
struct TRetentionRow {
  int32_t mailId = 0;
  std::string uidl;
  std::optional<int> registration;  // EML_DOCINSERTED; none for NULL
  std::optional<int> clockState;    // none: no clock yet
  int64_t since = 0, arrived = 0;
};

// A clock to start (clocked false) or to set to a new state.
struct TClockChange {
  int32_t mailId = 0;
  int state = 0;
  bool clocked = false;
};

// The fields of the list's current mail that a registration hands the host.
struct TListedMail {
  int32_t mailId = 0;
  std::string subject, fromMail, fromName;
};

// An update of the library's that did not go through; it was rolled back.
class EStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every statement the library sends to the host's manager. Their names (the
// first argument: "wqAcc", "wqAccs", "wq", "wqOldMsg", "wqInsMail",
// "wqAllMsg", "wqAccOpt", "wqAccCount", "wqRetain", "wqRetainClock",
// "wqPoll", "wqPollList", the procedure PUTMAILTRACE) and their texts are a contract, not
// a choice of this file: hosts written against the library key their
// statement caches and logs by the names, match the texts, and prepare the
// plain SQL that every host's database knows. They stay as they are, byte
// for byte, the odd spacing included; a new statement gets a name of its own.
//
// Reads throw as the manager does. Every update goes through one helper:
// StartTransaction, the statements, Commit; a false result or an exception
// of any kind at any of those steps ends in Rollback and throws EStoreError
// with the failure's text, and nothing of the update is kept. What the user
// is told of a failure is the caller's business.
class TMailStore {
 public:
  explicit TMailStore(THostDatabase& database) : db_(database) {}

  THostDatabase& Manager() const { return db_; }
  const std::string& LastError() const { return db_.LastError; }

  // "wqAcc": the ids of the user's accounts, in the database's order.
  std::vector<int32_t> UserAccounts(int32_t userId);
  // "wqAccs": the accounts of " 5,9", copied out of the manager's dataset.
  std::vector<TStoredAccount> AccountsToCheck(const std::string& accountIds);
  // "wq": one account; none when there is no such id.
  std::optional<TStoredAccount> Account(int32_t accountId);
  // "wqAccOpt"
  std::vector<TAccountOptionsRow> AccountOptions(const std::string& accountIds);
  // "wqAccCount": how many mails of the account are stored.
  int StoredMailCount(int32_t accountId);

  // "wqOldMsg": the account's stored UIDLs, for a sync.
  std::vector<std::string> StoredUidls(int32_t accountId);
  // "wqOldMsg": the same as a set, in no order.
  std::unordered_set<std::string> AccountUidls(int32_t accountId);
  // "wqInsMail": whether a row of the account holds exactly that UIDL.
  bool HoldsUidl(int32_t accountId, const std::string& uidl);

  // "wqInsMail": the insert of a new mail.
  static const std::string kInsertMail;
  std::unique_ptr<TParams> InsertParams(const TMailRow& row, int32_t accountId,
                                        const std::string& uidl);
  void InsertMail(TParams& params);
  // Where the manager queues transactions and can do so now; null otherwise.
  // depth is how many may be on their way.
  THostPipeline* Pipeline(size_t& depth) const;
  // The insert queued as a transaction of its own; false when nothing of it
  // was queued.
  static bool QueueInsert(THostPipeline& pipeline, TParams& params);

  // "wqAllMsg": the list of the accounts' mails not deleted, newest first.
  // Over a manager that reads results row by row, the store's own list read
  // in pages (PagedMailList.h), valid until the next call: its keys through
  // the row stream ("wqAllMsg", the columns a pass needs), the rows shown
  // by id ("wqAllMsgPage1" to "wqAllMsgPage4").
  TDataSet& OpenMailList(const std::string& accountIds, bool unreadOnly, bool unregisteredOnly);
  // The list is read in pages where the manager hands over rows one by one;
  // otherwise it is read whole.
  bool ReadsListInPages() const;

  // "wq": the account's rows with that UIDL hidden.
  void HideUidl(const std::string& uidl, int32_t accountId);
  // "wq"
  void MarkDeleted(int32_t mailId);
  // "wqInsMail"
  void MarkSeen(int32_t mailId);
  void MarkRefused(int32_t mailId);
  // "wqInsMail": the document on the mail, which is hidden too where its
  // account says so (EMACC_DELUSED).
  void MarkRegistered(int32_t mailId, int32_t documentId);

  // "wqRetain": the account's mails whose UIDL wanted takes, by EML_ID.
  std::vector<TRetentionRow> RetentionRows(int32_t accountId,
                                           const std::function<bool(const std::string&)>& wanted);
  // "wqRetainClock": the changes in one update, each clock set to now.
  void WindClocks(const std::vector<TClockChange>& changes, int64_t now);

  // "wqPoll": the count and sums of the accounts' mails, as one text.
  std::string ListSums(const std::string& accountIds);
  // "wqPollList": ListSums's text and, read at the same moment, that of the
  // listed mails (listedSql, over the alias e): their count, max(EML_ID),
  // sum(EML_SEEN) and sum(EML_DOCINSERTED).
  std::pair<std::string, std::string> ListSumsAndListed(const std::string& accountIds,
                                                        const std::string& listedSql);
  // The list's current mail; none for an empty list.
  static std::optional<TListedMail> CurrentMail(TDataSet& list);
  // PUTMAILTRACE of a refusal (trace type 6); false when the manager failed,
  // by its result or by throwing.
  bool PutRefusalTrace(const std::string& toMail, int32_t accountId, int32_t userId,
                       const std::string& text);

 private:
  void Update(const std::function<void()>& statements);
  void Exec(const std::string& name, const std::string& sql);
  void Exec(const std::string& name, const std::string& sql, TParams& params);

  THostDatabase& db_;
  std::unique_ptr<TPagedMailList> pagedList_;
};

}  // namespace kelvor
