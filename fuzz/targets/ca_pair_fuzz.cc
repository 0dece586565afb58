// The CA pair and key pair loaders over material from users' Secrets: the
// input is a key, a certificate chain, a CA bundle and an annotation value,
// NUL between them. The first byte picks the road: the CA pair Secret a
// resource names, the namespace's default one, the operator's own CA
// settings, the key pair with its CA bundle, or a TLS Secret's PEM groups.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pkg/common/pki/pki.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/pki/pki.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"

namespace cpki = ostrel::common::pki;
namespace ann = ostrel::controller_pkg::annotations;
namespace json = ostrel::json;
namespace kube = ostrel::kube;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cpki::SetStandardLogger([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::uint8_t choice = in.Byte();
  std::string key(in.Part()), cert(in.Part()), ca(in.Part()), extra(in.Rest());
  switch (choice % 5) {
    case 0:
    case 1:
    case 2: {
      kube::FakeClient client;
      kube::ObjectMeta obj;
      obj.name = "kafka";
      obj.namespace_ = "ns";
      std::string secret = choice % 5 == 0 ? "user-ca" : ostrel::pki::DefaultCAPairSecretName;
      if (choice % 5 == 0) obj.annotations[ann::ManagedCertCACertAnnotation] = secret;
      obj.annotations[ann::ManagedCertAddSanAnnotation] = extra;
      if (choice & 0x80) obj.annotations[ann::ManagedCertDurationAnnotation] = ca;
      json::Value annotations = json::Value::object();
      annotations[ann::ManagedCertRenewBeforeAnnotation] = ca;
      annotations[ann::ManagedCertAddSanAnnotation] = extra;
      client.Put({{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", {{"name", secret}, {"namespace", "ns"}, {"annotations", annotations}}},
                  {"data", {{"tls.key", ostrel::base64::Encode(key)}, {"tls.crt", ostrel::base64::Encode(cert)}}}});
      ostrel::common::ManagedCertsSettings settings;
      if (choice % 5 == 2) {
        settings.managedCertsEnabledAtOperatorLevel = true;
        settings.managedCertsCaKeyBytes = key;
        settings.managedCertsCaCertBytes = cert;
        settings.managedCertsSans = ca;
      }
      ostrel::pki::CertificateData cd;
      (void)ostrel::pki::GetManagedCertsCAPairAndSans(obj, client, cd, ostrel::log::Logger(), settings);
      break;
    }
    case 3:
      (void)cpki::ParseKeyPairAndCA(key, cert, ca);
      break;
    default: {
      ostrel::common::transformed::TLSConfig tls;
      tls.Enabled = true;
      tls.SecretName = "tls";
      auto bytes = [](const std::string& s) { return ostrel::common::transformed::Bytes(s.begin(), s.end()); };
      if (choice & 0x80) {
        tls.SecretData = {{"tls.key", bytes(key)}, {"tls.crt", bytes(cert)}, {"ca.crt", bytes(ca)}};
      } else {
        tls.SecretData = {{"privkey.pem", bytes(key)}, {"fullchain.pem", bytes(cert)}, {"cacerts.pem", bytes(ca)}};
      }
      (void)cpki::GetKeyPairAndCAFromTLSConfig(tls);
      break;
    }
  }
  return 0;
}
