// The list: row colours, the registered-document text, the filter, and when
// the list is (and is not) reopened.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "Cp1251.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// The colouring rules over the host's real datasets, nulls included, which the
// mail table itself never holds.
TEST(MailListModelTest, RowColourAndRegisteredDocumentText) {
  // The fields seen and inserted are SQL literals pasted into the query, so "NULL" becomes a real
  // null. An empty colour means the row has no background of its own.
  struct TCase {
    const char* name;
    const char* seen;
    const char* inserted;
    std::optional<QColor> colour;
    const char* regDoc;
  };
  const QColor seen(215, 228, 242), green(0, 128, 0), red(255, 0, 0);
  // Registration outranks having been seen: seen 1 with inserted 17 gives green, and with -1 gives
  // red. A null registration state counts as refused, while a null seen state counts as unseen.
  // The stored document text is the same in each row, so the refusal text must come from the
  // model.
  const TCase cases[] = {
      {.name = "new", .seen = "0", .inserted = "0", .colour = std::nullopt, .regDoc = "ВХ-17"},
      {.name = "seen", .seen = "1", .inserted = "0", .colour = seen, .regDoc = "ВХ-17"},
      {.name = "seen more than once",
       .seen = "2",
       .inserted = "0",
       .colour = seen,
       .regDoc = "ВХ-17"},
      {.name = "seen and registered",
       .seen = "1",
       .inserted = "17",
       .colour = green,
       .regDoc = "ВХ-17"},
      {.name = "registered unseen",
       .seen = "0",
       .inserted = "17",
       .colour = green,
       .regDoc = "ВХ-17"},
      {.name = "refused",
       .seen = "0",
       .inserted = "-1",
       .colour = red,
       .regDoc = "Отказана регистрация"},
      {.name = "seen and refused",
       .seen = "1",
       .inserted = "-1",
       .colour = red,
       .regDoc = "Отказана регистрация"},
      {.name = "null registration state",
       .seen = "0",
       .inserted = "NULL",
       .colour = red,
       .regDoc = "Отказана регистрация"},
      {.name = "null seen state",
       .seen = "NULL",
       .inserted = "0",
       .colour = std::nullopt,
       .regDoc = "ВХ-17"},
      {.name = "both null",
       .seen = "NULL",
       .inserted = "NULL",
       .colour = red,
       .regDoc = "Отказана регистрация"},
  };
  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  TTempDir dir;
  TSqliteDatabase db(dir.File("model.db"));
  std::string sql;
  for (const TCase& c : cases) {
    // "union all" keeps each row, where a plain union would drop duplicates.
    if (!sql.empty()) sql += " union all ";
    // The document text goes in through W1251 and has to come out of the model as the same
    // Cyrillic text.
    sql += std::string("select '") + c.name + "' as EML_SUBJECT, " + c.seen + " as eml_seen, " +
           c.inserted + " as EML_DOCINSERTED, '" + W1251("ВХ-17") + "' as doc_idtxt";
  }
  TDataSet& ds = db.OpenQuery("wqAllMsg", sql, 1, 0);
  TMailListModel model;
  {
    // The block ends this object's life before the model is read below.
    TMailListModel::TRebind rebind(model);
    rebind.Set(&ds);
  }
  // The loop indexes cases by row, so the counts must agree first.
  ASSERT_EQ(model.rowCount(), static_cast<int>(std::size(cases)));
  for (int row = 0; row < model.rowCount(); ++row) {
    const TCase& c = cases[row];
    SCOPED_TRACE(c.name);
    // Confirms that the query returned the rows in table order. Without that, the expectations
    // below would be matched to the wrong case.
    ASSERT_EQ(model.index(row, colSubject).data().toString().toStdString(), c.name);
    // Several columns are sampled to show that the colour belongs to the whole row and not to one
    // cell.
    for (int column : {colFromMail, colSubject, colRegDoc}) {
      const QVariant background = model.index(row, column).data(Qt::BackgroundRole);
      if (c.colour) {
        EXPECT_EQ(background.value<QColor>(), *c.colour) << column;
      } else {
        // An uncoloured row must give no value at all, which leaves the view to its default
        // background. A white colour would fail here.
        EXPECT_FALSE(background.isValid()) << column;
      }
    }
    EXPECT_EQ(model.index(row, colRegDoc).data().toString(), QString::fromUtf8(c.regDoc));
  }
}

