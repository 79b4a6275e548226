// The window acts only on what the clerk sees: a row shows its new state as
// soon as it has it, a mail already registered or refused is acted on again
// only when the clerk says so, the list keeps its place over a reload, and a
// wait for a server leaves the window painting while its commands are
// refused.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Cp1251.h"
#include "FaultInjectingDatabase.h"
#include "MailRowDelegate.h"
#include "SessionMessages.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// The host of a registration test: records the call and registers the mail
// at once, as a host whose registration dialog returned.
TMailClient* gRegistrar = nullptr;
int gDocumentId = 0;
void RegisterAtOnce(int32_t kind, int32_t reserved, int32_t tag, int32_t mailId,
                    KelvorString subject, KelvorString fromMail, KelvorString fromName,
                    KelvorString path) {
  RecordSelected(kind, reserved, tag, mailId, subject, fromMail, fromName, path);
  if (gRegistrar) gRegistrar->MarkRegistered(mailId, gDocumentId);
}

class TPlaceTest : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    AddThreeMails();
  }
  void TearDown() override {
    gRegistrar = nullptr;
    TWindowTest::TearDown();
  }
  void StartShown() {
    Start();
    window->mailSelectedProc = RegisterAtOnce;
    gRegistrar = client.get();
    gDocumentId = db.AddDocument(W1251("ВХ-17"));
    Show();
  }
  void SelectOnly(const std::string& uidl) {
    Select({RowOf(uidl)});
    Focus(RowOf(uidl));
  }
  std::string TopUidl() const { return window->Model().RowText(window->Grid().rowAt(0), colUidl); }
};

TEST_F(TPlaceTest, ARegisteredMailTurnsGreenAtOnceAndIsRegisteredAgainOnlyOnYes) {
  StartShown();
  SelectOnly("u2");
  Click("tbbtnIn");
  ASSERT_EQ(gSelected.size(), 1u);
  const int row = RowOf("u2");
  EXPECT_EQ(Background(row).value<QColor>(), QColor(0, 128, 0)) << "without a refresh";
  EXPECT_EQ(Cell(row, colRegDoc), "ВХ-17");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});

  // The second click asks, and No, the default, changes nothing.
  const int downloads = CommandsStartingWith("RETR");
  Click("tbbtnIn");
  EXPECT_EQ(messages.Texts("question"),
            std::vector<std::string>{"Писмото вече е заведено като ВХ-17. Да бъде ли заведено "
                                     "отново?"});
  EXPECT_EQ(gSelected.size(), 1u);
  EXPECT_EQ(CommandsStartingWith("RETR"), downloads);

  messages.yesNoAnswers = {true};
  Click("tbbtnOut");
  EXPECT_EQ(gSelected.size(), 2u) << "Yes goes on";
}

// Each command on each state that asks: No stores, sends and passes nothing.
TEST_F(TPlaceTest, ActingOnARegisteredOrRefusedMailAsksFirst) {
  struct TCase {
    const char* name;
    const char* docInserted;  // the stored flag
    const char* command;
    const char* question;
  };
  const TCase cases[] = {
      {.name = "register a registered mail",
       .docInserted = "17",
       .command = "tbbtnIntr",
       .question = "Писмото вече е заведено като ВХ-17. Да бъде ли заведено отново?"},
      {.name = "refuse a registered mail",
       .docInserted = "17",
       .command = "btnRejMail",
       .question = "Писмото вече е заведено като ВХ-17. Да бъде ли отказана регистрацията му?"},
      {.name = "register a refused mail",
       .docInserted = "-1",
       .command = "tbbtnIn",
       .question = "Регистрацията на писмото е отказана. Да бъде ли заведено въпреки това?"},
      {.name = "refuse a refused mail",
       .docInserted = "-1",
       .command = "btnRejMail",
       .question = "Регистрацията на писмото вече е отказана. Да бъде ли отказана отново?"},
  };
  StartShown();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flag = c.docInserted == std::string("17") ? std::to_string(gDocumentId)
                                                                : std::string(c.docInserted);
    Sql("update EMAILS set EML_DOCINSERTED = " + flag + " where EML_UIDL = 'u2'");
    Click("bntCheck");
    messages.entries.clear();
    gSelected.clear();
    messages.inputAnswers = {"a reason"};
    SelectOnly("u2");
    Click(c.command);
    EXPECT_EQ(messages.Texts("question"), std::vector<std::string>{c.question});
    EXPECT_TRUE(messages.Texts("input").empty());
    EXPECT_TRUE(gSelected.empty());
    EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "0");
    EXPECT_EQ(Flag("EML_DOCINSERTED", "u2"), flag);
  }
}

