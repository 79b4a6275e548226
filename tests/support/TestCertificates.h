#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace kelvor::test {

// Certificates made for a test run by the openssl command, in a directory of
// their own: a test CA, and leaves for the cases of a TLS test.
//
//   good      from the CA, for DNS:localhost and the loopback addresses given
//   wrongName from the CA, for DNS:wrong.example only
//   otherCa   from a second CA nobody trusts, for the loopback addresses
//   expired   from the CA, valid from 2020 to 2021 only (made by "openssl ca")
//
// All keys are P-256. Throws std::runtime_error with openssl's output when a
// command fails.
class TTestCertificates {
 public:
  struct TLeaf {
    std::string cert;  // PEM file
    std::string key;   // PEM file
  };

  // ipAddresses: the IP SANs of good, otherCa and expired.
  explicit TTestCertificates(const std::vector<std::string>& ipAddresses);

  static bool Available();

  // The test CA's certificate, as KELVOR_CA_FILE names it.
  std::string CaFile() const { return dir_.File("ca.pem"); }
  const TLeaf& Good() const { return good_; }
  const TLeaf& WrongName() const { return wrongName_; }
  const TLeaf& OtherCa() const { return otherCa_; }
  const TLeaf& Expired() const { return expired_; }

  // "sha256//BASE64" of a leaf's key, worked out by the openssl command.
  std::string Pin(const TLeaf& leaf) const;

 private:
  std::string Run(const std::string& command) const;
  void MakeCa(const std::string& name) const;
  TLeaf MakeLeaf(const std::string& name, const std::string& ca, const std::string& san,
                 bool expired) const;

  TTempDir dir_;
  TLeaf good_, wrongName_, otherCa_, expired_;
};

}  // namespace kelvor::test
