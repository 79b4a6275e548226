// The list read in pages, over a manager that reads results row by row,
// against the whole list in memory over the same database (a SQLite file, and
// a schema of the private PostgreSQL cluster): the same rows,
// order, texts, colours, counts, twins and focused row; and what a failing
// page read or a mail gone meanwhile does.
#include <gtest/gtest.h>

#include <QFont>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "FaultInjectingDatabase.h"
#include "KelMailClient.h"
#include "MailListModel.h"
#include "PagedMailList.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

// A manager that offers the row stream of the manager under it, and whose
// statements can be made to fail.
class TFailingPages : public TFaultInjectingDatabase, public THostRowStream {
 public:
  // Derives from THostRowStream because a list is read in pages only over a manager that offers
  // that interface. The cast to a reference throws std::bad_cast when the inner manager has no row
  // stream, so a wrong pairing fails at construction and not in the middle of a test.
  explicit TFailingPages(hostdb::THostManager& inner)
      : TFaultInjectingDatabase(inner), inner_(dynamic_cast<THostRowStream&>(inner)) {}
  void StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) override {
    // The stream goes straight to the inner manager, past the statement failures the base class
    // injects, so it needs a switch of its own. LastError and the exception carry the same text,
    // which lets a test recognise the injected error by what().
    if (failStream) {
      LastError = "injected failure";
      throw std::runtime_error(LastError);
    }
    inner_.StreamQuery(name, sql, sink);
  }
  bool failStream = false;

 private:
  // The same manager the base class wraps, seen through its stream interface. It is not owned and
  // has to outlive this object.
  THostRowStream& inner_;
};

// One row for TListFile::Add. The strings are plain pointers, so they must stay valid until Add
// returns; callers that build them keep the std::string in a local variable.
struct TMail {
  const char* uidl;
  int account;  // 1 or 2
  const char* messageId;
  const char* subject;  // UTF-8
  const char* fromMail;
  const char* fromName;  // UTF-8
  const char* date;
  int seen, inserted, deleted;  // inserted: 1 for the document, -1 refused
};

// The rows are chosen to collide. a1 and b1, a2 and b2, a7 and b3 share a Message-ID across
// accounts, and b3 is registered, so a twin can carry a document. a5 has no Message-ID, a4 has its
// sender in the other letter case, a3 is refused, a6 is marked deleted, and three mails have the
// same date, which leaves their order to the tie-break.
const TMail kMails[] = {
    {"a1", 1, "<one@x>", "ЗАЯВЛЕНИЕ за достъп", "ivan@example.org", "Иван Петров",
     "2026-03-01 10:00:00", 0, 0, 0},
    {"a2", 1, "<two@x>", "Заявление за справка", "maria@example.org", "Мария Иванова",
     "2026-03-02 10:00:00", 1, 1, 0},
    {"a3", 1, "<three@x>", "Покана", "office@example.bg", "Деловодство", "2026-03-03 10:00:00", 0,
     -1, 0},
    {"a4", 1, "<four@x>", "жалба", "IVAN@EXAMPLE.ORG", "иван петров", "2026-03-04 10:00:00", 2, 0,
     0},
    {"a5", 1, "", "Без идентификатор", "nobody@example.org", "", "2026-03-05 10:00:00", 0, 0, 0},
    {"a6", 1, "<six@x>", "Скрито", "hidden@example.org", "Скрит", "2026-03-06 10:00:00", 0, 0, 1},
    {"a7", 1, "<seven@x>", "Отговор", "petar@example.org", "Петър", "2026-03-07 10:00:00", 1, 0, 0},
    {"b1", 2, "<one@x>", "ЗАЯВЛЕНИЕ за достъп", "ivan@example.org", "Иван Петров",
     "2026-03-01 10:05:00", 0, 0, 0},
    {"b2", 2, "<two@x>", "Заявление за справка", "maria@example.org", "Мария Иванова",
     "2026-03-02 10:05:00", 0, 0, 0},
    {"b3", 2, "<seven@x>", "Отговор", "petar@example.org", "Петър", "2026-03-07 10:05:00", 0, 1, 0},
    // Sent the same second as a5 and b5.
    {"a8", 1, "<nine@x>", "Равни", "same@example.org", "", "2026-03-05 10:00:00", 0, 0, 0},
    {"b5", 2, "<ten@x>", "Равни", "same@example.org", "", "2026-03-05 10:00:00", 1, 0, 0},
    {"b4", 2, "<eight@x>", "Undated", "late@example.org", "Late", "1899-12-30 00:00:00", 0, 0, 0},
};

