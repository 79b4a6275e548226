// UIDL listings no RFC 1939 server would send, through a whole check: each
// stores what its lines say or stops before storing anything, and a second
// check downloads nothing again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;

struct TStored {
  std::string uidl, subject;
  bool operator==(const TStored&) const = default;
};

void PrintTo(const TStored& row, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(row.uidl) << ", " << row.subject << "}";
}

struct TListingCase {
  const char* name;
  std::string lines;                 // the listing between "+OK" and "."
  std::vector<TStored> stored = {};  // in the order of EML_ID
  size_t shown;                      // messages to the user
  bool reachesCaller;                // the conversion error ends the check
};

const std::string k71(71, 'q');
const std::string k300(300, 'w');

// The mailbox holds three messages with the subjects s1 to s3; only the
// listing is forged. A header that the server refuses (a number it does not
// have) is stored empty after its two messages, as any failed header is.
const TListingCase kListingCases[] = {
    {.name = "EmptyId",
     .lines = "1 \r\n",
     .stored = {{"", "s1"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "NoBlankAtAll",
     .lines = "2\r\n",
     .stored = {{"", "s2"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "Id71Chars",
     .lines = "1 " + k71 + "\r\n",
     .stored = {{k71, "s1"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "Id300Chars",
     .lines = "1 " + k300 + "\r\n",
     .stored = {{k300, "s1"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "BlanksTabsAndControlsInId",
     .lines = "1  a b\tc\x01\x7F\r\n",
     .stored = {{" a b\tc\x01\x7F", "s1"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "EightBitId",
     .lines = "1 \xC0\xFF\x80\x98\r\n",
     .stored = {{"\xC0\xFF\x80\x98", "s1"}},
     .shown = 0,
     .reachesCaller = false},
    // A mail is stored once per account: the second message under the same
    // id is not stored, and the user is told (once).
    {.name = "DuplicateIds",
     .lines = "1 a\r\n2 a\r\n",
     .stored = {{"a", "s1"}},
     .shown = 1,
     .reachesCaller = false},
    {.name = "IdsEqualButForCase",
     .lines = "3 abc\r\n1 ABC\r\n",
     .stored = {{"abc", "s3"}, {"ABC", "s1"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "SameNumberTwice",
     .lines = "2 a\r\n2 b\r\n",
     .stored = {{"a", "s2"}, {"b", "s2"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "NumberZero",
     .lines = "0 z\r\n1 a\r\n",
     .stored = {{"a", "s1"}, {"z", ""}},
     .shown = 2,
     .reachesCaller = false},
    {.name = "NumberMinusOne",
     .lines = "-1 m\r\n",
     .stored = {{"m", ""}},
     .shown = 2,
     .reachesCaller = false},
    {.name = "NumberAboveTheCount",
     .lines = "4 n\r\n3 c\r\n",
     .stored = {{"c", "s3"}, {"n", ""}},
     .shown = 2,
     .reachesCaller = false},
    {.name = "NumberWithPlusSign",
     .lines = "+2 p\r\n",
     .stored = {{"p", "s2"}},
     .shown = 0,
     .reachesCaller = false},
    {.name = "NonNumeric", .lines = "x a\r\n", .shown = 0, .reachesCaller = true},
    {.name = "NonNumericAfterGoodLines",
     .lines = "1 a\r\n2 b\r\nthree c\r\n",
     .shown = 0,
     .reachesCaller = true},
    {.name = "LeadingBlank", .lines = " 1 a\r\n", .shown = 0, .reachesCaller = true},
    {.name = "EmptyLine", .lines = "1 a\r\n\r\n", .shown = 0, .reachesCaller = true},
    {.name = "NumberPastInt32", .lines = "4294967297 a\r\n", .shown = 0, .reachesCaller = true},
    {.name = "HexNumber", .lines = "0x1 a\r\n", .shown = 0, .reachesCaller = true},
};

class TListingTest : public TClientTest, public ::testing::WithParamInterface<TListingCase> {
 protected:
  std::vector<TStored> Stored() {
    std::vector<TStored> rows;
    TDataSet& ds = db.OpenQuery("t", "select * from EMAILS order by EML_ID", 1, 0);
    for (ds.First(); !ds.Eof(); ds.Next()) {
      EXPECT_EQ(ds.FieldByName("EML_ACCOUNTID").AsInteger(), account);
      EXPECT_EQ(ds.FieldByName("EML_DOCINSERTED").AsInteger(), 0);
      EXPECT_EQ(ds.FieldByName("EML_DELETED").AsInteger(), 0);
      rows.push_back(
          {ds.FieldByName("EML_UIDL").AsString(), ds.FieldByName("EML_SUBJECT").AsString()});
    }
    return rows;
  }
  // The check, with the conversion error caught here as the caller would;
  // the checks of a test are those of one session.
  bool Check(std::string& error) {
    if (!client) client = Client();
    try {
      client->CheckNewMails();
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    return true;
  }
  int account = 0;
  std::unique_ptr<TMailClient> client;
};

TEST_P(TListingTest, StoresWhatTheLinesSayOrNothing) {
  const TListingCase& c = GetParam();
  for (int i = 1; i <= 3; ++i)
    server.AddMessage("m" + std::to_string(i), "Subject: s" + std::to_string(i) +
                                                   "\r\nMessage-ID: <" + std::to_string(i) +
                                                   "@x>\r\n\r\nbody\r\n");
  server.ReplyRaw("UIDL", "+OK\r\n" + c.lines + ".\r\n");
  account = AddAccount(1, server.Address());

  std::string error;
  EXPECT_EQ(Check(error), !c.reachesCaller) << error;
  if (c.reachesCaller) {
    EXPECT_THAT(error, HasSubstr("is not a valid integer value"));
  }
  EXPECT_EQ(Stored(), c.stored);
  EXPECT_EQ(messages.Texts().size(), c.shown);

  // Nothing listed is downloaded twice, whatever its shape.
  messages.entries.clear();
  size_t tops = 0;
  for (const std::string& command : server.Commands()) tops += command.rfind("TOP ", 0) == 0;
  EXPECT_EQ(Check(error), !c.reachesCaller);
  EXPECT_EQ(Stored(), c.stored);
  size_t topsAfter = 0;
  for (const std::string& command : server.Commands()) topsAfter += command.rfind("TOP ", 0) == 0;
  EXPECT_EQ(topsAfter, tops);
  EXPECT_TRUE(messages.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Listings, TListingTest, ::testing::ValuesIn(kListingCases),
                         [](const ::testing::TestParamInfo<TListingCase>& info) {
                           return std::string(info.param.name);
                         });

// A listing that does not end: past its bound the listing fails and the
// connection closes, the memory taken stays bounded, the account stores
// nothing.
class TEndlessListingTest : public TClientTest {};

TEST_F(TEndlessListingTest, FailsPastItsBound) {
  std::string line(60000, 'x');
  const struct {
    const char* name;
    size_t lines;
    std::string line;
    bool accepted;
  } cases[] = {
      {.name = "at the line bound", .lines = kMaxListingLines, .line = "1 a", .accepted = true},
      {.name = "past the line bound",
       .lines = kMaxListingLines + 1,
       .line = "1 a",
       .accepted = false},
      {.name = "past the byte bound",
       .lines = kMaxListingBytes / line.size() + 2,
       .line = "1 " + line,
       .accepted = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPop3Server forged;
    std::string listing = "+OK\r\n";
    listing.reserve(c.lines * (c.line.size() + 2) + 8);
    for (size_t i = 0; i < c.lines; ++i) listing += c.line + "\r\n";
    forged.ReplyRaw("UIDL", listing + ".\r\n");
    listing.clear();
    listing.shrink_to_fit();

    TPop3Client pop3;
    pop3.Host = forged.Address();
    pop3.Username = "user";
    pop3.Password = "secret";
    pop3.Connect(2000);
    std::vector<std::string> lines;
    if (c.accepted) {
      EXPECT_TRUE(pop3.UidlListing(lines));
      EXPECT_EQ(lines.size(), c.lines);
      EXPECT_TRUE(pop3.Connected());
    } else {
      EXPECT_THROW(pop3.UidlListing(lines), TPop3Error);
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(pop3.Connected());
    }
  }

  // Through a check: the listing's message, nothing stored, the check done.
  std::string listing = "+OK\r\n";
  for (size_t i = 0; i <= kMaxListingLines; ++i) listing += "1 a\r\n";
  server.ReplyRaw("UIDL", listing + ".\r\n");
  server.AddMessage("a", "Subject: s\r\n\r\nbody\r\n");
  AddAccount(1, server.Address());
  EXPECT_TRUE(Client()->CheckNewMails());
  ASSERT_EQ(messages.Texts().size(), 1u);
  EXPECT_THAT(messages.Texts()[0], HasSubstr("UIDL: the server sent a listing of more than"));
  EXPECT_TRUE(Rows("select * from EMAILS").empty());
}

}  // namespace
}  // namespace kelvor::test
