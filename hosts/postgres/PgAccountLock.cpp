// One check of an account at a time: a session-level advisory lock, which
// the server drops with the connection (a killed check, a lost network) and
// which no transaction of the host's commits or rolls back.

#include <stdexcept>
#include <string>

#include "PostgresDatabase.h"

namespace kelvor {
namespace {

// The first half of the key, so that the account's number alone cannot
// meet another application's advisory lock on the same database.
constexpr const char* kCheckLockClass = "1801812047";

std::string AccountKey(int accountId) {
  return std::string("(") + kCheckLockClass + ", " + std::to_string(accountId) + ")";
}

}  // namespace

bool TPostgresDatabase::TryLockAccount(int accountId) {
  if (!conn_) throw std::runtime_error("not connected");
  // The key is two numbers of ours: nothing from outside reaches the text.
  const std::string sql = "select pg_try_advisory_lock" + AccountKey(accountId) + "::int";
  PGresult* result = PQexec(conn_, sql.c_str());
  const bool answered = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  const bool locked = answered && std::string(PQgetvalue(result, 0, 0)) == "1";
  const std::string error = answered ? "" : PQerrorMessage(conn_);
  PQclear(result);
  if (!answered) throw std::runtime_error("the account's lock: " + error);
  return locked;
}

void TPostgresDatabase::UnlockAccount(int accountId) {
  if (!conn_) return;
  const std::string sql = "select pg_advisory_unlock" + AccountKey(accountId);
  PQclear(PQexec(conn_, sql.c_str()));
}

}  // namespace kelvor
