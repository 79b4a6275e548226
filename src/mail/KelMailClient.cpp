#include "KelMailClient.h"

#include <algorithm>
#include <any>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "AccountCheckLock.h"
#include "Ascii.h"
#include "Cp1251.h"
#include "KelCodeHeader.h"
#include "MessageFile.h"
#include "StoredTexts.h"
#include "strAndcode.h"

namespace kelvor {
namespace {

constexpr int kConnectTimeoutMs = 2000;

// The conversion error of a listing line whose number is not a number.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int32_t StrToInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) throw EConvertError("'" + text + "' is not a valid integer value");
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') throw EConvertError("'" + text + "' is not a valid integer value");
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1)
      throw EConvertError("'" + text + "' is not a valid integer value");
  }
  if (negative) value = -value;
  if (value > INT32_MAX) throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int32_t>(value);
}

unsigned char FoldUidlChar(char c) {
  return static_cast<unsigned char>(AsciiUpper(c));
}

int CompareUidlText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldUidlChar(a[i]), y = FoldUidlChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void SortUidls(TMailUIDLList& list) {
  auto before = [](const std::unique_ptr<TMailUIDL>& a, const std::unique_ptr<TMailUIDL>& b) {
    return TMailClient::CompareUidl(*a, *b) < 0;
  };
  // A server lists its ids in order more often than not: one pass over them
  // instead of a sort, before the first header can be asked for.
  if (!std::is_sorted(list.begin(), list.end(), before))
    std::stable_sort(list.begin(), list.end(), before);
}

}  // namespace

// The messages of one account's run. A run of identical ones (a full disk, a
// held lock: the same failure for every mail) is shown once, with how many
// mails it stood for; a different message shows what was held first.
class TMailClient::TMessageRun {
 public:
  explicit TMessageRun(TUserMessages& messages) : messages_(messages) {}
  ~TMessageRun() {
    try {
      Flush();
    } catch (...) {
    }
  }
  TMessageRun(const TMessageRun&) = delete;
  TMessageRun& operator=(const TMessageRun&) = delete;

  void Show(const std::string& text) {
    if (count_ > 0 && text == text_) {
      ++count_;
      return;
    }
    Flush();
    text_ = text;
    count_ = 1;
  }
  void Flush() {
    if (count_ == 0) return;
    std::string text = text_;
    if (count_ > 1)
      text += W1251("\r\nСъщата грешка се получи при ") + std::to_string(count_) + W1251(" писма.");
    count_ = 0;
    messages_.ShowMessage(text);
  }

 private:
  TUserMessages& messages_;
  std::string text_;
  size_t count_ = 0;
};

namespace {

std::string Head(const std::string& text, size_t count) {
  return text.substr(0, count);
}

// One operation of the client at a time: the one entered while another runs
// (a window message the check lets through, a host timer inside a message
// box) is refused, and so is every one of an abandoned client.
class TOneAtATime {
 public:
  TOneAtATime(bool& busy, bool abandoned) : busy_(busy), entered_(!busy), abandoned_(abandoned) {
    busy_ = true;
  }
  ~TOneAtATime() {
    if (entered_) busy_ = false;
  }
  TOneAtATime(const TOneAtATime&) = delete;
  TOneAtATime& operator=(const TOneAtATime&) = delete;
  bool Refused() const { return !entered_ || abandoned_; }

 private:
  bool& busy_;
  bool entered_;
  bool abandoned_;
};

}  // namespace

TMailClient::TMailClient(THostDatabase* databaseManager, int32_t user, TUserMessages& userMessages,
                         TTransportFactory transports)
    : pop3([this, open = std::move(transports), thread = std::this_thread::get_id()](
               const std::string& host, uint16_t port, int connectMs, int readMs) {
        std::unique_ptr<TTransport> transport = open(host, port, connectMs, readMs);
        // The reader thread of a pipelined download waits too; only this
        // thread may run the window's hook.
        if (transport) {
          transport->onWait = [this, thread] {
            if (std::this_thread::get_id() == thread && !abandoned && networkWait) networkWait();
          };
        }
        return transport;
      }),
      store(*databaseManager),
      userId(user),
      messages(userMessages) {
  for (int32_t id : store.UserAccounts(userId)) {
    accountIds += ',';
    accountIds += std::to_string(id);
  }
  if (!accountIds.empty()) accountIds[0] = ' ';
}

TMailClient::~TMailClient() {
  // A delete of this session takes effect only with its QUIT.
  pop3.QuitWithoutReply();
  ClearUidlList(serverUidls);
  ClearUidlList(storedUidls);
}

