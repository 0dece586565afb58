// BMPString, the RFC 7292 key derivation, the encryption schemes and the MAC.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "pkg/pkcs12/errors.h"
#include "pkg/pkcs12/internal.h"
#include "pkg/pkcs12/internal/rc2/rc2.h"
#include "platform/gotext/gotext.h"
#include "platform/ossl/ossl.h"

namespace ostrel::pkcs12 {

// A type of its own lets callers tell an unsupported algorithm from malformed input with a
// dynamic_cast.
errors::ErrorValue NotImplemented(std::string what) {
  return errors::ErrorValue(std::make_shared<const NotImplementedError>(std::move(what)));
}
errors::ErrorValue Failure(std::string text) { return errors::New("pkcs12: " + text); }

const errors::ErrorValue& ErrDecryption() {
  static const errors::ErrorValue e = errors::New("pkcs12: decryption error, incorrect padding");
  return e;
}
const errors::ErrorValue& ErrIncorrectPassword() {
  static const errors::ErrorValue e = errors::New("pkcs12: decryption password incorrect");
  return e;
}

namespace oids {
// Each accessor encodes its OID on first use and keeps it. Callers compare these bytes directly
// with AlgorithmIdentifier::Algorithm.
#define OSTREL_OID(Name, dotted)              \
  const Bytes& Name() {                       \
    static const Bytes b = der::OID(dotted); \
    return b;                                 \
  }
OSTREL_OID(PBEWithSHAAnd3KeyTripleDESCBC, "1.2.840.113549.1.12.1.3")
OSTREL_OID(PBEWithSHAAnd40BitRC2CBC, "1.2.840.113549.1.12.1.6")
OSTREL_OID(PBES2, "1.2.840.113549.1.5.13")
OSTREL_OID(PBKDF2, "1.2.840.113549.1.5.12")
OSTREL_OID(HmacWithSHA256, "1.2.840.113549.2.9")
OSTREL_OID(HmacWithSHA1, "1.2.840.113549.2.7")
OSTREL_OID(AES256CBC, "2.16.840.1.101.3.4.1.42")
OSTREL_OID(SHA1, "1.3.14.3.2.26")
OSTREL_OID(SHA256, "2.16.840.1.101.3.4.2.1")
#undef OSTREL_OID
}  // namespace oids

namespace {

errors::ErrorValue Asn1(const std::string& msg) { return errors::New(msg); }

// Bounds the work that input can demand, since derivation time grows with the count. The limit
// itself passes; 0 and negative counts pass too and are run as one iteration by the derivations.
errors::Status CheckIterations(std::int64_t n) {
  if (n > MaxIterations)
    return std::unexpected(Failure("iteration count " + std::to_string(n) + " exceeds the limit of " +
                                   std::to_string(MaxIterations)));
  return {};
}

// ---- ciphers

class EvpCBC final : public CBCCipher {
 public:
  EvpCBC(const char* name, std::size_t block, Bytes key, Bytes iv)
      : name_(name), block_(block), key_(std::move(key)), iv_(std::move(iv)) {}
  // Wipes the key before the vector releases its memory.
  ~EvpCBC() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  std::size_t BlockSize() const override { return block_; }
  errors::Status Encrypt(std::span<std::uint8_t> data) const override { return Run(data, 1); }
  errors::Status Decrypt(std::span<std::uint8_t> data) const override { return Run(data, 0); }

 private:
  // Transforms data in place with a new context each time, so every call starts again from the
  // stored IV and one object can serve many messages.
  errors::Status Run(std::span<std::uint8_t> data, int enc) const {
    static const EVP_CIPHER* des3 = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    static const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    const EVP_CIPHER* c = std::strcmp(name_, "DES-EDE3-CBC") == 0 ? des3 : aes;
    if (c == nullptr) return errors::Fail(std::string("cipher ") + name_ + " unavailable");
    ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // Padding is off because pbEncrypt and pbDecrypt handle it; left on, decryption would hold
    // back the last block. The final comparison catches partial blocks: 12 bytes with 8-byte
    // blocks would give n = 8 and fail.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), c, key_.data(), iv_.data(), enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        static_cast<std::size_t>(n) != data.size())
      return errors::Fail(std::string(name_) + ": " + ossl::LastError());
    return {};
  }

