/*
 * Sorts the text of a failed connection into an outcome by matching fixed phrases, and gives
 * outcomes their display names; no state is kept, so a reworded connection error can change its
 * outcome.
 */
#include "CheckOutcome.h"

namespace kelvor {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

TCheckOutcome ClassifyConnectError(const std::string& error) {
  // Tested first and at any position: a text that starts with "cannot connect" but holds "TLS with
  // " still counts as Tls.
  if (error.find("TLS with ") != std::string::npos || StartsWith(error, "STLS"))
    return TCheckOutcome::Tls;
  // "PASS ****: -ERR ...": a refusal; "PASS ****: the server closed the
  // connection" is the server failing, not a verdict on the login.
  for (const char* label : {"USER ", "PASS ", "AUTH "}) {
    if (!StartsWith(error, label)) continue;
    // In "PASS ****: -ERR no" the first ": " is at 9, so the reply is compared from 11.
    size_t colon = error.find(": ");
    if (colon != std::string::npos && error.compare(colon + 2, 4, "-ERR") == 0)
      return TCheckOutcome::LoginRefused;
  }
  for (const char* unusable : {"no host given", "bad host", "bad port", "bad pin"})
    if (StartsWith(error, unusable)) return TCheckOutcome::NoHost;
  for (const char* unreachable : {"cannot connect", "cannot resolve", "greeting: no reply"})
    if (StartsWith(error, unreachable)) return TCheckOutcome::Unreachable;
  return TCheckOutcome::ServerError;
}

const char* OutcomeName(TCheckOutcome outcome) {
  switch (outcome) {
    case TCheckOutcome::Ok:
      return "ok";
    case TCheckOutcome::Disabled:
      return "disabled";
    case TCheckOutcome::NoHost:
      return "no host";
    case TCheckOutcome::Unreachable:
      return "unreachable";
    case TCheckOutcome::Tls:
      return "TLS";
    case TCheckOutcome::LoginRefused:
      return "login refused";
    case TCheckOutcome::ServerError:
      return "server error";
    case TCheckOutcome::DatabaseError:
      return "database error";
  }
  // Reached only by a value that matches no enumerator.
  return "server error";
}

}  // namespace kelvor
