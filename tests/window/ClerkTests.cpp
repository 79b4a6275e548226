// The window as a clerk uses it all day: the keyboard, what a selected row
// looks like, texts that fit, a preview nothing could open, the cursor, and
// what a refresh keeps.
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "Cp1251.h"
#include "MailRowDelegate.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// Lets the event loop run until the condition holds or five seconds pass.
bool Eventually(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

class TClerkTest : public TShownWindowTest {};

TEST_F(TClerkTest, TabLeavesTheGridAndOnlyArrowsMoveTheSelection) {
  QTableView& grid = window->Grid();
  Select({RowOf("u3")});
  Focus(RowOf("u3"));
  grid.setFocus();
  // More presses than the grid has visible cells in a row.
  for (int i = 0; i < 10; ++i) QTest::keyClick(&grid, Qt::Key_Tab);
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u3"});
  EXPECT_EQ(FocusedUidl(), "u3");

  QTest::keyClick(&grid, Qt::Key_Down);
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});

  // Backspace deletes nothing; Delete deletes as the button does.
  QTest::keyClick(&grid, Qt::Key_Backspace);
  EXPECT_EQ(CommandsStartingWith("DELE"), 0);
  QTest::keyClick(&grid, Qt::Key_Delete);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u1"}));
  EXPECT_TRUE(messages.Texts("question").empty()) << "one mail, no question";
  Select({0, 1});
  QTest::keyClick(&grid, Qt::Key_Delete);
  EXPECT_EQ(messages.Texts("question").size(), 1u);
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u1"})) << "answered No";
}

TEST_F(TClerkTest, TheKeyboardReachesEveryCommand) {
  QTableView& grid = window->Grid();
  EXPECT_EQ(window->focusWidget(), &grid) << "the list has the focus when the window opens";

  // Enter on a focused button presses it.
  Select({RowOf("u2")});
  QTest::keyClick(Find<QWidget>("btnPreview"), Qt::Key_Return);
  EXPECT_EQ(opened.size(), 1u);

  // F4 and Alt+Down open a split button's menu.
  for (const QKeyCombination key : {QKeyCombination(Qt::Key_F4), Qt::AltModifier | Qt::Key_Down}) {
    QString shown;
    QTimer::singleShot(0, [&] {
      if (QWidget* popup = QApplication::activePopupWidget()) {
        shown = popup->objectName();
        popup->close();
      }
    });
    QTest::keyClick(Find<QWidget>("tbbtnOut"), key.key(), key.keyboardModifiers());
    EXPECT_EQ(shown, "pmDocOut");
  }

  // The menu key (and a right click) open the window's commands.
  QStringList items;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "pmGrid");
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) items << a->text().remove('&');
    menu->close();
  });
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(5, 5));
  QApplication::sendEvent(grid.viewport(), &menuKey);
  EXPECT_EQ(items,
            (QStringList{"Преглед", "Изтриване", "Проверка за нови ", "Входящ", "Входящ към -",
                         "Входящ свързан", "Изходящ", "Изходящ Към -", "Изходящ Свързан",
                         "Вътрешен", "Вътрешен Свързан ", "Откажи рег."}));

  // Alt and a letter of its own for every button.
  std::set<QString> accelerators;
  QList<QAbstractButton*> buttons = Find<QWidget>("pnl1")->findChildren<QAbstractButton*>();
  buttons << Find<QAbstractButton>("btnClearFilter");
  for (QAbstractButton* b : buttons) {
    const QKeySequence mnemonic = QKeySequence::mnemonic(b->text());
    EXPECT_FALSE(mnemonic.isEmpty()) << b->objectName().toStdString();
    EXPECT_TRUE(accelerators.insert(mnemonic.toString()).second) << b->objectName().toStdString();
  }
}

TEST_F(TClerkTest, TabMovesFocusToTheNextControl) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTableView& grid = window->Grid();
  grid.setFocus();
  ASSERT_TRUE(grid.hasFocus());
  QTest::keyClick(&grid, Qt::Key_Tab);
  EXPECT_FALSE(grid.hasFocus());
  EXPECT_NE(QApplication::focusWidget(), nullptr);
}

