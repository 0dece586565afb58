// The certificate manager: the generated Secret, its key, request,
// certificate, stores and hashes.
#include "pkg/common/hash.h"
#include "pkg/common/pki/jks.h"
#include "pkg/common/pki/password_file.h"
#include "pkg/common/pki/pem.h"
#include "pkg/common/vardle_records.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/core/errors.h"
#include "pkg/pki/internal.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::pki {
namespace {

namespace ann = controller_pkg::annotations;
namespace cpki = common::pki;

using Data = std::map<std::string, std::string>;

// The Secret as the manager works on it: the document (as read, or as last
// rebuilt) and its data decoded.
struct SecretObject {
  json::Value doc;
  // After a read this holds only the entries asked for from SecretEntries; after upSertSecret it
  // holds the full rebuilt set, stores included.
  Data data;
  Annotations annotations;
  // Tells a Secret with no annotations object from one whose object is empty; the renewal check
  // receives both this flag and the map.
  bool hasAnnotations = false;
};

// Sets `present` as soon as an annotations object exists, even an empty one. Missing or non-object
// metadata gives an empty map and false, and values that are not strings are dropped.
Annotations AnnotationsOf(const json::Value& doc, bool* present) {
  Annotations out;
  *present = false;
  auto meta = doc.find("metadata");
  if (meta == doc.end() || !meta->is_object()) return out;
  auto a = meta->find("annotations");
  if (a == meta->end() || !a->is_object()) return out;
  *present = true;
  for (const auto& [k, v] : a->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// An absent entry and an empty one both read as "", which lets callers use one empty() test for
// "no key yet" or "no certificate yet".
std::string Value(const Data& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : it->second;
}

errors::ErrorValue KeyNotForCSR() {
  return errors::New("stored private key is not valid for CSR stored on existing CertificateRequest, recreating "
                     "CertificateRequest resource");
}

// The public part of the key must be the request's.
errors::Status validateCSR(const PrivateKey& key, const cpki::CertificateRequest& req) {
  // Two failures stay apart here: a comparison that could not be made returns its own error, while
  // a completed comparison with unequal keys returns KeyNotForCSR.
  auto equal = cpki::PublicKeysEqual(key, cpki::RequestPublicKey(req));
  if (!equal) return std::unexpected(equal.error());
  if (!*equal) return std::unexpected(KeyNotForCSR());
  return {};
}
// The same for a request as EncodeCSR wrote it.
errors::Status validateCSR(const PrivateKey& key, const Bytes& csrDER) {
  if (!cpki::RequestMatchesKey(csrDER, key)) return std::unexpected(KeyNotForCSR());
  return {};
}

// Works through readers only: it builds the Secret document in memory and returns it, and the
// caller has to apply it. CreateCertificate drives the private steps; setDataInSecretObject and
// upSertSecret turn a filled CertificateData into that document.
class internal final : public Manager {
 public:
  internal(const kube::Reader& client, const kube::Reader& reader, Resource obj, log::Logger logger,
           std::optional<v1beta1::TLS> tls, Options opts)
      : client(client),
        reader(reader),
        logger(std::move(logger)),
        tls(std::move(tls)),
        obj(std::move(obj)),
        opts_(std::move(opts)) {}

  // Nothing is looked up or deleted; the call succeeds for every name.
  errors::Status CleanUpCertificate(std::string_view) override { return {}; }

  Created CreateCertificate(std::string_view secretName, std::vector<std::string> dnsNames) override;

  // Decides without changing anything. A Secret that does not exist is an error here, whereas
  // CreateCertificate takes it as the start of a new one. The entries are tested for presence, not
  // for content.
  errors::Result<bool> RenewalCertificate(std::string_view secretName, bool isDefaultCAPair) override {
    auto secret = client.Get(kube::Secrets, obj.metadata.namespace_, secretName);
    if (!secret) return std::unexpected(k8s::core::FromAPIError(secret.error()));
    Data data = SecretEntries(*secret, {"tls.key", "tls.crt"});
    const std::string where =
        " in secret " + std::string(secretName) + " in namespace " + obj.metadata.namespace_;
    if (!data.contains("tls.key"))
      return errors::Fail("missing private key data for " + gotext::Quote("tls.key") + where);
    if (!data.contains("tls.crt"))
      return errors::Fail("missing certificate data for " + gotext::Quote("tls.crt") + where);
    bool present = false;
    Annotations a = AnnotationsOf(*secret, &present);
    return checkIfCertificateRequiresRenewal(obj.metadata, data["tls.crt"], data["tls.key"], a, present,
                                             isDefaultCAPair, Now(), logger);
  }

  // The pki:: qualifier picks the namespace function; unqualified, the name would find this member
  // and call itself without end.
  bool IsTruststoreOnlyRenewal(const kube::ObjectMeta& o) const override { return pki::IsTruststoreOnlyRenewal(o); }

 private:
  // The clock is read afresh on each call unless the options inject one, so two calls within one
  // reconcile can differ slightly.
  std::chrono::system_clock::time_point Now() const {
    return opts_.now ? opts_.now() : std::chrono::system_clock::now();
  }
  ossl::RandomSource& Random() const { return opts_.random ? *opts_.random : ossl::SystemRandom(); }
  // Returns a reference into whatever the options point at, so injected settings must outlive the
  // manager, and later changes to them show up in the next call.
  const common::ManagedCertsSettings& Settings() const {
    return opts_.managedCerts ? *opts_.managedCerts : common::ManagedCerts();
  }
  std::string StorePassword() const {
    return opts_.keyStorePassword ? *opts_.keyStorePassword : common::DefaultKeyStorePassword();
  }

  // The key comes from OpenSSL's own generator; the random source in the options is not used for
  // it.
  errors::Result<std::string> generatePrivateKeyBytes() const {
    ossl::PKey key = ossl::PKey::Adopt(EVP_RSA_gen(keySize));
    if (!key) return errors::Fail("error generating the private key: " + ossl::LastError());
    return cpki::EncodePrivateKey(key);
  }

  // The password of the stores: the setting when there is no password file.
  std::string getJksPassword(const std::string& entry) const {
    // `entry` is the text of jksPassword.txt, not the bare password. It is empty when only a key
    // is being stored, and then the setting is used directly.
    if (entry.empty()) return StorePassword();
    auto file = cpki::ReadPasswordFile(entry);
    return file ? file->Password : std::string();
  }
  // Builds the whole file text: a setting of "abc" gives "jksPassword=abc". getJksPassword parses
  // the same text back, so the stores open with the password written beside them.
  std::string configureJKSPasswordKey() const { return cpki::PasswordFileText(cpki::JksPasswordKey, StorePassword()); }

  errors::Status setDataInSecretObject(Data& out, Annotations& annotations, const CertificateData& d) const;
  errors::Status upSertSecret(SecretObject& secret, const CertificateData& d) const;
  Created updateTruststoreOnly(SecretObject& secret, const std::string& currentKey,
                               const std::vector<Certificate>& caCerts, CertificateData& d) const;
  errors::Result<std::pair<std::string, Bytes>> buildAndValidateCSRFromPEM(CSR& builder,
                                                                           const std::string& keyPEM) const;

  // Held by reference and not owned: both readers must outlive the manager.
  const kube::Reader& client;
  [[maybe_unused]] const kube::Reader& reader;
  log::Logger logger;
  [[maybe_unused]] std::optional<v1beta1::TLS> tls;
  Resource obj;
  Options opts_;
};

// Fills `out` and `annotations` from `d` alone. The order matters: the entries must be in `out`
// before the vardle hash is taken from them. On an error both may be partly filled, so callers
// pass scratch copies.
errors::Status internal::setDataInSecretObject(Data& out, Annotations& annotations, const CertificateData& d) const {
  const std::string& name = d.secretName;
  // With neither certificate nor CA, as for a bare key, there is nothing to put in a store and
  // both are left out.
  if (!d.cert.empty() || !d.ca.empty()) {
    const std::string password = getJksPassword(d.jksPassword);
    cpki::JKSOptions jks{&Random(), Now()};
    auto keystore = cpki::EncodeJKSKeystore(password, d.pk, d.cert, d.ca, jks);
    if (!keystore) return std::unexpected(errors::WithPrefix("error encoding JKS bundle: ", keystore.error()));
    out["keystore.jks"].assign(keystore->begin(), keystore->end());
    if (!d.ca.empty()) {
      const std::string& old = Settings().managedCertsOldCaCertBytes;
      // During a CA rotation the truststore carries the new and the old CA. When the old CA's text
      // equals the current one, an empty string is passed instead, so the same CA is not handed
      // over twice.
      auto truststore = cpki::EncodeJKSTruststoreWithDualCA(password, d.ca, old == d.ca ? std::string() : old, jks);
      if (!truststore)
        return std::unexpected(errors::WithPrefix("error encoding JKS trust store bundle: ", truststore.error()));
      out["truststore.jks"].assign(truststore->begin(), truststore->end());
    }
  }
  // Left out rather than stored empty: CreateCertificate looks for this entry, and its absence
  // leads to a certificate being issued.
  if (!d.csr.empty()) out["csr.pem"] = d.csr;
  if (!d.jksPassword.empty()) out["jksPassword.txt"] = d.jksPassword;
  out["tls.key"] = d.pk;
  out["tls.crt"] = d.cert;
  out["ca.crt"] = d.ca;

  // What vardle watches: password, key, certificate and CA, never the stores
  // (their bytes change with every encoding).
  common::SecretData forVardle{{"jksPassword.txt", Value(out, "jksPassword.txt")},
                               {"tls.key", out["tls.key"]},
                               {"tls.crt", out["tls.crt"]},
                               {"ca.crt", out["ca.crt"]}};
  // Covers the password as well, so a changed store password changes this hash even when key,
  // certificate and CA stay the same.
  auto hashJson = common::GetVardleSecretHashJsonBytes(name, common::GenerateHash(name, d.namespace_, forVardle));
  if (!hashJson) return std::unexpected(hashJson.error());
  out[std::string(common::kSecretHashFileName)] = *hashJson;

  // The hash is taken over the PEM text, so the same CA certificate with different line breaks
  // would hash differently.
  std::vector<std::uint8_t> caBytes(d.ca.begin(), d.ca.end());
  auto caHash = common::GenerateSha256Hash(caBytes);
  if (!caHash) return std::unexpected(caHash.error());

  // Joined with commas and no blanks: the names "a.example" and "b.example" become
  // "a.example,b.example".
  std::string sans;
  for (const auto& n : d.dnsNames) sans += (sans.empty() ? "" : ",") + n;
  annotations[ManagedCertSanAnnotation] = sans;
  annotations[ManagedCertCNAnnotation] = d.commonName;
  annotations[ann::ManagedCertRenewBeforeAnnotation] = std::to_string(d.RenewBeforeExpiration);
  annotations[ann::ManagedCertDurationAnnotation] = std::to_string(d.CertDuration);
  annotations[ManagedCertDefaultCAPairAnnotation] = d.IsLegacyCAPair ? "true" : "false";
  annotations[ManagedCertCAHashAnnotation] = *caHash;
  common::SecretData revision{{"tls.key", d.pk}, {"tls.crt", d.cert}, {"ca.crt", d.ca}, {"csr.pem", d.csr}};
  // The annotation name ends in the resource's name, "-for-kafka" for a resource called kafka. The
  // revision covers key, certificate, CA and request but not the password or the stores.
  annotations[std::string(ann::SecretRevisionAnnotation) + "-for-" + obj.metadata.name] =
      common::GenerateHash(name, d.namespace_, revision);
  return {};
}

// Rebuilds the document from nothing and sends it nowhere. Labels, annotations and data of the
// earlier document, and its resourceVersion, are not carried over.
errors::Status internal::upSertSecret(SecretObject& secret, const CertificateData& d) const {
  json::Value doc = {{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", d.secretName}, {"namespace", d.namespace_}}},
                     {"type", "kubernetes.io/tls"}};
  Annotations annotations = ann::DefaultAnnotations(obj.kind, obj.metadata, doc);
  // Starts empty, so whatever should survive from the stored Secret must already be in `d`; an
  // entry forgotten there disappears from the result.
  Data data;
  // Runs after the default annotations are collected, so a key set by both ends up with the
  // certificate's value.
  if (auto st = setDataInSecretObject(data, annotations, d); !st) return st;
  json::Value labels = json::Value::object();
  for (const auto& [k, v] : controller_pkg::labels::Labels(obj.kind, obj.metadata)) labels[k] = v;
  json::Value annJson = json::Value::object();
  for (const auto& [k, v] : annotations) annJson[k] = v;
  doc["metadata"]["labels"] = std::move(labels);
  doc["metadata"]["annotations"] = std::move(annJson);
  doc["data"] = k8s::core::EncodeSecretData(data);
  // `secret` is touched only from here on, after every step that returns an error, so a failed
  // rebuild leaves the caller's copy as it was. The data was encoded into `doc` before being moved
  // away.
  secret.doc = std::move(doc);
  secret.data = std::move(data);
  secret.annotations = std::move(annotations);
  secret.hasAnnotations = true;
  return {};
}

// First phase of a CA rotation: workloads learn to trust the new CA while the old certificate is
// still served. Key, certificate and request are carried over unchanged; CA entry, stores, hashes
// and annotations are rebuilt.
Created internal::updateTruststoreOnly(SecretObject& secret, const std::string& currentKey,
                                       const std::vector<Certificate>& caCerts, CertificateData& d) const {
  logger.Info("truststore-only renewal requested, updating truststore with dual CA without generating new certificates");
  // Also reached when the key was missing and has just been generated: that rebuild leaves tls.crt
  // empty, so the call ends here with an error and no document.
  if (Value(secret.data, "tls.crt").empty())
    return {std::nullopt, errors::New("cannot perform truststore-only renewal: no existing certificate found")};
  d.pk = currentKey;
  d.cert = secret.data["tls.crt"];
  // Kept so that a later ordinary reconcile can still match its request against the stored one;
  // dropping it would cause a new certificate to be issued.
  d.csr = Value(secret.data, "csr.pem");
  if (caCerts.empty()) return {std::nullopt, errors::New("no CA certificates available for truststore renewal")};
  // Only the first CA certificate goes into ca.crt, even when the list holds more.
  d.ca = cpki::EncodePEMBlock("CERTIFICATE", caCerts.front().Der());
  d.jksPassword = configureJKSPasswordKey();
  if (auto st = upSertSecret(secret, d); !st) return {std::nullopt, st.error()};
  logger.Info("truststore successfully updated with dual CA");
  return {secret.doc, {}};
}

// Returns the request twice: as PEM, to be stored and compared, and as DER, for validateCSR. The
// key is decoded from the text that will be stored, which proves that text readable.
errors::Result<std::pair<std::string, Bytes>> internal::buildAndValidateCSRFromPEM(CSR& builder,
                                                                                   const std::string& keyPEM) const {
  auto tmpl = builder.GenerateCSR();
  if (!tmpl) return std::unexpected(tmpl.error());
  auto key = cpki::DecodePrivateKeyBytes(keyPEM);
  if (!key) return std::unexpected(key.error());
  auto der = cpki::EncodeCSR(*tmpl, *key);
  if (!der) return std::unexpected(der.error());
  if (auto st = validateCSR(*key, *der); !st) return std::unexpected(st.error());
  // `der` is still whole when the PEM is made: the move only takes effect inside make_pair, after
  // both arguments have been evaluated.
  return std::make_pair(cpki::EncodePEMBlock("CERTIFICATE REQUEST", *der), std::move(*der));
}

// Runs in a fixed order: CA and extra names, stored Secret, key, truststore-only shortcut, renewal
// decision, request comparison, signing. The stored request acts as the record of what was issued,
// so a reconcile with nothing new stops at the comparison and returns the document as read.
Created internal::CreateCertificate(std::string_view secretName, std::vector<std::string> dnsNames) {
  const kube::ObjectMeta& meta = obj.metadata;
  if (dnsNames.empty()) dnsNames = cpki::ClusterDNSNames(meta.name, meta.namespace_, "cluster.local");
  CertificateData d;
  d.secretName = std::string(secretName);
  d.namespace_ = meta.namespace_;
  d.commonName = meta.name;
  d.dnsNames = std::move(dnsNames);

  // Must come before anything that uses `d`: it receives `d` to fill in, and the duration and CA
  // source read further down are not set in this function.
  auto ca = GetManagedCertsCAPairAndSans(meta, client, d, logger, Settings());
  if (!ca) return {std::nullopt, ca.error()};
  // Extra names go after the caller's. They become part of the request, so adding one makes it
  // differ from the stored request and brings a new certificate with the same key.
  if (!ca->sans.empty())
    for (const std::string& s : gotext::Split(ca->sans, ',')) d.dnsNames.push_back(s);

  SecretObject secret;
  bool exists = true;
  if (auto got = client.Get(kube::Secrets, meta.namespace_, secretName); got) {
    secret.doc = std::move(*got);
    secret.data = SecretEntries(secret.doc, {"tls.key", "tls.crt", "csr.pem"});
    secret.annotations = AnnotationsOf(secret.doc, &secret.hasAnnotations);
  } else if (kube::IsNotFound(got.error())) {
    // Only a definite "not found" counts as absence. Taking another read error that way would
    // generate a new key in place of one that may exist.
    exists = false;
    logger.Debug("create and storing private key");
  } else {
    return {std::nullopt, k8s::core::FromAPIError(got.error())};
  }
  const json::Value asRead = secret.doc;

  std::string currentKey = Value(secret.data, "tls.key");
  // Covers both a missing Secret and one without a usable key entry. The rebuild leaves no csr.pem
  // and, with no certificate set, an empty tls.crt, so the renewal check is skipped and the
  // request comparison cannot match.
  if (!exists || currentKey.empty()) {
    auto pk = generatePrivateKeyBytes();
    if (!pk) return {std::nullopt, pk.error()};
    CertificateData keyOnly = d;
    keyOnly.pk = *pk;
    if (auto st = upSertSecret(secret, keyOnly); !st) return {std::nullopt, st.error()};
    currentKey = std::move(*pk);
  }

  // Has to precede the request comparison: a CA change alone may leave the request identical, and
  // the function would then return the old truststore.
  if (pki::IsTruststoreOnlyRenewal(meta)) return updateTruststoreOnly(secret, currentKey, ca->caCerts, d);

  if (std::string crt = Value(secret.data, "tls.crt"); !crt.empty()) {
    auto renew = checkIfCertificateRequiresRenewal(meta, crt, currentKey, secret.annotations, secret.hasAnnotations,
                                                   d.IsLegacyCAPair, Now(), logger);
    if (!renew) return {std::nullopt, renew.error()};
    if (*renew) {
      // Removes the request from the working copy only. The comparison below then finds nothing
      // and a new certificate is issued, with the stored key reused.
      secret.data.erase("csr.pem");
      logger.Debug("certificate renewal required");
    }
  }

  // The subject is taken from the first CA certificate with its common name replaced: a CA
  // "/O=Ostrel/CN=Namespace CA" and a resource kafka give organization Ostrel and common name
  // kafka.
  cpki::Name subject = cpki::SubjectOf(ca->caCerts.front());
  subject.CommonName = meta.name;
  auto builder = NewCSR(d.dnsNames, subject);
  auto request = buildAndValidateCSRFromPEM(*builder, currentKey);
  if (!request) return {std::nullopt, request.error()};
  const std::string& csrPEM = request->first;

  // Compares the PEM text, which relies on the same key, subject and names encoding to the same
  // bytes each time. Reordered names therefore count as a change.
  if (auto stored = secret.data.find("csr.pem"); stored != secret.data.end() && stored->second == csrPEM) {
    logger.Debug("certificate update not required yet!");
    auto key = cpki::DecodePrivateKeyBytes(currentKey);
    errors::ErrorValue err;
    if (!key) {
      err = key.error();
    } else if (auto st = validateCSR(*key, request->second); !st) {
      err = st.error();
    }
    // Returns the document exactly as read, resourceVersion included, so applying it changes
    // nothing. If the key check failed, the document and the error are returned together.
    return {asRead, err};
  }

  logger.Info("certificate request successfully created");
  auto tmpl = builder->GenerateTemplateFromCSR(csrPEM, d.CertDuration, Now(), Random());
  if (!tmpl) return {std::nullopt, tmpl.error()};
  auto signedCert = builder->SignCSRTemplate(ca->caCerts, ca->caKey, *tmpl);
  if (!signedCert) return {std::nullopt, signedCert.error()};
  // All five fields are set because upSertSecret starts from empty data; `currentKey` is the
  // stored key, or the one generated above.
  d.pk = currentKey;
  d.cert = std::move(signedCert->chain);
  d.csr = csrPEM;
  d.ca = std::move(signedCert->ca);
  d.jksPassword = configureJKSPasswordKey();
  if (auto st = upSertSecret(secret, d); !st) return {std::nullopt, st.error()};
  logger.Info("certificate successfully created");
  return {secret.doc, {}};
}

}  // namespace

// Works on PEM text alone, without a manager. Key and request are decoded first, so unreadable
// input gives a decoding error and not the mismatch error.
errors::Status ValidateCSR(std::string_view keyPEM, std::string_view csrPEM) {
  auto key = cpki::DecodePrivateKeyBytes(keyPEM);
  if (!key) return std::unexpected(key.error());
  auto req = cpki::DecodeX509CertificateRequestBytes(csrPEM);
  if (!req) return std::unexpected(req.error());
  return validateCSR(*key, *req);
}

// Ownership of everything but the two readers passes to the manager; those are kept as references.
std::unique_ptr<Manager> New(const kube::Reader& client, const kube::Reader& reader, Resource obj, log::Logger logger,
                             std::optional<v1beta1::TLS> tls, Options opts) {
  return std::make_unique<internal>(client, reader, std::move(obj), std::move(logger), std::move(tls),
                                    std::move(opts));
}

// Same manager as New, with the arguments handed on unchanged.
std::unique_ptr<Manager> GetPKIManager(const kube::Reader& client, const kube::Reader& reader, Resource obj,
                                       log::Logger logger, std::optional<v1beta1::TLS> tls, Options opts) {
  return New(client, reader, std::move(obj), std::move(logger), std::move(tls), std::move(opts));
}

}  // namespace ostrel::pki
