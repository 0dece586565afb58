// The request builder and the signing of certificates under the managed CA.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pkg/common/pki/pem.h"
#include "pkg/pki/pki.h"

namespace ostrel::pki {
namespace {

using common::pki::CertificateRequest;
using common::pki::EncodePEMBlock;

std::vector<std::string> RequestDNSNames(const CertificateRequest& req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  // A request without extensions is valid and simply yields no names. The queue is cleared so that
  // nothing from this lookup shows up in a later error message.
  if (exts == nullptr) {
    ossl::ClearErrors();
    return out;
  }
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    // The decoded list is a new object owned by names. If the extension cannot be decoded the
    // pointer is null, and the test in the loop condition skips it.
    ossl::Ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    for (int j = 0; names && j < sk_GENERAL_NAME_num(names.get()); ++j) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), j);
      // Only DNS names are taken over; IP addresses, e-mail addresses and other kinds are dropped.
      if (n->type != GEN_DNS) continue;
      // The length is passed along because the data of an ASN.1 string is not to be read as a C
      // string: it may hold zero bytes.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    }
  }
  // The stack was built for the caller, so its elements are freed along with it.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

// The digest a CA key signs with: SHA-256 for RSA and P-256, the curve's
// size for larger curves, none for Ed25519.
const EVP_MD* DigestFor(const PrivateKey& key) {
  // Ed25519 does its own hashing, and X509_sign expects a null digest for it.
  if (key.BaseId() == EVP_PKEY_ED25519) return nullptr;
  if (key.BaseId() == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key.get());
    // The larger limit has to be tested first. 521 bits give SHA-512, 384 bits give SHA-384, and
    // 256 bits fall through to SHA-256.
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

// The value is passed without a type, so it must be the structure that belongs to nid, such as a
// bit string for key usage. It stays with the caller. The certificate takes a copy of ext, which
// is therefore freed on success and failure alike; -1 appends, so the order of calls is the order
// in the certificate.
errors::Status AddExtension(X509* x, int nid, bool critical, void* value) {
  X509_EXTENSION* ext = X509V3_EXT_i2d(nid, critical ? 1 : 0, value);
  if (ext == nullptr) return errors::Fail(ossl::LastError());
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return errors::Fail(ossl::LastError());
  return {};
}

// Takes a request through its stages: GenerateCSR describes it, GenerateTemplateFromCSR checks the
// encoded request and fixes serial number and dates, SignCSRTemplate issues the certificate.
// CertDuration() gives zero until the second stage has succeeded.
class csr final : public CSR {
 public:
  csr(std::vector<std::string> dnsNames, common::pki::Name subject)
      : DnsNames(std::move(dnsNames)), Subject(std::move(subject)) {}

  errors::Result<common::pki::CertificateRequestTemplate> GenerateCSR() override {
    // Either a common name or one DNS name is enough; without both, the certificate would identify
    // nothing.
    if (Subject.CommonName.empty() && DnsNames.empty())
      return errors::Fail("missing common name, DNS name, on certificate");
    return common::pki::CertificateRequestTemplate{Subject, DnsNames};
  }

  errors::Result<CertificateTemplate> GenerateTemplateFromCSR(std::string_view csrPEM, std::int64_t days,
                                                              std::chrono::system_clock::time_point now,
                                                              ossl::RandomSource& random) override {
    common::pki::PEMBlock block;
    if (!common::pki::DecodeFirstPEMBlock(csrPEM, &block)) return errors::Fail("failed to decode csr");
    const unsigned char* p = block.Bytes.data();
    X509_REQ* raw = d2i_X509_REQ(nullptr, &p, static_cast<long>(block.Bytes.size()));
    if (raw == nullptr) return errors::Fail("x509: malformed certificate request: " + ossl::LastError());
    // req takes ownership at once, so the later error returns free the request. raw and the key
    // taken from it are only borrowed.
    CertificateRequest req(raw, X509_REQ_free);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(raw);
    // The request is signed with its own key. Checking that signature shows that whoever made it
    // holds the private key and that the contents were not altered afterwards.
    if (pub == nullptr || X509_REQ_verify(raw, pub) != 1)
      return errors::Fail("x509: certificate request signature does not verify: " + ossl::LastError());

    CertificateTemplate t;
    t.request = req;
    t.serialNumber.resize(16);  // uniform below 2^128
    if (auto st = random.Read(t.serialNumber); !st) return errors::Fail(st.error());
    // Zero days selects the default duration; 90 days become 2160 hours. The field is set only
    // after the request has been verified and the serial number read, so a failed call keeps the
    // earlier value.
    CertDuration_ = std::chrono::hours(24) * (days == 0 ? CertificateDefaultDuration : days);
    // Certificate times have whole seconds. Rounding down before adding keeps notAfter exactly
    // CertDuration_ after notBefore: 12:00:00.7 starts at 12:00:00.
    t.notBefore = std::chrono::floor<std::chrono::seconds>(now);
    t.notAfter = t.notBefore + CertDuration_;
    // The names come from the request that was verified, not from DnsNames, which only feeds
    // GenerateCSR.
    t.dnsNames = RequestDNSNames(req);
    return t;
  }

  errors::Result<Signed> SignCSRTemplate(const std::vector<Certificate>& caCerts, const PrivateKey& caKey,
                                         const CertificateTemplate& tmpl) override {
    if (caCerts.empty()) return errors::Fail("no CA certificates given to sign CSR template");
    auto der = signCertificate(caCerts.front(), caKey, tmpl);
    if (!der) return std::unexpected(der.error());
    // The finished bytes are parsed once more so that an undecodable certificate ends in an error
    // here and is not handed out.
    auto parsed = ossl::ParseCertificate(*der);
    if (!parsed) return errors::Fail("error decoding DER certificate bytes: " + parsed.error());
    Signed out;
    // The new certificate comes first, followed by the CA certificates in the order given. With a
    // single self-signed CA the chain holds only the new certificate, and the root is found in
    // out.ca.
    out.chain = EncodePEMBlock("CERTIFICATE", *der);
    // Self-signed roots never go into the chain.
    for (const Certificate& ca : caCerts)
      if (ca.IssuerDiffersFromSubject()) out.chain += EncodePEMBlock("CERTIFICATE", ca.Der());
    out.ca = EncodePEMBlock("CERTIFICATE", caCerts.front().Der());
    return out;
  }

  std::chrono::seconds CertDuration() const override { return CertDuration_; }

 private:
  errors::Result<Bytes> signCertificate(const Certificate& issuer, const PrivateKey& caKey,
                                        const CertificateTemplate& t) {
    auto fail = [](const std::string& why) { return errors::Fail("error creating x509 certificate: " + why); };
    ossl::Ptr<X509> x(X509_new());
    ossl::Ptr<BIGNUM> serial(BN_bin2bn(t.serialNumber.data(), static_cast<int>(t.serialNumber.size()), nullptr));
    if (!x || !serial) return fail(ossl::LastError());
    // The value is written into the certificate's own serial number, so sn must not be freed. A
    // null result is caught in the condition below.
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
    auto asTime = [](std::chrono::system_clock::time_point tp) {
      return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
    };
    // Version numbers count from zero: 2 stands for X.509 v3, the version that allows extensions.
    // The issuer's name comes from the CA certificate, subject and public key from the request.
    if (X509_set_version(x.get(), 2) != 1 || sn == nullptr ||
        X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get())) != 1 ||
        X509_set_subject_name(x.get(), X509_REQ_get_subject_name(t.request.get())) != 1 ||
        X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(t.request.get())) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(x.get()), asTime(t.notBefore)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), asTime(t.notAfter)) == nullptr)
      return fail(ossl::LastError());

    // Key usage: digital signature, key encipherment, certificate signing.
    ossl::Ptr<ASN1_STRING> ku(ASN1_BIT_STRING_new());
    // Bits are counted from the most significant end, so 0, 2 and 5 give 0x80 + 0x20 + 0x04 =
    // 0xA4.
    for (int bit : {0, 2, 5}) ASN1_BIT_STRING_set_bit(ku.get(), bit, 1);
    if (auto st = AddExtension(x.get(), NID_key_usage, true, ku.get()); !st) return fail(st.error().Text());
    // Server authentication, then client authentication.
    ossl::Ptr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth));
    if (auto st = AddExtension(x.get(), NID_ext_key_usage, false, eku.get()); !st) return fail(st.error().Text());
    while (sk_ASN1_OBJECT_num(eku.get()) > 0) sk_ASN1_OBJECT_pop(eku.get());  // static objects
    // Basic constraints: present, not a CA.
    ossl::Ptr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
    // A fresh structure has its CA flag unset and no path length, so it can be added as it is.
    if (auto st = AddExtension(x.get(), NID_basic_constraints, true, bc.get()); !st) return fail(st.error().Text());
    // The issuer's key identifier, when it has one.
    if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer.get())) {
      ossl::Ptr<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
      // akid frees its key identifier when it goes out of scope, while skid belongs to the issuer;
      // hence the copy.
      akid->keyid = ASN1_OCTET_STRING_dup(skid);
      if (auto st = AddExtension(x.get(), NID_authority_key_identifier, false, akid.get()); !st)
        return fail(st.error().Text());
    }
    // Without names the extension is left out altogether, since an empty list of alternative names
    // is not allowed.
    if (!t.dnsNames.empty()) {
      ossl::Ptr<GENERAL_NAMES> names(GENERAL_NAMES_new());
      for (const std::string& dns : t.dnsNames) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size()));
        // Ownership moves inwards step by step: gn takes over ia5, then names takes over gn, so
        // freeing names releases them all.
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        sk_GENERAL_NAME_push(names.get(), gn);
      }
      if (auto st = AddExtension(x.get(), NID_subject_alt_name, false, names.get()); !st)
        return fail(st.error().Text());
    }
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would make it invalid.
    if (X509_sign(x.get(), caKey.get(), DigestFor(caKey)) <= 0) return fail(ossl::LastError());
    // The CA key must be the key of the issuing certificate.
    if (X509_verify(x.get(), issuer.PublicKey().get()) != 1) {
      ossl::ClearErrors();
      return fail("signature over the certificate does not verify with the CA certificate's key");
    }
    unsigned char* der = nullptr;
    // The library allocates the buffer because der is null. It is copied into out before it is
    // released.
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return fail(ossl::LastError());
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }

  std::vector<std::string> DnsNames;
  common::pki::Name Subject;
  std::chrono::seconds CertDuration_{0};
};

}  // namespace

// Nothing is checked at this point; an empty subject together with an empty list of names is
// reported by GenerateCSR.
std::unique_ptr<CSR> NewCSR(std::vector<std::string> dnsNames, common::pki::Name subject) {
  return std::make_unique<csr>(std::move(dnsNames), std::move(subject));
}

}  // namespace ostrel::pki
