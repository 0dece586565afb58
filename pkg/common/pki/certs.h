#pragma once
// X.509 certificates and PKCS#10 certificate requests in PEM, the DNS names a
// component's server certificate covers, and distinguished names.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/pki/keys.h"
#include "pkg/errors/errors.h"
#include "platform/ossl/ossl.h"

namespace ostrel::common::pki {

// A parsed certificate request (shared, never changed).
using CertificateRequest = std::shared_ptr<X509_REQ>;

// The seven names of a component's Services, in this order: name,
// name.namespace, name.namespace.svc, name.namespace.svc.<domain>,
// *.name.namespace, *.name.namespace.svc.<domain>, *.namespace.svc.<domain>;
// the domain is "cluster.local" when empty. Nothing is checked or folded.
std::vector<std::string> ClusterDNSNames(std::string_view name, std::string_view ns, std::string_view domain);

// Every PEM block of the text parsed as a certificate, whatever its type, in
// file order. "error parsing TLS certificate: %s" for a block that does not
// parse, "error decoding certificate PEM block" when there is none.
errors::Result<std::vector<Certificate>> DecodeX509CertificateChainBytes(std::string_view pem);
// The first PEM block as a certificate request ("error decoding certificate
// request PEM block" when there is none).
errors::Result<CertificateRequest> DecodeX509CertificateRequestBytes(std::string_view pem);
// The request's public key.
PublicKey RequestPublicKey(const CertificateRequest& req);

// The attributes of a distinguished name the operator carries from a CA's
// subject into the certificates it issues, and the common name.
struct Name {
  std::vector<std::string> Country, Province, Locality, StreetAddress, PostalCode, Organization, OrganizationalUnit;
  std::string SerialNumber;
  std::string CommonName;
};
// Those attributes of a certificate's subject (values as UTF-8, in order; the
// last serial number and common name count).
Name SubjectOf(const Certificate& cert);

// What a certificate request is made of. Requests are signed with SHA-256
// and RSA, carry a public RSA key and no extensions but the DNS names.
struct CertificateRequestTemplate {
  Name Subject;
  std::vector<std::string> DNSNames;
};

// The DER of the request for `key`, signed with it. The encoding is fixed,
// so equal inputs give equal bytes: relative distinguished names of one value
// each in the order C, ST, L, street, postalCode, O, OU, CN, serialNumber;
// PrintableString where the value allows it, else UTF8String; an extension
// request holding only the subject alternative names (none without names).
// "error creating x509 certificate: %s" on failure.
errors::Result<Bytes> EncodeCSR(const CertificateRequestTemplate& tmpl, const PrivateKey& key);
// Whether the public key of a request in DER (as EncodeCSR writes it) is the
// RSA key `key`'s: the moduli are compared. A request that is not of an RSA
// key, or does not parse, does not match.
bool RequestMatchesKey(const Bytes& csrDER, const PrivateKey& key);

// One "CERTIFICATE" block per certificate, its DER as received, in order.
std::string CertChainToPEM(const std::vector<Certificate>& certs);
// Go's time text of a certificate time: "2006-01-02 15:04:05 +0000 UTC".
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace ostrel::common::pki
