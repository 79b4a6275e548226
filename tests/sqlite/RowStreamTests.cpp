// The SQLite manager's rows one at a time, and the mail list read in pages
// over them, without the window.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MailStore.h"
#include "PagedMailList.h"
#include "SqliteTestSupport.h"

namespace kelvor::test {
namespace {

struct TCollect : THostRowStream::TRowSink {
  std::vector<std::string> rows;
  int throwAt = -1;
  void Row(TDataSet& row) override {
    if (static_cast<int>(rows.size()) == throwAt) throw std::logic_error("sink gave up");
    std::string line = std::to_string(row.RecordCount()) + ":";
    for (int i = 0; i < row.FieldCount(); ++i)
      line += row.Fields(i).FieldName() + "=" +
              (row.Fields(i).IsNull() ? "null" : row.Fields(i).AsString()) + ";";
    rows.push_back(line);
  }
};

std::vector<std::string> Whole(TDataSet& ds) {
  std::vector<std::string> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::string line = "1:";
    for (int i = 0; i < ds.FieldCount(); ++i)
      line += ds.Fields(i).FieldName() + "=" +
              (ds.Fields(i).IsNull() ? "null" : ds.Fields(i).AsString()) + ";";
    rows.push_back(line);
  }
  return rows;
}

// Every type of cell, Windows-1251 text and embedded NUL bytes included.
// (The manager takes its statements in Windows-1251 too.)
const std::string kCells = W1251(
    "select 1 as n, 'a' as t, null as z, 2.5 as f, x'00ff' as b union all "
    "select 2, 'Писмо', 'x', -1.0, x'' union all select 3, '', null, 0.0, null order by 1");

TEST_F(TSqliteTest, RowsOneAtATimeAreTheRowsOfTheWholeResult) {
  TCollect sink;
  db.StreamQuery("s", kCells, sink);
  EXPECT_EQ(sink.rows, Whole(db.OpenQuery("w", kCells, 1, 0)));
  ASSERT_EQ(sink.rows.size(), 3u);
  EXPECT_NE(sink.rows[1].find(W1251("Писмо")), std::string::npos);
  TCollect none;
  db.StreamQuery("s", "select 1 as n where 0", none);
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(TSqliteTest, AStreamEndsWithTheSinksExceptionOrTheDatabasesError) {
  TCollect sink;
  sink.throwAt = 1;
  EXPECT_THROW(db.StreamQuery("s", kCells, sink), std::logic_error);
  // The statement is ready for the next run, from its first row.
  sink.throwAt = -1;
  sink.rows.clear();
  db.StreamQuery("s", kCells, sink);
  EXPECT_EQ(sink.rows.size(), 3u);
  TCollect bad;
  try {
    db.StreamQuery("s", "select * from NO_SUCH_TABLE", bad);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(db.LastError, e.what());
    EXPECT_NE(db.LastError.find("NO_SUCH_TABLE"), std::string::npos);
  }
  // The manager goes on.
  EXPECT_EQ(db.OpenQuery("w", "select 7", 1, 0).Fields(0).AsInteger(), 7);
}

// The list of 700 mails, three pages and a part, read in pages and walked
// like a whole dataset: the rows and their order are those of the query.
TEST_F(TSqliteTest, AListReadInPagesWalksAsTheWholeListDoes) {
  ASSERT_TRUE(db.StartTransaction());
  for (int i = 0; i < 700; ++i)
    ASSERT_TRUE(db.ExecSQL("add",
                           "insert into EMAILS (EML_UIDL, EML_SUBJECT, EML_DATE, EML_SEEN) "
                           "values ('u" +
                               std::to_string(i) + "', 's" + std::to_string(i) +
                               "', '2026-01-01 00:00:" + std::to_string(1000 + i) + "', " +
                               std::to_string(i % 2) + ")"));
  db.Commit(true);
  const std::string keys = "select %c from EMAILS e order by e.EML_DATE desc";
  const std::string page = "select e.* from EMAILS e where e.EML_ID in (%s)";
  TPagedMailList list(db, db);
  list.Open(keys, "e.EML_ID, e.EML_UIDL, e.EML_SEEN", page);
  TDataSet& whole = db.OpenQuery("w", "select e.* from EMAILS e order by e.EML_DATE desc", 1, 0);
  ASSERT_EQ(list.FieldCount(), whole.FieldCount());
  EXPECT_EQ(Whole(list), Whole(whole));
  // Backwards, as a scroll to the top reads.
  for (int rec = 700; rec >= 1; rec -= 37) {
    list.SetRecNo(rec);
    whole.SetRecNo(rec);
    EXPECT_EQ(list.FieldByName("eml_uidl").AsString(), whole.FieldByName("EML_UIDL").AsString());
  }
  // A scan reads the fields asked for; the others are null.
  int seen = 0, nulls = 0;
  list.Scan({"EML_SEEN"}, [&](int record) {
    seen += list.FieldByName("EML_SEEN").AsInteger();
    nulls += list.FieldByName("EML_UIDL").IsNull();
    EXPECT_EQ(list.RecNo(), record + 1);
  });
  EXPECT_EQ(seen, 350);
  EXPECT_EQ(nulls, 700);
  EXPECT_THROW(list.FieldByName("NO_SUCH_FIELD"), std::runtime_error);
}

// The pass that makes the list's rows adds up the listed mails' figures, and
// they are those the database gives beside the poll's figures, which are
// ListSums's own: over every mail of the accounts, hidden and filtered too.
struct TSumsCase {
  const char* name;
  const char* mails;  // the rows' values: account, seen, document, deleted
  bool unreadOnly, unregisteredOnly;
  int listed;
};

class TListSumsTest : public TSqliteTest, public ::testing::WithParamInterface<TSumsCase> {};

TEST_P(TListSumsTest, ThePassThatListsTheMailsGivesTheirFiguresAsTheDatabaseDoes) {
  const TSumsCase& c = GetParam();
  if (*c.mails)
    ASSERT_TRUE(
        db.ExecSQL("add",
                   "insert into EMAILS (EML_UIDL, EML_DATE, EML_ACCOUNTID, EML_SEEN, "
                   "EML_DOCINSERTED, EML_DELETED) select hex(randomblob(8)), '2026-01-0' || a, a, "
                   "b, c, d from (" +
                       std::string(c.mails) + ")"))
        << db.LastError;
  TMailStore store(db);
  TDataSet& list = store.OpenMailList("1,2", c.unreadOnly, c.unregisteredOnly);
  EXPECT_EQ(list.RecordCount(), c.listed);
  auto& paged = dynamic_cast<TPagedMailList&>(list);
  const std::optional<std::string> sums = paged.TakeSums();
  ASSERT_TRUE(sums.has_value());
  const auto [signature, listed] = store.ListSumsAndListed("1,2", paged.ListedSql());
  EXPECT_EQ(*sums, listed);
  EXPECT_EQ(signature, store.ListSums("1,2"));
  // Once: a later pass is not the one the rows came from.
  EXPECT_FALSE(dynamic_cast<TPagedMailList&>(list).TakeSums().has_value());
}

// Account 3 is not listed; -1 is a refusal, 9 a document.
constexpr const char* kMixed =
    "select 1 a, 0 b, 0 c, 0 d union all select 1, 1, 9, 0 union all select 2, 1, -1, 1 "
    "union all select 2, 0, 0, 1 union all select 3, 1, 7, 0 union all select 1, 0, 9, 1";

INSTANTIATE_TEST_SUITE_P(
    Lists, TListSumsTest,
    ::testing::Values(
        TSumsCase{"NoMail", "", false, false, 0},
        TSumsCase{"OnlyAnotherUsersMail", "select 3 a, 1 b, 5 c, 0 d", false, false, 0},
        TSumsCase{"Mixed", kMixed, false, false, 2},
        TSumsCase{"UnreadOnly", kMixed, true, false, 1},
        TSumsCase{"UnregisteredOnly", kMixed, false, true, 1},
        TSumsCase{"BothFilters", kMixed, true, true, 1},
        TSumsCase{"AllHidden", "select 1 a, 1 b, 4 c, 1 d union all select 2, 0, 0, 1", false,
                  false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that is no whole number adds up differently in the database: the
// list opens as ever and gives no figures, so that the poll reads its own.
TEST_F(TSqliteTest, AListWithAValueThatIsNoWholeNumberGivesNoFigures) {
  ASSERT_TRUE(db.ExecSQL("add",
                         "insert into EMAILS (EML_UIDL, EML_DATE, EML_ACCOUNTID, EML_DOCINSERTED) "
                         "values ('u1', '2026-01-01', 1, 1.5), ('u2', '2026-01-02', 1, 0)"));
  TMailStore store(db);
  TDataSet& list = store.OpenMailList("1", false, false);
  EXPECT_EQ(list.RecordCount(), 2);
  EXPECT_FALSE(dynamic_cast<TPagedMailList&>(list).TakeSums().has_value());
}

}  // namespace
}  // namespace kelvor::test
