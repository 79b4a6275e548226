#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kelvor::test {

// A private PostgreSQL cluster on an ephemeral loopback port, for tests and
// benchmarks: initdb into a temporary directory (as user "postgres" when run
// as root, since initdb refuses root), pg_ctl start, and pg_ctl stop with
// the directory removed when the object goes. The system's own cluster is
// never touched.
class TPostgresCluster {
 public:
  // The directory of initdb and pg_ctl: KELVOR_PG_BIN, else the newest
  // /usr/lib/postgresql/N/bin; "" when there is none.
  static std::string BinDir();
  // Whether a cluster can be started here; otherwise why not, in reason.
  static bool Available(std::string* reason = nullptr);

  // Starts the cluster and waits until it accepts connections. Options go
  // to the server as they stand ("-c fsync=off", for tests that need no
  // durability). Throws std::runtime_error with the server's log when it
  // cannot.
  explicit TPostgresCluster(const std::string& serverOptions = "");
  ~TPostgresCluster();
  TPostgresCluster(const TPostgresCluster&) = delete;
  TPostgresCluster& operator=(const TPostgresCluster&) = delete;

  // The cluster one test process shares, started at first use and stopped
  // at exit; durability off, since tests only need the semantics.
  static TPostgresCluster& Shared();

  int Port() const { return port_; }
  // The URI of the cluster's database "kelvor" as user "kelvor".
  std::string Uri() const;
  // The URI of a schema of its own, created empty now: its tables and
  // procedure are seen by that URI alone.
  std::string FreshSchemaUri();

 private:
  void Run(const std::string& command) const;
  std::string LogTail() const;

  std::filesystem::path dir_;
  std::string bin_;
  int port_ = 0;
  int schemas_ = 0;
  bool started_ = false;
};

}  // namespace kelvor::test
