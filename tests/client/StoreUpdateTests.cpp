// The client's updates under a failing manager: a transaction that cannot
// start runs nothing of its update, whatever a step throws ends in Rollback,
// and the user is told as each operation tells.
#include <algorithm>

#include "ClientFixture.h"
#include "FaultInjectingDatabase.h"

namespace kelvor::test {
namespace {

// A manager whose driver throws what is no std::exception from its
// statements, as a host's own exception classes may.
class TForeignThrowDatabase : public TFaultInjectingDatabase {
 public:
  using TFaultInjectingDatabase::TFaultInjectingDatabase;
  bool throwForeign = false;

  bool ExecSQL(const std::string& name, const std::string& sql) override {
    ThrowIfAsked();
    return TFaultInjectingDatabase::ExecSQL(name, sql);
  }
  bool ExecSQLWithParams(const std::string& name, const std::string& sql,
                         TParams& params) override {
    ThrowIfAsked();
    return TFaultInjectingDatabase::ExecSQLWithParams(name, sql, params);
  }

 private:
  struct TDriverFault {};
  void ThrowIfAsked() {
    if (!throwForeign) return;
    LastError = "driver fault";
    throw TDriverFault{};
  }
};

enum class TFault { StartFails, ForeignThrow };

struct TUpdateCase {
  const char* name;
  std::function<void(TMailClient&, int account, int row)> run;
  const char* told;  // what the user is told before the failure's text; null: nothing
};

class TStoreUpdateTest : public TClientTest {
 protected:
  std::string State(int row) {
    auto rows = Rows(
        "select EML_DOCINSERTED || '/' || EML_DELETED || '/' || EML_SEEN from EMAILS where "
        "EML_ID = " +
        std::to_string(row));
    return rows.empty() ? "<none>" : rows[0].begin()->second;
  }
  size_t Stored(const std::string& uidl) {
    return Rows("select EML_ID from EMAILS where EML_UIDL = '" + uidl + "'").size();
  }
};

TEST_F(TStoreUpdateTest, AFailedStepRunsNothingOfTheUpdateAndEndsInRollback) {
  const int account = AddAccount(1, "h");
  const int row = StoreRow(account, "a");
  TMailMessage fresh;
  fresh.ParseHeader({"Subject: new"});
  const std::string registered = "Грешка при отразяване на завеждане на документ от е-mail ";
  const TUpdateCase cases[] = {
      {"seen", [](TMailClient& c, int, int r) { c.MarkSeen(r); }, registered.c_str()},
      {"registered", [](TMailClient& c, int, int r) { c.MarkRegistered(r, 5); },
       registered.c_str()},
      {"refused", [](TMailClient& c, int, int r) { c.MarkRefused(r); },
       "Грешка при отразяване отказ на регистрация на е-mail "},
      {"deleted", [](TMailClient& c, int, int r) { c.MarkDeleted(r); }, nullptr},
      {"hidden by UIDL", [](TMailClient& c, int a, int) { c.DeleteListed("a", a); }, nullptr},
      {"inserted", [&](TMailClient& c, int a, int) { c.InsertMail(fresh, a, "n"); },
       "Грешка при запис на писмо в база данни \r\n"},
  };
  for (TFault fault : {TFault::StartFails, TFault::ForeignThrow}) {
    const bool start = fault == TFault::StartFails;
    for (const TUpdateCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (start ? ", start fails" : ", foreign exception"));
      // Each case from the same rows, whatever an earlier one left.
      ASSERT_TRUE(db.ExecSQL("t", "delete from EMAILS where EML_UIDL = 'n'"));
      ASSERT_TRUE(db.ExecSQL("t",
                             "update EMAILS set EML_DOCINSERTED = 0, EML_DELETED = 0, "
                             "EML_SEEN = 0"));
      messages.entries.clear();
      TForeignThrowDatabase faulty(db);
      TMailClient client(&faulty, 1, messages);
      if (start)
        faulty.FailAt(1);  // the update's StartTransaction
      else
        faulty.throwForeign = true;
      bool escaped = false;
      try {
        c.run(client, account, row);
      } catch (...) {
        escaped = true;
      }
      EXPECT_FALSE(escaped);
      EXPECT_EQ(State(row), "0/0/0");
      EXPECT_EQ(Stored("n"), 0u);
      std::vector<std::string> ends;
      for (const auto& call : faulty.Calls())
        if (call.operation == "Commit" || call.operation == "Rollback")
          ends.push_back(call.operation);
      EXPECT_EQ(ends, std::vector<std::string>{"Rollback"});
      std::vector<std::string> told;
      if (c.told) told.push_back(c.told + std::string(start ? "injected failure" : "driver fault"));
      EXPECT_EQ(messages.Texts(), told);
    }
  }
}

}  // namespace
}  // namespace kelvor::test
