// The session's messages: dialogs where somebody can answer them, standard
// error and the negative answer where nobody can.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Cp1251.h"
#include "SessionMessages.h"
#include "frmMails.h"

namespace kelvor::test {
namespace {

TEST(SessionMessagesTest, OffscreenWritesToStandardErrorAndAnswersNo) {
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  EXPECT_FALSE(DialogsCanBeAnswered());
  auto messages = MakeSessionMessages();
  testing::internal::CaptureStderr();
  messages->ShowMessage(W1251("Въведете причина"));
  const bool yes = messages->AskYesNo(W1251("Желаете ли да продължите?"));
  std::string value = "x";
  const bool entered = messages->InputQuery(W1251("Въведете причина"), W1251("Причина"), value);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(yes);
  EXPECT_FALSE(entered);
  EXPECT_NE(err.find("Въведете причина\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Желаете ли да продължите?\n"), std::string::npos) << err;
}

// The dialogs themselves, answered as a user would.
TEST(SessionMessagesTest, DialogsShowTheTextAndReturnTheAnswer) {
  auto messages = MakeDialogMessages();
  QString seen;
  auto answer = [&](std::function<void(QWidget*)> act) {
    QTimer::singleShot(0, [&seen, act] {
      QWidget* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      if (auto* box = qobject_cast<QMessageBox*>(modal)) seen = box->text();
      act(modal);
    });
  };

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  EXPECT_TRUE(messages->AskYesNo(W1251("Ще бъдат изтирити 3 съобщения.")));
  EXPECT_EQ(seen, QString::fromUtf8("Ще бъдат изтирити 3 съобщения."));

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
  EXPECT_FALSE(messages->AskYesNo("?"));

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  messages->ShowMessage(W1251("Съобщението не е намерено на mail сървъра."));
  EXPECT_EQ(seen, QString::fromUtf8("Съобщението не е намерено на mail сървъра."));

  QString caption, prompt;
  answer([&](QWidget* w) {
    auto* dialog = qobject_cast<QInputDialog*>(w);
    caption = dialog->windowTitle();
    prompt = dialog->labelText();
    dialog->setTextValue(QString::fromUtf8("  Спам "));
    dialog->accept();
  });
  std::string value;
  EXPECT_TRUE(messages->InputQuery(W1251("Въведете причина"), W1251("Причина"), value));
  EXPECT_EQ(caption, QString::fromUtf8("Въведете причина"));
  EXPECT_EQ(prompt, QString::fromUtf8("Причина"));
  EXPECT_EQ(value, W1251("  Спам "));

  answer([](QWidget* w) { qobject_cast<QInputDialog*>(w)->reject(); });
  value = "kept";
  EXPECT_FALSE(messages->InputQuery("c", "p", value));
  EXPECT_EQ(value, "kept");
}

TEST(SessionMessagesTest, NoOwnerWindowOffX11) {
  TStdErrMessages messages;
  TfrmMailClient window(messages);
  window.SetOwnerWindow(0x2a00001);
  EXPECT_EQ(window.OwnerWindow(), nullptr);
}

}  // namespace
}  // namespace kelvor::test
