#pragma once
// The JKS key-store writer (Java's "JKS" format, version 2), for the key and
// trust stores of generated certificates.
//
// One password keys the store's integrity digest and protects every private
// key. Entries carry the moment of encoding as creation time, and the key
// protection draws a fresh salt, so two encodings of the same input differ
// byte for byte: compare the inputs, never the stores.
//
// The format, as Java reads it: magic 0xFEEDFEED, version 2, the entry count,
// then per entry its tag (1 private key, 2 trusted certificate), alias
// (modified UTF-8 with a 16-bit length), creation time (milliseconds, 64
// bits), and either the protected key (an EncryptedPrivateKeyInfo of Sun's
// key protector, 1.3.6.1.4.1.42.2.17.1.1) and the chain, or one certificate;
// certificates as type "X509" and DER. Last comes SHA-1 over the password as
// UTF-16BE, "Mighty Aphrodite" and every byte before it.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/common/pki/keys.h"
#include "pkg/errors/errors.h"
#include "platform/ossl/ossl.h"

namespace ostrel::common::pki {

// The random source and clock of an encoding (the system's by default).
struct JKSOptions {
  ossl::RandomSource* random = nullptr;
  std::chrono::system_clock::time_point now{};  // epoch: the system clock
};

// Alias "certificate": the key (re-encoded as PKCS#8) with every certificate
// of certPEM; alias "ca": the first certificate of caPEM, when not empty.
errors::Result<Bytes> EncodeJKSKeystore(std::string_view password, std::string_view keyPEM, std::string_view certPEM,
                                        std::string_view caPEM, const JKSOptions& opts = {});
// Alias "ca": the first certificate of currentCA; "ca-previous": the first of
// previousCA; each only when its text is not empty.
errors::Result<Bytes> EncodeJKSTruststoreWithDualCA(std::string_view password, std::string_view currentCA,
                                                    std::string_view previousCA, const JKSOptions& opts = {});

}  // namespace ostrel::common::pki
