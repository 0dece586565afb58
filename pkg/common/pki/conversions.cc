/*
 * Turns PEM text and PKCS#12 stores into a key, its leaf certificate and the remaining CA
 * certificates, and turns PEM back into PKCS#12 stores. ParseKeyPairAndCA is the centre: it loads
 * bundles through LoadCertBundleFromPEM and picks the leaf by the key, and both PemToP12 and the
 * PEM forms of a TLS Secret go through it. Trust stores need no leaf and use the bundle loader
 * directly. The only shared state is the warning sink, which is read and replaced under one mutex.
 */
#include "pkg/common/pki/conversions.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "pkg/common/pki/pem.h"
#include "pkg/pkcs12/pkcs12.h"

namespace ostrel::common::pki {
namespace {

// The mutex and the sink are local statics, built on first use, so a warning raised during static
// initialisation elsewhere finds them ready.
std::mutex& LoggerMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& LoggerSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The lock stays held while the sink runs and is not recursive, so a sink must not call back into
// code that warns or replaces the sink.
void Warn(const std::string& text) {
  std::lock_guard lock(LoggerMutex());
  if (LoggerSink()) {
    LoggerSink()(text);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

std::string Text(const transformed::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Passing an empty function brings back the output to standard error.
void SetStandardLogger(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(LoggerMutex());
  LoggerSink() = std::move(sink);
}

errors::Result<Certificate> GetAndValidateCertificate(std::span<const std::uint8_t> der) {
  auto cert = ossl::ParseCertificate(der);
  if (!cert) return errors::Fail(cert.error());
  if (cert->NotAfter() < std::chrono::system_clock::now()) {
    Warn("certificate expired. expiration: " + TimeText(cert->NotAfter()) + " DNSNames: [" +
         Join(cert->DNSNames(), " ") + "] Subject: " + cert->SubjectRFC2253() + " Issuer: " + cert->IssuerRFC2253() +
         " NotBefore: " + TimeText(cert->NotBefore()));
  }
  return *cert;
}

errors::Result<std::vector<Certificate>> LoadCertBundleFromPEM(std::string_view pem) {
  std::vector<Certificate> out;
  for (const PEMBlock& b : DecodePEMBlocks(pem)) {
    // A block of another type ends the load, while a certificate that does not parse is only
    // skipped. A file holding both the key and its certificate is therefore refused.
    if (b.Type != "CERTIFICATE") return errors::Fail("invalid pem block type: " + b.Type);
    auto c = GetAndValidateCertificate(b.Bytes);
    if (!c) {
      Warn("invalid certificate detected");
      continue;
    }
    out.push_back(*c);
  }
  // Also covers text without PEM blocks. A successful result is never empty, which
  // ParseKeyPairAndCA relies on when it calls front().
  if (out.empty()) return errors::Fail("no valid certificates found");
  return out;
}

errors::Result<KeyPairAndCA> ParseKeyPairAndCA(std::string_view keyPEM, std::string_view certPEM,
                                               std::string_view caPEM) {
  auto key = DecodePrivateKeyBytes(keyPEM);
  if (!key) return std::unexpected(key.error());
  auto certs = LoadCertBundleFromPEM(certPEM);
  if (!certs) return std::unexpected(certs.error());
  // Only the first certificate decides: root, intermediate, leaf becomes leaf, intermediate, root.
  // This happens before the CA bundle is appended, so that bundle keeps its own order.
  if (certs->front().IsCA()) std::reverse(certs->begin(), certs->end());
  if (!caPEM.empty()) {
    auto cas = LoadCertBundleFromPEM(caPEM);
    if (!cas) return std::unexpected(cas.error());
    certs->insert(certs->end(), cas->begin(), cas->end());
  }
  KeyPairAndCA out;
  out.Key = *key;
  // The first certificate whose public key equals the private key's becomes the leaf. A second
  // copy of it, for example from the CA bundle, lands among the CA certificates.
  for (const Certificate& c : *certs) {
    if (!out.Leaf && c.PublicKey() && EVP_PKEY_eq(c.PublicKey().get(), key->get()) == 1) {
      out.Leaf = c;
    } else {
      out.CACerts.push_back(c);
    }
  }
  // Comparing keys that differ in type can leave entries in OpenSSL's error queue, which a later
  // LastError would otherwise pick up.
  ossl::ClearErrors();
  if (!out.Leaf) return errors::Fail("no certificate matches the private key");
  return out;
}

errors::Result<P12WithAnnotations> PemToP12(std::string_view keyPEM, std::string_view certPEM, std::string_view caPEM,
                                            std::string_view password, ossl::RandomSource* random) {
  auto pair = ParseKeyPairAndCA(keyPEM, certPEM, caPEM);
  if (!pair) return std::unexpected(pair.error());
  P12WithAnnotations out;
  out.Annotations[annotationCertCN] = pair->Leaf.CommonName();
  out.Annotations[annotationCertNotAfter] = TimeText(pair->Leaf.NotAfter());
  out.Annotations[annotationCertNotBefore] = TimeText(pair->Leaf.NotBefore());
  // Holds the DNS names only, so a leaf without them gives an empty annotation.
  out.Annotations[annotationCertSAN] = Join(pair->Leaf.DNSNames(), ",");
  auto p12 = pkcs12::Encode(random ? *random : ossl::SystemRandom(), pair->Key, pair->Leaf, pair->CACerts, password);
  if (!p12) return std::unexpected(p12.error());
  out.P12 = std::move(*p12);
  return out;
}

errors::Result<Bytes> PemToP12TrustStoreOnly(std::string_view caPEM, std::string_view password,
                                             ossl::RandomSource* random) {
  auto certs = LoadCertBundleFromPEM(caPEM);
  if (!certs) return std::unexpected(certs.error());
  std::vector<pkcs12::TrustStoreEntry> entries;
  // Numbered after unreadable blocks were skipped, so the names have no gaps: three blocks with a
  // bad second one give "ca0" and "ca1".
  for (std::size_t i = 0; i < certs->size(); ++i) entries.push_back({(*certs)[i], "ca" + std::to_string(i)});
  return pkcs12::EncodeTrustStoreEntries(random ? *random : ossl::SystemRandom(), entries, password);
}

errors::Result<TLSMaterial> GetKeyPairAndCAFromTLSConfig(const transformed::TLSConfig& tls) {
  if (!tls.Enabled) return std::unexpected(errors::E(errors::KindInputValidationError, "expecting tlsConfig to be enabled"));
  const auto& data = tls.SecretData;
  // A missing entry reads as empty text. For the CA file that means no extra certificates, since
  // ParseKeyPairAndCA skips an empty caPEM.
  auto text = [&](const char* k) {
    auto it = data.find(k);
    return it == data.end() ? std::string() : Text(it->second);
  };
  TLSMaterial out;
  // The PEM files are copied from the Secret as they stand, so "fullchain.pem" keeps its written
  // order even where the parsed chain was reversed.
  auto fromPEM = [&](const char* key, const char* cert, const char* ca) -> errors::Status {
    auto pair = ParseKeyPairAndCA(text(key), text(cert), text(ca));
    if (!pair) return std::unexpected(pair.error());
    out.Key = pair->Key;
    out.Leaf = pair->Leaf;
    out.CACerts = pair->CACerts;
    out.PEM["fullchain.pem"] = text(cert);
    out.PEM["privkey.pem"] = text(key);
    out.PEM["cacerts.pem"] = text(ca);
    return {};
  };
  // A form counts only when both its certificate and its key are present; a lone "tls.crt" falls
  // through to the next form.
  if (data.contains("tls.crt") && data.contains("tls.key")) {
    if (auto st = fromPEM("tls.key", "tls.crt", "ca.crt"); !st) return std::unexpected(st.error());
  } else if (data.contains("fullchain.pem") && data.contains("privkey.pem")) {
    if (auto st = fromPEM("privkey.pem", "fullchain.pem", "cacerts.pem"); !st) return std::unexpected(st.error());
  } else {
    auto ks = data.find("keystore.jks");
    if (ks == data.end())
      return std::unexpected(errors::E(errors::KindCertificateIssue,
                                       "expecting data:keystore.jks in secret: " + tls.SecretName));
    auto chain = pkcs12::DecodeChain(ks->second, tls.JksPassword);
    if (!chain) return std::unexpected(chain.error());
    out.Key = chain->privateKey;
    out.Leaf = chain->certificate;
    out.CACerts = chain->caCerts;
    // The trust store is opened only when the key store brought no CA certificates. Without
    // either, the list and "cacerts.pem" stay empty.
    if (out.CACerts.empty()) {
      if (auto ts = data.find("truststore.jks"); ts != data.end()) {
        auto cas = pkcs12::DecodeTrustStore(ts->second, tls.JksPassword);
        if (!cas) return std::unexpected(cas.error());
        out.CACerts = std::move(*cas);
      }
    }
    // A key store has no PEM text to copy, so the files are written from the decoded parts. Here
    // "fullchain.pem" holds the leaf alone and the CA certificates go to "cacerts.pem".
    auto keyPEM = EncodePrivateKey(out.Key);
    if (!keyPEM) return std::unexpected(keyPEM.error());
    out.PEM["privkey.pem"] = std::move(*keyPEM);
    out.PEM["fullchain.pem"] = CertChainToPEM({out.Leaf});
    out.PEM["cacerts.pem"] = CertChainToPEM(out.CACerts);
  }
  // Set for the PEM forms as well, whatever value the record carries.
  out.PEM["jksPassword.txt"] = tls.JksPassword;
  return out;
}

}  // namespace ostrel::common::pki