void TMailClient::ClearFilter() {
  unreadOnly = false;
  unregisteredOnly = false;
}

void TMailClient::SetFilter(bool unreadOnlyFlag, bool unregisteredOnlyFlag) {
  unreadOnly = unreadOnlyFlag;
  unregisteredOnly = unregisteredOnlyFlag;
}

int TMailClient::CompareUidl(const TMailUIDL& a, const TMailUIDL& b) {
  return CompareUidlText(a.uidl, b.uidl);
}

bool TMailClient::SameUidl(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CompareUidlText(a, b) == 0;
}

void TMailClient::ClearUidlList(TMailUIDLList& list) {
  list.clear();
}

void TMailClient::Tell(const std::string& text) {
  if (run)
    run->Show(text);
  else
    messages.ShowMessage(text);
}

bool TMailClient::ConnectAccount(const std::string& host, const std::string& user,
                                 const std::string& password) {
  // The previous session is another account's business: a server that
  // refuses its QUIT is reported with that account, and the new session is
  // opened all the same.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при затваряне на сесията със сървър \r\nХост ") + pop3.Host +
                         "\r\n" + W1251("Акаунт ") + pop3.Username + "\r\n" + e.what());
  }
  // The host may have ended the session while that message was open.
  if (abandoned) return false;
  pop3.Host = host;
  pop3.Username = user;
  pop3.Password = password;
  pop3.TokenSource = nullptr;
  pop3.HostGivesTokens = false;
  if (accountTokens && accountTokens->Provided()) {
    TAccountTokens* tokens = accountTokens;
    pop3.TokenSource = [tokens, id = connectingId, mail = connectingMail, user](
                           bool forceRefresh, TBearerToken& token) {
      return tokens->Token(id, mail, user, forceRefresh, token);
    };
    pop3.HostGivesTokens = true;
  }
  bool result = false;
  lastConnectError.clear();
  try {
    pop3.Connect(kConnectTimeoutMs);
    pop3.Noop();
    result = true;
  } catch (const std::exception& e) {
    lastConnectError = e.what();
    messages.ErrorDialog(W1251("Грешка при свързване с сървър \r\nХост ") + host + "\r\n" +
                         W1251("Акаунт ") + user + "\r\n" + e.what());
  }
  lastConnectSucceeded = result;
  return result;
}

void TMailClient::Disconnect() {
  if (pop3.Connected()) pop3.Disconnect();
}

bool TMailClient::GetAccountSettings(int32_t accountId, std::string& host, std::string& user,
                                     std::string& password) {
  const std::optional<TStoredAccount> account = store.Account(accountId);
  if (!account) return false;
  connectingId = accountId;
  connectingMail = account->mail;
  host = account->host;
  user = account->user;
  password = account->password;
  return true;
}

bool TMailClient::CheckNewMails() {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return false;
  bool result = false;
  if (accountIds.empty()) return false;

  const std::vector<TStoredAccount> rows = store.AccountsToCheck(accountIds);
  if (accountHook) accountHook->Begin(accountIds);
  for (const TStoredAccount& row : rows)
    if (!CheckAccount(row, result)) return result;
  if (accountLabel) accountLabel->SetText("");
  return result;
}

bool TMailClient::CheckAccount(const TStoredAccount& row, bool& result) {
  // Each step may let host code run (window messages, a message box), and
  // an unload there ends the check at once.
  using TStage = TAccountCheckHook::TStage;
  const bool disabled = accountHook && accountHook->Disabled(row.id);
  if (accountLabel) {
    accountLabel->SetText(accountHook ? accountHook->Label(row.mail, disabled) : row.mail);
    messages.ProcessMessages();
  }
  if (abandoned) return false;
  TAccountCheckLock lock(&store.Manager(), row.id, abandoned);
  if (lock.HeldElsewhere()) {
    // Its headers are being stored by that check; reaching its server
    // again would only download them twice.
    if (accountLabel) {
      accountLabel->SetText(row.mail + W1251(" (проверява се от друго работно място)"));
      messages.ProcessMessages();
    }
    if (abandoned) return false;
    result = true;
    return true;
  }
  if (accountHook) accountHook->AccountStarts(row.id);
  auto ends = [&](TStage stage) {
    if (accountHook) accountHook->AccountEnds(*this, row.id, row.mail, stage);
    return true;
  };
  if (disabled || !row.hasHost) return ends(disabled ? TStage::Disabled : TStage::NoHost);
  connectingId = row.id;
  connectingMail = row.mail;
  const bool opened = ConnectAccount(row.host, row.user, row.password);
  if (abandoned) return false;
  if (!opened) return ends(TStage::NotConnected);
  result = GetServerSideUIDls();
  if (abandoned) return false;
  if (!SyncAccount(row.id)) result = true;
  if (abandoned) return false;
  return ends(TStage::Checked);
}

