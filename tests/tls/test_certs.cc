// test_certs: certificates made with OpenSSL's API.
#include "tls/test_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace pellidor::test {

namespace {

// Reports the oldest entry in OpenSSL's error queue, then drops the rest so that a later failure
// is not blamed on a stale one. With an empty queue, as when only fopen failed, just `what` is
// printed.
void Complain(const char* what) {
  unsigned long e = ERR_get_error();
  char text[256] = "";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  std::fprintf(stderr, "test_certs: %s %s\n", what, text);
  ERR_clear_error();
}

// The caller owns the key and frees it; null means that generation failed.
EVP_PKEY* NewKey() {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here is freed whether or not adding it worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuer_key (issuer: null
// for a self-signed one).
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& alt_names) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit to keep the serial within 63 bits: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past tolerates clocks that differ a little; the end is two days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate acts as its own issuer. The order below matters: "hash" needs the
  // public key set above, and the authority identifier is taken from the signer's subject key
  // identifier, which for a self-signed certificate must have been added just before.
  X509* signer = issuer != nullptr ? issuer : cert;
  bool ok = AddExtension(cert, signer, NID_subject_key_identifier, "hash") &&
            AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Both key usages are set, so one kind of leaf serves as server or client certificate.
    ok = ok && AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    for (const std::string& n : alt_names) san += (san.empty() ? "" : ",") + n;
    if (!san.empty()) ok = ok && AddExtension(cert, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted since no cipher is given.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even after a failed write, and so that an error
  // in flushing counts as a failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Owns the CA's key and certificate. Both free functions accept null, so a half-built CA is
// released too.
struct TestPki::Impl {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  ~Impl() {
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
  }
};

TestPki::TestPki(std::string dir) : impl_(new Impl), dir_(std::move(dir)) {
  ca_file_ = dir_ + "/ca.pem";
  impl_->ca_key = NewKey();
  if (impl_->ca_key != nullptr) {
    impl_->ca_cert = MakeCert(impl_->ca_key, "pellidor test CA", nullptr, nullptr, true, {});
  }
  ok_ = impl_->ca_cert != nullptr && WritePem(ca_file_, impl_->ca_cert, nullptr);
  if (!ok_) Complain("the CA");
}

TestPki::~TestPki() = default;

// `file` is a stem: "server" gives server.pem and server.key in dir_. An empty result means
// failure, which callers detect by the empty cert path.
CertFiles TestPki::Issue(const std::string& file, const std::string& common_name,
                         const std::vector<std::string>& alt_names) {
  if (!ok_) return {};
  EVP_PKEY* key = NewKey();
  X509* cert = key != nullptr
                   ? MakeCert(key, common_name, impl_->ca_cert, impl_->ca_key, false, alt_names)
                   : nullptr;
  CertFiles out{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
  bool ok = cert != nullptr && WritePem(out.cert, cert, nullptr) && WritePem(out.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    Complain(file.c_str());
    return {};
  }
  return out;
}

// Needs no CA, so ok_ is not checked; the result is still a leaf, not a CA.
CertFiles TestPki::SelfSigned(const std::string& file, const std::string& common_name,
                              const std::vector<std::string>& alt_names) {
  EVP_PKEY* key = NewKey();
  X509* cert =
      key != nullptr ? MakeCert(key, common_name, nullptr, nullptr, false, alt_names) : nullptr;
  CertFiles out{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
  bool ok = cert != nullptr && WritePem(out.cert, cert, nullptr) && WritePem(out.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    Complain(file.c_str());
    return {};
  }
  return out;
}

// Stops at the first failure, leaving the files already written in place. "IP:::1" is the prefix
// "IP:" followed by the address ::1.
bool TestPki::WriteStandardSet() {
  const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  return ok_ && !Issue("server", "localhost", local).cert.empty() &&
         !Issue("other", "other.invalid", {"DNS:other.invalid"}).cert.empty() &&
         !SelfSigned("self", "localhost", local).cert.empty() &&
         !Issue("client", "pellidor test client", {}).cert.empty();
}

}  // namespace pellidor::test
