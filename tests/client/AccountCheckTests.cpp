// The check with the account options and the report of a host that asked
// for them: disabled accounts, the account label, an old database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountCheck.h"
#include "ClientFixture.h"

namespace kelvor::test {
namespace {

struct TLabels : TLabelHook {
  void SetText(const std::string& text) override { texts.push_back(Cp1251ToUtf8(text)); }
  std::vector<std::string> texts;
};

class TAccountCheckTest : public TClientTest {
 protected:
  // A client whose messages and account hook are the office check's.
  void Check(int userId = 1) {
    TOfficeCheck office(messages, db, true, false,
                        [&](const TAccountReport& r) { reports.push_back(r); });
    TMailClient client(&db, userId, office);
    client.accountHook = &office;
    client.accountLabel = &labels;
    client.CheckNewMails();
  }
  void Disable(int accountId) {
    ASSERT_TRUE(db.ExecSQL("t", "insert into EMAIL_ACCOUNT_OPTIONS (EMACO_ACCOUNTID, "
                                "EMACO_DISABLED) values (" +
                                    std::to_string(accountId) + ", 1)"))
        << db.LastError;
  }

  std::vector<TAccountReport> reports;
  TLabels labels;
};

TEST_F(TAccountCheckTest, ADisabledAccountIsSkippedAndItsLabelSaysSo) {
  int off = AddAccount(1, server.Address());
  int on = AddAccount(1, server.Address());
  Disable(off);
  server.AddMessage("u1", Message("Subject: s\r\n"));
  Check();
  EXPECT_EQ(labels.texts, (std::vector<std::string>{"user1@example.org (изключен)",
                                                    "user1@example.org", ""}));
  EXPECT_EQ(server.Sessions(), 1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].accountId, off);
  EXPECT_EQ(reports[0].outcome, TCheckOutcome::Disabled);
  EXPECT_EQ(reports[1].accountId, on);
  EXPECT_EQ(reports[1].outcome, TCheckOutcome::Ok);
  EXPECT_EQ(reports[1].stored, 1);
  EXPECT_EQ(Rows("select EML_UIDL from EMAILS").size(), 1u);
}

// A database from before the options: every account is checked, and the
// missing table is no error anybody sees.
TEST_F(TAccountCheckTest, ADatabaseWithoutTheOptionsIsCheckedAsBefore) {
  AddAccount(1, server.Address());
  server.AddMessage("u1", Message("Subject: s\r\n"));
  ASSERT_TRUE(db.ExecSQL("t", "drop table EMAIL_ACCOUNT_OPTIONS")) << db.LastError;
  ASSERT_TRUE(db.ExecSQL("t", "drop table EMAIL_RETENTION_CLOCK")) << db.LastError;
  Check();
  EXPECT_TRUE(messages.Texts().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, TCheckOutcome::Ok);
  EXPECT_EQ(Rows("select EML_UIDL from EMAILS").size(), 1u);
}

TEST_F(TAccountCheckTest, TheReportTellsTheFailuresOfTheConnection) {
  AddAccount(1, server.Address(), 0, "wrong");
  AddAccount(1, "127.0.0.1:1");
  AddAccount(1, " ");
  Check();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].outcome, TCheckOutcome::LoginRefused);
  EXPECT_EQ(reports[0].message.rfind("PASS ****: -ERR", 0), 0u) << reports[0].message;
  EXPECT_EQ(reports[1].outcome, TCheckOutcome::Unreachable);
  EXPECT_EQ(reports[2].outcome, TCheckOutcome::NoHost);
  // The user is told as before: the hook only listens.
  EXPECT_EQ(messages.Texts("error").size(), 2u);
}

}  // namespace
}  // namespace kelvor::test