bool TMailClient::GetServerSideUIDls() {
  if (!lastConnectSucceeded)
    throw std::runtime_error("POP3 not connected in TMailClient.GetServerSideUIDls");
  ClearUidlList(serverUidls);
  listingRefusal.clear();
  std::vector<std::string> lines;
  try {
    pop3.UidlListing(lines, &listingRefusal);
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при изтегляне на UIDL списък от сървър \r\n") + e.what());
    return false;
  }
  TMailUIDLList listed;
  listed.reserve(lines.size());
  for (std::string& line : lines) {
    std::string head;
    SplitHead(" ", line, head);
    auto entry = std::make_unique<TMailUIDL>();
    entry->number = StrToInt(head);
    entry->uidl = std::move(line);
    listed.push_back(std::move(entry));
  }
  SortUidls(listed);
  serverUidls = std::move(listed);
  return true;
}

bool TMailClient::SyncAccount(int32_t accountId) {
  std::vector<std::string> stored = store.StoredUidls(accountId);
  ClearUidlList(storedUidls);
  for (std::string& uidl : stored) {
    auto entry = std::make_unique<TMailUIDL>();
    entry->uidl = std::move(uidl);
    storedUidls.push_back(std::move(entry));
  }
  SortUidls(storedUidls);

  if (progressBar) {
    progressBar->SetMax(static_cast<int>(serverUidls.size()));
    progressBar->SetPosition(0);
    progressBar->SetMin(0);
  }
  TMessageRun messageRun(messages);
  run = &messageRun;
  struct TRunEnd {
    TMessageRun*& run;
    ~TRunEnd() { run = nullptr; }
  } runEnd{run};
  return THeaderSync(*this, accountId).Run();
}

bool TMailClient::RetrieveHeader(int32_t number, TMailMessage& message) {
  message.Clear();
  if (!lastConnectSucceeded) return false;
  try {
    std::vector<std::string> lines;
    pop3.RetrieveHeader(number, lines);
    message.ParseHeader(lines);
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при изтегляне на хедър ") + e.what());
    return false;
  }
  return true;
}

bool TMailClient::InsertMail(const TMailMessage& message, int32_t accountId,
                             const std::string& uidl) {
  return StoreMail(PrepareMail(message), accountId, uidl);
}

TMailClient::TPreparedMail TMailClient::PrepareMail(const TMailMessage& message) {
  TPreparedMail mail;
  try {
    TMailRow& row = mail.row;
    for (const std::string& line : message.Headers) {
      row.header += line;
      row.header += "\r\n";
    }
    row.messageId = Head(message.MessageId, 99);
    row.date = message.Date;
    TStoredTexts texts = StoredTexts(message);
    row.subject = std::move(texts.subject);
    row.fromMail = std::move(texts.fromMail);
    row.fromName = std::move(texts.fromName);
    row.to = std::move(texts.to);
  } catch (...) {
    mail.failure = std::current_exception();
  }
  return mail;
}

bool TMailClient::StoreMail(const TPreparedMail& mail, int32_t accountId, const std::string& uidl) {
  bool reachedDatabase = false;
  try {
    if (mail.failure) std::rethrow_exception(mail.failure);
    reachedDatabase = true;
    std::unique_ptr<TParams> params = store.InsertParams(mail.row, accountId, uidl);
    store.InsertMail(*params);
    return true;
  } catch (...) {
    // The store has rolled the insert back, so the question whether the
    // mail is stored comes after it: a server database refuses every
    // statement of a transaction that a duplicate key has failed.
    const std::string error = store.LastError();
    if (reachedDatabase) return StoredAfterAll(accountId, uidl, error);
    Tell(W1251("Грешка при запис на писмо в база данни \r\n") + error);
    return false;
  }
}

bool TMailClient::StoredAfterAll(int32_t accountId, const std::string& uidl,
                                 const std::string& error) {
  if (AccountHoldsUidl(accountId, uidl)) return true;
  Tell(W1251("Грешка при запис на писмо в база данни \r\n") + error);
  return false;
}

bool TMailClient::AccountHoldsUidl(int32_t accountId, const std::string& uidl) {
  try {
    return store.HoldsUidl(accountId, uidl);
  } catch (const std::exception&) {
    // Unknown is not stored: the insert's failure is reported.
  }
  return false;
}

bool TMailClient::ListingRefused() {
  if (listingRefusal.empty()) return false;
  messages.ShowMessage(W1251("Грешка при изтегляне на UIDL списък от сървър \r\n") +
                       listingRefusal);
  return true;
}