  const char* name_;
  std::size_t block_;
  Bytes key_, iv_;
};

class RC2CBC final : public CBCCipher {
 public:
  // The effective key length in bits follows from the key size: 5 bytes give 40.
  RC2CBC(const Bytes& key, Bytes iv) : cipher_(rc2::New(key, static_cast<int>(8 * key.size()))), iv_(std::move(iv)) {}
  std::size_t BlockSize() const override { return rc2::BlockSize; }
  errors::Status Encrypt(std::span<std::uint8_t> data) const override {
    std::uint8_t chain[rc2::BlockSize];
    std::memcpy(chain, iv_.data(), rc2::BlockSize);
    // Steps in whole blocks, so the length must be a multiple of the block size; pbEncrypt ensures
    // it by padding and pbDecrypt by a check.
    for (std::size_t off = 0; off < data.size(); off += rc2::BlockSize) {
      for (int i = 0; i < rc2::BlockSize; ++i) data[off + i] ^= chain[i];
      cipher_.Encrypt(&data[off]);
      std::memcpy(chain, &data[off], rc2::BlockSize);
    }
    return {};
  }
  errors::Status Decrypt(std::span<std::uint8_t> data) const override {
    std::uint8_t chain[rc2::BlockSize], next[rc2::BlockSize];
    std::memcpy(chain, iv_.data(), rc2::BlockSize);
    for (std::size_t off = 0; off < data.size(); off += rc2::BlockSize) {
      // The ciphertext block is saved before it is overwritten, because the next block's plaintext
      // is XORed with it.
      std::memcpy(next, &data[off], rc2::BlockSize);
      cipher_.Decrypt(&data[off]);
      for (int i = 0; i < rc2::BlockSize; ++i) data[off + i] ^= chain[i];
      std::memcpy(chain, next, rc2::BlockSize);
    }
    return {};
  }

 private:
  rc2::rc2Cipher cipher_;
  Bytes iv_;
};

// The two RFC 7292 schemes: how key and IV are made and which cipher they key.
struct pbeCipher {
  std::size_t keyLen;
  std::unique_ptr<CBCCipher> (*create)(Bytes key, Bytes iv);

  Bytes deriveKey(View salt, View password, std::int64_t iterations) const {
    return pbkdf(ossl::SHA1(), 20, 64, salt, password, iterations, 1, keyLen);
  }
  // ID 2 gives other bytes than the key's ID 1 for the same salt and password; 8 bytes is the
  // block size of both ciphers.
  Bytes deriveIV(View salt, View password, std::int64_t iterations) const {
    return pbkdf(ossl::SHA1(), 20, 64, salt, password, iterations, 2, 8);
  }
};
// 24 bytes hold three 8-byte DES keys, more than one SHA-1 output, so pbkdf runs two rounds.
const pbeCipher shaWithTripleDESCBC{
    24, [](Bytes key, Bytes iv) -> std::unique_ptr<CBCCipher> {
      return std::make_unique<EvpCBC>("DES-EDE3-CBC", 8, std::move(key), std::move(iv));
    }};
const pbeCipher shaWith40BitRC2CBC{
    5, [](Bytes key, Bytes iv) -> std::unique_ptr<CBCCipher> {
      return std::make_unique<RC2CBC>(key, std::move(iv));
    }};

errors::Result<pbeParams> ParsePbeParams(const AlgorithmIdentifier& alg) {
  if (!alg.Parameters) return std::unexpected(Asn1("asn1: syntax error: sequence truncated"));
  auto v = der::One(*alg.Parameters);
  if (!v) return std::unexpected(Asn1(v.error()));
  auto r = der::Sequence(*v);
  if (!r) return std::unexpected(Asn1(r.error()));
  pbeParams p;
  auto salt = r->Expect(der::kOctetString, false);
  if (!salt) return std::unexpected(Asn1(salt.error()));
  p.Salt.assign(salt->content.begin(), salt->content.end());
  auto it = r->Expect(der::kInteger, false);
  if (!it) return std::unexpected(Asn1(it.error()));
  auto n = der::Integer(*it);
  if (!n) return std::unexpected(Asn1(n.error()));
  p.Iterations = *n;
  if (auto st = CheckIterations(p.Iterations); !st) return std::unexpected(st.error());
  return p;
}

}  // namespace

// Parameters are left unparsed, as their layout depends on the algorithm. They keep tag and
// length, so der::One can read them later and EncodeAlgorithmIdentifier can write them back as
// they were.
errors::Result<AlgorithmIdentifier> ParseAlgorithmIdentifier(const der::Value& v) {
  auto r = der::Sequence(v);
  if (!r) return std::unexpected(Asn1(r.error()));
  auto oid = r->Expect(der::kOID, false);
  if (!oid) return std::unexpected(Asn1(oid.error()));
  auto content = der::ObjectIdentifier(*oid);
  if (!content) return std::unexpected(Asn1(content.error()));
  AlgorithmIdentifier a;
  a.Algorithm.assign(content->begin(), content->end());
  if (!r->Empty()) {
    auto p = r->Any();
    if (!p) return std::unexpected(Asn1(p.error()));
    a.Parameters = Bytes(p->raw.begin(), p->raw.end());
  }
  return a;
}

Bytes EncodeAlgorithmIdentifier(const AlgorithmIdentifier& a) {
  Bytes oid = der::ObjectId(a.Algorithm);
  if (!a.Parameters) return der::Seq({oid});
  return der::Seq({oid, *a.Parameters});
}

Bytes EncodePbeParams(const pbeParams& p) { return der::Seq({der::Octets(p.Salt), der::Int(p.Iterations)}); }

// ---- BMPString

errors::Result<Bytes> bmpString(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = gotext::NextRune(text, i);
    // Code points above U+FFFF would need a surrogate pair, which UCS-2 lacks, so the whole string
    // is refused.
    if (cp > 0xffff) return std::unexpected(Failure("string contains characters that cannot be encoded in UCS-2"));
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
    out.push_back(static_cast<std::uint8_t>(cp & 0xff));
  }
  return out;
}

