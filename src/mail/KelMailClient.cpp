#include "KelMailClient.h"

#include <algorithm>
#include <any>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "AccountCheckLock.h"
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

bool IsBlankOrControl(unsigned char c) {
  return c <= ' ';
}

std::string TrimBlankControl(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

struct TAccountRow {
  int32_t id;
  std::string mail, host, user, password;
  bool hasHost;
};

// The rows are copied before the first account is checked: a window command
// run while pending messages are let through may query the database again,
// and the dataset is the manager's, not ours.
std::vector<TAccountRow> CopyAccountRows(TDataSet& accounts) {
  std::vector<TAccountRow> rows;
  for (accounts.First(); !accounts.Eof(); accounts.Next()) {
    TField& host = accounts.FieldByName("EMACC_HOST");
    rows.push_back({accounts.FieldByName("EMACC_ID").AsInteger(),
                    accounts.FieldByName("EMACC_MAIL").AsString(), host.AsString(),
                    accounts.FieldByName("EMACC_USER").AsString(),
                    accounts.FieldByName("EMACC_PASS").AsString(),
                    !host.IsNull() && !TrimBlankControl(host.AsString()).empty()});
  }
  return rows;
}

unsigned char FoldUidlChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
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
  std::stable_sort(list.begin(), list.end(),
                   [](const std::unique_ptr<TMailUIDL>& a, const std::unique_ptr<TMailUIDL>& b) {
                     return TMailClient::CompareUidl(*a, *b) < 0;
                   });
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
      database(databaseManager),
      userId(user),
      messages(userMessages) {
  TDataSet& accounts = database->OpenQuery(
      "wqAcc", "Select EMACC_ID from EMAIL_ACCOUNTS where EMACC_USERID = " + std::to_string(userId),
      1, 0);
  for (accounts.First(); !accounts.Eof(); accounts.Next()) {
    accountIds += ',';
    accountIds += std::to_string(accounts.Fields(0).AsInteger());
  }
  if (!accountIds.empty()) accountIds[0] = ' ';
}

TMailClient::~TMailClient() {
  // A delete of this session takes effect only with its QUIT.
  pop3.QuitWithoutReply();
  database = nullptr;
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
  connected = result;
  return result;
}

void TMailClient::Disconnect() {
  if (pop3.Connected()) pop3.Disconnect();
}

bool TMailClient::GetAccountSettings(int32_t accountId, std::string& host, std::string& user,
                                     std::string& password) {
  TDataSet& account = database->OpenQuery(
      "wq", "Select * from EMAIL_ACCOUNTS where EMACC_ID = " + std::to_string(accountId), 1, 0);
  if (account.IsEmpty()) return false;
  connectingId = accountId;
  connectingMail = account.FieldByName("EMACC_MAIL").AsString();
  host = account.FieldByName("EMACC_HOST").AsString();
  user = account.FieldByName("EMACC_USER").AsString();
  password = account.FieldByName("EMACC_PASS").AsString();
  return true;
}

bool TMailClient::CheckNewMails() {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return false;
  bool result = false;
  if (accountIds.empty()) return false;

  const std::vector<TAccountRow> rows = CopyAccountRows(database->OpenQuery(
      "wqAccs", "Select * from EMAIL_ACCOUNTS where EMACC_ID in (" + accountIds + ")", 1, 0));

  // Each step may let host code run (window messages, a message box), and
  // an unload there ends the check at once.
  using TStage = TAccountCheckHook::TStage;
  if (accountHook) accountHook->Begin(accountIds);
  for (const TAccountRow& row : rows) {
    const bool disabled = accountHook && accountHook->Disabled(row.id);
    if (accountLabel) {
      accountLabel->SetText(accountHook ? accountHook->Label(row.mail, disabled) : row.mail);
      messages.ProcessMessages();
    }
    if (abandoned) return result;
    TAccountCheckLock lock(database, row.id, abandoned);
    if (lock.HeldElsewhere()) {
      // Its headers are being stored by that check; reaching its server
      // again would only download them twice.
      if (accountLabel) {
        accountLabel->SetText(row.mail + W1251(" (проверява се от друго работно място)"));
        messages.ProcessMessages();
      }
      if (abandoned) return result;
      result = true;
      continue;
    }
    if (accountHook) accountHook->AccountStarts(row.id);
    auto ends = [&](TStage stage) {
      if (accountHook) accountHook->AccountEnds(*this, row.id, row.mail, stage);
    };
    if (disabled || !row.hasHost) {
      ends(disabled ? TStage::Disabled : TStage::NoHost);
      continue;
    }
    connectingId = row.id;
    connectingMail = row.mail;
    const bool opened = ConnectAccount(row.host, row.user, row.password);
    if (abandoned) return result;
    if (!opened) {
      ends(TStage::NotConnected);
      continue;
    }
    result = GetServerSideUIDls();
    if (abandoned) return result;
    if (!SyncAccount(row.id)) result = true;
    if (abandoned) return result;
    ends(TStage::Checked);
  }
  if (accountLabel) accountLabel->SetText("");
  return result;
}

bool TMailClient::GetServerSideUIDls() {
  if (!connected) throw std::runtime_error("POP3 not connected in TMailClient.GetServerSideUIDls");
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
  TDataSet& stored = database->OpenQuery("wqOldMsg",
                                         "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " +
                                             std::to_string(accountId) + " order by EML_UIDL desc ",
                                         1, 0);
  ClearUidlList(storedUidls);
  for (stored.First(); !stored.Eof(); stored.Next()) {
    auto entry = std::make_unique<TMailUIDL>();
    entry->uidl = stored.FieldByName("EML_UIDL").AsString();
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
  if (!connected) return false;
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

// The text every host knows: one plain insert, no dialect of any database.
// Two checks of one account at once (a second workstation, a scheduled one)
// are kept apart by the host's unique key on (EML_ACCOUNTID, EML_UIDL): the
// later insert fails, and the rows show that the mail is stored.
const std::string TMailClient::kInsertMail =
    " Insert into EMAILS (EML_UIDL,EML_MESSID,EML_HEADER,EML_ACCOUNTID,EML_DOCINSERTED,"
    "EML_DELETED,EML_SUBJECT,   EML_FROMMAIL,EML_FROMNAME,EML_TO,EML_DATE) values  (:pUIDL, "
    ":pMESSID, :pHEADER, :pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, :pFROMNAME, :pTO, :pEMLDATE) ";

std::unique_ptr<TParams> TMailClient::MailParams(const TMailRow& row, int32_t accountId,
                                                 const std::string& uidl) {
  std::unique_ptr<TParams> params = database->SQLParams(kInsertMail);
  params->ParamByName("pUIDL").SetString(uidl);
  params->ParamByName("pMESSID").SetString(row.messageId);
  params->ParamByName("pHEADER").SetBlobText(row.header);
  params->ParamByName("pACCOUNTID").SetInteger(accountId);
  params->ParamByName("pEMLDATE").SetDateTime(row.date);
  params->ParamByName("pSUBJECT").SetString(row.subject);
  params->ParamByName("pFROMMAIL").SetString(row.fromMail);
  params->ParamByName("pFROMNAME").SetString(row.fromName);
  params->ParamByName("pTO").SetString(row.to);
  return params;
}

bool TMailClient::StoreMail(const TPreparedMail& mail, int32_t accountId, const std::string& uidl) {
  bool reachedDatabase = false;
  try {
    if (mail.failure) std::rethrow_exception(mail.failure);
    reachedDatabase = true;
    std::unique_ptr<TParams> params = MailParams(mail.row, accountId, uidl);
    database->StartTransaction();
    if (!database->ExecSQLWithParams("wqInsMail", kInsertMail, *params))
      throw std::runtime_error(database->LastError);
    database->Commit(true);
    return true;
  } catch (...) {
    // Asked only after the rollback: a server database refuses every
    // statement of a transaction that a duplicate key has failed.
    database->Rollback(true);
    const std::string error = database->LastError;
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
  // The manager's queries take no parameters and a UIDL is the server's
  // text, which never goes into SQL: the account's UIDLs are compared here.
  // Exactly, as the unique key compares them.
  try {
    TDataSet& rows = database->OpenQuery(
        "wqInsMail",
        "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(accountId), 1, 0);
    for (rows.First(); !rows.Eof(); rows.Next())
      if (rows.Fields(0).AsString() == uidl) return true;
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
  std::unordered_set<std::string> stored;
  TDataSet& rows = database->OpenQuery(
      "wqOldMsg", "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(accountId),
      1, 0);
  for (rows.First(); !rows.Eof(); rows.Next()) stored.insert(rows.Fields(0).AsString());
  for (const TMailUIDL* entry : folded)
    if (!stored.count(entry->uidl)) return entry;
  return nullptr;
}

TDataSet* TMailClient::OpenMailList() {
  if (accountIds.empty()) return nullptr;
  std::string sql =
      " Select e.*, ea.*,d.doc_idtxt from EMAILS e  left join EMAIL_ACCOUNTS ea on ea.EMACC_ID = "
      "e.EML_ACCOUNTID  left join DOCUMENTS d  on d.doc_id = e.EML_DOCINSERTED  where  ( "
      "e.EML_ACCOUNTID in (%s)) and (e.EML_DELETED = 0)  /*more*/  order by e.EML_DATE desc";
  sql.replace(sql.find("%s"), 2, accountIds);
  std::string filter;
  if (unreadOnly) filter += " and (e.EML_SEEN = 0) ";
  if (unregisteredOnly) filter += " and (e.EML_DOCINSERTED = 0) ";
  sql.replace(sql.find("/*more*/"), 8, filter);
  return &database->OpenQuery("wqAllMsg", sql, 1, 0);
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
  // Only the rows of this account: another account's server may well use
  // the same unique id for a different message.
  static const std::string sql =
      "Update EMAILS set EML_DELETED = 1 where EML_UIDL = :pUIDL and EML_ACCOUNTID = :pACCOUNTID";
  try {
    database->StartTransaction();
    std::unique_ptr<TParams> params = database->SQLParams(sql);
    params->ParamByName("pUIDL").SetString(uidl);
    params->ParamByName("pACCOUNTID").SetInteger(accountId);
    if (!database->ExecSQLWithParams("wq", sql, *params))
      throw std::runtime_error(database->LastError);
    database->Commit(true);
  } catch (...) {
    database->Rollback(true);
  }
  return result;
}

void TMailClient::MarkDeleted(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    database->StartTransaction();
    if (!database->ExecSQL(
            "wq", "Update EMAILS set EML_DELETED = 1 where EML_ID = " + std::to_string(mailId)))
      throw std::runtime_error(database->LastError);
    database->Commit(true);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (...) {
    database->Rollback(true);
  }
}

void TMailClient::MarkSeen(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    database->StartTransaction();
    if (!database->ExecSQL(
            "wqInsMail", "Update EMAILS set EML_SEEN = 1 where EML_ID = " + std::to_string(mailId)))
      throw std::runtime_error(database->LastError);
    database->Commit(true);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    database->Rollback(true);
    messages.ShowMessage(W1251("Грешка при отразяване на завеждане на документ от е-mail ") +
                         e.what());
  }
}

void TMailClient::MarkRefused(int32_t mailId) {
  TOneAtATime operation(busy, abandoned);
  if (operation.Refused()) return;
  try {
    database->StartTransaction();
    if (!database->ExecSQL("wqInsMail", "Update EMAILS set EML_DOCINSERTED = -1 where EML_ID = " +
                                            std::to_string(mailId)))
      throw std::runtime_error(database->LastError);
    database->Commit(true);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    database->Rollback(true);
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
    if (!database->StartTransaction()) throw std::runtime_error(database->LastError);
    TDataSet& account = database->OpenQuery(
        "wqInsMail",
        "Select ea.EMACC_DELUSED from EMAIL_ACCOUNTS ea left join EMAILS e on e.EML_ACCOUNTID = "
        "ea.EMACC_ID where e.EML_ID = " +
            std::to_string(mailId),
        1, 0);
    bool hide = !account.IsEmpty() && account.Fields(0).AsInteger() > 0;
    std::string sql = "Update EMAILS set EML_DOCINSERTED = " + std::to_string(documentId);
    if (hide) sql += " ,EML_DELETED = 1 ";
    sql += " where EML_ID = " + std::to_string(mailId);
    if (!database->ExecSQL("wqInsMail", sql)) throw std::runtime_error(database->LastError);
    database->Commit(true);
    if (mailsChanged && !abandoned) mailsChanged();
  } catch (const std::exception& e) {
    database->Rollback(true);
    messages.ShowMessage(W1251("Грешка при отразяване на завеждане на документ от е-mail ") +
                         e.what());
  }
}

}  // namespace kelvor
