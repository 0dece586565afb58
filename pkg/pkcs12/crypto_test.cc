// BMPString, the RFC 7292 key derivation (against OpenSSL's PKCS12KDF), the
// encryption schemes, padding and the MAC.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "pkg/pkcs12/errors.h"
#include "pkg/pkcs12/internal.h"
#include "platform/ossl/ossl.h"

namespace ostrel::pkcs12 {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(BMPString, EncodingAndDecoding) {
  EXPECT_EQ(*bmpString(""), Bytes{});
  // An empty password still yields its terminator.
  EXPECT_EQ(*bmpStringZeroTerminated(""), B({0, 0}));
  // A two-byte and a three-byte UTF-8 sequence each become one two-byte unit.
  EXPECT_EQ(*bmpString("\xc3\xa9\xe4\xb8\xad"), B({0x00, 0xe9, 0x4e, 0x2d}));
  EXPECT_EQ(*bmpString("\xff"), B({0xff, 0xfd}));  // invalid UTF-8: U+FFFD
  // The encodable x does not help: one character above U+FFFF fails the whole string, with no
  // partial result.
  auto emoji = bmpStringZeroTerminated("x\xf0\x9f\x98\x80");
  ASSERT_FALSE(emoji);
  EXPECT_EQ(emoji.error().Text(), "pkcs12: string contains characters that cannot be encoded in UCS-2");