TEST_F(TPlaceTest, ARefusalShowsAtOnceAndAsksBeforeASecondTrace) {
  StartShown();
  messages.inputAnswers = {"spam", "spam again"};
  SelectOnly("u3");
  Click("btnRejMail");
  EXPECT_EQ(Cell(RowOf("u3"), colRegDoc), "Отказана регистрация");
  EXPECT_EQ(Background(RowOf("u3")).value<QColor>(), QColor(255, 0, 0));
  Click("btnRejMail");
  EXPECT_EQ(messages.Texts("question").size(), 1u);
  EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "1") << "one trace";
}

// A host that records the document later, outside the window's commands.
TEST_F(TPlaceTest, ARegistrationRecordedLaterShowsWithoutARefresh) {
  StartShown();
  window->mailSelectedProc = RecordSelected;
  const int sessions = server.Sessions();
  client->MarkRegistered(std::stoi(Flag("EML_ID", "u1")), gDocumentId);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(RowOf("u1"), colRegDoc) == "ВХ-17"; }, 2000));
  EXPECT_EQ(server.Sessions(), sessions) << "the list is reopened, not checked";
}

TEST_F(TPlaceTest, TheConfirmationsDefaultToNo) {
  auto dialogs = MakeDialogMessages();
  bool defaultIsNo = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    defaultIsNo = box->defaultButton() == qobject_cast<QPushButton*>(box->button(QMessageBox::No));
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(dialogs->AskYesNo(W1251("Да бъде ли заведено отново?")));
  EXPECT_TRUE(defaultIsNo);
}

TEST_F(TPlaceTest, ARefreshKeepsTheFocusedMailAndTheView) {
  for (int i = 4; i <= 60; ++i)
    AddMail("u" + std::to_string(i), "Mail " + std::to_string(i),
            "Mon, 21 Dec 2026 13:" + std::to_string(10 + i % 50) + ":00 +0200");
  Start();
  Show();
  QTableView& grid = window->Grid();
  ASSERT_GT(grid.verticalScrollBar()->maximum(), 10) << "the list scrolls";
  // At the very top the view stays at the top, over the mails that came.
  AddMail("n1", "New 1", "Tue, 22 Dec 2026 09:00:00 +0200");
  Click("bntCheck");
  EXPECT_EQ(TopUidl(), "n1");

  // Scrolled down, nothing selected, a row focused.
  grid.verticalScrollBar()->setValue(20);
  const std::string top = TopUidl();
  const int focused = grid.rowAt(grid.viewport()->height() / 2);
  Focus(focused);
  grid.selectionModel()->clearSelection();
  const std::string focusedUidl = FocusedUidl();
  AddMail("n2", "New 2", "Tue, 22 Dec 2026 10:00:00 +0200");
  AddMail("n3", "New 3", "Tue, 22 Dec 2026 11:00:00 +0200");
  Click("bntCheck");
  EXPECT_EQ(RowOf("n3"), 0) << "the new mails are on top";
  EXPECT_EQ(TopUidl(), top);
  EXPECT_EQ(FocusedUidl(), focusedUidl);
  EXPECT_TRUE(SelectedUidls().empty());
}