class TListFile {
 public:
  explicit TListFile(const std::string& host = "sqlite") : manager(Open(host)), db(*manager) {
    db.Init();
    accounts[0] = db.AddAccount({1, "office@example.org", "127.0.0.1:1", "u", "p", 0});
    accounts[1] = db.AddAccount({1, "desk@example.org", "127.0.0.1:1", "u", "p", 0});
    document = db.AddDocument(W1251("ВХ-12"));
  }
  // Writes the row with SQL of its own, so that a test can set the seen, registered and deleted
  // flags directly instead of going through the client's commands.
  void Add(const TMail& m) {
    const std::string sql =
        "insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_SUBJECT, "
        "EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE, EML_SEEN, EML_DOCINSERTED, EML_DELETED) "
        "values (:uidl, :messid, :header, :account, :subject, :frommail, :fromname, :to, :date, "
        ":seen, :inserted, :deleted)";
    auto params = db.SQLParams(sql);
    params->ParamByName("uidl").SetString(m.uidl);
    params->ParamByName("messid").SetString(m.messageId);
    params->ParamByName("header").SetBlobText("Subject: x\r\n");
    // The account in a TMail counts from 1: account 2 is accounts[1], the id the database gave the
    // second account.
    params->ParamByName("account").SetInteger(accounts[m.account - 1]);
    params->ParamByName("subject").SetString(W1251(m.subject));
    params->ParamByName("frommail").SetString(m.fromMail);
    params->ParamByName("fromname").SetString(W1251(m.fromName));
    params->ParamByName("to").SetString("office@example.org");
    params->ParamByName("date").SetString(m.date);
    params->ParamByName("seen").SetInteger(m.seen);
    // A positive mark becomes the id of the document made in the constructor, while 0 and -1 are
    // stored as they are. A test therefore need not know the document's id.
    params->ParamByName("inserted").SetInteger(m.inserted > 0 ? document : m.inserted);
    params->ParamByName("deleted").SetInteger(m.deleted);
    // The manager reports a failure by returning false. It becomes an exception so that no test
    // goes on with a row missing.
    if (!db.ExecSQLWithParams("add", sql, *params)) throw std::runtime_error(db.LastError);
  }

  // Called from the constructor's initializer list, so it may use only dir, which is declared
  // before manager and is already built. Any host other than "postgresql" gets the SQLite file.
  std::unique_ptr<hostdb::THostManager> Open(const std::string& host) {
    if (host == "postgresql")
      return std::make_unique<TPostgresDatabase>(TPostgresCluster::Shared().FreshSchemaUri());
    return std::make_unique<TSqliteDatabase>(dir.File("list.db"));
  }

  // The order of these members matters. manager is opened on a path in dir, and db refers to what
  // manager owns; on destruction the manager goes first and the directory after it.
  TTempDir dir;
  std::unique_ptr<hostdb::THostManager> manager;
  hostdb::THostManager& db;
  int accounts[2] = {};
  int document = 0;
};

// A client and a model over one manager.
struct TList {
  TList(THostDatabase& database, const QString& search, bool unread = false,
        bool unregistered = false)
      : client(&database, 1, messages) {
    // Filter and search are set before the first Reopen, so the list is already narrowed when it
    // is first read.
    client.SetFilter(unread, unregistered);
    model.SetSearch(search);
    Reopen();
  }
  void Reopen() {
    // The rebind spans the whole change of dataset: it begins before the client opens the list
    // anew and ends when the method returns or throws. Set is reached only if OpenMailList
    // succeeded.
    TMailListModel::TRebind rebind(model);
    list = client.OpenMailList();
    rebind.Set(list);
  }
  // Declared before client, which is constructed with it.
  TStdErrMessages messages;
  TMailClient client;
  TMailListModel model;
  TDataSet* list = nullptr;
};