TEST_F(TClerkTest, EnterPreviewsTheFocusedMailAndEscapeCloses) {
  QTableView& grid = window->Grid();
  Select({RowOf("u3")});
  Focus(RowOf("u2"));
  QTest::keyClick(&grid, Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(ReadFile(opened[0]).find("Subject: Second"), std::string::npos);
  EXPECT_EQ(Scalar("select EML_SEEN from EMAILS where EML_UIDL = 'u2'"), "1");

  QTest::keyClick(&grid, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  EXPECT_NE(window->MailList(), nullptr) << "closing only hides";
}

// A selected row keeps its state colour and its text colour; the selection is
// a frame in a dark shade of the highlight colour around the row.
TEST_F(TClerkTest, SelectedRowsKeepTheirStateColourInsideAFrame) {
  Sql("update EMAILS set EML_DOCINSERTED = -1 where EML_UIDL = 'u1'");
  Sql("update EMAILS set EML_DOCINSERTED = 17 where EML_UIDL = 'u2'");
  Sql("update EMAILS set EML_SEEN = 1 where EML_UIDL = 'u3'");
  // An unread mail: no state colour, and no selection fill either.
  Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('u9', " +
      std::to_string(accountId) + ", 'Unread', '2026-12-20 09:00:00')");
  Click("bntCheck");
  QTableView& grid = window->Grid();
  Select({RowOf("u1"), RowOf("u2"), RowOf("u3"), RowOf("u9")});
  const QImage image = grid.viewport()->grab().toImage();
  const QColor frame = TMailRowDelegate::FrameColour(grid.palette());
  for (const QColor& state : {QColor(255, 0, 0), QColor(0, 128, 0), QColor(215, 228, 242),
                              grid.palette().color(QPalette::Base)})
    EXPECT_GE(TMailRowDelegate::Contrast(frame, state), 3.0) << state.name().toStdString();
  struct TCase {
    const char* uidl;
    QColor colour;
  };
  const TCase cases[] = {{"u1", QColor(255, 0, 0)},
                         {"u2", QColor(0, 128, 0)},
                         {"u3", QColor(215, 228, 242)},
                         {"u9", grid.palette().color(QPalette::Base)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.uidl);
    const QRect cell = grid.visualRect(window->Model().index(RowOf(c.uidl), colSubject));
    // Past the short subject the cell shows its background alone.
    EXPECT_EQ(image.pixelColor(cell.right() - 6, cell.center().y()), c.colour);
    EXPECT_EQ(image.pixelColor(cell.center().x(), cell.top()).rgb(), frame.rgb());
    EXPECT_EQ(image.pixelColor(cell.center().x(), cell.bottom()).rgb(), frame.rgb());
    // Inside the frame: the state colour and the dark text drawn over it,
    // never the light text of a selection.
    int textPixels = 0;
    const int inset = 2 + 1;
    for (int y = cell.top() + inset; y <= cell.bottom() - inset; ++y) {
      for (int x = cell.left() + inset; x <= cell.right() - inset; ++x) {
        const QColor p = image.pixelColor(x, y);
        if (p == c.colour) continue;
        ++textPixels;
        ASSERT_LE(p.lightness(), c.colour.lightness()) << x << "," << y;
      }
    }
    EXPECT_GT(textPixels, 10) << "the subject is written";
  }
  // The frame closes at both ends of the row.
  const QRect first = grid.visualRect(window->Model().index(RowOf("u1"), colFromMail));
  const QRect last = grid.visualRect(window->Model().index(RowOf("u1"), colRegDoc));
  EXPECT_EQ(image.pixelColor(first.left(), first.center().y()).rgb(), frame.rgb());
  EXPECT_EQ(image.pixelColor(last.right(), last.center().y()).rgb(), frame.rgb());
}

TEST_F(TClerkTest, TextsFitInTheFontInUseAndEveryCellHasItsWholeTextAsTooltip) {
  // A refused mail that nobody has read: the longest texts, in bold.
  Sql("update EMAILS set EML_DOCINSERTED = -1, EML_SEEN = 0 where EML_UIDL = 'u1'");
  Click("bntCheck");
  QTableView& grid = window->Grid();
  QStyle* style = grid.style();
  // As the item view lays out a cell's text.
  const int cellMargin = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1);
  const int headerMargin = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &grid);
  const QFontMetrics header(grid.horizontalHeader()->font());
  const int row = RowOf("u1");
  ASSERT_EQ(Cell(row, colRegDoc), "Отказана регистрация");
  ASSERT_EQ(Cell(row, colDate), "21.12.2026 10:00");
  for (int c = 0; c < colCount; ++c) {
    if (grid.isColumnHidden(c)) continue;
    SCOPED_TRACE(c);
    const QModelIndex index = window->Model().index(row, c);
    QFont font = grid.font();
    if (index.data(Qt::FontRole).isValid())
      font = qvariant_cast<QFont>(index.data(Qt::FontRole)).resolve(font);
    EXPECT_TRUE(font.bold()) << "unread";
    const QString text = index.data().toString();
    // Addresses and subjects are as long as they are; these two texts are
    // known.
    if (c == colRegDoc || c == colDate) {
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(text), grid.columnWidth(c) - cellMargin)
          << text.toStdString();
    }
    const QString caption = window->Model().headerData(c, Qt::Horizontal).toString();
    EXPECT_LE(header.horizontalAdvance(caption), grid.columnWidth(c) - headerMargin)
        << caption.toStdString();
    EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), text);
  }
}

