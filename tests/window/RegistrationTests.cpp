// Choosing a mail for the host, refusing its registration, and the attach
// mode.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <filesystem>

#include "Cp1251.h"
#include "FaultInjectingDatabase.h"
#include "WindowFixture.h"

namespace kelvor::test {
namespace {

// Messages are compared as whole strings, so a change to any of these wordings in the window has
// to be made here too.
const char* const kNoSelection = "Не е избран е-mail. Първо кликнете върху ред за да изберете";
const char* const kTooShort = "Въведете причина от поне 3 знака.";
const char* const kUnusable =
    "Е-mail съобщението не може да бъде използвано за завеждане на документ.";

// The three mails are added before the window starts, an hour apart. The list puts the newest
// first, so u3 is the top row and u1 the last, an order the tests on selection against focus
// depend on.
class TRegistrationTest : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    AddMail("u1", "First", "Mon, 21 Dec 2026 10:00:00 +0200", "Bob Brown", "bob@example.org");
    AddMail("u2", "Second", "Mon, 21 Dec 2026 11:00:00 +0200", "Ann Smith", "ann@example.org");
    AddMail("u3", "Third", "Mon, 21 Dec 2026 12:00:00 +0200", "Cy Dale", "cy@example.org");
  }
  // Without arguments this starts the window in its ordinary mode 0; mode 1 is the attach mode. A
  // test that wants the window's own database calls to fail passes a wrapper as windowDatabase.
  void StartShown(THostDatabase* windowDatabase = nullptr, int mode = 0) {
    Start(windowDatabase);
    Show(mode);
  }
  // Selection and focus are set together because the commands read both: the file comes from the
  // top selected row, the passed fields from the focused one. Setting only one would mix two
  // mails.
  void SelectOnly(const std::string& uidl) {
    Select({RowOf(uidl)});
    Focus(RowOf(uidl));
  }
  // The id is assigned when the mail is stored, so it is looked up rather than written into the
  // tests. The uidl goes into the SQL as it is and must not contain a quote.
  int MailId(const std::string& uidl) {
    return std::stoi(Scalar("select EML_ID from EMAILS where EML_UIDL = '" + uidl + "'"));
  }
  // Counts the downloads lying directly in the test directory; subdirectories are not entered.
  // Each comparison adds 0 or 1.
  int EmlFiles() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      n += e.path().extension() == ".eml";
    return n;
  }
  void Trigger(const std::string& component) {
    // Menu items are actions and toolbar commands are buttons. The lookup returns null when no
    // action has the name, and the name is then clicked as a button, so one table can drive both
    // sorts.
    if (QAction* action = window->findChild<QAction*>(QString::fromStdString(component))) {
      action->trigger();
    } else {
      Click(component.c_str());
    }
  }
};

struct TCommand {
  const char* component;
  int kind, tag;
};
// Commands of one group share the kind and differ only in the tag: 0 for the first three, 1 for
// the next three, 2 for the last two. Both numbers reach the host, so they are written out here
// instead of being taken from the window.
const TCommand kCommands[] = {
    {"tbbtnIn", 0, 701},  {"mniInTo", 0, 709},   {"mniInConn", 0, 702}, {"tbbtnOut", 1, 704},
    {"mniOutTo", 1, 710}, {"MenuItem2", 1, 705}, {"tbbtnIntr", 2, 718}, {"mniIntrTo", 2, 719},
};

TEST_F(TRegistrationTest, EveryChooseCommandPassesItsKindTagAndTheMail) {
  StartShown();
  for (const TCommand& c : kCommands) {
    SCOPED_TRACE(c.component);
    // Emptied each round, so that a size of one proves this command called the host exactly once.
    gSelected.clear();
    SelectOnly("u2");
    const int sessions = server.Sessions();
    Trigger(c.component);
    ASSERT_EQ(gSelected.size(), 1u);
    const TSelectedMail& got = gSelected[0];
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reserved, 0);
    EXPECT_EQ(got.tag, c.tag);
    EXPECT_EQ(got.mailId, MailId("u2"));
    EXPECT_EQ(got.subject, "Second");
    EXPECT_EQ(got.fromMail, "ann@example.org");
    EXPECT_EQ(got.fromName, "Ann Smith");
    // The path must lead to the complete message as the server holds it, headers included, not
    // just to an existing file.
    EXPECT_EQ(ReadFile(got.path), MessageText("Second", "Ann Smith", "ann@example.org",
                                              "Mon, 21 Dec 2026 11:00:00 +0200"));
    // Nothing else: no mark, no reload, the window stays.
    EXPECT_EQ(server.Sessions(), sessions + 1);
    EXPECT_EQ(Flag("EML_SEEN", "u2"), "0");
    EXPECT_EQ(Flag("EML_DOCINSERTED", "u2"), "0");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{});
  }
}

