/*
 * Fills two scripted servers with mail and registers one account for each in a new SQLite file,
 * which tests then query through Count.
 */
#include "TwoAccounts.h"

namespace kelvor::test {

// dir is declared first, so it exists when tmp and db take paths from it.
TTwoAccounts::TTwoAccounts() : tmp("TMP", dir.File("tmp").c_str()), db(dir.File("mail.db")) {
  db.Init();
  for (int i = 1; i <= 3; ++i) {
    first.AddMessage("a" + std::to_string(i), "Subject: a\r\n\r\nbody\r\n");
    second.AddMessage("b" + std::to_string(i), "Subject: b\r\n\r\nbody\r\n");
  }
  firstId = db.AddAccount({1, "a@example.org", first.Address(), "user", "secret", 0});
  secondId = db.AddAccount({1, "b@example.org", second.Address(), "user", "secret", 0});
}

int TTwoAccounts::Count(const std::string& sql) {
  return db.OpenQuery("count", sql, 1, 0).Fields(0).AsInteger();
}

}  // namespace kelvor::test
