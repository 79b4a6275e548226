// The manager's operations: datasets, parameters, text and dates at the
// database edge, transactions, the trace procedure and failures.
#include <cmath>
#include <limits>

#include "SqliteTestSupport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- datasets ---------------------------------------------------------------

TEST_F(TSqliteTest, DatasetNavigation) {
  // Record numbers start at 1, and a freshly opened dataset stands on its first row.
  TDataSet& three = db.OpenQuery("n", "select 1 as v union all select 2 union all select 3", 1, 0);
  EXPECT_FALSE(three.IsEmpty());
  EXPECT_EQ(three.RecordCount(), 3);
  EXPECT_EQ(three.RecNo(), 1);
  three.Next();
  three.Next();
  EXPECT_FALSE(three.Eof());
  // The end is a flag of its own, not a fourth position: this step sets Eof but leaves the record
  // number at 3.
  three.Next();
  EXPECT_TRUE(three.Eof()) << "after moving past the last row";
  EXPECT_EQ(three.RecNo(), 3);
  EXPECT_EQ(three.Fields(0).AsInteger(), 3) << "stays on the last row";
  // SetRecNo limits its argument to the rows there are: 0 and -5 land on 1, 99 lands on 3. It also
  // clears the Eof left by the steps above. The first pair gives the list its type, so the others
  // can be bare braces.
  for (auto [to, landed] : {std::pair{2, 2}, {0, 1}, {-5, 1}, {99, 3}}) {
    three.SetRecNo(to);
    EXPECT_EQ(three.RecNo(), landed) << to;
    EXPECT_EQ(three.Fields(0).AsInteger(), landed) << to;
    EXPECT_FALSE(three.Eof()) << to;
  }
  three.First();
  EXPECT_EQ(three.RecNo(), 1);

  // A result without rows still knows its columns. Its record number is 0, moving changes nothing,
  // and its fields read as null, or 0 as an integer, instead of throwing.
  TDataSet& none = db.OpenQuery("e", "select 1 as v where 0", 1, 0);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(none.Eof());
  EXPECT_EQ(none.RecordCount(), 0);
  EXPECT_EQ(none.RecNo(), 0);
  none.SetRecNo(1);
  none.Next();
  EXPECT_EQ(none.RecNo(), 0);
  EXPECT_EQ(none.FieldCount(), 1);
  EXPECT_TRUE(none.FieldByName("v").IsNull());
  EXPECT_EQ(none.FieldByName("v").AsInteger(), 0);
}

TEST_F(TSqliteTest, DatasetsOfANameAreReplacedAndOfOtherNamesKept) {
  TDataSet& a = db.OpenQuery("a", "select 'first' as t", 1, 0);
  TDataSet& b = db.OpenQuery("b", "select 'other' as t, 2 as n", 1, 0);
  // Kept across the next OpenQuery of the same name to show that a field reads through its dataset
  // and holds no copy of the old value.
  TField& aText = a.FieldByName("t");
  TDataSet& again = db.OpenQuery("a", "select 'second' as t union all select 'third'", 1, 0);
  EXPECT_EQ(&again, &a) << "a name keeps its dataset object";
  EXPECT_EQ(aText.AsString(), "second") << "fields handed out read the new result";
  EXPECT_EQ(a.RecordCount(), 2);
  EXPECT_EQ(b.FieldByName("t").AsString(), "other");

  // A failed query leaves the previous result of its name in place.
  EXPECT_THROW(db.OpenQuery("a", "select nonsense from nowhere", 1, 0), std::runtime_error);
  // Two rows are there to move to only because the failed query did not clear the result.
  a.SetRecNo(2);
  EXPECT_EQ(aText.AsString(), "third");

  // A field of a wider earlier result fails clearly instead of reading stray memory.
  TField& bCount = b.FieldByName("n");
  db.OpenQuery("b", "select 1 as only", 1, 0);
  try {
    bCount.AsInteger();
    ADD_FAILURE() << "read a field that is gone";
  } catch (const std::runtime_error& e) {
    // The message names the dataset, and the same text must be left in LastError for callers that
    // look there.
    EXPECT_THAT(e.what(), HasSubstr("\"b\""));
    EXPECT_EQ(db.LastError, e.what());
  }
}

TEST_F(TSqliteTest, FieldNamesIgnoreCaseAndUnknownOnesFail) {
  // The first and third names differ only in case. By name only the first can be reached, so the
  // third has to be read by its index.
  TDataSet& ds = db.OpenQuery("f", "select 1 as EML_ID, 'x' as doc_idtxt, 3 as eml_id", 1, 0);
  EXPECT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(ds.FieldByName("DOC_IDTXT").AsString(), "x");
  EXPECT_EQ(ds.FieldByName("Doc_IdTxt").FieldName(), "doc_idtxt");
  EXPECT_EQ(ds.FieldByName("eml_id").AsInteger(), 1) << "the first of equal names";
  EXPECT_EQ(ds.Fields(2).AsInteger(), 3);
  // The unary plus turns the lambdas into plain function pointers, which gives the list a single
  // type. Index 3 is one past the last of three columns.
  for (auto lookup : {+[](TDataSet& d) { d.FieldByName("EML_NOPE"); },
                      +[](TDataSet& d) { d.Fields(3); }, +[](TDataSet& d) { d.Fields(-1); }}) {
    // Cleared so that a text left by the previous lookup cannot satisfy the comparison below.
    db.LastError.clear();
    try {
      lookup(ds);
      ADD_FAILURE() << "found a field that is not there";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("\"f\""));
      EXPECT_EQ(db.LastError, e.what());
    }
  }
}

