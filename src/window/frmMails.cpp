#include "frmMails.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "Cp1251.h"
#include "MailListModel.h"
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

void OpenWithDesktop(const std::string& path) {
  // The path is the file system's bytes, whatever TMP held.
  QDesktopServices::openUrl(
      QUrl::fromLocalFile(QFile::decodeName(QByteArray(path.data(), qsizetype(path.size())))));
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

TfrmMailClient::TfrmMailClient(TUserMessages& messages, QWidget* parent)
    : QWidget(parent, Qt::Window), messages(messages) {
  openFile = OpenWithDesktop;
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
      grid->setColumnWidth(c, kMailColumns[c].width);
  }
  gridLayout->addWidget(grid);
  root->addWidget(cxGrid1, 1);

  auto* pnl1 = Named<QWidget>("pnl1", this);
  pnl1->setFixedHeight(36);
  struct TButton {
    const char* name;
    const char* caption;
    int x, width, tag;
  };
  static const TButton kButtons[] = {
      {"tbbtnDel", "Изтриване", 4, 96, 0},
      {"btnPreview", "Преглед", 100, 91, 0},
      {"bntCheck", "Проверка за нови ", 192, 123, 0},
      {"tbbtnIn", "Входящ", 322, 94, 701},
      {"tbbtnOut", "Изходящ", 414, 88, 704},
      {"tbbtnIntr", "Вътрешен", 500, 88, 718},
      {"btnRejMail", "Откажи рег.", 596, 88, 0},
  };
  for (const TButton& b : kButtons) {
    auto* button = Named<QToolButton>(b.name, pnl1);
    button->setText(Ui(b.caption));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setGeometry(b.x, 4, b.width, 29);
    button->setContextMenuPolicy(Qt::NoContextMenu);
    if (b.tag) button->setProperty("tag", b.tag);
  }
  tbbtnIn = pnl1->findChild<QToolButton*>("tbbtnIn");
  tbbtnOut = pnl1->findChild<QToolButton*>("tbbtnOut");
  tbbtnIntr = pnl1->findChild<QToolButton*>("tbbtnIntr");
  btnChoose = Named<QPushButton>("btnChoose", Ui("Прикачи"), pnl1);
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
            Guarded([&] { model->SetCurrentRow(current.row()); });
          });
}

void TfrmMailClient::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& e) {
    messages.ShowMessage(e.what());
  } catch (...) {
    messages.ShowMessage("Unknown error");
  }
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

void TfrmMailClient::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from the task bar was never hidden.
  if (!event->spontaneous()) Guarded([this] { FormShow(); });
}

void TfrmMailClient::ReopenList() {
  {
    TMailListModel::TRebind rebind(*model);
    mailList = mailClient->OpenMailList();
    rebind.Set(mailList);
  }
  // The dataset opens on its first row, and so the focus does.
  if (model->rowCount() > 0)
    grid->selectionModel()->setCurrentIndex(model->index(0, 0), QItemSelectionModel::NoUpdate);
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
  mailClient->SetFilter(chkbUnRead->isChecked(), chkbUnUsed->isChecked());
  mailClient->CheckNewMails();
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
  std::string path;
  int32_t outcome = fetchOk;
  mailClient->FetchMessageFile(uidl, accountId, path, outcome);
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
  mailClient->FetchMessageFile(uidl, accountId, path, outcome);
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

}  // namespace kelvor
