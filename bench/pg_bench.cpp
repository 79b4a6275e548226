// The PostgreSQL host against its floors, in one run: a check of 10,000 new
// headers into PostgreSQL against the same rows as one-row transactions
// through libpq alone, and against the same check into SQLite; and the rows
// per second of eight users checking at once against one check alone.
//
//   bench_postgres [MESSAGES] [ROUNDS]     defaults 10000 and 3
//   bench_postgres rtt [RTT_MS] [MESSAGES] [ROUNDS]   defaults 1, 10000, 3
//
// rtt: the database behind the bench's delay line (TDelayLine), the mail
// server on loopback: the check against the pipelined floor (one
// transaction per mail, 64 on their way, through libpq alone) and against
// the same rows stored through the manager's THostPipeline; the delay
// line's own added delay is measured and printed.
//
// Runs as root (a private Dovecot and a private PostgreSQL cluster, both on
// loopback, both gone at the end). The cluster runs with the server's
// defaults (fsync and synchronous_commit on), as an office server would.
// Each figure is the median of its rounds; the rounds of the figures that are
// compared are interleaved.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DovecotServer.h"
#include "KelMailClient.h"
#include "OpenHostManager.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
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
  std::unique_ptr<hostdb::THostManager> db = hostdb::OpenHostManager(location);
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

