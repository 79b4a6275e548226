/*
 * Reads and changes the mail tables of the host's document database through the manager in db_.
 * Reads open a query under a statement name and, apart from the mail list, copy what they need
 * into plain values, so callers hold no dataset of the manager's. Direct updates run as a lambda
 * inside Update, where Exec turns a false result into an exception and the exception leads to a
 * rollback; queued inserts and the refusal trace bypass that path and report failure as false. A
 * new mail goes from InsertParams to either InsertMail or QueueInsert, which send the same
 * statement. The one object kept between calls is the paged list, made when OpenMailList first
 * needs it.
 */
#include "MailStore.h"

#include <algorithm>
#include <exception>

namespace kelvor {
namespace {

// Takes unsigned char so that Windows-1251 letters, 0x80 and up, do not turn negative where char
// is signed and count as blanks.
bool IsBlankOrControl(unsigned char c) {
  return c <= ' ';
}

// Text of nothing but blanks ends with begin equal to end, which gives "". For " a " begin stops
// at 1 and end at 2, leaving "a".
std::string TrimBlankControl(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

TStoredAccount AccountOfRow(TDataSet& accounts) {
  TField& host = accounts.FieldByName("EMACC_HOST");
  // The values follow the order in which TStoredAccount declares its members; a member added or
  // moved there must be matched here. A host of blanks is copied as it stands, but hasHost is then
  // false.
  return {accounts.FieldByName("EMACC_ID").AsInteger(),
          accounts.FieldByName("EMACC_MAIL").AsString(),
          host.AsString(),
          accounts.FieldByName("EMACC_USER").AsString(),
          accounts.FieldByName("EMACC_PASS").AsString(),
          !host.IsNull() && !TrimBlankControl(host.AsString()).empty()};
}

// Keeps NULL apart from a stored 0, which is a real number of days.
int DaysOrNever(TField& field) {
  return field.IsNull() ? -1 : field.AsInteger();
}

// Ends without an order so that a caller can append one, as StoredUidls does. The id is an
// integer, so joining it in cannot change the statement's shape.
std::string AccountUidlsSql(int32_t accountId) {
  return "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(accountId);
}

}  // namespace

// The text every host knows: one plain insert, no dialect of any database.
// Two checks of one account at once (a second workstation, a scheduled one)
// are kept apart by the host's unique key on (EML_ACCOUNTID, EML_UIDL): the
// later insert fails, and the rows show that the mail is stored.
const std::string TMailStore::kInsertMail =
    " Insert into EMAILS (EML_UIDL,EML_MESSID,EML_HEADER,EML_ACCOUNTID,EML_DOCINSERTED,"
    "EML_DELETED,EML_SUBJECT,   EML_FROMMAIL,EML_FROMNAME,EML_TO,EML_DATE) values  (:pUIDL, "
    ":pMESSID, :pHEADER, :pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, :pFROMNAME, :pTO, :pEMLDATE) ";

// The statements must report failure by throwing, as Exec does: a false result merely ignored
// inside the lambda would be followed by Commit. Whatever type was thrown, the caller gets
// EStoreError.
void TMailStore::Update(const std::function<void()>& statements) {
  try {
    // This throw lands in the handler below, so a failed start leaves by the same way as a failed
    // statement.
    if (!db_.StartTransaction()) throw EStoreError(db_.LastError);
    statements();
    db_.Commit(true);
  } catch (const std::exception& e) {
    // The contract's Rollback also ends a start that failed: it ends
    // nothing of the host's.
    db_.Rollback(true);
    throw EStoreError(e.what());
  } catch (...) {
    db_.Rollback(true);
    // What was thrown here has no what() to quote, so the manager's own text is used.
    throw EStoreError(db_.LastError);
  }
}

void TMailStore::Exec(const std::string& name, const std::string& sql) {
  if (!db_.ExecSQL(name, sql)) throw EStoreError(db_.LastError);
}

void TMailStore::Exec(const std::string& name, const std::string& sql, TParams& params) {
  if (!db_.ExecSQLWithParams(name, sql, params)) throw EStoreError(db_.LastError);
}

std::vector<int32_t> TMailStore::UserAccounts(int32_t userId) {
  TDataSet& accounts = db_.OpenQuery(
      "wqAcc", "Select EMACC_ID from EMAIL_ACCOUNTS where EMACC_USERID = " + std::to_string(userId),
      1, 0);
  // The select names one column, so Fields(0) is EMACC_ID. A user without accounts gives an empty
  // vector.
  std::vector<int32_t> ids;
  for (accounts.First(); !accounts.Eof(); accounts.Next())
    ids.push_back(accounts.Fields(0).AsInteger());
  return ids;
}

// The rows are copied before the first account is checked: a window command
// run while pending messages are let through may query the database again,
// and the dataset is the manager's, not ours.
std::vector<TStoredAccount> TMailStore::AccountsToCheck(const std::string& accountIds) {
  // The ids go into the statement as given: " 5,9" becomes "in ( 5,9)". The caller must pass at
  // least one, since "in ()" is not standard SQL.
  TDataSet& accounts = db_.OpenQuery(
      "wqAccs", "Select * from EMAIL_ACCOUNTS where EMACC_ID in (" + accountIds + ")", 1, 0);
  std::vector<TStoredAccount> rows;
  for (accounts.First(); !accounts.Eof(); accounts.Next()) rows.push_back(AccountOfRow(accounts));
  return rows;
}

std::optional<TStoredAccount> TMailStore::Account(int32_t accountId) {
  TDataSet& account = db_.OpenQuery(
      "wq", "Select * from EMAIL_ACCOUNTS where EMACC_ID = " + std::to_string(accountId), 1, 0);
  // Tested before any field is read, so an unknown id is told apart from an account whose columns
  // are empty.
  if (account.IsEmpty()) return std::nullopt;
  TStoredAccount found;
  found.id = accountId;
  found.mail = account.FieldByName("EMACC_MAIL").AsString();
  found.host = account.FieldByName("EMACC_HOST").AsString();
  found.user = account.FieldByName("EMACC_USER").AsString();
  found.password = account.FieldByName("EMACC_PASS").AsString();
  return found;
}

std::vector<TAccountOptionsRow> TMailStore::AccountOptions(const std::string& accountIds) {
  TDataSet& rows = db_.OpenQuery(
      "wqAccOpt",
      "Select EMACO_ACCOUNTID, EMACO_DISABLED, EMACO_KEEPREGISTERED, EMACO_KEEPREFUSED, "
      "EMACO_KEEPANY from EMAIL_ACCOUNT_OPTIONS where EMACO_ACCOUNTID in (" +
          accountIds + ")",
      1, 0);
  std::vector<TAccountOptionsRow> options;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    // The reference holds for this pass only: the next emplace_back may move the vector's
    // elements. The field numbers below follow the select's column order, so the two change
    // together.
    TAccountOptionsRow& o = options.emplace_back();
    o.accountId = rows.Fields(0).AsInteger();
    o.disabled = rows.Fields(1).AsInteger() != 0;
    o.keepRegisteredDays = DaysOrNever(rows.Fields(2));
    o.keepRefusedDays = DaysOrNever(rows.Fields(3));
    o.keepAnyDays = DaysOrNever(rows.Fields(4));
  }
  return options;
}

// A count(*) without grouping yields exactly one row even for an account with no mails, so there
// is no test for an empty result.
int TMailStore::StoredMailCount(int32_t accountId) {
  return db_
      .OpenQuery("wqAccCount",
                 "Select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(accountId),
                 1, 0)
      .Fields(0)
      .AsInteger();
}

std::vector<std::string> TMailStore::StoredUidls(int32_t accountId) {
  TDataSet& stored =
      db_.OpenQuery("wqOldMsg", AccountUidlsSql(accountId) + " order by EML_UIDL desc ", 1, 0);
  std::vector<std::string> uidls;
  for (stored.First(); !stored.Eof(); stored.Next())
    uidls.push_back(stored.FieldByName("EML_UIDL").AsString());
  return uidls;
}

// Hidden mails are included, because the statement does not look at EML_DELETED: a mail the user
// deleted still counts as stored.
std::unordered_set<std::string> TMailStore::AccountUidls(int32_t accountId) {
  TDataSet& rows = db_.OpenQuery("wqOldMsg", AccountUidlsSql(accountId), 1, 0);
  std::unordered_set<std::string> stored;
  for (rows.First(); !rows.Eof(); rows.Next()) stored.insert(rows.Fields(0).AsString());
  return stored;
}

bool TMailStore::HoldsUidl(int32_t accountId, const std::string& uidl) {
  // The manager's queries take no parameters and a UIDL is the server's
  // text, which never goes into SQL: the account's UIDLs are compared here.
  // Exactly, as the unique key compares them.
  TDataSet& rows = db_.OpenQuery("wqInsMail", AccountUidlsSql(accountId), 1, 0);
  // Stops at the first match; a UIDL that is not stored costs a pass over all the account's rows.
  for (rows.First(); !rows.Eof(); rows.Next())
    if (rows.Fields(0).AsString() == uidl) return true;
  return false;
}

std::unique_ptr<TParams> TMailStore::InsertParams(const TMailRow& row, int32_t accountId,
                                                  const std::string& uidl) {
  // The parameters are made from the insert's own text, so the names below must match its
  // placeholders. EML_DOCINSERTED and EML_DELETED have none: the text sets both to 0, and a new
  // mail starts unregistered and visible.
  std::unique_ptr<TParams> params = db_.SQLParams(kInsertMail);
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

// A transaction for this one mail. A duplicate fails as EStoreError like any other error;
// HoldsUidl can then show whether the mail is stored.
void TMailStore::InsertMail(TParams& params) {
  Update([&] { Exec("wqInsMail", kInsertMail, params); });
}

THostPipeline* TMailStore::Pipeline(size_t& depth) const {
  auto* pipeline = dynamic_cast<THostPipeline*>(&db_);
  // Clamped before the cast, since a negative int would become a huge size_t. A depth of -1 gives
  // 0 and a null pointer; 4 gives 4 and the pipeline.
  depth = pipeline ? static_cast<size_t>(std::max(pipeline->PipelineDepth(), 0)) : 0;
  return depth == 0 ? nullptr : pipeline;
}

// Does not pass through Update: the pipeline runs the transaction, and a failure to queue comes
// back as false, not as EStoreError.
bool TMailStore::QueueInsert(THostPipeline& pipeline, TParams& params) {
  return pipeline.QueueTransaction("wqInsMail", kInsertMail, params);
}

namespace {

// Every column of the list the window reads, counts, filters or sorts by.
constexpr const char* kListKeyColumns =
    "e.EML_ID, e.EML_UIDL, e.EML_MESSID, e.EML_ACCOUNTID, e.EML_DOCINSERTED, e.EML_DELETED, "
    "e.EML_SUBJECT, e.EML_FROMMAIL, e.EML_FROMNAME, e.EML_TO, e.EML_DATE, e.EML_SEEN, "
    "ea.EMACC_MAIL, d.doc_idtxt";

}  // namespace

TDataSet& TMailStore::OpenMailList(const std::string& accountIds, bool unreadOnly,
                                   bool unregisteredOnly) {
  std::string sql =
      " Select %c from EMAILS e  left join EMAIL_ACCOUNTS ea on ea.EMACC_ID = "
      "e.EML_ACCOUNTID  left join DOCUMENTS d  on d.doc_id = e.EML_DOCINSERTED  where  ( "
      "e.EML_ACCOUNTID in (%s)) and (e.EML_DELETED = 0)  /*more*/  order by e.EML_DATE desc";
  // Fills the account ids only. %c stays open, because the whole list and the key pass select
  // different columns.
  sql.replace(sql.find("%s"), 2, accountIds);
  std::string filter;
  if (unreadOnly) filter += " and (e.EML_SEEN = 0) ";
  // Leaves out refused mails as well as registered ones, since MarkRefused stores -1.
  if (unregisteredOnly) filter += " and (e.EML_DOCINSERTED = 0) ";
  // 8 is the length of the marker, which is removed even when there is no filter.
  sql.replace(sql.find("/*more*/"), 8, filter);
  const std::string all = "e.*, ea.*,d.doc_idtxt";
  auto* stream = dynamic_cast<THostRowStream*>(&db_);
  if (!stream) return db_.OpenQuery("wqAllMsg", sql.replace(sql.find("%c"), 2, all), 1, 0);
  // A million mails are not held in memory: their keys are read in one pass
  // and the rows shown by id, the header, which the list never shows, aside.
  if (!pagedList_) pagedList_ = std::make_unique<TPagedMailList>(db_, *stream);
  // Keeps the select and the joins, and drops the filter and the order, as the rows are now picked
  // by id. The new %s is the place for those ids.
  std::string page = sql.substr(0, sql.find(" where ")) + " where e.EML_ID in (%s)";
  // The listed mails' own count and sums come with their keys, for the
  // window to compare with the database's once the list is shown.
  pagedList_->Open(sql, kListKeyColumns, page.replace(page.find("%c"), 2, all),
                   "(e.EML_DELETED = 0) " + filter);
  return *pagedList_;
}

// Makes the same test as OpenMailList, so the answer agrees with the way the list is opened.
bool TMailStore::ReadsListInPages() const {
  return dynamic_cast<const THostRowStream*>(&db_) != nullptr;
}

void TMailStore::HideUidl(const std::string& uidl, int32_t accountId) {
  // Only the rows of this account: another account's server may well use
  // the same unique id for a different message.
  static const std::string sql =
      "Update EMAILS set EML_DELETED = 1 where EML_UIDL = :pUIDL and EML_ACCOUNTID = :pACCOUNTID";
  Update([&] {
    // The UIDL is the server's text, so it is bound as a parameter and not joined into the
    // statement.
    std::unique_ptr<TParams> params = db_.SQLParams(sql);
    params->ParamByName("pUIDL").SetString(uidl);
    params->ParamByName("pACCOUNTID").SetInteger(accountId);
    Exec("wq", sql, *params);
  });
}

// The row and its UIDL stay in the table; the flag only takes the mail out of the list.
void TMailStore::MarkDeleted(int32_t mailId) {
  Update([&] {
    Exec("wq", "Update EMAILS set EML_DELETED = 1 where EML_ID = " + std::to_string(mailId));
  });
}

void TMailStore::MarkSeen(int32_t mailId) {
  Update([&] {
    Exec("wqInsMail", "Update EMAILS set EML_SEEN = 1 where EML_ID = " + std::to_string(mailId));
  });
}

void TMailStore::MarkRefused(int32_t mailId) {
  Update([&] {
    // The -1 is neither 0, a mail not yet handled, nor a document's id.
    Exec("wqInsMail",
         "Update EMAILS set EML_DOCINSERTED = -1 where EML_ID = " + std::to_string(mailId));
  });
}

void TMailStore::MarkRegistered(int32_t mailId, int32_t documentId) {
  Update([&] {
    // Read inside the update, so a failing query rolls back too.
    TDataSet& account = db_.OpenQuery(
        "wqInsMail",
        "Select ea.EMACC_DELUSED from EMAIL_ACCOUNTS ea left join EMAILS e on e.EML_ACCOUNTID = "
        "ea.EMACC_ID where e.EML_ID = " +
            std::to_string(mailId),
        1, 0);
    // No row means the mail or its account is gone, and then nothing is hidden. For document 70 on
    // mail 12 with the flag set, the text sets EML_DOCINSERTED = 70 and EML_DELETED = 1 where
    // EML_ID = 12.
    bool hide = !account.IsEmpty() && account.Fields(0).AsInteger() > 0;
    std::string sql = "Update EMAILS set EML_DOCINSERTED = " + std::to_string(documentId);
    if (hide) sql += " ,EML_DELETED = 1 ";
    sql += " where EML_ID = " + std::to_string(mailId);
    Exec("wqInsMail", sql);
  });
}

std::vector<TRetentionRow> TMailStore::RetentionRows(
    int32_t accountId, const std::function<bool(const std::string&)>& wanted) {
  TDataSet& rows = db_.OpenQuery(
      "wqRetain",
      "Select e.EML_ID, e.EML_UIDL, e.EML_DOCINSERTED, c.EMRC_STATE, c.EMRC_SINCE, "
      "c.EMRC_ARRIVED from EMAILS e left join EMAIL_RETENTION_CLOCK c on c.EMRC_MAILID = "
      "e.EML_ID where e.EML_ACCOUNTID = " +
          std::to_string(accountId) + " order by e.EML_ID",
      1, 0);
  std::vector<TRetentionRow> mails;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    TRetentionRow mail;
    mail.mailId = rows.Fields(0).AsInteger();
    mail.uidl = rows.Fields(1).AsString();
    // The caller's test runs here while the dataset is still being walked, and rows it declines
    // are not copied.
    if (!wanted(mail.uidl)) continue;
    if (!rows.Fields(2).IsNull()) mail.registration = rows.Fields(2).AsInteger();
    // The left join gives NULL where a mail has no clock; clockState then stays empty and both
    // times stay 0.
    if (!rows.Fields(3).IsNull()) {
      mail.clockState = rows.Fields(3).AsInteger();
      mail.since = rows.Fields(4).AsInteger();
      mail.arrived = rows.Fields(5).AsInteger();
    }
    mails.push_back(std::move(mail));
  }
  return mails;
}

void TMailStore::WindClocks(const std::vector<TClockChange>& changes, int64_t now) {
  // A new clock gets the same time as its start and its arrival. The update below leaves
  // EMRC_ARRIVED alone, so the arrival survives later changes of state.
  static const std::string insert =
      "insert into EMAIL_RETENTION_CLOCK (EMRC_MAILID, EMRC_STATE, EMRC_SINCE, EMRC_ARRIVED) "
      "values (:pMAILID, :pSTATE, :pSINCE, :pSINCE)";
  static const std::string update =
      "update EMAIL_RETENTION_CLOCK set EMRC_STATE = :pSTATE, EMRC_SINCE = :pSINCE where "
      "EMRC_MAILID = :pMAILID";
  if (changes.empty()) return;
  // One transaction for the whole batch: if one change fails, none is kept.
  Update([&] {
    for (const TClockChange& change : changes) {
      const std::string& sql = change.clocked ? update : insert;
      std::unique_ptr<TParams> params = db_.SQLParams(sql);
      params->ParamByName("pMAILID").SetInteger(change.mailId);
      params->ParamByName("pSTATE").SetInteger(change.state);
      params->ParamByName("pSINCE").SetInteger(static_cast<int>(now));
      Exec("wqRetainClock", sql, *params);
    }
  });
}

std::string TMailStore::ListSums(const std::string& accountIds) {
  // The ids are integers the client read from the database.
  TDataSet& sums = db_.OpenQuery(
      "wqPoll",
      "Select count(*), max(EML_ID), sum(EML_SEEN), sum(EML_DOCINSERTED), sum(EML_DELETED) "
      "from EMAILS where EML_ACCOUNTID in (" +
          accountIds + ")",
      1, 0);
  std::string signature;
  // The bar keeps neighbouring numbers apart. Three mails up to id 12, two seen, with
  // EML_DOCINSERTED 0, -1 and 70 and none deleted, give "3|12|2|69|0|".
  for (int i = 0; i < sums.FieldCount(); ++i) signature += sums.Fields(i).AsString() + "|";
  return signature;
}

std::pair<std::string, std::string> TMailStore::ListSumsAndListed(const std::string& accountIds,
                                                                  const std::string& listedSql) {
  // Without an else the case yields NULL for a mail outside the condition, and count, max and sum
  // skip NULL.
  const std::string listed = "case when " + listedSql + " then ";
  TDataSet& sums = db_.OpenQuery(
      "wqPollList",
      "Select count(*), max(e.EML_ID), sum(e.EML_SEEN), sum(e.EML_DOCINSERTED), "
      "sum(e.EML_DELETED), count(" +
          listed + "1 end), max(" + listed + "e.EML_ID end), sum(" + listed +
          "e.EML_SEEN end), sum(" + listed + "e.EML_DOCINSERTED end) from EMAILS e where " +
          "e.EML_ACCOUNTID in (" + accountIds + ")",
      1, 0);
  std::pair<std::string, std::string> texts;
  // The first five columns, 0 to 4, cover all mails, the remaining four the listed ones. A column
  // added to the first group moves this limit.
  for (int i = 0; i < sums.FieldCount(); ++i)
    (i < 5 ? texts.first : texts.second) += sums.Fields(i).AsString() + "|";
  return texts;
}

// Reads the row the list stands on and does not move it.
std::optional<TListedMail> TMailStore::CurrentMail(TDataSet& list) {
  if (list.RecordCount() < 1) return std::nullopt;
  TListedMail mail;
  mail.subject = list.FieldByName("EML_SUBJECT").AsString();
  mail.fromName = list.FieldByName("EML_FROMNAME").AsString();
  mail.fromMail = list.FieldByName("EML_FROMMAIL").AsString();
  mail.mailId = list.FieldByName("EML_ID").AsInteger();
  return mail;
}

bool TMailStore::PutRefusalTrace(const std::string& toMail, int32_t accountId, int32_t userId,
                                 const std::string& text) {
  // The manager may also report a failure by throwing.
  try {
    // These parameters belong to the manager, unlike the ones SQLParams hands over.
    TParams& params = db_.ProcParams("PUTMAILTRACE");
    params.ParamByName("doc_id").SetInteger(0);
    params.ParamByName("tomail").SetString(toMail);
    params.ParamByName("acc_id").SetInteger(accountId);
    params.ParamByName("tr_type").SetInteger(6);
    params.ParamByName("res_pers").SetInteger(userId);
    params.ParamByName("M_BLOB").SetBlobText(text);
    return db_.ExecProc("PUTMAILTRACE", params);
  } catch (const std::exception&) {
    // The failure's text is dropped here, and the caller learns only that the trace was not
    // written.
    return false;
  }
}

}  // namespace kelvor
