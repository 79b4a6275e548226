#include "SessionMessages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>
#include <utility>

#include "FailureDetail.h"
#include "QtText.h"
#include "frmMails.h"

namespace kelvor {
namespace {

// Never destroyed, like the session it serves: nothing of Qt's may run at
// process exit, when the host's QApplication is gone.
QPointer<QWindow>& DialogOwner() {
  static QPointer<QWindow>* const owner = new QPointer<QWindow>;
  return *owner;
}

QPointer<QWidget>& MailWindow() {
  static QPointer<QWidget> window;
  return window;
}

// Right after another dialog closes no window is active yet; a message that
// then went to the host's window would raise the host over the mail list.
QWidget* DialogParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (MailWindow() && MailWindow()->isVisible()) return MailWindow();
  return QApplication::activeWindow();
}

// The wait cursor of a command that talks to a server does not belong over a
// question.
class TArrowCursor {
 public:
  TArrowCursor() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
  ~TArrowCursor() { QApplication::restoreOverrideCursor(); }
  TArrowCursor(const TArrowCursor&) = delete;
  TArrowCursor& operator=(const TArrowCursor&) = delete;
};

// The texts and the font the user knows from the mail window.
void Dress(QWidget& dialog) {
  if (MailWindow()) dialog.setFont(MailWindow()->font());
}

void Translate(QMessageBox& box) {
  const std::pair<QMessageBox::StandardButton, const char*> kButtons[] = {
      {QMessageBox::Yes, "Да"}, {QMessageBox::No, "Не"}, {QMessageBox::Ok, "ОК"}};
  for (const auto& [which, text] : kButtons) {
    if (QAbstractButton* button = box.button(which)) button->setText(Ui(text));
  }
}

// A parentless dialog would float free of the host; tie it to the host's
// window instead.
void Own(QWidget& dialog) {
  if (dialog.parentWidget() || !DialogOwner()) return;
  dialog.winId();
  if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(DialogOwner());
}

const int kInputWidth = 420;

class TDialogMessages : public TUserMessages {
 public:
  void ErrorDialog(const std::string& text) override {
    Box(QMessageBox::Critical, Ui("Грешка"), text, QMessageBox::Ok);
  }
  void ShowMessage(const std::string& text) override {
    Box(QMessageBox::NoIcon, Ui("Kelvor Mail Клиент"), text, QMessageBox::Ok);
  }
  bool AskYesNo(const std::string& text) override {
    // No by default: Enter pressed out of habit changes nothing.
    return Box(QMessageBox::Question, Ui("Потвърждение"), text, QMessageBox::Yes | QMessageBox::No,
               QMessageBox::No) == QMessageBox::Yes;
  }
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override {
    QInputDialog dialog(DialogParent());
    Dress(dialog);
    dialog.setWindowTitle(FromCp1251(caption));
    dialog.setLabelText(FromCp1251(prompt));
    dialog.setTextValue(FromCp1251(value));
    dialog.setOkButtonText(Ui("ОК"));
    dialog.setCancelButtonText(Ui("Отказ"));
    // Room for a sentence of a reason, and for the whole caption in the
    // title bar beside the window manager's buttons.
    // The dialog takes its width from its layout, and so from the text field.
    const int titleWidth = dialog.fontMetrics().horizontalAdvance(dialog.windowTitle());
    if (auto* edit = dialog.findChild<QLineEdit*>())
      edit->setMinimumWidth(std::max(kInputWidth, titleWidth + 160));
    Own(dialog);
    TArrowCursor arrow;
    if (dialog.exec() != QDialog::Accepted) return false;
    value = ToCp1251(dialog.textValue());
    return true;
  }
  void ProcessMessages() override { QCoreApplication::processEvents(); }

 private:
  static int Box(QMessageBox::Icon icon, const QString& title, const std::string& text,
                 QMessageBox::StandardButtons buttons,
                 QMessageBox::StandardButton byDefault = QMessageBox::NoButton) {
    QMessageBox box(icon, title, FromCp1251(text), buttons, DialogParent());
    if (byDefault != QMessageBox::NoButton) {
      box.setDefaultButton(byDefault);
      box.setEscapeButton(byDefault);
    }
    Dress(box);
    Translate(box);
    Own(box);
    TArrowCursor arrow;
    return box.exec();
  }
};

// Dialogs where they can be answered; standard error and the negative answer
// where nobody could answer them, so that a host without a display never
// blocks on a question. Decided per message: the platform is known only once
// the host's QApplication exists.
class TSessionMessages : public TUserMessages {
 public:
  // A failure is told in one language: its common causes in Bulgarian, the
  // technical text after them.
  void ErrorDialog(const std::string& text) override {
    Pick().ErrorDialog(WithFailureDetail(text));
  }
  void ShowMessage(const std::string& text) override {
    Pick().ShowMessage(WithFailureDetail(text));
  }
  bool AskYesNo(const std::string& text) override { return Pick().AskYesNo(text); }
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override {
    return Pick().InputQuery(caption, prompt, value);
  }
  void ProcessMessages() override {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  }

 private:
  TUserMessages& Pick() {
    if (DialogsCanBeAnswered()) return dialogs_;
    return stdErr_;
  }
  TDialogMessages dialogs_;
  TStdErrMessages stdErr_;
};

}  // namespace

bool DialogsCanBeAnswered() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

void SetDialogOwner(QWindow* owner) {
  DialogOwner() = owner;
}

void SetDialogWindow(QWidget* mailWindow) {
  MailWindow() = mailWindow;
}

std::unique_ptr<TUserMessages> MakeDialogMessages() {
  return std::make_unique<TDialogMessages>();
}

std::unique_ptr<TUserMessages> MakeSessionMessages() {
  return std::make_unique<TSessionMessages>();
}

}  // namespace kelvor
