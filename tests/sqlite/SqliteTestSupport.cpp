/*
 * Reads a test's database through the SQLite C API, past the manager's datasets and text
 * conversion, and stores mails through the manager with a parameterised insert. The raw readers
 * share one statement wrapper and take the first column of a result. The insert runs in its own
 * transaction, so the caller must not have one open.
 */
#include "SqliteTestSupport.h"

#include <stdexcept>

namespace kelvor::test {

namespace {

// Owns the prepared statement. When preparing fails SQLite leaves the pointer null, so throwing
// from the constructor leaks nothing although the destructor does not run.
struct TRawStatement {
  TRawStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("raw query failed: ") + sqlite3_errmsg(db));
  }
  ~TRawStatement() { sqlite3_finalize(statement); }
  sqlite3_stmt* statement = nullptr;
};

}  // namespace

std::vector<std::optional<std::string>> RawColumn(sqlite3* db, const std::string& sql) {
  TRawStatement raw(db, sql);
  std::vector<std::optional<std::string>> values;
  while (sqlite3_step(raw.statement) == SQLITE_ROW) {
    // The type is asked for before the value, because reading the value may convert it.
    if (sqlite3_column_type(raw.statement, 0) == SQLITE_NULL) {
      values.emplace_back();
      continue;
    }
    // SQLite returns a null pointer for an empty blob, which must become an empty string and not a
    // null. The explicit length keeps embedded NUL bytes.
    const char* p = static_cast<const char*>(sqlite3_column_blob(raw.statement, 0));
    values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(raw.statement, 0)));
  }
  return values;
}

// A missing row throws, while a null value comes back as an empty optional.
std::optional<std::string> RawValue(sqlite3* db, const std::string& sql) {
  auto values = RawColumn(db, sql);
  if (values.empty()) throw std::runtime_error("raw query gave no row: " + sql);
  return values.front();
}

std::string RawType(sqlite3* db, const std::string& sql) {
  TRawStatement raw(db, sql);
  if (sqlite3_step(raw.statement) != SQLITE_ROW)
    throw std::runtime_error("raw query gave no row: " + sql);
  switch (sqlite3_column_type(raw.statement, 0)) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

const std::string kInsertMail =
    " Insert into EMAILS "
    "(EML_UIDL,EML_MESSID,EML_HEADER,EML_ACCOUNTID,EML_DOCINSERTED,EML_DELETED,EML_SUBJECT,   "
    "EML_FROMMAIL,EML_FROMNAME,EML_TO,EML_DATE) values  (:pUIDL, :pMESSID, :pHEADER, "
    ":pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, :pFROMNAME, :pTO, :pEMLDATE) ";

// Parameters are bound by name, so their order here is free. Throws with the database's error when
// the insert is refused.
int InsertMailLikeLibrary(TSqliteDatabase& db, const TMailRow& mail) {
  auto params = db.SQLParams(kInsertMail);
  params->ParamByName("pUIDL").SetString(mail.uidl);
  params->ParamByName("pMESSID").SetString(mail.messId);
  params->ParamByName("pHEADER").SetBlobText(mail.header);
  params->ParamByName("pACCOUNTID").SetInteger(mail.accountId);
  params->ParamByName("pEMLDATE").SetDateTime(mail.date);
  params->ParamByName("pSUBJECT").SetString(mail.subject);
  params->ParamByName("pFROMMAIL").SetString(mail.fromMail);
  params->ParamByName("pFROMNAME").SetString(mail.fromName);
  params->ParamByName("pTO").SetString(mail.to);
  if (!db.StartTransaction()) throw std::runtime_error(db.LastError);
  if (!db.ExecSQLWithParams("wqInsMail", kInsertMail, *params)) {
    // Ends the transaction first, so that the caller can go on using the connection after the
    // exception.
    db.Rollback(true);
    throw std::runtime_error(db.LastError);
  }
  db.Commit(true);
  // SQLite keeps the last rowid for each connection, so it must be asked on the handle that did
  // the insert.
  return static_cast<int>(sqlite3_last_insert_rowid(db.Handle()));
}

}  // namespace kelvor::test
