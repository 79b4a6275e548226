/*
 * Runs the client's tests against a real host database while recording the statements sent to it.
 * The observed database notes a statement, may refuse it on request, and otherwise hands it to the
 * manager it owns, bringing error texts back. Setup opens that manager, attaches it and only then
 * initialises it, because a call forwarded without a manager throws. The helpers that seed or read
 * rows share this database; their own reads go to the inner manager directly, so they leave no
 * trace in the recorded calls.
 */
#include "ClientFixture.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kelvor::test {

hostdb::THostManager& TObservedDatabase::Inner() {
  if (!inner_) throw std::logic_error("the test has no database");
  return *inner_;
}

// A call that fails or changes the manager's LastError brings its text here;
// one that leaves it as it was keeps what this wrapper set.
template <typename F>
auto TObservedDatabase::Forward(F&& call) -> decltype(call()) {
  // Only a text that differs from this snapshot is copied. After a refused statement has left
  // "disk I/O error" here, a later call that doesn't touch the manager's own text keeps it.
  const std::string before = Inner().LastError;
  auto sync = [&] {
    if (Inner().LastError != before) LastError = Inner().LastError;
  };
  try {
    // A void result can't be held in a variable while the error text is synced, so such calls take
    // their own branch.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      sync();
    } else {
      auto&& result = call();
      sync();
      // Forwarding by the declared type hands a TDataSet& on as the same reference, while a plain
      // value such as an int is moved out.
      return std::forward<decltype(result)>(result);
    }
  } catch (...) {
    // A throw skips sync, so the text is taken here, changed or not, before the caller's handler
    // can look at it.
    LastError = Inner().LastError;
    throw;
  }
}

void TObservedDatabase::Init() {
  Forward([&] { Inner().Init(); });
}

int TObservedDatabase::AddAccount(const TAccount& account) {
  return Forward([&] { return Inner().AddAccount(account); });
}

int TObservedDatabase::AddDocument(const std::string& idText) {
  return Forward([&] { return Inner().AddDocument(idText); });
}

TDataSet& TObservedDatabase::OpenQuery(const std::string& name, const std::string& sql, int a,
                                       int b) {
  calls.push_back({"OpenQuery", name, sql});
  return Forward([&]() -> TDataSet& { return Inner().OpenQuery(name, sql, a, b); });
}

bool TObservedDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  calls.push_back({"ExecSQL", name, sql});
  // One counter serves both ExecSQL and ExecSQLWithParams, and it advances only while a hook is
  // set. A refused statement is already in calls, but the manager never receives it.
  if (failExec && failExec(++execs)) {
    LastError = "disk I/O error";
    return false;
  }
  return Forward([&] { return Inner().ExecSQL(name, sql); });
}

bool TObservedDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                          TParams& params) {
  calls.push_back({"ExecSQLWithParams", name, sql});
  if (failExec && failExec(++execs)) {
    LastError = "disk I/O error";
    return false;
  }
  return Forward([&] { return Inner().ExecSQLWithParams(name, sql, params); });
}

bool TObservedDatabase::ExecProc(const std::string& procName, TParams& params) {
  return Forward([&] { return Inner().ExecProc(procName, params); });
}

TParams& TObservedDatabase::ProcParams(const std::string& procName) {
  return Forward([&]() -> TParams& { return Inner().ProcParams(procName); });
}

// Not forwarded through the error handling: LastError stays as it was.
std::unique_ptr<TParams> TObservedDatabase::SQLParams(const std::string& sql) {
  return Inner().SQLParams(sql);
}

bool TObservedDatabase::StartTransaction() {
  calls.push_back({"StartTransaction", "", ""});
  return Forward([&] { return Inner().StartTransaction(); });
}

void TObservedDatabase::Commit(bool flag) {
  calls.push_back({"Commit", "", ""});
  Forward([&] { Inner().Commit(flag); });
}

void TObservedDatabase::Rollback(bool flag) {
  calls.push_back({"Rollback", "", ""});
  Forward([&] { Inner().Rollback(flag); });
}

std::vector<std::string> TObservedDatabase::Ops() const {
  std::vector<std::string> out;
  // Gives "ExecSQL t" for a named statement and plain "Commit" for a nameless one.
  for (const auto& c : calls) out.push_back(c.name.empty() ? c.op : c.op + " " + c.name);
  return out;
}

TClientTest::TClientTest() : tmp("TMP", nullptr) {}

void TClientTest::SetUp() {
  setenv("TMP", dir.File("tmp").c_str(), 1);
  std::string reason;
  auto host = OpenTestHost(dir, &location, &reason);
  // The skip returns from SetUp with nothing attached, so a derived SetUp that went on to use db
  // would get the logic_error from Inner.
  if (!host) GTEST_SKIP() << reason;
  db.Attach(std::move(host));
  db.Init();
}

int TClientTest::AddAccount(int userId, const std::string& host, int delUsed,
                            const std::string& password) {
  hostdb::THostManager::TAccount account;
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
  // Bounds the wait for a silent server; a test may set another value before it connects.
  client->Pop3().ReadTimeoutMs = 2000;
  return client;
}

int TClientTest::StoreRow(int accountId, const std::string& uidl) {
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // This insert goes through db, so it is recorded and counts for failExec.
  EXPECT_TRUE(db.ExecSQL("t",
                         "Insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_DOCINSERTED, "
                         "EML_DELETED) values ('" +
                             uidl + "', " + std::to_string(accountId) + ", 0, 0)"))
      << db.LastError;
  // The highest id is the new row's as long as ids rise and nobody else inserts in between.
  TDataSet& ds = db.Inner().OpenQuery("tStoreRow", "select max(EML_ID) from EMAILS", 1, 0);
  return ds.Fields(0).AsInteger();
}

std::vector<std::map<std::string, std::string>> TClientTest::Rows(const std::string& sql) {
  std::vector<std::map<std::string, std::string>> rows;
  TDataSet& ds = db.Inner().OpenQuery("tRows", sql, 1, 0);
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < ds.FieldCount(); ++i) {
      TField& field = ds.Fields(i);
      std::string name = field.FieldName();
      // Capitals let a test look a column up whatever case the database reports; the blob names
      // below are compared after this.
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const bool blob = name == "EML_HEADER" || name == "M_BLOB";
      row[name] = field.IsNull() ? "<null>"
                  : blob         ? field.AsString()
                                 : Cp1251ToUtf8(field.AsString());
    }
    rows.push_back(row);
  }
  return rows;
}

std::string TClientTest::Message(const std::string& headers, const std::string& body) {
  // The blank line ends the headers, so they must bring their own last CR LF: "Subject: s\r\n"
  // becomes "Subject: s\r\n\r\nBody\r\n".
  return headers + "\r\n" + body;
}

}  // namespace kelvor::test
