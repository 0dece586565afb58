// Key and trust stores: what the writers produce, what the readers accept
// (our own files and OpenSSL's), and damaged files.
#include "pkg/pkcs12/pkcs12.h"

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/pkcs12/der.h"
#include "pkg/pkcs12/internal.h"

namespace ostrel::pkcs12 {
namespace {

namespace t = pki_testing;

// Hands out 0, 1, 2, ... so files and their salt order are reproducible.
class CountingRandom final : public ossl::RandomSource {
 public:
  // The request size is logged before the buffer is filled, and the counter runs on from one call
  // to the next: two 8-byte reads give 0 to 7 and then 8 to 15. After 255 the counter wraps to 0.
  std::expected<void, std::string> Read(std::span<std::uint8_t> out) override {
    reads.push_back(out.size());
    for (auto& b : out) b = next++;
    return {};
  }
  std::uint8_t next = 0;
  // One entry per Read call, in call order. WrittenLayout compares the list with {8, 8, 8}, which
  // pins both the number of salts and their length.
  std::vector<std::size_t> reads;
};

// Fails at the first read, so an encoder that draws a salt has to stop and hand the error on to
// its caller.
class FailingRandom final : public ossl::RandomSource {
 public:
  std::expected<void, std::string> Read(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
};

// Members are initialised in declaration order. The keys therefore stand before the certificates
// built from them, and ca before inter, leaf and leaf2, which take it and caKey as arguments.
// Moving a member up past one it reads would use an object that is not yet constructed.
struct Material {
  ossl::PKey caKey = t::RSAKey(0), key = t::RSAKey(1), key2 = t::ECKey(0);
  ossl::Certificate ca = t::MakeCert({.subject = "/O=Ostrel/CN=Root", .isCA = true}, caKey, {}, {});
  ossl::Certificate inter = t::MakeCert({.subject = "/O=Ostrel/CN=Inter", .isCA = true, .serial = 2}, t::RSAKey(2), ca, caKey);
  ossl::Certificate leaf = t::MakeCert({.subject = "/CN=leaf", .dnsNames = {"leaf"}, .serial = 3}, key, ca, caKey);
  ossl::Certificate leaf2 = t::MakeCert({.subject = "/CN=leaf2", .serial = 4}, key2, ca, caKey);
};
// The static is built on the first call and then shared by the tests, so keys and certificates are
// made once per process. It is handed out as const because a change in one test would show up in
// the next.
const Material& M() {
  static Material m;
  return m;
}

// Certificates are compared by their DER bytes, so one EXPECT_EQ on two such lists checks content,
// count and order together.
std::vector<Bytes> Ders(const std::vector<ossl::Certificate>& cs) {
  std::vector<Bytes> out;
  for (const auto& c : cs) out.push_back(c.Der());
  return out;
}

TEST(Stores, RoundTrips) {
  const auto& m = M();
  // Plain ASCII, the empty password, and one with a two-byte and a three-byte UTF-8 sequence.
  // Those two are U+00E4 and U+4E2D, both below U+10000, so each still fits into a single UCS-2
  // unit.
  for (std::string pw : {"secret", "", "p\xc3\xa4ss\xe4\xb8\xad"}) {
    SCOPED_TRACE(pw);
    auto p12 = Encode(ossl::SystemRandom(), m.key, m.leaf, {m.inter, m.ca}, pw);
    ASSERT_TRUE(p12) << p12.error().Text();
    auto chain = DecodeChain(*p12, pw);
    ASSERT_TRUE(chain) << chain.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(chain->privateKey.get(), m.key.get()), 1);
    EXPECT_EQ(chain->certificate.Der(), m.leaf.Der());
    EXPECT_EQ(Ders(chain->caCerts), Ders({m.inter, m.ca}));
    // Appending a letter gives a wrong password in every round, the one with the empty password
    // included. The error must be the one callers can recognise as a password problem, not a
    // general parse failure.
    auto wrong = DecodeChain(*p12, pw + "x");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(IsErrIncorrectPassword(wrong.error()));

    // A trust store has no key to pick out a leaf by, so the certificates must come back in
    // exactly the order they were given.
    auto ts = EncodeTrustStore(ossl::SystemRandom(), {m.ca, m.inter, m.leaf}, pw);
    ASSERT_TRUE(ts);
    auto certs = DecodeTrustStore(*ts, pw);
    ASSERT_TRUE(certs) << certs.error().Text();
    EXPECT_EQ(Ders(*certs), Ders({m.ca, m.inter, m.leaf}));
  }
  // The boundary cases: no CA certificates and no trusted entries both read back as empty lists,
  // not as errors. A key store without entries can be written too, but reading it as a chain
  // reports the absent certificate.
  auto noCA = Encode(ossl::SystemRandom(), m.key, m.leaf, {}, "pw");
  EXPECT_TRUE(DecodeChain(*noCA, "pw")->caCerts.empty());
  auto empty = EncodeTrustStoreEntries(ossl::SystemRandom(), {}, "pw");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(DecodeTrustStore(*empty, "pw")->empty());
  auto noKeys = EncodeKeyStoreEntries(ossl::SystemRandom(), {}, "pw");
  EXPECT_EQ(DecodeChain(*noKeys, "pw").error().Text(), "pkcs12: certificate missing");
}

// The leaf is the certificate of the key, wherever it stands.
TEST(Stores, LeafByKeyAndEntryCounts) {
  const auto& m = M();
  // The arguments are swapped on purpose: the CA stands in the leaf's place and the leaf among the
  // CAs. Since m.key belongs to m.leaf, decoding must return leaf as the certificate and leave ca
  // in caCerts.
  auto caFirst = Encode(ossl::SystemRandom(), m.key, m.ca, {m.leaf}, "pw");
  auto chain = DecodeChain(*caFirst, "pw");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->certificate.Der(), m.leaf.Der());
  EXPECT_EQ(Ders(chain->caCerts), Ders({m.ca}));
  // Neither certificate fits the key here: ca was made with caKey and inter with RSAKey(2), while
  // the store holds m.key.
  auto noMatch = Encode(ossl::SystemRandom(), m.key, m.ca, {m.inter}, "pw");
  EXPECT_EQ(DecodeChain(*noMatch, "pw").error().Text(), "pkcs12: no certificate matches the private key");

