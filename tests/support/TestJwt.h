#pragma once

#include <cstdint>
#include <string>

namespace kelvor::test {

std::string Base64(const std::string& bytes);
std::string Base64Url(const std::string& bytes);  // unpadded (RFC 7515)

// A JWT signed with HMAC-SHA256 (RFC 7519) by the tests' own secret.
struct TJwtClaims {
  std::string sub = {};
  std::string iss = "https://idp.test.invalid";
  int64_t exp = 0;  // 0: an hour from now
  std::string kid = "default";
  // Bytes of filler in a claim of its own, for a token of a given size.
  size_t padding = 0;
};
std::string SignedJwt(const TJwtClaims& claims, const std::string& secret);

}  // namespace kelvor::test
