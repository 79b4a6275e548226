#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvor::test {

// A private Dovecot POP3 server on an ephemeral loopback port: the
// independent peer for the client's integration tests and benchmarks.
//
// Everything it uses lives in one temporary directory (0755, since Dovecot's
// auth process runs as user "dovecot" and must reach the passwd files): its
// configuration, which reads nothing from /etc/dovecot, its sockets, state,
// log, one passwd file per user and the maildirs. The instance runs in a process group
// of its own and is stopped, and the directory removed, when the object
// goes.
//
// UIDLs are the maildir base names (pop3_uidl_format = %f), so the UIDL of a
// message is known from the moment it is delivered and stays the same in
// every session.
//
// Dovecot must run as root here (it switches to the mail uid per session);
// Available() says whether it can.
class TDovecotServer {
 public:
  // The mail uid and gid that own the maildirs; Dovecot refuses uids below
  // 500.
  static constexpr uid_t kMailUid = 10000;
  static constexpr gid_t kMailGid = 10000;

  // Whether an instance can be started here; otherwise why not, in reason.
  static bool Available(std::string* reason = nullptr);
  // The dovecot program from PATH or /usr/sbin; "" when there is none.
  static std::string BinaryPath();

  // TLS with "ssl = required": no password over plain text unless the
  // client's and the server's address are the same (Dovecot counts that as
  // secure), STLS on the POP3 port and TLS from the first byte on TlsPort().
  // Every address gets cert, except the loopback addresses of locals; the
  // server listens on 127.0.0.1 and on every address of listen.
  struct TTls {
    struct TLocal {
      std::string address, cert, key;
    };
    std::string cert, key;
    std::vector<TLocal> locals;
    std::vector<std::string> listen;
    // "auth_mechanisms" when not empty (e.g. "plain login cram-md5 apop";
    // the passwd files keep passwords as PLAIN, so every one of them can
    // log in); Dovecot's default, PLAIN alone, otherwise.
    std::string authMechanisms;
  };

  // Opt-in: a second passdb that takes XOAUTH2 and OAUTHBEARER with JWTs it
  // checks itself (HS256 under the key named "default", of the secret given;
  // the token's "sub" is the login, its "iss" the issuer), the password
  // passdb then limited to the password mechanisms.
  struct TOAuth2 {
    std::string hmacSecret;
    std::string issuer = "https://idp.test.invalid";
  };

  // Starts the instance and waits (about 10 s at most) until it greets.
  // Throws std::runtime_error with the tail of Dovecot's log when it cannot.
  TDovecotServer();
  explicit TDovecotServer(TTls tls);
  TDovecotServer(TTls tls, TOAuth2 oauth2);
  // Stops the instance (SIGTERM to its group, SIGKILL if it lingers) and
  // removes the directory.
  ~TDovecotServer();
  TDovecotServer(const TDovecotServer&) = delete;
  TDovecotServer& operator=(const TDovecotServer&) = delete;

  // "127.0.0.1:PORT", as an account's host.
  std::string Address() const;
  uint16_t Port() const { return port_; }
  // The port of TLS from the first byte; 0 without TLS.
  uint16_t TlsPort() const { return tlsPort_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Adds a login with its empty maildir; the running instance knows it at
  // once. Names other than letters, digits and ". - _ @", passwords holding
  // ':', CR, LF or NUL (which the passwd file cannot hold) and a name that
  // is already there throw std::invalid_argument.
  void AddUser(const std::string& name, const std::string& password);

  // Puts a message into the user's new/ exactly as given (line ends
  // included) and returns its maildir base name, which is its UIDL. Names
  // rise with every delivery, so the server numbers messages in delivery
  // order.
  std::string Deliver(const std::string& user, const std::string& rawMessage);

  // The server's own view, read over a plain POP3 session (USER, PASS, UIDL,
  // QUIT) that shares no code with the client under test: the UIDLs in
  // message-number order. Throws std::runtime_error on any failure.
  std::vector<std::string> UidlListing(const std::string& user, const std::string& password) const;

  // Ends every open session of the user from the server's side, as an idle
  // timeout or a restart does (doveadm kick: the session's process writes
  // its last line and closes), and waits until those processes are gone.
  // Throws std::runtime_error when doveadm fails.
  void Kick(const std::string& user) const;

  // The maildir of a user, and Dovecot's log so far.
  std::filesystem::path Maildir(const std::string& user) const;
  std::string LogText() const;

 private:
  void WriteConfig() const;
  void WriteOAuth2Config(std::ostream& conf) const;
  // The password passdb's mechanisms beside the token passdb.
  std::string PasswordMechanisms() const;
  // One attempt on port_; false when Dovecot exited early (the port was
  // taken meanwhile), throws when it starts but never greets.
  bool Start();
  void Stop();

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  bool withTls_ = false;
  TTls tls_;
  TOAuth2 oauth2_;
  pid_t pid_ = -1;
  unsigned deliveries_ = 0;
};

}  // namespace kelvor::test