TEST_F(TSqliteTest, FieldConversions) {
  // AsInteger takes a value only if the whole of it is a number that fits an int. Spaces around it
  // and a sign are accepted, so ' -17 ' gives -17, while '12abc' and '1.5' throw. 2147483648 is
  // one above the largest int and throws instead of wrapping. A real passes if it is whole: 2.0
  // gives 2, 2.5 throws. The blob x'3132' holds the characters "12" and reads as 12.
  struct TCase {
    const char* expression;
    bool isNull;
    std::string text;
    std::optional<int> integer;  // nullopt: AsInteger throws
  } cases[] = {
      {.expression = "null", .isNull = true, .text = "", .integer = 0},
      {.expression = "42", .isNull = false, .text = "42", .integer = 42},
      {.expression = "-2147483648", .isNull = false, .text = "-2147483648", .integer = INT32_MIN},
      {.expression = "2147483648", .isNull = false, .text = "2147483648", .integer = std::nullopt},
      {.expression = "'17'", .isNull = false, .text = "17", .integer = 17},
      {.expression = "' -17 '", .isNull = false, .text = " -17 ", .integer = -17},
      {.expression = "'+5'", .isNull = false, .text = "+5", .integer = 5},
      {.expression = "''", .isNull = false, .text = "", .integer = std::nullopt},
      {.expression = "'abc'", .isNull = false, .text = "abc", .integer = std::nullopt},
      {.expression = "'12abc'", .isNull = false, .text = "12abc", .integer = std::nullopt},
      {.expression = "'1.5'", .isNull = false, .text = "1.5", .integer = std::nullopt},
      {.expression = "'99999999999999999999'",
       .isNull = false,
       .text = "99999999999999999999",
       .integer = std::nullopt},
      {.expression = "2.0", .isNull = false, .text = "2", .integer = 2},
      {.expression = "2.5", .isNull = false, .text = "2.5", .integer = std::nullopt},
      {.expression = "x'3132'", .isNull = false, .text = "12", .integer = 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // All cases reuse the dataset name "c", so a field is valid for its own pass only.
    TField& field =
        db.OpenQuery("c", std::string("select ") + c.expression + " as v", 1, 0).Fields(0);
    EXPECT_EQ(field.IsNull(), c.isNull);
    EXPECT_EQ(field.AsString(), c.text);
    if (c.integer) {
      EXPECT_EQ(field.AsInteger(), *c.integer);
    } else {
      db.LastError.clear();
      EXPECT_THROW(field.AsInteger(), std::runtime_error);
      // A failed conversion names the column, here the alias v, so the caller can tell which field
      // was at fault.
      EXPECT_THAT(db.LastError, HasSubstr("\"v\""));
    }
  }
}

// ---- parameters ---------------------------------------------------------------

struct TPlaceholderCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits and underscores only.
  const char* name;
  std::string sql;
  // The names expected, one for each distinct name when case is ignored. Left empty for SQL
  // without placeholders.
  std::vector<std::string> params = {};
};

class Placeholders : public TSqliteTest, public ::testing::WithParamInterface<TPlaceholderCase> {};

// The equal count together with a successful lookup of each expected name shows that the
// collection holds these names and no others. The name "hidden" is used in the SQL only at places
// that must not count as placeholders.
TEST_P(Placeholders, OnePerNameOutsideLiteralsAndComments) {
  const auto& c = GetParam();
  auto params = db.SQLParams(c.sql);
  ASSERT_EQ(params->Count(), static_cast<int>(c.params.size()));
  for (const auto& name : c.params) EXPECT_NO_THROW(params->ParamByName(name)) << name;
  EXPECT_THROW(params->ParamByName("hidden"), std::runtime_error);
}

// In 'it''s :hidden' the doubled quote does not end the literal, so the name after it is still
// text. A double colon starts no placeholder. The last case asks for the name in capitals though
// the SQL has it in small letters, so ignoring case must work for Cyrillic in Windows-1251 as
// well.
INSTANTIATE_TEST_SUITE_P(
    SqliteParams, Placeholders,
    ::testing::Values(
        TPlaceholderCase{.name = "none", .sql = "select 1"},
        TPlaceholderCase{.name = "library_insert",
                         .sql = kInsertMail,
                         .params = {"pUIDL", "pMESSID", "pHEADER", "pACCOUNTID", "pSUBJECT",
                                    "pFROMMAIL", "pFROMNAME", "pTO", "pEMLDATE"}},
        TPlaceholderCase{.name = "repeated_in_other_case",
                         .sql = "select :a, :A, :b where :a",
                         .params = {"a", "b"}},
        TPlaceholderCase{
            .name = "in_string_literal", .sql = "select ':hidden', :a", .params = {"a"}},
        TPlaceholderCase{
            .name = "after_doubled_quote", .sql = "select 'it''s :hidden', :a", .params = {"a"}},
        TPlaceholderCase{
            .name = "in_quoted_name", .sql = "select 1 as \":hidden\", :a", .params = {"a"}},
        TPlaceholderCase{
            .name = "in_line_comment", .sql = "select :a -- :hidden\n, :b", .params = {"a", "b"}},
        TPlaceholderCase{
            .name = "in_block_comment", .sql = "select /* :hidden */ :a", .params = {"a"}},
        TPlaceholderCase{.name = "double_colon", .sql = "select '1'::hidden, :a", .params = {"a"}},
        TPlaceholderCase{
            .name = "name_with_digits", .sql = "select :p1, :_x2", .params = {"p1", "_x2"}},
        TPlaceholderCase{
            .name = "cyrillic_name", .sql = W1251("select :име"), .params = {W1251("ИМЕ")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TSqliteTest, PlaceholderInsideALiteralStaysText) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (a text, b text)"));
  const std::string sql = "insert into T values (':pB is no placeholder', :pB)";
  auto params = db.SQLParams(sql);
  // The name stands twice in the text, but only the one outside the quotes counts. Replacing names
  // by plain text search would change the literal too.
  ASSERT_EQ(params->Count(), 1);
  params->ParamByName("PB").SetString("value");
  ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *params)) << db.LastError;
  EXPECT_EQ(RawValue(db.Handle(), "select a || '|' || b from T"), ":pB is no placeholder|value");
}

