// test_certs: a throw-away PKI for the TLS tests. A CA of its own and leaf
// certificates (EC P-256, valid from an hour ago for two days), written as
// PEM files into a directory the caller owns. Made with OpenSSL's API, in
// memory, in a few milliseconds.
//
// Thread safety: one object per thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pellidor::test {

// A certificate file and its key file.
struct CertFiles {
  std::string cert;
  std::string key;
};

class TestPki {
 public:
  // Makes a CA named "pellidor test CA" and writes its certificate to
  // dir/ca.pem. ok() false (and a message on standard error) on failure.
  explicit TestPki(std::string dir);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const { return ok_; }
  const std::string& ca_file() const { return ca_file_; }

  // A leaf signed by the CA, for the names in `alt_names` ("DNS:localhost",
  // "IP:127.0.0.1", ...), written to dir/<file>.pem and dir/<file>.key.
  // Empty paths on failure.
  CertFiles Issue(const std::string& file, const std::string& common_name,
                  const std::vector<std::string>& alt_names);
  // A self-signed leaf (no CA vouches for it).
  CertFiles SelfSigned(const std::string& file, const std::string& common_name,
                       const std::vector<std::string>& alt_names);

  // The usual set: ca.pem; server (localhost, 127.0.0.1, ::1); other (for
  // other.invalid only); self (self-signed for localhost); client.
  // False on any failure.
  bool WriteStandardSet();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string ca_file_;
  bool ok_ = false;
};

}  // namespace pellidor::test
