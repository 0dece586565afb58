/*
 * Decodes PEM text into OpenSSL certificates and requests, and writes PKCS#10 requests directly as
 * DER. EncodeCSR and RequestMatchesKey both take the key's public numbers from RSAPublicPartsOf,
 * so a written request and a later comparison rest on the same modulus bytes. Two caches live as
 * long as the process: decoded chains by their PEM text, and public parts by the key's address.
 * Failures come back as error results or as a plain false, and the text of an OpenSSL failure is
 * read from its error queue, which is why a tolerated failure clears that queue.
 */
#include "pkg/common/pki/certs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include <openssl/pem.h>

#include "pkg/common/pki/pem.h"
#include "pkg/pkcs12/der.h"

namespace ostrel::common::pki {
namespace {

// The character set of ASN.1 PrintableString. "Example Org" passes, "org_1" does not because of
// the underscore, and an empty string passes.
bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Converts a subject value of whatever ASN.1 string type to UTF-8. A value that cannot be
// converted becomes "", and the error queue is cleared so that a later LastError does not report
// it.
std::string EntryText(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) {
    ossl::ClearErrors();
    return "";
  }
  // Built from the returned length, so a zero byte inside the value does not cut it short. OpenSSL
  // allocated the buffer, so it must be released with OPENSSL_free.
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The DER of an RSA key's SubjectPublicKeyInfo and of its modulus INTEGER's
// content, kept for recent keys: copying the numbers out of an OpenSSL 3 key
// costs more than the rest of a request but its signature. An entry holds its
// key, so the key's address cannot be reused while the entry exists.
struct RSAPublicParts {
  PrivateKey key;
  Bytes spki;
  Bytes modulus;
};
std::optional<RSAPublicParts> RSAPublicPartsOf(const PrivateKey& key) {
  namespace der = pkcs12::der;
  static auto* cache = new ossl::Cache<RSAPublicParts>();
  char addr[2 * sizeof(void*) + 1];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(key.get()));
  RSAPublicParts cached;
  if (cache->Find(addr, &cached)) return cached;
  // Both start as null: OpenSSL then allocates the numbers itself, and BN_free accepts null when
  // only one of the two lookups succeeded.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), "n", &n) != 1 || EVP_PKEY_get_bn_param(key.get(), "e", &e) != 1) {
    BN_free(n);
    BN_free(e);
    return std::nullopt;
  }
  // The content bytes of a DER INTEGER, which is signed: a value whose top bit is set needs a zero
  // byte in front or it would read as negative. A 2048-bit modulus of 256 bytes becomes 257, the
  // exponent 65537 stays 01 00 01, and zero becomes a single 00.
  auto magnitude = [](const BIGNUM* v) {
    Bytes mag(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, mag.data());
    if (mag.empty() || (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
    return mag;
  };
  RSAPublicParts parts{key, {}, magnitude(n)};
  Bytes rsaPublicKey = der::Seq({der::Encode(der::kUniversal, false, der::kInteger, parts.modulus),
                                 der::Encode(der::kUniversal, false, der::kInteger, magnitude(e))});
  BN_free(n);
  BN_free(e);
  // The first content byte of a BIT STRING counts the unused bits in its last byte; whole bytes
  // have none.
  Bytes bitString{0};
  bitString.insert(bitString.end(), rsaPublicKey.begin(), rsaPublicKey.end());
  const Bytes rsaAlgorithm = der::Seq({der::ObjectId(der::OID("1.2.840.113549.1.1.1")), der::NullValue()});
  parts.spki = der::Seq({rsaAlgorithm, der::Encode(der::kUniversal, false, der::kBitString, bitString)});
  cache->Put(addr, parts);
  return parts;
}

}  // namespace

std::vector<std::string> ClusterDNSNames(std::string_view name, std::string_view ns, std::string_view domain) {
  std::string n(name), s(ns), d = domain.empty() ? std::string("cluster.local") : std::string(domain);
  // A certificate wildcard stands for one label. For kafka in ops, "*.kafka.ops.svc.cluster.local"
  // covers "kafka-0.kafka.ops.svc.cluster.local", while "*.ops.svc.cluster.local" covers
  // "kafka.ops.svc.cluster.local" but not the longer name.
  return {n,
          n + "." + s,
          n + "." + s + ".svc",
          n + "." + s + ".svc." + d,
          "*." + n + "." + s,
          "*." + n + "." + s + ".svc." + d,
          "*." + s + ".svc." + d};
}

errors::Result<std::vector<Certificate>> DecodeX509CertificateChainBytes(std::string_view pem) {
  // Chains that decoded before, by their PEM text.
  static auto* cache = new ossl::Cache<std::vector<Certificate>>();
  std::vector<Certificate> cached;
  if (cache->Find(pem, &cached)) return cached;
  std::vector<PEMBlock> blocks = DecodePEMBlocks(pem);
  if (blocks.empty()) return errors::Fail("error decoding certificate PEM block");
  std::vector<Certificate> out;
  // One block that does not parse fails the whole chain, unlike LoadCertBundleFromPEM, which skips
  // it. Only a fully decoded chain reaches the cache, so failing text is parsed again on each
  // call.
  for (const PEMBlock& b : blocks) {
    auto c = ossl::ParseCertificate(b.Bytes);
    if (!c) return errors::Fail("error parsing TLS certificate: " + c.error());
    out.push_back(*c);
  }
  cache->Put(std::string(pem), out);
  return out;
}

errors::Result<CertificateRequest> DecodeX509CertificateRequestBytes(std::string_view pem) {
  PEMBlock block;
  if (!DecodeFirstPEMBlock(pem, &block)) return errors::Fail("error decoding certificate request PEM block");
  // d2i_X509_REQ moves this pointer past what it read, which lets the check below find bytes left
  // over after the request.
  const unsigned char* p = block.Bytes.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(block.Bytes.size()));
  if (req == nullptr) return errors::Fail("x509: malformed certificate request: " + ossl::LastError());
  // Takes ownership before the trailing-data check, so that the early return frees the request
  // too.
  CertificateRequest out(req, X509_REQ_free);
  if (p != block.Bytes.data() + block.Bytes.size()) return errors::Fail("x509: trailing data");
  return out;
}

