// The mail store: the names and texts of its statements, which hosts rely
// on, and the client's updates under a failing manager: a transaction that
// cannot start runs nothing of its update, whatever a step throws ends in
// Rollback, and the user is told as each operation tells.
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
  // Starts false so the client can be built over a working manager; the test sets it just before
  // the update runs.
  bool throwForeign = false;

  // The check comes before the base call, so a refused statement never reaches the database.
  // StartTransaction, OpenQuery and Rollback are not overridden here, so the fault strikes inside
  // a transaction that has already opened.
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
  // Has no std::exception base, so a handler for std::exception lets it pass and catch (...) is
  // what stops it.
  struct TDriverFault {};
  // The thrown object carries no text. LastError is therefore set before the throw, as the one
  // place the client can take "driver fault" from for its message to the user.
  void ThrowIfAsked() {
    if (!throwForeign) return;
    LastError = "driver fault";
    throw TDriverFault{};
  }
};

// The two faults hit different points of an update: StartFails stops it before its first
// statement, while ForeignThrow lets the transaction open and breaks the first write in it.
enum class TFault { StartFails, ForeignThrow };

struct TUpdateCase {
  const char* name;
  // One signature serves every update: those that work on a row ignore the account, and the insert
  // and the hide by UIDL ignore the row.
  std::function<void(TMailClient&, int account, int row)> run;
  const char* told;  // what the user is told before the failure's text; null: nothing
};

class TMailStoreTest : public TClientTest {
 protected:
  std::string State(int row) {
    auto rows = Rows(
        "select EML_DOCINSERTED || '/' || EML_DELETED || '/' || EML_SEEN from EMAILS where "
        "EML_ID = " +
        std::to_string(row));
    return rows.empty() ? "<none>" : rows[0].begin()->second;
  }
  // Counts over all accounts, so a row written under the wrong account would show up as well. The
  // id goes into the SQL unescaped and must not contain a quote.
  size_t Stored(const std::string& uidl) {
    return Rows("select EML_ID from EMAILS where EML_UIDL = '" + uidl + "'").size();
  }
};

// What the manager was sent, as "Operation name|text".
std::vector<std::string> Sent(const TFaultInjectingDatabase& manager) {
  std::vector<std::string> sent;
  for (const auto& call : manager.Calls()) {
    // Parameter requests are left out, so the expected lists hold just transaction steps, queries,
    // statements and procedure calls.
    if (call.operation == "SQLParams" || call.operation == "ProcParams") continue;
    std::string line = call.operation;
    // Empty parts leave no trace: a transaction step is the bare word "Commit", and a procedure
    // call has a name but no "|", as in "ExecProc PUTMAILTRACE".
    if (!call.name.empty()) line += " " + call.name;
    if (!call.sql.empty()) line += "|" + call.sql;
    sent.push_back(line);
  }
  return sent;
}

