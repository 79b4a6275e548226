// Account host texts: the legacy forms keep their meaning, the schemes add TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostAddress.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;

// Some 32-byte digest in base64, and its bytes.
const std::string kPin = "sha256//LXGmIRYCZHMPDCzj8pC9+0EC1URLP3tn2OuVNaFPfkk=";
// The length is given explicitly because a string built from the pointer alone would end at the
// first zero byte, should another digest contain one. It must stay the decoded form of kPin: the
// tests compare parsed pins with it.
const std::string kDigest(
    "\x2d\x71\xa6\x21\x16\x02\x64\x73\x0f\x0c\x2c\xe3\xf2\x90\xbd\xfb"
    "\x41\x02\xd5\x44\x4b\x3f\x7b\x67\xd8\xeb\x95\x35\xa1\x4f\x7e\x49",
    32);

// A host text that must be accepted, with the fields it must parse into. Only the number of pins
// is stored, since every pin in the table is kPin and is compared with kDigest.
struct TGoodCase {
  const char* name;
  std::string text;
  TSecurity security;
  // The bare host: no scheme, port or query, and no brackets round an IPv6 address.
  std::string host;
  // The port the client will use, given or not. Without one in the text it is 110 for Plain and
  // StartTls and 995 for Tls.
  uint16_t port;
  size_t pins;
};

class HostTextGood : public ::testing::TestWithParam<TGoodCase> {};

// Checks both entry points on the same text: ParseHostText for the fields, and HostTextError for
// having no complaint.
TEST_P(HostTextGood, Parses) {
  const TGoodCase& c = GetParam();
  THostAddress address = ParseHostText(c.text);
  EXPECT_EQ(address.security, c.security);
  EXPECT_EQ(address.host, c.host);
  EXPECT_EQ(address.port, c.port);
  // The loop below has nothing to say about an empty list, so this count is what catches a pin
  // that was dropped.
  ASSERT_EQ(address.pins.size(), c.pins);
  // A parsed pin is the raw 32-byte digest, with the sha256// prefix gone and the base64 decoded.
  for (const std::string& pin : address.pins) EXPECT_EQ(pin, kDigest);
  // HostTextError reports through its return value instead of throwing; an empty string means the
  // text is accepted.
  EXPECT_EQ(HostTextError(c.text), "");
}

