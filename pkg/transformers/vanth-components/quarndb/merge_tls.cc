// The one key store of a QuarnDB whose two listeners carry their own TLS
// material: both key pairs under the aliases "internal" and "external".
#include <utility>

#include "pkg/common/hash.h"
#include "pkg/common/pki/conversions.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/pkcs12/pkcs12.h"
#include "pkg/transformers/util/secret_volume_mapping.h"
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"
#include "platform/base64/base64.h"

namespace ostrel::transformers::vanth_components::quarndb {
namespace {

constexpr char kOp[] = "transform.serverTLS";
constexpr char kKeyStore[] = "keystore.jks";
constexpr char kTrustStore[] = "truststore.jks";
constexpr char kPasswordFile[] = "jksPassword.txt";

// Puts the same operation name on every failure of the merge, so that errors from reading keys and
// from encoding stores can be traced to this step.
errors::ErrorValue Failed(const errors::ErrorValue& cause) { return errors::E(errors::Op(kOp), cause); }

// Builds the string from the byte range and not from a C string, so zero bytes inside a binary
// store are kept.
std::string Text(const pkcs12::Bytes& b) { return std::string(b.begin(), b.end()); }

// The stored Secret's entry, decoded; none when absent.
std::optional<std::string> StoredEntry(const json::Value& stored, const char* key) {
  const json::Value* v = controller_pkg::At(stored, {"data", key});
  // An entry that is missing or not a string counts as absent, which makes the merge build its
  // stores anew.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return base64::Decode(v->get<std::string>());
}

}  // namespace

// Gathers both listeners' key pairs and CAs, then either reuses the stores in the stored Secret or
// encodes new ones. The returned config describes where the stores will be mounted and carries the
// Secret itself. stored only serves to decide on reuse.
errors::Result<tf::TLSConfig> MergeTLSConfigs(std::string_view name, std::string_view ns, const tf::TLSConfig& internal,
                                              const tf::TLSConfig& external, const json::Value& stored) {
  const std::string secretName = std::string(name) + "-server-pkcs12";
  const std::string mountPath = "/mnt/sslcerts/" + secretName;
  const std::string& password = common::DefaultKeyStorePassword();

  common::SecretData certData;
  std::vector<pkcs12::KeyStoreEntry> entries;
  std::vector<pkcs12::Certificate> cas;
  for (const auto& [alias, tls] : {std::pair{"internal", &internal}, std::pair{"external", &external}}) {
    auto material = common::pki::GetKeyPairAndCAFromTLSConfig(*tls);
    if (!material) return std::unexpected(Failed(material.error()));
    // The alias prefix keeps the two listeners from overwriting each other: an entry k becomes
    // internal-k for one and external-k for the other.
    for (const auto& [k, v] : material->PEM) certData[std::string(alias) + "-" + k] = v;
    // A listener's CAs go into the trust store only if its TLS declares a CA, whereas its key
    // entry below takes the CA certificates either way.
    if (tls->CA) cas.insert(cas.end(), material->CACerts.begin(), material->CACerts.end());
    entries.push_back({material->Leaf, material->Key, material->CACerts, alias});
  }
  // Covers only the PEM material. The encoded stores differ from run to run and would never match,
  // and the password is compared separately through its file.
  const std::string hash = common::GenerateHash(secretName, ns, certData);
  const std::string hashKey = std::string(controller_pkg::annotations::SecretRevisionAnnotation) + "-for-" +
                              std::string(name);
  const std::string passwordFile = "jksPassword=" + password;

  common::SecretData data = certData;
  data[kPasswordFile] = passwordFile;
  // The stores are re-encoded with fresh salts each time; an unchanged Secret
  // (same material, same password) keeps the stored bytes so that it is not
  // rewritten, and its pods not rolled, on every reconcile.
  const bool unchanged = controller_pkg::AnnotationsOf(stored)[hashKey] == hash &&
                         StoredEntry(stored, kPasswordFile) == passwordFile && StoredEntry(stored, kKeyStore) &&
                         (cas.empty() || StoredEntry(stored, kTrustStore));
  if (unchanged) {
    // The unchanged test has already established that these entries exist, so they can be
    // dereferenced here.
    data[kKeyStore] = *StoredEntry(stored, kKeyStore);
    if (!cas.empty()) data[kTrustStore] = *StoredEntry(stored, kTrustStore);
  } else {
    // An encoding failure returns before the Secret is assembled, so a half-filled one never
    // leaves this function.
    auto keyStore = pkcs12::EncodeKeyStoreEntries(ossl::SystemRandom(), entries, password);
    if (!keyStore) return std::unexpected(Failed(keyStore.error()));
    data[kKeyStore] = Text(*keyStore);
    if (!cas.empty()) {
      auto trustStore = pkcs12::EncodeTrustStore(ossl::SystemRandom(), cas, password);
      if (!trustStore) return std::unexpected(Failed(trustStore.error()));
      data[kTrustStore] = Text(*trustStore);
    }
  }

  json::Value secret = util::GeneratedSecret(secretName, ns, data);
  // The next run reads this annotation back from the stored Secret and compares it with its own
  // hash. Without it the stores would be encoded again each time.
  secret["metadata"]["annotations"] = {{hashKey, hash}};

  tf::TLSConfig out;
  out.Enabled = true;
  out.JksPassword = password;
  out.JksPasswordPath = mountPath + "/" + kPasswordFile;
  out.KeyStorePath = mountPath + "/" + kKeyStore;
  out.TrustStorePath = mountPath + "/" + kTrustStore;
  // Tells whether a trust store was written. TrustStorePath is filled in either way, so CA is the
  // field to check before relying on that file.
  out.CA = !cas.empty();
  out.SecretName = secretName;
  out.MountPath = mountPath;
  // The Secret travels inside the returned config; QuarnDB's secrets() later passes it on as part
  // of s.restTLS.
  out.Secret = json::Raw(std::move(secret));
  out.MappingRequired = true;
  return out;
}

}  // namespace ostrel::transformers::vanth_components::quarndb