TEST_F(TPlaceTest, AfterADeleteTheNextMailIsSelectedAndFocused) {
  Start();
  Show();
  // The list is u3, u2, u1, newest first.
  SelectOnly("u2");
  Click("tbbtnDel");
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u1"}));
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u1"});
  EXPECT_EQ(FocusedUidl(), "u1");
  // The last row: the one above it.
  Click("tbbtnDel");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u3"});
  EXPECT_EQ(FocusedUidl(), "u3");
}

// A slow greeting: the window paints and its progress bar runs meanwhile;
// a click on a button is dropped and a command started otherwise is refused,
// both without a word.
TEST_F(TPlaceTest, WhileTheServerIsAwaitedTheWindowPaintsAndRefusesItsCommands) {
  Start();
  Show();
  SelectOnly("u2");
  server.SetChunking(2, 40);
  auto* bar = Find<QProgressBar>("pbMails");
  bool ran = false, busyBar = false;
  int paints = 0;
  struct TPaintCounter : QObject {
    int& count;
    explicit TPaintCounter(int& c) : count(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      count += e->type() == QEvent::Paint;
      return false;
    }
  } counter(paints);
  QTimer::singleShot(150, [&] {
    ran = true;
    busyBar = bar->minimum() == 0 && bar->maximum() == 0;
    bar->installEventFilter(&counter);
    QTest::mouseClick(Find<QWidget>("tbbtnDel"), Qt::LeftButton);
    Click("btnPreview");
  });
  Click("bntCheck");
  bar->removeEventFilter(&counter);
  EXPECT_TRUE(ran) << "the timer ran while the check waited";
  EXPECT_TRUE(busyBar);
  EXPECT_GT(paints, 0);
  EXPECT_EQ(CommandsStartingWith("DELE"), 0);
  EXPECT_EQ(CommandsStartingWith("RETR"), 0);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  EXPECT_EQ(ListedUidls().size(), 3u);
}

// Another workstation's check stores a mail: the list shows it after a
// light query, without a session on the server.
TEST_F(TPlaceTest, TheListNoticesMailStoredElsewhereWithoutAskingAServer) {
  const TScopedEnv poll{TfrmMailClient::kListPollVariable, "1"};
  Start();
  Show();
  auto* timer = window->findChild<QTimer*>("tmrListPoll");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 1000);
  SelectOnly("u2");
  const int sessions = server.Sessions();
  Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('x1', " +
      std::to_string(accountId) + ", 'Elsewhere', '2026-12-23 09:00:00')");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 4; }, 5000));
  EXPECT_EQ(server.Sessions(), sessions);
  EXPECT_EQ(Find<QLabel>("lblCount")->text().toStdString(), "Показани: 4 от 4, непрочетени: 4");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});
}

TEST_F(TPlaceTest, TheHostMayTurnThePollOff) {
  const TScopedEnv poll{TfrmMailClient::kListPollVariable, "0"};
  Start();
  EXPECT_EQ(window->findChild<QTimer*>("tmrListPoll"), nullptr);
}

// A manager over the same database file as another workstation's, which
// stores a mail just after this one has read the list's keys.
class TStoredMeanwhile : public TSqliteDatabase {
 public:
  using TSqliteDatabase::TSqliteDatabase;
  void StreamQuery(const std::string& name, const std::string& sql, TRowSink& sink) override {
    TSqliteDatabase::StreamQuery(name, sql, sink);
    if (auto then = std::exchange(afterKeys, nullptr)) then();
  }
  std::function<void()> afterKeys;
};

