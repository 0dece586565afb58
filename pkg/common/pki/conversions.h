#pragma once
// Conversions between the forms in which TLS material reaches the operator:
// PEM files (key, certificate chain, CA bundle), the PKCS#12 stores the
// operator writes for the components, and the stores users supply as
// "keystore.jks" / "truststore.jks", which are read as PKCS#12.
//
// The leaf of a key pair is the certificate whose public key is the private
// key's, wherever it stands; the other certificates keep their order.
// Certificate warnings (an expired certificate, a block that does not parse)
// go to the process's standard logger, not to a reconcile's.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/pki/certs.h"
#include "pkg/common/pki/keys.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "platform/ossl/ossl.h"

namespace ostrel::common::pki {

// Certificate annotations of a converted Secret.
inline constexpr char annotationCertCN[] = "platform.ostrel.example/cert-cn";
inline constexpr char annotationCertNotAfter[] = "platform.ostrel.example/cert-not-after";
inline constexpr char annotationCertNotBefore[] = "platform.ostrel.example/cert-not-before";
inline constexpr char annotationCertSAN[] = "platform.ostrel.example/cert-san";

struct KeyPairAndCA {
  PrivateKey Key;
  Certificate Leaf;
  std::vector<Certificate> CACerts;
};

// The key, and the certificates of certPEM (reversed when the file starts
// with a CA certificate, so a chain written root first yields the leaf
// first) followed by those of caPEM (may be empty). The leaf is the one
// certificate matching the key ("no certificate matches the private key"
// otherwise); CACerts are the others in that order.
errors::Result<KeyPairAndCA> ParseKeyPairAndCA(std::string_view keyPEM, std::string_view certPEM,
                                               std::string_view caPEM);

struct P12WithAnnotations {
  Bytes P12;
  // cert-cn, cert-not-after, cert-not-before, cert-san of the leaf.
  std::map<std::string, std::string> Annotations;
};
// A PKCS#12 key store of the key pair and CAs under the password.
errors::Result<P12WithAnnotations> PemToP12(std::string_view keyPEM, std::string_view certPEM, std::string_view caPEM,
                                            std::string_view password, ossl::RandomSource* random = nullptr);
// A PKCS#12 trust store of every CA certificate, named "ca0", "ca1", ... in
// file order.
errors::Result<Bytes> PemToP12TrustStoreOnly(std::string_view caPEM, std::string_view password,
                                             ossl::RandomSource* random = nullptr);

// "CERTIFICATE" blocks only ("invalid pem block type: %s" for another);
// blocks that do not parse are skipped with the warning "invalid certificate
// detected"; "no valid certificates found" when none is left.
errors::Result<std::vector<Certificate>> LoadCertBundleFromPEM(std::string_view pem);
// A DER certificate; an expired one is returned too, after a warning naming
// its expiry, DNS names, subject, issuer and not-before.
errors::Result<Certificate> GetAndValidateCertificate(std::span<const std::uint8_t> der);

struct TLSMaterial {
  PrivateKey Key;
  Certificate Leaf;
  std::vector<Certificate> CACerts;
  // "fullchain.pem", "privkey.pem", "cacerts.pem" and "jksPassword.txt" (the
  // bare password).
  std::map<std::string, std::string> PEM;
};
// The key pair and CAs of a TLS Secret: "tls.crt"/"tls.key"/"ca.crt", else
// "fullchain.pem"/"privkey.pem"/"cacerts.pem", else the PKCS#12 store
// "keystore.jks" (with "truststore.jks" for the CAs when the key store has
// none) opened with JksPassword. A disabled record is an input error (kind
// 9); a Secret with none of them a certificate error (kind 14).
errors::Result<TLSMaterial> GetKeyPairAndCAFromTLSConfig(const transformed::TLSConfig& tls);

// Where certificate warnings go (the process's standard error by default,
// as "2006/01/02 15:04:05 <text>"). For start-up and tests.
void SetStandardLogger(std::function<void(const std::string&)> sink);

}  // namespace ostrel::common::pki
