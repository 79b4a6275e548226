#include "ClientFixture.h"

#include <sqlite3.h>

namespace kelvor::test {

TDataSet& TObservedDatabase::OpenQuery(const std::string& name, const std::string& sql, int a,
                                       int b) {
  calls.push_back({"OpenQuery", name, sql});
  return TSqliteDatabase::OpenQuery(name, sql, a, b);
}

bool TObservedDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  calls.push_back({"ExecSQL", name, sql});
  if (failExec && failExec(++execs)) {
    LastError = "disk I/O error";
    return false;
  }
  return TSqliteDatabase::ExecSQL(name, sql);
}

bool TObservedDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                          TParams& params) {
  calls.push_back({"ExecSQLWithParams", name, sql});
  if (failExec && failExec(++execs)) {
    LastError = "disk I/O error";
    return false;
  }
  return TSqliteDatabase::ExecSQLWithParams(name, sql, params);
}

bool TObservedDatabase::StartTransaction() {
  calls.push_back({"StartTransaction", "", ""});
  return TSqliteDatabase::StartTransaction();
}

void TObservedDatabase::Commit(bool flag) {
  calls.push_back({"Commit", "", ""});
  TSqliteDatabase::Commit(flag);
}

void TObservedDatabase::Rollback(bool flag) {
  calls.push_back({"Rollback", "", ""});
  TSqliteDatabase::Rollback(flag);
}

std::vector<std::string> TObservedDatabase::Ops() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name.empty() ? c.op : c.op + " " + c.name);
  return out;
}

TClientTest::TClientTest() : tmp("TMP", nullptr), db(dir.File("mail.db")) {}

void TClientTest::SetUp() {
  setenv("TMP", dir.File("tmp").c_str(), 1);
  db.Init();
}

int TClientTest::AddAccount(int userId, const std::string& host, int delUsed,
                            const std::string& password) {
  TSqliteDatabase::TAccount account;
  account.userId = userId;
  account.mail = "user" + std::to_string(userId) + "@example.org";
  account.host = host;
  account.user = "user";
  account.password = password;
  account.delUsed = delUsed;
  return db.AddAccount(account);
}

std::unique_ptr<TMailClient> TClientTest::Client(int userId) {
  auto client = std::make_unique<TMailClient>(&db, userId, messages);
  client->Pop3().ReadTimeoutMs = 2000;
  return client;
}

int TClientTest::StoreRow(int accountId, const std::string& uidl) {
  EXPECT_TRUE(db.ExecSQL("t",
                         "Insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_DOCINSERTED, "
                         "EML_DELETED) values ('" +
                             uidl + "', " + std::to_string(accountId) + ", 0, 0)"));
  return static_cast<int>(sqlite3_last_insert_rowid(db.Handle()));
}

std::vector<std::map<std::string, std::string>> TClientTest::Rows(const std::string& sql) {
  std::vector<std::map<std::string, std::string>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.Handle()));
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const void* blob = sqlite3_column_blob(st, i);
      int size = sqlite3_column_bytes(st, i);
      row[sqlite3_column_name(st, i)] =
          sqlite3_column_type(st, i) == SQLITE_NULL
              ? "<null>"
              : std::string(static_cast<const char*>(blob ? blob : ""), static_cast<size_t>(size));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  return rows;
}

std::string TClientTest::Message(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body;
}

}  // namespace kelvor::test