// The colon is the delicate part. "mail.example.com:1110" splits into host and port, but "fe80::1"
// has several colons and is taken whole, keeping port 110. An IPv6 address needs brackets to carry
// a port: "[::1]:2110" gives host "::1" and port 2110. An empty text is accepted and gives an
// empty host, although a scheme with no host after it is refused. The scheme is read in any case,
// and TwoPins shows that a repeated pin is kept twice, not merged.
INSTANTIATE_TEST_SUITE_P(Forms, HostTextGood,
                         ::testing::Values(TGoodCase{.name = "Bare",
                                                     .text = "mail.example.com",
                                                     .security = TSecurity::Plain,
                                                     .host = "mail.example.com",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "BarePort",
                                                     .text = "mail.example.com:1110",
                                                     .security = TSecurity::Plain,
                                                     .host = "mail.example.com",
                                                     .port = 1110,
                                                     .pins = 0},
                                           TGoodCase{.name = "V6",
                                                     .text = "[::1]",
                                                     .security = TSecurity::Plain,
                                                     .host = "::1",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "V6Port",
                                                     .text = "[::1]:2110",
                                                     .security = TSecurity::Plain,
                                                     .host = "::1",
                                                     .port = 2110,
                                                     .pins = 0},
                                           TGoodCase{.name = "BareV6",
                                                     .text = "fe80::1",
                                                     .security = TSecurity::Plain,
                                                     .host = "fe80::1",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "Empty",
                                                     .text = "",
                                                     .security = TSecurity::Plain,
                                                     .host = "",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "PlainScheme",
                                                     .text = "pop3://mail.example.com",
                                                     .security = TSecurity::Plain,
                                                     .host = "mail.example.com",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "Tls",
                                                     .text = "pop3s://mail.example.com",
                                                     .security = TSecurity::Tls,
                                                     .host = "mail.example.com",
                                                     .port = 995,
                                                     .pins = 0},
                                           TGoodCase{.name = "TlsPort",
                                                     .text = "pop3s://127.0.0.1:1995",
                                                     .security = TSecurity::Tls,
                                                     .host = "127.0.0.1",
                                                     .port = 1995,
                                                     .pins = 0},
                                           TGoodCase{.name = "TlsV6",
                                                     .text = "pop3s://[::1]",
                                                     .security = TSecurity::Tls,
                                                     .host = "::1",
                                                     .port = 995,
                                                     .pins = 0},
                                           TGoodCase{.name = "UpperScheme",
                                                     .text = "POP3S://h",
                                                     .security = TSecurity::Tls,
                                                     .host = "h",
                                                     .port = 995,
                                                     .pins = 0},
                                           TGoodCase{.name = "Stls",
                                                     .text = "pop3+stls://h",
                                                     .security = TSecurity::StartTls,
                                                     .host = "h",
                                                     .port = 110,
                                                     .pins = 0},
                                           TGoodCase{.name = "StlsV6Port",
                                                     .text = "pop3+stls://[::1]:2110",
                                                     .security = TSecurity::StartTls,
                                                     .host = "::1",
                                                     .port = 2110,
                                                     .pins = 0},
                                           TGoodCase{.name = "Pin",
                                                     .text = "pop3s://h?pin=" + kPin,
                                                     .security = TSecurity::Tls,
                                                     .host = "h",
                                                     .port = 995,
                                                     .pins = 1},
                                           TGoodCase{.name = "TwoPins",
                                                     .text = "pop3+stls://h:1?pin=" + kPin +
                                                             "&pin=" + kPin,
                                                     .security = TSecurity::StartTls,
                                                     .host = "h",
                                                     .port = 1,
                                                     .pins = 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host text that must be refused, with a fragment of the message that tells this refusal from
// the others.
struct TBadCase {
  const char* name;
  std::string text;
  const char* reason;
};

class HostTextBad : public ::testing::TestWithParam<TBadCase> {};

// A refusal has to name the text as well as the reason, so that a user with several accounts can
// find the wrong one.
TEST_P(HostTextBad, NamesTheTextAndTheReason) {
  const TBadCase& c = GetParam();
  try {
    ParseHostText(c.text);
    // Reached only if nothing was thrown. An exception of another type isn't caught below and
    // fails the test too.
    FAIL() << "accepted " << c.text;
  } catch (const THostTextError& e) {
    // The text must appear in the message as it was typed, with its scheme and query.
    EXPECT_THAT(e.what(), HasSubstr(c.text));
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
    // Both entry points must give the same message word for word, so a caller may use either one.
    EXPECT_EQ(HostTextError(c.text), e.what());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HostTextBad,
    ::testing::Values(
        TBadCase{"UnknownScheme", "imaps://h", "unknown scheme imaps://"},
        TBadCase{"BarePortZero", "h:0", "not a number from 1 to 65535"},
        TBadCase{"BarePortWord", "h:pop", "not a number from 1 to 65535"},
        TBadCase{"TlsPortTooBig", "pop3s://h:65536", "not a number from 1 to 65535"},
        TBadCase{"TlsPortEmpty", "pop3s://h:", "not a number from 1 to 65535"},
        TBadCase{"MissingBracket", "pop3s://[::1", "missing ]"},
        TBadCase{"NoHost", "pop3s://", "no host name"},
        TBadCase{"NoHostPort", "pop3s://:995", "no host name"},
        TBadCase{"Path", "pop3s://h/inbox", "only HOST or HOST:PORT"},
        TBadCase{"UserInfo", "pop3s://me@h", "only HOST or HOST:PORT"},
        TBadCase{"PinOnPlain", "pop3://h?pin=" + kPin, "a pin needs a TLS connection"},
        TBadCase{"PinOtherHash", "pop3s://h?pin=sha1//AAAA", "must start with sha256//"},
        TBadCase{"PinShort", "pop3s://h?pin=sha256//AAAA", "32-byte digest"},
        TBadCase{"PinNotBase64", "pop3s://h?pin=sha256//" + std::string(43, '*') + "=",
                 "32-byte digest"},
        TBadCase{"PinEmpty", "pop3s://h?pin=", "must start with sha256//"},
        TBadCase{"OtherQuery", "pop3s://h?verify=no", "only pin=sha256//BASE64"},
        TBadCase{"TrailingAmpersand", "pop3s://h?pin=" + kPin + "&", "only pin="},
        TBadCase{"UnknownAuth", "pop3s://h?auth=gssapi", "unknown login mechanism auth=gssapi"},
        TBadCase{"EmptyAuth", "pop3s://h?auth=", "unknown login mechanism auth="},
        TBadCase{"AuthTwice", "pop3s://h?auth=plain&auth=login", "auth= is given more than once"},
        TBadCase{"PinOnPlainBesideAuth", "pop3://h?auth=plain&pin=" + kPin,
                 "a pin needs a TLS connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// The login mechanism: "user" unless the text names another, in any case of
// letters, beside pins in either order.
struct TAuthCase {
  const char* name;
  std::string text;
  // The parsed name is in lower case however it was typed, so code that uses it can compare it
  // directly.
  std::string auth;
  // Shows that reading auth= neither swallows nor adds a pin.
  size_t pins;
};

class HostTextAuth : public ::testing::TestWithParam<TAuthCase> {};

// Looks at the query part; the security and port of these texts are left to the HostTextGood
// cases.
TEST_P(HostTextAuth, TakesTheMechanism) {
  const TAuthCase& c = GetParam();
  THostAddress address = ParseHostText(c.text);
  EXPECT_EQ(address.auth, c.auth);
  EXPECT_EQ(address.pins.size(), c.pins);
  // Every text in the table uses the host "h", so anything else here means that part of the query
  // leaked into the host. A new case has to keep that host.
  EXPECT_EQ(address.host, "h");
}

// A text without auth= and one with auth=user give the same result. OverPlainTcp shows that a
// mechanism, unlike a pin, may be named on a connection without TLS. AfterPin and BeforePin hold
// the same kinds of item in opposite order, so the parser can't rely on either coming first.
INSTANTIATE_TEST_SUITE_P(
    Forms, HostTextAuth,
    ::testing::Values(
        TAuthCase{.name = "None", .text = "pop3s://h", .auth = "user", .pins = 0},
        TAuthCase{.name = "Bare", .text = "h", .auth = "user", .pins = 0},
        TAuthCase{.name = "Plain", .text = "pop3s://h?auth=plain", .auth = "plain", .pins = 0},
        TAuthCase{.name = "OverPlainTcp",
                  .text = "pop3://h?auth=cram-md5",
                  .auth = "cram-md5",
                  .pins = 0},
        TAuthCase{.name = "UpperCase",
                  .text = "pop3+stls://h?auth=CRAM-MD5",
                  .auth = "cram-md5",
                  .pins = 0},
        TAuthCase{.name = "AfterPin",
                  .text = "pop3s://h?pin=" + kPin + "&auth=apop",
                  .auth = "apop",
                  .pins = 1},
        TAuthCase{.name = "BeforePin",
                  .text = "pop3s://h?auth=login&pin=" + kPin,
                  .auth = "login",
                  .pins = 1},
        TAuthCase{.name = "Auto", .text = "pop3s://h?auth=auto", .auth = "auto", .pins = 0},
        TAuthCase{
            .name = "XOAuth2", .text = "pop3s://h?auth=xoauth2", .auth = "xoauth2", .pins = 0},
        TAuthCase{.name = "OAuthBearer",
                  .text = "pop3s://h?auth=oauthbearer",
                  .auth = "oauthbearer",
                  .pins = 0},
        TAuthCase{.name = "User", .text = "pop3s://h?auth=user", .auth = "user", .pins = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The check takes literal addresses only and is narrow on purpose: being on this machine in some
// other way is not enough.
TEST(HostTextLoopback, OnlyTheOneLoopbackAddressOfEachFamilyIsExempt) {
  // The last one is ::1 written out in full, so comparing with the short spelling alone would miss
  // it.
  for (const char* host : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(IsLoopbackLiteral(host)) << host;
  for (const char* host : {"127.0.0.2", "127.1.0.1", "localhost", "::ffff:127.0.0.1", "10.0.0.1",
                           "mail.example.com", ""})
    EXPECT_FALSE(IsLoopbackLiteral(host)) << host;
}

// The hint to use pop3s:// goes only to a plain account whose server said it
// takes no password without TLS; a wrong password ([AUTH] at PASS) gets none.
struct THintCase {
  const char* name;
  // A full host text, not a bare name: its scheme decides whether a hint is possible at all.
  std::string host;
  // The server's status line without its CRLF.
  std::string reply;
  // True if the reply answered USER, false if it answered PASS. At USER no password has been sent
  // yet, so [AUTH] can't mean a wrong one; at PASS it can, and the rest of the line has to decide.
  bool toUser;
  // The whole hint, compared exactly. It starts with a space so that it can be put straight after
  // an error message; empty means no hint.
  std::string hint;
};

class PlainLoginHintTest : public ::testing::TestWithParam<THintCase> {};

TEST_P(PlainLoginHintTest, OnlyForARefusalOfPlainText) {
  const THintCase& c = GetParam();
  // The address comes from the real parser, so the hint is built from a host without its port or
  // brackets.
  EXPECT_EQ(PlainLoginHint(ParseHostText(c.host), c.reply, c.toUser), c.hint);
}

const std::string kHintForMail =
    " (the server takes no password over plain text: use pop3s://mail.example.com as the "
    "account's host)";

INSTANTIATE_TEST_SUITE_P(
    Replies, PlainLoginHintTest,
    ::testing::Values(
        THintCase{.name = "AuthAtUser",
                  .host = "mail.example.com:110",
                  .reply = "-ERR [AUTH] Plaintext authentication",
                  .toUser = true,
                  .hint = kHintForMail},
        THintCase{.name = "AuthAtUserLowerCase",
                  .host = "pop3://mail.example.com",
                  .reply = "-err [auth] go away",
                  .toUser = true,
                  .hint = kHintForMail},
        THintCase{
            .name = "AuthAtPassAboutTls",
            .host = "mail.example.com",
            .reply = "-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) "
                     "connections.",
            .toUser = false,
            .hint = kHintForMail},
        THintCase{.name = "WrongPassword",
                  .host = "mail.example.com",
                  .reply = "-ERR [AUTH] Authentication failed.",
                  .toUser = false,
                  .hint = ""},
        THintCase{.name = "OtherError",
                  .host = "mail.example.com",
                  .reply = "-ERR invalid login",
                  .toUser = true,
                  .hint = ""},
        THintCase{.name = "InUse",
                  .host = "mail.example.com",
                  .reply = "-ERR [IN-USE] locked",
                  .toUser = true,
                  .hint = ""},
        THintCase{.name = "AlreadyTls",
                  .host = "pop3s://mail.example.com",
                  .reply = "-ERR [AUTH] Plaintext",
                  .toUser = true,
                  .hint = ""},
        THintCase{
            .name = "V6",
            .host = "[::1]:110",
            .reply = "-ERR [AUTH] Plaintext",
            .toUser = true,
            .hint = " (the server takes no password over plain text: use pop3s://[::1] as the "
                    "account's host)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