  EXPECT_EQ(*decodeBMPString(B({0x00, 0x41, 0x00, 0x00})), "A");
  // Only the last pair is taken as a terminator, so one NUL character remains.
  EXPECT_EQ(*decodeBMPString(B({0x00, 0x00, 0x00, 0x00})), std::string(1, '\0'));
  EXPECT_EQ(*decodeBMPString(B({0xd8, 0x3d, 0xde, 0x00})), "\xf0\x9f\x98\x80");  // a surrogate pair
  EXPECT_EQ(*decodeBMPString(B({0xd8, 0x3d})), "\xef\xbf\xbd");                   // unpaired
  EXPECT_EQ(decodeBMPString(B({0x00, 0x41, 0x00})).error().Text(), "pkcs12: odd-length BMP string");
}

// Derives the same bytes through OpenSSL's own PKCS12KDF, which gives the test below a reference
// that does not go through pbkdf. A failed derivation is recorded by EXPECT_EQ with OpenSSL's
// error and does not stop the test.
Bytes OpenSSLKDF(const char* digest, const Bytes& salt, const Bytes& pass, int iter, int id, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<std::uint8_t*>(pass.data()), pass.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &id),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1) << ossl::LastError();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(PBKDF, MatchesOpenSSLsPKCS12KDF) {
  const Bytes salt = B({1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes pw = *bmpStringZeroTerminated("p\xc3\xa4ssword");
  struct Case {
    const char* digest;
    std::size_t u;
    Bytes pass;
    int iter, id;
    std::size_t size;
  } cases[] = {
      {"SHA1", 20, pw, 1, 1, 24},        {"SHA1", 20, pw, 2048, 1, 24},  {"SHA1", 20, pw, 2048, 2, 8},
      {"SHA1", 20, pw, 2048, 1, 5},      {"SHA1", 20, pw, 3, 3, 20},     {"SHA1", 20, B({0, 0}), 1, 1, 24},
      {"SHA1", 20, {}, 1, 1, 24},        {"SHA1", 20, {}, 2048, 3, 20},  {"SHA256", 32, pw, 2048, 3, 32},
      {"SHA256", 32, B({0, 0}), 7, 1, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " iter " + std::to_string(c.iter) + " id " + std::to_string(c.id) +
                 " pass " + std::to_string(c.pass.size()));
    const EVP_MD* md = c.u == 20 ? ossl::SHA1() : ossl::SHA256();
    EXPECT_EQ(pbkdf(md, c.u, 64, salt, c.pass, c.iter, static_cast<std::uint8_t>(c.id), c.size),
              OpenSSLKDF(c.digest, salt, c.pass, c.iter, c.id, c.size));
  }
  // An iteration count of 0 or less applies the digest once.
  EXPECT_EQ(pbkdf(ossl::SHA1(), 20, 64, salt, pw, 0, 1, 24), pbkdf(ossl::SHA1(), 20, 64, salt, pw, 1, 1, 24));
  EXPECT_EQ(pbkdf(ossl::SHA1(), 20, 64, salt, pw, -5, 1, 24), pbkdf(ossl::SHA1(), 20, 64, salt, pw, 1, 1, 24));
  EXPECT_EQ(fillWithRepeats(B({1, 2, 3}), 4), B({1, 2, 3, 1}));
  EXPECT_EQ(fillWithRepeats({}, 64), Bytes{});
}

// The salt is fixed, so calls with the same OID, count and password derive the same key and IV;
// encryption and decryption below rely on that.
AlgorithmIdentifier Pbe(const Bytes& oid, std::int64_t iterations = 2048) {
  return {oid, EncodePbeParams({B({9, 8, 7, 6, 5, 4, 3, 2}), iterations})};
}

TEST(PBE, SchemesPaddingAndErrors) {
  const Bytes pw = *bmpStringZeroTerminated("secret");
  const Bytes plain(16, 0x41);
  for (const Bytes* oid : {&oids::PBEWithSHAAnd3KeyTripleDESCBC(), &oids::PBEWithSHAAnd40BitRC2CBC()}) {
    auto enc = pbEncrypt(Pbe(*oid), plain, pw);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), 24u);  // a whole block of padding
    auto dec = pbDecrypt(Pbe(*oid), *enc, pw);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain);
    // The raw plaintext ends in eight 0x08 bytes.
    auto cipher = pbeCipherFor(Pbe(*oid), pw);
    // Decrypting through the cipher itself skips the unpadding of pbDecrypt, which makes the
    // padding bytes visible.
    Bytes raw = *enc;
    ASSERT_TRUE((*cipher)->Decrypt(raw));
    EXPECT_EQ(Bytes(raw.end() - 8, raw.end()), Bytes(8, 0x08));
    // A wrong password: bad padding, reported as ErrDecryption (or, by
    // chance, a valid-looking padding: then the plaintext differs).
    auto wrong = pbDecrypt(Pbe(*oid), *enc, *bmpStringZeroTerminated("other"));
    EXPECT_TRUE(!wrong ? IsErrDecryption(wrong.error()) : *wrong != plain);
  }
  // Final bytes 0x00 and 0x09 are bad padding for an 8-byte block.
  auto cipher = pbeCipherFor(Pbe(oids::PBEWithSHAAnd3KeyTripleDESCBC()), pw);
  // Encrypt adds no padding, so a block can be made that decrypts to a chosen last byte: 0x00 lies
  // below the range 1 to 8 and 0x09 above it.
  for (std::uint8_t last : {0x00, 0x09}) {
    Bytes block(8, 0x01);
    block.back() = last;
    ASSERT_TRUE((*cipher)->Encrypt(block));
    auto dec = pbDecrypt(Pbe(oids::PBEWithSHAAnd3KeyTripleDESCBC()), block, pw);
    ASSERT_FALSE(dec);
    EXPECT_TRUE(IsErrDecryption(dec.error()));
    EXPECT_EQ(dec.error().Text(), "pkcs12: decryption error, incorrect padding");
  }
  auto alg = Pbe(oids::PBEWithSHAAnd3KeyTripleDESCBC());
  // Empty input gets its own error; a size of 0 would otherwise pass as a multiple of the block
  // size.
  EXPECT_EQ(pbDecrypt(alg, {}, pw).error().Text(), "pkcs12: empty encrypted data");
  EXPECT_EQ(pbDecrypt(alg, Bytes(7), pw).error().Text(), "pkcs12: input is not a multiple of the block size");
  // The identifier has no parameters, yet the unsupported algorithm is what is reported, because
  // it is checked before they are read.
  EXPECT_EQ(pbDecrypt({der::OID("1.2.3.4"), std::nullopt}, Bytes(8), pw).error().Text(),
            "pkcs12: algorithm 1.2.3.4 is not supported");
  EXPECT_NE(dynamic_cast<const NotImplementedError*>(
                pbDecrypt({der::OID("1.2.3.4"), std::nullopt}, Bytes(8), pw).error().get()),
            nullptr);
  // One above the limit. The refusal comes before the derivation, so the case does not run
  // millions of digests.
  EXPECT_EQ(pbDecrypt(Pbe(oids::PBEWithSHAAnd3KeyTripleDESCBC(), 5'000'001), Bytes(8), pw).error().Text(),
            "pkcs12: iteration count 5000001 exceeds the limit of 5000000");
}

