#pragma once

#include <memory>
#include <string>

#include "HostManager.h"

namespace kelvor::hostdb {

// The manager of a database location, as kelvor-host's --db and the tests
// name it: a libpq URI (postgresql:// or postgres://) connects to a
// PostgreSQL server, anything else is the path of a SQLite file. Throws
// std::runtime_error when the database cannot be opened.
std::unique_ptr<THostManager> OpenHostManager(
    const std::string& location, THostManager::TAccess access = THostManager::TAccess::ReadWrite);

}  // namespace kelvor::hostdb
