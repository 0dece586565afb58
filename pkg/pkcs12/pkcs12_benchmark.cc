// Encode beside OpenSSL's PKCS12_create with the same algorithms: a 3DES
// shrouded key bag, an RC2-40 certificate safe, 2048 iterations each and an
// HMAC-SHA-1 MAC of 2048 iterations (OpenSSL keeps RC2 in its legacy
// provider, which this program loads for the comparison).
#include <benchmark/benchmark.h>

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/pkcs12/pkcs12.h"

namespace ostrel::pkcs12 {
namespace {

namespace t = pki_testing;

struct Material {
  ossl::PKey caKey = t::RSAKey(0), key = t::RSAKey(1);
  ossl::Certificate ca = t::MakeCert({.subject = "/CN=CA", .isCA = true}, caKey, {}, {});
  ossl::Certificate leaf = t::MakeCert({.subject = "/CN=leaf", .dnsNames = {"a", "b"}, .serial = 2}, key, ca, caKey);
};
const Material& M() {
  static Material m;
  return m;
}

void BM_Encode(benchmark::State& state) {
  const auto& m = M();
  for (auto _ : state) {
    auto p12 = Encode(ossl::SystemRandom(), m.key, m.leaf, {m.ca}, "bench-pass");
    if (!p12) {
      state.SkipWithError(p12.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(p12);
  }
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLPKCS12Create(benchmark::State& state) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
  if (legacy == nullptr || dflt == nullptr) {
    state.SkipWithError("OpenSSL's legacy provider is missing");
    return;
  }
  const auto& m = M();
  STACK_OF(X509)* cas = sk_X509_new_null();
  sk_X509_push(cas, m.ca.get());
  for (auto _ : state) {
    PKCS12* p12 = PKCS12_create("bench-pass", nullptr, m.key.get(), m.leaf.get(), cas,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, 2048, 0);
    if (p12 == nullptr) {
      state.SkipWithError("PKCS12_create failed");
      break;
    }
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    benchmark::DoNotOptimize(n);
    OPENSSL_free(der);
    PKCS12_free(p12);
  }
  sk_X509_free(cas);
}
BENCHMARK(BM_OpenSSLPKCS12Create)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::pkcs12
