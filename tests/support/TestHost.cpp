/*
 * Chooses the database for a test from an environment variable and opens it. OpenTestHost settles
 * the location first and then goes through ReopenTestHost, so first and later opens take the same
 * path.
 */
#include "TestHost.h"

#include <cstdlib>

#include "OpenHostManager.h"
#include "PostgresCluster.h"

namespace kelvor::test {

bool TestHostIsPostgres() {
  const char* host = std::getenv("KELVOR_TEST_HOST");
  return host && std::string(host) == "postgresql";
}

std::unique_ptr<hostdb::THostManager> OpenTestHost(const TTempDir& dir, std::string* location,
                                                   std::string* skipReason) {
  *location = TestHostLocation(TestHostIsPostgres() ? "postgresql" : "sqlite", dir.File("mail.db"),
                               skipReason);
  // An empty location means the test should be skipped, so nothing is opened.
  if (location->empty()) return nullptr;
  return ReopenTestHost(*location);
}

std::unique_ptr<hostdb::THostManager> ReopenTestHost(const std::string& location) {
  return hostdb::OpenHostManager(location);
}

std::string TestHostLocation(const std::string& host, const std::string& sqliteFile,
                             std::string* skipReason) {
  if (host != "postgresql") return sqliteFile;
  // Checked before Shared(), so the cluster is not touched where PostgreSQL is unavailable.
  if (!TPostgresCluster::Available(skipReason)) return "";
  return TPostgresCluster::Shared().FreshSchemaUri();
}

}  // namespace kelvor::test
