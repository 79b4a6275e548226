// A host that unloads the library while one of its dialogs is open, over a
// display where dialogs are shown and answered: the operation that opened
// the dialog does nothing more once it is answered, and the host's manager
// is not touched again.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>
#include <functional>

#include "FaultInjectingDatabase.h"
#include "HostWindow.h"
#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"
#include "TwoAccounts.h"

namespace kelvor::test {
namespace {

using cli::TMailLibrary;

// The host's timer: the first time a dialog of the library is open it calls
// onFirst (the unload) and answers the dialog with answer; every dialog after
// it is counted and closed.
class THostTimer {
 public:
  THostTimer(std::function<void()> onFirst, std::function<void(QDialog&)> answer)
      : onFirst_(std::move(onFirst)), answer_(std::move(answer)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  int Dialogs() const { return dialogs_; }

 private:
  void Tick() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog == last_) return;
    last_ = dialog;
    if (dialogs_++ == 0) {
      onFirst_();
      answer_(*dialog);
    } else {
      dialog->reject();
    }
  }

  QTimer timer_;
  std::function<void()> onFirst_;
  std::function<void(QDialog&)> answer_;
  QDialog* last_ = nullptr;
  int dialogs_ = 0;
};

class TDialogReentry : public ::testing::Test, protected TTwoAccounts {
 protected:
  ~TDialogReentry() override {
    lib.UnloadMailDLL();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void Unload() {
    lib.UnloadMailDLL();
    callsAtUnload = counting.Calls().size();
  }

  TFaultInjectingDatabase counting{db};
  size_t callsAtUnload = 0;
  TMailLibrary lib;
};

TEST_F(TDialogReentry, AReasonGivenAfterTheUnloadRefusesNothing) {
  lib.LoadMailDLL(&counting, 1, 0, nullptr);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  lib.ChooseMail(0);
  ASSERT_NE(MailWindow(), nullptr);
  auto* grid = MailWindow()->findChild<QTableView*>("cxgrdbtblvwGrid1DBTableView1");
  ASSERT_NE(grid, nullptr);
  grid->selectRow(0);
  THostTimer host([&] { Unload(); },
                  [](QDialog& dialog) {
                    if (auto* input = qobject_cast<QInputDialog*>(&dialog))
                      input->setTextValue(QStringLiteral("Not ours"));
                    dialog.accept();
                  });
  MailWindow()->findChild<QAbstractButton*>("btnRejMail")->click();
  EXPECT_EQ(host.Dialogs(), 1);
  EXPECT_EQ(counting.Calls().size(), callsAtUnload) << "manager calls after the unload";
  EXPECT_EQ(Count("select count(*) from MAIL_TRACES"), 0) << "no trace";
  EXPECT_EQ(Count("select count(*) from EMAILS where EML_DOCINSERTED <> 0"), 0) << "no refusal";
}

// A message box in the middle of a check, and how many of the first
// account's mails are stored before it.
struct TBoxInACheck {
  const char* name;
  const char* verb;  // the first account's server refuses its first one
  int firstRows;
};

const TBoxInACheck kBoxes[] = {
    // Between two mails: the refused header's blank row is stored before
    // its message.
    {"RefusedHeader", "TOP", 1},
    // Between two accounts: the first one's QUIT is refused as the second
    // is about to be opened.
    {"RefusedQuit", "QUIT", 3},
};

class TBoxInACheckTest : public TDialogReentry,
                         public ::testing::WithParamInterface<TBoxInACheck> {};

TEST_P(TBoxInACheckTest, AnUnloadThereStopsTheCheckBeforeItsNextStep) {
  first.ReplyWith(GetParam().verb, "-ERR not now", 1);
  lib.LoadMailDLL(&counting, 1, 0, nullptr);
  THostTimer host([&] { Unload(); }, [](QDialog& dialog) { dialog.accept(); });
  lib.GetUserNewMails();
  EXPECT_GE(host.Dialogs(), 1);
  EXPECT_EQ(host.Dialogs(), 1) << "dialogs shown after the unload";
  EXPECT_EQ(counting.Calls().size(), callsAtUnload) << "manager calls after the unload";
  EXPECT_EQ(Count("select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(firstId)),
            GetParam().firstRows);
  EXPECT_EQ(second.Sessions(), 0);
}

INSTANTIATE_TEST_SUITE_P(Box, TBoxInACheckTest, ::testing::ValuesIn(kBoxes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
