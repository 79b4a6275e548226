/*
 * Checks that the form of the location decides which manager OpenHostManager returns: a file path
 * gives the SQLite one, a URI in either libpq scheme the PostgreSQL one. The parameterized test
 * writes an account through one manager, lets it go and counts the accounts through a second
 * manager opened on the same location. A separate test opens SQLite files read-only and expects
 * neither a new file nor a new row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "OpenHostManager.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {
namespace {

using hostdb::OpenHostManager;
using hostdb::THostManager;

enum class TLocation { SqliteFile, PostgresqlUri, PostgresUri };

struct TOpenCase {
  const char* name;
  TLocation location;
};

class TOpenHostTest : public ::testing::TestWithParam<TOpenCase> {
 protected:
  std::string Location() {
    const TLocation kind = GetParam().location;
    if (kind == TLocation::SqliteFile) return dir.File("mail.db");
    std::string reason;
    // Thrown, not skipped here: GTEST_SKIP returns without a value, so it cannot stand in a
    // function returning a string. The test body catches this and skips.
    if (!TPostgresCluster::Available(&reason)) throw std::runtime_error(reason);
    const std::string uri = TPostgresCluster::Shared().FreshSchemaUri();
    // Both schemes libpq takes; the cluster hands out the long one.
    return kind == TLocation::PostgresUri ? "postgres" + uri.substr(uri.find("://")) : uri;
  }

  TTempDir dir;
};

int Accounts(THostManager& db) {
  return db.OpenQuery("n", "select count(*) from EMAIL_ACCOUNTS", 1, 0).Fields(0).AsInteger();
}

TEST_P(TOpenHostTest, TheLocationChoosesTheManagerAndOpensTheSameDatabaseAgain) {
  std::string location;
  try {
    location = Location();
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  const bool postgres = GetParam().location != TLocation::SqliteFile;
  {
    auto db = OpenHostManager(location);
    EXPECT_EQ(dynamic_cast<TPostgresDatabase*>(db.get()) != nullptr, postgres);
    EXPECT_EQ(dynamic_cast<TSqliteDatabase*>(db.get()) != nullptr, !postgres);
    db->Init();
    db->AddAccount({7, "office@firma.bg", "127.0.0.1:1", "office", "secret", 0});
  }
  // The first manager was destroyed with the block above and Init is not called again, so the
  // count of 1 can come only from what was stored at the location.
  auto again = OpenHostManager(location);
  EXPECT_EQ(Accounts(*again), 1);
}

INSTANTIATE_TEST_SUITE_P(Locations, TOpenHostTest,
                         ::testing::Values(TOpenCase{"SqliteFile", TLocation::SqliteFile},
                                           TOpenCase{"PostgresqlUri", TLocation::PostgresqlUri},
                                           TOpenCase{"PostgresUri", TLocation::PostgresUri}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TOpenHostReadOnlyTest, AFileOpenedToReadIsNeitherCreatedNorWritten) {
  TTempDir dir;
  const std::string missing = dir.File("missing.db");
  EXPECT_THROW(OpenHostManager(missing, THostManager::TAccess::ReadOnly), std::runtime_error);
  // SQLite's default way of opening creates a missing file, so the exception alone would not prove
  // that the path was left untouched.
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string path = dir.File("mail.db");
  // A writing manager creates the tables first, so the insert below is refused for the access mode
  // and not for a missing table.
  OpenHostManager(path)->Init();
  auto reader = OpenHostManager(path, THostManager::TAccess::ReadOnly);
  EXPECT_FALSE(reader->ExecSQL("w", "insert into DOCUMENTS (doc_idtxt) values ('x')"));
  EXPECT_FALSE(reader->LastError.empty());
  EXPECT_EQ(reader->OpenQuery("n", "select count(*) from DOCUMENTS", 1, 0).Fields(0).AsInteger(),
            0);
}

}  // namespace
}  // namespace kelvor::test
