// The PostgreSQL manager's rows one at a time: the rows of OpenQuery, and a
// stream that ends early or fails leaves the manager, its transaction and
// its queued transactions as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "PgFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Line(TDataSet& row) {
  std::string line = std::to_string(row.RecordCount()) + ":";
  for (int i = 0; i < row.FieldCount(); ++i)
    line += row.Fields(i).FieldName() + "=" +
            (row.Fields(i).IsNull() ? "null" : row.Fields(i).AsString()) + ";";
  return line;
}

struct TCollect : THostRowStream::TRowSink {
  std::vector<std::string> rows;
  int throwAt = -1;
  void Row(TDataSet& row) override {
    if (static_cast<int>(rows.size()) == throwAt) throw std::logic_error("sink gave up");
    rows.push_back(Line(row));
  }
};

std::vector<std::string> Whole(TDataSet& ds) {
  std::vector<std::string> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) rows.push_back("1:" + Line(ds).substr(2));
  return rows;
}

using TPgRowStreamTest = TPgTest;

// Every type of cell the manager reads, Windows-1251 text and NUL bytes
// stored as the manager stores them (U+0080 in text, raw in bytea).
TEST_F(TPgRowStreamTest, RowsOneAtATimeAreTheRowsOfOpenQuery) {
  ASSERT_EQ(dynamic_cast<THostRowStream*>(static_cast<THostDatabase*>(db.get())), db.get());
  RawExec(
      "create table CELLS (n integer, i2 smallint, i8 bigint, b boolean, f4 real, "
      "f8 double precision, d numeric, t text, by bytea, ts timestamp)");
  const std::string insert =
      "insert into CELLS values (:n, :i2, :i8, :b, :f4, :f8, :d, :t, :by, :ts)";
  struct TRow {
    const char* n;
    const char* i2;
    const char* i8;
    const char* b;
    const char* f4;
    const char* f8;
    const char* d;
    std::string t;
    std::string by;
    const char* ts;
  };
  const std::vector<TRow> rows = {
      {"1", "-7", "9000000000", "true", "2.5", "-0.125", "12.50", W1251("Писмо до ИВАН"),
       std::string("\x00\xFF\x80z", 4), "2026-03-01 10:00:00"},
      {"2", "0", "-1", "false", "0", "1e300", "0", std::string("a\0\xEA\0", 4), "",
       "1899-12-30 00:00:00"},
  };
  for (const TRow& r : rows) {
    auto params = db->SQLParams(insert);
    params->ParamByName("n").SetString(r.n);
    params->ParamByName("i2").SetString(r.i2);
    params->ParamByName("i8").SetString(r.i8);
    params->ParamByName("b").SetString(r.b);
    params->ParamByName("f4").SetString(r.f4);
    params->ParamByName("f8").SetString(r.f8);
    params->ParamByName("d").SetString(r.d);
    params->ParamByName("t").SetString(r.t);
    params->ParamByName("by").SetBlobText(r.by);
    params->ParamByName("ts").SetString(r.ts);
    ASSERT_TRUE(db->ExecSQLWithParams("add", insert, *params)) << db->LastError;
  }
  ASSERT_TRUE(db->ExecSQL("add", "insert into CELLS (n) values (3)"));
  const std::string query = "select *, n::oid as o from CELLS order by n";

  TCollect sink;
  db->StreamQuery("s", query, sink);
  EXPECT_EQ(sink.rows, Whole(db->OpenQuery("w", query, 1, 0)));
  ASSERT_EQ(sink.rows.size(), 3u);
  EXPECT_THAT(sink.rows[0], HasSubstr("t=" + rows[0].t + ";by=" + rows[0].by + ";"));
  EXPECT_THAT(sink.rows[1], HasSubstr("t=" + rows[1].t + ";"));
  EXPECT_THAT(sink.rows[2], HasSubstr("t=null;"));

  // A second run of the same name and text, and a result without rows.
  TCollect again, none;
  db->StreamQuery("s", query, again);
  EXPECT_EQ(again.rows, sink.rows);
  db->StreamQuery("s", "select n from CELLS where n < 0", none);
  EXPECT_TRUE(none.rows.empty());
}

// The server counts how far it got through a long result in a sequence,
// which no rollback takes back.
const std::string kLong =
    "select nextval('ROWS_MADE') as n, repeat('x', 100) as pad from generate_series(1, 5000000)";

std::string NextRow(TPostgresDatabase& db) {
  return db.OpenQuery("next", "select count(*) from EMAILS", 1, 0).Fields(0).AsString();
}

