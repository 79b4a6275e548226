#pragma once

#include <sqlite3.h>

#include "HostDataSet.h"

namespace kelvor::sqliterows {

// The statement's columns, read after its first step: a cached statement is
// prepared again there when the schema changed, and "*" may then stand for
// other columns.
void AddColumns(hostdb::TResult& result, sqlite3_stmt* statement);
// The statement's current row, one cell per column as SQLite typed it.
void AddRow(hostdb::TResult& result, sqlite3_stmt* statement);

}  // namespace kelvor::sqliterows