// Everything the window and its commands read of the list.
std::vector<std::string> Snapshot(TMailListModel& model) {
  // One line for the counts and the focus, then one for each row, so that two models can be
  // compared as vectors of text. Every row is visited, which makes a paged list read all its
  // pages.
  std::vector<std::string> out;
  out.push_back("rows " + std::to_string(model.rowCount()) + " of " +
                std::to_string(model.TotalRows()) + ", unread " +
                std::to_string(model.UnreadShown()) + ", focus " +
                std::to_string(model.CurrentRow()));
  for (int row = 0; row < model.rowCount(); ++row) {
    std::string line = std::to_string(model.RowInteger(row, colId));
    // Each column is taken twice: as the grid shows it, through data(), and as the commands read
    // it, through RowText. The two go by different paths and can differ.
    for (int column = 0; column < colCount; ++column) {
      line += "|" + model.index(row, column).data().toString().toStdString();
      line += "/" + model.RowText(row, column);
    }
    // A row without a colour of its own returns an invalid variant and is noted as "-", so that
    // "no colour" and "some colour" do not compare equal.
    const QVariant background = model.index(row, colSubject).data(Qt::BackgroundRole);
    line += background.isValid() ? "|" + background.value<QColor>().name().toStdString() : "|-";
    const QVariant font = model.index(row, colSubject).data(Qt::FontRole);
    line += font.isValid() && font.value<QFont>().bold() ? "|bold" : "|plain";
    line += model.RowRegistered(row) ? "|registered" : "";
    line += model.RowRefused(row) ? "|refused" : "";
    const TMailListModel::TTwin twin = model.RowTwin(row);
    line += "|twin " + twin.accountMail + " " + twin.document;
    out.push_back(line);
  }
  return out;
}

// The dataset's current row, as the registration reads it.
std::string Focused(TDataSet& list) {
  // Fields are read only when there is a current row. They come from the dataset and not from the
  // model, which shows whether reading other rows has moved the dataset away from the focused one.
  if (list.RecordCount() < 1) return "none";
  return std::to_string(list.RecNo()) + " " + list.FieldByName("EML_UIDL").AsString() + " " +
         list.FieldByName("EML_SUBJECT").AsString() + " " + list.FieldByName("EML_ID").AsString();
}

// A sortColumn of -1 means that sort is not called and order is not used. name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct TViewCase {
  const char* name;
  const char* search;  // UTF-8
  int sortColumn;
  Qt::SortOrder order;
  bool unread, unregistered;
};

// Host is virtual so that the PostgreSQL fixture can reuse the same SetUp and the same body. Each
// test gets a new TListFile with the rows of kMails.
class TPagedListTest : public ::testing::TestWithParam<TViewCase> {
 protected:
  virtual std::string Host() const { return "sqlite"; }
  void SetUp() override {
    std::string unavailable;
    // Skipping in SetUp returns at once and the test body is not run, so file may stay null here.
    if (Host() == "postgresql" && !TPostgresCluster::Available(&unavailable))
      GTEST_SKIP() << unavailable;
    file = std::make_unique<TListFile>(Host());
    for (const TMail& m : kMails) file->Add(m);
  }
  void ShowsWhatTheWholeListShows();
  std::unique_ptr<TListFile> file;
};

// A fixture class of its own is needed because parameterised tests are registered and instantiated
// for each fixture; this gives the views a second run over the other database.
class TPagedListPgTest : public TPagedListTest {
 protected:
  std::string Host() const override { return "postgresql"; }
};

