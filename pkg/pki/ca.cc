// Which CA signs, how long certificates live and when they are renewed.
#include "platform/gotext/gotext.h"
#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/core/errors.h"
#include "pkg/pki/internal.h"

namespace ostrel::pki {
namespace {

namespace ann = controller_pkg::annotations;

// An absent key and an empty value look the same to the caller, so an annotation set to "" counts
// as not set.
std::string Get(const Annotations& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? std::string() : it->second;
}

// Letter case is ignored, so "True" and "TRUE" count. Absent annotations and other values such as
// "yes" or "1" are false.
bool IsTrue(const Annotations& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && gotext::EqualFold(it->second, "true");
}

// The validity must be strictly longer than the renewal period: 31 and 30 days pass, 30 and 30 do
// not. With equal values a certificate would be due for renewal from the moment it is issued.
errors::Status validateDurationAndRenewal(std::int64_t validity, std::int64_t renew) {
  if (validity <= renew)
    return errors::Fail("certDurationInDays " + std::to_string(validity) +
                        " for managedCerts should be greater than renewBeforeInDays " + std::to_string(renew));
  return {};
}

bool IsDNSLabel(std::string_view l) {
  // The test for empty comes first because front() and back() must not be called on an empty view.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Once readCASecret has returned it, chain has at least one certificate and key is the private key
// of the first. The annotations are those of the Secret, not of the resource that uses it.
struct CASecret {
  std::vector<Certificate> chain;
  PrivateKey key;
  Annotations annotations;
};

errors::ErrorValue Mismatch(const std::string& where) {
  return errors::New("the CA private key " + where + " does not match its first certificate");
}

// The CA pair Secret: "tls.key" and "tls.crt", the key the first
// certificate's.
errors::Result<CASecret> readCASecret(const kube::Reader& client, const std::string& name, const std::string& ns) {
  auto secret = client.Get(kube::Secrets, ns, name);
  // The API error is converted, not flattened into text, so that GetManagedCertsCAPairAndSans can
  // still ask whether the Secret was not found.
  if (!secret) return std::unexpected(k8s::core::FromAPIError(secret.error()));
  auto data = SecretEntries(*secret, {"tls.key", "tls.crt"});
  const std::string where = " in secret " + name + " in namespace " + ns;
  // SecretEntries also leaves out entries that are not valid base64, so those end up in this
  // message just like absent ones.
  if (!data.contains("tls.key"))
    return errors::Fail("missing private key data for " + gotext::Quote("tls.key") + where);
  auto key = common::pki::DecodePrivateKeyBytes(data["tls.key"]);
  if (!key) return errors::Fail("failed to decode private key bytes from ca file: " + key.error().Text());
  if (!data.contains("tls.crt"))
    return errors::Fail("missing certificate data for " + gotext::Quote("tls.crt") + where);
  auto chain = common::pki::DecodeX509CertificateChainBytes(data["tls.crt"]);
  if (!chain) return errors::Fail("failed to decode X509 certificate chain bytes: " + chain.error().Text());
  // Only the first certificate is compared, because that is the one that issues; later ones merely
  // continue the chain. Any result other than 1, including an error in the comparison, counts as a
  // mismatch.
  if (EVP_PKEY_eq(key->get(), chain->front().PublicKey().get()) != 1) {
    // OpenSSL keeps errors in a queue per thread. Entries left over from the comparison would
    // otherwise turn up in the message of some later, unrelated failure.
    ossl::ClearErrors();
    return std::unexpected(Mismatch(where));
  }
  CASecret out{std::move(*chain), *key, {}};
  // Both metadata and annotations may be absent, which leaves the map empty. Values that are not
  // strings are skipped, since get<std::string>() would throw on them.
  if (auto meta = secret->find("metadata"); meta != secret->end() && meta->contains("annotations"))
    for (const auto& [k, v] : (*meta)["annotations"].items())
      if (v.is_string()) out.annotations[k] = v.get<std::string>();
  return out;
}

// A whole number of days from an annotation; nullopt when absent or not a number.
std::optional<std::int64_t> Days(const Annotations& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  // Text that is not a number is treated like an absent annotation, so callers fall back to their
  // default through value_or. loadCertDurations is stricter and returns an error for the same
  // text.
  auto v = gotext::Atoi(it->second);
  if (!v) return std::nullopt;
  return *v;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  // The comma is set only when something has already been written, so {"a", "b"} gives "a,b" and
  // an empty list gives "". This relies on non-empty names, which CleanSans guarantees; it also
  // splits on commas, so no name contains one.
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// Entries that are absent, not strings or not decodable are left out of the result without an
// error. Callers have to test with contains() before they use a key, as operator[] would quietly
// create an empty value.
std::map<std::string, std::string> SecretEntries(const json::Value& doc, std::initializer_list<const char*> keys) {
  std::map<std::string, std::string> out;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return out;
  for (const char* k : keys) {
    auto it = data->find(k);
    if (it == data->end() || !it->is_string()) continue;
    if (auto v = k8s::core::DecodeBase64(it->get_ref<const std::string&>())) out[k] = std::move(*v);
  }
  return out;
}

// Turns a comma-separated list into checked DNS names: "a.example, ,*.b.example" gives "a.example"
// and "*.b.example". Blank pieces are dropped, order and duplicates are kept, and the first bad
// name fails the whole list. A null ownNamespace switches off the check of names under "svc".
errors::Result<std::vector<std::string>> CleanSans(std::string_view raw, std::string_view source,
                                                   const std::string* ownNamespace) {
  std::vector<std::string> out;
  for (const std::string& piece : gotext::Split(raw, ',')) {
    std::string name(common::TrimSpace(piece));
    if (name.empty()) continue;
    auto bad = [&](const std::string& why) {
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "invalid DNS name " + gotext::Quote(name) + " in " + std::string(source) +
                                           ": " + why));
    };
    if (name.size() > 253) return bad("longer than 253 characters");
    std::vector<std::string> labels = gotext::Split(name, '.');
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // A star passes only as the whole first label with more labels behind it. "*.example" is
      // accepted; "*", "a.*.example" and "*a.example" go on to IsDNSLabel, which refuses the star.
      if (i == 0 && labels[i] == "*" && labels.size() > 1) continue;
      if (!IsDNSLabel(labels[i]))
        return bad("each label must be 1 to 63 letters, digits or '-', not starting or ending with '-', and '*' "
                   "only as the whole first label");
    }
    if (ownNamespace != nullptr) {
      // One CA serves every namespace here: a Service name must be one of the
      // resource's own namespace.
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // Every label "svc" must directly follow the resource's namespace. For namespace "team",
        // "db.team.svc" and "db.team.svc.cluster.local" pass, while "db.other.svc" and "*.svc"
        // fail. A name that starts with "svc" has no label before it and fails as well, which the
        // test of i == 0 settles before labels[i - 1] is read.
        if (labels[i] != "svc") continue;
        if (i == 0 || labels[i - 1] != *ownNamespace)
          return bad("names under the service domain must lie under " + gotext::Quote(*ownNamespace + ".svc"));
      }
    }
    out.push_back(std::move(name));
  }
  return out;
}

