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
  if (!TestHostIsPostgres()) {
    *location = dir.File("mail.db");
  } else {
    if (!TPostgresCluster::Available(skipReason)) return nullptr;
    *location = TPostgresCluster::Shared().FreshSchemaUri();
  }
  return ReopenTestHost(*location);
}

std::unique_ptr<hostdb::THostManager> ReopenTestHost(const std::string& location) {
  return hostdb::OpenHostManager(location);
}

}  // namespace kelvor::test
