// A host that calls the exports while an operation of the library runs: a
// timer that fires while a check lets window messages through, a close
// handler, the registration callback itself. A nested check, fetch or delete
// is refused; SetEmailUsed records at once; ChooseMail and LoadMailDLL are
// carried out once the operation has returned. UnloadMailDLL stops the
// operation where it next gets control back, and from then on the host's
// manager is not touched again.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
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

std::function<void()> gInCallback;

void OnMailSelected(int32_t, int32_t, int32_t, int32_t, KelvorString, KelvorString, KelvorString,
                    KelvorString) {
  if (gInCallback) gInCallback();
}

class THostReentry : public ::testing::Test, protected TTwoAccounts {
 protected:
  ~THostReentry() override {
    gInCallback = nullptr;
    lib.UnloadMailDLL();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  int Rows(int account) {
    return Count("select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(account));
  }

  TMailLibrary lib;
};

// Runs body while the check lets window messages through before its second
// account, the first one checked whole.
void BeforeTheSecondAccount(std::function<void()> body) {
  // A call posted while posted calls are delivered waits for the next
  // delivery: the next account's.
  QTimer::singleShot(0, [body = std::move(body)] { QTimer::singleShot(0, body); });
}

// A host timer fires while a check lets the window messages through.
TEST_F(THostReentry, DuringACheckARegistrationIsRecordedAndTheWindowShownAfterIt) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  const int mail = Count("select min(EML_ID) from EMAILS");
  int used = -1, nestedCheck = -1;
  bool shownDuring = true;
  QTimer::singleShot(0, [&] {
    used = lib.SetEmailUsed(mail, 17);
    nestedCheck = lib.GetUserNewMails();
    lib.ChooseMail(1);
    shownDuring = MailWindow() && MailWindow()->isVisible();
  });
  EXPECT_EQ(lib.GetUserNewMails(), 1);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS where EML_ID = " + std::to_string(mail)), 17);
  EXPECT_EQ(nestedCheck, 0);
  EXPECT_EQ(first.Sessions() + second.Sessions(), 4) << "no nested check";
  EXPECT_FALSE(shownDuring) << "not while the check runs";
  ASSERT_NE(MailWindow(), nullptr);
  EXPECT_TRUE(MailWindow()->isVisible()) << "shown once the check returned";
  EXPECT_TRUE(Control<QPushButton>("btnChoose")->isVisible()) << "in the mode asked for";
  EXPECT_FALSE(Control<QToolButton>("tbbtnIn")->isVisible());
}

TEST_F(THostReentry, AnUnloadDuringACheckEndsItThereAndTheManagerIsNotTouchedAgain) {
  TFaultInjectingDatabase counting(db);
  lib.LoadMailDLL(&counting, 1, 0, nullptr);
  size_t callsAtUnload = 0;
  int sessionsAtUnload = -1, used = -1;
  BeforeTheSecondAccount([&] {
    lib.UnloadMailDLL();
    callsAtUnload = counting.Calls().size();
    sessionsAtUnload = first.Sessions() + second.Sessions();
    used = lib.SetEmailUsed(1, 9);
    lib.ChooseMail(0);
  });
  lib.GetUserNewMails();
  ASSERT_EQ(sessionsAtUnload, 1) << "the unload came before the second account";
  EXPECT_EQ(counting.Calls().size(), callsAtUnload) << "manager calls after the unload";
  EXPECT_EQ(second.Sessions(), 0);
  EXPECT_EQ(Rows(firstId), 3);
  EXPECT_EQ(Rows(secondId), 0);
  EXPECT_EQ(used, 0) << "the session has ended";
  EXPECT_EQ(Count("select count(*) from EMAILS where EML_DOCINSERTED <> 0"), 0);
  EXPECT_EQ(MailWindow(), nullptr) << "the session ended when the check returned";
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 1) << "a new session works";
  EXPECT_EQ(Rows(secondId), 3);
}

// The natural order for a host: unload, then free the manager. Under
// valgrind or ASan this shows any use of the freed manager.
TEST_F(THostReentry, AHostMayFreeItsManagerRightAfterUnloading) {
  auto manager = std::make_unique<TSqliteDatabase>(dir.File("mail.db"));
  lib.LoadMailDLL(manager.get(), 1, 0, nullptr);
  BeforeTheSecondAccount([&] {
    lib.UnloadMailDLL();
    manager.reset();
  });
  lib.GetUserNewMails();
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(Rows(secondId), 0);
}