TEST_F(TRegistrationTest, WithoutSelectionEveryCommandSaysSoAndDoesNothing) {
  StartShown();
  Select({});
  const int sessions = server.Sessions();
  std::vector<std::string> components;
  for (const TCommand& c : kCommands) components.push_back(c.component);
  components.push_back("btnRejMail");
  for (const std::string& component : components) {
    SCOPED_TRACE(component);
    // Emptied for each of the nine commands, so the single notice expected below belongs to the
    // command just triggered.
    messages.entries.clear();
    Trigger(component);
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{kNoSelection});
    // The selection is checked before the reason is asked for, so btnRejMail opens no input
    // either.
    EXPECT_EQ(messages.Texts("input"), std::vector<std::string>{});
  }
  EXPECT_EQ(server.Sessions(), sessions);
  EXPECT_TRUE(gSelected.empty());
}

TEST_F(TRegistrationTest, AMenuOpenedFromItsArrowWithoutSelectionSaysSo) {
  StartShown();
  Select({});
  QToolButton* button = Find<QToolButton>("tbbtnOut");
  QString opened;
  // The menu runs its own loop; the item is chosen from inside it.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // A failed assertion leaves only this lambda. The test goes on with opened still empty and
    // fails on the menu's name as well.
    ASSERT_NE(menu, nullptr);
    opened = menu->objectName();
    menu->actions().at(0)->trigger();
    // Triggering an action from code does not close its menu. Without this the menu's loop would
    // keep running and the mouse click below would not return.
    menu->close();
  });
  // Four pixels from the right edge the click lands on the arrow; in the middle of the button it
  // would run the button's own command instead of opening the menu.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 4, button->height() / 2));
  EXPECT_EQ(opened, "pmDocOut");
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{kNoSelection});
  EXPECT_TRUE(gSelected.empty());
}

// Two rows are selected and the lower one has the focus. The file is then that of u3, the upper
// selected row, while id, subject and sender are those of u1.
TEST_F(TRegistrationTest, FileOfTheTopSelectedRowAndFieldsOfTheFocusedRow) {
  StartShown();
  Select({RowOf("u3"), RowOf("u1")});
  Focus(RowOf("u1"));
  Trigger("tbbtnOut");
  ASSERT_EQ(gSelected.size(), 1u);
  EXPECT_NE(ReadFile(gSelected[0].path).find("Subject: Third"), std::string::npos);
  EXPECT_EQ(gSelected[0].mailId, MailId("u1"));
  EXPECT_EQ(gSelected[0].subject, "First");
  EXPECT_EQ(gSelected[0].fromMail, "bob@example.org");
  EXPECT_EQ(gSelected[0].fromName, "Bob Brown");
}

TEST_F(TRegistrationTest, WithoutCallbackTheFileIsStillDownloadedAndTheFieldsFilled) {
  StartShown();
  window->mailSelectedProc = nullptr;
  SelectOnly("u3");
  Trigger("tbbtnIntr");
  EXPECT_TRUE(gSelected.empty());
  EXPECT_EQ(EmlFiles(), 1);
  EXPECT_EQ(window->CurMailId(), MailId("u3"));
  // The window keeps the subject in CP1251, hence the conversion. Plain ASCII has the same bytes
  // in both encodings, so the attach mode test can compare it directly.
  EXPECT_EQ(Cp1251ToUtf8(window->CurSubject()), "Third");
  EXPECT_EQ(window->CurFromMail(), "cy@example.org");
  EXPECT_EQ(window->CurFromName(), "Cy Dale");
}