TEST_F(TSqliteTest, ParameterTypesAndUnsetValues) {
  // The columns have no declared type, so SQLite converts nothing on storing and typeof shows what
  // was really bound.
  ASSERT_TRUE(db.ExecSQL("t", "create table T (i, s, b, d, u)"));
  // The parameter u is never given a value. It must be stored as null and not make the statement
  // fail.
  const std::string sql = "insert into T values (:i, :s, :b, :d, :u)";
  auto params = db.SQLParams(sql);
  // Written as a difference because 2147483648 does not fit an int, so the smallest int has no
  // direct literal.
  params->ParamByName("i").SetInteger(-2147483647 - 1);
  params->ParamByName("s").SetString("");
  // Empty text set as a blob must arrive as an empty blob, not as null.
  params->ParamByName("b").SetBlobText("");
  params->ParamByName("d").SetDateTime(0);
  params->ParamByName("s").SetInteger(5);  // the last value set counts
  params->ParamByName("s").SetString("text");
  ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *params)) << db.LastError;
  for (auto [column, type] :
       {std::pair{"i", "integer"}, {"s", "text"}, {"b", "blob"}, {"d", "text"}, {"u", "null"}})
    EXPECT_EQ(RawType(db.Handle(), std::string("select ") + column + " from T"), type) << column;
  EXPECT_EQ(RawValue(db.Handle(), "select i from T"), "-2147483648");
}

TEST_F(TSqliteTest, ParameterMismatchesFailClearly) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (a)"));
  // Made for another statement: it knows x, but the insert below asks for a.
  auto other = db.SQLParams("select :x");
  db.LastError.clear();
  // A placeholder missing from the collection is an error, unlike one that is there without a
  // value, which is stored as null. The message names both the placeholder and the statement.
  EXPECT_FALSE(db.ExecSQLWithParams("named", "insert into T values (:a)", *other));
  EXPECT_THAT(db.LastError, HasSubstr(":a"));
  EXPECT_THAT(db.LastError, HasSubstr("\"named\""));

  db.LastError.clear();
  EXPECT_FALSE(db.ExecSQL("plain", "insert into T values (:a)")) << "no value to give it";
  EXPECT_THAT(db.LastError, HasSubstr(":a"));

  db.LastError.clear();
  // A lookup has no result by which to report a failure, so it throws, while the statement calls
  // above return false. LastError is set in both cases.
  EXPECT_THROW(other->ParamByName("nope"), std::runtime_error);
  EXPECT_THAT(db.LastError, HasSubstr("nope"));

  // A collection that did not come from SQLParams. The manager must refuse it even for a statement
  // without placeholders, where no value would be needed.
  struct TForeign : TParams {
    int Count() const override { return 0; }
    TParam& ParamByName(const std::string&) override { throw std::runtime_error("none"); }
  } foreign;
  db.LastError.clear();
  EXPECT_FALSE(db.ExecSQLWithParams("t", "insert into T values (1)", foreign));
  EXPECT_FALSE(db.LastError.empty());
  // Three inserts were refused above, and none of them may have left a row.
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from T"), "0");
}

// Statements keep their placeholders and SQLParams its names from one text
// to the next: a collection still binds by name whatever its order, in
// whatever case, and two collections of one text never share values, also
// once more texts went through than either cache keeps.
TEST_F(TSqliteTest, CollectionsBindByNameAndKeepTheirOwnValues) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (a, b, c)"));
  // The order here is b, a, while the statements below begin with a. Binding by position would
  // store 2 in the first column instead of "one".
  auto reordered = db.SQLParams("select :b, :A");
  reordered->ParamByName("a").SetString("one");
  reordered->ParamByName("b").SetInteger(2);
  for (const char* sql : {"insert into T values (:a, :b, :A)", "insert into T values (:a, :b, :a)",
                          "insert into T values (:A, :B, :a)"})
    ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *reordered)) << sql << ": " << db.LastError;
  // Three columns joined per row: "one", 2, "one". The names :a and :A in one statement take the
  // same value.
  EXPECT_EQ(RawValue(db.Handle(), "select group_concat(a || b || c, ',') from T"),
            "one2one,one2one,one2one");

  const std::string insert = "insert into T values (:a, :b, :c)";
  for (int round = 0; round < 2; ++round) {
    // Two collections of the same text, alive together. One sets only a, the other only b, so a
    // shared value would show up where NULL is expected.
    auto first = db.SQLParams(insert);
    auto second = db.SQLParams(insert);
    first->ParamByName("a").SetInteger(round);
    second->ParamByName("b").SetString("second");
    ASSERT_TRUE(db.ExecSQLWithParams("t", insert, *first)) << db.LastError;
    ASSERT_TRUE(db.ExecSQLWithParams("t", insert, *second)) << db.LastError;
    // Enough different texts to push the insert out of the caches, so the second round has to
    // prepare it afresh and must give the same result.
    for (int i = 0; i < 150; ++i) {
      const std::string other = "select :x" + std::to_string(i);
      ASSERT_EQ(db.SQLParams(other)->Count(), 1);
      ASSERT_TRUE(db.ExecSQLWithParams("t", other, *db.SQLParams(other))) << db.LastError;
    }
  }
  // Rows 1 to 3 come from the reordered inserts above, hence rowid > 3. Each round adds two rows,
  // and the first value of a round is its number, 0 or 1.
  EXPECT_EQ(RawValue(db.Handle(),
                     "select group_concat(quote(a) || quote(b) || quote(c), ',') from T "
                     "where rowid > 3"),
            "0NULLNULL,NULL'second'NULL,1NULLNULL,NULL'second'NULL");
}