// What the poll compares with is what the list was read from: a mail stored
// between reading the list and showing it is not taken as already shown.
TEST_F(TPlaceTest, AMailStoredJustAfterTheListWasReadIsNoticedByThePoll) {
  const TScopedEnv poll{TfrmMailClient::kListPollVariable, "1"};
  TStoredMeanwhile host(dir.File("kelvor.db"));
  // The window and the client go before the manager they use.
  struct TDropFirst {
    std::unique_ptr<TfrmMailClient>& window;
    std::unique_ptr<TMailClient>& client;
    ~TDropFirst() {
      window.reset();
      client.reset();
    }
  } dropFirst{window, client};
  client = std::make_unique<TMailClient>(&host, 7, messages);
  ASSERT_TRUE(client->CheckNewMails());
  window = std::make_unique<TfrmMailClient>(messages);
  window->AttachClient(client.get(), &host, 7);
  host.afterKeys = [&] {
    Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('x1', " +
        std::to_string(accountId) + ", 'Meanwhile', '2026-12-23 09:00:00')");
  };
  Show();
  ASSERT_EQ(Rows(), 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 4; }, 5000));
  EXPECT_EQ(Find<QLabel>("lblCount")->text().toStdString(), "Показани: 4 от 4, непрочетени: 4");
}

// A manager that reads the list whole (it offers no row stream) over the
// same database file as another workstation's, which stores a mail just
// after this one has read the list.
class TStoredAfterWholeList : public TFaultInjectingDatabase {
 public:
  using TFaultInjectingDatabase::TFaultInjectingDatabase;
  TDataSet& OpenQuery(const std::string& name, const std::string& sql, int a, int b) override {
    TDataSet& rows = TFaultInjectingDatabase::OpenQuery(name, sql, a, b);
    if (name == "wqAllMsg")
      if (auto then = std::exchange(afterList, nullptr)) then();
    return rows;
  }
  std::function<void()> afterList;
};

// Over a list read whole the poll compares with figures read before the
// list, and a new search, which reads no list, keeps them: a mail stored in
// between is never taken as shown.
TEST_F(TPlaceTest, OverAWholeListNoMailStoredMeanwhileIsTakenAsShown) {
  const TScopedEnv poll{TfrmMailClient::kListPollVariable, "1"};
  for (const bool searchFirst : {false, true}) {
    SCOPED_TRACE(searchFirst ? "a search before the poll" : "stored just after the list");
    TStoredAfterWholeList host(db);
    client = std::make_unique<TMailClient>(&host, 7, messages);
    ASSERT_TRUE(client->CheckNewMails());
    window = std::make_unique<TfrmMailClient>(messages);
    window->AttachClient(client.get(), &host, 7);
    const std::string uidl = searchFirst ? "x2" : "x1";
    const auto store = [&] {
      Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('" + uidl +
          "', " + std::to_string(accountId) + ", 'Meanwhile', '2026-12-23 09:00:00')");
    };
    if (!searchFirst) host.afterList = store;
    Show();
    const int listed = Rows();
    if (searchFirst) {
      store();
      // Typed before the poll's tick: the search reads no list.
      Find<QLineEdit>("edtSearch")->setText(QStringLiteral("e"));
      Find<QLineEdit>("edtSearch")->setText(QString());
      EXPECT_EQ(Rows(), listed);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return Rows() == listed + 1; }, 5000)) << Rows();
    window.reset();
    client.reset();
  }
}

// At 860 x 512 with a list that scrolls every column shows whole.
TEST_F(TPlaceTest, TheColumnsFitTheViewEvenWhenTheListScrolls) {
  for (int i = 4; i <= 40; ++i)
    AddMail("u" + std::to_string(i), "Mail " + std::to_string(i),
            "Mon, 21 Dec 2026 13:00:00 +0200");
  Start();
  Show();
  window->resize(860, 512);
  QTableView& grid = window->Grid();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(860, 512); }, 2000));
  QTest::qWait(50);
  ASSERT_GT(grid.verticalScrollBar()->maximum(), 0) << "the list scrolls";
  EXPECT_EQ(grid.horizontalScrollBar()->maximum(), 0);
  int right = 0;
  for (int c = 0; c < colCount; ++c)
    if (!grid.isColumnHidden(c))
      right = std::max(right, grid.columnViewportPosition(c) + grid.columnWidth(c));
  EXPECT_LE(right, grid.viewport()->width());
}

