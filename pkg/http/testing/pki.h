#pragma once
// Certificates made at test time for TLS tests: a CA, another CA, a server
// certificate for 127.0.0.1 and a client certificate, all signed by the
// first CA (RSA 2048, SHA-256, valid for a day).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http::testing {

// A key and its certificate; owns both.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& o) noexcept;
  ~KeyPair();
  std::string CertPEM() const;
  // The key as PEM, encrypted with AES-256 when a password is given.
  std::string KeyPEM(const char* password = nullptr) const;
};

// A certificate for cn signed by issuer (self-signed when null), a CA when
// ca is set, with the subject alternative name san when given.
KeyPair Issue(const char* cn, const KeyPair* issuer, bool ca, const char* san);

struct Pki {
  KeyPair ca = Issue("test ca", nullptr, true, nullptr);
  KeyPair other_ca = Issue("other ca", nullptr, true, nullptr);
  KeyPair server = Issue("server", &ca, false, "IP:127.0.0.1");
  KeyPair client = Issue("client", &ca, false, nullptr);
};

// One set per test program, made on first use.
const Pki& ThePki();

// PEM text as the bytes of the settings records.
std::vector<std::uint8_t> Bytes(std::string_view pem);

}  // namespace ostrel::http::testing
