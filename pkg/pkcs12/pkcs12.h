#pragma once
// PKCS#12 key stores and trust stores (RFC 7292): the files the operator
// writes into Secrets for the platform's components, and reads from Secrets
// that users provide.
//
// What the writers produce is a format the components read, so it is fixed:
// the certificates in one safe encrypted with pbeWithSHAAnd40BitRC2-CBC, keys
// in PKCS#8 shrouded key bags with pbeWithSHAAnd3-KeyTripleDES-CBC (8-byte
// salts, 2048 iterations), an HMAC-SHA-1 integrity MAC, DER throughout. The
// readers also take what OpenSSL 3 and Java 17 write by default (PBES2 with
// PBKDF2 and AES-256-CBC, HMAC-SHA-256 MAC) and files without a MAC under the
// empty password. Iteration counts above MaxIterations are refused.
//
// Errors are plain errors whose messages begin with "pkcs12: ", the
// NotImplementedError of a feature outside this set, ErrIncorrectPassword
// (the MAC does not match: wrong password) and ErrDecryption (bad padding).
// Every operation is stateless and safe from any thread; the random source is
// the caller's.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/pkcs12/errors.h"
#include "platform/ossl/ossl.h"

namespace ostrel::pkcs12 {

using Bytes = std::vector<std::uint8_t>;
using Certificate = ossl::Certificate;
using PrivateKey = ossl::PKey;

// A certificate a trust store trusts, under its friendly name.
struct TrustStoreEntry {
  Certificate Cert;
  std::string FriendlyName;
};

// A private key with its leaf certificate and the CA certificates that
// follow it, under its friendly name.
struct KeyStoreEntry {
  Certificate Cert;
  ossl::PKey PrivateKey;
  std::vector<Certificate> CACerts;
  std::string FriendlyName;
};

// What DecodeChain reads: the key, its certificate and the other
// certificates of the file in file order.
struct Chain {
  PrivateKey privateKey;
  Certificate certificate;
  std::vector<Certificate> caCerts;
};

// A key store: exactly one shrouded key bag, at least one certificate. The
// leaf is the certificate whose public key is the key's; the others are the
// CA certificates, in file order. Passwords are text (UTF-8; code points
// above U+FFFF cannot be used).
errors::Result<Chain> DecodeChain(std::span<const std::uint8_t> pfxData, std::string_view password);
// A trust store: certificate bags only, each marked as trusted.
errors::Result<std::vector<Certificate>> DecodeTrustStore(std::span<const std::uint8_t> pfxData,
                                                          std::string_view password);

// A key store of one key with its leaf (localKeyId on both) and the CA
// certificates; MAC iterations 2048.
errors::Result<Bytes> Encode(ossl::RandomSource& rand, const PrivateKey& privateKey, const Certificate& certificate,
                             const std::vector<Certificate>& caCerts, std::string_view password);
// A trust store of the certificates, each named by its subject (RFC 2253).
errors::Result<Bytes> EncodeTrustStore(ossl::RandomSource& rand, const std::vector<Certificate>& certs,
                                       std::string_view password);
// A trust store of the entries, in order; MAC iterations 1.
errors::Result<Bytes> EncodeTrustStoreEntries(ossl::RandomSource& rand, const std::vector<TrustStoreEntry>& entries,
                                              std::string_view password);
// A key store of several entries, in order; MAC iterations 1. DecodeChain
// reads only stores of one entry.
errors::Result<Bytes> EncodeKeyStoreEntries(ossl::RandomSource& rand, const std::vector<KeyStoreEntry>& entries,
                                            std::string_view password);

}  // namespace ostrel::pkcs12
