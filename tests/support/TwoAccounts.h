#pragma once

#include <string>

#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::test {

// The user 1 with two accounts in a SQLite host's database, three mails
// (a1..a3, b1..b3) on each account's own scripted server; TMP points into
// the test's directory.
struct TTwoAccounts {
  TTwoAccounts();
  // The first column of the first row of sql, as a number.
  int Count(const std::string& sql);

  TTempDir dir;
  TScopedEnv tmp;
  TSqliteDatabase db;
  TScriptedPop3Server first, second;
  int firstId = 0, secondId = 0;
};

}  // namespace kelvor::test
