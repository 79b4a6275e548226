// What lives in the X server: who owns whom (WM_TRANSIENT_FOR), what the
// window manager lets the user do with the mail window, and the stacking
// after a click on the host's window and after a dialog. Run by xcb over the
// program's own Xvfb and openbox; the properties are read back with xprop,
// as the window manager sees them.
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "SessionMessages.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string Hex(WId id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(id));
  return buf;
}

// The window ids of a WINDOW property, in order.
std::vector<WId> WindowIds(const std::string& xprop) {
  std::vector<WId> ids;
  const std::string values = xprop.substr(std::min(xprop.find('#'), xprop.size()));
  const std::regex hex("0x[0-9a-fA-F]+");
  for (auto it = std::sregex_iterator(values.begin(), values.end(), hex);
       it != std::sregex_iterator(); ++it)
    ids.push_back(static_cast<WId>(std::stoul(it->str(), nullptr, 16)));
  return ids;
}

// 0 when the window has none.
WId TransientFor(WId window) {
  const std::vector<WId> ids = WindowIds(Output("xprop -id " + Hex(window) + " WM_TRANSIENT_FOR"));
  return ids.empty() ? 0 : ids.front();
}

// Whether the window manager stacks `upper` above `lower` (its client list,
// bottom to top).
bool StackedAbove(WId upper, WId lower) {
  const std::vector<WId> stack = WindowIds(Output("xprop -root _NET_CLIENT_LIST_STACKING"));
  const auto up = std::find(stack.begin(), stack.end(), upper);
  const auto low = std::find(stack.begin(), stack.end(), lower);
  return up != stack.end() && low != stack.end() && up > low;
}

bool Eventually(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 15000) return false;
    QTest::qWait(50);
  }
  return true;
}

class TX11Test : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    AddMail("u1", "First", "Mon, 21 Dec 2026 10:00:00 +0200");
    AddMail("u2", "Second", "Mon, 21 Dec 2026 11:00:00 +0200");
    // The host's application window, larger than the mail window, so that
    // part of it stays uncovered wherever the window manager places that.
    host.setWindowTitle("host");
    host.setGeometry(20, 20, 1200, 740);
    host.show();
    // The window manager may still be loading its theme and fonts on a busy
    // machine: the first window waits for it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 30000))
        << "what the X server holds:\n"
        << Output("xprop -root; xwininfo -root -tree");
    Start(nullptr, dialogs.get());
    window->SetOwnerWindow(static_cast<uint32_t>(host.winId()));
    Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
  }
  // A point of the host's window that the mail window does not cover.
  QPoint UncoveredHostPoint() const {
    const QRect mail = window->frameGeometry();
    const QRect h = host.geometry();
    for (QPoint p : {h.topLeft() + QPoint(10, 10), h.topRight() + QPoint(-10, 10),
                     h.bottomLeft() + QPoint(10, -10), h.bottomRight() + QPoint(-10, -10)})
      if (!mail.contains(p)) return p;
    ADD_FAILURE() << "the mail window covers the host's window";
    return {};
  }

  std::unique_ptr<TUserMessages> dialogs = MakeDialogMessages();
  QMainWindow host;
};

TEST_F(TX11Test, TheHostWindowOwnsTheMailWindowWhichKeepsItsWindowButtons) {
  const WId mail = window->winId(), owner = host.winId();
  EXPECT_EQ(TransientFor(mail), owner);
  const std::string actions = Output("xprop -id " + Hex(mail) + " _NET_WM_ALLOWED_ACTIONS");
  for (const char* action : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                             "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_CLOSE"})
    EXPECT_NE(actions.find(action), std::string::npos) << action << " in " << actions;

  // One click on the host's window: the mail list stays above it.
  ASSERT_TRUE(Eventually([&] { return StackedAbove(mail, owner); }));
  const QPoint p = UncoveredHostPoint();
  Output("xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) +
         " click 1");
  ASSERT_TRUE(Eventually([&] { return QApplication::activeWindow() == &host; }))
      << "the click reached the host's window";
  // The window manager raises right after it focuses: give a wrong raise the
  // time to happen.
  QTest::qWait(200);
  EXPECT_TRUE(StackedAbove(mail, owner)) << Output("xprop -root _NET_CLIENT_LIST_STACKING");
}

