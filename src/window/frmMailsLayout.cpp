// The mail window's components, their names, captions and places, and the
// widths of the grid's columns.
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "MailListModel.h"
#include "MailRowDelegate.h"
#include "QtText.h"
#include "frmMails.h"

namespace kelvor {
namespace {

// A legend swatch: a solid block of its colour.
class TShape : public QWidget {
 public:
  TShape(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

template <typename T, typename... A>
T* Named(const char* name, A&&... args) {
  T* w = new T(std::forward<A>(args)...);
  w->setObjectName(name);
  return w;
}

// The widest text a column is known to show, beside its caption.
const char* WidestText(int column) {
  switch (column) {
    case colDate:
      return "00.00.0000 00:00";
    case colRegDoc:
      return "Отказана регистрация";
    default:
      return "";
  }
}

// The described widths were made for a narrower font than the one that
// stands in for it: a column is widened, never narrowed, until its caption
// and its widest known text fit, the text in bold as an unread mail shows it.
int FittedWidth(const QTableView& grid, int column) {
  QFont bold = grid.font();
  bold.setBold(true);
  const QFontMetrics cells(bold);
  const QFontMetrics header(grid.horizontalHeader()->font());
  QStyle* style = grid.style();
  // As the item view lays out a cell's text, plus the selection frame.
  const int cellMargin =
      2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1) +
      2 * TMailRowDelegate::kFrameWidth;
  const int headerMargin = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &grid) + 4;
  const int text = cells.horizontalAdvance(Ui(WidestText(column))) + cellMargin;
  const int caption = header.horizontalAdvance(Ui(kMailColumns[column].caption)) + headerMargin;
  return std::max({kMailColumns[column].width, text, caption});
}

}  // namespace

// The object names and the order of the controls built here are a contract:
// the tests and the hosts find the window's controls by these names, so a
// name stays as it is, whatever the control comes to look like.
void TfrmMailClient::BuildLayout() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(BuildLegendAndFilter());
  root->addWidget(BuildProgress());
  root->addWidget(BuildGrid(), 1);
  root->addWidget(BuildButtons());
  BuildSplitMenus();
}

// The top panel: the colour legend and the list's filter.
QWidget* TfrmMailClient::BuildLegendAndFilter() {
  auto* pnl2 = Named<QWidget>("pnl2", this);
  pnl2->setFixedHeight(53);
  auto* top = new QHBoxLayout(pnl2);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  auto* grpLegend = Named<QGroupBox>("grpLegend", Ui("Легенда"), pnl2);
  grpLegend->setFixedWidth(332);
  auto* lblSeen = Named<QLabel>("lblSeen", Ui("Преглеждани"), grpLegend);
  lblSeen->move(4, 24);
  auto* shpRead = new TShape(kSeenColour, grpLegend);
  shpRead->setObjectName("shpRead");
  shpRead->setGeometry(77, 22, 63, 17);
  auto* lblUsed = Named<QLabel>("lblUsed", Ui("Завеждан документ"), grpLegend);
  lblUsed->move(144, 24);
  auto* shpUsed = new TShape(kRegisteredColour, grpLegend);
  shpUsed->setObjectName("shpUsed");
  shpUsed->setGeometry(255, 22, 63, 17);
  top->addWidget(grpLegend);

  auto* grpFilter = Named<QGroupBox>("grpFilter", Ui("Филтър"), pnl2);
  chkbUnRead = Named<QCheckBox>("chkbUnRead", Ui("Непрочетени"), grpFilter);
  chkbUnRead->setGeometry(28, 22, 97, 17);
  chkbUnUsed = Named<QCheckBox>("chkbUnUsed", Ui("Незавеждан документ"), grpFilter);
  chkbUnUsed->setGeometry(120, 22, 149, 17);
  auto* btnClearFilter = Named<QPushButton>("btnClearFilter", Ui("Изчисти &филтър"), grpFilter);
  btnClearFilter->setGeometry(264, 18, 121, 25);
  edtSearch = Named<QLineEdit>("edtSearch", grpFilter);
  edtSearch->setGeometry(392, 19, 128, 23);
  edtSearch->setPlaceholderText(Ui("Търсене"));
  edtSearch->setClearButtonEnabled(true);
  edtSearch->setToolTip(Ui("Търсене в темата, адреса и името на изпращача"));
  top->addWidget(grpFilter, 1);
  return pnl2;
}

