// CreateCertificate on a current certificate (what every reconcile of a
// component with generated certificates pays) beside the RSA-2048 signature
// that `openssl speed rsa2048` measures: one private-key operation on a
// SHA-256 digest with a key already loaded.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/pki/pki.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"

namespace ostrel::pki {
namespace {

namespace t = pki_testing;

void BM_CreateCertificateCurrent(benchmark::State& state) {
  kube::FakeClient client;
  auto caKey = t::RSAKey(0);
  auto ca = t::MakeCert({.subject = "/C=DE/O=Ostrel/CN=CA", .isCA = true, .days = 3650}, caKey, {}, {});
  client.Put({{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", {{"name", DefaultCAPairSecretName}, {"namespace", "ns"}}},
              {"data", {{"tls.crt", base64::Encode(t::CertPEM(ca))}, {"tls.key", base64::Encode(t::PKCS8PEM(caKey))}}}});
  Resource r{"Kafka", {}};
  r.metadata.name = "kafka";
  r.metadata.namespace_ = "ns";
  Options o;
  o.keyStorePassword = "bench-pass";
  auto first = GetPKIManager(client, client, r, log::Logger(), std::nullopt, o)
                   ->CreateCertificate("kafka-generated-jks", {});
  if (!first.secret) {
    state.SkipWithError(first.err.Text().c_str());
    return;
  }
  client.Put(*first.secret);
  for (auto _ : state) {
    auto m = GetPKIManager(client, client, r, log::Logger(), std::nullopt, o);
    auto again = m->CreateCertificate("kafka-generated-jks", {});
    if (again.err || !again.secret) {
      state.SkipWithError("not current");
      return;
    }
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_CreateCertificateCurrent)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLSpeedRSA2048Sign(benchmark::State& state) {
  auto key = t::RSAKey(1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[256];
  for (auto _ : state) {
    size_t len = sizeof sig;
    EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSSLSpeedRSA2048Sign)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::pki
