/*
 * Carries a stepped SQLite statement's result into a TResult. AddColumns must run first, since
 * AddRow takes its cell count from the result, not from the statement.
 */
#include "SqliteRows.h"

#include <string_view>

namespace kelvor::sqliterows {

void AddColumns(hostdb::TResult& result, sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  for (int c = 0; c < columns; ++c)
    result.AddColumn(hostdb::FromDbText(sqlite3_column_name(statement, c)));
}

void AddRow(hostdb::TResult& result, sqlite3_stmt* statement) {
  result.BeginRow();
  const int columns = result.Columns();
  for (int c = 0; c < columns; ++c) {
    switch (sqlite3_column_type(statement, c)) {
      case SQLITE_INTEGER:
        result.AddInteger(sqlite3_column_int64(statement, c));
        break;
      case SQLITE_FLOAT:
        result.AddFloat(sqlite3_column_double(statement, c));
        break;
      case SQLITE_TEXT: {
        // Fetched before the length: this call may convert the value to UTF-8, and
        // sqlite3_column_bytes then counts that form, embedded NULs included.
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        result.AddText(std::string_view(p ? p : "", sqlite3_column_bytes(statement, c)));
        break;
      }
      case SQLITE_BLOB: {
        // SQLite returns a null pointer for a zero-length blob; it becomes an empty blob, distinct
        // from a NULL cell.
        const char* p = static_cast<const char*>(sqlite3_column_blob(statement, c));
        result.AddBlob(std::string_view(p ? p : "", p ? sqlite3_column_bytes(statement, c) : 0));
        break;
      }
      default:
        result.AddNull();
        break;
    }
  }
}

}  // namespace kelvor::sqliterows