// Does not use the fixture, whose manager would live until the test ends. Here the manager has to
// go while its collection stays.
TEST(SqliteParams, OutliveTheirManager) {
  TTempDir dir;
  std::unique_ptr<TParams> params;
  {
    // Closed at the end of this block, before params is used again.
    TSqliteDatabase db(dir.File("k.db"));
    params = db.SQLParams("select :a");
  }
  params->ParamByName("a").SetString("still fine");
  // An unknown name must still throw when there is no manager left to take the error text.
  EXPECT_THROW(params->ParamByName("b"), std::runtime_error);
}

// ---- text at the database edge -------------------------------------------------

TEST_F(TSqliteTest, CyrillicIsUtf8InTheFileAndWindows1251Here) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (k text, v text)"));
  // The SQL text itself is converted on its way in, not just bound values: the Cyrillic literals
  // arrive as Windows-1251 and are stored as UTF-8.
  ASSERT_TRUE(db.ExecSQL("t", W1251("insert into T values ('литерал', 'Ё')")));
  const std::string sql = "insert into T values ('param', :v)";
  auto params = db.SQLParams(sql);
  params->ParamByName("v").SetString(W1251("Здравейте, „свят“ №1 €"));
  ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *params));

  // The raw helper works on the SQLite handle without the manager's conversion, so both the query
  // and the expected text are in UTF-8, as in this source.
  EXPECT_EQ(RawValue(db.Handle(), "select k from T where v = 'Ё'"), "литерал");
  EXPECT_EQ(RawValue(db.Handle(), "select v from T where k = 'param'"), "Здравейте, „свят“ №1 €");
  // A literal in a query must be converted as well, or the comparison with the stored UTF-8 would
  // find no row.
  TDataSet& ds = db.OpenQuery("t", W1251("select v from T where k = 'литерал'"), 1, 0);
  EXPECT_EQ(ds.RecordCount(), 1);
  TDataSet& p = db.OpenQuery("t", "select v from T where k = 'param'", 1, 0);
  EXPECT_EQ(p.Fields(0).AsString(), W1251("Здравейте, „свят“ №1 €"));
}

TEST_F(TSqliteTest, EveryByteSurvivesTextAndBlob) {
  std::string all;
  // All 256 byte values in order, so the text starts with a NUL and code that stops at a NUL would
  // store nothing.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Ten mebibytes of a letter that takes two bytes in UTF-8, so the stored text is about twice as
  // long. The string after 0x98 is kept apart because e is a hexadecimal digit and would be read
  // as part of the escape.
  const std::string big = std::string(10 * 1024 * 1024, W1251("Ж")[0]) + '\0' + "\x98" + "end";
  ASSERT_TRUE(db.ExecSQL("t", "create table T (k text, t text, b blob)"));
  const std::string sql = "insert into T values (:k, :t, :b)";
  // The length 3 is given because a string built from the bare literal would end at the NUL.
  for (const auto& [key, value] :
       {std::pair{"all", all}, {"big", big}, {"nul", std::string("a\0b", 3)}}) {
    auto params = db.SQLParams(sql);
    params->ParamByName("k").SetString(key);
    params->ParamByName("t").SetString(value);
    params->ParamByName("b").SetBlobText(value);
    ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *params)) << db.LastError;
    TDataSet& ds =
        db.OpenQuery("t", std::string("select t, b from T where k = '") + key + "'", 1, 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(ds.Fields(0).AsString() == value) << key << ": text";
    EXPECT_TRUE(ds.Fields(1).AsString() == value) << key << ": blob";
    // Read around the manager, since a conversion done on writing and undone on reading would pass
    // the check above.
    EXPECT_TRUE(RawValue(db.Handle(), std::string("select b from T where k = '") + key + "'") ==
                value)
        << key << ": the blob is stored unchanged";
  }
  // 0x98 has no character in Windows-1251; it is kept as U+0098.
  std::string utf8 = Cp1251ToUtf8(all);
  // The helper gives the three-byte replacement character U+FFFD for this byte, so it is exchanged
  // for the two bytes of U+0098 before comparing.
  utf8.replace(utf8.find("\xEF\xBF\xBD"), 3, "\xC2\x98");
  // The cast makes SQLite hand over the stored bytes as they are, including those after the NUL at
  // the start.
  EXPECT_TRUE(RawValue(db.Handle(), "select cast(t as blob) from T where k = 'all'") == utf8);
}

