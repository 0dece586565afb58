// The file structures of PKCS#12: reading a file into its bags, and writing
// key stores and trust stores.
#include "pkg/pkcs12/pkcs12.h"

#include <openssl/crypto.h>

#include "pkg/pkcs12/der.h"
#include "pkg/pkcs12/internal.h"

namespace ostrel::pkcs12 {
namespace {

using der::View;

namespace oid {
// Encodes the identifier on the first call and returns a reference that stays valid until the
// program ends. The bytes are the content octets alone, without tag and length: that is what Is
// compares with parsed values, and der::ObjectId adds the header when writing.
#define OSTREL_OID(Name, dotted)              \
  const Bytes& Name() {                       \
    static const Bytes b = der::OID(dotted); \
    return b;                                 \
  }
OSTREL_OID(DataContentType, "1.2.840.113549.1.7.1")
OSTREL_OID(EncryptedDataContentType, "1.2.840.113549.1.7.6")
OSTREL_OID(CertBag, "1.2.840.113549.1.12.10.1.3")
OSTREL_OID(PKCS8ShroundedKeyBag, "1.2.840.113549.1.12.10.1.2")
OSTREL_OID(CertTypeX509Certificate, "1.2.840.113549.1.9.22.1")
OSTREL_OID(FriendlyName, "1.2.840.113549.1.9.20")
OSTREL_OID(LocalKeyID, "1.2.840.113549.1.9.21")
OSTREL_OID(JavaTrustStore, "2.16.840.1.113894.746875.1.1")
OSTREL_OID(AnyExtendedKeyUsage, "2.5.29.37.0")
#undef OSTREL_OID
}  // namespace oid

// Used for the key derivation of both key bags and certificate safes. The MAC count is a separate
// argument of makePfx: Encode passes this value, the other writers pass 1.
constexpr std::int64_t kIterations = 2048;
constexpr std::size_t kSaltLen = 8;

// The sizes are compared first, so std::equal cannot read past the end of b.
bool Is(View a, const Bytes& b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

errors::ErrorValue Asn1Error(const std::string& msg) { return errors::New(msg); }
// Callers pass just the step that failed; the package name is put in front here.
errors::ErrorValue Prefixed(const std::string& prefix, const errors::ErrorValue& cause) {
  return errors::WithPrefix("pkcs12: " + prefix, cause);
}

// ---- reading

struct safeBag {
  // A copy of the identifier's content octets, while Value stays a view and depends on the buffer
  // it was parsed from.
  Bytes Id;
  View Value;  // content of the [0] EXPLICIT wrapper: one encoded value
  // Attribute values are dropped while reading; the identifiers are enough for the trust marker
  // check in DecodeTrustStore.
  std::vector<Bytes> AttributeIds;

  bool hasAttribute(const Bytes& id) const {
    for (const auto& a : AttributeIds)
      if (a == id) return true;
    return false;
  }
};

// Both members borrow from the parsed input, so a contentInfo must not outlive that buffer.
struct contentInfo {
  View ContentType;
  std::optional<View> Content;  // inside [0] EXPLICIT
};

errors::Result<contentInfo> ParseContentInfo(const der::Value& v) {
  auto r = der::Sequence(v);
  if (!r) return std::unexpected(Asn1Error(r.error()));
  auto t = r->Expect(der::kOID, false);
  if (!t) return std::unexpected(Asn1Error(t.error()));
  auto type = der::ObjectIdentifier(*t);
  if (!type) return std::unexpected(Asn1Error(type.error()));
  contentInfo ci{*type, std::nullopt};
  auto c = r->OptionalContext(0, true);
  if (!c) return std::unexpected(Asn1Error(c.error()));
  // A missing content is not an error here. getSafeContents tests for it, so that it can first
  // reject an outer content type it does not support.
  if (*c) ci.Content = (*c)->content;
  return ci;
}

// `unmarshal`: one DER value filling the input.
errors::Result<der::Value> unmarshal(View in) {
  // Next moves rest past the value it reads, so whatever remains is trailing data. For the bytes
  // 05 00 00 it takes the NULL 05 00, leaves one byte, and the input is refused.
  View rest = in;
  auto v = der::Next(rest);
  if (!v) return std::unexpected(Asn1Error(v.error()));
  if (!rest.empty()) return std::unexpected(Failure("trailing data found"));
  return *v;
}

// The octets of an OCTET STRING that fills the input.
errors::Result<View> OctetsOf(View in) {
  auto v = unmarshal(in);
  if (!v) return std::unexpected(v.error());
  auto o = der::OctetString(*v);
  if (!o) return std::unexpected(Asn1Error(o.error()));
  return *o;
}

// Walks a SEQUENCE of bags, each an identifier, a [0] value and an optional SET of attributes, and
// appends them in file order. The stored values point into safeContents, so that buffer must live
// as long as the bags. On failure the bags already appended stay in the vector; getSafeContents
// then discards the whole result.
errors::Status AppendBags(View safeContents, std::vector<safeBag>& bags) {
  auto v = unmarshal(safeContents);
  if (!v) return std::unexpected(v.error());
  auto seq = der::Sequence(*v);
  if (!seq) return std::unexpected(Asn1Error(seq.error()));
  while (!seq->Empty()) {
    auto bagV = seq->Expect(der::kSequence, true);
    if (!bagV) return std::unexpected(Asn1Error(bagV.error()));
    auto br = der::Sequence(*bagV);
    auto idV = br->Expect(der::kOID, false);
    if (!idV) return std::unexpected(Asn1Error(idV.error()));
    auto id = der::ObjectIdentifier(*idV);
    if (!id) return std::unexpected(Asn1Error(id.error()));
    auto value = br->OptionalContext(0, true);
    if (!value) return std::unexpected(Asn1Error(value.error()));
    // OptionalContext reports an absent element as success with no value, but a bag must have one,
    // so absence becomes an error here.
    if (!*value) return std::unexpected(Asn1Error("asn1: syntax error: sequence truncated"));
    safeBag bag{Bytes(id->begin(), id->end()), (*value)->content, {}};
    auto attrs = br->OptionalUniversal(der::kSet, true);
    if (!attrs) return std::unexpected(Asn1Error(attrs.error()));
    if (*attrs) {
      der::Reader ar(std::move((*attrs)->content));
      while (!ar.Empty()) {
        auto a = ar.Expect(der::kSequence, true);
        if (!a) return std::unexpected(Asn1Error(a.error()));
        auto aseq = der::Sequence(*a);
        auto aid = aseq->Expect(der::kOID, false);
        if (!aid) return std::unexpected(Asn1Error(aid.error()));
        auto aidc = der::ObjectIdentifier(*aid);
        if (!aidc) return std::unexpected(Asn1Error(aidc.error()));
        // The value set must be present for the attribute to be well formed, though its content is
        // not kept.
        auto aval = aseq->Expect(der::kSet, true);
        if (!aval) return std::unexpected(Asn1Error(aval.error()));
        bag.AttributeIds.emplace_back(aidc->begin(), aidc->end());
      }
    }
    bags.push_back(std::move(bag));
  }
  return {};
}

struct SafeContents {
  std::vector<safeBag> bags;  // views into the file or into `decrypted`
  Bytes password;             // the password in effect
  // Plaintexts that bag values point into. When this vector grows it moves its elements, and a
  // moved Bytes keeps its heap buffer, so views into earlier plaintexts stay valid.
  std::vector<Bytes> decrypted;

  SafeContents() = default;
  // Declaring the move constructor removes the copy constructor. A copy would hold views into the
  // buffers of the original, whereas a move carries the buffers along and leaves the source with
  // nothing to wipe.
  SafeContents(SafeContents&&) = default;
  ~SafeContents() {
    // Runs before the members are destroyed, while the buffers still exist. Bag values that point
    // into them must not be used after this object is gone.
    for (Bytes& b : decrypted) OPENSSL_cleanse(b.data(), b.size());
  }
};

// Opens the outer structure, checks the MAC, then turns every item of the authenticated safe into
// bags. expectedItems is 2 for a key store (certificates and keys) and 1 for a trust store. Bags
// from an unencrypted item point into p12Data and those from an encrypted item into the result's
// decrypted buffers, so the caller must keep p12Data alive while it uses the bags.
errors::Result<SafeContents> getSafeContents(View p12Data, const Bytes& password, std::size_t expectedItems) {
  // The PFX PDU: version, authSafe, macData OPTIONAL.
  View rest = p12Data;
  auto top = der::Next(rest);
  // Gives errors in the outer structure one common message. Later steps return their own errors,
  // so a wrong password or an unsupported feature can be told apart from a malformed file.
  auto reading = [](const std::string& why) { return std::unexpected(errors::New("pkcs12: error reading P12 data: " + why)); };
  if (!top) return reading(top.error());
  if (!rest.empty()) return reading("trailing data found");
  auto pfx = der::Sequence(*top);
  if (!pfx) return reading(pfx.error());
  auto versionV = pfx->Expect(der::kInteger, false);
  if (!versionV) return reading(versionV.error());
  auto version = der::Integer(*versionV);
  if (!version) return reading(version.error());
  auto authSafeV = pfx->Expect(der::kSequence, true);
  if (!authSafeV) return reading(authSafeV.error());
  auto authSafe = ParseContentInfo(*authSafeV);
  if (!authSafe) return reading(authSafe.error().Text());
  std::optional<macData> mac;
  auto macV = pfx->OptionalUniversal(der::kSequence, true);
  if (!macV) return reading(macV.error());
  if (*macV) {
    macData m;
    auto mr = der::Sequence(**macV);
    auto digestInfoV = mr->Expect(der::kSequence, true);
    if (!digestInfoV) return reading(digestInfoV.error());
    auto dr = der::Sequence(*digestInfoV);
    auto algV = dr->Expect(der::kSequence, true);
    if (!algV) return reading(algV.error());
    auto alg = ParseAlgorithmIdentifier(*algV);
    if (!alg) return reading(alg.error().Text());
    m.Algorithm = std::move(*alg);
    auto digestV = dr->Expect(der::kOctetString, false);
    if (!digestV) return reading(digestV.error());
    // Digest and salt are copied, so the macData does not depend on the input buffer.
    m.Digest.assign(digestV->content.begin(), digestV->content.end());
    auto saltV = mr->Expect(der::kOctetString, false);
    if (!saltV) return reading(saltV.error());
    m.MacSalt.assign(saltV->content.begin(), saltV->content.end());
    auto itV = mr->OptionalUniversal(der::kInteger, false);
    if (!itV) return reading(itV.error());
    // The count is optional in the format, and makePfx leaves it out when it is 1. If it is
    // absent, m.Iterations keeps its initial value.
    if (*itV) {
      auto it = der::Integer(**itV);
      if (!it) return reading(it.error());
      m.Iterations = *it;
    }
    mac = std::move(m);
  }

  // The version was parsed earlier but is judged only now, so a file that is both malformed and of
  // another version is reported as a reading error.
  if (*version != 3) return std::unexpected(NotImplemented("can only decode v3 PFX PDU's"));
  if (!Is(authSafe->ContentType, oid::DataContentType()))
    return std::unexpected(NotImplemented("only password-protected PFX is implemented"));
  if (!authSafe->Content) return std::unexpected(Asn1Error("asn1: syntax error: sequence truncated"));
  // These octets, without their OCTET STRING header, are the bytes the MAC covers; makePfx passes
  // the same span to computeMac.
  auto authenticated = OctetsOf(*authSafe->Content);
  if (!authenticated) return std::unexpected(authenticated.error());

  SafeContents out;
  out.password = password;
  // The empty password in its encoded form: no characters, just the two-byte zero terminator.
  static const Bytes kEmptyPassword = {0, 0};
  if (mac) {
    auto st = verifyMac(*mac, *authenticated, password);
    // The second attempt is made only for a MAC mismatch under the empty password. Other errors,
    // such as an unsupported algorithm, are returned as they are.
    if (!st && IsErrIncorrectPassword(st.error()) && password == kEmptyPassword) {
      // Some tools compute the MAC over no password bytes at all.
      if (verifyMac(*mac, *authenticated, {})) {
        // The password that matched must also be the one used for decryption. Clearing it makes
        // pbDecrypt below, and the key bag decryption in DecodeChain, work with zero bytes instead
        // of the two-byte terminator.
        out.password.clear();
        st = {};
      }
    }
    if (!st) return std::unexpected(st.error());
  } else if (password != kEmptyPassword) {
    // A file without a MAC is accepted with the empty password alone; any other password stops
    // here, before anything is decrypted.
    return std::unexpected(Failure("no MAC in data"));
  }

  auto safeV = unmarshal(*authenticated);
  if (!safeV) return std::unexpected(safeV.error());
  auto safe = der::Sequence(*safeV);
  if (!safe) return std::unexpected(Asn1Error(safe.error()));
  // The items are collected first, so that their number is checked before the costly key
  // derivation starts.
  std::vector<contentInfo> items;
  while (!safe->Empty()) {
    auto item = safe->Expect(der::kSequence, true);
    if (!item) return std::unexpected(Asn1Error(item.error()));
    auto ci = ParseContentInfo(*item);
    if (!ci) return std::unexpected(ci.error());
    items.push_back(*ci);
  }
  if (items.size() != expectedItems) {
    if (expectedItems == 2) return std::unexpected(NotImplemented("expected exactly two items in the authenticated safe"));
    return std::unexpected(NotImplemented("expected exactly one item in the authenticated safe"));
  }

  // Items are handled in file order and their bags appended to one list, so the bags keep the
  // order of the file across items.
  for (const contentInfo& ci : items) {
    if (!ci.Content) return std::unexpected(Asn1Error("asn1: syntax error: sequence truncated"));
    View contents;
    if (Is(ci.ContentType, oid::DataContentType())) {
      auto o = OctetsOf(*ci.Content);
      if (!o) return std::unexpected(o.error());
      // Plain data wraps the bags in an OCTET STRING, which has to be removed first. The decrypted
      // branch has no such layer.
      contents = *o;
    } else if (Is(ci.ContentType, oid::EncryptedDataContentType())) {
      // EncryptedData: version, encryptedContentInfo.
      auto ed = unmarshal(*ci.Content);
      if (!ed) return std::unexpected(ed.error());
      auto er = der::Sequence(*ed);
      if (!er) return std::unexpected(Asn1Error(er.error()));
      auto vV = er->Expect(der::kInteger, false);
      if (!vV) return std::unexpected(Asn1Error(vV.error()));
      auto v = der::Integer(*vV);
      if (!v) return std::unexpected(Asn1Error(v.error()));
      auto eciV = er->Expect(der::kSequence, true);
      if (!eciV) return std::unexpected(Asn1Error(eciV.error()));
      if (*v != 0) return std::unexpected(NotImplemented("only version 0 of EncryptedData is supported"));
      auto eci = der::Sequence(*eciV);
      auto ctV = eci->Expect(der::kOID, false);
      if (!ctV) return std::unexpected(Asn1Error(ctV.error()));
      auto algV = eci->Expect(der::kSequence, true);
      if (!algV) return std::unexpected(Asn1Error(algV.error()));
      auto alg = ParseAlgorithmIdentifier(*algV);
      if (!alg) return std::unexpected(alg.error());
      // The ciphertext is tagged [0] IMPLICIT: the context tag replaces that of the OCTET STRING,
      // so the content is the ciphertext itself and nothing inside needs unwrapping.
      auto data = eci->OptionalContext(0, false);
      if (!data) return std::unexpected(Asn1Error(data.error()));
      View encrypted = *data ? (*data)->content : View();
      // Uses out.password, not the parameter, because the MAC check may have switched to the
      // variant without bytes.
      auto dec = pbDecrypt(*alg, encrypted, out.password);
      if (!dec) return std::unexpected(dec.error());
      // Store the plaintext before taking a view of it: the bags need a buffer that lives as long
      // as the result, and dec ends with this branch.
      out.decrypted.push_back(std::move(*dec));
      contents = out.decrypted.back();
    } else {
      return std::unexpected(
          NotImplemented("only data and encryptedData content types are supported in authenticated safe"));
    }
    if (auto st = AppendBags(contents, out.bags); !st) return std::unexpected(st.error());
  }
  return out;
}

// Unwraps the certificate from its type identifier, [0] wrapper and OCTET STRING. The type is
// compared only after the octets have been extracted, so a malformed bag is reported as a decoding
// error even if its type is unsupported too.
errors::Result<Certificate> decodeCertBag(View bagValue) {
  auto v = unmarshal(bagValue);
  if (!v) return std::unexpected(Prefixed("error decoding cert bag: ", v.error()));
  auto r = der::Sequence(*v);
  if (!r) return std::unexpected(Prefixed("error decoding cert bag: ", Asn1Error(r.error())));
  auto idV = r->Expect(der::kOID, false);
  if (!idV) return std::unexpected(Prefixed("error decoding cert bag: ", Asn1Error(idV.error())));
  auto data = r->OptionalContext(0, true);
  if (!data) return std::unexpected(Prefixed("error decoding cert bag: ", Asn1Error(data.error())));
  if (!*data) return std::unexpected(Prefixed("error decoding cert bag: ", Asn1Error("asn1: syntax error: sequence truncated")));
  auto octets = OctetsOf((*data)->content);
  if (!octets) return std::unexpected(Prefixed("error decoding cert bag: ", octets.error()));
  if (!Is(idV->content, oid::CertTypeX509Certificate()))
    return std::unexpected(NotImplemented("only X509 certificates are supported"));
  // A run of DER certificates; exactly one is allowed.
  View rest = *octets;
  std::vector<Certificate> certs;
  while (!rest.empty()) {
    // Takes one certificate off the front of rest, which is what lets the loop end. Bytes after
    // the certificate that do not parse give a parse error, not the count error below.
    auto c = ossl::ParseCertificatePrefix(rest);
    if (!c) return std::unexpected(errors::New(c.error()));
    certs.push_back(*c);
  }
  // Empty octets skip the loop and fail here with a count of 0, as two certificates do with a
  // count of 2.
  if (certs.size() != 1) return std::unexpected(Failure("expected exactly one certificate in the certBag"));
  return certs[0];
}

// The bag holds an algorithm identifier and an OCTET STRING of ciphertext; the plaintext is a
// PKCS#8 key. The password must be the one getSafeContents settled on, which can differ from the
// encoded password the caller started with.
errors::Result<PrivateKey> decodePkcs8ShroudedKeyBag(View bagValue, const Bytes& password) {
  auto v = unmarshal(bagValue);
  auto decoding = [](const errors::ErrorValue& e) {
    return std::unexpected(Prefixed("error decoding PKCS#8 shrouded key bag: ", e));
  };
  if (!v) return decoding(v.error());
  auto r = der::Sequence(*v);
  if (!r) return decoding(Asn1Error(r.error()));
  auto algV = r->Expect(der::kSequence, true);
  if (!algV) return decoding(Asn1Error(algV.error()));
  auto alg = ParseAlgorithmIdentifier(*algV);
  if (!alg) return decoding(alg.error());
  auto data = r->Expect(der::kOctetString, false);
  if (!data) return decoding(Asn1Error(data.error()));
  auto plain = pbDecrypt(*alg, data->content, password);
  if (!plain) return std::unexpected(Prefixed("error decrypting PKCS#8 shrouded key bag: ", plain.error()));
  // Declared after plain and therefore destroyed before it, so the decrypted key is wiped while
  // its buffer still exists, on the error returns below as well as on success.
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{*plain};
  // Just a check that the plaintext is one DER value with nothing after it. The parsed value is
  // dropped and ParsePrivateKey reads the bytes again.
  if (auto one = unmarshal(*plain); !one)
    return std::unexpected(Prefixed("error unmarshaling decrypted private key: ", one.error()));
  auto key = ossl::ParsePrivateKey(ossl::KeyFormat::PKCS8, *plain);
  if (!key) return std::unexpected(Prefixed("error parsing PKCS#8 private key: ", errors::New(key.error())));
  return *key;
}

// ---- writing

errors::Result<Bytes> RandomBytes(ossl::RandomSource& rand, std::size_t n) {
  Bytes b(n);
  // A failed read returns the error, so a partly filled buffer does not reach the callers as a
  // salt.
  auto st = rand.Read(b);
  if (!st) return std::unexpected(errors::New(st.error()));
  return b;
}

// An attribute is an identifier followed by a SET of values; the writers here put a single value
// in it.
Bytes Attribute(const Bytes& id, const Bytes& value) { return der::Seq({der::ObjectId(id), der::SetOf({value})}); }

// The identifier is the SHA-1 digest of the whole DER certificate, 20 bytes. The same attribute
// goes on the key bag and on its leaf certificate to pair them. DecodeChain does not rely on it
// and compares public keys instead.
Bytes LocalKeyIdAttribute(const Certificate& cert) {
  return Attribute(oid::LocalKeyID(), der::Octets(sha1Sum(cert.Der())));
}

errors::Result<Bytes> FriendlyNameAttribute(const std::string& name) {
  // Unlike passwords, the name is encoded without the zero terminator: "ab" becomes 00 61 00 62. A
  // name that cannot be encoded makes the writer fail.
  auto bmp = bmpString(name);
  if (!bmp) return std::unexpected(bmp.error());
  return Attribute(oid::FriendlyName(), der::String(der::kBMPString, *bmp));
}

// The value says trusted for any purpose, while DecodeTrustStore looks at the attribute's
// identifier alone.
Bytes TrustedAttribute() { return Attribute(oid::JavaTrustStore(), der::ObjectId(oid::AnyExtendedKeyUsage())); }

// Two layers, innermost first: the certificate in an OCTET STRING beside its type, then that
// structure as the [0] value of a bag. decodeCertBag and AppendBags undo them in reverse order. CA
// certificates in key stores come with an empty attribute list.
Bytes makeCertBag(const Certificate& cert, std::vector<Bytes> attributes) {
  Bytes certBag = der::Seq({der::ObjectId(oid::CertTypeX509Certificate()), der::Explicit(0, der::Octets(cert.Der()))});
  return der::Seq({der::ObjectId(oid::CertBag()), der::Explicit(0, certBag), der::SetOf(std::move(attributes))});
}

errors::Result<Bytes> makeKeyBag(ossl::RandomSource& rand, const PrivateKey& key, const Bytes& password,
                                 std::vector<Bytes> attributes) {
  auto pkcs8 = ossl::MarshalPKCS8(key);
  if (!pkcs8) return std::unexpected(Prefixed("error encoding PKCS#8 private key: ", errors::New(pkcs8.error())));
  // Set up as soon as the unencrypted key exists, so that a failing salt read or encryption also
  // wipes it.
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{*pkcs8};
  auto salt = RandomBytes(rand, kSaltLen);
  if (!salt) return std::unexpected(Prefixed("error reading random salt: ", salt.error()));
  // The salt and count are part of the algorithm identifier. The same alg drives the encryption
  // and is written beside the ciphertext, so a reader derives the same key from the file.
  AlgorithmIdentifier alg{oids::PBEWithSHAAnd3KeyTripleDESCBC(), EncodePbeParams({*salt, kIterations})};
  auto encrypted = pbEncrypt(alg, *pkcs8, password);
  if (!encrypted) return std::unexpected(Prefixed("error encrypting PKCS#8 shrouded key bag: ", encrypted.error()));
  Bytes epki = der::Seq({EncodeAlgorithmIdentifier(alg), der::Octets(*encrypted)});
  return der::Seq({der::ObjectId(oid::PKCS8ShroundedKeyBag()), der::Explicit(0, epki), der::SetOf(std::move(attributes))});
}

// The certificate safe: its bags encrypted with RC2-40 (also under the empty
// password).
errors::Result<Bytes> makeCertSafe(ossl::RandomSource& rand, const std::vector<Bytes>& bags, const Bytes& password) {
  auto salt = RandomBytes(rand, kSaltLen);
  if (!salt) return std::unexpected(salt.error());
  AlgorithmIdentifier alg{oids::PBEWithSHAAnd40BitRC2CBC(), EncodePbeParams({*salt, kIterations})};
  // The encoded list of bags is encrypted directly, without an OCTET STRING around it, which is
  // how getSafeContents passes the plaintext to AppendBags.
  auto encrypted = pbEncrypt(alg, der::SeqOf(bags), password);
  if (!encrypted) return std::unexpected(encrypted.error());
  // The inner content type describes the plaintext; the outer one, added below, marks the item as
  // encrypted. The ciphertext takes the implicit [0] tag that the reader expects.
  Bytes eci = der::Seq({der::ObjectId(oid::DataContentType()), EncodeAlgorithmIdentifier(alg),
                        der::ImplicitPrimitive(0, *encrypted)});
  // Version 0 is the one getSafeContents accepts.
  Bytes ed = der::Seq({der::Int(0), eci});
  return der::Seq({der::ObjectId(oid::EncryptedDataContentType()), der::Explicit(0, ed)});
}

// The safe itself is not encrypted, because makeKeyBag has already encrypted each key inside its
// bag. Attributes such as friendly names therefore stay readable without the password.
Bytes makeKeySafe(const std::vector<Bytes>& bags) {
  return der::Seq({der::ObjectId(oid::DataContentType()), der::Explicit(0, der::Octets(der::SeqOf(bags)))});
}

// Joins the finished items, computes the MAC over them and wraps both in the outer structure. The
// items must be complete by now, since a later change to their bytes would invalidate the MAC.
errors::Result<Bytes> makePfx(ossl::RandomSource& rand, const std::vector<Bytes>& items, const Bytes& password,
                              std::int64_t macIterations) {
  Bytes authSafe = der::SeqOf(items);
  auto salt = RandomBytes(rand, kSaltLen);
  if (!salt) return std::unexpected(salt.error());
  macData mac;
  mac.Algorithm.Algorithm = oids::SHA1();
  mac.MacSalt = std::move(*salt);
  mac.Iterations = macIterations;
  // Algorithm, salt and count must be set before this call; it fills in mac.Digest, which is
  // encoded next.
  if (auto st = computeMac(mac, authSafe, password); !st) return std::unexpected(st.error());
  Bytes digestInfo = der::Seq({EncodeAlgorithmIdentifier(mac.Algorithm), der::Octets(mac.Digest)});
  // The count has a default of 1 in the format and DER forbids encoding a default value, so 1 is
  // left out. A count of 2048 is written as 02 02 08 00.
  Bytes macDer = macIterations == 1 ? der::Seq({digestInfo, der::Octets(mac.MacSalt)})
                                    : der::Seq({digestInfo, der::Octets(mac.MacSalt), der::Int(macIterations)});
  // Wraps the very bytes the MAC was computed over; encoding the items again in another way could
  // break the match.
  Bytes contentInfo = der::Seq({der::ObjectId(oid::DataContentType()), der::Explicit(0, der::Octets(authSafe))});
  return der::Seq({der::Int(3), contentInfo, macDer});
}

}  // namespace

// Reads all bags first and sorts out the leaf afterwards, because the certificates may come before
// the key they belong to. Bags that are neither certificates nor shrouded keys are skipped,
// whereas DecodeTrustStore refuses them.
errors::Result<Chain> DecodeChain(std::span<const std::uint8_t> pfxData, std::string_view password) {
  auto bmp = bmpStringZeroTerminated(password);
  if (!bmp) return std::unexpected(bmp.error());
  auto safe = getSafeContents(pfxData, *bmp, 2);
  if (!safe) return std::unexpected(safe.error());
  std::vector<Certificate> certs;
  PrivateKey key;
  for (const safeBag& bag : safe->bags) {
    if (bag.Id == oid::CertBag()) {
      auto c = decodeCertBag(bag.Value);
      if (!c) return std::unexpected(c.error());
      certs.push_back(*c);
    } else if (bag.Id == oid::PKCS8ShroundedKeyBag()) {
      // A second key bag is refused before the work of decrypting it.
      if (key) return std::unexpected(Failure("expected exactly one key bag"));
      auto k = decodePkcs8ShroudedKeyBag(bag.Value, safe->password);
      if (!k) return std::unexpected(k.error());
      key = *k;
    }
  }
  // A file with neither certificate nor key is reported as lacking the certificate.
  if (certs.empty()) return std::unexpected(Failure("certificate missing"));
  if (!key) return std::unexpected(Failure("private key missing"));
  Chain out;
  out.privateKey = key;
  for (const Certificate& c : certs) {
    // The first certificate with the key's public key becomes the leaf; a later one with the same
    // key joins the CA certificates. For the order CA, leaf, root the result is the leaf with
    // caCerts {CA, root}. The test is for exactly 1 because EVP_PKEY_eq returns negative values
    // for keys of different types or unsupported comparisons, and those would count as true.
    if (!out.certificate && c.PublicKey() && EVP_PKEY_eq(c.PublicKey().get(), key.get()) == 1) {
      out.certificate = c;
    } else {
      out.caCerts.push_back(c);
    }
  }
  // Failed comparisons can leave entries in OpenSSL's per-thread error queue, where later code
  // could take them for its own. Clearing before the check below covers both outcomes.
  ossl::ClearErrors();
  if (!out.certificate) return std::unexpected(Failure("no certificate matches the private key"));
  return out;
}

// Expects a single item and accepts nothing but marked certificates; one bag that does not fit
// fails the whole store. A store without bags gives an empty list, not an error.
errors::Result<std::vector<Certificate>> DecodeTrustStore(std::span<const std::uint8_t> pfxData,
                                                          std::string_view password) {
  auto bmp = bmpStringZeroTerminated(password);
  if (!bmp) return std::unexpected(bmp.error());
  auto safe = getSafeContents(pfxData, *bmp, 1);
  if (!safe) return std::unexpected(safe.error());
  std::vector<Certificate> certs;
  for (const safeBag& bag : safe->bags) {
    if (bag.Id != oid::CertBag()) return std::unexpected(Failure("expected only certificate bags"));
    // The marker is checked before the certificate is parsed, so an unmarked bag gets this error
    // even if its content is malformed.
    if (!bag.hasAttribute(oid::JavaTrustStore()))
      return std::unexpected(Failure("trust store contains a certificate that is not marked as trusted"));
    auto c = decodeCertBag(bag.Value);
    if (!c) return std::unexpected(c.error());
    certs.push_back(*c);
  }
  return certs;
}

// Salts are drawn in a fixed order: key bag, certificate safe, MAC, 8 bytes each and 24 in all.
// With a deterministic random source, changing the order of these calls changes the output.
errors::Result<Bytes> Encode(ossl::RandomSource& rand, const PrivateKey& privateKey, const Certificate& certificate,
                             const std::vector<Certificate>& caCerts, std::string_view password) {
  auto pw = bmpStringZeroTerminated(password);
  if (!pw) return std::unexpected(pw.error());
  Bytes localKeyId = LocalKeyIdAttribute(certificate);
  auto keyBag = makeKeyBag(rand, privateKey, *pw, {localKeyId});
  if (!keyBag) return std::unexpected(keyBag.error());
  // The leaf goes first and shares its localKeyId with the key bag; the CA certificates follow in
  // the caller's order without attributes.
  std::vector<Bytes> certBags{makeCertBag(certificate, {localKeyId})};
  for (const Certificate& ca : caCerts) certBags.push_back(makeCertBag(ca, {}));
  auto certSafe = makeCertSafe(rand, certBags, *pw);
  if (!certSafe) return std::unexpected(certSafe.error());
  // Two items, certificates then keys, which is the number DecodeChain asks for.
  return makePfx(rand, {*certSafe, makeKeySafe({*keyBag})}, *pw, kIterations);
}

errors::Result<Bytes> EncodeTrustStore(ossl::RandomSource& rand, const std::vector<Certificate>& certs,
                                       std::string_view password) {
  std::vector<TrustStoreEntry> entries;
  // Certificates with equal subjects get equal friendly names; duplicates are neither merged nor
  // renamed.
  for (const Certificate& c : certs) entries.push_back({c, c.SubjectRFC2253()});
  return EncodeTrustStoreEntries(rand, entries, password);
}

errors::Result<Bytes> EncodeTrustStoreEntries(ossl::RandomSource& rand, const std::vector<TrustStoreEntry>& entries,
                                              std::string_view password) {
  auto pw = bmpStringZeroTerminated(password);
  if (!pw) return std::unexpected(pw.error());
  std::vector<Bytes> bags;
  for (const TrustStoreEntry& e : entries) {
    auto name = FriendlyNameAttribute(e.FriendlyName);
    if (!name) return std::unexpected(name.error());
    // Without the trusted attribute DecodeTrustStore would refuse the store. The friendly name is
    // not read back.
    bags.push_back(makeCertBag(e.Cert, {TrustedAttribute(), *name}));
  }
  auto certSafe = makeCertSafe(rand, bags, *pw);
  if (!certSafe) return std::unexpected(certSafe.error());
  // One item, as DecodeTrustStore expects. With a MAC count of 1, makePfx omits the count from the
  // file.
  return makePfx(rand, {*certSafe}, *pw, 1);
}

// Gathers all certificates into one safe and all keys into another, so the file has two items
// however many entries there are. One salt is drawn per key bag, then one for the certificate safe
// and one for the MAC: three entries use five salts, 40 bytes.
errors::Result<Bytes> EncodeKeyStoreEntries(ossl::RandomSource& rand, const std::vector<KeyStoreEntry>& entries,
                                            std::string_view password) {
  auto pw = bmpStringZeroTerminated(password);
  if (!pw) return std::unexpected(pw.error());
  std::vector<Bytes> certBags, keyBags;
  for (const KeyStoreEntry& e : entries) {
    Bytes localKeyId = LocalKeyIdAttribute(e.Cert);
    auto name = FriendlyNameAttribute(e.FriendlyName);
    if (!name) return std::unexpected(name.error());
    // Leaf and key bag carry the same localKeyId and name, which is how a reader can pair them
    // among several entries.
    certBags.push_back(makeCertBag(e.Cert, {localKeyId, *name}));
    // The CA certificates follow their own leaf. One that is shared by two entries is written
    // twice.
    for (const Certificate& ca : e.CACerts) certBags.push_back(makeCertBag(ca, {}));
    auto keyBag = makeKeyBag(rand, e.PrivateKey, *pw, {localKeyId, *name});
    if (!keyBag) return std::unexpected(keyBag.error());
    keyBags.push_back(std::move(*keyBag));
  }
  auto certSafe = makeCertSafe(rand, certBags, *pw);
  if (!certSafe) return std::unexpected(certSafe.error());
  return makePfx(rand, {*certSafe, makeKeySafe(keyBags)}, *pw, 1);
}

}  // namespace ostrel::pkcs12
