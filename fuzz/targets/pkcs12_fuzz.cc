// PKCS#12 key and trust stores as users supply them ("keystore.jks" and
// "truststore.jks" are read as PKCS#12): the first byte picks the reader
// and the password ("mystorepassword", "changeit", none, or a NUL-ended one
// from the input), the rest is the store.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pkg/common/pki/pki.h"
#include "pkg/pkcs12/pkcs12.h"

namespace pki = ostrel::common::pki;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pki::SetStandardLogger([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::uint8_t choice = in.Byte();
  static constexpr std::string_view kPasswords[] = {"mystorepassword", "changeit", ""};
  std::string password((choice / 4) % 4 == 3 ? in.Part() : kPasswords[(choice / 4) % 4]);
  std::string_view store = in.Rest();
  std::span<const std::uint8_t> der(reinterpret_cast<const std::uint8_t*>(store.data()), store.size());
  switch (choice % 4) {
    case 0: {
      auto chain = ostrel::pkcs12::DecodeChain(der, password);
      if (chain) (void)pki::PublicKeyMatchesCertificate(chain->privateKey, chain->certificate);
      break;
    }
    case 1:
      (void)ostrel::pkcs12::DecodeTrustStore(der, password);
      break;
    default: {
      // A Secret with the key store alone, or (3) the same bytes as both
      // stores, as the TLS collaborator reads them.
      ostrel::common::transformed::TLSConfig tls;
      tls.Enabled = true;
      tls.SecretName = "tls";
      tls.JksPassword = password;
      tls.SecretData["keystore.jks"] = ostrel::common::transformed::Bytes(store.begin(), store.end());
      if (choice % 4 == 3) tls.SecretData["truststore.jks"] = tls.SecretData["keystore.jks"];
      (void)pki::GetKeyPairAndCAFromTLSConfig(tls);
      break;
    }
  }
  return 0;
}
