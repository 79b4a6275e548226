#include "SessionMessages.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>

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

QWidget* DialogParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

// A parentless dialog would float free of the host; tie it to the host's
// window instead.
void Own(QWidget& dialog) {
  if (dialog.parentWidget() || !DialogOwner()) return;
  dialog.winId();
  if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(DialogOwner());
}

class TDialogMessages : public TUserMessages {
 public:
  void ErrorDialog(const std::string& text) override {
    Box(QMessageBox::Critical, Ui("Грешка"), text, QMessageBox::Ok);
  }
  void ShowMessage(const std::string& text) override {
    Box(QMessageBox::NoIcon, Ui("Kelvor Mail Клиент"), text, QMessageBox::Ok);
  }
  bool AskYesNo(const std::string& text) override {
    return Box(QMessageBox::Question, Ui("Потвърждение"), text,
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override {
    QInputDialog dialog(DialogParent());
    dialog.setWindowTitle(FromCp1251(caption));
    dialog.setLabelText(FromCp1251(prompt));
    dialog.setTextValue(FromCp1251(value));
    Own(dialog);
    if (dialog.exec() != QDialog::Accepted) return false;
    value = ToCp1251(dialog.textValue());
    return true;
  }
  void ProcessMessages() override { QCoreApplication::processEvents(); }

 private:
  static int Box(QMessageBox::Icon icon, const QString& title, const std::string& text,
                 QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, FromCp1251(text), buttons, DialogParent());
    Own(box);
    return box.exec();
  }
};

// Dialogs where they can be answered; standard error and the negative answer
// where nobody could answer them, so that a host without a display never
// blocks on a question. Decided per message: the platform is known only once
// the host's QApplication exists.
class TSessionMessages : public TUserMessages {
 public:
  void ErrorDialog(const std::string& text) override { Pick().ErrorDialog(text); }
  void ShowMessage(const std::string& text) override { Pick().ShowMessage(text); }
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

std::unique_ptr<TUserMessages> MakeDialogMessages() {
  return std::make_unique<TDialogMessages>();
}

std::unique_ptr<TUserMessages> MakeSessionMessages() {
  return std::make_unique<TSessionMessages>();
}

}  // namespace kelvor