// The terminator makes an empty password the two bytes 0 0, which pbkdf treats differently from no
// bytes at all.
errors::Result<Bytes> bmpStringZeroTerminated(std::string_view text) {
  auto out = bmpString(text);
  if (!out) return out;
  out->push_back(0);
  out->push_back(0);
  return out;
}

errors::Result<std::string> decodeBMPString(View bmp) {
  if (bmp.size() % 2 != 0) return std::unexpected(Failure("odd-length BMP string"));
  std::size_t n = bmp.size();
  // Removes a single terminator: 00 41 00 00 gives "A", and 00 00 00 00 gives one NUL character.
  if (n >= 2 && bmp[n - 1] == 0 && bmp[n - 2] == 0) n -= 2;
  std::string out;
  for (std::size_t i = 0; i < n; i += 2) {
    char32_t u = static_cast<char32_t>((bmp[i] << 8) | bmp[i + 1]);
    // Accepts surrogate pairs although bmpString never writes them. For d8 3d de 00, u is 0xd83d
    // and lo 0xde00, so the code point is 0x10000 + 0xf400 + 0x200 = 0x1f600. The bound on i + 3
    // keeps the read of the low half within the text.
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < n) {
      char32_t lo = static_cast<char32_t>((bmp[i + 2] << 8) | bmp[i + 3]);
      if (lo >= 0xdc00 && lo < 0xe000) {
        gotext::AppendRune(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
        i += 2;
        continue;
      }
    }
    // A half without its partner has no valid UTF-8 form and becomes U+FFFD.
    if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
    gotext::AppendRune(out, u);
  }
  return out;
}

// ---- key derivation

