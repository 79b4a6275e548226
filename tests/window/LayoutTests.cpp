// The window as the user first sees it: names, captions, places and kinds of
// its components.
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// Checks the window's components by object name against literal captions, sizes, positions and
// kinds, with small tables walked in loops where several components share the same checks. U turns
// the UTF-8 literals into QString, so that Cyrillic captions compare as text. Start() makes the
// window without showing it, which is enough for names, captions and fixed places, while the tests
// on panels and on the grid also call Show(). The account label test builds a second window that
// has no client, to see the state before attaching.
QString U(const char* utf8) {
  return QString::fromUtf8(utf8);
}

class TLayoutTest : public TWindowTest {
 protected:
  // The mail is added before a test calls Start(), which leaves each test free to look at the
  // window while it is still hidden.
  void SetUp() override {
    TWindowTest::SetUp();
    AddMail("u1", "Hello", "Mon, 21 Dec 2026 10:00:00 +0200");
  }
};

TEST_F(TLayoutTest, WindowCaptionPlaceSizeAndFont) {
  Start();
  EXPECT_EQ(window->objectName(), "frmMailClient");
  EXPECT_EQ(window->windowTitle(), U("Kelvor Mail Клиент"));
  EXPECT_EQ(window->pos(), QPoint(412, 224));
  EXPECT_EQ(window->size(), QSize(858, 487));
  EXPECT_EQ(window->font().family(), "DejaVu Sans");
  EXPECT_EQ(window->font().pixelSize(), 11);
  EXPECT_TRUE(window->isHidden()) << "created hidden";
}

TEST_F(TLayoutTest, PanelsGroupsLegendAndFilter) {
  Start();
  Show();
  EXPECT_EQ(Find<QWidget>("pnl2")->height(), 53);
  EXPECT_EQ(Find<QWidget>("pnl1")->height(), 36);
  EXPECT_EQ(Find<QGroupBox>("grpProgress")->height(), 36);
  EXPECT_EQ(Find<QGroupBox>("grpLegend")->width(), 332);
  // Captions are compared whole, so a changed wording in the window has to be changed here too.
  const std::pair<const char*, const char*> groups[] = {
      {"grpLegend", "Легенда"}, {"grpFilter", "Филтър"}, {"grpProgress", "Получени писма"}};
  for (const auto& [name, caption] : groups) EXPECT_EQ(Find<QGroupBox>(name)->title(), U(caption));
  EXPECT_EQ(Find<QLabel>("lblSeen")->text(), U("Преглеждани"));
  EXPECT_EQ(Find<QLabel>("lblUsed")->text(), U("Завеждан документ"));
  EXPECT_EQ(Find<QCheckBox>("chkbUnRead")->text(), U("Непрочетени"));
  EXPECT_EQ(Find<QCheckBox>("chkbUnUsed")->text(), U("Незавеждан документ"));
  EXPECT_FALSE(Find<QCheckBox>("chkbUnRead")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("chkbUnUsed")->isChecked());
  // The caption as shown: the accelerator's mark is not.
  EXPECT_EQ(Find<QPushButton>("btnClearFilter")->text().remove('&'), U("Изчисти филтър"));
  EXPECT_EQ(Find<QPushButton>("btnClearFilter")->size(), QSize(121, 25));
  EXPECT_EQ(Find<QProgressBar>("pbMails")->height(), 20);
  EXPECT_NE(Find<QWidget>("cxGrid1"), nullptr);

  // The swatches show as solid blocks of the state colours.
  const std::pair<const char*, QColor> swatches[] = {{"shpRead", QColor(215, 228, 242)},
                                                     {"shpUsed", QColor(0, 128, 0)}};
  for (const auto& [name, colour] : swatches) {
    QWidget* swatch = Find<QWidget>(name);
    EXPECT_EQ(swatch->size(), QSize(63, 17)) << name;
    // Renders the widget itself, so the test sees the painted colour and not just a property.
    const QImage image = swatch->grab().toImage();
    EXPECT_EQ(image.pixelColor(1, 1), colour) << name;
    // With the pixel at (1, 1) this samples two opposite corners, one pixel in from the edge. For
    // a 63 by 17 image that is (61, 15). Using the image's own size keeps the point right if the
    // grab is scaled.
    EXPECT_EQ(image.pixelColor(image.width() - 2, image.height() - 2), colour) << name;
  }
}

