// An operation called while another one runs: from a window message the
// check lets through, or from the loop of a message box (a host timer, a
// close handler). It is refused with its failure value and shows nothing;
// the running operation goes on as if nothing had happened.
#include <functional>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

// Runs the nested call once, at the first moment of the chosen kind.
class TReentrantMessages : public TRecordingMessages {
 public:
  std::string when;  // "process" or "message"
  std::function<void()> nested;

  void ProcessMessages() override {
    TRecordingMessages::ProcessMessages();
    Fire("process");
  }
  void ShowMessage(const std::string& text) override {
    TRecordingMessages::ShowMessage(text);
    Fire("message");
  }

 private:
  void Fire(const std::string& kind) {
    if (kind != when || !nested) return;
    auto call = std::move(nested);
    nested = nullptr;
    call();
  }
};

class TLabel : public TLabelHook {
 public:
  void SetText(const std::string&) override {}
};

struct TReentryCase {
  const char* name;
  const char* when;
  // The nested call; its result as text, for the failure value.
  std::function<std::string(TMailClient&, int mailId, int account)> call;
  std::string refused;
};

void PrintTo(const TReentryCase& c, std::ostream* os) {
  *os << c.name;
}

const TReentryCase kCases[] = {
    {.name = "CheckFromAMessageBox",
     .when = "message",
     .call = [](TMailClient& c, int, int) { return std::to_string(c.CheckNewMails()); },
     .refused = "0"},
    {.name = "CheckFromALetThroughMessage",
     .when = "process",
     .call = [](TMailClient& c, int, int) { return std::to_string(c.CheckNewMails()); },
     .refused = "0"},
    {.name = "FetchFromAMessageBox",
     .when = "message",
     .call =
         [](TMailClient& c, int, int account) {
           std::string path = "stale";
           int32_t outcome = -1;
           c.FetchMessageFile("b1", account, path, outcome);
           return std::to_string(outcome) + " '" + path + "'";
         },
     .refused = "1 ''"},
    {.name = "DeleteFromAMessageBox",
     .when = "message",
     .call = [](TMailClient& c, int,
                int account) { return std::to_string(c.DeleteMessage("b1", account)); },
     .refused = "0"},
    {.name = "MarkFromAMessageBox",
     .when = "message",
     .call =
         [](TMailClient& c, int mailId, int) {
           // MarkRegistered is not among them: it records whatever runs.
           c.MarkSeen(mailId);
           c.MarkRefused(mailId);
           c.MarkDeleted(mailId);
           return std::string("done");
         },
     .refused = "done"},
};

class TReentryTest : public TClientTest, public ::testing::WithParamInterface<TReentryCase> {};

TEST_P(TReentryTest, IsRefusedAndTheRunningCheckGoesOn) {
  const TReentryCase& c = GetParam();
  TScriptedPop3Server second;
  // The first account's third header is refused: its message box is where a
  // host timer runs.
  for (int i = 1; i <= 5; ++i)
    server.AddMessage("a" + std::to_string(i), Message("Subject: a" + std::to_string(i) + "\r\n"));
  server.ReplyWith("TOP", "-ERR not now", 3);
  for (int i = 1; i <= 3; ++i)
    second.AddMessage("b" + std::to_string(i), Message("Subject: b" + std::to_string(i) + "\r\n"));
  const int first = AddAccount(1, server.Address());
  const int other = AddAccount(1, second.Address());
  const int stored = StoreRow(other, "old");

  TReentrantMessages reentrant;
  TLabel label;
  TMailClient client(&db, 1, reentrant);
  client.Pop3().ReadTimeoutMs = 2000;
  client.accountLabel = &label;
  reentrant.when = c.when;
  std::string nestedResult = "never called";
  reentrant.nested = [&] { nestedResult = c.call(client, stored, other); };

  EXPECT_TRUE(client.CheckNewMails());
  EXPECT_EQ(nestedResult, c.refused);
  EXPECT_FALSE(client.Busy());
  std::vector<std::string> rows;
  for (auto& row : Rows("select EML_ACCOUNTID, EML_UIDL, EML_SUBJECT, EML_SEEN, EML_DOCINSERTED, "
                        "EML_DELETED from EMAILS order by EML_ACCOUNTID, EML_UIDL"))
    rows.push_back((row["EML_ACCOUNTID"] == std::to_string(first) ? "first " : "other ") +
                   row["EML_UIDL"] + " " + row["EML_SUBJECT"] + " " + row["EML_SEEN"] +
                   row["EML_DOCINSERTED"] + row["EML_DELETED"]);
  EXPECT_EQ(rows, (std::vector<std::string>{"first a1 a1 000", "first a2 a2 000", "first a3  000",
                                            "first a4 a4 000", "first a5 a5 000", "other b1 b1 000",
                                            "other b2 b2 000", "other b3 b3 000",
                                            "other old <null> 000"}));
  EXPECT_EQ(server.Sessions(), 1);
  EXPECT_EQ(second.Sessions(), 1);
  // Only the messages of the refused header; the nested call showed none.
  EXPECT_EQ(reentrant.Texts().size(), 2u) << ::testing::PrintToString(reentrant.Texts());
}

INSTANTIATE_TEST_SUITE_P(Reentry, TReentryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