// A too-short refusal reason: the input dialog, then straight after it the
// message. The message belongs to the mail window, and the host's window does
// not come up over the mail list.
TEST_F(TX11Test, AMessageRightAfterAnotherDialogBelongsToTheMailWindow) {
  const WId mail = window->winId(), owner = host.winId();
  Select({RowOf("u1")});
  WId boxOwner = 0;
  bool mailAboveHostWhileShown = false, typedKept = false;
  int step = 0;
  QPointer<QWidget> last;
  QTimer answer;
  answer.setInterval(50);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == last || !modal->windowHandle() || !modal->windowHandle()->isExposed())
      return;
    last = modal;
    if (auto* input = qobject_cast<QInputDialog*>(modal); input && step == 0) {
      step = 1;
      input->setTextValue("ab");
      input->accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && step == 1) {
      step = 2;
      boxOwner = TransientFor(box->winId());
      QTest::qWait(200);
      mailAboveHostWhileShown = StackedAbove(mail, owner);
      box->button(QMessageBox::Ok)->click();
    } else if (auto* again = qobject_cast<QInputDialog*>(modal); again && step == 2) {
      // Asked again with what was typed; cancelled.
      step = 3;
      typedKept = again->textValue() == "ab";
      again->reject();
    }
  });
  answer.start();
  Click("btnRejMail");
  answer.stop();
  ASSERT_EQ(step, 3) << "the dialogs were shown";
  EXPECT_TRUE(typedKept);
  EXPECT_EQ(boxOwner, mail) << "WM_TRANSIENT_FOR of the message";
  EXPECT_TRUE(mailAboveHostWhileShown);
  QTest::qWait(200);
  EXPECT_TRUE(StackedAbove(mail, owner)) << Output("xprop -root _NET_CLIENT_LIST_STACKING");
  EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "0") << "nothing stored";
}

// A clerk's clicks made while the window waited for a slow server: a click
// on a row and one on "Изтриване", sent by another program while the check
// runs. They were aimed at the list before the check; none of them may act
// on the list that came after it, where the same places hold other mails.
TEST_F(TX11Test, ClicksMadeDuringASlowGreetingDeleteNothing) {
  window->Grid().selectionModel()->clearSelection();
  // Three newer mails: after the check every old mail is three rows down.
  AddMail("u3", "Third", "Tue, 22 Dec 2026 10:00:00 +0200");
  AddMail("u4", "Fourth", "Tue, 22 Dec 2026 11:00:00 +0200");
  AddMail("u5", "Fifth", "Tue, 22 Dec 2026 12:00:00 +0200");
  QTableView& grid = window->Grid();
  const QPoint row =
      grid.viewport()->mapToGlobal(grid.visualRect(window->Model().index(0, 2)).center());
  QWidget* del = Find<QWidget>("tbbtnDel");
  const QPoint button = del->mapToGlobal(del->rect().center());
  // Each reply dripped: the greeting alone takes about half a second.
  server.SetChunking(2, 40);
  const std::string clicks = "(sleep 0.3; xdotool mousemove --sync " + std::to_string(row.x()) +
                             " " + std::to_string(row.y()) + " click 1 mousemove --sync " +
                             std::to_string(button.x()) + " " + std::to_string(button.y()) +
                             " click 1) >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(clicks.c_str()), 0);
  QElapsedTimer timer;
  timer.start();
  Click("bntCheck");
  ASSERT_GT(timer.elapsed(), 1500) << "the check outlasted the clicks";
  ASSERT_EQ(ListedUidls(), (std::vector<std::string>{"u5", "u4", "u3", "u2", "u1"}));
  // Whatever was still queued has had its chance to act.
  server.SetChunking(0, 0);
  QTest::qWait(1500);
  for (const std::string& c : server.Commands()) EXPECT_NE(c.rfind("DELE", 0), 0u) << c;
  EXPECT_EQ(server.Uidls(), (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5"}));
  EXPECT_EQ(Scalar("select count(*) from EMAILS where EML_DELETED = 1"), "0");
  EXPECT_EQ(ListedUidls().size(), 5u);
}

}  // namespace
}  // namespace kelvor::test
