#pragma once

#include <memory>
#include <string>

#include "HostManager.h"
#include "TestSupport.h"

namespace kelvor::test {

// The host database a test runs against: KELVOR_TEST_HOST=postgresql gives
// a schema of its own in the private PostgreSQL cluster, anything else a
// SQLite file in the directory. CTest runs such tests once per host.
bool TestHostIsPostgres();
// Null, with the reason, where PostgreSQL is asked for but cannot run here;
// location receives what opens the same database again (a file or a URI).
std::unique_ptr<hostdb::THostManager> OpenTestHost(const TTempDir& dir, std::string* location,
                                                   std::string* skipReason);
std::unique_ptr<hostdb::THostManager> ReopenTestHost(const std::string& location);
// Where a test's database goes on host: a fresh schema of the private
// cluster for "postgresql", sqliteFile otherwise; "" with the reason where
// PostgreSQL cannot run here.
std::string TestHostLocation(const std::string& host, const std::string& sqliteFile,
                             std::string* skipReason);

}  // namespace kelvor::test
