// The PostgreSQL host against its floors, in one run: a check of 10,000 new
// headers into PostgreSQL against the same rows as one-row transactions
// through libpq alone, and against the same check into SQLite; and the rows
// per second of eight users checking at once against one check alone.
//
//   bench_postgres [MESSAGES] [ROUNDS]     defaults 10000 and 3
//
// Runs as root (a private Dovecot and a private PostgreSQL cluster, both on
// loopback, both gone at the end). The cluster runs with the server's
// defaults (fsync and synchronous_commit on), as an office server would.
// Each figure is the median of its rounds; the rounds of the figures that are
// compared are interleaved.

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "KelMailClient.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"
#include "UserMessages.h"

namespace kelvor::bench {
namespace {

using test::TDovecotServer;
using test::TPostgresCluster;
using test::TTempDir;

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A header of 1-2 KB as offices receive them: a Received chain, DKIM, a
// folded recipient list, a Cyrillic subject as an encoded-word.
std::string Message(const std::string& user, int i) {
  std::string header;
  for (int hop = 0; hop < 4; ++hop)
    header += "Received: from relay" + std::to_string(hop) + ".example.net (relay" +
              std::to_string(hop) + ".example.net [192.0.2." + std::to_string(hop + 1) +
              "])\r\n\tby mx.firma.bg with ESMTPS id " + std::to_string(100000 + i) +
              "\r\n\tfor <" + user + "@firma.bg>; Tue, 22 Dec 2026 10:00:00 +0200\r\n";
  header +=
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.net; s=mail;\r\n\tbh=" + std::string(44, 'b') +
      ";\r\n\tb=" + std::string(200, 'c') + "\r\n";
  header += "Message-ID: <" + std::to_string(i) + "." + user + "@example.net>\r\n";
  header += "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan" + std::to_string(i % 50) +
            "@example.net>\r\n";
  header += "To: " + user + "@firma.bg,\r\n\toffice@firma.bg, archive@firma.bg\r\n";
  header += "Subject: =?UTF-8?B?0JTQvtCz0L7QstC+0YAg4oSW?= " + std::to_string(i) + "\r\n";
  header += "Date: Tue, 22 Dec 2026 10:00:00 +0200\r\nMIME-Version: 1.0\r\n";
  header += "Content-Type: text/plain; charset=UTF-8\r\n";
  return header + "\r\nThe body.\r\n";
}

// One check of the user's accounts into the manager, in this process.
void Check(THostDatabase& db, int userId) {
  TStdErrMessages messages;
  TMailClient client(&db, userId, messages);
  if (!client.CheckNewMails()) throw std::runtime_error("the check failed");
}

std::unique_ptr<hostdb::THostManager> Fresh(const std::string& location, int userId,
                                            const TDovecotServer& server,
                                            const std::string& login) {
  std::unique_ptr<hostdb::THostManager> db;
  if (TPostgresDatabase::IsUri(location))
    db = std::make_unique<TPostgresDatabase>(location);
  else
    db = std::make_unique<TSqliteDatabase>(location);
  db->Init();
  db->AddAccount({userId, login + "@firma.bg", server.Address(), login, "secret", 0});
  return db;
}

void Exec(PGconn* conn, const char* sql) {
  PGresult* result = PQexec(conn, sql);
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  std::string message = PQresultErrorMessage(result);
  PQclear(result);
  if (!ok) throw std::runtime_error(std::string(sql) + ": " + message);
}

// The commit floor: the rows of a check, each in a transaction of its own,
// written through libpq alone into the manager's schema with the manager's
// connection settings (UTF8, a prepared insert, the header as binary bytea).
// pipelined: BEGIN goes with the insert, as the manager sends it; otherwise
// BEGIN, INSERT and COMMIT are a round trip each.
double CommitFloor(const std::string& uri, int rows, bool pipelined) {
  TPostgresDatabase schema(uri);
  schema.Init();
  PGconn* conn = PQconnectdb((uri + "&client_encoding=UTF8").c_str());
  if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  PGresult* prepared = PQprepare(
      conn, "ins",
      "insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_DOCINSERTED, "
      "EML_DELETED, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE) values ($1, $2, $3, "
      "$4, 0, 0, $5, $6, $7, $8, $9)",
      0, nullptr);
  PQclear(prepared);
  const std::string header = Message("floor", 0).substr(0, 1500);
  const double seconds = Seconds([&] {
    for (int i = 0; i < rows; ++i) {
      const std::string uidl = "u" + std::to_string(i), messId = "<" + uidl + "@example.net>";
      const char* values[] = {uidl.c_str(),
                              messId.c_str(),
                              header.data(),
                              "1",
                              "\xD0\x94\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80",
                              "ivan@example.net",
                              "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
                              "floor@firma.bg, office@firma.bg",
                              "2026-12-22 10:00:00"};
      const int lengths[] = {0, 0, static_cast<int>(header.size()), 0, 0, 0, 0, 0, 0};
      const int formats[] = {0, 0, 1, 0, 0, 0, 0, 0, 0};
      if (pipelined) {
        PQenterPipelineMode(conn);
        PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        PQsendQueryPrepared(conn, "ins", 9, values, lengths, formats, 0);
        PQpipelineSync(conn);
        for (int r = 0; r < 2; ++r) {
          PGresult* result = PQgetResult(conn);
          if (PQresultStatus(result) != PGRES_COMMAND_OK)
            throw std::runtime_error(PQresultErrorMessage(result));
          PQclear(result);
          PQclear(PQgetResult(conn));  // the end of that command's results
        }
        PQclear(PQgetResult(conn));  // the sync
        PQexitPipelineMode(conn);
      } else {
        Exec(conn, "BEGIN");
        PGresult* result = PQexecPrepared(conn, "ins", 9, values, lengths, formats, 0);
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
          throw std::runtime_error(PQresultErrorMessage(result));
        PQclear(result);
      }
      Exec(conn, "COMMIT");
    }
  });
  PQfinish(conn);
  return seconds;
}

// Checks of the users at once, one process each, as workstations do.
double ConcurrentChecks(TPostgresCluster& cluster, const TDovecotServer& server, int users) {
  const std::string uri = cluster.FreshSchemaUri();
  for (int u = 1; u <= users; ++u) Fresh(uri, u, server, "clerk" + std::to_string(u));
  return Seconds([&] {
    std::vector<pid_t> children;
    for (int u = 1; u <= users; ++u) {
      const pid_t child = ::fork();
      if (child == 0) {
        try {
          TPostgresDatabase db(uri);
          Check(db, u);
          ::_exit(0);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "check of user %d: %s\n", u, e.what());
          ::_exit(1);
        }
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a concurrent check failed");
    }
  });
}

int Run(int messages, int rounds) {
  constexpr int kUsers = 8, kPerUser = 1000;
  TTempDir dir;
  TDovecotServer server;
  server.AddUser("office", "secret");
  for (int i = 0; i < messages; ++i) server.Deliver("office", Message("office", i));
  for (int u = 1; u <= kUsers; ++u) {
    const std::string login = "clerk" + std::to_string(u);
    server.AddUser(login, "secret");
    for (int i = 0; i < kPerUser; ++i) server.Deliver(login, Message(login, i));
  }
  TPostgresCluster cluster;

  std::vector<double> pg, sqlite, floor3, floor2, eight, alone;
  for (int round = 0; round < rounds; ++round) {
    {
      auto db = Fresh(cluster.FreshSchemaUri(), 1, server, "office");
      pg.push_back(Seconds([&] { Check(*db, 1); }));
    }
    floor2.push_back(CommitFloor(cluster.FreshSchemaUri(), messages, true));
    floor3.push_back(CommitFloor(cluster.FreshSchemaUri(), messages, false));
    {
      auto db = Fresh(dir.File("round" + std::to_string(round) + ".db"), 1, server, "office");
      sqlite.push_back(Seconds([&] { Check(*db, 1); }));
    }
    eight.push_back(ConcurrentChecks(cluster, server, kUsers));
    alone.push_back(ConcurrentChecks(cluster, server, 1));
  }
  const double tPg = Median(pg), tSqlite = Median(sqlite), tFloor2 = Median(floor2),
               tFloor3 = Median(floor3), tEight = Median(eight), tAlone = Median(alone);
  std::printf("PostgreSQL host, %d new headers, median of %d rounds\n", messages, rounds);
  std::printf("  check into PostgreSQL                 %8.3f s  %8.0f rows/s\n", tPg,
              messages / tPg);
  std::printf("  commit floor, BEGIN with the insert   %8.3f s  ratio %.2f  (target <= 1.2)\n",
              tFloor2, tPg / tFloor2);
  std::printf("  commit floor, BEGIN/INSERT/COMMIT     %8.3f s  ratio %.2f\n", tFloor3,
              tPg / tFloor3);
  std::printf("  check into SQLite                     %8.3f s  ratio %.2f\n", tSqlite,
              tPg / tSqlite);
  std::printf("  %d checks of %d at once               %8.3f s  %8.0f rows/s\n", kUsers, kPerUser,
              tEight, kUsers * kPerUser / tEight);
  std::printf("  one check of %d alone                 %8.3f s  %8.0f rows/s\n", kPerUser, tAlone,
              kPerUser / tAlone);
  std::printf("  rows/s of %d at once over one alone   ratio %.2f\n", kUsers,
              (kUsers * kPerUser / tEight) / (kPerUser / tAlone));
  return 0;
}

}  // namespace
}  // namespace kelvor::bench

int main(int argc, char** argv) {
  try {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    return kelvor::bench::Run(messages, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_postgres: %s\n", e.what());
    return 1;
  }
}
