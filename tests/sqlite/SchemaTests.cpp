// The file, the schema and the library's own statements on it.
#include <sys/stat.h>

#include <fstream>

#include "SqliteTestSupport.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;

TEST(SqliteOpen, CreatesAPrivateFileInWalMode) {
  TTempDir dir;
  const std::string path = dir.File("new.db");
  TSqliteDatabase db(path);
  db.Init();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone; 0600 is read
  // and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds POP3 passwords";
  EXPECT_EQ(RawValue(db.Handle(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RawValue(db.Handle(), "PRAGMA synchronous"), "1") << "NORMAL";
}

// The constructor alone has to refuse the path, since Init is not called here, and its message has
// to name the path.
TEST(SqliteOpen, RefusesWhatIsNoDatabase) {
  TTempDir dir;
  const std::string garbage = dir.File("garbage.db");
  // The temporary stream is destroyed at the end of this statement, so the 4096 bytes are written
  // and the file closed before the database opens it.
  std::ofstream(garbage) << std::string(4096, 'x');
  struct TCase {
    const char* what;
    std::string path;
  } cases[] = {{"a file that is no database", garbage},
               {"a directory that does not exist", dir.File("missing/sub/kelvor.db")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      TSqliteDatabase db(c.path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.path));
    }
  }
}

// Init runs again on the connection that made the data and then on a second connection to the same
// file, which must read the account the first one stored.
TEST_F(TSqliteTest, InitTwiceKeepsTheData) {
  TSqliteDatabase::TAccount account{7, "a@b.bg", "pop.b.bg", "a", "secret", 1};
  const int id = db.AddAccount(account);
  db.Init();
  TSqliteDatabase reopened(path);
  reopened.Init();
  EXPECT_EQ(RawValue(reopened.Handle(), "select EMACC_MAIL from EMAIL_ACCOUNTS where EMACC_ID = " +
                                            std::to_string(id)),
            "a@b.bg");
  for (const char* table : {"EMAIL_ACCOUNTS", "EMAILS", "DOCUMENTS", "MAIL_TRACES"})
    EXPECT_EQ(RawColumn(db.Handle(),
                        std::string("select name from sqlite_master where name = '") + table + "'")
                  .size(),
              1u)
        << table;
}

// The insert writes literal zeros for two of the flags and does not name EML_SEEN, so that zero
// has to come from the table's definition. The storage type is checked apart from the value
// because RawValue gives "0" for the number and for the text alike.
TEST_F(TSqliteTest, LibraryInsertLeavesTheFlagsAtZeroAndAssignsIds) {
  const int first = InsertMailLikeLibrary(db, Mail("u1", "<m1@x>", "Subject: a\r\n", 3, 45000.25));
  const int second = InsertMailLikeLibrary(db, Mail("u2", "<m2@x>", "", 3, 0));
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
  const std::string where = " from EMAILS where EML_ID = " + std::to_string(first);
  for (const char* column : {"EML_DOCINSERTED", "EML_DELETED", "EML_SEEN"}) {
    EXPECT_EQ(RawType(db.Handle(), std::string("select ") + column + where), "integer") << column;
    EXPECT_EQ(RawValue(db.Handle(), std::string("select ") + column + where), "0") << column;
  }
  EXPECT_EQ(RawType(db.Handle(), "select EML_HEADER" + where), "blob");
  // The date is a count of days with the time as a fraction: 45000 is 2023-03-15 and .25 of a day
  // is 06:00:00.
  EXPECT_EQ(RawValue(db.Handle(), "select EML_DATE" + where), "2023-03-15 06:00:00");
}

// The key refuses a second row of a mail in its account, the library's
// insert (which then finds the mail stored) and any other writer's alike.
TEST_F(TSqliteTest, AMailIsStoredOncePerAccount) {
  InsertMailLikeLibrary(db, Mail("u1", "<first@x>", "", 3, 45000.0));
  // The helper rolls back before it throws, so the inserts below can start transactions of their
  // own.
  EXPECT_THROW(InsertMailLikeLibrary(db, Mail("u1", "<second@x>", "", 3, 45000.0)),
               std::runtime_error);
  EXPECT_THAT(db.LastError, HasSubstr("UNIQUE"));
  // The key compares UIDLs with regard to case and together with the account, so U1 in account 3
  // and u1 in account 4 are both new mails. Of the four inserts three leave a row.
  InsertMailLikeLibrary(db, Mail("U1", "<other case@x>", "", 3, 45000.0));
  InsertMailLikeLibrary(db, Mail("u1", "<other account@x>", "", 4, 45000.0));
  EXPECT_EQ(RawColumn(db.Handle(), "select EML_MESSID from EMAILS order by EML_ID"),
            (std::vector<std::optional<std::string>>{"<first@x>", "<other case@x>",
                                                     "<other account@x>"}));
  // A plain ExecSQL reports the refusal by returning false, where the helper above throws.
  EXPECT_FALSE(db.ExecSQL("t", "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u1', 3)"));
  EXPECT_THAT(db.LastError, HasSubstr("UNIQUE"));
}

// A database made while the index was not unique yet.
class OlderDatabase : public ::testing::Test {
 protected:
  // Init builds the current schema, then the unique index is swapped for a plain one of the same
  // name. An index with the right name is therefore already there when a test calls Init, and only
  // its uniqueness tells the two apart. The connection closes at the end of the constructor, and
  // each test opens the file anew.
  OlderDatabase() {
    TSqliteDatabase made(path);
    made.Init();
    sqlite3_exec(made.Handle(),
                 "drop index EMAILS_ACCOUNT_UIDL; create index EMAILS_ACCOUNT_UIDL on EMAILS "
                 "(EML_ACCOUNTID, EML_UIDL)",
                 nullptr, nullptr, nullptr);
  }
  // Gives "1" or "0". The column name is quoted because unique is an SQL keyword. If the index is
  // gone, RawValue throws, so a dropped index cannot pass for a plain one.
  std::string IndexIsUnique(TSqliteDatabase& db) {
    return *RawValue(db.Handle(),
                     "select \"unique\" from pragma_index_list('EMAILS') where name = "
                     "'EMAILS_ACCOUNT_UIDL'");
  }
  // One text for each row, such as "1 u1". In SQL a null UIDL makes the whole concatenation null,
  // so such a row appears as an empty optional but still counts in a comparison.
  std::vector<std::optional<std::string>> Rows(TSqliteDatabase& db) {
    return RawColumn(db.Handle(), "select EML_ID || ' ' || EML_UIDL from EMAILS order by EML_ID");
  }
  // Members are initialised in the order they are declared, and path asks dir for its name, so dir
  // has to stay first.
  TTempDir dir;
  std::string path = dir.File("older.db");
};

// The same UIDL in accounts 3 and 4 makes no twins, so nothing stands in the way of the unique
// index, and both rows keep their ids.
TEST_F(OlderDatabase, WithoutTwinsInitMakesTheKeyUnique) {
  TSqliteDatabase db(path);
  ASSERT_EQ(IndexIsUnique(db), "0");
  InsertMailLikeLibrary(db, Mail("u1", "", "", 3, 0));
  InsertMailLikeLibrary(db, Mail("u1", "", "", 4, 0));
  db.Init();
  EXPECT_EQ(IndexIsUnique(db), "1");
  EXPECT_EQ(db.DuplicateMails(), 0);
  EXPECT_EQ(Rows(db), (std::vector<std::optional<std::string>>{"1 u1", "2 u1"}));
  // Counts every index on the table, so a unique index added beside the plain one would give 2.
  EXPECT_EQ(RawValue(db.Handle(),
                     "select count(*) from sqlite_master where type = 'index' and "
                     "tbl_name = 'EMAILS'"),
            "1")
      << "one index, as before";
}

// Twins make a unique index impossible, and Init must then neither fail nor delete mail: the rows
// and the plain index stay, and the twins are only counted.
TEST_F(OlderDatabase, WithTwinsInitKeepsEveryRowAndTheirIndex) {
  TSqliteDatabase db(path);
  for (const char* sql : {"insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u1', 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u1', 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u2', 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u2', 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values ('u2', 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (null, 3)",
                          "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (null, 3)"})
    ASSERT_TRUE(db.ExecSQL("t", sql)) << db.LastError;
  const auto before = Rows(db);
  db.Init();
  // Rows beyond the first of each UIDL count: one for u1 and two for u2. The two null UIDLs add
  // nothing, as SQLite's unique indexes treat nulls as distinct.
  EXPECT_EQ(db.DuplicateMails(), 3);
  EXPECT_EQ(IndexIsUnique(db), "0");
  EXPECT_EQ(Rows(db), before);
  // The store still has to take new mail while its key is not unique.
  InsertMailLikeLibrary(db, Mail("u3", "", "", 3, 0));
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from EMAILS where EML_UIDL = 'u3'"), "1");
}

// Texts go in as Windows-1251 and are read back past the manager, so the comparison sees the
// stored bytes and not a conversion back.
TEST_F(TSqliteTest, AccountAndDocumentTextsAreStoredAsUtf8) {
  TSqliteDatabase::TAccount account{
      5, W1251("поща@пример.бг"), "pop", W1251("потребител"), W1251("парола"), 0};
  const int id = db.AddAccount(account);
  const int doc = db.AddDocument(W1251("Вх-17/2024"));
  EXPECT_EQ(RawValue(db.Handle(), "select EMACC_USER from EMAIL_ACCOUNTS where EMACC_ID = " +
                                      std::to_string(id)),
            "потребител");
  EXPECT_EQ(RawValue(db.Handle(),
                     "select doc_idtxt from DOCUMENTS where doc_id = " + std::to_string(doc)),
            "Вх-17/2024");
  EXPECT_EQ(RawValue(db.Handle(), "select EMACC_DELUSED from EMAIL_ACCOUNTS where EMACC_ID = " +
                                      std::to_string(id)),
            "0");
}

// The statements of the library, as it writes them, on a small mail store:
// user 7 has a hiding account and a keeping one, user 8 one of its own.
class LibraryStatements : public TSqliteTest {
 protected:
  // The last value of an account is its EMACC_DELUSED flag, 1 for the hiding one. The mails are
  // added from oldest to newest, so a list by descending date runs against the order of the ids.
  // D4 belongs to user 8's account and must stay out of every list made with Ids().
  LibraryStatements() {
    hiding = db.AddAccount({7, "h@x.bg", "pop.x.bg", "h", "p", 1});
    keeping = db.AddAccount({7, "k@x.bg", "pop.x.bg", "k", "p", 0});
    other = db.AddAccount({8, "o@x.bg", "pop.x.bg", "o", "p", 0});
    document = db.AddDocument(W1251("Вх-17"));
    oldest = InsertMailLikeLibrary(db, Mail("A1", "<1@x>", "H: 1\r\n", hiding, 45000.0,
                                            W1251("Първо"), "s1@x.bg", W1251("Иван"), "h@x.bg"));
    middle = InsertMailLikeLibrary(db, Mail("B2", "<2@x>", "H: 2\r\n", keeping, 45001.5,
                                            W1251("Второ"), "s2@x.bg", "", "k@x.bg"));
    newest = InsertMailLikeLibrary(db, Mail("C3", "<3@x>", "H: 3\r\n", keeping, 45002.75,
                                            W1251("Трето"), "s3@x.bg", "", "k@x.bg"));
    InsertMailLikeLibrary(db, Mail("D4", "<4@x>", "", other, 45003.0));
  }

  std::string Ids() { return std::to_string(hiding) + "," + std::to_string(keeping); }

  // The filter takes the marker's place after the where conditions and before the order by, so it
  // is either empty or starts with "and". The 8 is the length of the marker.
  std::string MailList(const std::string& filter) {
    std::string sql =
        " Select e.*, ea.*,d.doc_idtxt from EMAILS e  left join EMAIL_ACCOUNTS ea on ea.EMACC_ID "
        "= e.EML_ACCOUNTID  left join DOCUMENTS d  on d.doc_id = e.EML_DOCINSERTED  where  ( "
        "e.EML_ACCOUNTID in (%s)) and (e.EML_DELETED = 0)  /*more*/  order by e.EML_DATE desc";
    sql.replace(sql.find("%s"), 2, Ids());
    sql.replace(sql.find("/*more*/"), 8, filter);
    return sql;
  }

  // Keeps the order of the query, so comparing with a vector checks the sorting as well as the
  // filter.
  std::vector<int> ListedIds(const std::string& filter) {
    TDataSet& list = db.OpenQuery("wqAllMsg", MailList(filter), 1, 0);
    std::vector<int> ids;
    for (list.First(); !list.Eof(); list.Next())
      ids.push_back(list.FieldByName("EML_ID").AsInteger());
    return ids;
  }

  // ASSERT macros return from the function they stand in, which has to be void; a failure here
  // ends the helper and not the test that called it.
  void InTransaction(const std::string& sql) {
    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    ASSERT_TRUE(db.ExecSQL("wqInsMail", sql)) << db.LastError;
    db.Commit(true);
  }

  // What MarkRegistered does.
  void Register(int mailId, int documentId) {
    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    // Finds the flag of the account that holds the mail. A mail whose account has no row gives an
    // empty result, which counts as not hiding.
    TDataSet& delUsed = db.OpenQuery(
        "wqInsMail",
        "Select ea.EMACC_DELUSED from EMAIL_ACCOUNTS ea left join EMAILS e on e.EML_ACCOUNTID = "
        "ea.EMACC_ID where e.EML_ID = " +
            std::to_string(mailId),
        1, 0);
    // The flag is copied out before the update runs under the same query name.
    const bool hide = !delUsed.IsEmpty() && delUsed.Fields(0).AsInteger() > 0;
    std::string sql = "Update EMAILS set EML_DOCINSERTED = " + std::to_string(documentId);
    // For document 17 in the hiding account the statement sets EML_DOCINSERTED = 17 ,EML_DELETED =
    // 1; for the keeping account this part is left out and the mail stays listed.
    if (hide) sql += " ,EML_DELETED = 1 ";
    sql += " where EML_ID = " + std::to_string(mailId);
    ASSERT_TRUE(db.ExecSQL("wqInsMail", sql)) << db.LastError;
    db.Commit(true);
  }

  int hiding = 0, keeping = 0, other = 0, document = 0;
  int oldest = 0, middle = 0, newest = 0;
};

TEST_F(LibraryStatements, AccountQueries) {
  TDataSet& ids =
      db.OpenQuery("wqAcc", "Select EMACC_ID from EMAIL_ACCOUNTS where EMACC_USERID = 7", 1, 0);
  EXPECT_EQ(ids.RecordCount(), 2);

  // The fields are read without a call to First, so OpenQuery has to leave the dataset on its
  // first row.
  TDataSet& settings = db.OpenQuery(
      "wq", "Select * from EMAIL_ACCOUNTS where EMACC_ID = " + std::to_string(keeping), 1, 0);
  EXPECT_EQ(settings.FieldByName("EMACC_HOST").AsString(), "pop.x.bg");
  EXPECT_EQ(settings.FieldByName("EMACC_USER").AsString(), "k");
  EXPECT_EQ(settings.FieldByName("EMACC_PASS").AsString(), "p");

  TDataSet& accounts = db.OpenQuery(
      "wqAccs", "Select * from EMAIL_ACCOUNTS where EMACC_ID in (" + Ids() + ")", 1, 0);
  EXPECT_EQ(accounts.RecordCount(), 2);
  EXPECT_EQ(accounts.FieldByName("EMACC_MAIL").AsString(), "h@x.bg");
  EXPECT_EQ(ids.RecordCount(), 2) << "datasets of other names are untouched";
}

// A1 and D4 are in other accounts, so C3 and B2 remain, in descending order.
TEST_F(LibraryStatements, StoredUidlsOfOneAccount) {
  TDataSet& uidls =
      db.OpenQuery("wqOldMsg",
                   "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(keeping) +
                       " order by EML_UIDL desc ",
                   1, 0);
  ASSERT_EQ(uidls.RecordCount(), 2);
  EXPECT_EQ(uidls.Fields(0).AsString(), "C3");
  uidls.Next();
  EXPECT_EQ(uidls.Fields(0).AsString(), "B2");
}

// After the two updates B2 is read, A1 has -1 for its document and C3 is untouched, so each filter
// drops a different mail and both together leave C3. The -1 counts as handled because the filter
// asks for exactly 0.
TEST_F(LibraryStatements, MailListNewestFirstAndItsFilters) {
  InTransaction("Update EMAILS set EML_SEEN = 1 where EML_ID = " + std::to_string(middle));
  InTransaction("Update EMAILS set EML_DOCINSERTED = -1 where EML_ID = " + std::to_string(oldest));
  struct TCase {
    const char* what;
    std::string filter;
    std::vector<int> ids;
  } cases[] = {
      {.what = "no filter", .filter = "", .ids = {newest, middle, oldest}},
      {.what = "unread", .filter = " and (e.EML_SEEN = 0) ", .ids = {newest, oldest}},
      {.what = "unregistered", .filter = " and (e.EML_DOCINSERTED = 0) ", .ids = {newest, middle}},
      {.what = "both",
       .filter = " and (e.EML_SEEN = 0)  and (e.EML_DOCINSERTED = 0) ",
       .ids = {newest}},
  };
  for (const auto& c : cases) EXPECT_EQ(ListedIds(c.filter), c.ids) << c.what;
}

TEST_F(LibraryStatements, MailListRowCarriesMailAccountAndDocument) {
  // The account of this mail keeps its mails, so the row is still listed after registering.
  Register(middle, document);
  TDataSet& list = db.OpenQuery("wqAllMsg", MailList(""), 1, 0);
  // Record numbers start at 1 and the newest mail comes first, which puts the middle one at 2.
  list.SetRecNo(2);
  EXPECT_EQ(list.FieldByName("EML_ID").AsInteger(), middle);
  EXPECT_EQ(list.FieldByName("EML_SUBJECT").AsString(), W1251("Второ"));
  EXPECT_EQ(list.FieldByName("EML_HEADER").AsString(), "H: 2\r\n");
  EXPECT_EQ(list.FieldByName("EML_DATE").AsString(), "2023-03-16 12:00:00");
  EXPECT_EQ(list.FieldByName("EMACC_MAIL").AsString(), "k@x.bg");
  EXPECT_EQ(list.FieldByName("DOC_IDTXT").AsString(), W1251("Вх-17"));
  // The newest mail has 0 for its document and no row matches it. The left join keeps the mail
  // with a null text, which reads as an empty string, and the field is found in either case of its
  // name.
  list.SetRecNo(1);
  EXPECT_TRUE(list.FieldByName("doc_idtxt").IsNull());
  EXPECT_EQ(list.FieldByName("doc_idtxt").AsString(), "");
}

TEST_F(LibraryStatements, RegisteringHidesOnlyForAccountsThatAskForIt) {
  // The number is stored without a look into DOCUMENTS, so 17 need not be the id of a document.
  Register(oldest, 17);
  Register(middle, 17);
  const auto row = [&](int id, const char* column) {
    return db
        .OpenQuery(
            "wq",
            std::string("select ") + column + " from EMAILS where EML_ID = " + std::to_string(id),
            1, 0)
        .Fields(0)
        .AsInteger();
  };
  EXPECT_EQ(row(oldest, "EML_DOCINSERTED"), 17);
  EXPECT_EQ(row(oldest, "EML_DELETED"), 1);
  EXPECT_EQ(row(middle, "EML_DOCINSERTED"), 17);
  EXPECT_EQ(row(middle, "EML_DELETED"), 0);
  EXPECT_EQ(ListedIds(""), (std::vector<int>{newest, middle}));
}

// The update names no account, so it hides B2 in the keeping account and the copy added here in
// the hiding one, hence the count of 2.
TEST_F(LibraryStatements, DeletingByUidlHidesEveryRowWithIt) {
  InsertMailLikeLibrary(db, Mail("B2", "<2b@x>", "", hiding, 45004.0));
  const std::string sql = "Update EMAILS set EML_DELETED = 1 where EML_UIDL = :pUIDL";
  auto params = db.SQLParams(sql);
  params->ParamByName("pUIDL").SetString("B2");
  ASSERT_TRUE(db.StartTransaction());
  ASSERT_TRUE(db.ExecSQLWithParams("wq", sql, *params)) << db.LastError;
  db.Commit(true);
  EXPECT_EQ(RawValue(db.Handle(), "select count(*) from EMAILS where EML_DELETED = 1"), "2");
  // This update runs without StartTransaction, and the list below must show its effect all the
  // same. With C3 hidden too, A1 is the only mail left.
  ASSERT_TRUE(db.ExecSQL(
      "wq", "Update EMAILS set EML_DELETED = 1 where EML_ID = " + std::to_string(newest)));
  EXPECT_EQ(ListedIds(""), (std::vector<int>{oldest}));
  TDataSet& uidls =
      db.OpenQuery("wqOldMsg",
                   "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(keeping) +
                       " order by EML_UIDL desc ",
                   1, 0);
  EXPECT_EQ(uidls.RecordCount(), 2) << "hidden rows still count as downloaded";
}

}  // namespace
}  // namespace kelvor::test