// A sink that gives up ends the stream with its own exception. Outside a
// transaction the server is stopped rather than made to send millions of
// rows to be dropped; the manager is ready for the next call at once.
TEST_F(TPgRowStreamTest, ASinkThatGivesUpEndsTheStreamAndTheServerStops) {
  RawExec("create sequence ROWS_MADE");
  ASSERT_TRUE(InsertUidl("u1"));
  db->LastError.clear();
  TCollect sink;
  sink.throwAt = 3;
  EXPECT_THROW(db->StreamQuery("s", kLong, sink), std::logic_error);
  EXPECT_EQ(sink.rows.size(), 3u);
  EXPECT_EQ(db->LastError, "");
  EXPECT_LT(std::stoll(*Raw("select last_value from ROWS_MADE")), 5000000);
  EXPECT_EQ(NextRow(*db), "1");
  ASSERT_TRUE(InsertUidl("u2")) << db->LastError;
  // The same statement streams again, from its first row.
  TCollect whole;
  db->StreamQuery("s", "select EML_UIDL from EMAILS order by EML_UIDL", whole);
  EXPECT_EQ(whole.rows, (std::vector<std::string>{"1:eml_uidl=u1;", "1:eml_uidl=u2;"}));
}

// Inside the host's transaction a cancel would abort it: the rest of the
// result is read and dropped, and the transaction commits what it holds.
TEST_F(TPgRowStreamTest, ASinkThatGivesUpInsideATransactionLeavesItToCommit) {
  RawExec("create sequence ROWS_MADE");
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("in the transaction"));
  TCollect sink;
  sink.throwAt = 1;
  EXPECT_THROW(db->StreamQuery(
                   "s", "select nextval('ROWS_MADE') as n from generate_series(1, 300000)", sink),
               std::logic_error);
  EXPECT_EQ(*Raw("select last_value from ROWS_MADE"), "300000");
  ASSERT_TRUE(InsertUidl("after the stream")) << db->LastError;
  EXPECT_NO_THROW(db->Commit(true)) << db->LastError;
  EXPECT_EQ(Count(), 2);
}

struct TFailureCase {
  const char* name;
  const char* sql;
  size_t rowsBefore;    // handed over before the failure
  const char* message;  // in LastError, after the context
};

class TPgRowStreamFailure : public TPgTest, public ::testing::WithParamInterface<TFailureCase> {};

// A statement the server refuses, or one that fails half-way through its
// rows: the stream throws with LastError, and the manager goes on, also
// after a failure inside a transaction that the caller rolls back.
TEST_P(TPgRowStreamFailure, AFailingStatementEndsTheStreamWithTheServersError) {
  const TFailureCase& c = GetParam();
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
    if (inTransaction) {
      ASSERT_TRUE(db->StartTransaction());
      ASSERT_TRUE(InsertUidl("rolled back")) << db->LastError;
    }
    TCollect sink;
    try {
      db->StreamQuery("s", c.sql, sink);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(db->LastError, e.what());
      EXPECT_THAT(db->LastError, StartsWith("StreamQuery \"s\": "));
      EXPECT_THAT(db->LastError, HasSubstr(c.message));
    }
    EXPECT_EQ(sink.rows.size(), c.rowsBefore);
    if (inTransaction) db->Rollback(true);
    ASSERT_TRUE(InsertUidl(inTransaction ? "u2" : "u1")) << db->LastError;
  }
  EXPECT_EQ(Count(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TPgRowStreamFailure,
    ::testing::Values(TFailureCase{"UnknownTable", "select * from NO_SUCH_TABLE", 0,
                                   "no_such_table"},
                      TFailureCase{"HalfWayThroughTheRows",
                                   "select 10 / (5 - g) as q from generate_series(1, 10) g", 4,
                                   "division by zero"},
                      TFailureCase{"EmptyText", " ", 0, "the statement text is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// Transactions queued before a stream keep their outcomes to be collected,
// and a lost connection fails one stream and the next connects again.
TEST_F(TPgRowStreamTest, QueuedTransactionsAndALostConnectionAreHandledAsForOpenQuery) {
  const std::string insert = "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (:u, 1)";
  for (const char* uidl : {"q1", "q2", "q1"}) {
    auto params = db->SQLParams(insert);
    params->ParamByName("u").SetString(uidl);
    ASSERT_TRUE(db->QueueTransaction("wqInsMail", insert, *params)) << db->LastError;
  }
  TCollect stored;
  db->StreamQuery("s", "select EML_UIDL from EMAILS order by EML_UIDL", stored);
  EXPECT_EQ(stored.rows, (std::vector<std::string>{"1:eml_uidl=q1;", "1:eml_uidl=q2;"}));
  EXPECT_EQ(db->CollectTransaction(), THostPipeline::TOutcome::Committed);
  EXPECT_EQ(db->CollectTransaction(), THostPipeline::TOutcome::Committed);
  EXPECT_EQ(db->CollectTransaction(), THostPipeline::TOutcome::DuplicateKey);

  Raw("select pg_terminate_backend(" + std::to_string(PQbackendPID(db->Handle())) + ")::text");
  TCollect lost;
  EXPECT_THROW(db->StreamQuery("s", "select EML_UIDL from EMAILS", lost), std::runtime_error);
  EXPECT_THAT(db->LastError, StartsWith("StreamQuery \"s\": "));
  TCollect again;
  db->StreamQuery("s", "select EML_UIDL from EMAILS order by EML_UIDL", again);
  EXPECT_EQ(again.rows, stored.rows);
}

}  // namespace
}  // namespace kelvor::test