// PBES2-params for PBKDF2 (salt, iterations, key length, PRF) and AES-256-CBC.
AlgorithmIdentifier Pbes2(const Bytes& salt, std::optional<std::int64_t> keyLength, std::optional<Bytes> prf,
                          const Bytes& scheme, const Bytes& iv, const Bytes& kdf = oids::PBKDF2(),
                          std::int64_t iterations = 1000) {
  // The salt comes in already encoded, so a test can put an element of another type in its place.
  Bytes params = der::Seq({salt, der::Int(iterations)});
  // Strips the header to append the optional fields, which are then wrapped again below. Two bytes
  // are right only while the length fits in one byte, that is for content under 128 bytes; a
  // 10-byte salt and a short integer stay far below.
  Bytes content(params.begin() + 2, params.end());
  if (keyLength) {
    Bytes k = der::Int(*keyLength);
    content.insert(content.end(), k.begin(), k.end());
  }
  if (prf) {
    // The PRF carries an explicit NULL, which ParseAlgorithmIdentifier stores and the choice by
    // OID ignores.
    Bytes p = der::Seq({der::ObjectId(*prf), der::NullValue()});
    content.insert(content.end(), p.begin(), p.end());
  }
  Bytes kdfParams = der::Encode(der::kUniversal, true, der::kSequence, content);
  Bytes encoded = der::Seq({der::Seq({der::ObjectId(kdf), kdfParams}), der::Seq({der::ObjectId(scheme), der::Octets(iv)})});
  return {oids::PBES2(), encoded};
}

