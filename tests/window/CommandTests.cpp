// The list commands: delete, preview (button and double click), and what the
// user sees when a client operation fails.
#include <QtTest/QTest>

#include "Cp1251.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// Drives the delete and preview commands with real clicks and then compares four places: the
// listed rows, the database flags, the recorded messages and the commands the mail server
// received. The server's counters are running totals, so most tests note them just before the
// click and assert on the difference. A row leaves the list through its EML_DELETED flag, while
// DELE removes the mail on the server, and the two can differ. Where cases run in a loop they
// share one window, server and database, so what one case does is still there for the next.
class TCommandTest : public TShownWindowTest {};

TEST_F(TCommandTest, DeleteAsksBeforeSeveralAndDeletesInListOrder) {
  // An empty questions list means no dialog may appear, and an empty listedAfter means the list
  // must end up empty. The answer is queued even for cases that expect no question.
  struct TCase {
    const char* name;
    std::vector<std::string> selected = {};
    bool answer;
    std::vector<std::string> questions = {};
    std::vector<std::string> listedAfter = {};
    int deletesSent;
  };
  const std::string askThree = "Ще бъдат изтирити 3 съобщения. Желаете ли да продължите?";
  // In this order: each case starts with the three rows listed again, while
  // what was deleted on the server stays deleted there.
  const TCase cases[] = {
      {.name = "three answered no",
       .selected = {"u3", "u2", "u1"},
       .answer = false,
       .questions = {askThree},
       .listedAfter = {"u3", "u2", "u1"},
       .deletesSent = 0},
      {.name = "none only refreshes",
       .answer = false,
       .listedAfter = {"u3", "u2", "u1"},
       .deletesSent = 0},
      {.name = "one asks nothing",
       .selected = {"u2"},
       .answer = false,
       .listedAfter = {"u3", "u1"},
       .deletesSent = 1},
      // u2 is no longer on the server: no DELE for it, its row hidden all the same.
      {.name = "three answered yes",
       .selected = {"u3", "u2", "u1"},
       .answer = true,
       .questions = {askThree},
       .deletesSent = 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the rows hidden by the previous case. It touches the database alone, so the list
    // shows them only after the check that follows.
    Sql("update EMAILS set EML_DELETED = 0");
    Click("bntCheck");
    std::vector<int> rows;
    // Row numbers hold only for the list as just reloaded, so they are looked up after the check.
    for (const std::string& uidl : c.selected) rows.push_back(RowOf(uidl));
    Select(rows);
    messages.entries.clear();
    // Assigned, not appended: an answer left over from a case that asked nothing cannot reach the
    // next one.
    messages.yesNoAnswers = {c.answer};
    // Taken after the check above, which opens a session of its own.
    const int sessions = server.Sessions();
    const int deletes = CommandsStartingWith("DELE");

    Click("tbbtnDel");

    EXPECT_EQ(messages.Texts("question"), c.questions);
    EXPECT_EQ(ListedUidls(), c.listedAfter);
    // A refusal needs both a question and a no. "one asks nothing" also has answer false, but it
    // has no question, so refused is false and its sessions must grow.
    const bool refused = !c.questions.empty() && !c.answer;
    EXPECT_EQ(server.Sessions() == sessions, refused) << "a refusal neither deletes nor refreshes";
    EXPECT_EQ(CommandsStartingWith("DELE") - deletes, c.deletesSent);
  }
  // Deleted on the server too, once the next session has ended the deleting one.
  EXPECT_EQ(server.Uidls(), std::vector<std::string>{});
}

TEST_F(TCommandTest, DeleteRefusedByTheServerEndsTheCommandAndShowsTheError) {
  server.ReplyWith("DELE", "-ERR mailbox locked", 1);
  // Two rows, so that stopping at the first refusal shows in the count: one DELE instead of two.
  Select({RowOf("u3"), RowOf("u2")});
  messages.yesNoAnswers = {true};
  const int sessions = server.Sessions();
  Click("tbbtnDel");
  const std::vector<std::string> shown = messages.Texts("message");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("-ERR mailbox locked"), std::string::npos) << shown[0];
  EXPECT_EQ(CommandsStartingWith("DELE"), 1) << "the second row is not processed";
  EXPECT_EQ(server.Sessions(), sessions + 1) << "and the list is not reloaded";
  // The refused mail is not marked deleted in the database either, so it is still listed after the
  // next check.
  EXPECT_EQ(Flag("EML_DELETED", "u3"), "0");
  EXPECT_EQ(Rows(), 3);
  // The window goes on working.
  Click("bntCheck");
  EXPECT_EQ(Rows(), 3);
}