TEST_F(TClerkTest, UnreadMailsAreBold) {
  Sql("update EMAILS set EML_SEEN = 1 where EML_UIDL = 'u2'");
  Click("bntCheck");
  auto bold = [&](const char* uidl) {
    const QVariant font = window->Model().index(RowOf(uidl), colSubject).data(Qt::FontRole);
    return font.isValid() && qvariant_cast<QFont>(font).bold();
  };
  EXPECT_TRUE(bold("u1"));
  EXPECT_FALSE(bold("u2"));
}

// The desktop's opener is a script on PATH that records the file and exits
// with the code of the case; without one nothing can open the file.
struct TOpenerCase {
  const char* name;
  int exitCode;  // -1: no opener on PATH
  bool reported;
};

class TPreviewOpenerTest : public TClerkTest, public ::testing::WithParamInterface<TOpenerCase> {};

TEST_P(TPreviewOpenerTest, TellsWhenNothingCouldOpenTheFile) {
  const TOpenerCase& c = GetParam();
  const std::filesystem::path bin = dir.Path() / "bin";
  std::filesystem::create_directories(bin);
  const std::string record = dir.File("opened.txt");
  if (c.exitCode >= 0) {
    const std::filesystem::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record << "'\nexit "
                          << c.exitCode << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  const std::string path = bin.string() + ":/usr/bin:/bin";
  TScopedEnv env("PATH", path.c_str());
  window->openFile = [w = window.get()](const std::string& file) { w->OpenWithDesktop(file); };

  Select({RowOf("u2")});
  Click("btnPreview");
  auto settled = [&] {
    for (QProcess* p : window->findChildren<QProcess*>())
      if (p->state() != QProcess::NotRunning) return false;
    return true;
  };
  ASSERT_TRUE(Eventually(settled));
  ASSERT_TRUE(Eventually([&] { return window->findChildren<QProcess*>().isEmpty(); }));

  // The fetched file is the only message file under TMP.
  std::string eml;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
    if (e.path().extension() == ".eml") eml = e.path().string();
  ASSERT_FALSE(eml.empty());
  if (c.exitCode >= 0) {
    EXPECT_EQ(ReadFile(record), eml) << "the opener got the file";
  }
  const std::vector<std::string> expected =
      c.reported ? std::vector<std::string>{"Няма програма, която да отвори файла:\n" + eml}
                 : std::vector<std::string>{};
  EXPECT_EQ(messages.Texts("message"), expected);
  EXPECT_EQ(Scalar("select EML_SEEN from EMAILS where EML_UIDL = 'u2'"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Openers, TPreviewOpenerTest,
    ::testing::Values(TOpenerCase{.name = "opened", .exitCode = 0, .reported = false},
                      TOpenerCase{.name = "no_program_for_it", .exitCode = 3, .reported = true},
                      TOpenerCase{.name = "opener_failed", .exitCode = 4, .reported = true},
                      TOpenerCase{.name = "no_opener", .exitCode = -1, .reported = true}),
    [](const auto& info) { return std::string(info.param.name); });

// The opener answers when it is done, which may be in the middle of the next
// command: the report is no command and is not refused while one runs.
TEST_F(TClerkTest, AFailedOpenIsToldEvenWhileACheckRuns) {
  const std::filesystem::path bin = dir.Path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":/usr/bin:/bin";
  TScopedEnv env("PATH", path.c_str());
  window->openFile = [w = window.get()](const std::string& file) { w->OpenWithDesktop(file); };

  Select({RowOf("u2")});
  Click("btnPreview");
  bool busy = false;
  messages.onProcess = [&] {
    if (busy) return;
    busy = client->Busy();
    Eventually([&] { return window->findChildren<QProcess*>().isEmpty(); });
  };
  Click("bntCheck");
  ASSERT_TRUE(busy) << "the opener ended while the check ran";
  const std::vector<std::string> shown = messages.Texts("message");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Няма програма, която да отвори файла:\n", 0), 0u) << shown[0];
}

TEST_F(TClerkTest, WaitCursorWhileTheServerIsAsked) {
  std::vector<int> shapes;
  messages.onProcess = [&] {
    const QCursor* c = QApplication::overrideCursor();
    shapes.push_back(c ? c->shape() : -1);
  };
  Click("bntCheck");
  ASSERT_FALSE(shapes.empty());
  for (int shape : shapes) EXPECT_EQ(shape, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "restored after the command";
}

TEST_F(TClerkTest, RefreshKeepsTheSelectedMailsSelected) {
  Select({RowOf("u2"), RowOf("u1")});
  Focus(RowOf("u1"));
  // A newer mail comes in on top: the rows move down.
  AddMail("u4", "Fourth", "Mon, 21 Dec 2026 13:00:00 +0200");
  Click("bntCheck");
  ASSERT_EQ(ListedUidls(), (std::vector<std::string>{"u4", "u3", "u2", "u1"}));
  EXPECT_EQ(SelectedUidls(), (std::vector<std::string>{"u2", "u1"}));
  EXPECT_EQ(FocusedUidl(), "u1");
  window->btnChooseClick();
  EXPECT_EQ(window->CurSubject(), "First") << "the current mail is the focused one";

  // A mail no longer listed is no longer selected.
  Sql("update EMAILS set EML_DELETED = 1 where EML_UIDL = 'u1'");
  Click("bntCheck");
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});
  EXPECT_EQ(FocusedUidl(), "u2") << "the focus stays at its place";
}

TEST_F(TClerkTest, SubjectTakesTheWidthTheWindowGainsAndTheBottomBarStaysWhole) {
  QTableView& grid = window->Grid();
  std::vector<int> before;
  for (int c = 0; c < colCount; ++c) before.push_back(grid.columnWidth(c));
  window->resize(window->width() + 200, window->height());
  ASSERT_TRUE(Eventually([&] { return grid.columnWidth(colSubject) == before[colSubject] + 200; }))
      << grid.columnWidth(colSubject);
  for (int c = 0; c < colCount; ++c) {
    if (c != colSubject) {
      EXPECT_EQ(grid.columnWidth(c), before[c]) << c;
    }
  }

  window->resize(100, 100);
  ASSERT_TRUE(Eventually([&] { return window->width() == window->minimumWidth(); }));
  EXPECT_GE(grid.columnWidth(colSubject), 141);
  for (QAbstractButton* b : Find<QWidget>("pnl1")->findChildren<QAbstractButton*>())
    EXPECT_LE(b->geometry().right(), window->width()) << b->objectName().toStdString();
  EXPECT_GT(grid.height(), 3 * grid.verticalHeader()->defaultSectionSize()) << "a few rows show";
}

TEST_F(TClerkTest, ButtonsCarryImagesAndMenusTheWindowsFont) {
  for (QAbstractButton* b : Find<QWidget>("pnl1")->findChildren<QAbstractButton*>())
    EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
  for (const char* name : {"pmInDoc", "pmDocOut", "E"}) {
    QMenu* menu = Find<QMenu>(name);
    EXPECT_EQ(menu->font(), window->font()) << name;
  }
}

}  // namespace
}  // namespace kelvor::test
