#pragma once

#include <string>

#include "kelvor/KelvorMailClient.h"

namespace kelvor {

// How one account's check (or connection test) ended; a host gets the
// outcomes as the mailCheck* numbers.
enum class TCheckOutcome {
  Ok = mailCheckOk,
  Disabled = mailCheckDisabled,
  NoHost = mailCheckNoHost,
  Unreachable = mailCheckUnreachable,
  Tls = mailCheckTls,
  LoginRefused = mailCheckLoginRefused,
  ServerError = mailCheckServerError,
  DatabaseError = mailCheckDatabaseError,
};

// What failed in a connection, from the error text of TPop3Client::Connect:
// no connection at all, the TLS handshake or its checks, a login the server
// refused (USER, PASS or AUTH answered with -ERR), or anything else the
// server did.
TCheckOutcome ClassifyConnectError(const std::string& error);

// "ok", "disabled", "no host", "unreachable", "TLS", "login refused",
// "server error", "database error".
const char* OutcomeName(TCheckOutcome outcome);

}  // namespace kelvor