// Runs one store operation per case and compares the full sequence sent, so a changed blank, a
// renamed query, an extra statement or a step outside its transaction fails the case.
TEST_F(TMailStoreTest, EveryStatementKeepsItsNameAndText) {
  // The third argument turns on EMACC_DELUSED. MarkRegistered reads that flag first, and its
  // expected update has ",EML_DELETED = 1" because the flag is 1 here.
  const int account = AddAccount(3, "h", 1);
  const int mail = StoreRow(account, "u");
  // Operations that take a list of accounts get " " + a, and that blank is part of the expected
  // text: account 7 goes in as " 7" and comes out as "in ( 7)".
  const std::string a = std::to_string(account), m = std::to_string(mail);
  // Shared by three cases: StoredUidls adds an ordering with a trailing blank, the other two send
  // it as it stands. HoldsUidl does not put the id it looks for into the SQL; it reads the
  // account's ids and compares them itself.
  const std::string uidls = "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + a;
  struct {
    const char* name;
    std::function<void(TMailStore&)> run;
    std::vector<std::string> sent;
  } cases[] = {
      {"UserAccounts",
       [](TMailStore& s) { s.UserAccounts(3); },
       {"OpenQuery wqAcc|Select EMACC_ID from EMAIL_ACCOUNTS where EMACC_USERID = 3"}},
      {"AccountsToCheck",
       [&](TMailStore& s) { s.AccountsToCheck(" " + a); },
       {"OpenQuery wqAccs|Select * from EMAIL_ACCOUNTS where EMACC_ID in ( " + a + ")"}},
      {"Account",
       [&](TMailStore& s) { s.Account(account); },
       {"OpenQuery wq|Select * from EMAIL_ACCOUNTS where EMACC_ID = " + a}},
      {"AccountOptions",
       [&](TMailStore& s) { s.AccountOptions(" " + a); },
       {"OpenQuery wqAccOpt|Select EMACO_ACCOUNTID, EMACO_DISABLED, EMACO_KEEPREGISTERED, "
        "EMACO_KEEPREFUSED, EMACO_KEEPANY from EMAIL_ACCOUNT_OPTIONS where EMACO_ACCOUNTID in ( " +
        a + ")"}},
      {"StoredMailCount",
       [&](TMailStore& s) { s.StoredMailCount(account); },
       {"OpenQuery wqAccCount|Select count(*) from EMAILS where EML_ACCOUNTID = " + a}},
      {"StoredUidls",
       [&](TMailStore& s) { s.StoredUidls(account); },
       {"OpenQuery wqOldMsg|" + uidls + " order by EML_UIDL desc "}},
      {"AccountUidls",
       [&](TMailStore& s) { s.AccountUidls(account); },
       {"OpenQuery wqOldMsg|" + uidls}},
      {"HoldsUidl",
       [&](TMailStore& s) { s.HoldsUidl(account, "u"); },
       {"OpenQuery wqInsMail|" + uidls}},
      {"InsertMail",
       [&](TMailStore& s) { s.InsertMail(*s.InsertParams(TMailRow(), account, "new")); },
       {"StartTransaction",
        "ExecSQLWithParams wqInsMail| Insert into EMAILS (EML_UIDL,EML_MESSID,EML_HEADER,"
        "EML_ACCOUNTID,EML_DOCINSERTED,EML_DELETED,EML_SUBJECT,   EML_FROMMAIL,EML_FROMNAME,EML_TO,"
        "EML_DATE) values  (:pUIDL, :pMESSID, :pHEADER, :pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, "
        ":pFROMNAME, :pTO, :pEMLDATE) ",
        "Commit"}},
      {"HideUidl",
       [&](TMailStore& s) { s.HideUidl("u", account); },
       {"StartTransaction",
        "ExecSQLWithParams wq|Update EMAILS set EML_DELETED = 1 where EML_UIDL = :pUIDL and "
        "EML_ACCOUNTID = :pACCOUNTID",
        "Commit"}},
      {"MarkDeleted",
       [&](TMailStore& s) { s.MarkDeleted(mail); },
       {"StartTransaction", "ExecSQL wq|Update EMAILS set EML_DELETED = 1 where EML_ID = " + m,
        "Commit"}},
      {"MarkSeen",
       [&](TMailStore& s) { s.MarkSeen(mail); },
       {"StartTransaction", "ExecSQL wqInsMail|Update EMAILS set EML_SEEN = 1 where EML_ID = " + m,
        "Commit"}},
      {"MarkRefused",
       [&](TMailStore& s) { s.MarkRefused(mail); },
       {"StartTransaction",
        "ExecSQL wqInsMail|Update EMAILS set EML_DOCINSERTED = -1 where EML_ID = " + m, "Commit"}},
      {"MarkRegistered",
       [&](TMailStore& s) { s.MarkRegistered(mail, 17); },
       {"StartTransaction",
        "OpenQuery wqInsMail|Select ea.EMACC_DELUSED from EMAIL_ACCOUNTS ea left join EMAILS e on "
        "e.EML_ACCOUNTID = ea.EMACC_ID where e.EML_ID = " +
            m,
        "ExecSQL wqInsMail|Update EMAILS set EML_DOCINSERTED = 17 ,EML_DELETED = 1  where EML_ID "
        "= " +
            m,
        "Commit"}},
      {"RetentionRows",
       [&](TMailStore& s) { s.RetentionRows(account, [](const std::string&) { return true; }); },
       {"OpenQuery wqRetain|Select e.EML_ID, e.EML_UIDL, e.EML_DOCINSERTED, c.EMRC_STATE, "
        "c.EMRC_SINCE, c.EMRC_ARRIVED from EMAILS e left join EMAIL_RETENTION_CLOCK c on "
        "c.EMRC_MAILID = e.EML_ID where e.EML_ACCOUNTID = " +
        a + " order by e.EML_ID"}},
      {"WindClocks",
       [&](TMailStore& s) {
         // The same mail appears twice to reach both branches: false as the last field gives the
         // insert, true the update of the row just inserted. Both share one transaction. The
         // insert uses :pSINCE for EMRC_ARRIVED too, while the update leaves the arrival alone.
         s.WindClocks({{mail, 1, false}, {mail, -1, true}}, 600);
       },
       {"StartTransaction",
        "ExecSQLWithParams wqRetainClock|insert into EMAIL_RETENTION_CLOCK (EMRC_MAILID, "
        "EMRC_STATE, EMRC_SINCE, EMRC_ARRIVED) values (:pMAILID, :pSTATE, :pSINCE, :pSINCE)",
        "ExecSQLWithParams wqRetainClock|update EMAIL_RETENTION_CLOCK set EMRC_STATE = :pSTATE, "
        "EMRC_SINCE = :pSINCE where EMRC_MAILID = :pMAILID",
        "Commit"}},
      {"ListSums",
       [&](TMailStore& s) { s.ListSums(" " + a); },
       {"OpenQuery wqPoll|Select count(*), max(EML_ID), sum(EML_SEEN), sum(EML_DOCINSERTED), "
        "sum(EML_DELETED) from EMAILS where EML_ACCOUNTID in ( " +
        a + ")"}},
      {"PutRefusalTrace",
       [&](TMailStore& s) { s.PutRefusalTrace("a@x", account, 3, "T=1\r\n"); },
       {"ExecProc PUTMAILTRACE"}},
  };
  for (const auto& c : cases) {
    // A new manager per case starts with an empty call log. The database beneath is shared, so
    // later cases see the marks left by earlier ones; the expected texts do not depend on those
    // marks.
    TFaultInjectingDatabase manager(db);
    TMailStore store(manager);
    EXPECT_NO_THROW(c.run(store)) << c.name << ": " << manager.LastError;
    EXPECT_EQ(Sent(manager), c.sent) << c.name;
  }
}

