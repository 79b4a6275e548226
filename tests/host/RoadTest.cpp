// New mail, the list, "Изходящ", the host registers a document and records it
// on the mail, and the refreshed list shows the row green with the document.
// Everything goes through the shared library's exports; the host finds the
// window's controls by their names, as a user finds them by their captions.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QColor>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include "Cp1251.h"
#include "HostWindow.h"
#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "TestHost.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

using cli::TMailLibrary;

struct TChosen {
  int kind = -1, reserved = -1, tag = -1, mailId = -1;
  std::string subject, fromMail, fromName, path;
  int calls = 0;
};

TMailLibrary* gLibrary = nullptr;
TChosen gChosen;

void OnMailSelected(int32_t kind, int32_t reserved, int32_t tag, int32_t mailId,
                    KelvorString subject, KelvorString fromMail, KelvorString fromName,
                    KelvorString path) {
  gChosen.kind = kind;
  gChosen.reserved = reserved;
  gChosen.tag = tag;
  gChosen.mailId = mailId;
  gChosen.subject = gLibrary->ToString(subject);
  gChosen.fromMail = gLibrary->ToString(fromMail);
  gChosen.fromName = gLibrary->ToString(fromName);
  gChosen.path = gLibrary->ToString(path);
  ++gChosen.calls;
}

TEST(TMailRoad, FromNewMailToARegisteredDocument) {
  TTempDir dir;
  TScopedEnv tmp("TMP", dir.File("tmp").c_str());
  std::string location, reason;
  auto host = OpenTestHost(dir, &location, &reason);
  if (!host) GTEST_SKIP() << reason;
  hostdb::THostManager& db = *host;
  db.Init();
  TScriptedPop3Server server;
  std::string message =
      "Message-ID: <road@x>\r\nFrom: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.bg>\r\n"
      "To: office@example.bg\r\nSubject: =?UTF-8?B?0JTQvtCz0L7QstC+0YA=?=\r\n"
      "Date: Tue, 22 Dec 2026 10:00:00 +0200\r\n\r\nThe contract.\r\n";
  server.AddMessage("road-1", message);
  db.AddAccount({1, "office@example.bg", server.Address(), "user", "secret", 0});

  TMailLibrary lib;
  gLibrary = &lib;
  lib.LoadMailDLL(&db, 1, 0, OnMailSelected);
  ASSERT_NE(MailWindow(), nullptr);
  EXPECT_FALSE(MailWindow()->isVisible());
  ASSERT_EQ(lib.GetUserNewMails(), 1);

  lib.ChooseMail(0);
  ASSERT_TRUE(MailWindow()->isVisible());
  auto* grid = Control<QTableView>("cxgrdbtblvwGrid1DBTableView1");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->model()->rowCount(), 1);
  grid->selectRow(0);

  auto* outgoing = Control<QToolButton>("tbbtnOut");
  ASSERT_NE(outgoing, nullptr);
  ASSERT_TRUE(outgoing->isVisible());
  outgoing->click();

  ASSERT_EQ(gChosen.calls, 1);
  EXPECT_EQ(gChosen.kind, 1);
  EXPECT_EQ(gChosen.reserved, 0);
  EXPECT_EQ(gChosen.tag, 704);
  EXPECT_EQ(gChosen.subject, W1251("Договор"));
  EXPECT_EQ(gChosen.fromMail, "ivan@example.bg");
  EXPECT_EQ(gChosen.fromName, W1251("Иван Петров"));
  EXPECT_EQ(ReadFile(gChosen.path), message);

  // The host registers its document once the callback has returned.
  int document = db.AddDocument(W1251("ИЗХ-7"));
  EXPECT_EQ(lib.SetEmailUsed(gChosen.mailId, document), 1);

  Control<QToolButton>("bntCheck")->click();
  QAbstractItemModel* model = grid->model();
  ASSERT_EQ(model->rowCount(), 1);
  int docColumn = -1;
  for (int c = 0; c < model->columnCount(); ++c)
    if (model->headerData(c, Qt::Horizontal).toString() == QString::fromUtf8("Заведен док."))
      docColumn = c;
  ASSERT_GE(docColumn, 0);
  EXPECT_EQ(model->index(0, docColumn).data().toString(), QString::fromUtf8("ИЗХ-7"));
  EXPECT_EQ(model->index(0, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(0, 128, 0));

  // Attach mode hides the registration buttons; unloading closes the window.
  lib.ChooseMail(1);
  EXPECT_FALSE(outgoing->isVisible());
  EXPECT_TRUE(Control<QPushButton>("btnChoose")->isVisible());
  lib.UnloadMailDLL();
  EXPECT_EQ(MailWindow(), nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 0);
}

}  // namespace
}  // namespace kelvor::test