PublicKey RequestPublicKey(const CertificateRequest& req) {
  return req ? PublicKey::Share(X509_REQ_get0_pubkey(req.get())) : PublicKey();
}

// Walks the subject in order: repeatable attributes are appended, the serial number and common
// name are overwritten by a later one, and attributes of other types are dropped. A value
// EntryText cannot convert still takes its place as "".
Name SubjectOf(const Certificate& cert) {
  Name n;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_countryName: n.Country.push_back(EntryText(e)); break;
      case NID_stateOrProvinceName: n.Province.push_back(EntryText(e)); break;
      case NID_localityName: n.Locality.push_back(EntryText(e)); break;
      case NID_streetAddress: n.StreetAddress.push_back(EntryText(e)); break;
      case NID_postalCode: n.PostalCode.push_back(EntryText(e)); break;
      case NID_organizationName: n.Organization.push_back(EntryText(e)); break;
      case NID_organizationalUnitName: n.OrganizationalUnit.push_back(EntryText(e)); break;
      case NID_serialNumber: n.SerialNumber = EntryText(e); break;
      case NID_commonName: n.CommonName = EntryText(e); break;
      default: break;
    }
  }
  return n;
}

// The request is written with the DER writer rather than through X509_REQ:
// OpenSSL 3 encodes and decodes the public key through its provider codecs
// whenever a key is set on a request (about 200 us), more than half of what a
// reconcile with a current certificate costs.
errors::Result<Bytes> EncodeCSR(const CertificateRequestTemplate& tmpl, const PrivateKey& key) {
  namespace der = pkcs12::der;
  auto fail = [](const std::string& why) { return errors::Fail("error creating x509 certificate: " + why); };
  // The algorithm identifiers below are fixed to RSA, so another key type must stop here.
  if (key.BaseId() != EVP_PKEY_RSA) return fail("requested signature algorithm does not match the private key type");

  // Subject: one attribute per relative distinguished name, in a fixed order.
  const Name& s = tmpl.Subject;
  std::vector<Bytes> rdns;
  // Wraps one value as a SET holding one SEQUENCE of type and string. The string type is chosen
  // per value, so a single subject can mix PrintableString and UTF8String.
  auto add = [&](const char* oid, const std::string& value) {
    std::uint32_t type = Printable(value) ? der::kPrintableString : der::kUTF8String;
    rdns.push_back(der::SetOf({der::Seq({der::ObjectId(der::OID(oid)), der::String(type, der::AsView(value))})}));
  };
  struct Attr {
    const char* oid;
    const std::vector<std::string>* values;
  };
  const Attr multi[] = {{"2.5.4.6", &s.Country},      {"2.5.4.8", &s.Province},   {"2.5.4.7", &s.Locality},
                        {"2.5.4.9", &s.StreetAddress}, {"2.5.4.17", &s.PostalCode}, {"2.5.4.10", &s.Organization},
                        {"2.5.4.11", &s.OrganizationalUnit}};
  for (const Attr& a : multi)
    for (const std::string& v : *a.values) add(a.oid, v);
  // An empty common name or serial number is left out, whereas an empty string inside one of the
  // lists above still gets its own entry.
  if (!s.CommonName.empty()) add("2.5.4.3", s.CommonName);
  if (!s.SerialNumber.empty()) add("2.5.4.5", s.SerialNumber);

  // SubjectPublicKeyInfo of the RSA key.
  auto parts = RSAPublicPartsOf(key);
  if (!parts) return fail(ossl::LastError());
  const Bytes& spki = parts->spki;

  // Attributes: an extension request with the subject alternative names.
  Bytes attributes;
  if (!tmpl.DNSNames.empty()) {
    std::vector<Bytes> names;
    // Context tag 2 marks a DNS name among the kinds of alternative name.
    for (const std::string& dns : tmpl.DNSNames) names.push_back(der::ImplicitPrimitive(2, der::AsView(dns)));
    Bytes san = der::Seq({der::ObjectId(der::OID("2.5.29.17")), der::Octets(der::SeqOf(names))});
    attributes = der::Seq({der::ObjectId(der::OID("1.2.840.113549.1.9.14")), der::SetOf({der::Seq({san})})});
  }
  // Version 0 means v1. The context element 0 is written even when there are no DNS names, with no
  // content, because PKCS#10 does not make the attributes field optional.
  Bytes info = der::Seq({der::Int(0), der::SeqOf(rdns), spki, der::Encode(der::kContext, true, 0, attributes)});

  // Signed with SHA-256 and RSA (PKCS#1 v1.5: the same input gives the same bytes).
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call has no output buffer and only reports the largest signature
  // size; the second one signs.
  std::size_t sigLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, ossl::SHA256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sigLen, info.data(), info.size()) != 1)
    return fail(ossl::LastError());
  // One byte more than the signature, left zero as the BIT STRING's count of unused bits: a
  // 2048-bit key gives 256 signature bytes in a buffer of 257. The second call may lower sigLen,
  // hence the resize after it.
  Bytes sig(sigLen + 1, 0);
  if (EVP_DigestSign(ctx.get(), sig.data() + 1, &sigLen, info.data(), info.size()) != 1) return fail(ossl::LastError());
  sig.resize(sigLen + 1);
  const Bytes sha256WithRSA = der::Seq({der::ObjectId(der::OID("1.2.840.113549.1.1.11")), der::NullValue()});
  return der::Seq({info, sha256WithRSA, der::Encode(der::kUniversal, false, der::kBitString, sig)});
}

