// PEM certificates, certificate requests and private keys as users put them
// into Secrets ("tls.crt", "tls.key", "fullchain.pem", ...): the first byte
// picks the reader. A key that decodes encodes to PKCS#8 and decodes to the
// same public key; a chain that decodes writes back to as many certificates.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pkg/common/pki/pki.h"

namespace pki = ostrel::common::pki;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pki::SetStandardLogger([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::uint8_t choice = in.Byte();
  std::string_view text = in.Rest();
  switch (choice % 5) {
    case 0: {
      for (const auto& b : pki::DecodePEMBlocks(text)) {
        std::string again = pki::EncodePEMBlock(b.Type, b.Bytes);
        pki::PEMBlock back;
        OSTREL_FUZZ_CHECK(pki::DecodeFirstPEMBlock(again, &back) && back.Bytes == b.Bytes && back.Type == b.Type,
                          again);
      }
      break;
    }
    case 1: {
      auto key = pki::DecodePrivateKeyBytes(text);
      if (!key) break;
      auto pem = pki::EncodePrivateKey(*key);
      OSTREL_FUZZ_CHECK(pem.has_value(), pem.error().Text());
      auto back = pki::DecodePrivateKeyBytes(*pem);
      OSTREL_FUZZ_CHECK(back.has_value(), *pem + ": " + back.error().Text());
      // (Only RSA and ECDSA keys are compared; an Ed25519 key is refused.)
      auto same = pki::PublicKeysEqual(*key, *back);
      OSTREL_FUZZ_CHECK(!same || *same, *pem);
      break;
    }
    case 2: {
      auto chain = pki::DecodeX509CertificateChainBytes(text);
      if (!chain) break;
      std::string pem = pki::CertChainToPEM(*chain);
      auto back = pki::DecodeX509CertificateChainBytes(pem);
      OSTREL_FUZZ_CHECK(back.has_value() && back->size() == chain->size(), pem);
      (void)pki::SubjectOf(chain->front());
      break;
    }
    case 3: {
      auto req = pki::DecodeX509CertificateRequestBytes(text);
      if (req) (void)pki::RequestPublicKey(*req);
      break;
    }
    default:
      (void)pki::LoadCertBundleFromPEM(text);
      break;
  }
  return 0;
}