TEST_F(TSqliteTest, TextWrittenByOtherToolsReadsAsWindows1251) {
  // Written straight through SQLite, so the manager's conversion has no part in what is stored.
  // The cast puts the lone byte C3 into a text column.
  ASSERT_EQ(sqlite3_exec(db.Handle(),
                         "create table T (t text);"
                         "insert into T values ('Поща'), ('日本'), (cast(x'C3' as text))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  TDataSet& ds = db.OpenQuery("t", "select t from T order by rowid", 1, 0);
  EXPECT_EQ(ds.Fields(0).AsString(), W1251("Поща"));
  ds.Next();
  // One question mark for each character, not for each byte: two characters of three bytes each
  // give two marks.
  EXPECT_EQ(ds.Fields(0).AsString(), "??") << "characters Windows-1251 lacks";
  ds.Next();
  // C3 opens a two-byte sequence whose second byte is missing. Reading it gives a question mark
  // and does not throw.
  EXPECT_EQ(ds.Fields(0).AsString(), "?") << "malformed UTF-8";
}

TEST_F(TSqliteTest, InjectionProbesAreStoredByteForByte) {
  // Values full of quotes, comment marks and semicolons, and one that looks like a placeholder of
  // the insert itself. Bound as parameters, they must come back as plain text.
  const std::string probes[] = {
      "'); DROP TABLE EMAILS; --",
      "\"; DELETE FROM EMAIL_ACCOUNTS; --",
      "x' OR '1'='1",
      "*/ drop table EMAILS /*",
      ":pUIDL",
      "\\'; \\\"",
  };
  int id = 0;
  for (const auto& probe : probes) {
    id = InsertMailLikeLibrary(db, Mail(probe, probe, probe, 1, 0, probe, probe, probe, probe));
    // Only the number of the new row goes into the SQL text; the probe itself is never part of it.
    TDataSet& row =
        db.OpenQuery("wq", "select * from EMAILS where EML_ID = " + std::to_string(id), 1, 0);
    for (const char* column : {"EML_UIDL", "EML_MESSID", "EML_HEADER", "EML_SUBJECT",
                               "EML_FROMMAIL", "EML_FROMNAME", "EML_TO"})
      EXPECT_EQ(row.FieldByName(column).AsString(), probe) << column;
  }
  // The table still exists and holds exactly one row per probe, so none of the values ran as SQL.
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from EMAILS"),
            std::to_string(std::size(probes)));
}

// ---- dates ---------------------------------------------------------------------

TEST_F(TSqliteTest, DatesAreLocalTimeText) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (d text)"));
  const double inf = std::numeric_limits<double>::infinity();
  // Values are days since 1899-12-30, with the time as a fraction: 1.5 is noon of the next day.
  // Seconds are rounded, so 56.4 gives 56 and 56.6 gives 57. Rounding can carry into the next day:
  // 86399.7 seconds become midnight of the 16th. Below zero the fraction still counts forward, so
  // -1.25 is 06:00 on day -1. Values out of range, infinities included, stop at the first second
  // of year 1 or the last of year 9999, and NaN counts as 0.
  struct TCase {
    TDateTime value;
    const char* text;
  } cases[] = {
      {0, "1899-12-30 00:00:00"},
      {1.5, "1899-12-31 12:00:00"},
      {45000.25, "2023-03-15 06:00:00"},
      {45000 + (12 * 3600 + 34 * 60 + 56.4) / 86400.0, "2023-03-15 12:34:56"},
      {45000 + (12 * 3600 + 34 * 60 + 56.6) / 86400.0, "2023-03-15 12:34:57"},
      {45000 + 86399.7 / 86400.0, "2023-03-16 00:00:00"},
      {36585, "2000-02-29 00:00:00"},
      {-1.25, "1899-12-29 06:00:00"},  // the fraction is the time of the day before
      {-0.999999999, "1899-12-31 00:00:00"},
      {-693593, "0001-01-01 00:00:00"},
      {2958465.9999, "9999-12-31 23:59:51"},
      {-1e300, "0001-01-01 00:00:00"},
      {1e300, "9999-12-31 23:59:59"},
      {-inf, "0001-01-01 00:00:00"},
      {inf, "9999-12-31 23:59:59"},
      {std::nan(""), "1899-12-30 00:00:00"},
  };
  const std::string sql = "insert into T values (:d)";
  for (const auto& c : cases) {
    // Leaves one row per case, so the query below reads the value just written.
    ASSERT_TRUE(db.ExecSQL("t", "delete from T"));
    auto params = db.SQLParams(sql);
    params->ParamByName("d").SetDateTime(c.value);
    ASSERT_TRUE(db.ExecSQLWithParams("t", sql, *params));
    EXPECT_EQ(db.OpenQuery("t", "select d from T", 1, 0).Fields(0).AsString(), c.text) << c.value;
  }
}

// ---- transactions ----------------------------------------------------------------

