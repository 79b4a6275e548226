/*
 * Gives window tests a mail client and its window over a temporary SQLite database and a scripted
 * POP3 server. A test puts messages on the server, calls Start, which runs one check and attaches
 * the window, and then drives the grid and reads back the model, the database or the server's
 * command log. A message added after Start reaches the list only through another check.
 */
#include "WindowFixture.h"

#include <QItemSelectionModel>
#include <QSettings>

#include "Cp1251.h"
#include "QtText.h"

namespace kelvor::test {

// Global because the callback gets no context pointer to reach the test object; SetUp empties it
// so tests don't see each other's records.
std::vector<TSelectedMail> gSelected;

// Takes each string by pointer and length into its own UTF-8 copy, so a record doesn't depend on
// the caller's buffers.
void RecordSelected(int32_t kind, int32_t reserved, int32_t tag, int32_t mailId,
                    KelvorString subject, KelvorString fromMail, KelvorString fromName,
                    KelvorString path) {
  auto text = [](KelvorString s) {
    return Cp1251ToUtf8(std::string(KelvorStringData(s), KelvorStringLength(s)));
  };
  gSelected.push_back(
      {kind, reserved, tag, mailId, text(subject), text(fromMail), text(fromName), text(path)});
}

std::string MessageText(const std::string& subject, const std::string& fromName,
                        const std::string& fromMail, const std::string& date) {
  return "From: " + fromName + " <" + fromMail + ">\r\nTo: box@example.org\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nThe body of " +
         subject + ".\r\n";
}

void TWindowTest::SetUp() {
  gSelected.clear();
  // What a window remembers stays with the test.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(dir.Path().string()));
  db.Init();
  accountId = db.AddAccount({7, "box@example.org", server.Address(), "user", "secret", 0});
}

void TWindowTest::TearDown() {
  // The window was given a raw pointer to the client, so it is detached and destroyed first. It is
  // null if the test never got through Start.
  if (window && window->MailClient()) window->DetachClient();
  window.reset();
  client.reset();
}

void TWindowTest::AddMail(const std::string& uidl, const std::string& subject,
                          const std::string& date, const std::string& fromName,
                          const std::string& fromMail) {
  server.AddMessage(uidl, MessageText(subject, fromName, fromMail, date));
}

void TWindowTest::AddThreeMails() {
  AddMail("u1", "First", "Mon, 21 Dec 2026 10:00:00 +0200");
  AddMail("u2", "Second", "Mon, 21 Dec 2026 11:00:00 +0200");
  AddMail("u3", "Third", "Mon, 21 Dec 2026 12:00:00 +0200");
}

void TWindowTest::Start(THostDatabase* windowDatabase, TUserMessages* windowMessages) {
  client = std::make_unique<TMailClient>(&db, 7, messages);
  // A failed check returns from Start only, leaving window null while the calling test goes on.
  ASSERT_TRUE(client->CheckNewMails());
  window = std::make_unique<TfrmMailClient>(windowMessages ? *windowMessages : messages);
  window->openFile = [this](const std::string& path) { opened.push_back(path); };
  window->AttachClient(client.get(), windowDatabase ? windowDatabase : &db, 7);
  // Set after attaching, so a selection made during AttachClient is not recorded.
  window->mailSelectedProc = RecordSelected;
}

int TWindowTest::RowOf(const std::string& uidl) const {
  for (int r = 0; r < Rows(); ++r)
    if (window->Model().RowText(r, colUidl) == uidl) return r;
  // A non-fatal failure: the test continues with row -1.
  ADD_FAILURE() << uidl << " is not listed";
  return -1;
}

std::vector<std::string> TWindowTest::ListedUidls() const {
  std::vector<std::string> out;
  for (int r = 0; r < Rows(); ++r) out.push_back(window->Model().RowText(r, colUidl));
  return out;
}

std::string TWindowTest::Cell(int row, int column) const {
  return window->Model().index(row, column).data().toString().toStdString();
}

QVariant TWindowTest::Background(int row) const {
  return window->Model().index(row, colFromMail).data(Qt::BackgroundRole);
}

// Replaces the selection, but leaves the current row alone; Focus does the reverse.
void TWindowTest::Select(const std::vector<int>& rows) {
  QItemSelectionModel* selection = window->Grid().selectionModel();
  selection->clearSelection();
  for (int r : rows)
    selection->select(window->Model().index(r, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TWindowTest::Focus(int row) {
  window->Grid().selectionModel()->setCurrentIndex(window->Model().index(row, 0),
                                                   QItemSelectionModel::NoUpdate);
}

std::vector<std::string> TWindowTest::SelectedUidls() const {
  std::vector<std::string> out;
  for (int r : window->SelectedRows()) out.push_back(window->Model().RowText(r, colUidl));
  return out;
}

std::string TWindowTest::FocusedUidl() const {
  return window->Model().RowText(window->Grid().currentIndex().row(), colUidl);
}

void TWindowTest::Sql(const std::string& sql) {
  ASSERT_TRUE(db.ExecSQL("test", W1251(sql))) << Cp1251ToUtf8(db.LastError);
}

std::string TWindowTest::Scalar(const std::string& sql) {
  TDataSet& ds = db.OpenQuery("testScalar", W1251(sql), 1, 0);
  if (ds.IsEmpty()) return "";
  return Cp1251ToUtf8(ds.Fields(0).AsString());
}

std::string TWindowTest::Flag(const std::string& column, const std::string& uidl) {
  return Scalar("select " + column + " from EMAILS where EML_UIDL = '" + uidl + "'");
}

int TWindowTest::CommandsStartingWith(const std::string& verb) const {
  int n = 0;
  // rfind from position 0 can match only at the start, so "DELE" counts "DELE 2" but not "XDELE";
  // each match adds 1.
  for (const std::string& c : server.Commands()) n += c.rfind(verb, 0) == 0;
  return n;
}

}  // namespace kelvor::test