  std::vector<KeyStoreEntry> entries{{m.leaf, m.key, {m.ca}, "internal"}, {m.leaf2, m.key2, {m.ca}, "external"}};
  auto two = EncodeKeyStoreEntries(ossl::SystemRandom(), entries, "pw");
  ASSERT_TRUE(two);
  // DecodeChain returns one key with one chain, so a store with two keys is refused instead of one
  // being picked.
  EXPECT_EQ(DecodeChain(*two, "pw").error().Text(), "pkcs12: expected exactly one key bag");
  // The same writer with only the second entry gives a file DecodeChain accepts. This entry also
  // takes an elliptic-curve key through the round trip, where the other chains use RSA.
  auto one = EncodeKeyStoreEntries(ossl::SystemRandom(), {entries[1]}, "pw");
  auto oneChain = DecodeChain(*one, "pw");
  ASSERT_TRUE(oneChain) << oneChain.error().Text();
  EXPECT_EQ(oneChain->certificate.Der(), m.leaf2.Der());

  // A key store is no trust store and the other way round.
  auto ks = Encode(ossl::SystemRandom(), m.key, m.leaf, {}, "pw");
  auto asTrust = DecodeTrustStore(*ks, "pw");
  ASSERT_FALSE(asTrust);
  // The type of the error is checked, not its text, so that callers can tell an unsupported kind
  // of store from a damaged one.
  EXPECT_NE(dynamic_cast<const NotImplementedError*>(asTrust.error().get()), nullptr);
  auto ts = EncodeTrustStore(ossl::SystemRandom(), {m.ca}, "pw");
  EXPECT_EQ(DecodeChain(*ts, "pw").error().Text(), "pkcs12: expected exactly two items in the authenticated safe");