TEST_P(TPagedListTest, ShowsWhatTheWholeListShows) {
  ShowsWhatTheWholeListShows();
}
TEST_P(TPagedListPgTest, ShowsWhatTheWholeListShows) {
  ShowsWhatTheWholeListShows();
}

void TPagedListTest::ShowsWhatTheWholeListShows() {
  const TViewCase& c = GetParam();
  TListFile& file = *this->file;
  // The wrapper passes statements on but offers no row stream, so the client falls back to the
  // whole list in memory over the very same rows.
  TFaultInjectingDatabase plain(file.db);
  TList whole(plain, QString::fromUtf8(c.search), c.unread, c.unregistered);
  TList paged(file.db, QString::fromUtf8(c.search), c.unread, c.unregistered);
  // Without these two checks the test could compare a list with another of its own kind and prove
  // nothing.
  ASSERT_NE(dynamic_cast<TPagedMailList*>(paged.list), nullptr);
  ASSERT_EQ(dynamic_cast<TPagedMailList*>(whole.list), nullptr);
  for (TList* list : {&whole, &paged})
    if (c.sortColumn >= 0) list->model.sort(c.sortColumn, c.order);
  const std::vector<std::string> expected = Snapshot(whole.model);
  EXPECT_EQ(Snapshot(paged.model), expected);
  EXPECT_EQ(Focused(*paged.list), Focused(*whole.list));
  // The focus moves with the grid and stays over reads of other rows.
  for (int row : {whole.model.rowCount() - 1, 1, 0}) {
    // With no rows the first candidate is -1, and a list of one row has no row 1; both are passed
    // over.
    if (row < 0 || row >= whole.model.rowCount()) continue;
    whole.model.SetCurrentRow(row);
    paged.model.SetCurrentRow(row);
    // The value is thrown away, only the read matters. With the focus on the last row, painting
    // row 0 may bring in other rows, and the dataset must still stand on the focused one
    // afterwards.
    whole.model.index(0, colSubject).data();
    paged.model.index(0, colSubject).data();
    EXPECT_EQ(Focused(*paged.list), Focused(*whole.list)) << row;
  }
  // The search changes without a reopen, the sort stays.
  whole.model.SetSearch(QString());
  paged.model.SetSearch(QString());
  // A rebind that begins and ends with no Set between: the model keeps its dataset and lists its
  // rows again with the new search.
  for (TList* list : {&whole, &paged}) TMailListModel::TRebind rebind(list->model);
  EXPECT_EQ(Snapshot(paged.model), Snapshot(whole.model));
}

// Search terms differ in case from the stored text, "заявление" against "ЗАЯВЛЕНИЕ" and "Ivan@"
// against "ivan@" and "IVAN@". The Cyrillic ones matter most, since SQLite by itself folds only
// ASCII letters. One case matches nothing, to cover the empty list, and some join a sort with a
// search or a filter.
const TViewCase kViews[] = {
    TViewCase{"AllNewestFirst", "", -1, Qt::AscendingOrder, false, false},
    TViewCase{"SearchSubjectOtherCase", "заявление", -1, Qt::AscendingOrder, false, false},
    TViewCase{"SearchSenderAddress", "Ivan@", -1, Qt::AscendingOrder, false, false},
    TViewCase{"SearchSenderNameCyrillic", "ИВАН", -1, Qt::AscendingOrder, false, false},
    TViewCase{"SearchMatchesNothing", "нищо такова", -1, Qt::AscendingOrder, false, false},
    TViewCase{"SortBySubject", "", colSubject, Qt::AscendingOrder, false, false},
    TViewCase{"SortByDocumentDescending", "", colRegDoc, Qt::DescendingOrder, false, false},
    TViewCase{"SortByDateAscending", "", colDate, Qt::AscendingOrder, false, false},
    TViewCase{"SortByAccountWithSearch", "за", colAccountMail, Qt::DescendingOrder, false, false},
    TViewCase{"UnreadOnly", "", -1, Qt::AscendingOrder, true, false},
    TViewCase{"UnregisteredSortedBySender", "", colFromMail, Qt::AscendingOrder, false, true}};
