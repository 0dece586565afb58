/*
 * Turns PEM keys and certificates into the bytes of a Java key store, held wholly in memory. Both
 * public encoders decode their PEM text into entries and pass them to EncodeStore, which writes
 * them in order through Writer and closes with a digest over the password and all the bytes before
 * it. For a key store the private key is first converted to PKCS#8 and encrypted by ProtectKey.
 * The same password bytes serve the encryption and the digest, so they are computed once per
 * store.
 */
#include "pkg/common/pki/jks.h"

#include <cstring>
#include <optional>

#include <openssl/crypto.h>

#include "pkg/common/pki/certs.h"
#include "platform/gotext/gotext.h"

namespace ostrel::common::pki {
namespace {

constexpr std::uint32_t kMagic = 0xFEEDFEED;
constexpr std::uint32_t kVersion2 = 2;
constexpr std::uint32_t kPrivateKeyTag = 1;
constexpr std::uint32_t kTrustedCertTag = 2;
// The size of a SHA-1 result, which here is also the length of the salt and of one keystream
// block.
constexpr std::size_t kDigestLen = 20;
// DER of AlgorithmIdentifier { 1.3.6.1.4.1.42.2.17.1.1, NULL }.
constexpr std::uint8_t kKeyProtectorAlgorithm[] = {0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                                   0x01, 0x2a, 0x02, 0x11, 0x01, 0x01, 0x05, 0x00};

// Appends big-endian values to one growing buffer. Nothing is patched afterwards, so the order of
// the calls is the layout of the store.
struct Writer {
  Bytes out;
  void U16(std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void U64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void Raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  // Java's DataOutput.writeUTF: a 16-bit length, then modified UTF-8.
  errors::Status UTF(std::string_view s) {
    // The prefix has 16 bits: a length of 65536 would be written as 0, and a reader would take the
    // text for the fields that follow.
    if (s.size() > 65535) return errors::Fail("jks: alias or type longer than 65535 bytes");
    U16(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return {};
  }
  errors::Status Certificate(const ossl::Certificate& c) {
    if (auto st = UTF("X509"); !st) return st;
    Bytes der = c.Der();
    // Java reads this length as a signed 32-bit number, so anything above 0x7fffffff would look
    // negative. The type name is already in the buffer by now, which does no harm because
    // EncodeStore gives up the whole buffer on failure.
    if (der.empty() || der.size() > 0x7fffffff) return errors::Fail("jks: certificate cannot be encoded");
    U32(static_cast<std::uint32_t>(der.size()));
    Raw(der);
    return {};
  }
};

// Java's password bytes: each UTF-16 code unit, high byte first.
Bytes PasswordBytes(std::string_view password) {
  Bytes out;
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
  };
  // The loop has no increment of its own: NextRune moves i past the character it reads.
  for (std::size_t i = 0; i < password.size();) {
    std::uint32_t cp = gotext::NextRune(password, i);
    // Code points above U+FFFF need two units. For U+1F600 the remainder is 0xF600, giving 0xD800
    // + 0x3D and 0xDC00 + 0x200, so the bytes are D8 3D DE 00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Hashes the parts as if they were joined, which spares the callers from copying passwords and
// keys into one more buffer.
Bytes SHA1(std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
  Bytes out(kDigestLen);
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex2(ctx.get(), ossl::SHA1(), nullptr);
  for (auto [p, n] : parts) EVP_DigestUpdate(ctx.get(), p, n);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// Sun's key protector: salt, the key XOR a SHA-1 keystream of password and
// salt, and SHA-1 of password and key; wrapped as an EncryptedPrivateKeyInfo.
errors::Result<Bytes> ProtectKey(const Bytes& pkcs8, const Bytes& password, ossl::RandomSource& random) {
  Bytes salt(kDigestLen);
  if (auto st = random.Read(salt); !st) return errors::Fail("jks: " + st.error());
  // The result is laid out as 20 bytes of salt, the encrypted key at its original length, and 20
  // bytes of check digest.
  Bytes protectedKey = salt;
  protectedKey.resize(kDigestLen + pkcs8.size());
  Bytes digest = salt;
  // Each round hashes the password with the previous digest, starting from the salt. A key of 50
  // bytes takes three rounds, at offsets 0, 20 and 40, and the last one uses only 10 bytes of its
  // digest.
  for (std::size_t off = 0; off < pkcs8.size(); off += kDigestLen) {
    digest = SHA1({{password.data(), password.size()}, {digest.data(), digest.size()}});
    for (std::size_t i = 0; i < kDigestLen && off + i < pkcs8.size(); ++i)
      protectedKey[kDigestLen + off + i] = pkcs8[off + i] ^ digest[i];
  }
  // Taken over the plain key, so a reader that decrypts with a wrong password can tell that the
  // result is not the key.
  Bytes check = SHA1({{password.data(), password.size()}, {pkcs8.data(), pkcs8.size()}});
  protectedKey.insert(protectedKey.end(), check.begin(), check.end());
  // The last keystream block would uncover the end of the key when XORed with the protected bytes.
  OPENSSL_cleanse(digest.data(), digest.size());
  // EncryptedPrivateKeyInfo ::= SEQUENCE { algorithm, OCTET STRING }.
  auto header = [](Bytes& out, std::uint8_t tag, std::size_t len) {
    out.push_back(tag);
    // DER writes lengths below 128 in one byte; longer ones get a first byte that tells how many
    // length bytes follow. A length of 1258 becomes 82 04 EA.
    if (len < 0x80) {
      out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x100) {
      out.push_back(0x81);
      out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x10000) {
      out.push_back(0x82);
      out.push_back(static_cast<std::uint8_t>(len >> 8));
      out.push_back(static_cast<std::uint8_t>(len));
    } else {
      out.push_back(0x83);
      out.push_back(static_cast<std::uint8_t>(len >> 16));
      out.push_back(static_cast<std::uint8_t>(len >> 8));
      out.push_back(static_cast<std::uint8_t>(len));
    }
  };
  // The inner string is built first because the outer length has to count its header too.
  Bytes octets;
  header(octets, 0x04, protectedKey.size());
  octets.insert(octets.end(), protectedKey.begin(), protectedKey.end());
  Bytes out;
  header(out, 0x30, sizeof kKeyProtectorAlgorithm + octets.size());
  out.insert(out.end(), std::begin(kKeyProtectorAlgorithm), std::end(kKeyProtectorAlgorithm));
  out.insert(out.end(), octets.begin(), octets.end());
  return out;
}

// Whether key is set decides the kind of entry. Without a key no certificate count is written, so
// such an entry must hold exactly one certificate; both encoders pass just the first.
struct Entry {
  std::string alias;
  std::optional<Bytes> key;  // the protected key of a private-key entry
  std::vector<Certificate> certs;
};

errors::Result<Bytes> EncodeStore(const std::vector<Entry>& entries, const Bytes& password,
                                  std::chrono::system_clock::time_point now) {
  Writer w;
  w.U32(kMagic);
  w.U32(kVersion2);
  w.U32(static_cast<std::uint32_t>(entries.size()));
  // Computed once, so all the entries of a store carry the same creation time.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const Entry& e : entries) {
    w.U32(e.key ? kPrivateKeyTag : kTrustedCertTag);
    if (auto st = w.UTF(e.alias); !st) return std::unexpected(st.error());
    w.U64(static_cast<std::uint64_t>(millis));
    if (e.key) {
      w.U32(static_cast<std::uint32_t>(e.key->size()));
      w.Raw(*e.key);
      w.U32(static_cast<std::uint32_t>(e.certs.size()));
    }
    for (const Certificate& c : e.certs)
      if (auto st = w.Certificate(c); !st) return std::unexpected(st.error());
  }
  static constexpr char kWhitener[] = "Mighty Aphrodite";
  // The digest has to cover the finished header and entries, so it is computed before it is
  // appended itself. The whitener goes in without its terminating zero byte.
  Bytes digest = SHA1({{password.data(), password.size()},
                       {reinterpret_cast<const std::uint8_t*>(kWhitener), sizeof kWhitener - 1},
                       {w.out.data(), w.out.size()}});
  w.Raw(digest);
  return std::move(w.out);
}

std::chrono::system_clock::time_point Now(const JKSOptions& o) {
  return o.now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : o.now;
}
ossl::RandomSource& Random(const JKSOptions& o) { return o.random ? *o.random : ossl::SystemRandom(); }

}  // namespace

errors::Result<Bytes> EncodeJKSKeystore(std::string_view password, std::string_view keyPEM, std::string_view certPEM,
                                        std::string_view caPEM, const JKSOptions& opts) {
  auto key = DecodePrivateKeyBytes(keyPEM);
  if (!key) return std::unexpected(key.error());
  auto pkcs8 = ossl::MarshalPKCS8(*key);
  if (!pkcs8) return errors::Fail(pkcs8.error());
  auto chain = DecodeX509CertificateChainBytes(certPEM);
  if (!chain) {
    OPENSSL_cleanse(pkcs8->data(), pkcs8->size());
    return std::unexpected(chain.error());
  }
  Bytes pw = PasswordBytes(password);
  auto protectedKey = ProtectKey(*pkcs8, pw, Random(opts));
  // Wiped before the result is checked, so the plain key is cleared whether or not the protection
  // succeeded.
  OPENSSL_cleanse(pkcs8->data(), pkcs8->size());
  if (!protectedKey) return std::unexpected(protectedKey.error());
  std::vector<Entry> entries{{"certificate", std::move(*protectedKey), *chain}};
  if (!caPEM.empty()) {
    auto ca = DecodeX509CertificateChainBytes(caPEM);
    if (!ca) return std::unexpected(ca.error());
    // Taking the front relies on a successful decode giving at least one certificate.
    entries.push_back({"ca", std::nullopt, {ca->front()}});
  }
  auto out = EncodeStore(entries, pw, Now(opts));
  OPENSSL_cleanse(pw.data(), pw.size());
  return out;
}

// With both texts empty this still succeeds and gives a valid store without entries: 12 bytes of
// header and 20 of digest.
errors::Result<Bytes> EncodeJKSTruststoreWithDualCA(std::string_view password, std::string_view currentCA,
                                                    std::string_view previousCA, const JKSOptions& opts) {
  std::vector<Entry> entries;
  for (auto [alias, pem] : {std::pair<const char*, std::string_view>{"ca", currentCA}, {"ca-previous", previousCA}}) {
    if (pem.empty()) continue;
    auto certs = DecodeX509CertificateChainBytes(pem);
    if (!certs) return std::unexpected(certs.error());
    entries.push_back({alias, std::nullopt, {certs->front()}});
  }
  Bytes pw = PasswordBytes(password);
  auto out = EncodeStore(entries, pw, Now(opts));
  OPENSSL_cleanse(pw.data(), pw.size());
  return out;
}

}  // namespace ostrel::common::pki
