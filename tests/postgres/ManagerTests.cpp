/*
 * Runs a PostgreSQL-backed database manager against a live server and checks what a host program
 * sees of it: results, error texts, transactions, text conversion, timeouts and recovery. Most
 * cases act through the fixture's `db` and then look at the tables with `Raw` and `Count`.
 * Statements report failure by returning false and setting `LastError`, while `OpenQuery`, the
 * constructor and an outer `Commit` that cannot keep its promise throw. Datasets and prepared
 * statements are kept under the names passed in, so reusing a name within a test is deliberate.
 * Extra managers are opened where a test needs other connection options or a session it may lose.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <optional>
#include <stdexcept>

#include "Cp1251.h"
#include "PgFixture.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port 1 on the loopback address is expected to refuse the connection. libpq ends its messages
// with a newline and may spread them over several lines, so the search for '\n' proves that the
// text was folded into one.
TEST(TPgConnectTest, AFailedConnectionIsOneClearLine) {
  try {
    TPostgresDatabase db("postgresql://kelvor@127.0.0.1:1/kelvor?connect_timeout=2");
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("cannot connect to the database: "));
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
  }
}

TEST(TPgConnectTest, OnlyPostgresUrisSelectTheServer) {
  EXPECT_TRUE(TPostgresDatabase::IsUri("postgresql://h/db"));
  EXPECT_TRUE(TPostgresDatabase::IsUri("postgres://h/db"));
  EXPECT_FALSE(TPostgresDatabase::IsUri("kelvor.db"));
  EXPECT_FALSE(TPostgresDatabase::IsUri("./postgresql://x"));
}

TEST_F(TPgTest, InitTwiceKeepsRowsAndAHostsOwnProcedure) {
  ASSERT_TRUE(InsertUidl("u1"));
  // The replacement keeps the signature but writes the constant 'host', so the row read at the end
  // tells whose body ran after the second `Init`.
  RawExec(
      "create or replace procedure putmailtrace(doc_id integer, tomail text, acc_id integer, "
      "tr_type integer, res_pers integer, m_blob bytea) language sql as "
      "$$ insert into MAIL_TRACES (tomail) values ('host') $$");
  db->Init();
  EXPECT_EQ(Count(), 1);
  TParams& params = db->ProcParams("PUTMAILTRACE");
  // None of the six parameters has been given a value here, and the call must still go through.
  ASSERT_TRUE(db->ExecProc("PUTMAILTRACE", params)) << db->LastError;
  EXPECT_EQ(Raw("select tomail from MAIL_TRACES"), "host");
}

TEST_F(TPgTest, AnInsertedMailGetsItsIdAndTheDefaults) {
  ASSERT_TRUE(InsertUidl("u1"));
  ASSERT_TRUE(InsertUidl("u2"));
  TDataSet& ds = db->OpenQuery(
      "q", "select EML_ID, EML_SEEN, EML_DELETED, EML_DOCINSERTED from EMAILS order by EML_ID", 1,
      0);
  ASSERT_EQ(ds.RecordCount(), 2);
  // Field names are matched without regard to case, as the two spellings here show.
  EXPECT_GT(ds.FieldByName("eml_id").AsInteger(), 0);
  EXPECT_EQ(ds.FieldByName("EML_SEEN").AsString(), "0");
  EXPECT_EQ(ds.FieldByName("EML_DELETED").AsInteger(), 0);
  EXPECT_EQ(ds.FieldByName("EML_DOCINSERTED").AsInteger(), 0);
  // Copied before `Next`, because `Fields(0)` reads whichever row is current.
  const int first = ds.Fields(0).AsInteger();
  ds.Next();
  EXPECT_GT(ds.Fields(0).AsInteger(), first);
}

TEST_F(TPgTest, TheUniqueKeyRefusesASecondRowOfAMail) {
  ASSERT_TRUE(InsertUidl("u1"));
  // The refusal comes back as false with the server's reason in `LastError`, not as an exception.
  EXPECT_FALSE(InsertUidl("u1"));
  EXPECT_THAT(db->LastError, HasSubstr("ExecSQLWithParams \"t\": duplicate key"));
  EXPECT_EQ(Count(), 1);
}

// A table the host had before, holding a mail twice: init keeps every row and
// a key that is not unique, and makes it unique once the twins are gone.
TEST_F(TPgTest, InitKeepsATableWithTwinsAndKeysItOnceTheyAreGone) {
  // The schema condition keeps an index of the same name in another schema out of the result. The
  // name is in lower case because PostgreSQL folds unquoted identifiers.
  const std::string unique =
      "select indisunique::text from pg_index i join pg_class c on c.oid = i.indexrelid "
      "where c.relname = 'emails_account_uidl' and c.relnamespace = "
      "(select oid from pg_namespace where nspname = current_schema())";
  RawExec("drop index EMAILS_ACCOUNT_UIDL");
  // Two rows of u1, three of u2 and one of u3 make 1 + 2 + 0 = 3 surplus rows among 6, the number
  // `DuplicateMails` must give. The unique index has to be dropped first or the second u1 would be
  // refused.
  for (const char* uidl : {"u1", "u1", "u2", "u2", "u2", "u3"}) ASSERT_TRUE(InsertUidl(uidl));
  db->Init();
  EXPECT_EQ(db->DuplicateMails(), 3);
  EXPECT_EQ(Count(), 6);
  EXPECT_EQ(Raw(unique), "false");
  db->Init();
  EXPECT_EQ(db->DuplicateMails(), 3) << "a second init changes nothing";
  // Keeps the oldest row of each account and UIDL pair, so the next `Init` can build the unique
  // key.
  RawExec(
      "delete from EMAILS where EML_ID not in (select min(EML_ID) from EMAILS group by "
      "EML_ACCOUNTID, EML_UIDL)");
  db->Init();
  EXPECT_EQ(db->DuplicateMails(), 0);
  EXPECT_EQ(Raw(unique), "true");
  EXPECT_FALSE(InsertUidl("u1"));
}

TEST_F(TPgTest, TheTraceProcedureTakesItsSixParametersWithABinaryBlob) {
  TParams& params = db->ProcParams("putmailtrace");
  EXPECT_EQ(params.Count(), 6);
  // Both spellings lead to the same parameter object, so values set through one are seen through
  // the other.
  EXPECT_EQ(&params, &db->ProcParams("PUTMAILTRACE"));
  // The length is given because the value holds a NUL: 11 characters of text, 3 high bytes, CR,
  // LF, NUL, 0x80 and 0xFF make 19.
  const std::string blob("REJ_REASON=\xEA\xE0\xEA\r\n\0\x80\xFF", 19);
  params.ParamByName("doc_id").SetInteger(0);
  params.ParamByName("tomail").SetString("a@b.c");
  params.ParamByName("acc_id").SetInteger(7);
  params.ParamByName("tr_type").SetInteger(6);
  params.ParamByName("res_pers").SetInteger(3);
  params.ParamByName("M_BLOB").SetBlobText(blob);
  ASSERT_TRUE(db->ExecProc("PUTMAILTRACE", params)) << db->LastError;
  // The hex text is made by the server, so it checks the stored bytes apart from the manager's own
  // decoding, which is checked next.
  EXPECT_EQ(Raw("select encode(M_BLOB, 'hex') from MAIL_TRACES"),
            "52454a5f524541534f4e3deae0ea0d0a0080ff");
  TDataSet& ds = db->OpenQuery("q", "select M_BLOB, acc_id, tr_type from MAIL_TRACES", 1, 0);
  EXPECT_EQ(ds.Fields(0).AsString(), blob);
  EXPECT_EQ(ds.Fields(1).AsInteger(), 7);
  EXPECT_FALSE(db->ExecProc("NOSUCHPROC", params));
  EXPECT_THAT(db->LastError, HasSubstr("unknown procedure"));
}

TEST_F(TPgTest, EveryWindows1251ByteRoundTripsAndAForeignCharacterReadsAsQuestionMark) {
  std::string all;
  // Starts at 1 because NUL has a mapping of its own, tested below. The counter is an int so that
  // it can reach 256 and end the loop.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  ASSERT_TRUE(InsertUidl(all)) << db->LastError;
  EXPECT_EQ(Raw("select EML_UIDL from EMAILS"), hostdb::ToDbText(all));
  // Sent as raw UTF-8 past the manager's conversion. The three bytes between a and z are one
  // character without a Windows-1251 counterpart, hence a single question mark.
  RawExec("insert into EMAILS (EML_UIDL, EML_SUBJECT) values ('foreign', 'a\xE6\xBC\xA2z')");
  TDataSet& ds =
      db->OpenQuery("q", "select EML_UIDL, EML_SUBJECT from EMAILS order by EML_ID", 1, 0);
  ASSERT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.Fields(0).AsString(), all);
  ds.Next();
  EXPECT_EQ(ds.Fields(1).AsString(), "a?z");
}

TEST_F(TPgTest, ATextWithNulsRoundTripsAsU0080) {
  const std::string text("a\0b\0\0\xEA", 6);
  ASSERT_TRUE(InsertUidl(text)) << db->LastError;
  // PostgreSQL text cannot hold a NUL, so each is stored as U+0080, which no Windows-1251 byte
  // needs: byte 0x80 itself maps to U+0402. The literal is split because a "b" right after \x80
  // would be read as another hex digit.
  EXPECT_EQ(Raw("select EML_UIDL from EMAILS"),
            "a\xC2\x80"
            "b\xC2\x80\xC2\x80\xD0\xBA");
  TDataSet& ds = db->OpenQuery("q", "select EML_UIDL from EMAILS", 1, 0);
  EXPECT_EQ(ds.Fields(0).AsString(), text);
  // A NUL in the statement itself is refused, not converted: libpq takes a C string and would run
  // only the "select 1" before it.
  EXPECT_FALSE(db->ExecSQL("t", std::string("select 1 \0 x", 12)));
  EXPECT_EQ(db->LastError, "ExecSQL \"t\": the statement text holds a NUL character");
}

TEST_F(TPgTest, APlaceholderWithoutAValueFails) {
  // Unlike an unassigned procedure parameter, a placeholder without a value is an error, and it is
  // named in the text.
  EXPECT_FALSE(db->ExecSQL("t", "insert into EMAILS (EML_UIDL) values (:u)"));
  EXPECT_EQ(db->LastError, "ExecSQL \"t\": no value for the placeholder :u");
}

TEST_F(TPgTest, CommitOfAFailedTransactionThrowsAndKeepsNothing) {
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("u1"));
  EXPECT_FALSE(db->ExecSQL("t", "insert into NO_SUCH_TABLE values (1)"));
  EXPECT_THAT(db->LastError, HasSubstr("ExecSQL \"t\": relation \"no_such_table\""));
  // The server answers COMMIT of a failed transaction with a rollback and no error, so the manager
  // has to turn that into an exception or the host would believe u1 was saved.
  EXPECT_THROW(db->Commit(true), std::runtime_error);
  EXPECT_THAT(db->LastError, StartsWith("Commit: the transaction was rolled back"));
  db->Rollback(true);
  EXPECT_EQ(Count(), 0);
  // Proves that the failed commit left the connection usable and outside any transaction.
  ASSERT_TRUE(InsertUidl("u2")) << db->LastError;
}

TEST_F(TPgTest, RollbackAndCommitOutsideATransactionDoNothing) {
  db->Rollback(true);
  db->Commit(true);
  ASSERT_TRUE(InsertUidl("u1"));
  // The insert outside a transaction was committed at once, so this rollback has nothing to undo.
  db->Rollback(true);
  EXPECT_EQ(Count(), 1);
}

TEST_F(TPgTest, ANestedTransactionIsASavepointTheOuterOneSurvives) {
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("outer"));
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("inner"));
  EXPECT_FALSE(InsertUidl("outer"));  // fails inside the savepoint only
  // Undoes "inner" and clears the error of the refused duplicate, while "outer" stays pending.
  db->Rollback(true);
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("kept"));
  db->Commit(true);
  // Counts from another session: the manager's own connection would already see "outer" and
  // "kept".
  EXPECT_EQ(Count(), 0) << "nothing is visible before the outer commit";
  db->Commit(true);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Count(" where EML_UIDL = 'inner'"), 0);
}

// After a failed statement of the host's transaction the server refuses the
// library's nested start; the Rollback or Commit sent after it ends nothing.
// A host that keeps a savepoint of its own goes back to it and commits its
// work; one that does not hears from its Commit that nothing was committed.
TEST_F(TPgTest, AFailedNestedStartLeavesTheHostsTransactionToTheHost) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "Commit after the failed start" : "Rollback after the failed start");
    // Each round needs its own UIDL, since the first round's row stays and the unique key would
    // refuse it again.
    const std::string uidl = commit ? "after commit" : "after rollback";
    ASSERT_TRUE(db->StartTransaction());
    ASSERT_TRUE(InsertUidl(uidl));
    // Sent as plain SQL, so the savepoint belongs to the host and is not a nesting level opened by
    // `StartTransaction`.
    ASSERT_TRUE(db->ExecSQL("t", "savepoint host")) << db->LastError;
    EXPECT_FALSE(db->ExecSQL("t", "insert into NO_SUCH_TABLE values (1)"));
    EXPECT_FALSE(db->StartTransaction());
    EXPECT_THAT(db->LastError, StartsWith("StartTransaction: "));
    if (commit) {
      // Pairs with the refused start, so it must neither throw nor end the outer transaction,
      // though the server holds that transaction as failed.
      db->Commit(true);
    } else {
      db->Rollback(true);
    }
    ASSERT_TRUE(db->ExecSQL("t", "rollback to savepoint host")) << db->LastError;
    EXPECT_EQ(Count(" where EML_UIDL = '" + uidl + "'"), 0) << "nothing committed yet";
    db->Commit(true);
    EXPECT_EQ(Count(" where EML_UIDL = '" + uidl + "'"), 1);
  }

  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("lost"));
  EXPECT_FALSE(db->ExecSQL("t", "insert into NO_SUCH_TABLE values (1)"));
  EXPECT_FALSE(db->StartTransaction());
  db->Rollback(true);
  // Throws only because the rollback above left the outer transaction open. Had it ended that one,
  // this commit would be outside any transaction and pass silently.
  EXPECT_THROW(db->Commit(true), std::runtime_error);
  EXPECT_THAT(db->LastError, StartsWith("Commit: the transaction was rolled back"));
  EXPECT_EQ(Count(" where EML_UIDL = 'lost'"), 0);
  ASSERT_TRUE(InsertUidl("next")) << db->LastError;
}

TEST_F(TPgTest, AFailureAfterAPendingBeginIsReportedByTheStatementThatFailed) {
  ASSERT_TRUE(db->StartTransaction());
  EXPECT_FALSE(db->ExecSQL("wq", "update NO_SUCH_TABLE set x = 1"));
  // The error must carry the name of the failing statement, not that of `StartTransaction`, which
  // had already reported success.
  EXPECT_THAT(db->LastError, StartsWith("ExecSQL \"wq\": "));
  db->Rollback(true);
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("u1")) << db->LastError;
  db->Commit(true);
  EXPECT_EQ(Count(), 1);
}

// A server restart or an administrator ending the session: the call that
// meets it fails with the reason, and the next one outside a transaction
// connects again, its statements prepared anew.
TEST_F(TPgTest, ALostConnectionFailsOneCallAndTheNextConnectsAgain) {
  ASSERT_TRUE(InsertUidl("u1"));
  const std::string pid = std::to_string(PQbackendPID(db->Handle()));
  Raw("select pg_terminate_backend(" + pid + ")::text");
  // The lost call is not repeated behind the host's back; u2 stays out of the table.
  EXPECT_FALSE(InsertUidl("u2"));
  EXPECT_THAT(db->LastError, StartsWith("ExecSQLWithParams \"t\": "));
  ASSERT_TRUE(InsertUidl("u3")) << db->LastError;
  // Lost inside the host's transaction and the library's nested one: neither
  // may look committed, and nothing runs outside them meanwhile.
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("u4"));
  ASSERT_TRUE(db->StartTransaction());
  // The process id is read again because the reconnect gave the manager a new server process.
  Raw("select pg_terminate_backend(" + std::to_string(PQbackendPID(db->Handle())) + ")::text");
  EXPECT_FALSE(InsertUidl("u5"));
  // Fails a second time although a reconnect is possible: on a new connection u5 would be
  // committed alone, outside the transaction the host thinks it is in.
  EXPECT_FALSE(InsertUidl("u5"));
  EXPECT_THAT(db->LastError, HasSubstr("lost during the transaction"));
  db->Rollback(true);
  // The rollback closed only the nested level, so the outer commit still has to report the loss.
  EXPECT_THROW(db->Commit(true), std::runtime_error);
  EXPECT_THAT(db->LastError, HasSubstr("not committed"));
  ASSERT_TRUE(InsertUidl("u6")) << db->LastError;
  // u1, u3 and u6 remain; u4 went with its transaction.
  EXPECT_EQ(Count(), 3);
}

// The connection lost inside a CALL, the first one that prepared it or a
// later one: the next call of the procedure connects again and prepares it
// anew, as the next statement does.
TEST_F(TPgTest, AConnectionLostInsideACallFailsThatCallAlone) {
  // With 1 the procedure ends its own session before the insert; other values just leave a row
  // that shows the call ran.
  RawExec(
      "create procedure lose_connection(lose integer) language plpgsql as $$ begin"
      " if lose = 1 then perform pg_terminate_backend(pg_backend_pid()); end if;"
      " insert into MAIL_TRACES (tr_type) values (lose); end $$");
  for (const bool preparedBefore : {false, true}) {
    SCOPED_TRACE(preparedBefore ? "prepared by an earlier call" : "lost in the first call");
    // A new manager for each round, so that nothing is prepared yet when the first round loses its
    // connection.
    TPostgresDatabase fresh(uri);
    TParams& params = fresh.ProcParams("lose_connection");
    if (preparedBefore) {
      params.ParamByName("lose").SetInteger(0);
      ASSERT_TRUE(fresh.ExecProc("lose_connection", params)) << fresh.LastError;
    }
    params.ParamByName("lose").SetInteger(1);
    EXPECT_FALSE(fresh.ExecProc("lose_connection", params));
    EXPECT_THAT(fresh.LastError, StartsWith("ExecProc \"lose_connection\": "));
    params.ParamByName("lose").SetInteger(2);
    EXPECT_TRUE(fresh.ExecProc("lose_connection", params)) << fresh.LastError;
    EXPECT_TRUE(InsertUidl(preparedBefore ? "after a later call" : "after the first call"));
  }
  // The first round leaves 2, the second 0 and then 2. The calls with 1 leave no row.
  EXPECT_EQ(Raw("select string_agg(tr_type::text, ',' order by TR_ID) from MAIL_TRACES"), "2,0,2");
}

// Returns the value in force in the session, as the server prints it. The name is joined into the
// text because SHOW takes no parameters, and each call reuses the dataset "t", so the string is
// returned by value.
std::string Setting(TPostgresDatabase& db, const std::string& name) {
  return db.OpenQuery("t", "show " + name, 1, 0).Fields(0).AsString();
}

// Returns the value libpq used for a connection keyword, or an empty string if it has none. The
// array ends at a null keyword, and the value is copied before the array is freed.
std::string ConnectionOption(PGconn* conn, const std::string& keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(conn);
  for (const PQconninfoOption* option = options; option->keyword; ++option)
    if (keyword == option->keyword && option->val) value = option->val;
  PQconninfoFree(options);
  return value;
}

// No wait of the manager's is without bound; a URI, or PGOPTIONS, that says
// otherwise is obeyed, the rest of its options kept.
TEST_F(TPgTest, TheWaitBoundsHoldUnlessTheUriSetsItsOwn) {
  EXPECT_EQ(Setting(*db, "lock_timeout"), "5s");
  EXPECT_EQ(Setting(*db, "statement_timeout"), "30s");
  // With these values a silent peer is given up after about 5 + 3 * 2 = 11 seconds of idle
  // connection; `tcp_user_timeout` is in milliseconds and bounds unacknowledged data to 10
  // seconds.
  for (const auto& [keyword, value] : {std::pair{"keepalives", "1"},
                                       {"keepalives_idle", "5"},
                                       {"keepalives_interval", "2"},
                                       {"keepalives_count", "3"},
                                       {"tcp_user_timeout", "10000"}})
    EXPECT_EQ(ConnectionOption(db->Handle(), keyword), value) << keyword;

  // The fixture's URI ends in its options (the schema's search path).
  TPostgresDatabase own(uri +
                        "%20-c%20lock_timeout%3D1500&tcp_user_timeout=2500&keepalives_idle=7");
  // The appended text decodes to " -c lock_timeout=1500" and so extends the options already in the
  // URI. The server prints the largest whole unit, hence 1500ms here but 5s for the default.
  EXPECT_EQ(Setting(own, "lock_timeout"), "1500ms");
  EXPECT_EQ(Setting(own, "statement_timeout"), "30s");
  EXPECT_EQ(ConnectionOption(own.Handle(), "tcp_user_timeout"), "2500");
  EXPECT_EQ(ConnectionOption(own.Handle(), "keepalives_idle"), "7");
  // Finds EMAILS only if the search path from the same options survived.
  EXPECT_NO_THROW(own.OpenQuery("t", "select count(*) from EMAILS", 1, 0)) << own.LastError;

  // Must be set before the manager connects. The cluster's plain URI is used below because libpq
  // reads PGOPTIONS only when the connection string has no options of its own.
  TScopedEnv options("PGOPTIONS", "-c statement_timeout=2500");
  TPostgresDatabase fromEnvironment(TPostgresCluster::Shared().Uri());
  EXPECT_EQ(Setting(fromEnvironment, "statement_timeout"), "2500ms");
  EXPECT_EQ(Setting(fromEnvironment, "lock_timeout"), "5s");
}

// A lock another session holds (an administrator's open transaction), or a
// statement the server does not finish: the wait ends at its bound, and the
// text says what was waited for.
TEST_F(TPgTest, AWaitPastItsBoundSaysWhatItWaitedFor) {
  // The lock bound of 200 ms is below the statement bound of 400 ms, so a blocked insert meets the
  // lock timeout first and gets the lock message.
  TPostgresDatabase quick(uri + "%20-c%20lock_timeout%3D200%20-c%20statement_timeout%3D400");
  PGconn* holder = PQconnectdb(uri.c_str());
  // Exclusive mode conflicts with the lock an insert takes. It lasts until the holder's
  // transaction ends.
  PGresult* locked = PQexec(holder, "begin; lock table EMAILS in exclusive mode");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  const std::string sql = "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (:u, 1)";
  auto params = quick.SQLParams(sql);
  params->ParamByName("u").SetString("u1");
  ASSERT_TRUE(quick.StartTransaction());
  EXPECT_FALSE(quick.ExecSQLWithParams("wqInsMail", sql, *params));
  EXPECT_THAT(quick.LastError, StartsWith("ExecSQLWithParams \"wqInsMail\": gave up waiting for a "
                                          "lock that another session holds: "));
  quick.Rollback(true);
  EXPECT_THROW(quick.OpenQuery("t", "select pg_sleep(5)", 1, 0), std::runtime_error);
  EXPECT_THAT(quick.LastError,
              HasSubstr("gave up waiting for the server to finish the statement: "));

  PQclear(PQexec(holder, "rollback"));
  PQfinish(holder);
  EXPECT_EQ(Count(), 0);
  // The same statement and parameters work once the lock is gone, so the timeouts did no lasting
  // harm.
  ASSERT_TRUE(quick.ExecSQLWithParams("wqInsMail", sql, *params)) << quick.LastError;
}

TEST_F(TPgTest, DatasetsLiveUntilTheirNameIsUsedAgain) {
  ASSERT_TRUE(InsertUidl("u1"));
  ASSERT_TRUE(InsertUidl("u2"));
  TDataSet& a = db->OpenQuery("a", "select EML_UIDL from EMAILS order by EML_UIDL", 1, 0);
  TDataSet& b = db->OpenQuery("b", "select count(*) as n from EMAILS", 1, 0);
  a.Next();
  EXPECT_EQ(a.Fields(0).AsString(), "u2");
  EXPECT_EQ(b.FieldByName("N").AsInteger(), 2);
  EXPECT_THROW(db->OpenQuery("a", "select nonsense from EMAILS", 1, 0), std::runtime_error);
  EXPECT_THAT(db->LastError, StartsWith("OpenQuery \"a\": "));
  // The failed query under the same name kept both the rows and the position on the second one.
  EXPECT_EQ(a.Fields(0).AsString(), "u2") << "a failure leaves the previous result";
  TDataSet& again = db->OpenQuery("a", "select EML_UIDL from EMAILS where EML_UIDL = 'u1'", 1, 0);
  // The object is refilled, not replaced: references stay valid, but what they show changes with
  // the next successful query of that name.
  EXPECT_EQ(&again, &a);
  EXPECT_EQ(a.RecordCount(), 1);
}

TEST_F(TPgTest, StatementsArePreparedOncePerNameAndTextAndEvictedOnesFreed) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(InsertUidl("u" + std::to_string(i)));
  TDataSet& ds = db->OpenQuery("p", "select count(*) from pg_prepared_statements", 1, 0);
  // Copied as an int because `ds` is refilled by the later query "p". The view lists only this
  // session's statements, and three equal inserts count as one.
  const int afterRepeats = ds.Fields(0).AsInteger();
  EXPECT_EQ(afterRepeats, 2);  // the insert and this query
  // The id is part of the text, so one name gives 100 different statements. Without eviction the
  // count would reach 102; whether an id exists does not matter, as an update of no rows succeeds.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(
        db->ExecSQL("wq", "update EMAILS set EML_SEEN = 1 where EML_ID = " + std::to_string(i)));
  db->OpenQuery("p", "select count(*) from pg_prepared_statements", 1, 0);
  EXPECT_LE(ds.Fields(0).AsInteger(), 65);
}

}  // namespace
}  // namespace kelvor::test