Bytes fillWithRepeats(View pattern, std::size_t v) {
  if (pattern.empty()) return {};
  // Rounds the length up to a multiple of v: 3 bytes with v = 4 give 4, and 65 with v = 64 give
  // 128.
  std::size_t outputLen = v * ((pattern.size() + v - 1) / v);
  Bytes out;
  out.reserve(outputLen);
  while (out.size() < outputLen) {
    std::size_t take = std::min(pattern.size(), outputLen - out.size());
    out.insert(out.end(), pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

// Hashes the ID block, salt and password, iterates the digest, and alters the input between rounds
// until size bytes exist. u must be the output size of md, since the digest is written into the u
// bytes of A; v is its input block size.
Bytes pbkdf(const EVP_MD* md, std::size_t u, std::size_t v, View salt, View password, std::int64_t r,
            std::uint8_t ID, std::size_t size) {
  // Because this block is hashed first, IDs 1, 2 and 3 turn the same password and salt into a
  // separate key, IV and MAC key.
  Bytes D(v, ID);
  Bytes I = fillWithRepeats(salt, v);
  Bytes P = fillWithRepeats(password, v);
  I.insert(I.end(), P.begin(), P.end());
  OPENSSL_cleanse(P.data(), P.size());
  // Rounds up: 24 bytes with u = 20 need two rounds, 8 bytes need one.
  const std::size_t c = (size + u - 1) / u;
  Bytes A(u), out;
  out.reserve(c * u);
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The return type has no room for an error, so failure to allocate ends the process.
  if (!ctx) std::abort();
  for (std::size_t i = 1; i <= c; ++i) {
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), D.data(), D.size());
    EVP_DigestUpdate(ctx.get(), I.data(), I.size());
    EVP_DigestFinal_ex(ctx.get(), A.data(), &len);
    // Starts at 1 because the digest above was the first iteration; with r of 0 or less the loop
    // is skipped and one iteration remains.
    for (std::int64_t j = 1; j < r; ++j) {
      EVP_DigestInit_ex2(ctx.get(), md, nullptr);
      EVP_DigestUpdate(ctx.get(), A.data(), A.size());
      EVP_DigestFinal_ex(ctx.get(), A.data(), &len);
    }
    out.insert(out.end(), A.begin(), A.end());
    if (i < c) {
      // Each v-byte block of I becomes (I_j + B + 1) mod 2^(8v).
      Bytes B = fillWithRepeats(A, v);
      for (std::size_t j = 0; j < I.size(); j += v) {
        // Starting the carry at 1 supplies the + 1, and going from the last byte treats the block
        // as big-endian. For I = 0xff and B = 0x01 the sum is 0x101: 0x01 is stored and 1 carried.
        // The carry out of the first byte is dropped, which gives the modulus.
        unsigned carry = 1;
        for (std::size_t k = v; k-- > 0;) {
          unsigned sum = I[j + k] + B[k] + carry;
          I[j + k] = static_cast<std::uint8_t>(sum);
          carry = sum >> 8;
        }
      }
    }
  }
  OPENSSL_cleanse(I.data(), I.size());
  out.resize(size);
  return out;
}

Bytes sha1Sum(View in) {
  Bytes out(20);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, ossl::SHA1(), nullptr);
  return out;
}
Bytes sha256Sum(View in) {
  Bytes out(32);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, ossl::SHA256(), nullptr);
  return out;
}

// ---- encryption schemes

errors::Result<std::unique_ptr<CBCCipher>> pbeCipherFor(const AlgorithmIdentifier& alg, View password) {
  const pbeCipher* scheme = nullptr;
  if (alg.Algorithm == oids::PBEWithSHAAnd3KeyTripleDESCBC()) {
    scheme = &shaWithTripleDESCBC;
  } else if (alg.Algorithm == oids::PBEWithSHAAnd40BitRC2CBC()) {
    scheme = &shaWith40BitRC2CBC;
  } else if (alg.Algorithm == oids::PBES2()) {
    // The password arrives as a BMPString for the RFC 7292 schemes, but PBES2 derives from UTF-8
    // text without terminator, so it is converted first.
    auto text = decodeBMPString(password);
    if (!text) return std::unexpected(text.error());
    return pbes2CipherFor(alg, der::AsView(*text));
  } else {
    return std::unexpected(NotImplemented("algorithm " + der::OIDText(alg.Algorithm) + " is not supported"));
  }
  auto params = ParsePbeParams(alg);
  if (!params) return std::unexpected(params.error());
  Bytes key = scheme->deriveKey(params->Salt, password, params->Iterations);
  Bytes iv = scheme->deriveIV(params->Salt, password, params->Iterations);
  return scheme->create(std::move(key), std::move(iv));
}

