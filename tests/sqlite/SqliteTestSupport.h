#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {

// The first column of every row of a query run on SQLite directly, as the
// bytes SQLite holds (UTF-8 for text); nullopt for a NULL.
std::vector<std::optional<std::string>> RawColumn(sqlite3* db, const std::string& sql);
std::optional<std::string> RawValue(sqlite3* db, const std::string& sql);
// The storage class of the first column of the first row ("integer", "text", ...).
std::string RawType(sqlite3* db, const std::string& sql);

// A mail as the library's insert stores it.
struct TMailRow {
  std::string uidl, messId, header;
  int accountId = 0;
  TDateTime date = 0;
  std::string subject, fromMail, fromName, to;
};

inline TMailRow Mail(std::string uidl, std::string messId, std::string header, int accountId,
                     TDateTime date, std::string subject = "", std::string fromMail = "",
                     std::string fromName = "", std::string to = "") {
  return {std::move(uidl),    std::move(messId),   std::move(header),   accountId,    date,
          std::move(subject), std::move(fromMail), std::move(fromName), std::move(to)};
}

// The library's insert statement, word for word.
extern const std::string kInsertMail;

// Stores a mail the way the library does: parameters from SQLParams, filled
// in the library's order, in a transaction of its own. The new EML_ID.
int InsertMailLikeLibrary(TSqliteDatabase& db, const TMailRow& mail);

// A database file in a temporary directory, its schema created.
class TSqliteTest : public ::testing::Test {
 protected:
  TSqliteTest() : path(dir.File("kelvor.db")), db(path) { db.Init(); }

  TTempDir dir;
  std::string path;
  TSqliteDatabase db;
};

}  // namespace kelvor::test
