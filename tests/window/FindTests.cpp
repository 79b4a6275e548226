// Finding a mail in a long list: the search box and its count, sorting by a
// column, and the dates as the clerk reads them.
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>

#include "Cp1251.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// Subjects and names in Windows-1251, KOI8-R and UTF-8.
const char* const kKoi8Subject = "=?koi8-r?B?8tXTy8nKIM/U3sXU?=";       // Руский отчет
const char* const kUtf8Subject = "=?utf-8?B?0J7QsdGJ0LXQvdC40LU=?=";    // Общение
const char* const kCp1251Name = "=?windows-1251?B?yOLg7SDP5fLw7uI=?=";  // Иван Петров

class TFindTest : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    AddMail("u1", "Invoice", "Mon, 21 Dec 2026 10:00:00 +0200", kCp1251Name, "ivan@example.org");
    AddMail("u2", kKoi8Subject, "Mon, 21 Dec 2026 11:00:00 +0200", "Bob", "bob@example.org");
    AddMail("u3", kUtf8Subject, "Mon, 21 Dec 2026 12:00:00 +0200", "Ann", "ann@example.org");
    // ОТЧЕТ за декември
    AddMail("u4", "=?windows-1251?B?ztLXxdIg5+Ag5OXq5ezi8Og=?=", "Mon, 21 Dec 2026 13:00:00 +0200",
            "Cy", "cy@example.org");
    Start();
    Show();
  }
  void Type(const char* utf8) { Find<QLineEdit>("edtSearch")->setText(QString::fromUtf8(utf8)); }
  std::string Count() { return Find<QLabel>("lblCount")->text().toStdString(); }
  void ClickHeader(int column) {
    QHeaderView* header = window->Grid().horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
  }
};

TEST_F(TFindTest, TheSearchMatchesSubjectAndSenderWhateverTheCaseAndCountsWhatItShows) {
  ASSERT_EQ(ListedUidls(), (std::vector<std::string>{"u4", "u3", "u2", "u1"}));
  EXPECT_EQ(Count(), "Показани: 4 от 4, непрочетени: 4");
  struct TCase {
    const char* text;
    std::vector<std::string> shown;
  };
  const TCase cases[] = {
      {"отчет", {"u4", "u2"}},  // a Windows-1251 and a KOI8-R subject, either case
      {"ОБЩ", {"u3"}},          // UTF-8
      {"иван", {"u1"}},         // the sender's name
      {"BOB@", {"u2"}},         // the sender's address
      {"няма такова", {}},     {"", {"u4", "u3", "u2", "u1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    Type(c.text);
    EXPECT_EQ(ListedUidls(), c.shown);
  }
  // The count follows, and a mail previewed is no longer unread.
  Type("отчет");
  EXPECT_EQ(Count(), "Показани: 2 от 4, непрочетени: 2");
  Select({RowOf("u2")});
  Click("btnPreview");
  EXPECT_EQ(Count(), "Показани: 2 от 4, непрочетени: 1");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});

  // A selected mail stays selected while it is shown; a refresh keeps the
  // search.
  Type("отч");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});
  AddMail("u5", "=?windows-1251?B?zvnlIOXk6O0g7vL35fI=?=",  // Още един отчет
          "Mon, 21 Dec 2026 14:00:00 +0200");
  Click("bntCheck");
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u5", "u4", "u2"}));
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});
}

TEST_F(TFindTest, AClickOnAHeaderSortsAndTheOrderOutlivesARefresh) {
  Select({RowOf("u1")});
  Focus(RowOf("u1"));
  ClickHeader(colFromMail);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u2", "u4", "u1"}));
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u1"}) << "the selection follows its mail";
  EXPECT_EQ(FocusedUidl(), "u1");
  window->btnChooseClick();
  EXPECT_EQ(window->CurMailId(),
            std::stoi(Scalar("select EML_ID from EMAILS where EML_UIDL = 'u1'")))
      << "the focused row is the current mail";

  ClickHeader(colFromMail);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u1", "u4", "u2", "u3"}));
  AddMail("u5", "Late", "Mon, 21 Dec 2026 14:00:00 +0200", "Dee", "dee@example.org");
  Click("bntCheck");
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u1", "u5", "u4", "u2", "u3"}));

  // A third click: newest first again.
  ClickHeader(colFromMail);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u5", "u4", "u3", "u2", "u1"}));

  // A Cyrillic subject sorts by its letters, whatever their case.
  ClickHeader(colSubject);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u1", "u5", "u3", "u4", "u2"}));
}

TEST_F(TFindTest, DatesAreWrittenTheBulgarianWayAndAnUndatedMailShowsNone) {
  EXPECT_EQ(Cell(RowOf("u1"), colDate), "21.12.2026 10:00");
  Sql("update EMAILS set EML_DATE = '1899-12-30 00:00:00' where EML_UIDL = 'u1'");
  Click("bntCheck");
  EXPECT_EQ(Cell(RowOf("u1"), colDate), "");
  EXPECT_EQ(Scalar("select EML_DATE from EMAILS where EML_UIDL = 'u1'"), "1899-12-30 00:00:00")
      << "the stored value stays";
  EXPECT_EQ(DisplayDate("2026-02-03T04:05:06"), QString("03.02.2026 04:05"));
  EXPECT_EQ(DisplayDate("not a date"), QString("not a date"));
}

}  // namespace
}  // namespace kelvor::test
