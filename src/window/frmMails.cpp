#include "frmMails.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "Cp1251.h"
#include "MailListModel.h"
#include "MailRowDelegate.h"
#include "QtText.h"
#include "SessionMessages.h"

namespace kelvor {
namespace {

const char* const kNoSelection = "Не е избран е-mail. Първо кликнете върху ред за да изберете";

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

// The host unloaded the library while a command waited (in a dialog, in the
// callback, in a check): the command stops where it gets control back, and
// neither the host's manager nor its datasets are touched again.
bool SessionEnded(const TMailClient* client) {
  return client && client->Abandoned();
}

}  // namespace

// Each step is also a moment to repaint: the headers of a pipelined download
// arrive without this thread waiting on the socket.
class TfrmMailClient::TProgressBarHook : public TProgressHook {
 public:
  TProgressBarHook(QProgressBar& bar, std::function<void()> pump)
      : bar_(bar), pump_(std::move(pump)) {}
  void SetMin(int value) override { bar_.setMinimum(value); }
  void SetMax(int value) override { bar_.setMaximum(value); }
  void SetPosition(int value) override { bar_.setValue(value); }
  // Past the maximum the bar starts again from its minimum.
  void StepIt() override {
    int next = bar_.value() + 1;
    if (next > bar_.maximum()) next = bar_.minimum();
    bar_.setValue(next);
    pump_();
  }

 private:
  QProgressBar& bar_;
  std::function<void()> pump_;
};

namespace {

// The progress bar runs as a busy indicator while a command waits for a
// server, until the check gives it the number of messages.
class TBusyBar {
 public:
  explicit TBusyBar(QProgressBar& bar) : bar_(bar), min_(bar.minimum()), max_(bar.maximum()) {
    bar_.setRange(0, 0);
  }
  ~TBusyBar() {
    if (bar_.minimum() == 0 && bar_.maximum() == 0) bar_.setRange(min_, max_);
  }
  TBusyBar(const TBusyBar&) = delete;
  TBusyBar& operator=(const TBusyBar&) = delete;

 private:
  QProgressBar& bar_;
  int min_, max_;
};

// How often a wait for a server lets the window repaint.
constexpr int kPumpIntervalMs = 40;

}  // namespace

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
  {
    const TFitting fitting(fittingColumns);
    BuildLayout();
  }
  RestoreColumns();
  Wire();
  // The bottom bar whole, the panels and a few rows of the list.
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  SetDialogWindow(this);
  StartPolling();
  progressHook = std::make_unique<TProgressBarHook>(*pbMails, [this] { NetworkWait(); });
  labelHook = std::make_unique<TLabelTextHook>(*lblAccount);
}

TfrmMailClient::~TfrmMailClient() {
  if (mailClient) {
    mailClient->progressBar = nullptr;
    mailClient->accountLabel = nullptr;
    mailClient->networkWait = nullptr;
    mailClient->mailsChanged = nullptr;
  }
  if (droppingInput) qApp->removeEventFilter(this);
  if (owner_) {
    SetDialogOwner(nullptr);
    if (windowHandle()) windowHandle()->setTransientParent(nullptr);
  }
}

