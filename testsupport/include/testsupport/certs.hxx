#pragma once
// Certificates for tests of TLS links, made at run time with the `openssl`
// tool in a directory of their own (never kept keys): a CA, certificates it
// signs by common name (valid, or expired), and a second CA with its own.
//
// Thread contract: one test thread uses a set; the files it made may be read
// by any process until it goes.

#include <map>
#include <string>

#include "testsupport/process.hxx"

namespace testsupport {

// The three files a Tav process reads its TLS settings from.
struct TlsFiles {
  std::string cert, key, ca;
  // TAV_TLS_CERT, TAV_TLS_KEY, TAV_TLS_CA.
  std::map<std::string, std::string> env() const;
};

class TestCerts {
 public:
  // Makes the CA named "Test CA" and the other named "Other CA"; throws
  // std::runtime_error when the openssl tool fails.
  TestCerts();
  // A key and a certificate with subject common name `name`, signed by the
  // CA (or by the other one), valid for a day or expired since yesterday;
  // TAV_TLS_CA is the CA of this set either way, as a peer of the CA has it.
  TlsFiles issue(const std::string& name);
  TlsFiles issueByOther(const std::string& name);
  TlsFiles issueExpired(const std::string& name);
  // Files of the other CA alone: its certificate and its CA.
  TlsFiles otherNetwork(const std::string& name);
  const std::string& caFile() const { return ca_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  std::string makeCa(const std::string& name);
  TlsFiles sign(const std::string& name, const std::string& ca, bool expired);
  std::string openssl(std::vector<std::string> args);

  TempDir dir_;
  std::string ca_, other_;
  int serial_ = 0;
};

}  // namespace testsupport
