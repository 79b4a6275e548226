#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QTableView>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelMailClient.h"
#include "MailListModel.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"
#include "frmMails.h"

namespace kelvor::test {

// What the host callback received, strings copied as UTF-8.
struct TSelectedMail {
  int kind, reserved, tag, mailId;
  std::string subject, fromMail, fromName, path;
};
extern std::vector<TSelectedMail> gSelected;
void RecordSelected(int32_t kind, int32_t reserved, int32_t tag, int32_t mailId,
                    KelvorString subject, KelvorString fromMail, KelvorString fromName,
                    KelvorString path);

// A message as a server holds it, with CR LF line ends.
std::string MessageText(const std::string& subject, const std::string& fromName,
                        const std::string& fromMail, const std::string& date);

// The recorded messages, with a look at the window each time the client lets
// pending window messages through.
class TWindowMessages : public TRecordingMessages {
 public:
  void ProcessMessages() override {
    TRecordingMessages::ProcessMessages();
    if (onProcess) onProcess();
  }
  // Also records the text each input dialog opens with.
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override {
    inputStart.push_back(value);
    return TRecordingMessages::InputQuery(caption, prompt, value);
  }
  std::function<void()> onProcess;
  std::vector<std::string> inputStart;
};

// A window over a real SQLite host and a scripted POP3 server, for the user 7
// with one account.
class TWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A message on the server; stored at the next check.
  void AddMail(const std::string& uidl, const std::string& subject, const std::string& date,
               const std::string& fromName = "Ann Smith",
               const std::string& fromMail = "ann@example.org");
  // u1 "First", u2 "Second" and u3 "Third", an hour apart, the newest last.
  void AddThreeMails();
  // The client (which checks the server once, storing its messages) and the
  // window attached to it, still hidden.
  // The window speaks through windowMessages when given (real dialogs).
  void Start(THostDatabase* windowDatabase = nullptr, TUserMessages* windowMessages = nullptr);
  void Show(int mode = 0) { window->ChooseMode(mode); }

  // The grid's rows and their values.
  int Rows() const { return window->Model().rowCount(); }
  int RowOf(const std::string& uidl) const;
  std::vector<std::string> ListedUidls() const;
  std::string Cell(int row, int column) const;
  QVariant Background(int row) const;
  void Select(const std::vector<int>& rows);
  void Focus(int row);
  std::vector<std::string> SelectedUidls() const;
  // "" without a focused row.
  std::string FocusedUidl() const;

  template <typename T>
  T* Find(const char* name) const {
    T* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void Click(const char* name) { Find<QAbstractButton>(name)->click(); }

  void Sql(const std::string& sql);
  // The first column of the first row, as UTF-8 text; "" without rows.
  std::string Scalar(const std::string& sql);
  // A column of the mail's row, as UTF-8 text; "" without the row.
  std::string Flag(const std::string& column, const std::string& uidl);
  // The commands the server was sent that begin with verb.
  int CommandsStartingWith(const std::string& verb) const;

  TTempDir dir;
  TScopedEnv tmp{"TMP", dir.Path().c_str()};
  TScriptedPop3Server server;
  TSqliteDatabase db{dir.File("kelvor.db")};
  int accountId = 0;
  TWindowMessages messages;
  std::unique_ptr<TMailClient> client;
  std::unique_ptr<TfrmMailClient> window;
  std::vector<std::string> opened;
};

// The window over the three mails, checked once and shown as ChooseMail(0)
// shows it.
class TShownWindowTest : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    AddThreeMails();
    Start();
    Show();
  }
};

}  // namespace kelvor::test