TEST_F(TRegistrationTest, AMailThatCannotBeFetchedIsNotPassedOn) {
  struct TCase {
    const char* name;
    const char* uidl;
    const char* retrReply;  // null: the server's own
    const char* deletedAfter;
    int rowsAfter;
  };
  // The order matters for rowsAfter. Four mails are listed at first; the one gone from the server
  // is marked deleted, leaving 3, and the refused download then removes nothing, so it stays 3.
  const TCase cases[] = {
      {.name = "gone from the server",
       .uidl = "gone",
       .retrReply = nullptr,
       .deletedAfter = "1",
       .rowsAfter = 3},
      {.name = "download refused",
       .uidl = "u2",
       .retrReply = "-ERR busy",
       .deletedAfter = "0",
       .rowsAfter = 3},
  };
  Start();
  // Stored in the database alone, after the start and before the list is shown, so the list offers
  // a mail the server does not have.
  Sql("insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_DATE) values ('gone', " +
      std::to_string(accountId) + ", 'Gone', '2026-12-22 09:00:00')");
  Show();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.retrReply) server.ReplyWith("RETR", c.retrReply);
    messages.entries.clear();
    SelectOnly(c.uidl);
    Trigger("tbbtnIn");
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{kUnusable});
    EXPECT_TRUE(gSelected.empty());
    // Only a mail missing on the server is marked deleted. An error reply such as busy does not
    // show that the mail is gone, so it stays listed and can be tried again.
    EXPECT_EQ(Flag("EML_DELETED", c.uidl), c.deletedAfter);
    EXPECT_EQ(Rows(), c.rowsAfter) << "a mail marked deleted leaves the list at once";
  }
}

TEST_F(TRegistrationTest, RefusalReasons) {
  struct TCase {
    const char* name;
    const char* reason;
    bool accepted;
    std::vector<std::string> shown = {};
    const char* blob;  // null: no trace, not refused
  };
  // Length is judged without the surrounding blanks, but the text is stored with them: "  ab\t "
  // counts as 2 characters and is turned down, while " abc " counts as 3 and is stored blanks and
  // all.
  const TCase cases[] = {
      {.name = "cancelled", .reason = "a good reason", .accepted = false, .blob = nullptr},
      {.name = "two letters",
       .reason = "ab",
       .accepted = true,
       .shown = {kTooShort},
       .blob = nullptr},
      {.name = "two letters with blanks",
       .reason = "  ab\t ",
       .accepted = true,
       .shown = {kTooShort},
       .blob = nullptr},
      {.name = "three letters with blanks",
       .reason = " abc ",
       .accepted = true,
       .blob = "REJ_REASON= abc \r\nDOC_ABOUT=Second\r\n"},
      {.name = "cyrillic",
       .reason = "Спам",
       .accepted = true,
       .blob = "REJ_REASON=Спам\r\nDOC_ABOUT=Second\r\n"},
  };
  StartShown();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("update EMAILS set EML_DOCINSERTED = 0");
    Sql("delete from MAIL_TRACES");
    // Reloads the list after the flags were reset behind its back. Otherwise u2 would still show
    // as refused from the case before, and the window would ask for confirmation first.
    Click("bntCheck");
    messages.entries.clear();
    messages.inputStart.clear();
    // A reason too short is asked for again with its text; then cancelled.
    messages.inputAnswers = {W1251(c.reason)};
    messages.inputAccepted = {c.accepted};
    SelectOnly("u2");
    Click("btnRejMail");
    const bool tooShort = !c.shown.empty();
    EXPECT_EQ(messages.Texts("input"),
              std::vector<std::string>(tooShort ? 2 : 1, "Въведете причина|Причина"));
    // The first prompt opens empty; the second opens with the rejected text exactly as typed,
    // blanks included.
    const std::vector<std::string> starts =
        tooShort ? std::vector<std::string>{"", W1251(c.reason)} : std::vector<std::string>{""};
    EXPECT_EQ(messages.inputStart, starts) << "asked again with what was typed";
    EXPECT_EQ(messages.Texts(), c.shown);
    if (!c.blob) {
      EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "0");
      EXPECT_EQ(Flag("EML_DOCINSERTED", "u2"), "0");
      continue;
    }
    EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "1");
    EXPECT_EQ(Scalar("select M_BLOB from MAIL_TRACES"), c.blob);
    // Five columns are joined into one string, so a single comparison checks them all.
    EXPECT_EQ(Scalar("select doc_id || '|' || tomail || '|' || acc_id || '|' || tr_type || '|' || "
                     "res_pers from MAIL_TRACES"),
              "0|ann@example.org|" + std::to_string(accountId) + "|6|7");
    EXPECT_EQ(Flag("EML_DOCINSERTED", "u2"), "-1");
    EXPECT_EQ(Cell(RowOf("u2"), colRegDoc), "Отказана регистрация") << "red at once";
    EXPECT_EQ(Background(RowOf("u2")).value<QColor>(), QColor(255, 0, 0));
  }
}