// Crosses six updates with two faults. Each pair must keep the exception inside the client, leave
// the rows as they were, end in one Rollback and tell the user exactly the expected text or
// nothing.
TEST_F(TMailStoreTest, AFailedStepRunsNothingOfTheUpdateAndEndsInRollback) {
  const int account = AddAccount(1, "h");
  const int row = StoreRow(account, "a");
  TMailMessage fresh;
  fresh.ParseHeader({"Subject: new"});
  // Two cases keep a pointer into this string, so it has to outlive the table and must not be
  // modified after it.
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
      // Goes through db and not the faulty manager, so the reset neither fails nor counts as a
      // call. It has no where clause and brings every row back to the "0/0/0" checked below.
      ASSERT_TRUE(db.ExecSQL("t",
                             "update EMAILS set EML_DOCINSERTED = 0, EML_DELETED = 0, "
                             "EML_SEEN = 0"));
      messages.entries.clear();
      // Declared before the client, which holds a pointer to it and so must be destroyed first.
      // Being new for each case, it also restarts the count that FailAt(1) relies on.
      TForeignThrowDatabase faulty(db);
      TMailClient client(&faulty, 1, messages);
      if (start)
        faulty.FailAt(1);  // the update's StartTransaction
      else
        faulty.throwForeign = true;
      // Recorded as a flag so that the checks on rows, calls and messages still run when an
      // exception gets out.
      bool escaped = false;
      try {
        c.run(client, account, row);
      } catch (...) {
        escaped = true;
      }
      EXPECT_FALSE(escaped);
      EXPECT_EQ(State(row), "0/0/0");
      EXPECT_EQ(Stored("n"), 0u);
      // Collects both possible endings in order, so the comparison also rules out a Commit before
      // the Rollback and a second Rollback. The Rollback is expected even where StartTransaction
      // itself failed.
      std::vector<std::string> ends;
      for (const auto& call : faulty.Calls())
        if (call.operation == "Commit" || call.operation == "Rollback")
          ends.push_back(call.operation);
      EXPECT_EQ(ends, std::vector<std::string>{"Rollback"});
      std::vector<std::string> told;
      // The message is the operation's own text with the manager's error appended directly. Where
      // told is null the list stays empty, so the two silent updates must produce no message at
      // all.
      if (c.told) told.push_back(c.told + std::string(start ? "injected failure" : "driver fault"));
      EXPECT_EQ(messages.Texts(), told);
    }
  }
}

}  // namespace
}  // namespace kelvor::test