// Unpacks the key derivation and the encryption scheme, derives the key with PBKDF2 and takes the
// IV from the scheme's own parameters. The password must be UTF-8 text, not the BMPString that
// pbeCipherFor receives.
errors::Result<std::unique_ptr<CBCCipher>> pbes2CipherFor(const AlgorithmIdentifier& alg, View password) {
  if (!alg.Parameters) return std::unexpected(Asn1("asn1: syntax error: sequence truncated"));
  auto top = der::One(*alg.Parameters);
  if (!top) return std::unexpected(Asn1(top.error()));
  auto r = der::Sequence(*top);
  if (!r) return std::unexpected(Asn1(r.error()));
  auto kdfV = r->Expect(der::kSequence, true);
  if (!kdfV) return std::unexpected(Asn1(kdfV.error()));
  auto schemeV = r->Expect(der::kSequence, true);
  if (!schemeV) return std::unexpected(Asn1(schemeV.error()));
  auto kdf = ParseAlgorithmIdentifier(*kdfV);
  if (!kdf) return std::unexpected(kdf.error());
  auto scheme = ParseAlgorithmIdentifier(*schemeV);
  if (!scheme) return std::unexpected(scheme.error());
  if (kdf->Algorithm != oids::PBKDF2())
    return std::unexpected(NotImplemented("kdf algorithm " + der::OIDText(kdf->Algorithm) + " is not supported"));

  // PBKDF2-params: salt, iterationCount, keyLength OPTIONAL, prf OPTIONAL.
  if (!kdf->Parameters) return std::unexpected(Asn1("asn1: syntax error: sequence truncated"));
  auto kp = der::One(*kdf->Parameters);
  if (!kp) return std::unexpected(Asn1(kp.error()));
  auto kr = der::Sequence(*kp);
  if (!kr) return std::unexpected(Asn1(kr.error()));
  // Taken with any tag, so that a salt of another type gets the specific error below instead of a
  // parse error.
  auto salt = kr->Any();
  if (!salt) return std::unexpected(Asn1(salt.error()));
  auto itV = kr->Expect(der::kInteger, false);
  if (!itV) return std::unexpected(Asn1(itV.error()));
  auto iterations = der::Integer(*itV);
  if (!iterations) return std::unexpected(Asn1(iterations.error()));
  // Read to move the cursor on to the PRF; the value is not used, as AES-256 fixes the key at 32
  // bytes.
  auto keyLength = kr->OptionalUniversal(der::kInteger, false);
  if (!keyLength) return std::unexpected(Asn1(keyLength.error()));
  std::optional<AlgorithmIdentifier> prf;
  if (!kr->Empty()) {
    auto prfV = kr->Expect(der::kSequence, true);
    if (!prfV) return std::unexpected(Asn1(prfV.error()));
    auto p = ParseAlgorithmIdentifier(*prfV);
    if (!p) return std::unexpected(p.error());
    prf = std::move(*p);
  }
  if (!salt->Is(der::kUniversal, false, der::kOctetString))
    return std::unexpected(Failure("only octet string salts are supported for pbkdf2"));
  const EVP_MD* md = nullptr;
  // A missing PRF means HMAC-SHA1, the default of PBKDF2-params.
  if (!prf || prf->Algorithm == oids::HmacWithSHA1()) {
    md = ossl::SHA1();
  } else if (prf->Algorithm == oids::HmacWithSHA256()) {
    md = ossl::SHA256();
  } else {
    return std::unexpected(Failure("pbkdf2 pseudo-random function " + der::OIDText(prf->Algorithm) +
                                   " is not supported"));
  }
  if (auto st = CheckIterations(*iterations); !st) return std::unexpected(st.error());
  if (scheme->Algorithm != oids::AES256CBC())
    return std::unexpected(NotImplemented("pbes2 algorithm " + der::OIDText(scheme->Algorithm) + " is not supported"));
  Bytes iv;
  // Missing, unreadable or differently typed parameters leave iv empty, and the length check below
  // then reports 0 bytes.
  if (scheme->Parameters) {
    auto ivV = der::One(*scheme->Parameters);
    if (ivV && ivV->Is(der::kUniversal, false, der::kOctetString)) iv.assign(ivV->content.begin(), ivV->content.end());
  }
  if (iv.size() != 16) return std::unexpected(Failure("invalid PBES2 IV: 16 bytes expected, got " + std::to_string(iv.size())));

  Bytes key(32);
  // Raises counts below 1 to 1, matching pbkdf; CheckIterations has already capped the count
  // before this cast.
  int iter = static_cast<int>(std::max<std::int64_t>(1, *iterations));
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt->content.data(), static_cast<int>(salt->content.size()), iter, md,
                        static_cast<int>(key.size()), key.data()) != 1)
    return std::unexpected(errors::New("pbkdf2: " + ossl::LastError()));
  return std::unique_ptr<CBCCipher>(std::make_unique<EvpCBC>("AES-256-CBC", 16, std::move(key), std::move(iv)));
}