// The rows of a check as the floor writes them: the manager's schema, a
// prepared insert, the header as binary bytea.
struct TFloorRows {
  static constexpr const char* kInsert =
      "insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_DOCINSERTED, "
      "EML_DELETED, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE) values ($1, $2, $3, "
      "$4, 0, 0, $5, $6, $7, $8, $9)";
  std::string header = Message("floor", 0).substr(0, 1500);
  std::string uidl, messId;
  const char* values[9] = {};
  int lengths[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  int formats[9] = {0, 0, 1, 0, 0, 0, 0, 0, 0};

  void Row(int i) {
    uidl = "u" + std::to_string(i);
    messId = "<" + uidl + "@example.net>";
    const char* row[] = {uidl.c_str(),
                         messId.c_str(),
                         header.data(),
                         "1",
                         "\xD0\x94\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80",
                         "ivan@example.net",
                         "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
                         "floor@firma.bg, office@firma.bg",
                         "2026-12-22 10:00:00"};
    std::copy(std::begin(row), std::end(row), values);
    lengths[2] = static_cast<int>(header.size());
  }
};

void Expect(PGresult* result, ExecStatusType status) {
  const bool ok = result && PQresultStatus(result) == status;
  const std::string message = result ? PQresultErrorMessage(result) : "no result";
  PQclear(result);
  if (!ok) throw std::runtime_error("pipelined floor: " + message);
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
  PQclear(PQprepare(conn, "ins", TFloorRows::kInsert, 0, nullptr));
  TFloorRows data;
  const double seconds = Seconds([&] {
    for (int i = 0; i < rows; ++i) {
      data.Row(i);
      if (pipelined) {
        PQenterPipelineMode(conn);
        PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        PQsendQueryPrepared(conn, "ins", 9, data.values, data.lengths, data.formats, 0);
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
        PGresult* result =
            PQexecPrepared(conn, "ins", 9, data.values, data.lengths, data.formats, 0);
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

// The pipelined floor: each row a transaction of its own (the insert and a
// sync point, where the server commits it), 64 of them on their way.
double PipelinedFloor(const std::string& uri, int rows) {
  constexpr int kInFlight = 64;
  PGconn* conn = PQconnectdb((uri + "&client_encoding=UTF8").c_str());
  if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  Expect(PQprepare(conn, "ins", TFloorRows::kInsert, 0, nullptr), PGRES_COMMAND_OK);
  TFloorRows data;
  const double seconds = Seconds([&] {
    PQenterPipelineMode(conn);
    int inFlight = 0;
    auto collect = [&] {
      Expect(PQgetResult(conn), PGRES_COMMAND_OK);
      PQgetResult(conn);  // the end of the insert's results
      Expect(PQgetResult(conn), PGRES_PIPELINE_SYNC);
      --inFlight;
    };
    for (int i = 0; i < rows; ++i) {
      if (inFlight == kInFlight) collect();
      data.Row(i);
      PQsendQueryPrepared(conn, "ins", 9, data.values, data.lengths, data.formats, 0);
      PQpipelineSync(conn);
      ++inFlight;
    }
    while (inFlight > 0) collect();
    PQexitPipelineMode(conn);
  });
  PQfinish(conn);
  return seconds;
}

// The same rows through the manager's THostPipeline, as the library would
// queue them: what the manager adds to the floor.
double ManagerPipeline(const std::string& uri, int rows) {
  TPostgresDatabase db(uri);
  const std::string sql =
      " Insert into EMAILS (EML_UIDL,EML_MESSID,EML_HEADER,EML_ACCOUNTID,EML_DOCINSERTED,"
      "EML_DELETED,EML_SUBJECT,   EML_FROMMAIL,EML_FROMNAME,EML_TO,EML_DATE) values  (:pUIDL, "
      ":pMESSID, :pHEADER, :pACCOUNTID,0,0,:pSUBJECT, :pFROMMAIL, :pFROMNAME, :pTO, :pEMLDATE) ";
  const std::string header = Message("floor", 0).substr(0, 1500);
  return Seconds([&] {
    int inFlight = 0;
    auto collect = [&] {
      if (db.CollectTransaction() != THostPipeline::TOutcome::Committed)
        throw std::runtime_error("manager pipeline: " + db.LastError);
      --inFlight;
    };
    for (int i = 0; i < rows; ++i) {
      if (inFlight == db.PipelineDepth()) collect();
      auto params = db.SQLParams(sql);
      const std::string uidl = "u" + std::to_string(i);
      params->ParamByName("pUIDL").SetString(uidl);
      params->ParamByName("pMESSID").SetString("<" + uidl + "@example.net>");
      params->ParamByName("pHEADER").SetBlobText(header);
      params->ParamByName("pACCOUNTID").SetInteger(1);
      params->ParamByName("pEMLDATE").SetDateTime(46378.4166);
      params->ParamByName("pSUBJECT").SetString("\xC4\xEE\xE3\xEE\xE2\xEE\xF0");
      params->ParamByName("pFROMMAIL").SetString("ivan@example.net");
      params->ParamByName("pFROMNAME").SetString("\xC8\xE2\xE0\xED");
      params->ParamByName("pTO").SetString("floor@firma.bg, office@firma.bg");
      if (!db.QueueTransaction("wqInsMail", sql, *params))
        throw std::runtime_error("manager pipeline: " + db.LastError);
      ++inFlight;
    }
    while (inFlight > 0) collect();
  });
}

// The bench's delay line in front of a loopback port, until it goes: every
// byte, in each direction, passed on RTT/2 after it arrived, in order, and
// the upstream connection made one RTT after the client's, as over a wire.
// (delayproxy.py, which the mail server's figures use, sleeps in whole
// milliseconds: at 1 ms it would add more than it is asked to.)
class TDelayLine {
 public:
  TDelayLine(int targetPort, double rttMs)
      : target_(targetPort), half_(std::chrono::microseconds(static_cast<int>(rttMs * 500))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("the delay line cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TDelayLine() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& pump : pumps_) pump.join();
    for (int fd : sockets_) ::close(fd);
  }
  TDelayLine(const TDelayLine&) = delete;
  TDelayLine& operator=(const TDelayLine&) = delete;

  int Port() const { return port_; }

 private:
  using TClock = std::chrono::steady_clock;

  void Accept() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::this_thread::sleep_for(2 * half_);
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      for (int fd : {client, server}) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      sockets_.insert(sockets_.end(), {client, server});
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
      pumps_.emplace_back([this, client, server] { Pump(server, client); });
    }
  }

  // Reads what comes, and writes each piece once it is due; the wait for
  // the next due piece is a ppoll with a nanosecond bound.
  void Pump(int from, int to) {
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // the default 50 us, twice a round trip, would show
    std::deque<std::pair<TClock::time_point, std::string>> queue;
    bool ended = false;
    char buffer[256 * 1024];
    for (;;) {
      timespec wait{0, 0}, *bound = nullptr;
      if (!queue.empty()) {
        const auto left = std::max(queue.front().first - TClock::now(), TClock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        bound = &wait;
      } else if (ended) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      pollfd poll{from, static_cast<short>(ended ? 0 : POLLIN), 0};
      if (::ppoll(&poll, 1, bound, nullptr) > 0 && !ended) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got > 0)
          queue.emplace_back(TClock::now() + half_, std::string(buffer, static_cast<size_t>(got)));
        else
          ended = true;
      }
      while (!queue.empty() && queue.front().first <= TClock::now()) {
        const std::string& data = queue.front().second;
        for (size_t sent = 0; sent < data.size();) {
          const ssize_t put = ::send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (put <= 0) return;
          sent += static_cast<size_t>(put);
        }
        queue.pop_front();
      }
    }
  }

  int target_;
  TClock::duration half_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> sockets_;  // the acceptor's until the destructor
  std::vector<std::thread> pumps_;
};

std::string ThroughPort(const std::string& uri, int from, int to) {
  const std::string was = ":" + std::to_string(from) + "/", now = ":" + std::to_string(to) + "/";
  std::string moved = uri;
  moved.replace(moved.find(was), was.size(), now);
  return moved;
}

// The median time of a round trip of a statement that does nothing.
double RoundTrip(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  std::vector<double> times;
  for (int i = 0; i < 200; ++i)
    times.push_back(Seconds([&] { PQclear(PQexec(conn, "select 1")); }));
  PQfinish(conn);
  return Median(times);
}

int RunRtt(double rttMs, int messages, int rounds) {
  TDovecotServer server;
  server.AddUser("office", "secret");
  for (int i = 0; i < messages; ++i) server.Deliver("office", Message("office", i));
  TPostgresCluster cluster;
  TDelayLine line(cluster.Port(), rttMs);
  auto far = [&](const std::string& uri) { return ThroughPort(uri, cluster.Port(), line.Port()); };

  const double direct = RoundTrip(cluster.Uri()), delayed = RoundTrip(far(cluster.Uri()));
  std::vector<double> check, floor, manager;
  for (int round = 0; round < rounds; ++round) {
    {
      auto db = Fresh(far(cluster.FreshSchemaUri()), 1, server, "office");
      check.push_back(Seconds([&] { Check(*db, 1); }));
    }
    {
      const std::string uri = cluster.FreshSchemaUri();
      TPostgresDatabase(uri).Init();
      floor.push_back(PipelinedFloor(far(uri), messages));
    }
    {
      const std::string uri = cluster.FreshSchemaUri();
      TPostgresDatabase(uri).Init();
      manager.push_back(ManagerPipeline(far(uri), messages));
    }
  }
  const double tCheck = Median(check), tFloor = Median(floor), tManager = Median(manager);
  std::printf("PostgreSQL at %.1f ms RTT, %d new headers, median of %d rounds\n", rttMs, messages,
              rounds);
  std::printf("  round trip direct %.3f ms, through the delay line %.3f ms: it adds %.3f ms\n",
              direct * 1e3, delayed * 1e3, (delayed - direct) * 1e3 - rttMs);
  std::printf("  check into PostgreSQL                  %8.3f s  ratio %.2f  (target <= 1.3)\n",
              tCheck, tCheck / tFloor);
  std::printf("  pipelined floor, 64 in flight          %8.3f s\n", tFloor);
  std::printf("  the manager's pipeline, same rows      %8.3f s  ratio %.2f\n", tManager,
              tManager / tFloor);
  return 0;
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
    if (argc > 1 && std::string(argv[1]) == "rtt")
      return kelvor::bench::RunRtt(argc > 2 ? std::atof(argv[2]) : 1.0,
                                   argc > 3 ? std::atoi(argv[3]) : 10000,
                                   argc > 4 ? std::atoi(argv[4]) : 3);
    const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    return kelvor::bench::Run(messages, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_postgres: %s\n", e.what());
    return 1;
  }
}
