#include "pkg/http/testing/pki.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace ostrel::http::testing {

namespace {

std::string Drain(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) std::abort();  // a fault of the test's own settings
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPair::KeyPair(KeyPair&& o) noexcept : key(std::exchange(o.key, nullptr)), cert(std::exchange(o.cert, nullptr)) {}

KeyPair::~KeyPair() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

std::string KeyPair::CertPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  return Drain(b);
}

std::string KeyPair::KeyPEM(const char* password) const {
  BIO* b = BIO_new(BIO_s_mem());
  if (password != nullptr) {
    PEM_write_bio_PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(password));
  } else {
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return Drain(b);
}

KeyPair Issue(const char* cn, const KeyPair* issuer, bool ca, const char* san) {
  KeyPair kp;
  kp.key = EVP_RSA_gen(2048);
  kp.cert = X509_new();
  X509_set_version(kp.cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(kp.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(kp.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kp.cert), 24 * 3600);
  X509_set_pubkey(kp.cert, kp.key);
  X509_NAME* name = X509_get_subject_name(kp.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : kp.cert;
  X509_set_issuer_name(kp.cert, X509_get_subject_name(issuer_cert));
  AddExt(kp.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(kp.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) AddExt(kp.cert, issuer_cert, NID_subject_alt_name, san);
  X509_sign(kp.cert, issuer ? issuer->key : kp.key, EVP_sha256());
  return kp;
}

const Pki& ThePki() {
  static const Pki pki;
  return pki;
}

std::vector<std::uint8_t> Bytes(std::string_view pem) { return {pem.begin(), pem.end()}; }

}  // namespace ostrel::http::testing
