#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "AccountCheck.h"
#include "MailMessage.h"
#include "MailStore.h"
#include "MailTypes.h"
#include "Pop3Client.h"
#include "Pop3TokenLogin.h"
#include "UserMessages.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor {

// The library's mail-retrieval object: one POP3 connection, opened on one of
// the user's accounts at a time, the two UIDL lists and the list filter.
// Every operation runs to its end on the caller's thread, one at a time; the
// database, the messages and the hooks are used on that thread only (a sync
// reads and decodes headers ahead on a thread of the POP3 client's).
class TMailClient {
 public:
  // Reads the ids of the user's accounts at once ("wqAcc"); a database error
  // there reaches the caller.
  TMailClient(THostDatabase* database, int32_t userId, TUserMessages& messages,
              TTransportFactory transports = OpenSocketTransport);
  // Drops an open connection without QUIT.
  ~TMailClient();
  TMailClient(const TMailClient&) = delete;
  TMailClient& operator=(const TMailClient&) = delete;

  // The list filter; the next OpenMailList applies it.
  void ClearFilter();
  void SetFilter(bool unreadOnlyFlag, bool unregisteredOnlyFlag);

  // Brings EMAILS up to date with every account; true when a session could be
  // opened on at least one.
  bool CheckNewMails();
  // The list dataset ("wqAllMsg"), or null without account ids.
  TDataSet* OpenMailList();
  // Downloads the whole message into a new .eml file under $TMP. path is
  // non-empty exactly when outcome is fetchOk.
  void FetchMessageFile(const std::string& uidl, int32_t accountId, std::string& path,
                        int32_t& outcome);
  // DELE on the server (effective at the next session) and EML_DELETED on
  // every row with that UIDL; true when the server accepted the deletion.
  bool DeleteMessage(const std::string& uidl, int32_t accountId);
  void MarkDeleted(int32_t mailId);
  void MarkSeen(int32_t mailId);
  void MarkRefused(int32_t mailId);
  void MarkRegistered(int32_t mailId, int32_t documentId);

  // Used inside the class; public so that tests can drive them one by one.
  bool ConnectAccount(const std::string& host, const std::string& user,
                      const std::string& password);
  void Disconnect();
  bool GetAccountSettings(int32_t accountId, std::string& host, std::string& user,
                          std::string& password);
  bool GetServerSideUIDls();
  bool SyncAccount(int32_t accountId);
  bool RetrieveHeader(int32_t number, TMailMessage& message);
  bool InsertMail(const TMailMessage& message, int32_t accountId, const std::string& uidl);

  // What InsertMail stores of a header, decoded. Made from the message
  // alone, so a sync makes it while the previous mail is being stored.
  using TMailRow = kelvor::TMailRow;
  struct TPreparedMail {
    TMailRow row;
    // What making the row threw; InsertMail reports it as its own failure.
    std::exception_ptr failure;
  };
  static TPreparedMail PrepareMail(const TMailMessage& message);
  // InsertMail of a prepared mail.
  bool StoreMail(const TPreparedMail& mail, int32_t accountId, const std::string& uidl);
  // Whether a row of the account holds exactly that UIDL; false when the
  // question itself fails.
  bool AccountHoldsUidl(int32_t accountId, const std::string& uidl);
  // After a failed insert: true when another check stored the mail
  // meanwhile; otherwise the user is told the insert's error.
  bool StoredAfterAll(int32_t accountId, const std::string& uidl, const std::string& error);

  // Orders by the UIDL with a to z folded to A to Z; a prefix sorts first.
  static int CompareUidl(const TMailUIDL& a, const TMailUIDL& b);
  static bool SameUidl(const std::string& a, const std::string& b);
  static void ClearUidlList(TMailUIDLList& list);

  // The largest message downloaded for a preview; a larger one is refused
  // with its size, before RETR where LIST gives the size.
  static constexpr uint64_t kDefaultMaxPreviewBytes = uint64_t{256} * 1024 * 1024;
  uint64_t MaxPreviewBytes = kDefaultMaxPreviewBytes;

  // The window's hooks, written by the window directly; may be null.
  TProgressHook* progressBar = nullptr;
  TLabelHook* accountLabel = nullptr;
  // Called on the client's thread, in short slices, while an operation waits
  // for a server (not from the threads of the POP3 client); may be empty.
  std::function<void()> networkWait;
  // Called after MarkSeen, MarkRefused, MarkRegistered or MarkDeleted has
  // changed a stored mail, while the client is still busy; may be empty.
  std::function<void()> mailsChanged;
  // The session's, for a host that asked for account options or a report
  // (SetMailCheckOptions); null otherwise, and the check is then exactly the
  // described one.
  TAccountCheckHook* accountHook = nullptr;
  // The host's tokens (SetMailTokenProvider), for the accounts that log in
  // with one; null, or not Provided(), when the host gives none.
  TAccountTokens* accountTokens = nullptr;

  // The error text of the last ConnectAccount that failed; "" after one that
  // succeeded.
  const std::string& LastConnectError() const { return lastConnectError; }
  // What DeleteMessage does once its session is open and listed: DELE by the
  // UIDL's entry in the listing, if there is one and the connection is
  // open, then EML_DELETED on the account's rows with that UIDL. True when
  // the server accepted the deletion; a refused DELE throws and hides
  // nothing.
  bool DeleteListed(const std::string& uidl, int32_t accountId);