// The check's progress, with the account and the count on the group's edge.
QWidget* TfrmMailClient::BuildProgress() {
  auto* grpProgress = Named<QGroupBox>("grpProgress", Ui("Получени писма"), this);
  grpProgress->setFixedHeight(36);
  auto* progress = new QVBoxLayout(grpProgress);
  progress->setContentsMargins(2, 0, 2, 2);
  progress->addStretch(1);
  pbMails = Named<QProgressBar>("pbMails", grpProgress);
  pbMails->setFixedHeight(20);
  pbMails->setRange(0, 100);
  pbMails->setValue(0);
  pbMails->setTextVisible(false);
  progress->addWidget(pbMails);
  // Outside the layout, on the group's top edge beside its caption.
  lblAccount = Named<QLabel>("lblAccount", QStringLiteral("lblCaption"), grpProgress);
  QFont bold = lblAccount->font();
  bold.setBold(true);
  lblAccount->setFont(bold);
  lblAccount->setAutoFillBackground(true);
  lblAccount->setGeometry(108, 0, 480, 14);
  lblCount = Named<QLabel>("lblCount", grpProgress);
  lblCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lblCount->setGeometry(596, 0, 254, 14);
  return grpProgress;
}

QWidget* TfrmMailClient::BuildGrid() {
  auto* cxGrid1 = Named<QWidget>("cxGrid1", this);
  auto* gridLayout = new QVBoxLayout(cxGrid1);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  grid = Named<QTableView>("cxgrdbtblvwGrid1DBTableView1", cxGrid1);
  model = new TMailListModel(this);
  grid->setModel(model);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid for the next control; only the arrow keys move the
  // selection, so a few presses of Tab never put another mail under
  // "Изтриване".
  grid->setTabKeyNavigation(false);
  grid->setItemDelegate(new TMailRowDelegate(grid));
  // A right click and the menu key open the window's commands.
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  grid->setWordWrap(false);
  // A click on a column's header sorts by it, a second one the other way, a
  // third one gives the list's own order back (newest first).
  grid->horizontalHeader()->setSortIndicatorClearable(true);
  grid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  grid->setSortingEnabled(true);
  // Fixed row heights: nothing is measured per row, whatever the list's size.
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 5);
  grid->horizontalHeader()->setHighlightSections(false);
  // The user may move and widen columns; the window remembers them.
  grid->horizontalHeader()->setSectionsMovable(true);
  for (int c = 0; c < colCount; ++c) {
    if (kMailColumns[c].hidden)
      grid->setColumnHidden(c, true);
    else
      grid->setColumnWidth(c, FittedWidth(*grid, c));
  }
  grid->viewport()->installEventFilter(this);
  grid->installEventFilter(this);
  gridLayout->addWidget(grid);
  return cxGrid1;
}

