// Many checks of one account at once on PostgreSQL (a scheduled run and
// every workstation of an office at nine o'clock) against one check alone:
// the time, and the header downloads Dovecot served, from its logout lines.
// With the account's check lock the checks that find it held skip it.
//
//   bench_lock [CHECKS] [MESSAGES] [ROUNDS]     defaults 50, 500 and 3
//
// Runs as root (a private Dovecot and a private PostgreSQL cluster, both on
// loopback). The rounds of the two figures are interleaved.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DovecotServer.h"
#include "KelMailClient.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
#include "UserMessages.h"

namespace kelvor::bench {
namespace {

using test::TDovecotServer;
using test::TPostgresCluster;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The TOP commands of the sessions that ended in the log text.
long HeaderDownloads(const std::string& log) {
  static const std::regex top("top=([0-9]+)/");
  long total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), top); it != std::sregex_iterator();
       ++it)
    total += std::stol((*it)[1]);
  return total;
}

struct TFigure {
  double seconds = 0;
  long downloads = 0;
  long stored = 0;
};

// `checks` processes check the one account at once, each on a connection
// of its own, into a fresh schema.
TFigure Checks(TPostgresCluster& cluster, TDovecotServer& server, int checks) {
  const std::string uri = cluster.FreshSchemaUri();
  {
    TPostgresDatabase db(uri);
    db.Init();
    db.AddAccount({1, "office@firma.bg", server.Address(), "office", "secret", 0});
  }
  const size_t logBefore = server.LogText().size();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int c = 0; c < checks; ++c) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        TPostgresDatabase db(uri);
        TStdErrMessages messages;
        TMailClient client(&db, 1, messages);
        client.CheckNewMails();
        ::_exit(0);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "check %d: %s\n", c, e.what());
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a check failed");
  }
  TFigure figure;
  figure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Dovecot writes a session's logout line as it ends it.
  ::usleep(300 * 1000);
  figure.downloads = HeaderDownloads(server.LogText().substr(logBefore));
  TPostgresDatabase db(uri);
  figure.stored = db.OpenQuery("n", "select count(*) from EMAILS", 1, 0).Fields(0).AsInteger();
  return figure;
}

int Run(int checks, int messages, int rounds) {
  TDovecotServer server;
  server.AddUser("office", "secret");
  for (int i = 0; i < messages; ++i)
    server.Deliver("office", "Message-ID: <" + std::to_string(i) +
                                 "@office.bg>\r\nFrom: a@firma.bg\r\nSubject: mail " +
                                 std::to_string(i) + "\r\n\r\nbody\r\n");
  TPostgresCluster cluster;
  Checks(cluster, server, 1);  // Dovecot indexes the mailbox: not counted
  std::vector<double> many, one;
  TFigure lastMany, lastOne;
  for (int round = 0; round < rounds; ++round) {
    lastMany = Checks(cluster, server, checks);
    lastOne = Checks(cluster, server, 1);
    many.push_back(lastMany.seconds);
    one.push_back(lastOne.seconds);
  }
  const double tMany = Median(many), tOne = Median(one);
  std::printf("%d checks of one account at once on PostgreSQL, %d mails, median of %d rounds\n",
              checks, messages, rounds);
  std::printf("  %d checks at once          %8.3f s  %ld header downloads, %ld rows\n", checks,
              tMany, lastMany.downloads, lastMany.stored);
  std::printf("  one check alone            %8.3f s  %ld header downloads, %ld rows\n", tOne,
              lastOne.downloads, lastOne.stored);
  std::printf("  time ratio                 %8.2fx  (target <= 1.5x)\n", tMany / tOne);
  std::printf("  downloads ratio            %8.2fx  (target 1x: %d)\n",
              static_cast<double>(lastMany.downloads) / std::max(1L, lastOne.downloads), messages);
  return 0;
}

}  // namespace
}  // namespace kelvor::bench

int main(int argc, char** argv) {
  try {
    const int checks = argc > 1 ? std::atoi(argv[1]) : 50;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 500;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    return kelvor::bench::Run(checks, messages, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_lock: %s\n", e.what());
    return 1;
  }
}
