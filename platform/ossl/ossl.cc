/*
 * Parses DER certificates and private keys into shared handles, reads fields from them, and
 * supplies random bytes and digests from OpenSSL. The parsers first look up the raw input in a
 * process-wide cache and store a result after its checks have passed, so a refused input is parsed
 * again each time. Error texts come from OpenSSL's per-thread queue through LastError, which also
 * empties it so that old entries do not turn up in a later failure. Accessors of an empty handle
 * give an empty value.
 */
#include "platform/ossl/ossl.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace ostrel::ossl {
namespace {

// Allocated once and not destroyed, so that the cache stays usable by code that still runs during
// process exit.
Cache<Certificate>& CertCache() {
  static auto* c = new Cache<Certificate>();
  return *c;
}
Cache<PKey>& KeyCache() {
  static auto* c = new Cache<PKey>();
  return *c;
}

std::string KeyOf(std::span<const std::uint8_t> der) { return std::string(der.begin(), der.end()); }

// The length of the DER value at the front of `der` (header and content), or
// 0 when its header cannot be read.
std::size_t ValueLength(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return 0;
  std::size_t pos = 1;
  // Low five bits all set mean that the tag number follows in further octets. All but the last of
  // these have the top bit set, so the loop stops at the last and the step after it skips that
  // one.
  if ((der[0] & 0x1f) == 0x1f) {  // high tag number
    while (pos < der.size() && (der[pos] & 0x80)) ++pos;
    ++pos;
  }
  if (pos >= der.size()) return 0;
  std::size_t len = der[pos++];
  // Long form: the low seven bits give the number of length octets. 30 82 01 0a has n = 2 and len
  // = 0x010a = 266, so pos ends at 4 and the result is 270.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // n == 0 is the indefinite length, which DER forbids; four octets are the most accepted.
    if (n == 0 || n > 4 || pos + n > der.size()) return 0;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[pos++];
  }
  if (len > der.size() - pos) return 0;
  return pos + len;
}

// The identifier octet of the second element of the SEQUENCE `der`, or 0.
// PKCS#1 keys carry an INTEGER there, SEC 1 keys an OCTET STRING, PKCS#8 a
// SEQUENCE: OpenSSL's decoders take any of them whatever structure is asked
// for, so the form is checked here.
std::uint8_t SecondElementTag(std::span<const std::uint8_t> der) {
  std::size_t total = ValueLength(der);
  if (total == 0 || der[0] != 0x30) return 0;
  std::size_t hdr = der[1] & 0x80 ? 2 + (der[1] & 0x7f) : 2;
  std::span<const std::uint8_t> content = der.subspan(hdr, total - hdr);
  // The first element's full length is the offset of the second. Content 02 01 00 30 ... starts
  // with a three-byte INTEGER, so content[3], here 0x30, is returned; with a single element there
  // is no such octet.
  std::size_t first = ValueLength(content);
  if (first == 0 || first >= content.size()) return 0;
  return content[first];
}

std::string OrDefault(std::string s, std::string_view dflt) { return s.empty() ? std::string(dflt) : s; }

std::string NameText(const X509_NAME* name) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  // data will point into the BIO's own buffer, so the text is copied out before bio is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) return "";
  return std::string(reinterpret_cast<const char*>(der), len);
}

}  // namespace

std::string LastError() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    // Some codes, such as system errors, have no reason text; those get the generic form with the
    // code.
    if (reason != nullptr) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  ERR_clear_error();
  return out;
}

void ClearErrors() { ERR_clear_error(); }

PKey PKey::Adopt(EVP_PKEY* k) {
  PKey p;
  if (k != nullptr) p.k_.reset(k, EVP_PKEY_free);
  return p;
}
// The extra reference is what the new handle frees later, so the caller's own reference stays
// valid.
PKey PKey::Share(EVP_PKEY* k) {
  if (k == nullptr) return PKey();
  EVP_PKEY_up_ref(k);
  return Adopt(k);
}
int PKey::BaseId() const { return k_ ? EVP_PKEY_get_base_id(k_.get()) : 0; }

Certificate Certificate::Adopt(X509* x) {
  Certificate c;
  if (x != nullptr) c.x_.reset(x, X509_free);
  return c;
}

Bytes Certificate::Der() const {
  if (!x_) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(x_.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

PKey Certificate::PublicKey() const { return x_ ? PKey::Share(X509_get0_pubkey(x_.get())) : PKey(); }

bool Certificate::IsCA() const { return x_ && (X509_get_extension_flags(x_.get()) & EXFLAG_CA) != 0; }

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return x_ ? FromAsn1Time(X509_get0_notBefore(x_.get())) : std::chrono::system_clock::time_point();
}
std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return x_ ? FromAsn1Time(X509_get0_notAfter(x_.get())) : std::chrono::system_clock::time_point();
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!x_) return out;
  Ptr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_.get(), NID_subject_alt_name, nullptr, nullptr)));
  // OpenSSL gives null when the extension is absent, cannot be decoded or occurs twice; all of
  // these yield an empty list.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