const auto kViewName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Views, TPagedListTest, ::testing::ValuesIn(kViews), kViewName);
INSTANTIATE_TEST_SUITE_P(Views, TPagedListPgTest, ::testing::ValuesIn(kViews), kViewName);

// More mails than the pages kept at once: rows read in any order are the
// right ones.
void RowsReadInAnyOrderAreTheirOwn(TListFile& file) {
  std::vector<std::string> uidls;
  for (int i = 0; i < 1300; ++i) {
    char date[32];
    // The day stays within 1 to 25, so the date is valid in each month used, February included.
    // Mail 1299 gets month 1 + 2, day 1 + 54 % 25 = 5, hour 3 and minute 39: "2026-03-05
    // 03:39:00". The dates do not simply rise with i, so the list's order is not the order of
    // insertion.
    std::snprintf(date, sizeof date, "2026-%02d-%02d %02d:%02d:00", 1 + i / 600, 1 + i / 24 % 25,
                  i % 24, i % 60);
    const std::string uidl = "m" + std::to_string(i);
    const std::string subject = "Писмо " + std::to_string(i);
    // The Message-ID is empty, so none of these mails has a twin. Accounts alternate and every
    // second mail is seen.
    file.Add(
        {uidl.c_str(), 1 + i % 2, "", subject.c_str(), "a@example.org", "", date, i % 2, 0, 0});
  }
  TFaultInjectingDatabase plain(file.db);
  TList whole(plain, QString());
  TList paged(file.db, QString());
  ASSERT_EQ(paged.model.rowCount(), 1300);
  std::vector<int> rows;
  // Jumps back and forth through the list: k = 0, 1, 2, 3 gives rows 0, 288, 576 and 533. Pages
  // dropped on the way have to be read again.
  for (int k = 0; k < 60; ++k) rows.push_back((k * 611 + (k % 3) * 977) % 1300);
  // Then the first and last rows and neighbours on both sides of 256, 512 and 1024, where a row
  // number off by one would show.
  rows.insert(rows.end(), {0, 255, 256, 257, 511, 512, 1023, 1024, 1299});
  for (int row : rows) {
    EXPECT_EQ(paged.model.RowText(row, colUidl), whole.model.RowText(row, colUidl)) << row;
    EXPECT_EQ(paged.model.index(row, colSubject).data(), whole.model.index(row, colSubject).data())
        << row;
  }
  // After the sort, rows read under the old order must not be served for the new one; the
  // snapshots compare all 1300.
  paged.model.sort(colSubject, Qt::DescendingOrder);
  whole.model.sort(colSubject, Qt::DescendingOrder);
  EXPECT_EQ(Snapshot(paged.model), Snapshot(whole.model));
}

TEST(TPagedListPages, RowsReadInAnyOrderAreTheirOwn) {
  TListFile file;
  RowsReadInAnyOrderAreTheirOwn(file);
}

TEST(TPagedListPages, RowsReadInAnyOrderAreTheirOwnOverPostgreSQL) {
  std::string unavailable;
  if (!TPostgresCluster::Available(&unavailable)) GTEST_SKIP() << unavailable;
  TListFile file("postgresql");
  RowsReadInAnyOrderAreTheirOwn(file);
}