// The window's own commands, clicked while a check runs, are refused too.
TEST_F(THostReentry, AWindowCommandDuringACheckIsRefused) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  lib.ChooseMail(0);
  ASSERT_NE(Control<QToolButton>("bntCheck"), nullptr);
  QTimer::singleShot(0, [&] { Control<QToolButton>("bntCheck")->click(); });
  EXPECT_EQ(lib.GetUserNewMails(), 1);
  EXPECT_EQ(Rows(firstId), 3);
  EXPECT_EQ(Rows(secondId), 3);
  EXPECT_EQ(first.Sessions() + second.Sessions(), 2) << "no nested check";
}

// The callback runs inside the window's command: a host that unloads there
// ends the session once the command has returned.
TEST_F(THostReentry, UnloadInTheCallbackEndsTheSessionAfterTheCommand) {
  lib.LoadMailDLL(&db, 1, 0, OnMailSelected);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  lib.ChooseMail(0);
  auto* grid = Control<QTableView>("cxgrdbtblvwGrid1DBTableView1");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->model()->rowCount(), 6);
  grid->selectRow(0);
  int recorded = -1, afterUnload = -1;
  bool windowKept = false;
  const int mail = Count("select max(EML_ID) from EMAILS");
  gInCallback = [&] {
    recorded = lib.SetEmailUsed(mail, 17);  // the usual thing to do here
    lib.UnloadMailDLL();
    // Destroying the window here would free the command that is running.
    windowKept = MailWindow() != nullptr;
    afterUnload = lib.SetEmailUsed(mail, 18);
  };
  Control<QToolButton>("tbbtnOut")->click();
  EXPECT_EQ(recorded, 1);
  EXPECT_TRUE(windowKept);
  EXPECT_EQ(afterUnload, 0);
  EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS where EML_ID = " + std::to_string(mail)), 17);
  EXPECT_EQ(lib.GetUserNewMails(), 0) << "the session has ended";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(MailWindow(), nullptr);
}

// A host that ends the session in the callback and opens a new one there
// gets the new one once the command has returned, with its window shown as
// asked.
TEST_F(THostReentry, ALoadInTheCallbackOpensTheNewSessionAfterTheCommand) {
  lib.LoadMailDLL(&db, 1, 0, OnMailSelected);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  lib.ChooseMail(0);
  auto* grid = Control<QTableView>("cxgrdbtblvwGrid1DBTableView1");
  ASSERT_NE(grid, nullptr);
  grid->selectRow(0);
  int checkBeforeItOpened = -1;
  gInCallback = [&] {
    lib.UnloadMailDLL();
    lib.LoadMailDLL(&db, 1, 0, nullptr);
    checkBeforeItOpened = lib.GetUserNewMails();
    lib.ChooseMail(1);
  };
  Control<QToolButton>("tbbtnOut")->click();
  EXPECT_EQ(checkBeforeItOpened, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(MailWindow(), nullptr) << "the new session's window";
  EXPECT_TRUE(MailWindow()->isVisible());
  EXPECT_TRUE(Control<QPushButton>("btnChoose")->isVisible());
  first.AddMessage("a4", "Subject: a\r\n\r\nbody\r\n");
  EXPECT_EQ(lib.GetUserNewMails(), 1) << "the new session works";
  EXPECT_EQ(Rows(firstId), 4);
}

// A load while a check runs ends the old session first, as it always does:
// the check stops, and the new session is there once it has returned.
TEST_F(THostReentry, ALoadDuringACheckEndsItAndOpensTheNewSessionAfterIt) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  BeforeTheSecondAccount([&] { lib.LoadMailDLL(&db, 1, 0, nullptr); });
  lib.GetUserNewMails();
  EXPECT_EQ(Rows(firstId), 3);
  EXPECT_EQ(Rows(secondId), 0) << "the old session's check stopped";
  EXPECT_EQ(lib.GetUserNewMails(), 1) << "the new session works";
  EXPECT_EQ(Rows(secondId), 3);
}

}  // namespace
}  // namespace kelvor::test