TEST(MailListModelTest, SubjectShowsItsFullTextAndTheFocusedRowIsTheCurrentRow) {
  TTempDir dir;
  TSqliteDatabase db(dir.File("model.db"));
  const std::string longSubject(400, 'x');
  // Only the first select names its columns. In a union the later ones take the same names by
  // position, so 2 and 3 land in EML_ID.
  TDataSet& ds = db.OpenQuery("wqAllMsg",
                              "select 'first' as EML_SUBJECT, 1 as EML_ID union all select '" +
                                  longSubject + "', 2 union all select 'third', 3",
                              1, 0);
  TMailListModel model;
  {
    TMailListModel::TRebind rebind(model);
    rebind.Set(&ds);
  }
  EXPECT_EQ(model.index(1, colSubject).data().toString().toStdString(), longSubject);
  model.SetCurrentRow(2);
  // Reading other rows, as painting does, leaves the dataset on the focus.
  model.index(0, colSubject).data();
  // Another row's value is read while the focus is on row 2, and the two checks that follow show
  // the dataset is still there.
  EXPECT_EQ(model.RowInteger(1, colId), 2);
  // Model rows count from 0 and records from 1, so row 2 is record 3.
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(ds.FieldByName("EML_SUBJECT").AsString(), "third");
}

class TListTest : public TWindowTest {
 protected:
  // The mails exist before Start(), so tests can change their database rows between Start() and
  // Show().
  void SetUp() override {
    TWindowTest::SetUp();
    AddThreeMails();
  }
};

TEST_F(TListTest, ListsNewestFirstOnShowWithoutCheckingForMail) {
  Start();
  // Noted after Start(), so that only what Show() does is measured. The rows still appear, so they
  // come from the database.
  const int sessions = server.Sessions();
  Show();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u2", "u1"}));
  EXPECT_EQ(server.Sessions(), sessions);
  // Both are the same dataset object, not two with equal contents.
  EXPECT_EQ(window->MailList(), window->Model().DataSet());
}

TEST_F(TListTest, RegisteredMailShowsItsDocumentInGreen) {
  Start();
  const int docId = db.AddDocument(W1251("ВХ-5"));
  // Done before Show(), so the first load of the list already finds the registration.
  client->MarkRegistered(std::stoi(Scalar("select EML_ID from EMAILS where EML_UIDL = 'u2'")),
                         docId);
  Show();
  const int row = RowOf("u2");
  EXPECT_EQ(Cell(row, colRegDoc), "ВХ-5");
  EXPECT_EQ(Background(row).value<QColor>(), QColor(0, 128, 0));
  // A mail with no document shows an empty cell, which is distinct from the refusal text.
  EXPECT_EQ(Cell(RowOf("u1"), colRegDoc), "");
}

TEST_F(TListTest, RefreshShowsTheAccountAndProgressThenResetsTheBar) {
  Start();
  Show();
  QLabel* label = Find<QLabel>("lblAccount");
  QProgressBar* bar = Find<QProgressBar>("pbMails");
  std::vector<std::string> labels;
  // The label is empty again once the check is over, so the account's address can be seen only
  // from this hook while the check runs. One recorded entry means it ran once.
  messages.onProcess = [&] { labels.push_back(label->text().toStdString()); };
  Click("bntCheck");
  EXPECT_EQ(labels, std::vector<std::string>{"box@example.org"});
  EXPECT_EQ(bar->maximum(), 3) << "one step per message on the server";
  // Only the value goes back to 0, while the maximum stays at the 3 messages of the last check.
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(label->text(), "");
}

TEST_F(TListTest, FilterTakesEffectOnlyAtTheRefresh) {
  Start();
  // Leaves one mail of each kind: u2 seen, u3 refused, u1 untouched. The unread filter drops u2,
  // and adding the second filter drops u3 as well, so u1 is left.
  Sql("update EMAILS set EML_SEEN = 1 where EML_UIDL = 'u2'");
  Sql("update EMAILS set EML_DOCINSERTED = -1 where EML_UIDL = 'u3'");
  Show();
  Find<QCheckBox>("chkbUnRead")->click();
  EXPECT_EQ(Rows(), 3) << "ticking the box changes nothing yet";
  Click("bntCheck");
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u1"}));

  Find<QCheckBox>("chkbUnUsed")->click();
  Click("bntCheck");
  // A refused mail counts neither as registered nor as waiting.
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u1"}));
}

