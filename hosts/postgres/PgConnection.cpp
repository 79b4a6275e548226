/*
 * Opens a PostgreSQL connection with bounded waits, sets the session's formats and words its
 * errors for the user. Connect comes first and hands the connection to its caller; SetUpSession
 * then works on it and leaves it open even when it throws. ResultMessage turns a failed result
 * into one line, falling back on the connection's own text.
 */
#include "PgConnection.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "HostText.h"

namespace kelvor::pghost {

namespace {

// The session options the URI gives, else those of PGOPTIONS: the manager
// sends options of its own, which would hide both.
std::string GivenOptions(const std::string& uri) {
  std::string given;
  char* error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &error)) {
    // The array ends with a null keyword, and val is null for an option that was not given. The
    // value is copied, since the array is freed next.
    for (const PQconninfoOption* option = parsed; option->keyword; ++option)
      if (std::strcmp(option->keyword, "options") == 0 && option->val) given = option->val;
    PQconninfoFree(parsed);
  } else if (error) {
    PQfreemem(error);  // the connection itself then says what is wrong
  }
  // Empty options in the URI count as none, so the environment applies then too.
  if (given.empty())
    if (const char* env = std::getenv("PGOPTIONS")) given = env;
  return given;
}

}  // namespace

PGconn* Connect(const std::string& uri) {
  // Later "-c" settings win over earlier ones, and keywords after dbname
  // over the URI's: the bounds come first, the URI's own options after them.
  std::string options = "-c lock_timeout=" + std::to_string(kLockTimeoutMs) +
                        " -c statement_timeout=" + std::to_string(kStatementTimeoutMs);
  // A lock_timeout in the given options thus comes after the default one, and the server takes the
  // last.
  if (const std::string given = GivenOptions(uri); !given.empty()) options += " " + given;
  // Named strings, because the arrays below keep only pointers into them until the connect call.
  const std::string userTimeout = std::to_string(kTcpUserTimeoutMs),
                    idle = std::to_string(kKeepalivesIdleS),
                    interval = std::to_string(kKeepalivesIntervalS),
                    count = std::to_string(kKeepalivesCount);
  // Keys and values pair up by position and both end in null. What stands before dbname is a
  // default the URI may override; options and client_encoding after it override the URI.
  const char* keys[] = {"connect_timeout",  "keepalives",
                        "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout",
                        "dbname",           "options",
                        "client_encoding",  nullptr};
  const char* values[] = {"10",          "1",
                          idle.c_str(),  interval.c_str(),
                          count.c_str(), userTimeout.c_str(),
                          uri.c_str(),   options.c_str(),
                          "UTF8",        nullptr};
  // The 1 makes libpq expand dbname as a whole connection string.
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) throw std::runtime_error("cannot connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish, which is due even after
    // a failed attempt.
    std::string message = "cannot connect to the database: " + FirstLine(PQerrorMessage(conn));
    PQfinish(conn);
    throw std::runtime_error(message);
  }
  return conn;
}

void SetUpSession(PGconn* conn) {
  // Sent as one query string: the first failing SET stops the rest and its error is the result
  // returned, so one status check covers all three.
  PGresult* result = PQexec(conn,
                            "SET DateStyle = 'ISO, YMD'; SET bytea_output = 'hex'; "
                            "SET standard_conforming_strings = on");
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // Must be read before PQclear frees the result.
  const std::string message = ok ? "" : ResultMessage(result, conn);
  PQclear(result);
  if (!ok) throw std::runtime_error("cannot set up the database connection: " + message);
}

std::string FirstLine(const char* text) {
  std::string line = text ? text : "";
  // Text of white space alone finds no position, and the erase then empties the line.
  line.erase(0, line.find_first_not_of(" \t\r\n"));
  const size_t eol = line.find_first_of("\r\n");
  if (eol != std::string::npos) line.erase(eol);
  return hostdb::FromDbText(line.c_str());
}

std::string ResultMessage(const PGresult* result, PGconn* conn) {
  std::string words, state;
  if (result) {
    // The primary message comes without the severity prefix, so it is preferred to the full text.
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
      words = hostdb::FromDbText(primary);
    else
      words = FirstLine(PQresultErrorMessage(result));
    if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = code;
  }
  // Also covers a null result, where only the connection can say what happened.
  if (words.empty()) words = FirstLine(PQerrorMessage(conn));
  if (words.empty()) words = "the database did not answer";
  if (state == "55P03") return "gave up waiting for a lock that another session holds: " + words;
  // 57014 stands for any cancelled statement, a user's cancel included, so the wording must show
  // that it was the timeout.
  if (state == "57014" && words.find("statement timeout") != std::string::npos)
    return "gave up waiting for the server to finish the statement: " + words;
  if (PQstatus(conn) != CONNECTION_OK && words.find("timed out") != std::string::npos)
    return "gave up waiting for the server, which stopped answering: " + words;
  return words;
}

}  // namespace kelvor::pghost
