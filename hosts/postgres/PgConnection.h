#pragma once

#include <libpq-fe.h>

#include <string>

namespace kelvor::pghost {

// How long the manager waits, where the connection URI (or PGOPTIONS) does
// not say otherwise. A lock another session holds (an administrator's open
// transaction, a long report) is waited for as long as the SQLite host waits
// for a busy file; a statement may run a while longer; a server that stops
// answering, or a network that is gone, is given up within seconds, not
// after the operating system's two hours.
constexpr int kLockTimeoutMs = 5000;
constexpr int kStatementTimeoutMs = 30000;
constexpr int kTcpUserTimeoutMs = 10000;
constexpr int kKeepalivesIdleS = 5, kKeepalivesIntervalS = 2, kKeepalivesCount = 3;

// Connects with a libpq connection URI, the bounds above set unless the URI
// sets them itself; the encoding is always UTF8, since the conversions
// depend on it. Throws std::runtime_error with one line when it cannot.
PGconn* Connect(const std::string& uri);
// What the conversions and the placeholder scanner rely on, whatever the
// server's defaults are; after a reconnection too. Throws
// std::runtime_error with the server's words when the server refuses it: a
// statement must not run with the server's own date or bytea format.
void SetUpSession(PGconn* conn);

// The first line of a libpq text, as Windows-1251.
std::string FirstLine(const char* text);
// The server's own words for a failed result (or libpq's, without one);
// where a bound ended a wait, first what was waited for.
std::string ResultMessage(const PGresult* result, PGconn* conn);

}  // namespace kelvor::pghost
