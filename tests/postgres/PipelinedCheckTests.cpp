// A check whose mails go through the manager's pipeline tells the user and
// the progress bar exactly what a check storing them one by one does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KelMailClient.h"
#include "PgFixture.h"
#include "ScriptedPop3Server.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// The PostgreSQL manager as a host without THostPipeline hands it over.
class TPlainManager : public THostDatabase {
 public:
  // Keeps only a reference, so the wrapped manager has to outlive this object; Check declares the
  // manager first for that reason.
  explicit TPlainManager(THostDatabase& inner) : inner_(inner) {}
  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override {
    return Copy(inner_.OpenQuery(name, sql, a, b));
  }
  bool ExecSQL(const std::string& name, const std::string& sql) override {
    return Copy(inner_.ExecSQL(name, sql));
  }
  bool ExecSQLWithParams(const std::string& name, const std::string& sql,
                         TParams& params) override {
    return Copy(inner_.ExecSQLWithParams(name, sql, params));
  }
  bool ExecProc(const std::string& procName, TParams& params) override {
    return Copy(inner_.ExecProc(procName, params));
  }
  TParams& ProcParams(const std::string& procName) override {
    return Copy(inner_.ProcParams(procName));
  }
  std::unique_ptr<TParams> SQLParams(const std::string& sql) override {
    return inner_.SQLParams(sql);
  }
  bool StartTransaction() override { return Copy(inner_.StartTransaction()); }
  // There is no result to pass through Copy here, so the error text is carried over by hand once
  // the inner call has returned.
  void Commit(bool flag) override {
    inner_.Commit(flag);
    LastError = inner_.LastError;
  }
  void Rollback(bool flag) override {
    inner_.Rollback(flag);
    LastError = inner_.LastError;
  }

 private:
  // LastError is a plain field, so a caller holding the wrapper reads the wrapper's own and it has
  // to be refreshed after a call. The inner call is Copy's argument and has therefore finished
  // before the text is read. For a TDataSet& or TParams& result T is deduced as a reference and
  // the caller gets the inner manager's own object; a bool is returned by value by the calling
  // method.
  template <typename T>
  T&& Copy(T&& result) {
    LastError = inner_.LastError;
    return std::forward<T>(result);
  }
  THostDatabase& inner_;
};

// Writes each call down as text in the order it came, so comparing two logs compares the kinds of
// calls, their arguments and their order at once.
struct TRecordingProgress : TProgressHook {
  void SetMin(int v) override { log.push_back("min " + std::to_string(v)); }
  void SetMax(int v) override { log.push_back("max " + std::to_string(v)); }
  void SetPosition(int v) override { log.push_back("pos " + std::to_string(v)); }
  void StepIt() override { log.push_back("step"); }
  void ShowStored(int stored, int fresh) override {
    log.push_back("stored " + std::to_string(stored) + "/" + std::to_string(fresh));
  }
  std::vector<std::string> log;
};

struct TCheckSeen {
  std::vector<std::string> messages, progress, rows;
};

class TPipelinedCheckTest : public TPgTest {
 protected:
  // 150 mails, 129 of them new, more than are on their way at once: the
  // insert of "bad" fails, and storing m10 stores m40 too, as another check
  // would have.
  TCheckSeen Check(bool pipelined) {
    // Check runs twice in one schema within a test; rows left by the first run would change what
    // the second one finds.
    RawExec("delete from EMAILS; delete from EMAIL_ACCOUNTS");
    // For the same reason this setup can be repeated: the function is replaced, and the trigger
    // and the constraint are dropped if present before they are created. The raised message level
    // keeps the notices about absent objects quiet on the first run.
    RawExec(
        "set client_min_messages = warning;"
        "create or replace function other_check() returns trigger language plpgsql as $$ begin"
        " if new.EML_UIDL = 'm10' then insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT)"
        " values ('m40', new.EML_ACCOUNTID, 'other'); end if; return new; end $$;"
        "drop trigger if exists other_check on EMAILS;"
        "create trigger other_check after insert on EMAILS for each row execute function "
        "other_check();"
        "alter table EMAILS drop constraint if exists no_bad;"
        "alter table EMAILS add constraint no_bad check (EML_SUBJECT <> 'bad')");
    TScriptedPop3Server server;
    // The numbers are padded to three digits, 7 giving 1007 and then "m007", so that sorting by
    // EML_UIDL as text follows the order of the mails.
    for (int i = 0; i < 150; ++i)
      server.AddMessage("m" + std::to_string(1000 + i).substr(1),
                        "Subject: " + std::string(i == 70 ? "bad" : "mail") + "\r\n\r\nbody\r\n");
    TPostgresDatabase manager(uri);
    // The rows stored below need the id returned here. They take numbers 3, 10, 17 and so on up to
    // 143, which makes 21 of the 150 mails, written with the same padding as the server's; number
    // 70, the bad one, is not among them.
    const int account =
        manager.AddAccount({1, "office@firma.bg", server.Address(), "user", "secret", 0});
    // Mails stored before stand between the new ones: their steps come first.
    RawExec(
        "insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT) select 'm' || "
        "substr((1000 + g)::text, 2), " +
        std::to_string(account) + ", 'before' from generate_series(3, 149, 7) g");
    TPlainManager plain(manager);
    TRecordingMessages messages;
    TRecordingProgress progress;
    // The cast gives both branches a common type, as pointers to the two manager classes do not
    // convert to each other.
    TMailClient client(pipelined ? static_cast<THostDatabase*>(&manager) : &plain, 1, messages);
    client.progressBar = &progress;
    // One refused mail does not make the whole check fail: true is expected although the insert of
    // "bad" is an error.
    EXPECT_TRUE(client.CheckNewMails());
    TCheckSeen seen{messages.Texts(), progress.log, {}};
    // The subject is read along with the UIDL because it tells who stored the row: "before" marks
    // those put in ahead of the check.
    TDataSet& rows =
        manager.OpenQuery("t", "select EML_UIDL, EML_SUBJECT from EMAILS order by EML_UIDL", 1, 0);
    for (rows.First(); !rows.Eof(); rows.Next())
      seen.rows.push_back(rows.Fields(0).AsString() + " " + rows.Fields(1).AsString());
    return seen;
  }
};

TEST_F(TPipelinedCheckTest, TellsTheUserAndTheProgressBarWhatACheckOneByOneDoes) {
  const TCheckSeen oneByOne = Check(false), pipelined = Check(true);
  ASSERT_EQ(oneByOne.messages.size(), 1u);
  EXPECT_EQ(oneByOne.messages[0].rfind("Грешка при запис на писмо в база данни \r\n", 0), 0u)
      << oneByOne.messages[0];
  // The 150 mails less the refused one, counting those stored before the check.
  EXPECT_EQ(oneByOne.rows.size(), 149u);
  EXPECT_EQ(pipelined.progress.size(), oneByOne.progress.size());
  EXPECT_EQ(pipelined.messages, oneByOne.messages);
  EXPECT_EQ(pipelined.progress, oneByOne.progress);
  EXPECT_EQ(pipelined.rows, oneByOne.rows);
}

}  // namespace
}  // namespace kelvor::test