// The command buttons along the bottom, in the order the user knows.
QWidget* TfrmMailClient::BuildButtons() {
  auto* pnl1 = Named<QWidget>("pnl1", this);
  pnl1->setFixedHeight(36);
  struct TButton {
    const char* name;
    const char* caption;
    int x, width, tag;
    int accelerator;  // the letter underlined for Alt
    const char* themeIcon;
    QStyle::StandardPixmap standardIcon;
  };
  // The theme's icon where it has one, the style's own otherwise.
  static const TButton kButtons[] = {
      {"tbbtnDel", "Изтриване", 4, 96, 0, 0, "edit-delete", QStyle::SP_TrashIcon},
      {"btnPreview", "Преглед", 100, 91, 0, 0, "document-open", QStyle::SP_FileDialogContentsView},
      {"bntCheck", "Проверка за нови ", 192, 123, 0, 12, "mail-receive", QStyle::SP_BrowserReload},
      {"tbbtnIn", "Входящ", 322, 94, 701, 0, "go-down", QStyle::SP_ArrowDown},
      {"tbbtnOut", "Изходящ", 414, 88, 704, 2, "go-up", QStyle::SP_ArrowUp},
      {"tbbtnIntr", "Вътрешен", 500, 88, 718, 2, "go-next", QStyle::SP_ArrowRight},
      {"btnRejMail", "Откажи рег.", 596, 88, 0, 0, "dialog-cancel", QStyle::SP_DialogCancelButton},
  };
  const QSize iconSize(16, 16);
  for (const TButton& b : kButtons) {
    auto* button = Named<QToolButton>(b.name, pnl1);
    button->setText(Ui(b.caption).insert(b.accelerator, '&'));
    button->setAutoRaise(true);
    button->setIcon(QIcon::fromTheme(b.themeIcon, style()->standardIcon(b.standardIcon)));
    button->setIconSize(iconSize);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setGeometry(b.x, 4, b.width, 29);
    button->setContextMenuPolicy(Qt::NoContextMenu);
    if (b.tag) button->setProperty("tag", b.tag);
  }
  tbbtnIn = pnl1->findChild<QToolButton*>("tbbtnIn");
  tbbtnOut = pnl1->findChild<QToolButton*>("tbbtnOut");
  tbbtnIntr = pnl1->findChild<QToolButton*>("tbbtnIntr");
  btnChoose = Named<QPushButton>("btnChoose", Ui("Прика&чи"), pnl1);
  btnChoose->setIcon(
      QIcon::fromTheme("mail-attachment", style()->standardIcon(QStyle::SP_DialogApplyButton)));
  btnChoose->setIconSize(iconSize);
  btnChoose->setGeometry(742, 4, 103, 29);
  btnChoose->setContextMenuPolicy(Qt::NoContextMenu);
  return pnl1;
}

// The registration buttons' menus: the button's face runs its own command.
void TfrmMailClient::BuildSplitMenus() {
  struct TItem {
    const char* name;
    const char* caption;
    int tag;
  };
  struct TSplit {
    QToolButton* button;
    const char* menu;
    std::vector<TItem> items;
  };
  const TSplit splits[] = {
      {tbbtnIn,
       "pmInDoc",
       {{"mniInTo", "Входящ към -", 709}, {"mniInConn", "Входящ свързан", 702}}},
      {tbbtnOut,
       "pmDocOut",
       {{"mniOutTo", "Изходящ Към -", 710}, {"MenuItem2", "Изходящ Свързан", 705}}},
      {tbbtnIntr, "E", {{"mniIntrTo", "Вътрешен Свързан ", 719}}},
  };
  for (const TSplit& s : splits) {
    auto* menu = Named<QMenu>(s.menu, this);
    // A menu is a window of its own and does not inherit this one's font.
    menu->setFont(font());
    for (const TItem& item : s.items) {
      QAction* action = menu->addAction(Ui(item.caption));
      action->setObjectName(item.name);
      action->setData(item.tag);
    }
    // The main face runs the command; only the arrow opens the menu.
    s.button->setPopupMode(QToolButton::MenuButtonPopup);
    s.button->setMenu(menu);
  }
}

// "Относно" takes whatever width the window gains; the other columns keep
// theirs.
void TfrmMailClient::FitSubject() {
  const TFitting fitting(fittingColumns);
  int others = 0;
  for (int c = 0; c < colCount; ++c) {
    if (c != colSubject && !grid->isColumnHidden(c)) others += grid->columnWidth(c);
  }
  const int width = std::max(kMailColumns[colSubject].width, grid->viewport()->width() - others);
  if (grid->columnWidth(colSubject) != width) grid->setColumnWidth(colSubject, width);
}

void TfrmMailClient::RestoreColumns() {
  const TFitting fitting(fittingColumns);
  QHeaderView* header = grid->horizontalHeader();
  const QByteArray state = QSettings(kSettingsOrganisation, kSettingsApplication)
                               .value(QLatin1String(kColumnsKey))
                               .toByteArray();
  if (state.isEmpty() || !header->restoreState(state)) return;
  // What the saved state may say otherwise stays as the window has it: the
  // hidden columns, and the list's own order until the user sorts.
  for (int c = 0; c < colCount; ++c) grid->setColumnHidden(c, kMailColumns[c].hidden);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setSectionsMovable(true);
}

void TfrmMailClient::SaveColumns() {
  if (fittingColumns) return;
  QSettings(kSettingsOrganisation, kSettingsApplication)
      .setValue(QLatin1String(kColumnsKey), grid->horizontalHeader()->saveState());
}

}  // namespace kelvor