// The operator's settings are the defaults, and each annotation of the resource replaces one of
// them on its own. data is written only after everything has been checked, so a failure leaves it
// as it was.
errors::Status loadCertDurations(const Annotations& annotations, const common::ManagedCertsSettings& settings,
                                 CertificateData& data) {
  std::int64_t validity = settings.managedCertsDurationInDays;
  std::int64_t renew = settings.managedCertsRenewBeforeInDays;
  if (auto it = annotations.find(ann::ManagedCertDurationAnnotation); it != annotations.end()) {
    auto v = gotext::Atoi(it->second);
    if (!v) return errors::Fail(v.error());
    validity = *v;
  }
  if (auto it = annotations.find(ann::ManagedCertRenewBeforeAnnotation); it != annotations.end()) {
    auto v = gotext::Atoi(it->second);
    if (!v) return errors::Fail(v.error());
    renew = *v;
  }
  // The pair is checked after merging, because one annotation can clash with the setting for the
  // other value. With settings of 365 and 30, an annotation asking for renewal 400 days ahead
  // fails here.
  if (auto st = validateDurationAndRenewal(validity, renew); !st) return st;
  data.CertDuration = validity;
  data.RenewBeforeExpiration = renew;
  return {};
}

// Tries three sources in order, and the first that applies decides: if it fails, its error is
// returned and the next one is not tried. data receives the durations and whether the default pair
// was used. The durations may already be set when a later step fails, so data should not be used
// after an error.
errors::Result<CAPairAndSans> GetManagedCertsCAPairAndSans(const kube::ObjectMeta& obj, const kube::Reader& client,
                                                           CertificateData& data, const log::Logger& logger,
                                                           const common::ManagedCertsSettings& settings) {
  const Annotations& a = obj.annotations;
  const std::string annotated = Get(a, ann::ManagedCertCACertAnnotation);
  CAPairAndSans out;

  // 1. A CA pair Secret named by the resource.
  if (!annotated.empty()) {
    auto ca = readCASecret(client, annotated, obj.namespace_);
    if (!ca) {
      // Only an absent Secret gets the message that tells the user to create it. Other failures,
      // such as a key that does not match, are passed on with their own text.
      if (k8s::core::IsNotFound(ca.error()))
        return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue,
                                         "secret " + annotated + " missing in namespace " + obj.namespace_ +
                                             ". Please create a secret object accordingly"));
      return std::unexpected(ca.error());
    }
    if (auto st = loadCertDurations(a, settings, data); !st) return std::unexpected(st.error());
    logger.Debug("values read from cr annotations", "secretName", annotated, "certDuration", data.CertDuration,
                 "renewBeforeExpiration", data.RenewBeforeExpiration);
    logger.Debug("reading ca cert configs from cr annotation", "name", obj.name);
    // No namespace limit applies here, since the CA comes from a Secret in the resource's own
    // namespace and not from the CA shared by all of them.
    auto sans = CleanSans(Get(a, ann::ManagedCertAddSanAnnotation), ann::ManagedCertAddSanAnnotation, nullptr);
    if (!sans) return std::unexpected(sans.error());
    data.IsLegacyCAPair = false;
    return CAPairAndSans{std::move(ca->chain), ca->key, Join(*sans)};
  }

  // 2. The operator's managed-certificate settings, one CA for every namespace.
  if (settings.managedCertsEnabledAtOperatorLevel) {
    logger.Debug("reading ca cert configs from operator configuration");
    data.IsLegacyCAPair = false;
    auto key = common::pki::DecodePrivateKeyBytes(settings.managedCertsCaKeyBytes);
    if (!key)
      return errors::Fail("failed to decode private key bytes from ca file from managed certs: " + key.error().Text());
    auto chain = common::pki::DecodeX509CertificateChainBytes(settings.managedCertsCaCertBytes);
    if (!chain)
      return errors::Fail("failed to decode X509 certificate chain bytes from managed certs: " + chain.error().Text());
    // The same test as in readCASecret, repeated because these bytes come from the settings and
    // never pass through that function.
    if (EVP_PKEY_eq(key->get(), chain->front().PublicKey().get()) != 1) {
      ossl::ClearErrors();
      return std::unexpected(Mismatch("of the managed certs"));
    }
    if (auto st = loadCertDurations(a, settings, data); !st) return std::unexpected(st.error());
    // The two lists are checked under different rules: the operator's own names may lie in any
    // namespace, those asked for by the resource may not. In the result the operator's names come
    // first.
    auto own = CleanSans(settings.managedCertsSans, "OSTREL_MANAGED_CERTS_SANS", nullptr);
    if (!own) return std::unexpected(own.error());
    auto resource = CleanSans(Get(a, ann::ManagedCertAddSanAnnotation), ann::ManagedCertAddSanAnnotation, &obj.namespace_);
    if (!resource) return std::unexpected(resource.error());
    own->insert(own->end(), resource->begin(), resource->end());
    logger.Debug("values from tamber deployment based ca configuration", "secretRef",
                 settings.managedCertsCaPairSecretRef, "directoryPathInContainer",
                 settings.managedCertsCaCertAbsolutePath, "certDuration", data.CertDuration,
                 "renewBeforeExpiration", data.RenewBeforeExpiration, "sans", settings.managedCertsSans);
    return CAPairAndSans{std::move(*chain), *key, Join(*own)};
  }

  // 3. The default CA pair Secret of the namespace.
  auto ca = readCASecret(client, DefaultCAPairSecretName, obj.namespace_);
  // The error is returned unchanged, not-found included. The request to create a Secret belongs to
  // the first source, where the resource has named one.
  if (!ca) return std::unexpected(ca.error());
  // Durations and extra names come from the annotations of the Secret itself here; those on the
  // resource play no part. A value that is absent or not a number gives way to the built-in
  // default.
  std::int64_t validity = Days(ca->annotations, ann::ManagedCertDurationAnnotation).value_or(CertificateDefaultDuration);
  std::int64_t renew =
      Days(ca->annotations, ann::ManagedCertRenewBeforeAnnotation).value_or(certificateMinimumRenewBefore);
  // Needed even with defaults in play: a Secret that sets only one of the two values can still
  // produce a pair that does not fit.
  if (auto st = validateDurationAndRenewal(validity, renew); !st) return std::unexpected(st.error());
  data.CertDuration = validity;
  data.RenewBeforeExpiration = renew;
  logger.Debug("values from default tamber ca-pair secret", "secretName", DefaultCAPairSecretName, "certDuration",
               validity, "renewBeforeExpiration", renew);
  auto sans = CleanSans(Get(ca->annotations, ann::ManagedCertAddSanAnnotation), ann::ManagedCertAddSanAnnotation,
                        nullptr);
  if (!sans) return std::unexpected(sans.error());
  logger.Debug("read ca certs from default secret ca-pair-sslcerts");
  data.IsLegacyCAPair = true;
  return CAPairAndSans{std::move(ca->chain), ca->key, Join(*sans)};
}

