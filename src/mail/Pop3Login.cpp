// The login step: the table of mechanisms, the choice among them, and
// USER/PASS, the mechanism of every account that names none.

#include "Pop3Login.h"

#include <algorithm>
#include <array>

#include "Ascii.h"
#include "Pop3Session.h"

namespace kelvor {

namespace {

using pop3::IsOk;

// S: +OK ready / C: USER name / S: +OK / C: PASS secret / S: +OK
// The exchange of every account since the first: its bytes and its error
// texts do not change. The password is among the session's secrets from the
// start, so "PASS ****" is the only form of it any text shows.
class TUserPassLogin : public TLoginMechanism {
 public:
  // Sends USER and then PASS through one loop. A -ERR to USER throws on the first pass, so the
  // password goes out only after the server has accepted the name.
  void Run(TPop3Client::TSession& session, const TLoginRequest& request) override {
    // Each pair is the label for error texts and the command for the wire. They are the same for
    // USER and differ for PASS, where the label is masked.
    for (const auto& [label, command] :
         {std::pair{"USER " + request.login, "USER " + request.login},
          std::pair{std::string("PASS ****"), "PASS " + request.password}}) {
      std::string reply = session.Exchange(label, command);
      // Exchange itself throws on a line that is neither +OK nor -ERR, so what fails here is a
      // -ERR. The last argument of the hint is true when USER was refused, false for PASS.
      if (!IsOk(reply))
        throw TPop3Error(session.ErrorText(label, reply) +
                         PlainLoginHint(request.address, reply, label.front() == 'U'));
    }
  }
};

std::unique_ptr<TLoginMechanism> MakeUserPassLogin() {
  return std::make_unique<TUserPassLogin>();
}

// The "user" row must stay first with the lowest rank, since Choose starts from it and moves only
// to a higher one. The SASL names must be in upper case to match what OfferOf collects.
constexpr std::array<TMechanismEntry, 7> kMechanisms = {{
    {"user", "", 0, false, MakeUserPassLogin},
    {"login", "LOGIN", 1, false, MakeLoginLogin},
    {"plain", "PLAIN", 2, false, MakePlainLogin},
    {"apop", "", 3, false, MakeApopLogin},
    {"cram-md5", "CRAM-MD5", 4, false, MakeCramMd5Login},
    {"xoauth2", "XOAUTH2", 5, true, MakeXOAuth2Login},
    {"oauthbearer", "OAUTHBEARER", 6, true, MakeOAuthBearerLogin},
}};

// Reads only what the session already holds, so CAPA must have been asked before. "SASL PLAIN
// LOGIN" gives {"PLAIN", "LOGIN"}, and several SASL lines add up.
TServerOffer OfferOf(const TPop3Client::TSession& session) {
  TServerOffer offer;
  for (const std::string& line : session.capabilities) {
    if (AsciiUpper(line.substr(0, line.find(' '))) != "SASL") continue;
    size_t at = line.find(' ');
    while (at != std::string::npos) {
      size_t from = line.find_first_not_of(' ', at);
      // Only spaces are left at the end of the line, so there is no further name.
      if (from == std::string::npos) break;
      at = line.find(' ', from);
      offer.sasl.push_back(AsciiUpper(line.substr(from, at == std::string::npos ? at : at - from)));
    }
  }
  // RFC 1939: the timestamp is "<" ... "@" ... ">" somewhere in the greeting.
  size_t open = session.greeting.find('<');
  size_t close = open == std::string::npos ? open : session.greeting.find('>', open);
  // Without an "@" the search gives npos, which is never below close, so the timestamp stays
  // empty. In "+OK ready <1.2@h>" open is 10 and close 16, and the 7 characters "<1.2@h>" are
  // kept, brackets included, as the digest needs them.
  if (close != std::string::npos && session.greeting.find('@', open) < close)
    offer.apopTimestamp = session.greeting.substr(open, close - open + 1);
  return offer;
}

bool Offered(const TMechanismEntry& entry, const TServerOffer& offer) {
  // LogIn tests the result of Choose again, so the fallback to USER/PASS under "auto" depends on
  // this being true.
  if (entry.name == "user") return true;
  if (entry.name == "apop") return !offer.apopTimestamp.empty();
  return std::find(offer.sasl.begin(), offer.sasl.end(), entry.saslName) != offer.sasl.end();
}

std::string OfferText(const TServerOffer& offer) {
  std::string text;
  for (const std::string& name : offer.sasl) text += (text.empty() ? "" : " ") + name;
  if (!offer.apopTimestamp.empty()) text += (text.empty() ? "" : " ") + std::string("APOP");
  return text.empty() ? "USER/PASS only" : text;
}

// The offered mechanism that ranks highest; USER/PASS when the server
// offers none (RFC 1939: every server takes it unless it says otherwise).
const TMechanismEntry& Choose(const TServerOffer& offer, const TLoginRequest& request) {
  // With PLAIN, CRAM-MD5 and XOAUTH2 offered, the rank climbs from 0 to 2 to 4; XOAUTH2 (5) wins
  // only if the host gives tokens.
  const TMechanismEntry* best = &kMechanisms.front();
  for (const TMechanismEntry& entry : kMechanisms) {
    if (!entry.make || (entry.token && !request.hostGivesTokens)) continue;
    if (entry.rank > best->rank && Offered(entry, offer)) best = &entry;
  }
  return *best;
}

std::string CommandName(const TMechanismEntry& entry) {
  if (entry.name == "user") return "USER";
  if (entry.name == "apop") return "APOP";
  return "AUTH " + std::string(entry.saslName);
}

}  // namespace

// The name must match exactly, case included. The pointer leads into the static table, so the
// caller never frees it.
const TMechanismEntry* FindMechanism(std::string_view name) {
  for (const TMechanismEntry& entry : kMechanisms)
    if (entry.name == name) return &entry;
  return nullptr;
}

// "auto" counts as other than "user" here, even where it would end in USER/PASS. LogIn does not
// repeat this check, so it has to come first.
void RequireProtectedLogin(const THostAddress& address) {
  if (address.auth == "user" || address.security != TSecurity::Plain ||
      IsLoopbackLiteral(address.host))
    return;
  // An IPv6 host needs brackets in the suggested URL, or its colons would read as the start of a
  // port.
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  throw TPop3Error("login by " + address.auth + " to " + EndpointText(address.host, address.port) +
                   " over plain TCP refused: only USER/PASS may go without TLS (use pop3s://" +
                   host + "?auth=" + address.auth + " or pop3+stls://" + host +
                   "?auth=" + address.auth + "); nothing was sent");
}

void LogIn(TPop3Client::TSession& session, const TLoginRequest& request) {
  session.Enter(TPop3Client::TSession::TPhase::Login);
  // Plain "user" accounts leave before CAPA, so no extra command appears in their exchange.
  if (request.address.auth == "user") {
    MakeUserPassLogin()->Run(session, request);
    return;
  }
  // The flag is set even when CAPA is refused, so it is not asked twice; the capabilities are then
  // empty, leaving APOP by the greeting or USER/PASS. The local lines are dropped because the
  // session keeps its own copy.
  if (!session.capabilitiesAsked) {
    std::vector<std::string> lines;
    session.Capabilities(lines);
  }
  const TServerOffer offer = OfferOf(session);
  const TMechanismEntry* entry = request.address.auth == "auto"
                                     ? &Choose(offer, request)
                                     : FindMechanism(request.address.auth);
  // Only a named mechanism can be missing, as Choose always returns a row.
  if (!entry) throw TPop3Error("unknown login mechanism " + request.address.auth);
  const std::string command = CommandName(*entry);
  if (!entry->make)
    throw TPop3Error(command + ": the login mechanism " + std::string(entry->name) +
                     " is not built into this client; nothing was sent");
  if (!Offered(*entry, offer))
    throw TPop3Error(command + ": the server does not offer the login mechanism " +
                     std::string(entry->name) + " (it offers " + session.Quoted(OfferText(offer)) +
                     "); nothing was sent");
  entry->make()->Run(session, request);
}

}  // namespace kelvor