  // The four bytes are the UTF-8 form of U+1F600, which lies above U+FFFF and does not fit into
  // one 16-bit unit. It is tried first as a friendly name, then as a password; both become
  // BMPStrings and must give the same error.
  EXPECT_EQ(EncodeTrustStoreEntries(ossl::SystemRandom(), {{m.ca, "\xf0\x9f\x98\x80"}}, "pw").error().Text(),
            "pkcs12: string contains characters that cannot be encoded in UCS-2");
  EXPECT_EQ(Encode(ossl::SystemRandom(), m.key, m.leaf, {}, "\xf0\x9f\x98\x80").error().Text(),
            "pkcs12: string contains characters that cannot be encoded in UCS-2");
  FailingRandom failing;
  // The text of the random source is appended to the encoder's own message, so the cause stays
  // visible.
  EXPECT_EQ(Encode(failing, m.key, m.leaf, {}, "pw").error().Text(), "pkcs12: error reading random salt: no entropy");
}

// The layout of what the writers produce, read back with the DER reader.
struct Layout {
  std::vector<std::string> bagKinds;       // "cert" or "key", in file order
  std::vector<std::vector<std::string>> attributes;  // per bag: attribute OIDs, or "empty set"
  std::vector<Bytes> friendlyNames;        // the encoded BMPStrings
  int macFields = 0;                        // 2: iterations left out, 3: written
  // Starts at 1 because that is the value the format assigns when the field is left out; Parse
  // overwrites it only when it meets a third MAC field.
  std::int64_t macIterations = 1;
};

// Results are dereferenced without a check, so this is only for files that a writer has just
// produced successfully. Each Any() takes the next element, which makes the order of the calls,
// including those whose result is dropped, part of the parsing.
Layout Parse(const Bytes& p12, const std::string& password) {
  Layout l;
  auto top = der::One(p12);
  auto pfx = der::Sequence(*top);
  pfx->Any();  // version
  auto authSafeCI = der::Sequence(*pfx->Any());
  authSafeCI->Any();
  auto wrapped = authSafeCI->Any();
  // The content of the wrapper holds an OCTET STRING, and the bytes inside that string are
  // themselves DER: the sequence of safes that is opened further down. Hence the two steps of
  // unwrapping.
  auto authSafeOctets = der::OctetString(*der::One(wrapped->content));
  auto mac = der::Sequence(*pfx->Any());
  // The first two fields are the digest and the salt; an iteration count can only come third. A
  // count of two fields therefore shows that it was left out.
  while (!mac->Empty()) {
    auto v = mac->Any();
    ++l.macFields;
    if (l.macFields == 3) l.macIterations = *der::Integer(*v);
  }
  auto items = der::Sequence(*der::One(*authSafeOctets));
  // Key derivation takes the password as big-endian 16-bit units with a closing zero unit: "pw"
  // becomes 00 70 00 77 00 00.
  auto bmp = *bmpStringZeroTerminated(password);
  while (!items->Empty()) {
    auto ci = der::Sequence(*items->Any());
    auto type = der::OIDText(*der::ObjectIdentifier(*ci->Any()));
    auto content = ci->Any()->content;
    Bytes plain;
    // This OID marks plain data, whose OCTET STRING holds the bags directly. Anything else is
    // taken as encrypted data and has to be decrypted before its bags can be read.
    if (type == "1.2.840.113549.1.7.1") {
      auto o = der::OctetString(*der::One(content));
      plain.assign(o->begin(), o->end());
    } else {
      auto ed = der::Sequence(*der::One(content));
      ed->Any();
      auto eci = der::Sequence(*ed->Any());
      eci->Any();
      auto alg = ParseAlgorithmIdentifier(*eci->Any());
      // The ciphertext is the optional field tagged [0]. The first star below unwraps the reader's
      // result, the second the optional itself.
      auto data = eci->OptionalContext(0, false);
      plain = *pbDecrypt(*alg, (**data).content, bmp);
    }
    auto bags = der::Sequence(*der::One(plain));
    while (!bags->Empty()) {
      auto bag = der::Sequence(*bags->Any());
      auto id = der::OIDText(*der::ObjectIdentifier(*bag->Any()));
      // Only the certificate bag is recognised by its OID. Any other kind of bag is counted as
      // "key", which is enough for stores that hold nothing but certificates and keys.
      l.bagKinds.push_back(id == "1.2.840.113549.1.12.10.1.3" ? "cert" : "key");
      bag->Any();
      std::vector<std::string> attrs;
      // The format lets a bag omit its attributes, but this read expects the set to be there. The
      // "empty set" marker lets a test see that the writer put a set with nothing in it.
      auto set = bag->Any();
      if (set->content.empty()) attrs.push_back("empty set");
      auto ar = der::Set(*set);
      while (!ar->Empty()) {
        auto a = der::Sequence(*ar->Any());
        attrs.push_back(der::OIDText(*der::ObjectIdentifier(*a->Any())));
        if (attrs.back() == "1.2.840.113549.1.9.20") {
          auto values = der::Set(*a->Any());
          auto v = values->Any();
          // The raw bytes keep tag and length, so a test can check the string type and the absence
          // of a terminator as well as the characters.
          l.friendlyNames.emplace_back(v->raw.begin(), v->raw.end());
        }
      }
      l.attributes.push_back(attrs);
    }
  }
  return l;
}

TEST(Stores, WrittenLayout) {
  const auto& m = M();
  const std::string localKeyId = "1.2.840.113549.1.9.21", friendlyName = "1.2.840.113549.1.9.20",
                    trusted = "2.16.840.1.113894.746875.1.1";
  CountingRandom rnd;
  auto p12 = Encode(rnd, m.key, m.leaf, {m.inter, m.ca}, "pw");
  ASSERT_TRUE(p12);
  EXPECT_EQ(rnd.reads, (std::vector<std::size_t>{8, 8, 8}));  // key bag, certificate safe, MAC
  Layout l = Parse(*p12, "pw");
  // Certificates stand before the key in the file, although the salt of the key bag is the first
  // one drawn.
  EXPECT_EQ(l.bagKinds, (std::vector<std::string>{"cert", "cert", "cert", "key"}));
  // The local key id appears on the leaf and on the key, tying the two together. The two CA
  // certificates carry no attributes.
  EXPECT_EQ(l.attributes, (std::vector<std::vector<std::string>>{
                              {localKeyId}, {"empty set"}, {"empty set"}, {localKeyId}}));
  EXPECT_EQ(l.macFields, 3);
  EXPECT_EQ(l.macIterations, 2048);

  std::vector<KeyStoreEntry> entries{{m.leaf, m.key, {m.ca}, "internal"}, {m.leaf2, m.key2, {m.ca}, "external"}};
  auto ks = EncodeKeyStoreEntries(ossl::SystemRandom(), entries, "pw");
  Layout k = Parse(*ks, "pw");
  EXPECT_EQ(k.bagKinds, (std::vector<std::string>{"cert", "cert", "cert", "cert", "key", "key"}));  // the CA twice
  EXPECT_EQ(k.attributes[0], (std::vector<std::string>{friendlyName, localKeyId}));  // DER order of the SET
  EXPECT_EQ(k.attributes[1], std::vector<std::string>{"empty set"});
  // Two fields mean that the iteration count is left out and the default of 1 applies, unlike the
  // 2048 that Encode writes above.
  EXPECT_EQ(k.macFields, 2);

  auto ts = EncodeTrustStoreEntries(ossl::SystemRandom(), {{m.ca, "ca0"}}, "pw");
  Layout tl = Parse(*ts, "pw");
  EXPECT_EQ(tl.bagKinds, std::vector<std::string>{"cert"});
  EXPECT_EQ(tl.attributes[0], (std::vector<std::string>{friendlyName, trusted}));
  EXPECT_EQ(tl.macFields, 2);
  // The friendly name is a BMPString without terminator.
  EXPECT_EQ(tl.friendlyNames, std::vector<Bytes>{Bytes({0x1e, 0x06, 0x00, 'c', 0x00, 'a', 0x00, '0'})});
}

// Files OpenSSL's own writer makes: its defaults, the legacy algorithms, no
// MAC, and a MAC over no password bytes at all.
Bytes OpenSSLStore(const char* pass, int nidKey, int nidCert, int macIter, const ossl::Certificate& cert,
                   const ossl::PKey& key, const std::vector<ossl::Certificate>& cas) {
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (const auto& c : cas) sk_X509_push(ca, c.get());
  // An empty key or certificate is passed as null, which leaves it out of the file. For the
  // algorithms, 0 picks the library's default and -1 means no encryption; a macIter of -1 leaves
  // out the MAC.
  PKCS12* p12 = PKCS12_create(pass, "alias", key ? key.get() : nullptr, cert ? cert.get() : nullptr, ca, nidKey,
                              nidCert, 2048, macIter, 0);
  // Pushing took no references, so only the stack itself is freed. The certificates still belong
  // to cas, and freeing them here would release them twice.
  sk_X509_free(ca);
  // The ASSERT macros return without a value and so cannot be used in a function that returns
  // Bytes.
  EXPECT_NE(p12, nullptr) << ossl::LastError();
  unsigned char* der = nullptr;
  // With a null pointer going in, the library allocates the buffer, which is why it is released
  // with OPENSSL_free after the copy.
  int n = i2d_PKCS12(p12, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

TEST(Stores, ReadsOpenSSLsFiles) {
  const auto& m = M();
  const int des3 = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // The cases "empty password" and "no password at all" are both read with "", yet their keys
  // differ: one is derived from the two zero bytes of the terminator, the other from no bytes. The
  // decoder has to cope with both.
  struct Case {
    const char* name;
    Bytes p12;
    std::string password;
  } cases[] = {
      {"defaults (PBES2, AES-256, SHA-256 MAC)", OpenSSLStore("pw", 0, 0, 2048, m.leaf, m.key, {m.ca}), "pw"},
      {"3DES everywhere", OpenSSLStore("pw", des3, des3, 1, m.leaf, m.key, {m.ca}), "pw"},
      {"empty password", OpenSSLStore("", des3, des3, 2048, m.leaf, m.key, {m.ca}), ""},
      {"no password at all", OpenSSLStore(nullptr, des3, des3, 2048, m.leaf, m.key, {m.ca}), ""},
      {"no MAC, empty password", OpenSSLStore("", des3, des3, -1, m.leaf, m.key, {m.ca}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = DecodeChain(c.p12, c.password);
    ASSERT_TRUE(chain) << chain.error().Text();
    EXPECT_EQ(chain->certificate.Der(), m.leaf.Der());
    EXPECT_EQ(Ders(chain->caCerts), Ders({m.ca}));
  }
  // A file without a MAC was accepted above with the empty password. With a password given, the
  // absent MAC is an error.
  auto noMac = OpenSSLStore("pw", des3, des3, -1, m.leaf, m.key, {});
  EXPECT_EQ(DecodeChain(noMac, "pw").error().Text(), "pkcs12: no MAC in data");
  // Certificates without the trusted-key-usage attribute are no trust store.
  auto plainCerts = OpenSSLStore("pw", 0, des3, 2048, {}, {}, {m.ca});
  EXPECT_EQ(DecodeTrustStore(plainCerts, "pw").error().Text(),
            "pkcs12: trust store contains a certificate that is not marked as trusted");
}

// Truncated and bit-flipped stores: every one fails cleanly (ASan and UBSan
// watch for reads past the input).
TEST(Stores, DamagedFilesFailCleanly) {
  const auto& m = M();
  const int none = -1;
  struct Case {
    const char* name;
    Bytes p12;
    std::string password, intact;  // what the intact file gives DecodeChain ("" = success)
  } cases[] = {
      {"ours", *Encode(ossl::SystemRandom(), m.key, m.leaf, {m.ca}, "pw"), "pw", ""},
      {"our trust store", *EncodeTrustStore(ossl::SystemRandom(), {m.ca, m.inter}, "pw"), "pw",
       "pkcs12: expected exactly two items in the authenticated safe"},
      // Unencrypted and without a MAC: every damaged byte reaches the bag
      // parsers (its plain key bag is not read).
      {"plain", OpenSSLStore("", none, none, -1, m.leaf, m.key, {m.ca}), "", "pkcs12: private key missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The undamaged file is checked first. Otherwise a store that never decoded would let the
    // truncation loop pass without proving anything.
    auto intact = DecodeChain(c.p12, c.password);
    EXPECT_EQ(intact ? std::string() : intact.error().Text(), c.intact);
    // Each cut gives a proper prefix, beginning with the empty input: a file of 10 bytes would be
    // cut to 0, 3, 6 and 9 bytes. Both decoders must refuse them all.
    for (std::size_t cut = 0; cut < c.p12.size(); cut += 3) {
      Bytes d(c.p12.begin(), c.p12.begin() + static_cast<long>(cut));
      EXPECT_FALSE(DecodeChain(d, c.password));
      EXPECT_FALSE(DecodeTrustStore(d, c.password));
    }
    for (std::size_t i = 0; i < c.p12.size(); i += 5) {
      // The lowest and the highest bit of every fifth byte are flipped, each in a fresh copy so
      // that damage does not add up. The results are dropped: this loop only requires that the
      // calls return.
      for (std::uint8_t bit : {0x01, 0x80}) {
        Bytes d = c.p12;
        d[i] ^= bit;
        (void)DecodeChain(d, c.password);
        (void)DecodeTrustStore(d, c.password);
      }
    }
    Bytes trailing = c.p12;
    trailing.push_back(0);
    // One byte after the outer structure is enough for the error. The text is the same for all
    // three stores, even those whose intact form fails for another reason, so this check has to
    // come before the contents are judged.
    EXPECT_EQ(DecodeChain(trailing, c.password).error().Text(), "pkcs12: error reading P12 data: trailing data found");
  }
}

}  // namespace
}  // namespace ostrel::pkcs12