TEST_F(TListTest, ClearFilterUnticksBothBoxesAndRefreshesWithANewCheck) {
  Start();
  Sql("update EMAILS set EML_SEEN = 1 where EML_UIDL = 'u2'");
  Show();
  Find<QCheckBox>("chkbUnRead")->click();
  Find<QCheckBox>("chkbUnUsed")->click();
  Click("bntCheck");
  ASSERT_EQ(Rows(), 2);
  // Put on the server after the last check, so it can be listed below only if clearing the filter
  // checks for mail again.
  AddMail("u4", "Fourth", "Mon, 21 Dec 2026 13:00:00 +0200");
  const int sessions = server.Sessions();
  Click("btnClearFilter");
  EXPECT_FALSE(Find<QCheckBox>("chkbUnRead")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("chkbUnUsed")->isChecked());
  EXPECT_GT(server.Sessions(), sessions);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u4", "u3", "u2", "u1"}));
  // The client keeps the filter it last used apart from the boxes, and this one must be cleared as
  // well.
  EXPECT_FALSE(client->UnreadOnly());
}

TEST_F(TListTest, SecondShowReopensWithTheLastRefreshFilterWhileTheBoxesKeepTheirState) {
  Start();
  Show();
  QCheckBox* unread = Find<QCheckBox>("chkbUnRead");
  unread->click();
  Click("bntCheck");
  unread->click();  // unticked again, but no refresh follows
  window->close();
  EXPECT_TRUE(window->isHidden());
  // Changed while the window is hidden. That u1 is missing afterwards shows two things: the list
  // was read again, and the unread filter was still in force although its box is unticked.
  Sql("update EMAILS set EML_SEEN = 1 where EML_UIDL = 'u1'");
  Show();
  EXPECT_FALSE(unread->isChecked());
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u2"}));
}

TEST_F(TListTest, VisibleWindowIsRaisedWithoutReloading) {
  Start();
  Show();
  // Changes the database behind a list that is already open. Three rows after the second Show()
  // mean nothing was reloaded, and two after hiding and showing mean it was.
  Sql("update EMAILS set EML_DELETED = 1 where EML_UIDL = 'u1'");
  Show();
  EXPECT_EQ(Rows(), 3);
  window->hide();
  Show();
  EXPECT_EQ(Rows(), 2);
}

TEST_F(TListTest, ModesShowTheirButtons) {
  Start();
  struct TCase {
    int mode;
    bool registration, attach;
  };
  // The same window goes through all the modes in turn. The second 0 checks that buttons hidden by
  // modes 1 and 2 come back, and -1 shows neither group, just as 2 does.
  const TCase cases[] = {{.mode = 0, .registration = true, .attach = false},
                         {.mode = 1, .registration = false, .attach = true},
                         {.mode = 2, .registration = false, .attach = false},
                         {.mode = 0, .registration = true, .attach = false},
                         {.mode = -1, .registration = false, .attach = false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    window->ChooseMode(c.mode);
    EXPECT_TRUE(window->isVisible());
    for (const char* name : {"tbbtnIn", "tbbtnOut", "tbbtnIntr"})
      EXPECT_EQ(Find<QWidget>(name)->isVisible(), c.registration) << name;
    EXPECT_EQ(Find<QWidget>("btnChoose")->isVisible(), c.attach);
    // These buttons do not depend on the mode.
    for (const char* name : {"btnRejMail", "tbbtnDel", "btnPreview", "bntCheck"})
      EXPECT_TRUE(Find<QWidget>(name)->isVisible()) << name;
  }
}

TEST_F(TListTest, WithoutAccountsTheWindowStaysEmpty) {
  TSqliteDatabase other(dir.File("empty.db"));
  // The database is initialised but gets no account, so the client has nothing to check and the
  // window no list to open.
  other.Init();
  TMailClient lonely(&other, 7, messages);
  TfrmMailClient bare(messages);
  bare.AttachClient(&lonely, &other, 7);
  bare.ChooseMode(0);
  EXPECT_EQ(bare.MailList(), nullptr);
  EXPECT_EQ(bare.Model().rowCount(), 0);
  // Found through this window, because the fixture's own helpers work on another one.
  bare.findChild<QAbstractButton*>("bntCheck")->click();
  EXPECT_EQ(bare.Model().rowCount(), 0);
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  bare.DetachClient();

  // A window whose client could not be created shows an empty window.
  TfrmMailClient clientless(messages);
  clientless.ChooseMode(0);
  EXPECT_TRUE(clientless.isVisible());
  EXPECT_EQ(clientless.Model().rowCount(), 0);
  clientless.findChild<QAbstractButton*>("bntCheck")->click();
  clientless.findChild<QAbstractButton*>("tbbtnDel")->click();
  // The recorder is shared by both windows and is not cleared in between, so this covers the
  // clicks in each of them.
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvor::test
