/*
 * Chooses the manager by the form of the location; the access mode is passed on only to the SQLite
 * one.
 */
#include "OpenHostManager.h"

#include "PostgresDatabase.h"
#include "SqliteDatabase.h"

namespace kelvor::hostdb {

std::unique_ptr<THostManager> OpenHostManager(const std::string& location,
                                              THostManager::TAccess access) {
  if (TPostgresDatabase::IsUri(location)) return std::make_unique<TPostgresDatabase>(location);
  return std::make_unique<TSqliteDatabase>(location, access);
}

}  // namespace kelvor::hostdb
