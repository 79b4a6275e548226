// A database that fails at any one statement of a check, by a false result
// or by an exception: what was committed before stays, no row is half
// written, the file stays sound, and the next clean check stores every
// message exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "ClientFixture.h"
#include "FaultInjectingDatabase.h"

namespace kelvor::test {
namespace {

using TFailMode = TFaultInjectingDatabase::TFailMode;

// SQLite's own check of the file; a server database keeps its files itself.
std::string IntegrityCheck(TSqliteDatabase* sqlite) {
  if (!sqlite) return "ok";
  sqlite3* handle = sqlite->Handle();
  std::string result;
  sqlite3_exec(
      handle, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "<null>";
        return 0;
      },
      &result, nullptr);
  return result;
}

// Every column of every row that a check writes, keyed by account and UIDL.
using TRows = std::map<std::pair<int, std::string>, std::vector<std::string>>;

class TDatabaseFaultTest : public TClientTest {
 protected:
  void SetUp() override {
    TClientTest::SetUp();
    if (IsSkipped()) return;
    for (int i = 1; i <= 4; ++i)
      server.AddMessage("m" + std::to_string(i),
                        "Subject: s" + std::to_string(i) + "\r\nFrom: N" + std::to_string(i) +
                            " <a" + std::to_string(i) + "@x>\r\nTo: t@x\r\nMessage-ID: <" +
                            std::to_string(i) +
                            "@x>\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
                            "\r\nbody\r\n");
    first = AddAccount(1, server.Address());
    second = AddAccount(1, server.Address());
    // Stored by an earlier check: the faults below must not touch it.
    StoreRow(first, "m1");
  }

  TRows Rows() {
    TRows rows;
    TDataSet& ds = db.OpenQuery("t", "select * from EMAILS", 1, 0);
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::vector<std::string> values;
      for (const char* column : {"EML_ID", "EML_MESSID", "EML_HEADER", "EML_DATE", "EML_SUBJECT",
                                 "EML_FROMMAIL", "EML_FROMNAME", "EML_TO"})
        values.push_back(ds.FieldByName(column).AsString());
      auto key = std::make_pair(ds.FieldByName("EML_ACCOUNTID").AsInteger(),
                                ds.FieldByName("EML_UIDL").AsString());
      EXPECT_TRUE(rows.emplace(key, values).second) << "stored twice: " << key.second;
    }
    return rows;
  }

  // One check through the faulty manager; the exceptions that reach the
  // caller are caught as the caller would.
  void Check(THostDatabase& manager) {
    try {
      TMailClient client(&manager, 1, messages);
      client.Pop3().ReadTimeoutMs = 2000;
      client.CheckNewMails();
    } catch (const std::exception&) {
    }
  }

  int first = 0, second = 0;
};

// Rows committed by the faulty run: an insert that went through and was
// followed by a commit that went through.
size_t CommittedInserts(const std::vector<TFaultInjectingDatabase::TCall>& calls) {
  size_t committed = 0;
  bool inserted = false;
  for (const auto& call : calls) {
    if (call.operation == "ExecSQLWithParams" && call.name == "wqInsMail")
      inserted = !call.injected;
    else if (call.operation == "Commit" && !call.injected && inserted)
      ++committed, inserted = false;
    else if (call.operation == "Rollback")
      inserted = false;
  }
  return committed;
}

TEST_F(TDatabaseFaultTest, AFaultAtAnyStatementLosesNothing) {
  const TRows before = Rows();
  auto reset = [&] {
    return db.ExecSQL("t", "delete from EMAILS where EML_UIDL <> 'm1' or EML_ACCOUNTID <> " +
                               std::to_string(first));
  };
  // The statements of a clean check from this state.
  int statements = 0;
  {
    TFaultInjectingDatabase counting(db);
    Check(counting);
    statements = counting.StatementCount();
    ASSERT_EQ(Rows().size(), 8u);
    ASSERT_TRUE(reset());
  }
  ASSERT_GT(statements, 10);

  int survived = 0, lost = 0, cases = 0;
  for (TFailMode mode : {TFailMode::ReturnFalse, TFailMode::Throw}) {
    for (int nth = 1; nth <= statements; ++nth) {
      SCOPED_TRACE(std::string(mode == TFailMode::Throw ? "throw" : "false") + " at statement " +
                   std::to_string(nth));
      ++cases;
      // Each case starts from the state before the check.
      ASSERT_TRUE(reset());
      messages.entries.clear();

      TFaultInjectingDatabase faulty(db);
      faulty.FailAt(nth, mode);
      Check(faulty);
      const TRows afterFault = Rows();
      bool sound = IntegrityCheck(db.Sqlite()) == "ok";
      // Only what was committed is there, never half a row.
      sound &= afterFault.size() == before.size() + CommittedInserts(faulty.Calls());
      int missing = 0;
      for (const auto& [key, values] : before) {
        auto it = afterFault.find(key);
        missing += it == afterFault.end() || it->second != values;
      }

      Check(db);
      const TRows afterRetry = Rows();
      sound &= IntegrityCheck(db.Sqlite()) == "ok";
      for (const auto& [key, values] : afterFault) {
        auto it = afterRetry.find(key);
        missing += it == afterRetry.end() || it->second != values;
      }
      for (int account : {first, second}) {
        for (int i = 1; i <= 4; ++i) {
          auto it = afterRetry.find({account, "m" + std::to_string(i)});
          if (it == afterRetry.end()) {
            ++missing;
          } else if (!(account == first && i == 1)) {
            missing += it->second[4] != "s" + std::to_string(i) ||
                       it->second[1] != "<" + std::to_string(i) + "@x>";
          }
        }
      }
      sound &= afterRetry.size() == 8;
      EXPECT_TRUE(sound);
      EXPECT_EQ(missing, 0);
      lost += missing;
      survived += sound && missing == 0;
    }
  }
  std::printf("database faults: %d injected, %d survived, %d rows lost\n", cases, survived, lost);
  EXPECT_EQ(survived, cases);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace kelvor::test