TEST_F(TLayoutTest, AccountLabelIsBoldAndEmptiedOnAttach) {
  // Never attached, so its label still holds the placeholder text that attaching clears.
  TfrmMailClient bare(messages);
  QLabel* label = bare.findChild<QLabel*>("lblAccount");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "lblCaption");
  EXPECT_TRUE(label->font().bold());
  Start();
  EXPECT_EQ(Find<QLabel>("lblAccount")->text(), "");
  EXPECT_NE(client->progressBar, nullptr);
  EXPECT_NE(client->accountLabel, nullptr);
  window->DetachClient();
  // The client outlives the detaching, as this read shows, so it must not keep pointers to widgets
  // of a window that may be destroyed before it.
  EXPECT_EQ(client->progressBar, nullptr);
  EXPECT_EQ(window->MailClient(), nullptr);
  EXPECT_EQ(window->MailList(), nullptr);
  // Detaching also takes the dataset away from the grid's model, which then has no rows.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(TLayoutTest, BottomBarButtons) {
  Start();
  struct TButton {
    const char* name;
    const char* caption;
    int x, width;
  };
  // Places are literal values and not running sums: 100 + 91 is 191 but the next button starts at
  // 192, and 322 + 94 is 416 while the next starts at 414. The trailing space in the caption of
  // bntCheck is part of the comparison.
  const TButton buttons[] = {
      {.name = "tbbtnDel", .caption = "Изтриване", .x = 4, .width = 96},
      {.name = "btnPreview", .caption = "Преглед", .x = 100, .width = 91},
      {.name = "bntCheck", .caption = "Проверка за нови ", .x = 192, .width = 123},
      {.name = "tbbtnIn", .caption = "Входящ", .x = 322, .width = 94},
      {.name = "tbbtnOut", .caption = "Изходящ", .x = 414, .width = 88},
      {.name = "tbbtnIntr", .caption = "Вътрешен", .x = 500, .width = 88},
      {.name = "btnRejMail", .caption = "Откажи рег.", .x = 596, .width = 88},
      {.name = "btnChoose", .caption = "Прикачи", .x = 742, .width = 103},
  };
  for (const TButton& b : buttons) {
    SCOPED_TRACE(b.name);
    // Looked up by the common base class, because the bar mixes tool buttons with one push button.
    QAbstractButton* button = Find<QAbstractButton>(b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(QString(button->text()).remove('&'), U(b.caption));
    EXPECT_EQ(button->x(), b.x);
    EXPECT_EQ(button->width(), b.width);
    EXPECT_EQ(button->height(), 29);
    // The drop-down menus open from the arrow alone, never on a right click.
    EXPECT_EQ(button->contextMenuPolicy(), Qt::NoContextMenu);
    // Compares two truths, so it fails both when btnChoose is no push button and when another
    // button is one. The std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(qobject_cast<QPushButton*>(button) != nullptr, std::string(b.name) == "btnChoose");
  }

  struct TSplit {
    const char* button;
    const char* menu;
    std::vector<std::pair<const char*, const char*>> items;
  };
  const TSplit splits[] = {
      {"tbbtnIn", "pmInDoc", {{"mniInTo", "Входящ към -"}, {"mniInConn", "Входящ свързан"}}},
      {"tbbtnOut", "pmDocOut", {{"mniOutTo", "Изходящ Към -"}, {"MenuItem2", "Изходящ Свързан"}}},
      {"tbbtnIntr", "E", {{"mniIntrTo", "Вътрешен Свързан "}}},
  };
  for (const TSplit& s : splits) {
    SCOPED_TRACE(s.button);
    QToolButton* button = Find<QToolButton>(s.button);
    ASSERT_NE(button, nullptr);
    // In this mode the arrow opens the menu while the rest of the button still works as an
    // ordinary click.
    EXPECT_EQ(button->popupMode(), QToolButton::MenuButtonPopup);
    ASSERT_NE(button->menu(), nullptr);
    EXPECT_EQ(button->menu()->objectName(), s.menu);
    const QList<QAction*> actions = button->menu()->actions();
    // Stops the test before the loop below could index past the end of a shorter menu. The cast is
    // there because Qt's sizes are signed.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(s.items.size()));
    for (size_t i = 0; i < s.items.size(); ++i) {
      EXPECT_EQ(actions[i]->objectName(), s.items[i].first);
      EXPECT_EQ(actions[i]->text(), U(s.items[i].second));
    }
  }
}

TEST_F(TLayoutTest, GridColumnsAndBehaviour) {
  Start();
  Show();
  QTableView& grid = window->Grid();
  EXPECT_EQ(grid.objectName(), "cxgrdbtblvwGrid1DBTableView1");
  EXPECT_EQ(grid.model()->objectName(), "dsMails");
  // Twelve entries in column order: seven visible ones, then five hidden ones with width 0, whose
  // captions are not checked.
  struct TColumn {
    const char* caption;
    int width;  // 0: hidden
  };
  const TColumn columns[] = {
      {"E-mail на изпращач", 135},
      {"Име на изпращач", 130},
      {"Относно", 141},
      {"До", 79},
      {"Изпратен на", 93},
      {"Получен на е-mail", 100},
      {"Заведен док.", 116},
      {"", 0},
      {"", 0},
      {"", 0},
      {"", 0},
      {"", 0},
  };
  // Has to hold before the loop, which reads twelve entries by index.
  ASSERT_EQ(grid.model()->columnCount(), 12);
  for (int c = 0; c < 12; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(grid.isColumnHidden(c), columns[c].width == 0);
    if (columns[c].width == 0) continue;
    EXPECT_EQ(grid.model()->headerData(c, Qt::Horizontal).toString(), U(columns[c].caption));
    // Wider where the font in use needs it, never narrower.
    EXPECT_GE(grid.columnWidth(c), columns[c].width);
  }
  EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(grid.selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
  ASSERT_EQ(Rows(), 1);
  // Editing is ruled out twice, by the view's triggers above and by the model's own flags here.
  EXPECT_FALSE(grid.model()->flags(grid.model()->index(0, colSubject)) & Qt::ItemIsEditable);

  // The columns show the list query's fields.
  EXPECT_EQ(Cell(0, colFromMail), "ann@example.org");
  EXPECT_EQ(Cell(0, colFromName), "Ann Smith");
  EXPECT_EQ(Cell(0, colSubject), "Hello");
  EXPECT_EQ(Cell(0, colTo), "box@example.org");
  EXPECT_EQ(Cell(0, colDate), "21.12.2026 10:00");
  EXPECT_EQ(Cell(0, colAccountMail), "box@example.org");
  EXPECT_EQ(Cell(0, colUidl), "u1");
  // Cell gives text, so the numeric id is converted before comparing.
  EXPECT_EQ(Cell(0, colAccountId), std::to_string(accountId));
}

}  // namespace
}  // namespace kelvor::test
