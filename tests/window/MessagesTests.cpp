// The session's messages: dialogs where somebody can answer them, standard
// error and the negative answer where nobody can.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "Cp1251.h"
#include "FailureDetail.h"
#include "SessionMessages.h"
#include "WindowFixture.h"
#include "frmMails.h"

namespace kelvor::test {
namespace {

TEST(SessionMessagesTest, OffscreenWritesToStandardErrorAndAnswersNo) {
  // The test holds only on a platform where dialogs cannot be answered. Anywhere else the calls
  // below could open modal dialogs and wait for a click that never comes, so a wrong platform ends
  // the test here.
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
  // The text goes in as CP1251 through W1251 and is searched for as the UTF-8 of this source, so
  // the match also shows that the output was converted. The newline in the pattern shows that each
  // message ends its own line.
  EXPECT_NE(err.find("Въведете причина\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Желаете ли да продължите?\n"), std::string::npos) << err;
}

// The dialogs themselves, answered as a user would.
TEST(SessionMessagesTest, DialogsShowTheTextAndReturnTheAnswer) {
  auto messages = MakeDialogMessages();
  QString seen;
  // Has to be called before the dialog is opened: the message call blocks in the dialog's own
  // event loop, and the zero timer fires inside that loop, when the dialog is already the active
  // modal widget. The timer's lambda copies act, because the parameter is gone by the time it
  // runs; seen is captured by reference and lives to the end of the test.
  auto answer = [&](std::function<void(QWidget*)> act) {
    QTimer::singleShot(0, [&seen, act] {
      QWidget* modal = QApplication::activeModalWidget();
      // A fatal assertion leaves only this lambda, not the test, but it keeps act from being
      // called on a null widget.
      ASSERT_NE(modal, nullptr);
      // An input dialog is not a QMessageBox, so seen keeps the text of the message box before it.
      if (auto* box = qobject_cast<QMessageBox*>(modal)) seen = box->text();
      act(modal);
    });
  };

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  EXPECT_TRUE(messages->AskYesNo(W1251("Ще бъдат изтирити 3 съобщения.")));
  EXPECT_EQ(seen, QString::fromUtf8("Ще бъдат изтирити 3 съобщения."));

  // The opposite button for the same kind of question, so that an AskYesNo that returned true
  // whatever was clicked would fail here.
  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
  EXPECT_FALSE(messages->AskYesNo("?"));

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  messages->ShowMessage(W1251("Съобщението не е намерено на mail сървъра."));
  EXPECT_EQ(seen, QString::fromUtf8("Съобщението не е намерено на mail сървъра."));

  QString caption, prompt;
  // Title and label are read while the dialog is open, since it need not exist any more once
  // InputQuery has returned.
  answer([&](QWidget* w) {
    auto* dialog = qobject_cast<QInputDialog*>(w);
    caption = dialog->windowTitle();
    prompt = dialog->labelText();
    // The spaces at both ends are deliberate: the value must come back untrimmed, and as CP1251,
    // which the comparison after the call checks.
    dialog->setTextValue(QString::fromUtf8("  Спам "));
    dialog->accept();
  });
  std::string value;
  EXPECT_TRUE(messages->InputQuery(W1251("Въведете причина"), W1251("Причина"), value));
  EXPECT_EQ(caption, QString::fromUtf8("Въведете причина"));
  EXPECT_EQ(prompt, QString::fromUtf8("Причина"));
  EXPECT_EQ(value, W1251("  Спам "));

  answer([](QWidget* w) { qobject_cast<QInputDialog*>(w)->reject(); });
  // A value unlike the one entered before, so that both a cleared string and a leftover of the
  // previous answer would show after the cancel.
  value = "kept";
  EXPECT_FALSE(messages->InputQuery("c", "p", value));
  EXPECT_EQ(value, "kept");
}

// What the user sees of a dialog while the mail window is open: its parent,
// its buttons in Bulgarian, its font, its width, and an arrow cursor even in
// the middle of a command that waits for a server.
TEST(SessionMessagesTest, DialogsBelongToTheVisibleMailWindowInItsFontAndLanguage) {
  // The window gets messages of its own, apart from the dialog messages under test. They are
  // declared first so that they outlive the window that was given them.
  TStdErrMessages quiet;
  TfrmMailClient window(quiet);
  window.show();
  // Another window is the active one, as the host's is right after another
  // dialog closed.
  QWidget other;
  other.show();
  other.activateWindow();
  // Activation arrives through the event loop, so it has to be waited for. Were the mail window
  // still the active one, the parent check below could not tell "the mail window" from "whichever
  // window is active".
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  auto messages = MakeDialogMessages();

  // What is noted of a dialog while it is open, for checks made after it has closed. The parent is
  // only compared as a pointer, and a cursor of -1 means that no override cursor was set.
  struct TSeen {
    QWidget* parent = nullptr;
    QFont font;
    QStringList buttons;
    int width = 0;
    int cursor = -1;
  } seen;
  auto look = [&seen](QWidget* modal) {
    seen.parent = modal->parentWidget();
    seen.font = modal->font();
    seen.buttons.clear();
    // The search goes through nested children and also finds buttons that are not shown, hence the
    // visibility test.
    for (QAbstractButton* b : modal->findChildren<QAbstractButton*>())
      if (b->isVisible()) seen.buttons << b->text();
    // The order of buttons depends on the platform's style, so the texts are compared sorted. The
    // expected lists must be in code point order too: "ОК" comes before "Отказ", because the
    // capital К precedes the small т.
    seen.buttons.sort();
    seen.width = modal->width();
    const QCursor* cursor = QApplication::overrideCursor();
    seen.cursor = cursor ? cursor->shape() : -1;
  };
  auto answer = [&](std::function<void(QWidget*)> act) {
    // look runs before act, since act closes the dialog and there would be nothing left to
    // measure.
    QTimer::singleShot(0, [look, act] {
      QWidget* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      look(modal);
      act(modal);
    });
  };
  auto expectMailWindowsDialog = [&] {
    EXPECT_EQ(seen.parent, &window);
    EXPECT_EQ(seen.font, window.font());
    EXPECT_EQ(seen.cursor, Qt::ArrowCursor);
  };
  const QString yes = QString::fromUtf8("Да"), no = QString::fromUtf8("Не"),
                ok = QString::fromUtf8("ОК"), cancel = QString::fromUtf8("Отказ");

  // Stands for a command waiting on a server. It stays set through the four dialogs that follow,
  // each of which must show an arrow on top of it.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  EXPECT_TRUE(messages->AskYesNo("?"));
  expectMailWindowsDialog();
  EXPECT_EQ(seen.buttons, (QStringList{yes, no}));

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  messages->ShowMessage(W1251("Въведете причина"));
  expectMailWindowsDialog();
  EXPECT_EQ(seen.buttons, QStringList{ok});

  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  messages->ErrorDialog("Connection refused");
  expectMailWindowsDialog();
  EXPECT_EQ(seen.buttons, QStringList{ok});

  answer([](QWidget* w) { qobject_cast<QInputDialog*>(w)->reject(); });
  std::string value;
  EXPECT_FALSE(messages->InputQuery(W1251("Въведете причина"), W1251("Причина"), value));
  expectMailWindowsDialog();
  EXPECT_EQ(seen.buttons, (QStringList{ok, cancel}));
  // A sentence of a reason fits without scrolling.
  EXPECT_GE(seen.width, QFontMetrics(window.font())
                            .horizontalAdvance(QString::fromUtf8(
                                "Рекламно писмо от непознат подател, без отношение")));
  QApplication::restoreOverrideCursor();
  // One cursor was pushed by the test and one is popped, so null here also means that each dialog
  // took back whatever it had pushed onto the stack of override cursors.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // Hidden, the mail window no longer owns what is shown.
  window.hide();
  answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  messages->ShowMessage("x");
  // The dialog before this one left &window in seen.parent, so the check would also fail if the
  // last dialog had never been looked at.
  EXPECT_NE(seen.parent, &window);
}

TEST(SessionMessagesTest, NoOwnerWindowOffX11) {
  TStdErrMessages messages;
  TfrmMailClient window(messages);
  window.SetOwnerWindow(0x2a00001);
  EXPECT_EQ(window.OwnerWindow(), nullptr);
}

// The Bulgarian line goes in front of the technical text, after the prefix
// and the account's lines.
TEST(FailureDetailTest, CommonCausesGetABulgarianLine) {
  struct TCase {
    const char* name;
    const char* technical;
    const char* detail;  // null: the text stays as it is
  };
  // The two timeouts differ so that the seconds must come from the text: 30000 ms gives 30 and
  // 2000 ms gives 2. A refused USER and a refused PASS share one line, while the refused DELE at
  // the end gets none, so -ERR alone does not decide the case.
  const TCase cases[] = {
      {.name = "refused",
       .technical = "cannot connect to 127.0.0.1:9: Connection refused",
       .detail = "Не може да се осъществи връзка със сървъра."},
      {.name = "unknown name",
       .technical = "cannot resolve host mail.invalid: Name or service not known",
       .detail = "Името на сървъра не може да бъде намерено."},
      {.name = "silent",
       .technical = "greeting: no reply from 127.0.0.1:110 within 30000 ms",
       .detail = "Сървърът не отговори в рамките на 30 сек."},
      {.name = "connect timeout",
       .technical = "cannot connect to 10.0.0.1:110: no connection within 2000 ms",
       .detail = "Сървърът не отговори в рамките на 2 сек."},
      {.name = "login",
       .technical = "PASS ****: -ERR [AUTH] Authentication failed.",
       .detail = "Сървърът отказа потребителското име или паролата."},
      {.name = "user",
       .technical = "USER ann: -ERR no such user",
       .detail = "Сървърът отказа потребителското име или паролата."},
      {.name = "tls",
       .technical = "TLS with mail.example.org:995 failed: the certificate has expired",
       .detail = "Защитената връзка (TLS) със сървъра не премина проверките."},
      {.name = "lost",
       .technical = "RETR 3: the server closed the connection",
       .detail = "Връзката със сървъра прекъсна."},
      {.name = "reset",
       .technical = "UIDL: read from 127.0.0.1:110 failed: Connection reset by peer",
       .detail = "Връзката със сървъра прекъсна."},
      {.name = "other", .technical = "DELE 3: -ERR no such message", .detail = nullptr},
  };
  const std::string prefix = "Грешка при свързване с сървър \r\nХост h\r\nАкаунт a\r\n";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = W1251(prefix) + c.technical;
    const std::string expected =
        c.detail ? W1251(prefix) + W1251(c.detail) + "\r\n" + c.technical : text;
    // Both sides are turned into UTF-8 only so that a mismatch prints readable Cyrillic.
    EXPECT_EQ(Cp1251ToUtf8(WithFailureDetail(text)), Cp1251ToUtf8(expected));
  }
}

// A refused login, from the server to the message the session shows.
TEST_F(TWindowTest, ARefusedLoginIsToldInBulgarianBeforeTheServersText) {
  auto session = MakeSessionMessages();
  // The client reports through the session's messages, which write to standard error here, so
  // capturing has to start before the connection is tried.
  TMailClient failing(&db, 7, *session);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(failing.ConnectAccount(server.Address(), "user", "wrong"));
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t detail = err.find("Сървърът отказа потребителското име или паролата.");
  // The position is the reference for the order checks below and means nothing when the line is
  // absent, so its absence ends the test.
  ASSERT_NE(detail, std::string::npos) << err;
  EXPECT_LT(err.find("Грешка при свързване с сървър"), detail);
  EXPECT_GT(err.find("PASS ****: -ERR"), detail) << err;
}

}  // namespace
}  // namespace kelvor::test
