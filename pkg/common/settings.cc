#include "pkg/common/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "pkg/common/file.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/core/errors.h"
#include "platform/gotext/gotext.h"

namespace ostrel::common {
namespace {

namespace fs = std::filesystem;

// The built-in defaults of the credential settings.
constexpr char kDefaultKeyStorePassword[] = "quietbarnlights";
constexpr char kDefaultZookeeperQuorumPassword[] = "lanternfox-amber";
constexpr char kDefaultInternalUserPassword[] = "harbour-violets";

struct Store {
  std::string operatorNamespace;
  std::string deploymentName;
  std::string operatorVersion;
  std::string kubernetesVersion;
  bool fipsMode = false;
  bool kraftClusterIDRecoveryFeatureEnabled = false;
  std::chrono::seconds testRequeueInterval{0};  // 0: none
  TelemetrySettings telemetry;
  ManagedCertsSettings managedCerts;
  std::string defaultKeyStorePassword = kDefaultKeyStorePassword;
  std::string defaultZookeeperQuorumPassword = kDefaultZookeeperQuorumPassword;
  std::string defaultInternalUserPassword = kDefaultInternalUserPassword;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Store& S() {
  static Store* s = [] {
    auto* st = new Store();
    st->operatorNamespace = Env("NAMESPACE");
    st->deploymentName = Env("DEPLOYMENT_NAME");
    return st;
  }();
  return *s;
}

// Filled when the program loads, as the environment was then.
[[maybe_unused]] const bool loaded = (S(), true);

using gotext::EqualFold;

errors::ErrorValue Wrapf(std::string prefix, errors::ErrorValue cause) {
  return errors::WithPrefix(std::move(prefix), std::move(cause));
}

// strconv.Atoi: an optional sign and decimal digits.
errors::Result<std::int64_t> AtoiResult(const std::string& s) {
  auto v = gotext::Atoi(s);
  if (!v) return errors::Fail(v.error());
  return *v;
}

errors::Result<std::map<std::string, std::string>> ReadOperatorSecret(const kube::Reader& c, const std::string& name) {
  auto s = c.Get(kube::Secrets, S().operatorNamespace, name);
  if (!s) return std::unexpected(k8s::core::FromAPIError(s.error()));
  return k8s::core::SecretData(*s);
}

errors::Status LoadOldCA(const kube::Reader& c, const log::Logger& log, const std::string& dir,
                         const std::string& secretName) {
  auto& m = S().managedCerts;
  if (dir.empty() && secretName.empty()) {
    log.Debug("old CA configuration not provided, skipping old CA loading");
    return {};
  }
  if (!dir.empty()) {
    std::string certPath = (fs::path(dir) / "tls.crt").string();
    std::string keyPath = (fs::path(dir) / "tls.key").string();
    auto cert = ReadFile(certPath);
    if (!cert) return std::unexpected(Wrapf("failed to read old CA cert from DPIC: ", cert.error()));
    auto key = ReadFile(keyPath);
    if (!key) return std::unexpected(Wrapf("failed to read old CA key from DPIC: ", key.error()));
    if (cert->empty() || key->empty()) return errors::Fail("missing old ca-pair data from configured directory " + dir);
    m.managedCertsOldCaCertBytes = *cert;
    m.managedCertsOldCaKeyBytes = *key;
    m.managedCertsOldCaCertAbsolutePath = certPath;
    m.managedCertsOldCaKeyAbsolutePath = keyPath;
    log.Info("old CA certificates loaded from DPIC", "oldCaCertPath", certPath, "oldCaKeyPath", keyPath);
    return {};
  }
  auto data = ReadOperatorSecret(c, secretName);
  if (!data) return std::unexpected(Wrapf("failed to get old CA secret " + secretName + ": ", data.error()));
  for (const char* k : {"tls.key", "tls.crt"}) {
    if (!data->contains(k))
      return errors::Fail("old CA managedCerts: missing required key " + gotext::Quote(k) + " in secret " + secretName +
                          " in namespace " + S().operatorNamespace);
  }
  if ((*data)["tls.key"].empty() || (*data)["tls.crt"].empty())
    return errors::Fail("missing old ca-pair data from configured secret " + secretName);
  m.managedCertsOldCaCertBytes = (*data)["tls.crt"];
  m.managedCertsOldCaKeyBytes = (*data)["tls.key"];
  log.Info("old CA certificates loaded from secret", "oldSecretRef", secretName);
  return {};
}

}  // namespace

const std::string ZkContainerStartingScript = "/mnt/config/zookeeper/bin/run";
const std::string KafkaContainerStartingScript = "/mnt/config/kafka/bin/run";
const std::string VigiloStartingScript = "/mnt/config/vigilo/bin/run";
const std::string LexicorStartingScript = "/mnt/config/lexicor/bin/run";
const std::string KafkaPorticoStartingScript = "/mnt/config/kafkaportico/bin/run";
const std::string ConnectStartingScript = "/mnt/config/connect/bin/run";
const std::string QuarnDBStartingScript = "/mnt/config/quarndb/bin/run";

const std::string& OperatorNamespace() { return S().operatorNamespace; }
const std::string& DeploymentName() { return S().deploymentName; }
void LoadProcessEnvironment() {
  S().operatorNamespace = Env("NAMESPACE");
  S().deploymentName = Env("DEPLOYMENT_NAME");
}
const std::string& OperatorVersion() { return S().operatorVersion; }
void SetOperatorVersion(std::string v) {
  ::setenv("OPERATOR_VERSION", v.c_str(), 1);
  S().operatorVersion = std::move(v);
}
const std::string& KubernetesVersion() { return S().kubernetesVersion; }
void SetKubernetesVersion(std::string v) { S().kubernetesVersion = std::move(v); }
bool FipsMode() { return S().fipsMode; }
void SetFipsMode(bool on) { S().fipsMode = on; }
bool KRaftClusterIDRecoveryFeatureEnabled() { return S().kraftClusterIDRecoveryFeatureEnabled; }
void SetKRaftClusterIDRecoveryFeatureEnabled(bool on) { S().kraftClusterIDRecoveryFeatureEnabled = on; }
const TelemetrySettings& Telemetry() { return S().telemetry; }

errors::Status LoadTestRequeueInterval(const log::Logger& log) {
  S().testRequeueInterval = std::chrono::seconds(0);
  const std::string raw = Env(TestRequeueSecondsEnv);
  if (raw.empty()) return {};
  auto v = AtoiResult(raw);
  if (!v || *v < 1 || *v > 3600)
    return errors::Fail(std::string(TestRequeueSecondsEnv) + ": " + gotext::Quote(raw) +
                        " is not a whole number of seconds from 1 to 3600");
  S().testRequeueInterval = std::chrono::seconds(*v);
  log.Warn("requeue intervals shortened for tests", "variable", TestRequeueSecondsEnv,
           "atMostSeconds", *v);
  return {};
}
std::chrono::seconds RequeueInterval(std::chrono::seconds interval) {
  const std::chrono::seconds test = S().testRequeueInterval;
  return test.count() > 0 && test < interval ? test : interval;
}
const ManagedCertsSettings& ManagedCerts() { return S().managedCerts; }

const std::map<std::string, std::string>& VanthToAkIbpMap() {
  static const std::map<std::string, std::string> m{{"7.0", "3.0"}, {"7.1", "3.1"}, {"7.2", "3.2"}, {"7.3", "3.3"},
                                                    {"7.4", "3.4"}, {"7.5", "3.5"}, {"7.6", "3.6"}, {"7.7", "3.7"},
                                                    {"7.8", "3.8"}, {"7.9", "3.9"}};
  return m;
}

errors::Status IsTelemetryEnabled(const kube::Reader& c, const log::Logger& log) {
  auto& t = S().telemetry;
  t = TelemetrySettings{};
  if (EqualFold(Env("OSTREL_TELEMETRY_PROXY_ENABLED"), "true")) {
    t.telemetryProxyEnabled = true;
    t.telemetryProxyCredentialRequired = EqualFold(Env("OSTREL_TELEMETRY_PROXY_CREDENTIAL_REQUIRED"), "true");
  }
  if (EqualFold(Env("VANTH_TELEMETRY_ENABLED"), "true")) {
    t.telemetryEnabledForVanth = true;
    log.Info("ostrel telemetry reporter is enabled for VANTH");
  }
  if (EqualFold(Env("OPERATOR_TELEMETRY_ENABLED"), "true")) {
    t.telemetryEnabledForOperator = true;
    log.Info("ostrel telemetry reporter is enabled for Operator");
  }
  if (!t.telemetryEnabledForVanth && !t.telemetryEnabledForOperator) {
    log.Info("ostrel telemetry reporter is not enabled");
    return {};
  }
  if (auto dir = Env("OSTREL_TELEMETRY_DIRECTORY_PATH"); !dir.empty()) {
    t.telemetryDirectoryPathInContainer = dir;
    log.Info("ostrel telemetry reporter is using directoryPath", "path", dir);
    return {};
  }
  t.telemetrySecretRef = Env("OSTREL_TELEMETRY_SECRET_NAME");
  if (t.telemetrySecretRef.empty()) return errors::Fail("telemetry reporter enabled but cannot find secretRef or directoryPath");
  if (S().operatorNamespace.empty()) return errors::Fail("missing NAMESPACE env from Operator, checked deployment object");
  auto data = ReadOperatorSecret(c, t.telemetrySecretRef);
  if (!data) return std::unexpected(data.error());
  auto file = data->find("telemetry.txt");
  if (file == data->end())
    return errors::Fail("ostrel operator managed telemetery secretRef " + t.telemetrySecretRef +
                        " does not contain expected key telemetry.txt");
  std::vector<std::string> keys{"api.key", "api.secret"};
  if (t.telemetryProxyEnabled) keys.push_back("proxy.url");
  if (t.telemetryProxyCredentialRequired) {
    keys.push_back("proxy.username");
    keys.push_back("proxy.password");
  }
  for (const auto& k : keys) {
    if (file->second.find(k) == std::string::npos)
      return errors::Fail("telemetery: missing required key " + k + " in secreRef " + t.telemetrySecretRef);
  }
  log.Info("ostrel telemetry reporter is using secret", "secretRef", t.telemetrySecretRef);
  return {};
}

errors::Status LoadManagedCertsConfiguration(const kube::Reader& c, const log::Logger& log) {
  auto& m = S().managedCerts;
  m = ManagedCertsSettings{};
  if (auto d = Env("OSTREL_MANAGED_CERTS_DURATION_DAYS"); !d.empty()) {
    auto v = AtoiResult(d);
    if (!v) return std::unexpected(v.error());
    m.managedCertsDurationInDays = *v;
  }
  if (auto d = Env("OSTREL_MANAGED_CERTS_RENEW_BEFORE_DAYS"); !d.empty()) {
    auto v = AtoiResult(d);
    if (!v) return std::unexpected(v.error());
    m.managedCertsRenewBeforeInDays = *v;
  }
  if (m.managedCertsDurationInDays < m.managedCertsRenewBeforeInDays)
    return errors::Fail("managedCerts.certDurationInDays " + std::to_string(m.managedCertsDurationInDays) +
                        " for managed certs should be greater than managedCerts.renewBeforeInDays " +
                        std::to_string(m.managedCertsRenewBeforeInDays));
  if (auto sans = Env("OSTREL_MANAGED_CERTS_SANS"); !sans.empty()) {
    for (unsigned char ch : sans)
      if (ch >= 128) return errors::Fail("invalid characters in managedCerts.sans. only first 128 ASCII characters are allowed");
    m.managedCertsSans = sans;
  }
  std::string dir = Env("OSTREL_MANAGED_CERTS_DIRECTORY_PATH");
  m.managedCertsCaPairSecretRef = Env("OSTREL_MANAGED_CERTS_SECRET_NAME");
  std::string oldDir = Env("OSTREL_MANAGED_CERTS_OLD_DIRECTORY_PATH");
  m.managedCertsOldCaPairSecretRef = Env("OSTREL_MANAGED_CERTS_OLD_SECRET_NAME");
  const std::string& secretName = m.managedCertsCaPairSecretRef;
  if (secretName.empty() && dir.empty()) {
    log.Debug("managedCerts is not enabled");
    return {};
  }
  if (dir.empty()) {
    auto data = ReadOperatorSecret(c, secretName);
    if (!data) return std::unexpected(data.error());
    for (const char* k : {"tls.key", "tls.crt"}) {
      if (!data->contains(k))
        return errors::Fail("managedCerts: missing required key " + gotext::Quote(k) + " in secret " + secretName +
                            " in namespace " + S().operatorNamespace);
    }
    if ((*data)["tls.key"].empty() || (*data)["tls.crt"].empty())
      return errors::Fail("missing ca-pair data from configured secret " + secretName);
    m.managedCertsCaCertBytes = (*data)["tls.crt"];
    m.managedCertsCaKeyBytes = (*data)["tls.key"];
    m.managedCertsEnabledAtOperatorLevel = true;
    log.Info("managedCerts is enabled", "secretRef", secretName);
    return LoadOldCA(c, log, oldDir, m.managedCertsOldCaPairSecretRef);
  }
  std::string certPath = (fs::path(dir) / "tls.crt").string();
  std::string keyPath = (fs::path(dir) / "tls.key").string();
  auto cert = ReadFile(certPath);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(keyPath);
  if (!key) return std::unexpected(key.error());
  if (cert->empty() || key->empty()) return errors::Fail("missing ca-pair data from configured directory " + dir);
  m.managedCertsCaCertBytes = *cert;
  m.managedCertsCaKeyBytes = *key;
  m.managedCertsCaCertAbsolutePath = certPath;
  m.managedCertsCaKeyAbsolutePath = keyPath;
  m.managedCertsEnabledAtOperatorLevel = true;
  log.Info("managedCerts is enabled", "caCertPath", certPath, "caKeyPath", keyPath);
  return LoadOldCA(c, log, oldDir, m.managedCertsOldCaPairSecretRef);
}

const std::string& DefaultKeyStorePassword() { return S().defaultKeyStorePassword; }
const std::string& DefaultZookeeperQuorumPassword() { return S().defaultZookeeperQuorumPassword; }
const std::string& DefaultInternalUserPassword() { return S().defaultInternalUserPassword; }

errors::Status LoadBuiltInCredentials(const log::Logger& log) {
  struct Setting {
    const char* name;
    const char* file;
    const char* dflt;
    std::string* value;
  };
  Store& st = S();
  const Setting settings[] = {
      {"DefaultKeyStorePassword", DefaultKeyStorePasswordFile, kDefaultKeyStorePassword, &st.defaultKeyStorePassword},
      {"DefaultZookeeperQuorumPassword", DefaultZookeeperQuorumPasswordFile, kDefaultZookeeperQuorumPassword,
       &st.defaultZookeeperQuorumPassword},
      {"DefaultInternalUserPassword", DefaultInternalUserPasswordFile, kDefaultInternalUserPassword,
       &st.defaultInternalUserPassword},
  };
  const std::string dir = Env(BuiltInCredentialsDirectoryEnv);
  for (const Setting& set : settings) {
    *set.value = set.dflt;
    std::string path = dir.empty() ? std::string() : (fs::path(dir) / set.file).string();
    std::error_code ec;
    if (dir.empty() || !fs::exists(path, ec)) {
      log.Warn("built-in credential setting not configured, using its default", "setting", set.name, "file", path);
      continue;
    }
    auto content = ReadFile(path);
    if (!content) return std::unexpected(Wrapf("failed to read built-in credential setting " + std::string(set.name) + ": ", content.error()));
    std::string v = std::move(*content);
    if (v.ends_with("\r\n")) {
      v.resize(v.size() - 2);
    } else if (v.ends_with('\n')) {
      v.pop_back();
    }
    if (v.empty()) return errors::Fail("built-in credential setting " + std::string(set.name) + ": file " + path + " is empty");
    *set.value = std::move(v);
    log.Info("built-in credential setting loaded", "setting", set.name, "file", path);
  }
  return {};
}

int GetNumberOfDay2Workers(const log::Logger& log) {
  const char* raw = std::getenv("DEFAULT_DAY2_WORKER");
  if (raw == nullptr) return 1;
  auto v = AtoiResult(raw);
  if (v && *v > 0 && *v <= INT32_MAX) return static_cast<int>(*v);
  log.Info("numDay2Workers should be a positive integer. Setting number of workers as 1.");
  return 1;
}

std::pair<std::map<std::string, std::string>, errors::ErrorValue> GetDPICKeys(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty() || path[0] != '/')
    return {out, errors::E(errors::KindInputValidationError, "absolute path required")};
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return {out, errors::New("open " + path + ": " + ErrnoText(ec.value()))};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  static const char* kExt[] = {".pem", ".crt", ".p12", ".jks", ".txt", ".key"};
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot);
    bool wanted = false;
    for (const char* x : kExt) wanted = wanted || ext == x;
    if (!wanted) continue;
    auto content = ReadFile(path + "/" + name);
    if (!content) return {out, content.error()};
    out[name] = std::move(*content);
  }
  return {out, errors::ErrorValue()};
}

std::vector<std::uint16_t> GetFipsCiphers() { return {0xc02f, 0xc030, 0xc02b, 0xc02c, 0x009c, 0x009d}; }

std::pair<bool, errors::ErrorValue> DetermineBrownfieldDeployment(const kube::Reader& c, std::string_view stsName,
                                                                  std::string_view ns,
                                                                  const std::map<std::string, std::string>& annotations) {
  if (auto it = annotations.find("platform.ostrel.example/force-brownfield-deployment");
      it != annotations.end() && EqualFold(it->second, "true"))
    return {true, {}};
  auto sts = c.Get(kube::StatefulSets, ns, stsName);
  if (sts) return {true, {}};
  if (kube::IsNotFound(sts.error())) return {false, {}};
  return {true, k8s::core::FromAPIError(sts.error())};
}

}  // namespace ostrel::common