const TMailUIDL* TMailClient::FindServerEntry(const std::string& uidl, int32_t accountId) {
  std::vector<const TMailUIDL*> folded;
  for (const auto& entry : serverUidls) {
    if (entry->uidl == uidl) return entry.get();
    if (SameUidl(entry->uidl, uidl)) folded.push_back(entry.get());
  }
  if (folded.empty()) return nullptr;
  // An id that differs only in case is this mail's only when no other mail
  // of the account has exactly that id.
  const std::unordered_set<std::string> stored = store.AccountUidls(accountId);
  for (const TMailUIDL* entry : folded)
    if (!stored.count(entry->uidl)) return entry;
  return nullptr;
}

TDataSet* TMailClient::OpenMailList() {
  if (accountIds.empty()) return nullptr;
  return &store.OpenMailList(accountIds, unreadOnly, unregisteredOnly);
}

void TMailClient::FetchMessageFile(const std::string& uidl, int32_t accountId, std::string& path,
                                   int32_t& outcome) {
  path.clear();
  outcome = fetchOk;
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) {
    outcome = fetchNoConnection;
    return;
  }
  std::string host, user, password;
  GetAccountSettings(accountId, host, user, password);
  // A session found closed by the server is opened once more, as one that
  // the server ended while it was idle is, before the fetch gives up.
  for (bool mayReopen : {true, false}) {
    if (!ConnectAccount(host, user, password)) {
      outcome = fetchNoConnection;
      return;
    }
    if (!GetServerSideUIDls() || ListingRefused()) {
      // A refused listing says nothing about the mail: it is a failed
      // fetch, not a mail gone from the server.
      outcome = fetchNoUidlList;
      return;
    }
    const TMailUIDL* entry = FindServerEntry(uidl, accountId);
    if (!entry) {
      outcome = fetchNotOnServer;
      return;
    }
    if (DownloadMessage(*entry, mayReopen, path, outcome)) return;
  }
}

bool TMailClient::DeleteMessage(const std::string& uidl, int32_t accountId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return false;
  std::string host, user, password;
  GetAccountSettings(accountId, host, user, password);
  // A session found closed by the server is opened once more before the
  // delete gives up; DELE takes effect only with the QUIT of its session,
  // so asking again in a new one deletes nothing twice.
  for (bool mayReopen : {true, false}) {
    if (!ConnectAccount(host, user, password)) return false;
    // Without the listing nothing is known of the mail: it stays as it is,
    // on the server and in the list.
    if (!GetServerSideUIDls() || ListingRefused()) return false;
    if (mayReopen && !pop3.Connected()) continue;
    try {
      return DeleteListed(uidl, accountId);
    } catch (const TPop3Error&) {
      // DELE failed with the rows untouched; a closed session is tried
      // once more.
      if (!mayReopen || pop3.Connected()) throw;
    }
  }
  return false;
}

bool TMailClient::DeleteListed(const std::string& uidl, int32_t accountId) {
  bool result = false;
  const TMailUIDL* entry = FindServerEntry(uidl, accountId);
  if (entry && pop3.Connected()) {
    // A refused DELE or a broken connection reaches the caller, and the rows
    // stay as they are.
    pop3.Delete(entry->number);
    result = true;
  }
  try {
    store.HideUidl(uidl, accountId);
  } catch (const EStoreError&) {
    // The server's deletion stands; the rows are hidden by the next delete
    // of the mail, which finds it gone from the server.
  }
  return result;
}

void TMailClient::MarkDeleted(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    store.MarkDeleted(mailId);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const EStoreError&) {
    // Silent: the mail is gone from the server, and the list says so when
    // the user next tries it.
  }
}

void TMailClient::MarkSeen(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    store.MarkSeen(mailId);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при отразяване на завеждане на документ от е-mail ") +
                         e.what());
  }
}

void TMailClient::MarkRefused(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    store.MarkRefused(mailId);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при отразяване отказ на регистрация на е-mail ") + e.what());
  }
}

void TMailClient::MarkRegistered(int32_t mailId, int32_t documentId) {
  // Recorded also while another operation waits in a message box or lets
  // window messages through: it needs nothing but the database, where no
  // update of that operation is open then, and a host told nothing was
  // recorded would register the mail again.
  TOneAtATime operation(busy, abandoned);
  if (abandoned) return;
  try {
    store.MarkRegistered(mailId, documentId);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    messages.ShowMessage(W1251("Грешка при отразяване на завеждане на документ от е-mail ") +
                         e.what());
  }
}

}  // namespace kelvor