TEST(PBES2, PseudoRandomFunctionsAndRefusals) {
  // The BMPString form that pbDecrypt expects; it is turned back into UTF-8 before PBKDF2.
  const Bytes pw = *bmpStringZeroTerminated("pässword");
  const Bytes salt = der::Octets(B({1, 2, 3, 4, 5, 6, 7, 8}));
  const Bytes iv(16, 0x11), plain = B({1, 2, 3});
  // Encrypt with OpenSSL's PBKDF2 and AES-256-CBC directly, then decrypt ours.
  auto encryptWith = [&](const EVP_MD* md) {
    Bytes key(32);
    // The same password as UTF-8, 9 bytes since one letter takes two, without terminator. The
    // offset of 2 skips the tag and length of the encoded salt, leaving its 8 bytes.
    PKCS5_PBKDF2_HMAC("p\xc3\xa4ssword", 9, salt.data() + 2, 8, 1000, md, 32, key.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // 3 bytes are padded to one 16-byte block, so 32 leaves room enough.
    Bytes out(32);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 3);
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
  };
  const Bytes sha1Data = encryptWith(EVP_sha1()), sha256Data = encryptWith(EVP_sha256());
  // No PRF given: the data made with SHA-1 must decrypt, which pins the default.
  EXPECT_EQ(pbDecrypt(Pbes2(salt, std::nullopt, std::nullopt, oids::AES256CBC(), iv), sha1Data, pw), plain);
  // The stated key length of 16 has no effect; a 32-byte key is still derived.
  EXPECT_EQ(pbDecrypt(Pbes2(salt, 16, oids::HmacWithSHA1(), oids::AES256CBC(), iv), sha1Data, pw), plain);
  EXPECT_EQ(pbDecrypt(Pbes2(salt, std::nullopt, oids::HmacWithSHA256(), oids::AES256CBC(), iv), sha256Data, pw),
            plain);

  struct Refusal {
    const char* name;
    AlgorithmIdentifier alg;
    std::string error;
  } refusals[] = {
      {"kdf", Pbes2(salt, std::nullopt, std::nullopt, oids::AES256CBC(), iv, der::OID("1.2.840.113549.1.5.3")),
       "pkcs12: kdf algorithm 1.2.840.113549.1.5.3 is not supported"},
      {"scheme", Pbes2(salt, std::nullopt, std::nullopt, der::OID("2.16.840.1.101.3.4.1.2"), iv),
       "pkcs12: pbes2 algorithm 2.16.840.1.101.3.4.1.2 is not supported"},
      {"salt", Pbes2(der::Seq({der::ObjectId(der::OID("1.2.3"))}), std::nullopt, std::nullopt, oids::AES256CBC(), iv),
       "pkcs12: only octet string salts are supported for pbkdf2"},
      {"prf", Pbes2(salt, std::nullopt, der::OID("1.2.840.113549.2.11"), oids::AES256CBC(), iv),
       "pkcs12: pbkdf2 pseudo-random function 1.2.840.113549.2.11 is not supported"},
      {"iv", Pbes2(salt, std::nullopt, std::nullopt, oids::AES256CBC(), Bytes(15)),
       "pkcs12: invalid PBES2 IV: 16 bytes expected, got 15"},
      {"iterations", Pbes2(salt, std::nullopt, std::nullopt, oids::AES256CBC(), iv, oids::PBKDF2(), 6'000'000),
       "pkcs12: iteration count 6000000 exceeds the limit of 5000000"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // The data would decrypt under valid parameters, so each error must stem from the altered
    // field.
    auto got = pbDecrypt(r.alg, sha1Data, pw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.error);
  }
}

TEST(MAC, VerifiesSHA1AndSHA256AndComparesWholly) {
  const Bytes msg = B({1, 2, 3, 4}), pw = *bmpStringZeroTerminated("pw");
  macData m;
  m.Algorithm.Algorithm = oids::SHA1();
  m.MacSalt = B({5, 5, 5, 5, 5, 5, 5, 5});
  m.Iterations = 2048;
  ASSERT_TRUE(computeMac(m, msg, pw));
  EXPECT_EQ(m.Digest.size(), 20u);
  EXPECT_TRUE(verifyMac(m, msg, pw));
  EXPECT_TRUE(IsErrIncorrectPassword(verifyMac(m, msg, *bmpStringZeroTerminated("other")).error()));
  // 19 bytes are a correct but shortened digest, 21 the correct digest plus a zero, 0 an empty
  // one. All must fail, so a matching prefix is not enough.
  for (std::size_t len : {19u, 21u, 0u}) {
    macData bad = m;
    bad.Digest.resize(len, 0);
    if (len > 20) std::copy(m.Digest.begin(), m.Digest.end(), bad.Digest.begin());
    auto st = verifyMac(bad, msg, pw);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsErrIncorrectPassword(st.error())) << len;
  }

  macData s = m;
  s.Algorithm.Algorithm = oids::SHA256();
  // SHA-256 is refused for writing but accepted for reading, so the digest has to be made by hand
  // here: a key with ID 3 and 32 bytes, then HMAC over the message.
  EXPECT_EQ(computeMac(s, msg, pw).error().Text(), "pkcs12: unknown digest algorithm: 2.16.840.1.101.3.4.2.1");
  Bytes key = pbkdf(ossl::SHA256(), 32, 64, s.MacSalt, pw, 2048, 3, 32);
  s.Digest.resize(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), s.Digest.data(), &n);
  EXPECT_TRUE(verifyMac(s, msg, pw));
  // Neither of the two known digests, so verification fails before any derivation.
  s.Algorithm.Algorithm = der::OID("1.2.840.113549.2.5");
  EXPECT_EQ(verifyMac(s, msg, pw).error().Text(), "pkcs12: unknown digest algorithm: 1.2.840.113549.2.5");
}

}  // namespace
}  // namespace ostrel::pkcs12
