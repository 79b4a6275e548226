/*
 * Builds X.509 test certificates by running the openssl command line in a temporary directory. The
 * constructor makes both CAs before the leaves, because signing a leaf reads the certificate and
 * key files its CA left there. Run turns a failed command into an exception, so a constructed
 * object has all four leaves. The paths handed out lead into that directory and stop being valid
 * when the object is destroyed.
 */
#include "TestCertificates.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelvor::test {

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Flushing here brings out write errors while they can still be reported; a failed open ends up
  // here too, as the stream stays in its failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

bool TTestCertificates::Available() {
  return std::system("openssl version > /dev/null 2>&1") == 0;
}

// Every argument is a path inside dir_ or a fixed word: nothing from outside
// reaches the shell.
std::string TTestCertificates::Run(const std::string& command) const {
  const std::string log = dir_.File("openssl.log");
  // The parentheses make the redirection cover a whole pipeline, as Pin needs, and the cd lets
  // commands use bare file names.
  int status = std::system(
      ("cd '" + dir_.Path().string() + "' && (" + command + ") > '" + log + "' 2>&1").c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl failed: " + command + "\n" + ReadFile(log));
  return ReadFile(log);
}

void TTestCertificates::MakeCa(const std::string& name) const {
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
      " -subj '/CN=Kelvor test " +
      name + "' -keyout " + name + ".key -out " + name +
      ".pem -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
}

TTestCertificates::TLeaf TTestCertificates::MakeLeaf(const std::string& name, const std::string& ca,
                                                     const std::string& san, bool expired) const {
  // "openssl x509 -req" does not take extensions from the request by default, so the subject
  // alternative names are passed at signing through this file.
  WriteText(dir_.File(name + ".ext"), "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
      " -keyout " + name + ".key -out " + name + ".csr");
  if (!expired) {
    Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 30 -extfile " + name + ".ext -out " + name + ".pem");
  } else {
    // Only "openssl ca" writes a validity period that has already ended.
    WriteText(dir_.File("ca.cnf"),
              "[ca]\ndefault_ca = test\n"
              "[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
              "default_md = sha256\npolicy = any\nunique_subject = no\n"
              "[any]\ncommonName = supplied\n");
    // "openssl ca" needs its database and serial files to exist beforehand; an empty database is a
    // valid start.
    WriteText(dir_.File("index.txt"), "");
    WriteText(dir_.File("serial"), "1000\n");
    Run("openssl ca -batch -notext -config ca.cnf -cert " + ca + ".pem -keyfile " + ca +
        ".key -startdate 20200101000000Z -enddate 20210101000000Z -extfile " + name + ".ext -in " +
        name + ".csr -out " + name + ".pem");
  }
  return {dir_.File(name + ".pem"), dir_.File(name + ".key")};
}

TTestCertificates::TTestCertificates(const std::vector<std::string>& ipAddresses) {
  std::string ips;
  for (const std::string& ip : ipAddresses) ips += ",IP:" + ip;
  MakeCa("ca");
  MakeCa("otherca");
  good_ = MakeLeaf("good", "ca", "DNS:localhost" + ips, false);
  wrongName_ = MakeLeaf("wrongname", "ca", "DNS:wrong.example", false);
  otherCa_ = MakeLeaf("other", "otherca", "DNS:localhost" + ips, false);
  expired_ = MakeLeaf("expired", "ca", "DNS:localhost" + ips, true);
}

// Hashes the DER form of the public key, not the certificate, so a certificate reissued with the
// same key keeps its pin.
std::string TTestCertificates::Pin(const TLeaf& leaf) const {
  std::string base64 = Run("openssl x509 -in '" + leaf.cert +
                           "' -pubkey -noout | openssl pkey -pubin -outform der"
                           " | openssl dgst -sha256 -binary | openssl base64 -A");
  while (!base64.empty() && (base64.back() == '\n' || base64.back() == '\r')) base64.pop_back();
  return "sha256//" + base64;
}

}  // namespace kelvor::test