  // True while one of the operations above (CheckNewMails to
  // MarkRegistered) runs. One called meanwhile, from a window message the
  // check lets through or from the loop of a message box, is refused: it
  // returns its failure value (false, fetchNoConnection, nothing done) and
  // shows nothing. MarkRegistered alone is carried out all the same.
  bool Busy() const { return busy; }
  // The session this client belongs to has ended under a running operation
  // (the host unloaded the library from a timer or the callback, and may free
  // its manager at once). From here on neither the database nor the window's
  // hooks are touched: the operation stops where it next gets control back,
  // and every later one is refused.
  void Abandon() {
    abandoned = true;
    progressBar = nullptr;
    accountLabel = nullptr;
  }
  bool Abandoned() const { return abandoned; }

  // Read-only views of the state, for the window and for tests.
  const std::string& AccountIds() const { return accountIds; }
  // Whether the last ConnectAccount opened its session. The session may
  // have been closed since, by the server or by a bound: Pop3().Connected()
  // says whether it is still open.
  bool LastConnectSucceeded() const { return lastConnectSucceeded; }
  bool UnreadOnly() const { return unreadOnly; }
  bool UnregisteredOnly() const { return unregisteredOnly; }
  const TMailUIDLList& ServerUidls() const { return serverUidls; }
  const TMailUIDLList& StoredUidls() const { return storedUidls; }
  TPop3Client& Pop3() { return pop3; }
  TUserMessages& Messages() { return messages; }

 private:
  class TMessageRun;
  class THeaderSync;
  // A message of the sync through its run, otherwise shown at once.
  void Tell(const std::string& text);
  // One account's turn in CheckNewMails, with what it makes of the check's
  // result; false when the session ended under it.
  bool CheckAccount(const TStoredAccount& row, bool& result);
  // Whether the last listing was refused; the refusal is shown.
  bool ListingRefused();
  // RETR of the entry into a new .eml file, bounded by the size LIST gives
  // and by MaxPreviewBytes. False, with nothing shown, when the session was
  // found closed before any of the message came and mayReopen is set.
  bool DownloadMessage(const TMailUIDL& entry, bool mayReopen, std::string& path, int32_t& outcome);
  void ShowDownloadFailure(const std::string& error);
  // The server entry of a stored mail: its exact id, else one that differs
  // only in case and is no other stored mail's of the account.
  const TMailUIDL* FindServerEntry(const std::string& uidl, int32_t accountId);

  TPop3Client pop3;
  TMailStore store;
  int32_t userId;
  TUserMessages& messages;
  TMailUIDLList serverUidls;
  TMailUIDLList storedUidls;
  bool lastConnectSucceeded = false;
  bool busy = false;
  bool abandoned = false;
  // " 5,9" for the accounts 5 and 9; "" without accounts.
  std::string accountIds;
  bool unreadOnly = false;
  bool unregisteredOnly = false;
  // The reply of a refused UIDL ("UIDL: -ERR ..."); empty otherwise.
  std::string listingRefusal;
  TMessageRun* run = nullptr;
  std::string lastConnectError;
  // The account the next ConnectAccount is for, as the host's tokens are
  // asked for it.
  int32_t connectingId = 0;
  std::string connectingMail;
  // The accounts whose server was found giving one UIDL to two messages:
  // the user is told once.
  std::unordered_set<int32_t> duplicatesTold;
};

// One account's header download (SyncAccount), over the client's session
// and lists.
class TMailClient::THeaderSync {
 public:
  THeaderSync(TMailClient& client, int32_t accountId);
  // The result of SyncAccount: that of the last header download.
  bool Run();

 private:
  std::vector<size_t> Fresh();
  bool Batch();
  bool Reopen();
  void Store(size_t index, bool downloaded, const TPreparedMail& mail);
  // A downloaded mail queued where the manager offers THostPipeline; false
  // where it is to be stored at once. Its effects (progress, messages) come
  // when it is finished, in order.
  bool Queue(size_t index, const TPreparedMail& mail);
  void FinishOldest();
  void FinishQueued();
  void StepTo(size_t end);
  void TellWhatIsLeft();
  std::string Account() const;
  std::string Quoted(const std::string& uidl) const;

  TMailClient& client_;
  int32_t accountId_;
  bool result_ = false;
  int storedCount_ = 0;
  int freshCount_ = 0;
  size_t stepped_ = 0;  // server entries whose progress step is done
  // The ids asked for in this run, whatever came of it: none is asked twice.
  std::unordered_set<std::string> handled_;
  size_t skipped_ = 0;  // refused for now ([SYS/TEMP], [IN-USE])
  std::string firstSkipped_;
  std::string lostError_;
  size_t notDownloaded_ = 0;
  THostPipeline* pipeline_ = nullptr;  // null: every mail stored at once
  size_t depth_ = 0;
  std::deque<size_t> queued_;  // server entries of the mails queued, oldest first
};

}  // namespace kelvor