// A letter in three of the user's accounts: twins are found between any
// two of them, the account with the most letters among them, and never
// within one account.
TEST(TPagedListTwins, TwinsAreFoundBetweenAnyTwoOfThreeAccounts) {
  TListFile file;
  const int box = file.db.AddAccount({1, "box@example.org", "127.0.0.1:1", "u", "p", 0});
  const int office = file.accounts[0], desk = file.accounts[1];
  // twin is the mail address of the account expected to hold the other copy, empty for none. o2
  // and o3 share <m3@x> inside one account and must both point to box, not to each other.
  const struct {
    const char* uidl;
    int account;
    const char* messageId;
    const char* twin;
  } mails[] = {
      {"o1", office, "<m1@x>", "desk@example.org"}, {"o2", office, "<m3@x>", "box@example.org"},
      {"o3", office, "<m3@x>", "box@example.org"},  {"o4", office, "<alone@x>", ""},
      {"d1", desk, "<m1@x>", "office@example.org"}, {"d2", desk, "<m2@x>", "box@example.org"},
      {"b1", box, "<m2@x>", "desk@example.org"},    {"b2", box, "<m3@x>", "office@example.org"},
  };
  // Placed after a literal 0 in the time, so it has to stay one digit; eight mails use 0 to 7.
  int minute = 0;
  for (const auto& m : mails)
    ASSERT_TRUE(file.db.ExecSQL(
        "add", "insert into EMAILS (EML_UIDL, EML_MESSID, EML_ACCOUNTID, EML_DATE) values ('" +
                   std::string(m.uidl) + "', '" + m.messageId + "', " + std::to_string(m.account) +
                   ", '2026-04-01 10:0" + std::to_string(minute++) + ":00')"));
  TFaultInjectingDatabase plain(file.db);
  // The first host streams rows and gives the paged list, the second gives the whole one, so both
  // ways of finding twins meet the same expectations.
  for (THostDatabase* host : std::vector<THostDatabase*>{&file.db, &plain}) {
    TList list(*host, QString());
    ASSERT_EQ(list.model.rowCount(), 8);
    for (int row = 0; row < 8; ++row) {
      const std::string uidl = list.model.RowText(row, colUidl);
      // Matched by UIDL, so the check does not depend on the order in which the list shows the
      // mails.
      for (const auto& m : mails) {
        if (uidl == m.uidl) EXPECT_EQ(list.model.RowTwin(row).accountMail, m.twin) << uidl;
      }
    }
  }
}

// Mails without a Message-ID, so that opening the list reads no page.
void AddPlainMails(TListFile& file, int count) {
  // Each mail is a minute later than the one before: number 599 gets day 10, hour 9, minute 59.
  // The day is 1 + i / 60, so dates stay valid in May up to a count of 1860.
  for (int i = 0; i < count; ++i) {
    char date[32];
    std::snprintf(date, sizeof date, "2026-05-%02d %02d:%02d:00", 1 + i / 60, i / 60 % 24, i % 60);
    const std::string uidl = "p" + std::to_string(i);
    file.Add({uidl.c_str(), 1, "", "Писмо", "a@example.org", "", date, 0, 0, 0});
  }
}

// A page the manager cannot read: the command reading the row gets the
// manager's error, painting shows a blank cell, and once the manager reads
// again the same list reads on with nothing lost or changed.
TEST(TPagedListFailure, AFailedPageReadIsAnErrorAndLosesNothing) {
  TListFile file;
  AddPlainMails(file, 600);
  TFailingPages host(file.db);
  TList paged(host, QString());
  TFaultInjectingDatabase plain(file.db);
  TList whole(plain, QString());
  const std::string rows = "select count(*), sum(EML_SEEN), sum(EML_DOCINSERTED) from EMAILS";
  // Read through file.db and not through host, so that the injected failures do not touch the
  // check itself. Equal sums before and after show that no mail was lost and no mark changed.
  auto sums = [&] {
    TDataSet& ds = file.db.OpenQuery("sums", rows, 1, 0);
    return ds.Fields(0).AsString() + " " + ds.Fields(1).AsString() + " " + ds.Fields(2).AsString();
  };
  const std::string stored = sums();

  // Set only after both lists are open, so that it hits page reads and not the opening. It has to
  // last over all the reads in the loop, until FailNone.
  host.FailAt(1, TFaultInjectingDatabase::TFailMode::Throw, true);
  for (int row : {0, 300, 599}) {
    try {
      paged.model.RowText(row, colUidl);
      ADD_FAILURE() << "a failed page read went unnoticed: row " << row;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "injected failure");
    }
    // The same row asked for by painting: data() must give an invalid value and let no exception
    // out into Qt. The id in the next check is known without reading the page, so it stays right
    // even now.
    EXPECT_FALSE(paged.model.index(row, colUidl).data().isValid()) << row;
    EXPECT_EQ(paged.model.RowInteger(row, colId), whole.model.RowInteger(row, colId)) << row;
  }
  EXPECT_EQ(paged.model.rowCount(), 600);
  EXPECT_EQ(paged.model.UnreadShown(), 600);

  host.FailNone();
  // There is no reopen in between, so the failed pages must not have been remembered as blank.
  EXPECT_EQ(Snapshot(paged.model), Snapshot(whole.model));
  EXPECT_EQ(sums(), stored);
}