TEST_F(TRegistrationTest, RefusalOfAMailWithoutSubjectSendsTheReasonAlone) {
  AddMail("u4", "", "Mon, 21 Dec 2026 13:00:00 +0200");
  StartShown();
  ASSERT_EQ(Flag("EML_SUBJECT", "u4"), "");
  messages.inputAnswers = {"spam"};
  SelectOnly("u4");
  Click("btnRejMail");
  // With an empty subject the DOC_ABOUT line is left out altogether, not sent without a value.
  EXPECT_EQ(Scalar("select M_BLOB from MAIL_TRACES"), "REJ_REASON=spam\r\n");
}

TEST_F(TRegistrationTest, AFailedTraceIsReportedAndTheMailStillRefused) {
  for (auto mode : {TFaultInjectingDatabase::TFailMode::ReturnFalse,
                    TFaultInjectingDatabase::TFailMode::Throw}) {
    SCOPED_TRACE(mode == TFaultInjectingDatabase::TFailMode::Throw ? "throws" : "returns false");
    TFaultInjectingDatabase faulty(db);
    // The window goes before the client it is attached to.
    window.reset();
    client.reset();
    // The first round leaves u1 refused. Without the reset the second round would meet the
    // confirmation question instead of the failing call.
    Sql("update EMAILS set EML_DOCINSERTED = 0");
    StartShown(&faulty);
    messages.entries.clear();
    messages.inputAnswers = {"not ours"};
    SelectOnly("u1");
    // Armed only after the list is loaded and the row selected, so the failure falls on the
    // refusal and not on reading the list.
    faulty.FailAt(1, mode);  // the procedure call
    Click("btnRejMail");
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Грешка при изпращане на отказ "});
    EXPECT_EQ(Scalar("select count(*) from MAIL_TRACES"), "0");
    // The flag is written even though the trace failed, so the mail counts as refused although no
    // trace was stored.
    EXPECT_EQ(Flag("EML_DOCINSERTED", "u1"), "-1");
    // The wrapper ends with this round while the window lives on into the next, so the window has
    // to let go of it here.
    window->DetachClient();
  }
}

TEST_F(TRegistrationTest, AttachModeCopiesTheFocusedMailAndNothingMore) {
  StartShown(nullptr, 1);
  for (const char* name : {"tbbtnIn", "tbbtnOut", "tbbtnIntr"})
    EXPECT_FALSE(Find<QWidget>(name)->isVisible()) << name;
  // Selection and focus are set apart on purpose: btnChoose must take the focused u1, and the
  // refusal further down the selected u3.
  Select({RowOf("u3")});
  Focus(RowOf("u1"));
  const int sessions = server.Sessions();
  Click("btnChoose");
  EXPECT_EQ(window->CurMailId(), MailId("u1"));
  EXPECT_EQ(window->CurSubject(), "First");
  EXPECT_EQ(window->CurFromMail(), "bob@example.org");
  EXPECT_EQ(window->CurFromName(), "Bob Brown");
  EXPECT_EQ(server.Sessions(), sessions);
  EXPECT_EQ(EmlFiles(), 0);
  EXPECT_TRUE(gSelected.empty());
  EXPECT_TRUE(window->isVisible());

  // Refusing still works in this mode.
  messages.inputAnswers = {"duplicate"};
  Click("btnRejMail");
  EXPECT_EQ(Flag("EML_DOCINSERTED", "u3"), "-1");
}

}  // namespace
}  // namespace kelvor::test
