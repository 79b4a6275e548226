#include "frmMails.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "Cp1251.h"
#include "MailListModel.h"
#include "MailRowDelegate.h"
#include "QtText.h"
#include "SessionMessages.h"

namespace kelvor {
namespace {

const char* const kNoSelection = "Не е избран е-mail. Първо кликнете върху ред за да изберете";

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

// Leading and trailing blanks and control characters do not count.
std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A boundary string for the time of one callback.
class THostString {
 public:
  explicit THostString(const std::string& s) : s_(KelvorStringCreate(s.data(), s.size())) {}
  ~THostString() { KelvorStringRelease(s_); }
  THostString(const THostString&) = delete;
  THostString& operator=(const THostString&) = delete;
  KelvorString Get() const { return s_; }

 private:
  KelvorString s_;
};

// The path is the file system's bytes, whatever TMP held.
QString FileName(const std::string& path) {
  return QFile::decodeName(QByteArray(path.data(), qsizetype(path.size())));
}

// A command that talks to a server may hold the window for a whole read
// timeout; the cursor says so. Override cursors nest, so commands that call
// each other need no care.
class TWaitCursor {
 public:
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// The widest text a column is known to show, beside its caption.
const char* WidestText(int column) {
  switch (column) {
    case colDate:
      return "0000-00-00 00:00:00";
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

// The host unloaded the library while a command waited (in a dialog, in the
// callback, in a check): the command stops where it gets control back, and
// neither the host's manager nor its datasets are touched again.
bool SessionEnded(const TMailClient* client) {
  return client && client->Abandoned();
}

}  // namespace

class TfrmMailClient::TProgressBarHook : public TProgressHook {
 public:
  explicit TProgressBarHook(QProgressBar& bar) : bar_(bar) {}
  void SetMin(int value) override { bar_.setMinimum(value); }
  void SetMax(int value) override { bar_.setMaximum(value); }
  void SetPosition(int value) override { bar_.setValue(value); }
  // Past the maximum the bar starts again from its minimum.
  void StepIt() override {
    int next = bar_.value() + 1;
    if (next > bar_.maximum()) next = bar_.minimum();
    bar_.setValue(next);
  }

 private:
  QProgressBar& bar_;
};

class TfrmMailClient::TLabelTextHook : public TLabelHook {
 public:
  explicit TLabelTextHook(QLabel& label) : label_(label) {}
  void SetText(const std::string& text) override { label_.setText(FromCp1251(text)); }

 private:
  QLabel& label_;
};

// A dialog-type window: xcb writes WM_TRANSIENT_FOR only for those, and
// without it one click on the host's window hides the mail list behind it.
// The hints keep what a main window has: minimise, maximise and close.
TfrmMailClient::TfrmMailClient(TUserMessages& messages, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      messages(messages) {
  openFile = [this](const std::string& path) { OpenWithDesktop(path); };
  setObjectName("frmMailClient");
  setWindowTitle(Ui("Kelvor Mail Клиент"));
  // The 11-pixel font (8 points at 96 dpi) that the layout's sizes were made
  // for, semi-condensed: DejaVu Sans runs wider than the captions' boxes
  // allow, and a face without a condensed variant is narrowed by the font
  // engine.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  font.setStretch(QFont::SemiCondensed);
  setFont(font);
  move(412, 224);
  resize(858, 487);
  BuildLayout();
  Wire();
  // The bottom bar whole, the panels and a few rows of the list.
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  SetDialogWindow(this);
  progressHook = std::make_unique<TProgressBarHook>(*pbMails);
  labelHook = std::make_unique<TLabelTextHook>(*lblAccount);
}

TfrmMailClient::~TfrmMailClient() {
  if (mailClient) {
    mailClient->progressBar = nullptr;
    mailClient->accountLabel = nullptr;
  }
  if (owner_) {
    SetDialogOwner(nullptr);
    if (windowHandle()) windowHandle()->setTransientParent(nullptr);
  }
}

void TfrmMailClient::BuildLayout() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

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
  auto* btnClearFilter = Named<QPushButton>("btnClearFilter", Ui("Изчисти филтър"), grpFilter);
  btnClearFilter->setGeometry(264, 18, 121, 25);
  top->addWidget(grpFilter, 1);
  root->addWidget(pnl2);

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
  lblAccount->setGeometry(108, 0, 600, 14);
  root->addWidget(grpProgress);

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
  grid->setContextMenuPolicy(Qt::NoContextMenu);
  grid->setWordWrap(false);
  grid->setSortingEnabled(false);
  // Fixed row heights: nothing is measured per row, whatever the list's size.
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 5);
  grid->horizontalHeader()->setHighlightSections(false);
  grid->horizontalHeader()->setSectionsMovable(false);
  for (int c = 0; c < colCount; ++c) {
    if (kMailColumns[c].hidden)
      grid->setColumnHidden(c, true);
    else
      grid->setColumnWidth(c, FittedWidth(*grid, c));
  }
  grid->viewport()->installEventFilter(this);
  grid->installEventFilter(this);
  gridLayout->addWidget(grid);
  root->addWidget(cxGrid1, 1);

  auto* pnl1 = Named<QWidget>("pnl1", this);
  pnl1->setFixedHeight(36);
  struct TButton {
    const char* name;
    const char* caption;
    int x, width, tag;
    const char* themeIcon;
    QStyle::StandardPixmap standardIcon;
  };
  // The theme's icon where it has one, the style's own otherwise.
  static const TButton kButtons[] = {
      {"tbbtnDel", "Изтриване", 4, 96, 0, "edit-delete", QStyle::SP_TrashIcon},
      {"btnPreview", "Преглед", 100, 91, 0, "document-open", QStyle::SP_FileDialogContentsView},
      {"bntCheck", "Проверка за нови ", 192, 123, 0, "mail-receive", QStyle::SP_BrowserReload},
      {"tbbtnIn", "Входящ", 322, 94, 701, "go-down", QStyle::SP_ArrowDown},
      {"tbbtnOut", "Изходящ", 414, 88, 704, "go-up", QStyle::SP_ArrowUp},
      {"tbbtnIntr", "Вътрешен", 500, 88, 718, "go-next", QStyle::SP_ArrowRight},
      {"btnRejMail", "Откажи рег.", 596, 88, 0, "dialog-cancel", QStyle::SP_DialogCancelButton},
  };
  const QSize iconSize(16, 16);
  for (const TButton& b : kButtons) {
    auto* button = Named<QToolButton>(b.name, pnl1);
    button->setText(Ui(b.caption));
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
  btnChoose = Named<QPushButton>("btnChoose", Ui("Прикачи"), pnl1);
  btnChoose->setIcon(
      QIcon::fromTheme("mail-attachment", style()->standardIcon(QStyle::SP_DialogApplyButton)));
  btnChoose->setIconSize(iconSize);
  btnChoose->setGeometry(742, 4, 103, 29);
  btnChoose->setContextMenuPolicy(Qt::NoContextMenu);
  root->addWidget(pnl1);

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

void TfrmMailClient::Wire() {
  auto onClick = [this](const char* name, void (TfrmMailClient::*handler)()) {
    QAbstractButton* button = findChild<QAbstractButton*>(name);
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  onClick("tbbtnDel", &TfrmMailClient::tbbtnDelClick);
  onClick("btnPreview", &TfrmMailClient::btnPreviewClick);
  onClick("bntCheck", &TfrmMailClient::bntCheckClick);
  onClick("btnClearFilter", &TfrmMailClient::btnClearFilterClick);
  onClick("btnRejMail", &TfrmMailClient::btnRejMailClick);
  onClick("btnChoose", &TfrmMailClient::btnChooseClick);

  // tbbtnInClick, tbbtnOutClick, tbbtnIntrClick and the menu items'
  // mniInToClick, mniOutToClick, mniIntrToClick: one command with the kind
  // of the button and the tag of what was clicked.
  const std::pair<QToolButton*, int> kinds[] = {{tbbtnIn, 0}, {tbbtnOut, 1}, {tbbtnIntr, 2}};
  for (const auto& [button, kind] : kinds) {
    const int tag = button->property("tag").toInt();
    connect(button, &QToolButton::clicked, this,
            [this, kind = kind, tag] { Guarded([&] { Choose(kind, tag); }); });
    for (QAction* action : button->menu()->actions()) {
      const int itemTag = action->data().toInt();
      connect(action, &QAction::triggered, this,
              [this, kind = kind, itemTag] { Guarded([&] { Choose(kind, itemTag); }); });
    }
  }

  // cxgrdbtblvwGrid1DBTableView1CellDblClick: the clicked row, whatever the
  // selection.
  connect(grid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    Guarded([&] {
      const int row = index.row();
      PreviewMail(model->RowText(row, colUidl), model->RowInteger(row, colAccountId),
                  model->RowInteger(row, colId));
    });
  });
  connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            Guarded([&] { model->SetCurrentRow(current.row()); }, false);
          });
}

void TfrmMailClient::Guarded(const std::function<void()>& command, bool refusedWhileBusy) {
  // A command that arrives while an operation of the client runs (let
  // through by a check, or clicked in the loop of a message box) is refused:
  // the operation owns the connection, the lists and the datasets.
  if (refusedWhileBusy && mailClient && mailClient->Busy()) return;
  if (SessionEnded(mailClient)) return;
  ++commandDepth;
  try {
    command();
  } catch (const std::exception& e) {
    messages.ShowMessage(e.what());
  } catch (...) {
    messages.ShowMessage("Unknown error");
  }
  if (--commandDepth == 0 && commandsDone) commandsDone();
}

void TfrmMailClient::AttachClient(TMailClient* client, THostDatabase* db, int32_t user) {
  mailClient = client;
  database = db;
  userId = user;
  if (client) {
    client->progressBar = progressHook.get();
    client->accountLabel = labelHook.get();
  }
  lblAccount->setText(QString());
}

void TfrmMailClient::DetachClient() {
  model->Unbind();
  if (mailClient) mailClient->progressBar = nullptr;
  mailClient = nullptr;
  mailList = nullptr;
}

void TfrmMailClient::ChooseMode(int32_t mode) {
  tbbtnIn->setVisible(mode == 0);
  tbbtnOut->setVisible(mode == 0);
  tbbtnIntr->setVisible(mode == 0);
  btnChoose->setVisible(mode == 1);
  if (isVisible()) {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
  } else {
    show();
  }
}

void TfrmMailClient::SetOwnerWindow(uint32_t appWindow) {
  if (owner_) {
    SetDialogOwner(nullptr);
    if (windowHandle()) windowHandle()->setTransientParent(nullptr);
    owner_.reset();
  }
  // Other platforms have no window ids that a foreign window can wrap.
  if (appWindow == 0 || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  owner_.reset(QWindow::fromWinId(static_cast<WId>(appWindow)));
  if (!owner_) return;
  winId();
  if (windowHandle()) windowHandle()->setTransientParent(owner_.get());
  SetDialogOwner(owner_.get());
}

bool TfrmMailClient::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid->viewport() && event->type() == QEvent::Resize) {
    FitSubject();
  } else if (watched == grid && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter previews the focused mail, as a double click previews the
    // clicked one.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      const int row = grid->currentIndex().row();
      if (row >= 0) {
        Guarded([&] {
          PreviewMail(model->RowText(row, colUidl), model->RowInteger(row, colAccountId),
                      model->RowInteger(row, colId));
        });
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMailClient::keyPressEvent(QKeyEvent* event) {
  // What no control took: Escape closes, which only hides the window.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

// "Относно" takes whatever width the window gains; the other columns keep
// theirs.
void TfrmMailClient::FitSubject() {
  int others = 0;
  for (int c = 0; c < colCount; ++c) {
    if (c != colSubject && !grid->isColumnHidden(c)) others += grid->columnWidth(c);
  }
  const int width = std::max(kMailColumns[colSubject].width, grid->viewport()->width() - others);
  if (grid->columnWidth(colSubject) != width) grid->setColumnWidth(colSubject, width);
}

void TfrmMailClient::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from the task bar was never hidden.
  if (!event->spontaneous()) Guarded([this] { FormShow(); });
}

void TfrmMailClient::ReopenList() {
  // The mails the user had selected, by id: a reload must not move the
  // selection to other mails.
  std::unordered_set<int32_t> selectedIds;
  for (int row : SelectedRows()) selectedIds.insert(model->RowInteger(row, colId));
  const int focusedRow = grid->currentIndex().row();
  const bool hadFocus = focusedRow >= 0 && !selectedIds.empty();
  const int32_t focusedId = hadFocus ? model->RowInteger(focusedRow, colId) : 0;
  {
    TMailListModel::TRebind rebind(*model);
    mailList = mailClient->OpenMailList();
    rebind.Set(mailList);
  }
  // The dataset opens on its first row, and so the focus does, unless the
  // focused mail is still listed.
  int focus = model->rowCount() > 0 ? 0 : -1;
  if (!selectedIds.empty()) {
    QItemSelection kept;
    for (int row = 0; row < model->rowCount(); ++row) {
      const int32_t id = model->RowInteger(row, colId);
      if (!selectedIds.count(id)) continue;
      kept.select(model->index(row, 0), model->index(row, colCount - 1));
      if (hadFocus && id == focusedId) focus = row;
    }
    grid->selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect);
  }
  if (focus >= 0)
    grid->selectionModel()->setCurrentIndex(model->index(focus, 0), QItemSelectionModel::NoUpdate);
}

void TfrmMailClient::FormShow() {
  if (!mailClient) {
    mailList = nullptr;
    return;
  }
  ReopenList();
}

void TfrmMailClient::bntCheckClick() {
  if (!mailClient) {
    mailList = nullptr;
    return;
  }
  const TWaitCursor wait;
  mailClient->SetFilter(chkbUnRead->isChecked(), chkbUnUsed->isChecked());
  mailClient->CheckNewMails();
  if (SessionEnded(mailClient)) return;
  ReopenList();
  pbMails->setValue(0);
}

void TfrmMailClient::btnClearFilterClick() {
  chkbUnRead->setChecked(false);
  chkbUnUsed->setChecked(false);
  if (mailClient) mailClient->ClearFilter();
  bntCheckClick();
}

std::vector<int> TfrmMailClient::SelectedRows() const {
  std::vector<int> rows;
  for (const QItemSelectionRange& range : grid->selectionModel()->selection()) {
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void TfrmMailClient::tbbtnDelClick() {
  if (!mailClient) return;
  const std::vector<int> rows = SelectedRows();
  const size_t n = rows.size();
  if (n > 1) {
    std::string question = W1251("Ще бъдат изтирити %d съобщения. Желаете ли да продължите?");
    question.replace(question.find("%d"), 2, std::to_string(n));
    if (!messages.AskYesNo(question)) return;
  }
  const TWaitCursor wait;
  for (int row : rows) {
    // An error here ends the command before the next row and the reload.
    mailClient->DeleteMessage(model->RowText(row, colUidl), model->RowInteger(row, colAccountId));
  }
  bntCheckClick();
}

void TfrmMailClient::btnPreviewClick() {
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) return;
  const int row = rows.front();
  PreviewMail(model->RowText(row, colUidl), model->RowInteger(row, colAccountId),
              model->RowInteger(row, colId));
}

void TfrmMailClient::PreviewMail(const std::string& uidl, int32_t accountId, int32_t mailId) {
  if (!mailClient) return;
  const TWaitCursor wait;
  std::string path;
  int32_t outcome = fetchOk;
  mailClient->FetchMessageFile(uidl, accountId, path, outcome);
  if (SessionEnded(mailClient)) return;
  if (!path.empty()) {
    mailClient->MarkSeen(mailId);
    if (openFile) openFile(path);
    return;
  }
  if (outcome == fetchNotOnServer) {
    mailClient->MarkDeleted(mailId);
    messages.ShowMessage(W1251("Съобщението не е намерено на mail сървъра."));
    bntCheckClick();
  }
}

void TfrmMailClient::Choose(int32_t documentKind, int32_t tag) {
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) {
    messages.ShowMessage(W1251(kNoSelection));
    return;
  }
  if (!mailClient) return;
  // The file comes from the topmost selected row, the mail's fields from the
  // focused one.
  const int row = rows.front();
  const std::string uidl = model->RowText(row, colUidl);
  const int32_t mailId = model->RowInteger(row, colId);
  const int32_t accountId = model->RowInteger(row, colAccountId);
  std::string path;
  int32_t outcome = fetchOk;
  {
    const TWaitCursor wait;
    mailClient->FetchMessageFile(uidl, accountId, path, outcome);
  }
  if (SessionEnded(mailClient)) return;
  if (path.empty()) {
    if (outcome == fetchNotOnServer) mailClient->MarkDeleted(mailId);
    messages.ShowMessage(
        W1251("Е-mail съобщението не може да бъде използвано за завеждане на документ."));
    return;
  }
  ReadCurrentMail();
  if (!mailSelectedProc) return;
  const THostString subject(curSubject), fromMail(curFromMail), fromName(curFromName), file(path);
  mailSelectedProc(documentKind, 0, tag, curMailId, subject.Get(), fromMail.Get(), fromName.Get(),
                   file.Get());
}

void TfrmMailClient::ReadCurrentMail() {
  if (!mailList || mailList->RecordCount() < 1) return;
  curSubject = SubjectGetText(mailList->FieldByName("EML_SUBJECT"));
  curFromName = mailList->FieldByName("EML_FROMNAME").AsString();
  curFromMail = mailList->FieldByName("EML_FROMMAIL").AsString();
  curMailId = mailList->FieldByName("EML_ID").AsInteger();
}

void TfrmMailClient::btnRejMailClick() {
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) {
    messages.ShowMessage(W1251(kNoSelection));
    return;
  }
  if (!mailClient || !database) return;
  const int row = rows.front();
  const int32_t accountId = model->RowInteger(row, colAccountId);
  const std::string fromMail = model->RowText(row, colFromMail);
  const std::string subject = model->RowText(row, colSubject);
  const int32_t mailId = model->RowInteger(row, colId);

  std::string reason;
  if (!messages.InputQuery(W1251("Въведете причина"), W1251("Причина"), reason)) return;
  if (SessionEnded(mailClient)) return;
  if (Trimmed(reason).size() < 3) {
    messages.ShowMessage(W1251("Въведете причина"));
    return;
  }
  // Name and value lines; an empty value leaves its line out.
  std::string text;
  if (!reason.empty()) text += "REJ_REASON=" + reason + "\r\n";
  if (!subject.empty()) text += "DOC_ABOUT=" + subject + "\r\n";
  SendRefusalTrace(fromMail, accountId, text);
  mailClient->MarkRefused(mailId);
}

void TfrmMailClient::SendRefusalTrace(const std::string& toMail, int32_t accountId,
                                      const std::string& text) {
  bool sent = false;
  // The manager may also report a failure by throwing; the refusal is to be
  // marked on the mail whatever became of its trace.
  try {
    TParams& params = database->ProcParams("PUTMAILTRACE");
    params.ParamByName("doc_id").SetInteger(0);
    params.ParamByName("tomail").SetString(toMail);
    params.ParamByName("acc_id").SetInteger(accountId);
    params.ParamByName("tr_type").SetInteger(6);
    params.ParamByName("res_pers").SetInteger(userId);
    params.ParamByName("M_BLOB").SetBlobText(text);
    sent = database->ExecProc("PUTMAILTRACE", params);
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) messages.ShowMessage(W1251("Грешка при изпращане на отказ "));
}

void TfrmMailClient::btnChooseClick() {
  ReadCurrentMail();
}

void TfrmMailClient::OpenWithDesktop(const std::string& path) {
  // The desktop's opener says by its exit status whether a program took the
  // file; QDesktopServices reports success under X even when none did. It
  // runs on its own, since it may wait for the viewer to close.
  auto* opener = new QProcess(this);
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(opener, &QProcess::finished, this,
          [this, opener, path](int code, QProcess::ExitStatus status) {
            opener->deleteLater();
            if (status != QProcess::NormalExit || code != 0) ReportNotOpened(path);
          });
  connect(opener, &QProcess::errorOccurred, this, [this, opener, path](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    opener->deleteLater();
    // Without the opener only what Qt knows of the platform is left.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(FileName(path)))) ReportNotOpened(path);
  });
  opener->start(QStringLiteral("xdg-open"), {FileName(path)});
}

void TfrmMailClient::ReportNotOpened(const std::string& path) {
  // A report, not a command: it is shown even while the client is busy.
  Guarded(
      [&] {
        messages.ShowMessage(W1251("Няма програма, която да отвори файла:") + "\n" +
                             ToCp1251(FileName(path)));
      },
      false);
}

}  // namespace kelvor
