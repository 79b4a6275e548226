// Hostile text in every field that a check stores: SQL, NUL bytes, 8-bit
// bytes and texts of 10 MB reach their column byte for byte, as decoded and
// within the bounds of the header reader, and the schema stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ClientFixture.h"

namespace kelvor::test {
namespace {

using ::testing::StartsWith;

const std::string kTenMb(10 * 1024 * 1024, 'T');

struct TProbe {
  const char* name;
  std::string text;
};

const TProbe kProbes[] = {
    {"Sql", "'); DROP TABLE EMAILS; --"},
    {"Nul", std::string("a\0b\0\0c", 6)},
    {"EightBit", "\xC0\xE1\xE2\x80\x98\xFF z"},
    {"TenMegabytes", kTenMb},
};

struct TField {
  const char* name;
  // The message with the probe in this field; uidl is the listed UIDL.
  std::function<std::string(const std::string&)> message;
  std::function<std::string(const std::string&)> uidl;
  const char* column;
  // What the column holds for the probe, before any bound.
  std::function<std::string(const std::string&)> stored;
  size_t bound;     // of the stored text, from the header reader or the column
  size_t leastCut;  // stored at least this much of a text over the bound
};

const std::string kPlain = "Subject: s\r\nFrom: n <f@x>\r\nTo: t@x\r\nMessage-ID: <m@x>\r\n";
auto Same = [](const std::string& p) { return p; };
auto Fixed = [](const std::string&) { return std::string("u1"); };
// One header line holds at most 64 KB.
constexpr size_t kLine = 64 * 1024;

const TField kFields[] = {
    {.name = "Subject",
     .message = [](const std::string& p) { return "Subject: " + p + "\r\n"; },
     .uidl = Fixed,
     .column = "EML_SUBJECT",
     .stored = Same,
     .bound = kLine - 9,
     .leastCut = 99},
    {.name = "FromName",
     .message = [](const std::string& p) { return "From: \"" + p + "\" <f@x>\r\n"; },
     .uidl = Fixed,
     .column = "EML_FROMNAME",
     .stored = Same,
     .bound = kLine - 7,
     .leastCut = 0},
    {.name = "FromAddressQuoted",
     .message = [](const std::string& p) { return "From: N <\"" + p + "\"@x>\r\n"; },
     .uidl = Fixed,
     .column = "EML_FROMMAIL",
     .stored =
         [](const std::string& p) {
           // An address has no use for a NUL: the parser drops it.
           std::string address = "\"" + p + "\"@x";
           std::erase(address, '\0');
           return address;
         },
     .bound = kLine - 9,
     .leastCut = 0},
    {.name = "ToName",
     .message = [](const std::string& p) { return "To: \"" + p + "\" <t@x>\r\n"; },
     .uidl = Fixed,
     .column = "EML_TO",
     .stored =
         [](const std::string& p) {
           bool quoted = p.find_first_of(",;:<>@()[]\\\"") != std::string::npos;
           return (quoted ? "\"" + p + "\"" : p) + " <t@x>";
         },
     .bound = 100,
     .leastCut = 0},
    {.name = "MessageId",
     .message = [](const std::string& p) { return "Message-ID: <" + p + ">\r\n"; },
     .uidl = Fixed,
     .column = "EML_MESSID",
     .stored = [](const std::string& p) { return "<" + p + ">"; },
     .bound = 99,
     .leastCut = 99},
    {.name = "Uidl",
     .message = [](const std::string&) { return kPlain; },
     .uidl = Same,
     .column = "EML_UIDL",
     .stored = Same,
     .bound = 0,
     .leastCut = 0},
};

// The tables, columns and indexes of the database, as its own catalogue
// lists them.
std::string Schema(TObservedDatabase& db) {
  std::string schema;
  if (TSqliteDatabase* sqlite = db.Sqlite()) {
    sqlite3_exec(
        sqlite->Handle(),
        "select type || ' ' || name || ' ' || coalesce(sql, '') from sqlite_master order by name",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += std::string(values[0]) + "\n";
          return 0;
        },
        &schema, nullptr);
    return schema;
  }
  TDataSet& ds = db.Inner().OpenQuery(
      "tSchema",
      "select table_name || ' ' || column_name || ' ' || data_type from "
      "information_schema.columns where table_schema = current_schema() union all "
      "select indexname || ' ' || indexdef from pg_indexes where schemaname = current_schema() "
      "order by 1",
      1, 0);
  for (ds.First(); !ds.Eof(); ds.Next()) schema += ds.Fields(0).AsString() + "\n";
  return schema;
}

class TProbeTest : public TClientTest,
                   public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(TProbeTest, IsStoredAsDecodedAndTheSchemaStays) {
  const TField& field = kFields[std::get<0>(GetParam())];
  const TProbe& probe = kProbes[std::get<1>(GetParam())];
  const std::string schema = Schema(db);
  server.AddMessage(field.uidl(probe.text), field.message(probe.text) + "\r\nbody\r\n");
  AddAccount(1, server.Address());
  auto client = Client();
  EXPECT_TRUE(client->CheckNewMails());
  EXPECT_EQ(Schema(db), schema);

  TDataSet& ds = db.OpenQuery("t", "select * from EMAILS", 1, 0);
  const bool tooLongForAListing = field.bound == 0 && probe.text.size() > kLine;
  if (tooLongForAListing) {
    // The listing line is over its bound: the account's listing fails whole.
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_EQ(messages.Texts().size(), 1u);
    return;
  }
  ASSERT_FALSE(ds.IsEmpty());
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts()[0];
  const std::string stored = ds.FieldByName(field.column).AsString();
  std::string expected = field.stored(probe.text);
  if (field.bound > 0 && expected.size() > field.bound) {
    // Cut at a bound: a prefix, never a shorter or a changed text.
    EXPECT_THAT(stored, StartsWith(expected.substr(0, std::min<size_t>(stored.size(), 64))));
    EXPECT_LE(stored.size(), field.bound);
    EXPECT_GE(stored.size(), field.leastCut);
    EXPECT_EQ(stored, expected.substr(0, stored.size()));
  } else {
    EXPECT_EQ(stored, expected);
  }
  ds.Next();
  EXPECT_TRUE(ds.Eof());
}

INSTANTIATE_TEST_SUITE_P(Fields, TProbeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kFields)),
                                            ::testing::Range<size_t>(0, std::size(kProbes))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(kFields[std::get<0>(info.param)].name) + "_" +
                                  kProbes[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace kelvor::test
