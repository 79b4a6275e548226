/*
 * Builds and removes a throwaway PostgreSQL server by running its command-line tools through the
 * shell, then uses libpq to create the database and schemas that callers connect to. The
 * constructor depends on its order: check the tools, make the directory, run initdb, start the
 * server, create the database. The tools go through Run, which changes to the postgres account
 * when the process is root, so the directory has to belong to that account before initdb. The
 * destructor stops the server before it removes the files under it.
 */
#include "PostgresCluster.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelvor::test {

namespace {

namespace fs = std::filesystem;

// Binds to port 0 so that the kernel picks an unused port, then reads the number back. The port is
// free only at that moment, as the socket is closed before the server can bind.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Quotes text for the shell. A single quote inside closes the string, adds an escaped quote and
// opens it again. Calls can nest, as when Run quotes a command that already holds quoted paths.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void Exec(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // Copied before PQclear, which frees the text that libpq points to.
  std::string message = ok ? "" : PQresultErrorMessage(result);
  PQclear(result);
  if (!ok) throw std::runtime_error(sql + ": " + message);
}

}  // namespace

std::string TPostgresCluster::BinDir() {
  if (const char* env = std::getenv("KELVOR_PG_BIN"); env && *env) return env;
  std::string best;
  int bestVersion = -1;
  // With an error code, a missing directory gives an empty range instead of an exception, and best
  // stays empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!fs::exists(entry.path() / "bin" / "initdb")) continue;
    // Compared as numbers, since as text 9 would rank above 16.
    if (std::stoi(name) > bestVersion) {
      bestVersion = std::stoi(name);
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

bool TPostgresCluster::Available(std::string* reason) {
  const std::string bin = BinDir();
  if (bin.empty() || !fs::exists(fs::path(bin) / "pg_ctl")) {
    if (reason)
      *reason = "no PostgreSQL server binaries (initdb, pg_ctl; Debian package postgresql)";
    return false;
  }
  if (::geteuid() == 0 && !::getpwnam("postgres")) {
    if (reason) *reason = "running as root without a postgres account to run initdb as";
    return false;
  }
  return true;
}

TPostgresCluster::TPostgresCluster(const std::string& serverOptions) : bin_(BinDir()) {
  std::string reason;
  if (!Available(&reason)) throw std::runtime_error(reason);
  char pattern[] = "/tmp/kelvor-pg-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary directory");
  dir_ = pattern;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot give " + dir_.string() + " to postgres");
  }
  ::chmod(dir_.c_str(), 0700);
  const std::string data = (dir_ / "data").string();
  Run(Quote(bin_ + "/initdb") + " -D " + Quote(data) +
      " -U kelvor -A trust -E UTF8 --locale=C.UTF-8 -N > " + Quote((dir_ / "initdb.log").string()) +
      " 2>&1");
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    // Set anew on each attempt, so after the loop port_ is the port of the start that succeeded.
    port_ = FreePort();
    const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                                " -c unix_socket_directories=" + dir_.string() + " " +
                                serverOptions;
    try {
      // pg_ctl takes the server's options as one argument to -o, hence the quotes around the whole
      // string. With -w it returns only once the server is ready, or fails after 30 seconds.
      Run(Quote(bin_ + "/pg_ctl") + " -D " + Quote(data) + " -l " +
          Quote((dir_ / "server.log").string()) + " -w -t 30 -o " + Quote(options) +
          " start > /dev/null 2>&1");
      started_ = true;
    } catch (const std::runtime_error&) {
      // The port was taken meanwhile: try another.
    }
  }
  if (!started_) throw std::runtime_error("the PostgreSQL cluster did not start: " + LogTail());
  // The database that Uri names does not exist yet, so this connection goes to postgres, which
  // initdb creates.
  PGconn* conn =
      PQconnectdb(("postgresql://kelvor@127.0.0.1:" + std::to_string(port_) + "/postgres").c_str());
  try {
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
    Exec(conn, "create database kelvor");
  } catch (...) {
    PQfinish(conn);
    throw;
  }
  PQfinish(conn);
}

TPostgresCluster::~TPostgresCluster() {
  if (started_) {
    // An exception must not leave the destructor, and the directory is removed even if the stop
    // failed.
    try {
      Run(Quote(bin_ + "/pg_ctl") + " -D " + Quote((dir_ / "data").string()) +
          " -m fast -w stop > /dev/null 2>&1");
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

TPostgresCluster& TPostgresCluster::Shared() {
  static TPostgresCluster cluster("-c fsync=off -c synchronous_commit=off -c full_page_writes=off");
  return cluster;
}

std::string TPostgresCluster::Uri() const {
  return "postgresql://kelvor@127.0.0.1:" + std::to_string(port_) + "/kelvor";
}

std::string TPostgresCluster::FreshSchemaUri() {
  // The process id keeps processes apart and the counter keeps calls apart: the first schema of
  // process 4711 is t4711_1, which needs no SQL quoting.
  const std::string schema = "t" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_);
  PGconn* conn = PQconnectdb(Uri().c_str());
  try {
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
    Exec(conn, "create schema " + schema);
  } catch (...) {
    PQfinish(conn);
    throw;
  }
  PQfinish(conn);
  // Decoded, the option reads "-c search_path=t4711_1", so each session opened with this URI
  // starts in that schema.
  return Uri() + "?options=-c%20search_path%3D" + schema;
}

void TPostgresCluster::Run(const std::string& command) const {
  // The command is one quoted word for an inner sh, so its redirections are opened by postgres and
  // not by root.
  const std::string line =
      ::geteuid() == 0 ? "runuser -u postgres -- sh -c " + Quote(command) : command;
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string TPostgresCluster::LogTail() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

}  // namespace kelvor::test