void TfrmMailClient::Wire() {
  auto onClick = [this](const char* name, void (TfrmMailClient::*handler)()) {
    QAbstractButton* button = findChild<QAbstractButton*>(name);
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { RunCommand([this, handler] { (this->*handler)(); }); });
  };
  onClick("tbbtnDel", &TfrmMailClient::tbbtnDelClick);
  onClick("btnPreview", &TfrmMailClient::btnPreviewClick);
  onClick("btnClearFilter", &TfrmMailClient::btnClearFilterClick);
  onClick("btnRejMail", &TfrmMailClient::btnRejMailClick);
  onClick("btnChoose", &TfrmMailClient::btnChooseClick);
  connect(findChild<QAbstractButton*>("bntCheck"), &QAbstractButton::clicked, this,
          [this] { RunCommand([this] { CheckAndReload(); }); });

  // tbbtnInClick, tbbtnOutClick, tbbtnIntrClick and the menu items'
  // mniInToClick, mniOutToClick, mniIntrToClick: one command with the kind
  // of the button and the tag of what was clicked.
  const std::pair<QToolButton*, int> kinds[] = {{tbbtnIn, 0}, {tbbtnOut, 1}, {tbbtnIntr, 2}};
  for (const auto& [button, kind] : kinds) {
    const int tag = button->property("tag").toInt();
    connect(button, &QToolButton::clicked, this,
            [this, kind = kind, tag] { RunCommand([&] { Choose(kind, tag); }); });
    for (QAction* action : button->menu()->actions()) {
      const int itemTag = action->data().toInt();
      connect(action, &QAction::triggered, this,
              [this, kind = kind, itemTag] { RunCommand([&] { Choose(kind, itemTag); }); });
    }
  }

  // cxgrdbtblvwGrid1DBTableView1CellDblClick: the clicked row, whatever the
  // selection.
  connect(grid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    RunCommand([&] {
      const int row = index.row();
      PreviewMail(model->RowText(row, colUidl), model->RowInteger(row, colAccountId),
                  model->RowInteger(row, colId));
    });
  });
  for (QAbstractButton* button : findChildren<QAbstractButton*>()) button->installEventFilter(this);
  connect(grid, &QWidget::customContextMenuRequested, this, &TfrmMailClient::ShowGridMenu);
  connect(grid->horizontalHeader(), &QHeaderView::sectionMoved, this, [this] { SaveColumns(); });
  connect(grid->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
    SaveColumns();
    FitSubject();
  });
  // Not a command of the client's: typing is neither refused nor dropped.
  connect(edtSearch, &QLineEdit::textChanged, this,
          [this](const QString& text) { RunShowingErrors([&] { ApplySearch(text); }); });
  connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            RunShowingErrors([&] { model->SetCurrentRow(current.row()); });
          });
}

void TfrmMailClient::RunCommand(const std::function<void()>& command) {
  RunHandler(command, true);
}

void TfrmMailClient::RunShowingErrors(const std::function<void()>& command) {
  RunHandler(command, false);
}

void TfrmMailClient::ReloadAsCommand() {
  RunCommand([] {});
}

void TfrmMailClient::RunHandler(const std::function<void()>& command, bool isCommand) {
  // A command that arrives while an operation of the client runs (let
  // through by a check, or clicked in the loop of a message box) is refused:
  // the operation owns the connection, the lists and the datasets.
  if (isCommand && mailClient && mailClient->Busy()) return;
  if (SessionEnded(mailClient)) return;
  const bool outermost = isCommand && !droppingInput;
  if (outermost) {
    droppingInput = true;
    qApp->installEventFilter(this);
  }
  ++commandDepth;
  try {
    command();
    if (outermost) ReloadIfStale();
  } catch (const std::exception& e) {
    messages.ShowMessage(e.what());
  } catch (...) {
    messages.ShowMessage("Unknown error");
  }
  if (outermost) {
    // What the user clicked or typed meanwhile is delivered, and dropped,
    // with the repaint that shows the list as it is now.
    QCoreApplication::processEvents();
    qApp->removeEventFilter(this);
    droppingInput = false;
  }
  if (--commandDepth == 0 && commandsDone) commandsDone();
}

bool TfrmMailClient::DropsInput(QObject* watched, QEvent* event) const {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
      break;
    default:
      return false;
  }
  // This window and its menus; a dialog of the command answers as usual.
  for (auto* w = qobject_cast<QWidget*>(watched); w; w = w->parentWidget()) {
    if (w == this) return true;
  }
  return false;
}

void TfrmMailClient::NetworkWait() {
  // A check the host runs outside the window's commands lets messages
  // through per account only, as it always did.
  if (!droppingInput) return;
  if (lastPump.isValid() && lastPump.elapsed() < kPumpIntervalMs) return;
  QCoreApplication::processEvents();
  lastPump.start();
}

void TfrmMailClient::AttachClient(TMailClient* client, THostDatabase* db, int32_t user) {
  mailClient = client;
  store = db ? std::make_unique<TMailStore>(*db) : nullptr;
  userId = user;
  if (client) {
    client->progressBar = progressHook.get();
    client->accountLabel = labelHook.get();
    client->networkWait = [this] { NetworkWait(); };
    client->mailsChanged = [this] { MailsChanged(); };
  }
  lblAccount->setText(QString());
}