TEST_F(TSqliteTest, TransactionsCommitAndRollBackWhileDatasetsStayOpen) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (v)"));
  TDataSet& open = db.OpenQuery("open", "select 1 as v union all select 2", 1, 0);
  open.Next();
  // A second connection to the same file, which sees only what has been committed. Asking db would
  // not do, as it sees its own open changes.
  TSqliteDatabase observer(path);

  ASSERT_TRUE(db.StartTransaction());
  ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('kept')"));
  EXPECT_EQ(RawValue(observer.Handle(), "select count(*) from T"), "0") << "not yet committed";
  db.Commit(true);
  EXPECT_EQ(RawValue(observer.Handle(), "select count(*) from T"), "1");

  ASSERT_TRUE(db.StartTransaction());
  ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('dropped')"));
  db.Rollback(true);
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from T"), "1");

  // The dataset opened before both transactions keeps its rows and its position; neither a commit
  // nor a rollback may close or rewind it.
  EXPECT_EQ(open.RecNo(), 2);
  EXPECT_EQ(open.Fields(0).AsInteger(), 2);
  db.Rollback(true);  // nothing open: harmless
  db.Commit(true);
}

TEST_F(TSqliteTest, FailedStatementInATransactionLeavesNoHalfRow) {
  ASSERT_TRUE(db.StartTransaction());
  ASSERT_TRUE(db.ExecSQL("t", "insert into EMAILS (EML_UIDL) values ('half')"));
  // The column refuses null, so this statement fails, but the transaction stays open and the first
  // row is still in it.
  EXPECT_FALSE(db.ExecSQL("t", "insert into EMAILS (EML_UIDL, EML_SEEN) values ('bad', null)"));
  EXPECT_THAT(db.LastError, HasSubstr("EML_SEEN"));
  db.Rollback(true);
  // Both the refused row and the good one before it are gone, since the rollback covers all work
  // after the start.
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from EMAILS"), "0");
}

// A host that calls the library inside its own transaction keeps its own
// work, whatever becomes of the library's.
TEST_F(TSqliteTest, NestedTransactionsEndOnlyThemselves) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (v)"));
  // Reads the whole column in sorted order. The letters at the front of the values keep that order
  // equal to the order of inserting.
  auto values = [&] { return RawColumn(db.Handle(), "select v from T order by v"); };
  struct TCase {
    const char* name;
    const char* hostBegin;  // null: the host's StartTransaction
  } cases[] = {{"the manager's own outer transaction", nullptr},
               {"a transaction the host began with its own statement", "BEGIN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.ExecSQL("t", "delete from T"));
    // The second way opens the transaction behind the manager's back: it never saw a
    // StartTransaction for it, yet must treat the next one as nested.
    if (c.hostBegin) {
      ASSERT_TRUE(db.ExecSQL("t", c.hostBegin));
    } else {
      ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    }
    ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('a host')"));

    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('b kept')"));
    // Now three levels are open: the host's, the one with 'b kept' and this one.
    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('c dropped')"));
    // Ends the innermost level only, which drops c. The Commit after it ends the middle level and
    // keeps b, so the host's level is the one left.
    db.Rollback(true);
    db.Commit(true);
    // SQLite reports 0 here as long as a transaction is open on the connection.
    EXPECT_EQ(sqlite3_get_autocommit(db.Handle()), 0) << "the host's transaction is still open";
    // A nested start after an earlier one has ended must work again, and its rollback must not
    // reach back to the committed b.
    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('d dropped')"));
    db.Rollback(true);
    EXPECT_EQ(values(), (std::vector<std::optional<std::string>>{"a host", "b kept"}));
    // With no nested level left, this ends the host's transaction, also when the host opened it
    // with its own BEGIN.
    db.Commit(true);
    EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);
    EXPECT_EQ(values(), (std::vector<std::optional<std::string>>{"a host", "b kept"}));
  }

  // The outer rollback takes the committed nested work with it.
  ASSERT_TRUE(db.StartTransaction());
  // The second start is nested in the first, so the Commit below ends the inner level only and
  // makes nothing permanent. The Rollback then ends the outer one.
  ASSERT_TRUE(db.StartTransaction());
  ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('e')"));
  db.Commit(true);
  db.Rollback(true);
  EXPECT_EQ(values(), (std::vector<std::optional<std::string>>{"a host", "b kept"}));
  EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);
}

// SQLite asks an authorizer while it prepares a statement. This one refuses savepoints and lets
// the rest through, so a plain BEGIN would still work and only a nested start fails.
int DenySavepoints(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_SAVEPOINT ? SQLITE_DENY : SQLITE_OK;
}

// A nested start the database refuses (here its authorizer) leaves the
// host's transaction as it was: the Rollback or Commit its caller sends
// after it ends nothing, and the host's Commit then commits the host's work.
TEST_F(TSqliteTest, AFailedNestedStartLeavesTheHostsTransactionOpen) {
  ASSERT_TRUE(db.ExecSQL("t", "create table T (v)"));
  // Shows from outside whether the host's row was committed too early.
  TSqliteDatabase observer(path);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "Commit after the failed start" : "Rollback after the failed start");
    ASSERT_TRUE(db.ExecSQL("t", "delete from T"));
    ASSERT_TRUE(db.StartTransaction());
    ASSERT_TRUE(db.ExecSQL("t", "insert into T values ('host')"));
    // Set after the outer start and the insert, so only the nested start meets the refusal.
    sqlite3_set_authorizer(db.Handle(), DenySavepoints, nullptr);
    EXPECT_FALSE(db.StartTransaction());
    EXPECT_THAT(db.LastError, StartsWith("StartTransaction"));
    // Removed before the call that follows, so that if it did act on a transaction, nothing would
    // stop it and the checks below would notice.
    sqlite3_set_authorizer(db.Handle(), nullptr, nullptr);
    // A caller may send either call after a failed start. It belongs to that start and must be
    // used up without touching the level outside.
    if (commit) {
      db.Commit(true);
    } else {
      db.Rollback(true);
    }
    // Had the call ended the outer level, autocommit would be on again: after a Commit with the
    // row saved, after a Rollback with it lost.
    EXPECT_EQ(sqlite3_get_autocommit(db.Handle()), 0) << "the host's transaction is still open";
    EXPECT_EQ(RawValue(observer.Handle(), "select count(*) from T"), "0");
    // The second call is the host's own, and now the row becomes visible to the observer.
    db.Commit(true);
    EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);
    EXPECT_EQ(RawValue(observer.Handle(), "select count(*) from T"), "1");
  }
}