// Decrypts a copy of the data, then checks and removes the padding. The cipher is set up first, so
// an unsupported algorithm is reported before any problem with the data.
errors::Result<Bytes> pbDecrypt(const AlgorithmIdentifier& alg, View data, View password) {
  auto cipher = pbeCipherFor(alg, password);
  if (!cipher) return std::unexpected(cipher.error());
  const std::size_t bs = (*cipher)->BlockSize();
  // Needed because the padding length is read from the last byte.
  if (data.empty()) return std::unexpected(Failure("empty encrypted data"));
  if (data.size() % bs != 0) return std::unexpected(Failure("input is not a multiple of the block size"));
  Bytes out(data.begin(), data.end());
  if (auto st = (*cipher)->Decrypt(out); !st) return std::unexpected(st.error());
  std::size_t n = out.back();
  // The last byte states the padding length, 1 to bs. With 8-byte blocks 0x00 and 0x09 are
  // refused; the bound also keeps out.size() - n from going below zero.
  if (n == 0 || n > bs) return std::unexpected(ErrDecryption());
  for (std::size_t i = out.size() - n; i < out.size(); ++i)
    if (out[i] != n) return std::unexpected(ErrDecryption());
  out.resize(out.size() - n);
  return out;
}

errors::Result<Bytes> pbEncrypt(const AlgorithmIdentifier& alg, View plain, View password) {
  auto cipher = pbeCipherFor(alg, password);
  if (!cipher) return std::unexpected(cipher.error());
  const std::size_t bs = (*cipher)->BlockSize();
  // Gives 1 to bs bytes, never 0: with 8-byte blocks 13 bytes get 3, and 16 get a full 8, so
  // pbDecrypt always finds padding to remove.
  const std::size_t n = bs - plain.size() % bs;
  Bytes out(plain.begin(), plain.end());
  out.insert(out.end(), n, static_cast<std::uint8_t>(n));
  if (auto st = (*cipher)->Encrypt(out); !st) return std::unexpected(st.error());
  return out;
}

// ---- MAC

namespace {
// Derives a MAC key with ID 3 and runs HMAC over the message. The reading flag admits SHA-256 for
// verification only; computeMac can produce nothing but SHA-1.
errors::Result<Bytes> Mac(const macData& m, View message, View password, bool reading) {
  const EVP_MD* md = nullptr;
  std::size_t u = 0;
  if (m.Algorithm.Algorithm == oids::SHA1()) {
    md = ossl::SHA1();
    u = 20;
  } else if (reading && m.Algorithm.Algorithm == oids::SHA256()) {
    md = ossl::SHA256();
    u = 32;
  } else {
    return std::unexpected(NotImplemented("unknown digest algorithm: " + der::OIDText(m.Algorithm.Algorithm)));
  }
  if (auto st = CheckIterations(m.Iterations); !st) return std::unexpected(st.error());
  Bytes key = pbkdf(md, u, 64, m.MacSalt, password, m.Iterations, 3, u);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) == nullptr)
    return std::unexpected(errors::New("hmac: " + ossl::LastError()));
  OPENSSL_cleanse(key.data(), key.size());
  out.resize(len);
  return out;
}
}  // namespace

errors::Status verifyMac(const macData& m, View message, View password) {
  auto expected = Mac(m, message, password, true);
  if (!expected) return std::unexpected(expected.error());
  // Sizes are compared first, which keeps CRYPTO_memcmp within both buffers and refuses a
  // shortened digest; it compares in constant time. An altered message gives the same error as a
  // wrong password, as the two look alike here.
  if (expected->size() != m.Digest.size() || CRYPTO_memcmp(expected->data(), m.Digest.data(), m.Digest.size()) != 0)
    return std::unexpected(ErrIncorrectPassword());
  return {};
}

// Algorithm, MacSalt and Iterations must be set beforehand. Only Digest is written, and on error
// it keeps its old value.
errors::Status computeMac(macData& m, View message, View password) {
  auto digest = Mac(m, message, password, false);
  if (!digest) return std::unexpected(digest.error());
  m.Digest = std::move(*digest);
  return {};
}

}  // namespace ostrel::pkcs12
