// The five exports and the session they hold, through the real boundary.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "Cp1251.h"
#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestHost.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

using cli::TMailLibrary;

// Runs nm on the library and keeps the third field of its output lines. Undefined symbols are left
// out by --defined-only, so what the library imports does not count as an export. When nm cannot
// be started or prints nothing usable the set is empty, which makes the comparison below fail
// instead of passing unnoticed.
std::set<std::string> ExportedNames(const std::string& path) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    // Each width in the sscanf format is one less than its buffer, leaving room for the ending
    // null; a line with fewer than three fields is passed over.
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// The five, the optional check options of an unattended host, its token
// provider, and the string helpers.
TEST(TLibraryExports, OnlyTheFiveFunctionsTheHostOptionsAndTheStringHelpers) {
  // The sets must be equal, so an export that is missing fails as well as one too many. A new
  // export has to be added to this list.
  EXPECT_EQ(ExportedNames(KELVOR_LIBRARY_NAME),
            (std::set<std::string>{"ChooseMail", "GetUserNewMails", "KelvorStringCreate",
                                   "KelvorStringData", "KelvorStringLength", "KelvorStringRelease",
                                   "KelvorStringRetain", "LoadMailDLL", "SetEmailUsed",
                                   "SetMailCheckOptions", "SetMailTokenProvider",
                                   "UnloadMailDLL"}));
}

TEST(TLibraryStrings, AreCountedAndNullIsEmpty) {
  TMailLibrary lib;
  EXPECT_EQ(lib.StringLength(nullptr), 0u);
  EXPECT_STREQ(lib.StringData(nullptr), "");
  EXPECT_EQ(lib.StringCreate("x", 0), nullptr);
  // The length is given apart from the text, so the null in the middle belongs to the string; the
  // expected value needs its explicit 3 for the same reason.
  KelvorString s = lib.StringCreate("a\0b", 3);
  EXPECT_EQ(lib.ToString(s), std::string("a\0b", 3));
  // Retain gives back the same handle and adds a second reference, so the text must still be
  // readable after the first release below.
  EXPECT_EQ(lib.StringRetain(s), s);
  lib.StringRelease(s);
  EXPECT_EQ(lib.ToString(s), std::string("a\0b", 3));  // one reference left
  lib.StringRelease(s);
  lib.StringRelease(nullptr);
}

// Updates of EMAILS refused by the database, as a read-only grant or a
// host's rule would refuse them; false lifts the refusal.
std::string ReadOnlyEmails(bool on) {
  // SQLite keeps the refusal in the trigger's own body, while PostgreSQL needs a function to call,
  // which SetUp creates beforehand. Dropping with "if exists" lets a caller lift a refusal that
  // was never set.
  if (!TestHostIsPostgres())
    return on ? "create trigger no_updates before update on EMAILS begin "
                "select raise(abort, 'read-only'); end"
              : "drop trigger if exists no_updates";
  return on ? "create trigger no_updates before update on EMAILS for each row execute function "
              "refuse_update()"
            : "drop trigger if exists no_updates on EMAILS";
}

// The order of the members matters: dir, location and reason are built before host, whose
// initializer fills them, and db refers to what host owns. Destruction runs the other way, so lib
// goes before the server and the database it worked with.
class TSessionTest : public ::testing::Test {
 protected:
  TSessionTest()
      : host([this] {
          // A reason left here is only acted on in SetUp, which skips the test before the database
          // is touched.
          auto opened = OpenTestHost(dir, &location, &reason);
          // A stand-in the skipped test never uses, so that db is never null.
          return opened ? std::move(opened) : ReopenTestHost(dir.File("unused.db"));
        }()),
        db(*host) {}
  void SetUp() override {
    if (!reason.empty()) GTEST_SKIP() << reason;
    db.Init();
    if (TestHostIsPostgres()) {
      ASSERT_TRUE(db.ExecSQL("t",
                             "create function refuse_update() returns trigger language plpgsql "
                             "as $$ begin raise exception 'read-only'; end $$"))
          << db.LastError;
    }
    hostdb::THostManager::TAccount account{1,      "me@example.org", server.Address(),
                                           "user", "secret",         0};
    accountId = db.AddAccount(account);
    server.AddMessage("u1", "Subject: hello\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n");
  }
  // This also runs after a skipped SetUp or a test that has unloaded already, so unloading without
  // a session must do no harm.
  void TearDown() override { lib.UnloadMailDLL(); }
  // Reads the first field of the first row as a number, so it serves for a mail's id or document
  // as well as for a count, as long as the query gives a row.
  int Count(const std::string& sql) {
    TDataSet& ds = db.OpenQuery("count", sql, 1, 0);
    return ds.Fields(0).AsInteger();
  }

  TTempDir dir;
  std::string location, reason;
  std::unique_ptr<hostdb::THostManager> host;
  hostdb::THostManager& db;
  TScriptedPop3Server server;
  TMailLibrary lib;
  int accountId = 0;
};

TEST_F(TSessionTest, ExportsWithoutASessionFailAndTouchNothing) {
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  EXPECT_EQ(lib.SetEmailUsed(5, 9), 0);
  lib.ChooseMail(0);
  lib.UnloadMailDLL();
  lib.UnloadMailDLL();
  EXPECT_EQ(server.Sessions(), 0);
  EXPECT_EQ(Count("select count(*) from EMAILS"), 0);
}