TEST_F(TCommandTest, PreviewOpensTheFileAndMarksSeenAndTheRowShowsItAtOnce) {
  Select({RowOf("u2")});
  const int sessions = server.Sessions();
  Click("btnPreview");
  EXPECT_EQ(server.Sessions(), sessions + 1) << "the download's session alone, no check";
  ASSERT_EQ(opened.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests that the path
  // begins with the test's directory.
  EXPECT_EQ(opened[0].rfind(dir.Path().string(), 0), 0u) << opened[0];
  // The whole file is compared with the message built again from the same parts, not just a
  // header.
  EXPECT_EQ(ReadFile(opened[0]), MessageText("Second", "Ann Smith", "ann@example.org",
                                             "Mon, 21 Dec 2026 11:00:00 +0200"));
  EXPECT_EQ(Flag("EML_SEEN", "u2"), "1");
  // No check has run since the click, so the colour shows that the row already on screen picked up
  // the new state.
  EXPECT_EQ(Background(RowOf("u2")).value<QColor>(), QColor(215, 228, 242));
  EXPECT_EQ(SelectedUidls(), std::vector<std::string>{"u2"});
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
}

TEST_F(TCommandTest, PreviewWithoutSelectionDoesNothing) {
  Select({});
  const int sessions = server.Sessions();
  Click("btnPreview");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(server.Sessions(), sessions);
  EXPECT_EQ(messages.entries.size(), 0u);
}

TEST_F(TCommandTest, DoubleClickPreviewsTheClickedRowWhateverTheSelection) {
  // A different row is selected on purpose. Previewing the selection would open the third mail and
  // mark u3 seen, which the last two expectations would catch.
  Select({RowOf("u3")});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QTableView& grid = window->Grid();
  const QModelIndex cell = window->Model().index(RowOf("u1"), colSubject);
  // Through the window system's door, as a real double click arrives.
  const QPoint at = grid.viewport()->mapTo(window.get(), grid.visualRect(cell).center());
  // This overload takes a position in the window's own coordinates, hence the mapping from the
  // grid's viewport above.
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, at);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(ReadFile(opened[0]).find("Subject: First"), std::string::npos);
  EXPECT_EQ(Flag("EML_SEEN", "u1"), "1");
  EXPECT_EQ(Flag("EML_SEEN", "u3"), "0");
}

TEST_F(TCommandTest, PreviewOfAMailGoneFromTheServerHidesItAndReloads) {
  // Written straight into the database, so the server has no message with this identifier.
  Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('gone', " +
      std::to_string(accountId) + ", 'Gone', '2026-12-22 09:00:00')");
  Click("bntCheck");
  // The check keeps a row the server does not know. Only the attempt to preview it hides it.
  ASSERT_EQ(Rows(), 4);
  Select({RowOf("gone")});
  Click("btnPreview");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{"Съобщението не е намерено на mail сървъра."});
  // The row is hidden by its flag and stays in the table.
  EXPECT_EQ(Flag("EML_DELETED", "gone"), "1");
  EXPECT_EQ(ListedUidls(), (std::vector<std::string>{"u3", "u2", "u1"}));
}

TEST_F(TCommandTest, AnErrorLeavingAClientOperationIsShownAndEndsTheCommand) {
  // A listing whose message number is no number: the client lets the
  // conversion error through to the window.
  server.ReplyRaw("UIDL", "+OK\r\nabc u1\r\n.\r\n");
  struct TCase {
    const char* name;
    std::function<void()> act;
  };
  const TCase cases[] = {
      {"preview",
       [&] {
         Select({RowOf("u1")});
         Click("btnPreview");
       }},
      {"choose",
       [&] {
         Select({RowOf("u1")});
         Click("tbbtnIn");
       }},
      {"refresh", [&] { Click("bntCheck"); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    messages.entries.clear();
    c.act();
    const std::vector<std::string> shown = messages.Texts();
    ASSERT_FALSE(shown.empty());
    // Only the last message is examined, so a case may show others before it. The offending text
    // "abc" must reach the user.
    EXPECT_NE(shown.back().find("abc"), std::string::npos) << shown.back();
    EXPECT_TRUE(opened.empty());
    // Matters for the choose case: an entry here would mean the command went on after the error.
    EXPECT_TRUE(gSelected.empty());
  }
}

}  // namespace
}  // namespace kelvor::test