std::string Certificate::CommonName() const {
  if (!x_) return "";
  const X509_NAME* name = X509_get_subject_name(x_.get());
  std::string cn;
  // The last common name counts, as in name records that keep one.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // An entry that cannot be converted to UTF-8 is passed over, and the name found before it is
    // kept.
    if (n >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return cn;
}

std::string Certificate::SubjectRFC2253() const { return x_ ? NameText(X509_get_subject_name(x_.get())) : ""; }
std::string Certificate::IssuerRFC2253() const { return x_ ? NameText(X509_get_issuer_name(x_.get())) : ""; }

bool Certificate::IssuerDiffersFromSubject() const {
  return x_ && NameDer(X509_get_issuer_name(x_.get())) != NameDer(X509_get_subject_name(x_.get()));
}

std::expected<Certificate, std::string> ParseCertificate(std::span<const std::uint8_t> der) {
  std::string key = KeyOf(der);
  Certificate cached;
  if (CertCache().Find(key, &cached)) return cached;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected("x509: " + OrDefault(LastError(), "malformed certificate"));
  Certificate c = Certificate::Adopt(x);
  // d2i_X509 has moved p past what it read. The handle already owns x, so this return frees it.
  if (p != der.data() + der.size()) return std::unexpected(std::string("x509: trailing data"));
  // The parsed object caches its extensions on first use; do it now, before
  // it is shared.
  X509_get_extension_flags(x);
  // Decodes the public key now as well. A key that OpenSSL cannot decode does not make the
  // certificate invalid here: the errors are dropped, and PublicKey() gives an empty handle.
  if (X509_get0_pubkey(x) == nullptr) ClearErrors();
  CertCache().Put(std::move(key), c);
  return c;
}

std::expected<Certificate, std::string> ParseCertificatePrefix(std::span<const std::uint8_t>& der) {
  std::size_t n = ValueLength(der);
  if (n == 0) return std::unexpected(std::string("x509: malformed certificate"));
  auto c = ParseCertificate(der.first(n));
  // On failure der stays where it was; on success repeated calls can walk through concatenated
  // certificates until der is empty.
  if (c) der = der.subspan(n);
  return c;
}

std::expected<PKey, std::string> ParsePrivateKey(KeyFormat format, std::span<const std::uint8_t> der) {
  // The format digit keeps results apart: bytes accepted as PKCS8 are stored under "2...", so
  // asking for the same bytes as PKCS1 looks under "0..." and still goes through the structure
  // check.
  std::string key = std::string(1, static_cast<char>('0' + static_cast<int>(format))) + KeyOf(der);
  PKey cached;
  if (KeyCache().Find(key, &cached)) return cached;
  const char* structure = "PrivateKeyInfo";
  const char* keytype = nullptr;
  std::uint8_t second = 0x30;
  if (format == KeyFormat::PKCS1) {
    structure = "type-specific";
    keytype = "RSA";
    second = 0x02;
  } else if (format == KeyFormat::SEC1) {
    structure = "type-specific";
    keytype = "EC";
    second = 0x04;
  }
  if (SecondElementTag(der) != second) return std::unexpected(std::string("malformed key structure"));
  EVP_PKEY* out = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&out, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return std::unexpected(OrDefault(LastError(), "no decoder"));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Adopted before the result is checked, so that a key left in out is freed on the error returns.
  PKey k = PKey::Adopt(out);
  if (ok != 1 || !k) return std::unexpected(OrDefault(LastError(), "malformed key"));
  ClearErrors();  // the decoders that did not match leave entries behind
  if (left != 0) return std::unexpected(std::string("trailing data"));
  KeyCache().Put(std::move(key), k);
  return k;
}

std::expected<Bytes, std::string> MarshalPKCS8(const PKey& key) {
  if (!key) return std::unexpected(std::string("no key"));
  Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return std::unexpected(OrDefault(LastError(), "key cannot be encoded as PKCS#8"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return std::unexpected(OrDefault(LastError(), "key cannot be encoded as PKCS#8"));
  Bytes out(der, der + n);
  // The buffer holds the private key in clear, so it is wiped before being freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

std::chrono::system_clock::time_point FromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // Null is checked first because ASN1_TIME_to_tm takes it to mean the current time. The fields
  // are in UTC, hence timegm; mktime would shift the result by the local zone. Failure gives the
  // epoch.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

namespace {
class OpenSSLRandom final : public RandomSource {
 public:
  std::expected<void, std::string> Read(std::span<std::uint8_t> out) override {
    // An empty request succeeds without calling OpenSSL.
    if (out.empty()) return {};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
      return std::unexpected("random source: " + OrDefault(LastError(), "failure"));
    return {};
  }
};

const EVP_MD* Fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has it
  return md;
}
}  // namespace

RandomSource& SystemRandom() {
  static OpenSSLRandom r;
  return r;
}

const EVP_MD* SHA1() {
  // The static is initialised once even when first calls race, and the fetched digest is kept for
  // the life of the process, so callers must not free it.
  static const EVP_MD* md = Fetch("SHA1");
  return md;
}
const EVP_MD* SHA256() {
  static const EVP_MD* md = Fetch("SHA256");
  return md;
}

}  // namespace ostrel::ossl
