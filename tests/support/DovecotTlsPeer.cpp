#include "DovecotTlsPeer.h"

#include <cstdlib>
#include <stdexcept>

#include "TlsTransport.h"

namespace kelvor::test {

void TDovecotTlsPeer::Start(
    const std::vector<std::string>& addresses,
    const std::function<void(TDovecotServer::TTls&, const TTestCertificates&)>& configure,
    const std::optional<TDovecotServer::TOAuth2>& oauth2) {
  if (!TDovecotServer::Available(&unavailable)) return;
  if (!TTestCertificates::Available()) {
    unavailable = "the openssl command is not installed";
    return;
  }
  try {
    certificates = std::make_unique<TTestCertificates>(addresses);
    TDovecotServer::TTls tls;
    tls.cert = certificates->Good().cert;
    tls.key = certificates->Good().key;
    if (configure) configure(tls, *certificates);
    server = oauth2 ? std::make_unique<TDovecotServer>(tls, *oauth2)
                    : std::make_unique<TDovecotServer>(tls);
    ::setenv(kCaFileVariable, certificates->CaFile().c_str(), 1);
  } catch (const std::exception& e) {
    startError = e.what();
  }
}

void TDovecotTlsPeer::Stop() {
  ::unsetenv(kCaFileVariable);
  server.reset();
  certificates.reset();
}

}  // namespace kelvor::test
