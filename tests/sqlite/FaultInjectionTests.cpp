// The fault-injecting wrapper that other tests use to break the library's
// database work at every step.
#include "FaultInjectingDatabase.h"
#include "SqliteTestSupport.h"

namespace kelvor::test {
namespace {

using TFailMode = TFaultInjectingDatabase::TFailMode;
using ::testing::HasSubstr;

// db belongs to the base class, so it is built before faulty wraps it and outlives it. Tests reach
// the database both ways: through faulty for statements that may fail, through db for preparation
// and checks.
class FaultInjection : public TSqliteTest {
 protected:
  // The table is made through db itself, so this statement is not among those faulty counts or
  // fails.
  FaultInjection() : faulty(db) { EXPECT_TRUE(db.ExecSQL("t", "create table T (v)")); }

  // Five statements: start, insert 1, insert 2, commit, query. What each one
  // gave: "ok", "false" or "throw".
  std::vector<std::string> RunFive() {
    std::vector<std::string> outcome;
    // Turns a call into one word. Only std::runtime_error counts as "throw"; an exception of
    // another type leaves RunFive and fails the test.
    auto note = [&](auto&& call) {
      try {
        outcome.push_back(call() ? "ok" : "false");
      } catch (const std::runtime_error&) {
        outcome.push_back("throw");
      }
    };
    note([&] { return faulty.StartTransaction(); });
    note([&] { return faulty.ExecSQL("t", "insert into T values (1)"); });
    // Asking for parameters is no statement to the counter: the insert below is the third and the
    // commit the fourth.
    auto params = faulty.SQLParams("insert into T values (:v)");
    params->ParamByName("v").SetInteger(2);
    note([&] { return faulty.ExecSQLWithParams("t", "insert into T values (:v)", *params); });
    // Commit gives no result to test, so a failure here can show only as an exception.
    note([&] {
      faulty.Commit(true);
      return true;
    });
    // A count always gives exactly one row, so this is "ok" whatever T holds.
    note([&] { return faulty.OpenQuery("q", "select count(*) from T", 1, 0).RecordCount() == 1; });
    // Ends the transaction that a failed commit leaves open; without it the next run would start
    // inside the old one. It is not counted as a statement either.
    faulty.Rollback(true);
    return outcome;
  }

  TFaultInjectingDatabase faulty;
};

TEST_F(FaultInjection, FailsTheChosenStatementsOnly) {
  using V = std::vector<std::string>;
  struct TCase {
    const char* what;
    int nth;
    TFailMode mode;
    bool allAfter;
    V outcome;
    const char* stored;  // rows of T afterwards
  } cases[] = {
      {.what = "nothing",
       .nth = 0,
       .mode = TFailMode::ReturnFalse,
       .allAfter = false,
       .outcome = V{"ok", "ok", "ok", "ok", "ok"},
       .stored = "2"},
      {.what = "the first insert",
       .nth = 2,
       .mode = TFailMode::ReturnFalse,
       .allAfter = false,
       .outcome = V{"ok", "false", "ok", "ok", "ok"},
       .stored = "1"},
      {.what = "the first insert, throwing",
       .nth = 2,
       .mode = TFailMode::Throw,
       .allAfter = false,
       .outcome = V{"ok", "throw", "ok", "ok", "ok"},
       .stored = "1"},
      {.what = "the commit, which can only throw",
       .nth = 4,
       .mode = TFailMode::ReturnFalse,
       .allAfter = false,
       .outcome = V{"ok", "ok", "ok", "throw", "ok"},
       .stored = "0"},
      {.what = "the query, which can only throw",
       .nth = 5,
       .mode = TFailMode::ReturnFalse,
       .allAfter = false,
       .outcome = V{"ok", "ok", "ok", "ok", "throw"},
       .stored = "2"},
      {.what = "everything from the second on",
       .nth = 2,
       .mode = TFailMode::ReturnFalse,
       .allAfter = true,
       .outcome = V{"ok", "false", "false", "throw", "throw"},
       .stored = "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes around the wrapper, so a failure still set from the previous case cannot hit it.
    ASSERT_TRUE(db.ExecSQL("t", "delete from T"));
    // The count starts anew at this call: nth 2 is the first insert in each run, however many
    // statements went before. With nth 0 nothing fails.
    faulty.FailAt(c.nth, c.mode, c.allAfter);
    EXPECT_EQ(RunFive(), c.outcome);
    // When only the commit fails, both inserts did run, but the rollback at the end of RunFive
    // takes them away, hence "0".
    EXPECT_EQ(RawValue(db.Handle(), "select count(*) from T"), c.stored)
        << "a failed statement does not reach the database";
    if (c.nth) {
      EXPECT_EQ(faulty.LastError, "injected failure");
    }
  }
  faulty.FailNone();
  EXPECT_EQ(RunFive(), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok"}));
  // Six cases and the run after FailNone make seven runs of five. Injected failures count too, and
  // FailAt does not reset this total.
  EXPECT_EQ(faulty.StatementCount(), 7 * 5);
}

TEST_F(FaultInjection, LastErrorFollowsTheWrappedManager) {
  // Nothing is injected here: the error is SQLite's own, and the wrapper must show the same text
  // as the manager it wraps.
  EXPECT_FALSE(faulty.ExecSQL("bad", "selec 1"));
  EXPECT_EQ(faulty.LastError, db.LastError);
  EXPECT_THAT(faulty.LastError, HasSubstr("syntax"));
  EXPECT_THROW(faulty.OpenQuery("bad", "select * from NOPE", 1, 0), std::runtime_error);
  EXPECT_EQ(faulty.LastError, db.LastError);

  // A call that goes well afterwards does not wipe the text of an injected failure.
  faulty.FailAt(1);
  EXPECT_FALSE(faulty.StartTransaction());
  faulty.Rollback(true);
  faulty.SQLParams("select :a");
  EXPECT_EQ(faulty.LastError, "injected failure");
}

TEST_F(FaultInjection, RecordsEveryCall) {
  // Without further arguments one statement fails, by returning false; the later ones run as
  // usual.
  faulty.FailAt(2);
  RunFive();
  std::vector<std::string> seen;
  // Builds a short line from the operation, its name if it has one, and " !" for an injected
  // failure, as in "ExecSQL t !".
  for (const auto& call : faulty.Calls())
    seen.push_back(call.operation + (call.name.empty() ? "" : " " + call.name) +
                   (call.injected ? " !" : ""));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"StartTransaction", "ExecSQL t !", "SQLParams",
                                      "ExecSQLWithParams t", "Commit", "OpenQuery q", "Rollback"}));
  // The text is recorded even though this call was made to fail.
  EXPECT_EQ(faulty.Calls()[1].sql, "insert into T values (1)");
}

}  // namespace
}  // namespace kelvor::test