TEST_F(TSqliteTest, StartTransactionFailsWhileAnotherWriterHoldsTheFile) {
  TSqliteDatabase other(path);
  // The other manager has written nothing yet, so its start alone must already take the write
  // lock, or db would not be refused below.
  ASSERT_TRUE(other.StartTransaction());
  // Waits at most 20 milliseconds for the lock, which keeps the test short.
  sqlite3_busy_timeout(db.Handle(), 20);
  db.LastError.clear();
  EXPECT_FALSE(db.StartTransaction());
  EXPECT_THAT(db.LastError, HasSubstr("locked"));
  other.Rollback(true);
  // The failed attempt must leave nothing behind that would hinder a new start once the lock is
  // free.
  EXPECT_TRUE(db.StartTransaction()) << db.LastError;
  db.Commit(true);
}

// ---- the trace procedure -------------------------------------------------------------

TEST_F(TSqliteTest, PutMailTraceAppendsToMailTraces) {
  // A reference to a collection the manager owns, unlike SQLParams, which hands its collection
  // over to the caller.
  TParams& params = db.ProcParams("PUTMAILTRACE");
  EXPECT_EQ(params.Count(), 6);
  const std::string refusal = W1251("REJ_REASON=спам\r\nDOC_ABOUT=Оферта\r\n");
  // Names are accepted in either case here too, both for the parameters and for the columns read
  // back below.
  params.ParamByName("doc_id").SetInteger(0);
  params.ParamByName("TOMAIL").SetString(W1251("подател@x.bg"));
  params.ParamByName("acc_id").SetInteger(3);
  params.ParamByName("tr_type").SetInteger(6);
  params.ParamByName("res_pers").SetInteger(7);
  params.ParamByName("m_blob").SetBlobText(refusal);
  ASSERT_TRUE(db.ExecProc("PUTMAILTRACE", params)) << db.LastError;

  TDataSet& trace = db.OpenQuery("t", "select * from MAIL_TRACES", 1, 0);
  ASSERT_EQ(trace.RecordCount(), 1);
  EXPECT_EQ(trace.FieldByName("doc_id").AsInteger(), 0);
  EXPECT_EQ(trace.FieldByName("tomail").AsString(), W1251("подател@x.bg"));
  EXPECT_EQ(trace.FieldByName("acc_id").AsInteger(), 3);
  EXPECT_EQ(trace.FieldByName("tr_type").AsInteger(), 6);
  EXPECT_EQ(trace.FieldByName("res_pers").AsInteger(), 7);
  EXPECT_EQ(trace.FieldByName("M_BLOB").AsString(), refusal);
  // The refusal is set as a blob and keeps its Windows-1251 bytes, while the address is set as
  // text and is converted to UTF-8, as the next check shows.
  EXPECT_EQ(RawType(db.Handle(), "select M_BLOB from MAIL_TRACES"), "blob");
  EXPECT_EQ(RawValue(db.Handle(), "select tomail from MAIL_TRACES"), "подател@x.bg");
  // The time is no parameter but is filled in when the row is written, so only its form can be
  // checked.
  EXPECT_THAT(trace.FieldByName("TR_TIME").AsString(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // The collection is the manager's and starts empty at each request.
  TParams& again = db.ProcParams("putmailtrace");
  // The same object is handed out again, so params now refers to the emptied collection as well.
  // Its values must be set after the request, not before.
  EXPECT_EQ(&again, &params);
  ASSERT_TRUE(db.ExecProc("PutMailTrace", again));
  // The address of the first call must not turn up in the second row: a parameter left unset is
  // stored as null.
  EXPECT_EQ(RawValue(db.Handle(), "select tomail from MAIL_TRACES where TR_ID = 2"), std::nullopt);
}

TEST_F(TSqliteTest, UnknownProcedureFails) {
  db.LastError.clear();
  try {
    // ProcParams returns a reference and has no way to report a failure but to throw. ExecProc
    // below returns false for the same unknown name.
    db.ProcParams("NOSUCHPROC");
    ADD_FAILURE() << "gave parameters of an unknown procedure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("NOSUCHPROC"));
    EXPECT_EQ(db.LastError, e.what());
  }
  db.LastError.clear();
  // The collection is a valid one, so only the procedure's name can be the reason for the failure.
  EXPECT_FALSE(db.ExecProc("NOSUCHPROC", db.ProcParams("PUTMAILTRACE")));
  EXPECT_THAT(db.LastError, HasSubstr("NOSUCHPROC"));
}

TEST_F(TSqliteTest, TraceFailsWithLastErrorWhenItsTableIsGone) {
  // The procedure is still known and its parameters can still be asked for; only running it meets
  // the missing table.
  ASSERT_TRUE(db.ExecSQL("t", "drop table MAIL_TRACES"));
  db.LastError.clear();
  EXPECT_FALSE(db.ExecProc("PUTMAILTRACE", db.ProcParams("PUTMAILTRACE")));
  EXPECT_THAT(db.LastError, HasSubstr("MAIL_TRACES"));
}

// ---- failures ---------------------------------------------------------------------

TEST_F(TSqliteTest, FailuresSetLastErrorWithTheStatementName) {
  struct TCase {
    const char* what;
    // A std::string and not a plain pointer, because one text contains a NUL. Its length is given
    // as 27: 9 characters, the NUL and 17 more. Taken as a C string it would end after "select 1;"
    // and look like a single harmless statement.
    std::string sql;
    // A part of the message that tells this failure from the others, in Windows-1251 where it
    // repeats a Cyrillic name from the SQL.
    std::string detail;
  } cases[] = {
      {"syntax", "selec 1", "syntax error"},
      {"unknown table", "select * from NOPE", "NOPE"},
      {"unknown column", W1251("select EML_ИМЕ from EMAILS"), W1251("EML_ИМЕ")},
      {"empty text", "  ", "empty"},
      {"a second statement", "select 1; drop table EMAILS", "more than one statement"},
      {"a statement behind a NUL", std::string("select 1;\0drop table EMAILS", 27),
       "more than one statement"},
  };
  // The same text goes through all three ways of running a statement: ExecSQL and
  // ExecSQLWithParams return false, OpenQuery throws.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.LastError.clear();
    EXPECT_FALSE(db.ExecSQL("wqExec", c.sql));
    EXPECT_THAT(db.LastError, HasSubstr("\"wqExec\""));
    EXPECT_THAT(db.LastError, HasSubstr(c.detail));

    db.LastError.clear();
    try {
      db.OpenQuery("wqOpen", c.sql, 1, 0);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(db.LastError, e.what());
      EXPECT_THAT(db.LastError, HasSubstr("\"wqOpen\""));
      EXPECT_THAT(db.LastError, HasSubstr(c.detail));
    }

    // Collecting the placeholders does not check the SQL, so this must succeed even for a text
    // that cannot run.
    auto params = db.SQLParams(c.sql);
    // Cleared only after the parameters were made, so the message checked below comes from running
    // the statement.
    db.LastError.clear();
    EXPECT_FALSE(db.ExecSQLWithParams("wqParams", c.sql, *params));
    EXPECT_THAT(db.LastError, HasSubstr(c.detail));
  }
  // Two of the texts carry a drop of this table after the first statement, and each was tried
  // three ways.
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from sqlite_master where name = 'EMAILS'"), "1")
      << "the statement after the first was not run";
}

TEST_F(TSqliteTest, StatementsStayCorrectPastTheCache) {
  // More distinct texts than the cache holds, then the first ones again.
  ASSERT_TRUE(db.ExecSQL("t", "create table T (v)"));
  // The second round repeats the texts of the first after 150 different ones went by. A text mixed
  // up with another in the cache would store the wrong number and change the sum below.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 150; ++i)
      ASSERT_TRUE(db.ExecSQL("t", "insert into T values (" + std::to_string(i) + ")"));
  // The numbers 0 to 149 add up to 11175, and two rounds make 22350.
  EXPECT_EQ(db.OpenQuery("t", "select count(*), sum(v) from T", 1, 0).Fields(1).AsInteger(),
            2 * 149 * 150 / 2);
  // A cached statement follows a change of the table under it.
  TDataSet& before = db.OpenQuery("t", "select * from T limit 1", 1, 0);
  // Has to be checked before the next query: that one uses the name "t" again, so before and after
  // are the same dataset.
  EXPECT_EQ(before.FieldCount(), 1);
  ASSERT_TRUE(db.ExecSQL("t", "alter table T add column w default 'new'"));
  // Exactly the same text as before the change. A statement kept with its old column list would
  // still give one column.
  TDataSet& after = db.OpenQuery("t", "select * from T limit 1", 1, 0);
  EXPECT_EQ(after.FieldCount(), 2);
  EXPECT_EQ(after.FieldByName("w").AsString(), "new");
}

// The account's check lock is the open lock file's: a second manager on the
// same database is refused while the first holds it, in one process too;
// a database without a file locks every account at once.
TEST_F(TSqliteTest, AnAccountsCheckLockIsHeldByOneManagerAtATime) {
  TSqliteDatabase other(path);
  ASSERT_TRUE(db.TryLockAccount(7));
  // Asking again succeeds but is not counted: the single unlock below is enough for the other
  // manager to get the lock.
  EXPECT_TRUE(db.TryLockAccount(7));  // already held here
  EXPECT_FALSE(other.TryLockAccount(7));
  EXPECT_TRUE(other.TryLockAccount(8));  // another account
  db.UnlockAccount(7);
  db.UnlockAccount(7);  // not held any more: nothing
  EXPECT_TRUE(other.TryLockAccount(7));
  // The lock has changed hands, and the manager that held it first is now refused in its turn.
  EXPECT_FALSE(db.TryLockAccount(7));
  {
    TSqliteDatabase third(path);
    // Account 8 is still held by other, which was never asked to release it, so a third manager is
    // refused as well.
    EXPECT_FALSE(third.TryLockAccount(8));
  }
  // Two databases in memory share no file, so both may hold the lock of the same account number.
  TSqliteDatabase memory(":memory:");
  TSqliteDatabase memoryToo(":memory:");
  EXPECT_TRUE(memory.TryLockAccount(7));
  EXPECT_TRUE(memoryToo.TryLockAccount(7));
}

}  // namespace
}  // namespace kelvor::test
