/*
 * Makes HS256-signed JSON Web Tokens for tests, using OpenSSL for Base64 and HMAC. SignedJwt
 * builds the header and body as JSON text, encodes each with Base64Url, and signs the two joined
 * by a dot.
 */
#include "TestJwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <stdexcept>

namespace kelvor::test {

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9, and the resize then cuts to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string SignedJwt(const TJwtClaims& claims, const std::string& secret) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t exp = claims.exp ? claims.exp : now + 3600;
  const std::string header = R"({"alg":"HS256","typ":"JWT","kid":")" + claims.kid + "\"}";
  // Issue and not-before times lie a minute back, so a verifier whose clock runs slightly behind
  // still accepts the token.
  std::string body = R"({"sub":")" + claims.sub + R"(","iss":")" + claims.iss + R"(","iat":)" +
                     std::to_string(now - 60) + R"(,"nbf":)" + std::to_string(now - 60) +
                     R"(,"exp":)" + std::to_string(exp);
  if (claims.padding) body += R"(,"pad":")" + std::string(claims.padding, 'p') + "\"";
  body += "}";
  const std::string input = Base64Url(header) + "." + Base64Url(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length))
    throw std::runtime_error("HMAC failed");
  // The 32-byte MAC becomes 43 characters once its single padding sign is dropped.
  return input + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

}  // namespace kelvor::test