// The list that cannot be read anew: the reopen fails with the manager's
// error, the grid is left empty rather than showing rows it could not read,
// and the next reopen lists the mails again.
TEST(TPagedListFailure, AFailedReopenIsAnErrorAndTheNextOneListsTheMails) {
  TListFile file;
  AddPlainMails(file, 300);
  TFailingPages host(file.db);
  TList paged(host, QString());
  const std::vector<std::string> before = Snapshot(paged.model);
  // Opening reads the list through the row stream, so this is the switch that makes a reopen fail.
  host.failStream = true;
  try {
    paged.Reopen();
    ADD_FAILURE() << "a failed reopen went unnoticed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "injected failure");
  }
  EXPECT_EQ(paged.model.rowCount(), 0);
  EXPECT_EQ(paged.model.TotalRows(), 0);
  // Asking for a row of the emptied list gives an empty text, not an error and not a row of the
  // list before.
  EXPECT_EQ(paged.model.RowText(0, colUidl), "");
  host.failStream = false;
  // The same client and model are used again, so the failure must have left nothing behind that
  // stops a later open.
  paged.Reopen();
  EXPECT_EQ(Snapshot(paged.model), before);
}

// A mail gone from the database after the list was opened reads as blank,
// and a sort, which reads the list anew, keeps every row it showed and the
// focus on its mail.
TEST(TPagedListFailure, AMailGoneMeanwhileReadsBlankAndSortingKeepsTheRows) {
  TListFile file;
  AddPlainMails(file, 600);
  TList paged(file.db, QString());
  const int row = 550;
  // Taking the id does not read the page, and the text read below is that of row 10. Row 550 must
  // stay unread until its mail is deleted, or its text could still come from a page already held.
  const int id = paged.model.RowInteger(row, colId);
  paged.model.SetCurrentRow(10);
  const std::string focused = paged.model.RowText(10, colUidl);
  ASSERT_TRUE(file.db.ExecSQL("gone", "delete from EMAILS where EML_ID = " + std::to_string(id)));
  // Dated after all the others and added behind the list's back. It would come up on a reopen, but
  // a sort must not bring it in.
  file.Add({"late", 1, "", "Ново", "new@example.org", "", "2026-06-01 10:00:00", 0, 0, 0});

  EXPECT_EQ(paged.model.RowText(row, colUidl), "");
  EXPECT_EQ(paged.model.index(row, colSubject).data().toString(), "");
  EXPECT_EQ(paged.model.RowInteger(row, colId), id);
  paged.model.sort(colUidl, Qt::AscendingOrder);
  EXPECT_EQ(paged.model.rowCount(), 600);
  // The sort moves the focused mail to another row, so the focus is checked by UIDL and not by
  // number.
  EXPECT_EQ(paged.model.RowText(paged.model.CurrentRow(), colUidl), focused);
  // The row count alone proves little: 600 less the deleted mail plus the late one is 600 again.
  // So the loop makes sure that the late mail is absent and that exactly one row reads blank.
  int blank = 0;
  for (int r = 0; r < paged.model.rowCount(); ++r) {
    EXPECT_NE(paged.model.RowText(r, colUidl), "late");
    if (paged.model.RowText(r, colUidl).empty()) ++blank;
  }
  EXPECT_EQ(blank, 1);
  // The mail gone sorts as an empty text does: first.
  EXPECT_EQ(paged.model.RowInteger(0, colId), id);
}

}  // namespace
}  // namespace kelvor::test