void TfrmMailClient::DetachClient() {
  model->Unbind();
  if (mailClient) {
    mailClient->progressBar = nullptr;
    mailClient->networkWait = nullptr;
    mailClient->mailsChanged = nullptr;
  }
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
  if (droppingInput && DropsInput(watched, event)) return true;
  if (event->type() == QEvent::KeyPress) {
    if (auto* button = qobject_cast<QAbstractButton*>(watched);
        button && ButtonKey(*button, *static_cast<QKeyEvent*>(event)))
      return true;
  }
  if (watched == grid->viewport() && event->type() == QEvent::Paint && pendingListed) {
    // The figures a reload left are read once the rows it shows are painted.
    QTimer::singleShot(0, this, [this] { CheckBaseline(); });
  }
  if (watched == grid->viewport() && event->type() == QEvent::Resize) {
    FitSubject();
  } else if (watched == grid && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter previews the focused mail, as a double click previews the
    // clicked one.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      const int row = grid->currentIndex().row();
      if (row >= 0) {
        RunCommand([&] {
          PreviewMail(model->RowText(row, colUidl), model->RowInteger(row, colAccountId),
                      model->RowInteger(row, colId));
        });
      }
      return true;
    }
    // Delete deletes as the button does: the selected mails, one of them
    // without a question.
    if (key == Qt::Key_Delete && static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
      RunCommand([this] { tbbtnDelClick(); });
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TfrmMailClient::ButtonKey(QAbstractButton& button, const QKeyEvent& key) {
  const bool enter = (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
                     (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (enter) {
    button.click();
    return true;
  }
  auto* split = qobject_cast<QToolButton*>(&button);
  const bool openMenu = (key.key() == Qt::Key_F4 && key.modifiers() == Qt::NoModifier) ||
                        (key.key() == Qt::Key_Down && key.modifiers() == Qt::AltModifier);
  if (split && split->menu() && openMenu) {
    split->showMenu();
    return true;
  }
  return false;
}

void TfrmMailClient::ShowGridMenu(const QPoint& at) {
  QMenu menu(this);
  menu.setObjectName("pmGrid");
  menu.setFont(font());
  QWidget* bar = findChild<QWidget*>("pnl1");
  for (const char* name : {"btnPreview", "tbbtnDel", "bntCheck", "tbbtnIn", "tbbtnOut", "tbbtnIntr",
                           "btnRejMail", "btnChoose"}) {
    auto* button = bar->findChild<QAbstractButton*>(name);
    if (!button || button->isHidden()) continue;
    QAction* action =
        menu.addAction(button->icon(), button->text(), button, &QAbstractButton::click);
    action->setObjectName(QString::fromLatin1(name));
    if (auto* split = qobject_cast<QToolButton*>(button); split && split->menu()) {
      for (QAction* item : split->menu()->actions()) menu.addAction(item);
      menu.addSeparator();
    }
  }
  menu.exec(grid->viewport()->mapToGlobal(at));
}

void TfrmMailClient::keyPressEvent(QKeyEvent* event) {
  // What no control took: Escape closes, which only hides the window.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmMailClient::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from the task bar was never hidden.
  if (!event->spontaneous()) {
    RunCommand([this] { FormShow(); });
    grid->setFocus();
    // Widths brought back from the last session meet this view's width.
    FitSubject();
  }
}

void TfrmMailClient::FormShow() {
  if (!mailClient) {
    mailList = nullptr;
    return;
  }
  ReopenList();
}

void TfrmMailClient::CheckAndReload(int32_t focusMailId) {
  if (!mailClient) {
    mailList = nullptr;
    return;
  }
  {
    const TWaitCursor wait;
    const TBusyBar busy(*pbMails);
    mailClient->SetFilter(chkbUnRead->isChecked(), chkbUnUsed->isChecked());
    mailClient->CheckNewMails();
    if (SessionEnded(mailClient)) return;
    // The list the check leads to is the one the window shows.
    listStale = false;
    ReopenList(focusMailId);
  }
  pbMails->setValue(0);
}

void TfrmMailClient::btnClearFilterClick() {
  chkbUnRead->setChecked(false);
  chkbUnUsed->setChecked(false);
  if (mailClient) mailClient->ClearFilter();
  CheckAndReload();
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
  const int32_t next = NextMailAfter(rows);
  {
    const TWaitCursor wait;
    const TBusyBar busy(*pbMails);
    for (int row : rows) {
      // An error here ends the command before the next row and the reload.
      mailClient->DeleteMessage(model->RowText(row, colUidl), model->RowInteger(row, colAccountId));
    }
  }
  CheckAndReload(next);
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
  {
    const TBusyBar busy(*pbMails);
    mailClient->FetchMessageFile(uidl, accountId, path, outcome);
  }
  if (SessionEnded(mailClient)) return;
  if (!path.empty()) {
    mailClient->MarkSeen(mailId);
    if (openFile) openFile(path);
    return;
  }
  if (outcome == fetchNotOnServer) {
    mailClient->MarkDeleted(mailId);
    messages.ShowMessage(W1251("Съобщението не е намерено на mail сървъра."));
    CheckAndReload();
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
  if (!ConfirmAgain(row, false) || SessionEnded(mailClient)) return;
  const std::string uidl = model->RowText(row, colUidl);
  const int32_t mailId = model->RowInteger(row, colId);
  const int32_t accountId = model->RowInteger(row, colAccountId);
  std::string path;
  int32_t outcome = fetchOk;
  {
    const TWaitCursor wait;
    const TBusyBar busy(*pbMails);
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
  if (!mailList) return;
  const std::optional<TListedMail> mail = TMailStore::CurrentMail(*mailList);
  if (!mail) return;
  curSubject = mail->subject;
  curFromName = mail->fromName;
  curFromMail = mail->fromMail;
  curMailId = mail->mailId;
}

void TfrmMailClient::btnRejMailClick() {
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) {
    messages.ShowMessage(W1251(kNoSelection));
    return;
  }
  if (!mailClient || !store) return;
  const int row = rows.front();
  const int32_t accountId = model->RowInteger(row, colAccountId);
  const std::string fromMail = model->RowText(row, colFromMail);
  const std::string subject = model->RowText(row, colSubject);
  const int32_t mailId = model->RowInteger(row, colId);
  if (!ConfirmAgain(row, true) || SessionEnded(mailClient)) return;

  // A reason too short is asked for again, with what was typed.
  std::string reason;
  for (;;) {
    if (!messages.InputQuery(W1251("Въведете причина"), W1251("Причина"), reason)) return;
    if (SessionEnded(mailClient)) return;
    if (Trimmed(reason).size() >= 3) break;
    messages.ShowMessage(W1251("Въведете причина от поне 3 знака."));
  }
  // Name and value lines; an empty value leaves its line out.
  std::string text;
  if (!reason.empty()) text += "REJ_REASON=" + reason + "\r\n";
  if (!subject.empty()) text += "DOC_ABOUT=" + subject + "\r\n";
  SendRefusalTrace(fromMail, accountId, text);
  mailClient->MarkRefused(mailId);
}

bool TfrmMailClient::ConfirmAgain(int row, bool refusing) {
  const bool registered = model->RowRegistered(row);
  if (!registered && !model->RowRefused(row)) {
    // The same letter received at another address may be a document already.
    const TMailListModel::TTwin twin = model->RowTwin(row);
    if (refusing || twin.document.empty()) return true;
    return messages.AskYesNo(W1251("Същото писмо е получено и в ") + twin.accountMail +
                             W1251(" и вече е заведено като ") + twin.document +
                             W1251(". Да бъде ли заведено отново?"));
  }
  std::string question;
  if (registered) {
    const std::string document = model->RowText(row, colRegDoc);
    question = document.empty() ? W1251("Писмото вече е заведено.")
                                : W1251("Писмото вече е заведено като ") + document + ".";
    question += refusing ? W1251(" Да бъде ли отказана регистрацията му?")
                         : W1251(" Да бъде ли заведено отново?");
  } else {
    question =
        refusing ? W1251("Регистрацията на писмото вече е отказана. Да бъде ли отказана отново?")
                 : W1251("Регистрацията на писмото е отказана. Да бъде ли заведено въпреки това?");
  }
  return messages.AskYesNo(question);
}

void TfrmMailClient::SendRefusalTrace(const std::string& toMail, int32_t accountId,
                                      const std::string& text) {
  // The refusal is to be marked on the mail whatever became of its trace.
  if (!store->PutRefusalTrace(toMail, accountId, userId, text))
    messages.ShowMessage(W1251("Грешка при изпращане на отказ "));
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
  RunShowingErrors([&] {
    messages.ShowMessage(W1251("Няма програма, която да отвори файла:") + "\n" +
                         ToCp1251(FileName(path)));
  });
}

}  // namespace kelvor