// True means that renewal is due, which is normally well before the certificate expires. A
// certificate valid for 365 days with 30 days set for renewal is due once 335 days have passed.
bool isCertificateExpired(const Certificate& leaf, const Annotations& secretAnnotations,
                          std::chrono::system_clock::time_point now, const log::Logger& logger) {
  using std::chrono::hours;
  const auto validity = leaf.NotAfter() - leaf.NotBefore();
  const auto configured =
      hours(24) * Days(secretAnnotations, ann::ManagedCertDurationAnnotation).value_or(CertificateDefaultDuration);
  // A certificate shorter than configured is only noted in the log. The decision below works with
  // the validity the certificate really has.
  if (validity < configured)
    logger.Debug("validity on the certificate differs from the configured validity", "certificateValidity", validity,
                 "configuredValidity", std::chrono::duration_cast<std::chrono::nanoseconds>(configured));
  auto renewBefore = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      hours(24) * Days(secretAnnotations, ann::ManagedCertRenewBeforeAnnotation).value_or(certificateMinimumRenewBefore));
  // A renewal period longer than the whole validity would make every new certificate due at once,
  // so a third of the validity is used instead. For 10 days of validity and a period of 30, the
  // window is 80 hours and renewal is due after 160.
  auto window = renewBefore > validity ? validity / 3 : renewBefore;
  auto remaining = leaf.NotAfter() - now - window;
  // Reaching the start of the window exactly already counts as due.
  if (remaining <= decltype(remaining)::zero()) {
    logger.Info("certificate renewal required", "remaining_time", remaining);
    return true;
  }
  return false;
}

