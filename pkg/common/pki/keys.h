#pragma once
// Private keys in PEM, and comparisons of public keys.
//
// Keys are OpenSSL keys behind shared handles (ossl::PKey); a decoded key is
// never changed. Decoding keeps the parsed keys of recent inputs (see
// platform/ossl), so reading the same key again in the next reconcile costs
// neither a parse nor a new signing set-up.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/ossl/ossl.h"

namespace ostrel::common::pki {

using PrivateKey = ossl::PKey;
using PublicKey = ossl::PKey;
using Certificate = ossl::Certificate;
using Bytes = std::vector<std::uint8_t>;

// The key of the first PEM block:
//   "RSA PRIVATE KEY"  PKCS#1, then the RSA consistency check (primes,
//                      exponents and CRT values against the modulus);
//   "EC PRIVATE KEY"   SEC 1, named curve;
//   "PRIVATE KEY"      unencrypted PKCS#8 of a key that signs (RSA, ECDSA,
//                      Ed25519);
// any other block type: "unknown private key type: <type>". Later blocks are
// ignored. Messages: "error decoding private key PEM block", "error parsing
// rsa private key: %s", "rsa private key failed validation: %s", "error
// parsing ecdsa private key: %s", "error parsing pkcs#8 private key: %s"
// ("... invalid key type" for a key that cannot sign).
errors::Result<PrivateKey> DecodePrivateKeyBytes(std::string_view pem);

// One "PRIVATE KEY" block (PKCS#8).
errors::Result<std::string> EncodePrivateKey(const PrivateKey& key);

// RSA keys are equal when their moduli are (the exponent is not compared),
// ECDSA keys when their points are (the curve is not compared); keys of
// different kinds are not equal. A first key of another kind fails with
// "unrecognised public key type".
errors::Result<bool> PublicKeysEqual(const PublicKey& a, const PublicKey& b);
// The certificate's key must be an RSA key ("unrecognised Certificate public
// key type"); it matches an RSA key with its modulus.
errors::Result<bool> PublicKeyMatchesCertificate(const PublicKey& key, const Certificate& cert);

// The RSA consistency check of "RSA PRIVATE KEY" blocks: the primes multiply
// to the modulus, d*e is 1 modulo every prime less one, and the CRT values
// agree. (OpenSSL's own key check tests the primes for primality, which
// costs about 40 ms a key; this one a few microseconds.)
errors::Status ValidateRSAKey(const PrivateKey& key);

}  // namespace ostrel::common::pki
