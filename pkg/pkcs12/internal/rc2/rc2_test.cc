/*
 * Checks the block cipher one block at a time and inside a CBC chain. The first test encrypts a
 * block in place, compares it, then decrypts the same buffer, so each case covers both directions.
 * The second builds the expected ciphertext with OpenSSL and repeats the chaining by hand, because
 * the cipher class has no mode of its own. Hex supplies the byte strings for both.
 */
#include "pkg/pkcs12/internal/rc2/rc2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace ostrel::pkcs12::rc2 {
namespace {

// Takes two digits per step, so "0a1" gives the single byte 0x0a and the odd last digit is
// dropped.
std::vector<std::uint8_t> Hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 2268 section 5.
TEST(RC2, MatchesTheRFCVectors) {
  struct Case {
    std::string key;
    int bits;
    std::string plain, cipher;
  } cases[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
       "5b78d3a43dfff1f1"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key);
    rc2Cipher cipher = New(key, c.bits);
    auto block = Hex(c.plain);
    cipher.Encrypt(block.data());
    EXPECT_EQ(block, Hex(c.cipher)) << c.key << "/" << c.bits;
    cipher.Decrypt(block.data());
    EXPECT_EQ(block, Hex(c.plain)) << c.key << "/" << c.bits;
  }
}

// The 40-bit CBC scheme of PKCS#12 against the legacy provider's RC2-40-CBC.
TEST(RC2, MatchesTheLegacyProvidersRC240CBC) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself, so
  // both are requested.
  OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr) << "OpenSSL's legacy provider is missing";
  EVP_CIPHER* rc240 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  ASSERT_NE(rc240, nullptr);
  const auto key = Hex("0102030405");
  const auto iv = Hex("0011223344556677");
  std::vector<std::uint8_t> plain(64);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, rc240, key.data(), iv.data(), nullptr), 1);
  // 64 bytes are eight whole blocks. Without padding the update call returns all of them and no
  // final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> want(plain.size());
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  ASSERT_EQ(n, 64);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc240);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(dflt);

  // The five key bytes give the 40 effective bits.
  rc2Cipher cipher = New(key, 40);
  std::vector<std::uint8_t> got = plain;
  std::vector<std::uint8_t> chain = iv;
  for (std::size_t off = 0; off < got.size(); off += BlockSize) {
    // CBC mixes in the previous ciphertext block, or the IV for the first one.
    for (int i = 0; i < BlockSize; ++i) got[off + i] ^= chain[i];
    cipher.Encrypt(&got[off]);
    chain.assign(got.begin() + off, got.begin() + off + BlockSize);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ostrel::pkcs12::rc2