TEST_F(TSessionTest, ASessionChecksMailAndRecordsDocuments) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 1);
  EXPECT_EQ(Count("select count(*) from EMAILS"), 1);
  int mail = Count("select EML_ID from EMAILS");
  EXPECT_EQ(lib.SetEmailUsed(mail, 17), 1);
  EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS"), 17);
  EXPECT_EQ(Count("select EML_DELETED from EMAILS"), 0);
  lib.UnloadMailDLL();
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  EXPECT_EQ(lib.SetEmailUsed(mail, 18), 0);
  EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS"), 17);
}

// The only account belongs to user 1, so for user 42 the server must not even be connected to.
TEST_F(TSessionTest, AUserWithoutAccountsGetsNoCheck) {
  lib.LoadMailDLL(&db, 42, 0, nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  EXPECT_EQ(server.Sessions(), 0);
}

TEST_F(TSessionTest, ARejectedRegistrationIsStillReportedDone) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  int mail = Count("select EML_ID from EMAILS");
  ASSERT_TRUE(db.ExecSQL("t", ReadOnlyEmails(true))) << db.LastError;
  // The result is 1 although the trigger refused the update and the mail's row still holds 0; a
  // host cannot read from it that the document was recorded.
  EXPECT_EQ(lib.SetEmailUsed(mail, 17), 1);
  EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS"), 0);
}

// The host registers the document and records it on the mail in one
// transaction of its own; the library's work nests inside it.
TEST_F(TSessionTest, SetEmailUsedInsideTheHostsTransactionKeepsTheHostsWork) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  ASSERT_EQ(lib.GetUserNewMails(), 1);
  const int mail = Count("select EML_ID from EMAILS");
  struct TCase {
    const char* name;
    bool libraryFails;
    int documentId;
  } cases[] = {{.name = "the library's update succeeds", .libraryFails = false, .documentId = 17},
               {.name = "the database refuses the library's update",
                .libraryFails = true,
                .documentId = 18}};
  // The cases share one mail and depend on their order: the first stores 17, and the second, whose
  // 18 is refused, must leave that 17 in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.ExecSQL("t", ReadOnlyEmails(false))) << db.LastError;
    if (c.libraryFails) {
      ASSERT_TRUE(db.ExecSQL("t", ReadOnlyEmails(true))) << db.LastError;
    }
    // In PostgreSQL a failed statement spoils the whole transaction unless a savepoint confines
    // it, so the document surviving the commit shows that the refusal stayed within the library's
    // nested work.
    ASSERT_TRUE(db.StartTransaction()) << db.LastError;
    const int document = db.AddDocument("host's document");
    EXPECT_EQ(lib.SetEmailUsed(mail, c.documentId), 1);
    db.Commit(true);
    EXPECT_EQ(Count("select count(*) from DOCUMENTS where doc_id = " + std::to_string(document)), 1)
        << "the host's own insert survives";
    EXPECT_EQ(Count("select EML_DOCINSERTED from EMAILS"), c.libraryFails ? 17 : c.documentId);
  }
}

TEST_F(TSessionTest, ASecondLoadEndsTheFirstSession) {
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  lib.LoadMailDLL(&db, 42, 0, nullptr);  // the new user has no accounts
  // User 1 would get one new mail here, so 0 shows that the second load replaced the first
  // session. That mail is still unfetched when user 1 is loaded again below.
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  lib.UnloadMailDLL();
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  EXPECT_EQ(lib.GetUserNewMails(), 1);
}

// LoadMailDLL returns nothing, so its failure shows only in the later calls, which must answer as
// they do without a session.
TEST_F(TSessionTest, AFailingLoadLeavesNoClientAndNoCrash) {
  ASSERT_TRUE(db.ExecSQL("t", "drop table EMAIL_ACCOUNTS"));
  lib.LoadMailDLL(&db, 1, 0, nullptr);  // the account query fails inside
  EXPECT_EQ(lib.GetUserNewMails(), 0);
  EXPECT_EQ(lib.SetEmailUsed(1, 2), 0);
  lib.ChooseMail(0);
}

// The count includes the two dot entries and the descriptor opendir itself holds. These are the
// same on each call, so only the difference between two counts means anything.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

TEST_F(TSessionTest, ManySessionsLeaveNoDescriptorsBehind) {
  // One full session goes first, so that whatever is opened once and kept is already in the count
  // taken before the loop.
  lib.LoadMailDLL(&db, 1, 0, nullptr);
  lib.GetUserNewMails();
  lib.UnloadMailDLL();
  // The test server lives in this process: its end of a session closes on
  // its own thread.
  ASSERT_TRUE(server.WaitForSessionsEnded(1, 5000));
  int before = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    lib.LoadMailDLL(&db, 1, 0, nullptr);
    // Checks run at i = 0, 100 and so on to 900, which makes ten; with the one before the loop the
    // server sees 11 sessions.
    if (i % 100 == 0) lib.GetUserNewMails();
    lib.UnloadMailDLL();
  }
  ASSERT_TRUE(server.WaitForSessionsEnded(11, 5000));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(server.Sessions(), 11);
}

}  // namespace
}  // namespace kelvor::test