// One letter sent to two of the user's addresses: each copy names the other,
// and once one is a document the other asks before it becomes a second.
TEST_F(TPlaceTest, TheSameLetterInTwoAccountsIsMarkedAndRegisteredOnceUnlessTheClerkSaysSo) {
  db.AddAccount({7, "office@example.org", server.Address(), "user", "secret", 0});
  StartShown();
  ASSERT_EQ(Rows(), 6);
  auto rowIn = [&](const std::string& uidl, const std::string& account) {
    for (int r = 0; r < Rows(); ++r)
      if (window->Model().RowText(r, colUidl) == uidl &&
          window->Model().RowText(r, colAccountMail) == account)
        return r;
    ADD_FAILURE() << uidl << " in " << account;
    return -1;
  };
  EXPECT_EQ(Cell(rowIn("u2", "box@example.org"), colRegDoc), "също в office@example.org");
  EXPECT_EQ(Cell(rowIn("u2", "office@example.org"), colRegDoc), "също в box@example.org");

  Select({rowIn("u2", "box@example.org")});
  Focus(rowIn("u2", "box@example.org"));
  Click("tbbtnIn");
  ASSERT_EQ(gSelected.size(), 1u);
  EXPECT_TRUE(messages.Texts("question").empty()) << "the first copy asks nothing";
  EXPECT_EQ(Cell(rowIn("u2", "box@example.org"), colRegDoc), "ВХ-17");
  EXPECT_EQ(Cell(rowIn("u2", "office@example.org"), colRegDoc),
            "заведено като ВХ-17 (box@example.org)");

  Select({rowIn("u2", "office@example.org")});
  Focus(rowIn("u2", "office@example.org"));
  Click("tbbtnOut");
  EXPECT_EQ(messages.Texts("question"),
            std::vector<std::string>{"Същото писмо е получено и в box@example.org и вече е "
                                     "заведено като ВХ-17. Да бъде ли заведено отново?"});
  EXPECT_EQ(gSelected.size(), 1u) << "No, the default: no second document";
}

// Widths and order the user set come back with the next window; the rows'
// frame closes on the first and last columns shown.
TEST_F(TPlaceTest, ColumnWidthsAndOrderTheUserSetComeBackInTheNextSession) {
  Start();
  Show();
  QHeaderView* header = window->Grid().horizontalHeader();
  header->moveSection(header->visualIndex(colDate), 0);
  const int wider = header->sectionSize(colTo) + 12;
  header->resizeSection(colTo, wider);
  window->DetachClient();
  window = std::make_unique<TfrmMailClient>(messages);
  window->AttachClient(client.get(), &db, 7);
  Show();
  QTableView& grid = window->Grid();
  header = grid.horizontalHeader();
  EXPECT_EQ(header->visualIndex(colDate), 0);
  EXPECT_EQ(grid.columnWidth(colTo), wider);
  for (int c = colSeen; c < colCount; ++c) EXPECT_TRUE(grid.isColumnHidden(c)) << c;
  EXPECT_EQ(header->sortIndicatorSection(), -1) << "the list's own order";
  EXPECT_EQ(grid.horizontalScrollBar()->maximum(), 0) << "the subject gave way";

  Select({0});
  const QImage image = grid.viewport()->grab().toImage();
  const QColor frame = TMailRowDelegate::FrameColour(grid.palette());
  const QRect date = grid.visualRect(window->Model().index(0, colDate));
  EXPECT_EQ(image.pixelColor(date.left(), date.center().y()).rgb(), frame.rgb());
  const QRect from = grid.visualRect(window->Model().index(0, colFromMail));
  EXPECT_NE(image.pixelColor(from.left(), from.center().y()).rgb(), frame.rgb());
}

}  // namespace
}  // namespace kelvor::test