// Tells whether a stored certificate has to be issued again. Reasons outside the certificate,
// meaning a changed CA source or a force annotation, are looked at first; its age matters only
// when none of them applies. A key or chain that cannot be decoded is returned as an error, not as
// a need to renew.
errors::Result<bool> checkIfCertificateRequiresRenewal(const kube::ObjectMeta& obj, std::string_view certPEM,
                                                       std::string_view keyPEM, const Annotations& secretAnnotations,
                                                       bool secretHasAnnotations, bool isDefaultCAPair,
                                                       std::chrono::system_clock::time_point now,
                                                       const log::Logger& logger) {
  auto key = common::pki::DecodePrivateKeyBytes(keyPEM);
  if (!key) return std::unexpected(key.error());
  auto chain = common::pki::DecodeX509CertificateChainBytes(certPEM);
  if (!chain) return std::unexpected(chain.error());
  const Certificate& leaf = chain->front();
  // Only the error counts: a key that differs from the certificate's is
  // caught by the comparison of the requests.
  if (auto m = common::pki::PublicKeyMatchesCertificate(*key, leaf); !m) return std::unexpected(m.error());

  bool caChanged = false;
  // A Secret without annotations is taken as made with the default CA pair. With annotations, an
  // absent marker or the value "true" means the same, and another value such as "false" means it
  // was already made with a different source. The CA counts as changed only when the first state
  // meets a current source that is not the default pair.
  if (!secretHasAnnotations) {
    caChanged = !isDefaultCAPair;
  } else if (auto it = secretAnnotations.find(ManagedCertDefaultCAPairAnnotation);
             (it == secretAnnotations.end() || gotext::EqualFold(it->second, "true")) && !isDefaultCAPair) {
    logger.Info("auto-generated certs moving from default to operator deployment based configuration. forcing "
                "renewal of certificates.");
    caChanged = true;
  }
  bool force = false, forceTruststore = false;
  if (!obj.annotations.empty()) {
    force = IsTrue(obj.annotations, ann::ManagedCertForceRenewalAnnotation);
    forceTruststore = IsTrue(obj.annotations, ann::ManagedCertForceTruststoreRenewalAnnotation);
    if (force) logger.Info("force-managed-cert-renewal set, forcing renewal of certificates", "object name", obj.name);
    if (forceTruststore)
      logger.Info("force-managed-truststore-renewal set, forcing truststore renewal with dual CA", "object name",
                  obj.name);
    // The conflict is tested before the result is returned, so it is reported even when the change
    // of CA alone would have led to a renewal.
    if (force && forceTruststore)
      return errors::Fail("cannot apply both force-managed-cert-renewal and force-managed-truststore-renewal "
                          "annotations simultaneously on " +
                          obj.name +
                          ". For proper 2-phase CA rotation, apply truststore renewal first, then certificate "
                          "renewal separately");
  }
  if (caChanged || force || forceTruststore) return true;
  // The renewal period is read from the annotations on the certificate's Secret, not from those on
  // the resource.
  return isCertificateExpired(leaf, secretAnnotations, now, logger);
}

// True only if the truststore flag stands alone. With both flags set it returns false, the
// combination that checkIfCertificateRequiresRenewal rejects with an error.
bool IsTruststoreOnlyRenewal(const kube::ObjectMeta& obj) {
  if (obj.annotations.empty()) return false;
  return IsTrue(obj.annotations, ann::ManagedCertForceTruststoreRenewalAnnotation) &&
         !IsTrue(obj.annotations, ann::ManagedCertForceRenewalAnnotation);
}

}  // namespace ostrel::pki