// Walks the DER only as far as the modulus, without building an OpenSSL request. Each Expect reads
// the next element, so the calls must follow the order of the fields.
bool RequestMatchesKey(const Bytes& csrDER, const PrivateKey& key) {
  namespace der = pkcs12::der;
  if (key.BaseId() != EVP_PKEY_RSA) return false;
  // CertificationRequest { info { version, subject, spki { algorithm, BIT STRING { n, e } } ... } ... }
  auto top = der::One(csrDER);
  if (!top) return false;
  auto req = der::Sequence(*top);
  if (!req) return false;
  auto infoV = req->Expect(der::kSequence, true);
  if (!infoV) return false;
  auto info = der::Sequence(*infoV);
  // The version and subject are read only to reach the public key behind them.
  if (!info->Expect(der::kInteger, false) || !info->Expect(der::kSequence, true)) return false;
  auto spkiV = info->Expect(der::kSequence, true);
  if (!spkiV) return false;
  auto spki = der::Sequence(*spkiV);
  auto alg = spki->Expect(der::kSequence, true);
  auto bits = spki->Expect(der::kBitString, false);
  if (!alg || !bits || bits->content.empty() || bits->content[0] != 0) return false;
  auto rsaV = der::One(bits->content.subspan(1));
  if (!rsaV) return false;
  auto rsa = der::Sequence(*rsaV);
  if (!rsa) return false;
  auto modulus = rsa->Expect(der::kInteger, false);
  if (!modulus) return false;
  auto parts = RSAPublicPartsOf(key);
  // Both sides are INTEGER contents including any leading zero byte, so equal moduli have equal
  // lengths. The size test comes first because std::equal takes its length from the first range
  // alone.
  return parts && parts->modulus.size() == modulus->content.size() &&
         std::equal(parts->modulus.begin(), parts->modulus.end(), modulus->content.begin());
}

std::string CertChainToPEM(const std::vector<Certificate>& certs) {
  std::string out;
  for (const Certificate& c : certs) out += EncodePEMBlock("CERTIFICATE", c.Der());
  return out;
}

// The zone is literal text and holds because gmtime_r fills the fields in UTC. The epoch gives
// "1970-01-01 00:00:00 +0000 UTC"; fractions of a second are not shown.
std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

}  // namespace ostrel::common::pki
