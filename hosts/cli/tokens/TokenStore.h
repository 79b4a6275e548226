#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelvor::cli {

// What an account's token file holds: enough to refresh the access token
// without the command line that signed in.
struct TTokenFile {
  std::string provider;  // "microsoft", "google" or the issuer URL
  std::string tokenUrl;
  std::string clientId;
  std::string clientSecret;  // empty for a public client
  std::string scope;
  std::string accessToken;
  std::string refreshToken;  // empty when the provider gave none
  long long expiresAt = 0;   // the access token's end, seconds since 1970
};

// The token files, one per account: DIR/ID.token, mode 0600, in a
// directory of mode 0700. A file is replaced whole (written beside it,
// flushed to the disk, renamed over it), so that a crash or a full disk
// never leaves a refresh token half written or lost.
class TTokenStore {
 public:
  explicit TTokenStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // $XDG_STATE_HOME/kelvor/tokens, or ~/.local/state/kelvor/tokens.
  static std::filesystem::path DefaultDir();

  std::filesystem::path FileFor(int account) const;
  // nullopt when the account has no token file. Throws std::runtime_error
  // when one is there but cannot be read.
  std::optional<TTokenFile> Read(int account) const;
  void Write(int account, const TTokenFile& tokens) const;

  // The account's file for this process alone while it lives: two token
  // commands that refresh at once would spend a rotated refresh token twice.
  class TLock {
   public:
    explicit TLock(int fd) : fd_(fd) {}
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    int fd_;
  };
  std::unique_ptr<TLock> Lock(int account) const;

 private:
  void MakeDir() const;

  std::filesystem::path dir_;
};

}  // namespace kelvor::cli
