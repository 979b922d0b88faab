/*
 * Runs the openssl program to make short-lived TLS certificates for tests, as PEM files under one
 * directory. The constructor makes two self-signed authorities, and sign() then has one of them
 * sign a new key's request. The public methods differ in the signer, the validity, and the
 * authority that the returned files name as trusted. serial_ numbers the files and also serves as
 * the certificate's serial.
 */
#include "testsupport/certs.hxx"

#include <stdexcept>
#include <utility>
#include <vector>

namespace testsupport {

std::map<std::string, std::string> TlsFiles::env() const {
  return {{"TAV_TLS_CERT", cert}, {"TAV_TLS_KEY", key}, {"TAV_TLS_CA", ca}};
}

TestCerts::TestCerts() {
  ca_ = makeCa("Test CA");
  other_ = makeCa("Other CA");
}

std::string TestCerts::openssl(std::vector<std::string> args) {
  // The program goes in front, so the subcommand moves to index 1, which the error message names.
  args.insert(args.begin(), "/usr/bin/openssl");
  RunResult result = run(args);
  if (result.status != 0)
    throw std::runtime_error("openssl " + args.at(1) + " failed: " + result.err);
  return result.out;
}

// An EC key (P-256): made in milliseconds, where RSA keys would take longer.
std::string TestCerts::makeCa(const std::string& name) {
  std::string base = dir_.path() + "/ca" + std::to_string(++serial_);
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + name});
  return base;
}

// The returned ca is ca_ whichever authority signed, so a certificate from issueByOther does not
// verify against it.
TlsFiles TestCerts::sign(const std::string& name, const std::string& ca, bool expired) {
  const std::string base = dir_.path() + "/cert" + std::to_string(++serial_);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
  std::vector<std::string> x509 = {
      "x509",   "-req",      "-in",         base + ".csr",           "-CA",  ca + ".pem",
      "-CAkey", ca + ".key", "-set_serial", std::to_string(serial_), "-out", base + ".pem"};
  // -1: it ends a day before it begins, so it has expired, and is signed all right.
  x509.insert(x509.end(), {"-days", expired ? "-1" : "1"});
  openssl(x509);
  return TlsFiles{base + ".pem", base + ".key", ca_ + ".pem"};
}

TlsFiles TestCerts::issue(const std::string& name) { return sign(name, ca_, false); }
TlsFiles TestCerts::issueByOther(const std::string& name) { return sign(name, other_, false); }
TlsFiles TestCerts::issueExpired(const std::string& name) { return sign(name, ca_, true); }

// Here ca names the signer too: the files agree among themselves, but not with those of issue().
TlsFiles TestCerts::otherNetwork(const std::string& name) {
  TlsFiles files = sign(name, other_, false);
  files.ca = other_ + ".pem";
  return files;
}

}  // namespace testsupport
