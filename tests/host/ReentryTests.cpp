// A host that calls the exports while an operation of the library runs: a
// timer that fires while a check lets window messages through, a close
// handler, the registration callback itself. Such a call is refused (its
// failure value, nothing shown), and UnloadMailDLL ends the session once the
// operation has returned.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

using cli::TMailLibrary;

QWidget* MailWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "frmMailClient") return w;
  return nullptr;
}

template <typename T>
T* Control(const char* name) {
  QWidget* window = MailWindow();
  return window ? window->findChild<T*>(name) : nullptr;
}

std::function<void()> gInCallback;

void OnMailSelected(int32_t, int32_t, int32_t, int32_t, KelvorString, KelvorString, KelvorString,
                    KelvorString) {
  if (gInCallback) gInCallback();
}

class THostReentry : public ::testing::Test {
 protected:
  THostReentry() : tmp("TMP", dir.File("tmp").c_str()), db(dir.File("mail.db")) {
    db.Init();
    for (int i = 1; i <= 3; ++i) {
      first.AddMessage("a" + std::to_string(i), "Subject: a\r\n\r\nbody\r\n");
      second.AddMessage("b" + std::to_string(i), "Subject: b\r\n\r\nbody\r\n");
    }
    firstId = db.AddAccount({1, "a@example.org", first.Address(), "user", "secret", 0});
    secondId = db.AddAccount({1, "b@example.org", second.Address(), "user", "secret", 0});
  }
  ~THostReentry() override {
    gInCallback = nullptr;
    lib.UnloadMailDLL();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  int Count(const std::string& sql) {
    return db.OpenQuery("count", sql, 1, 0).Fields(0).AsInteger();
  }
  int Rows(int account) {
    return Count("select count(*) from EMAILS where EML_ACCOUNTID = " + std::to_string(account));
  }

  TTempDir dir;
  TScopedEnv tmp;
  TSqliteDatabase db;
  TScriptedPop3Server first, second;
  int firstId = 0, secondId = 0;
  TMailLibrary lib;
};

// A host timer fires while the check lets the window messages through.
TEST_F(THostReentry, ExportsDuringACheckAreRefusedAndUnloadWaitsForIt) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  int nestedCheck = -1, nestedUsed = -1;
  bool windowShown = true;
  QTimer::singleShot(0, [&] {
    lib.UnloadMailDLL();
    nestedCheck = lib.GetUserNewMails();
    nestedUsed = lib.SetEmailUsed(1, 9);
    lib.ChooseMail(0);
    windowShown = MailWindow() && MailWindow()->isVisible();
  });
  EXPECT_EQ(lib.GetUserNewMails(), 1) << "the running check goes on to its end";
  EXPECT_EQ(nestedCheck, 0);
  EXPECT_EQ(nestedUsed, 0);
  EXPECT_FALSE(windowShown);
  EXPECT_EQ(Rows(firstId), 3);
  EXPECT_EQ(Rows(secondId), 3);
  EXPECT_EQ(first.Sessions() + second.Sessions(), 2) << "no nested check";
  EXPECT_EQ(Count("select count(*) from EMAILS where EML_DOCINSERTED <> 0"), 0);
  // The session ended when the check returned.
  EXPECT_EQ(MailWindow(), nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  EXPECT_EQ(first.Sessions() + second.Sessions(), 2);
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 1) << "a new session works";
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

}  // namespace
}  // namespace kelvor::test
