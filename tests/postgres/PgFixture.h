#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "PostgresCluster.h"
#include "PostgresDatabase.h"

namespace kelvor::test {

// A schema of its own in the shared private cluster, its tables created.
class TPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!TPostgresCluster::Available(&reason)) GTEST_SKIP() << reason;
    uri = TPostgresCluster::Shared().FreshSchemaUri();
    db = std::make_unique<TPostgresDatabase>(uri);
    db->Init();
  }

  // The first column of the first row, as the server's text (UTF-8), read
  // over a connection of its own; nullopt for NULL or no row.
  std::optional<std::string> Raw(const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::optional<std::string> value;
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(result);
      PQclear(result);
      PQfinish(conn);
      throw std::runtime_error(message);
    }
    if (PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
      value = std::string(PQgetvalue(result, 0, 0), PQgetlength(result, 0, 0));
    PQclear(result);
    PQfinish(conn);
    return value;
  }
  void RawExec(const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(message);
  }
  int Count(const std::string& where = "") {
    return std::stoi(*Raw("select count(*) from EMAILS" + where));
  }
  bool InsertUidl(const std::string& uidl) {
    const std::string sql = "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (:u, 1)";
    auto params = db->SQLParams(sql);
    params->ParamByName("u").SetString(uidl);
    return db->ExecSQLWithParams("t", sql, *params);
  }

  std::string uri;
  std::unique_ptr<TPostgresDatabase> db;
};

}  // namespace kelvor::test
