#pragma once
// Process-wide settings: the values the manager reads once at start-up and
// every subsystem reads afterwards. The start-up task writes them before any
// other task starts and nobody writes them later, so no lock guards them.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/kube/client.h"

namespace ostrel::common {

// ---- set when the program loads (environment NAMESPACE, DEPLOYMENT_NAME)
const std::string& OperatorNamespace();
const std::string& DeploymentName();
// Re-reads NAMESPACE and DEPLOYMENT_NAME (start-up and tests).
void LoadProcessEnvironment();

// ---- stored by the manager's start-up
const std::string& OperatorVersion();
// Also exports the version to the process environment as OPERATOR_VERSION.
void SetOperatorVersion(std::string v);
const std::string& KubernetesVersion();
void SetKubernetesVersion(std::string v);
bool FipsMode();
void SetFipsMode(bool on);
bool KRaftClusterIDRecoveryFeatureEnabled();
void SetKRaftClusterIDRecoveryFeatureEnabled(bool on);

// ---- the requeue interval of tests, filled by LoadTestRequeueInterval
// OSTREL_TEST_REQUEUE_SECONDS, whole seconds from 1 to 3600: the steps that
// come back after a fixed interval to a pending roll, shrink, configure or
// collection (RollOrCollectRetry, ShrinkOrConfigureRetry, BrokerSideRequeue)
// and the Connector's next look at its connector (15 s or 300 s) come back
// after at most this one, so that tests against real brokers and Connect
// workers wait on them rather than on the timers. Unset in a cluster: the
// manager's start-up reads it in a step of its own and warns when it is set.
inline constexpr char TestRequeueSecondsEnv[] = "OSTREL_TEST_REQUEUE_SECONDS";
// Reads the variable: unset or empty keeps every interval; any other value
// than such a number fails naming the variable. A value in force is logged
// as a warning.
errors::Status LoadTestRequeueInterval(const log::Logger& log);
// `interval`, or the test's interval when it is set and shorter.
std::chrono::seconds RequeueInterval(std::chrono::seconds interval);

// ---- telemetry, filled by IsTelemetryEnabled
struct TelemetrySettings {
  bool telemetryEnabledForVanth = false;
  bool telemetryEnabledForOperator = false;
  bool telemetryProxyEnabled = false;
  bool telemetryProxyCredentialRequired = false;
  std::string telemetryDirectoryPathInContainer;
  std::string telemetrySecretRef;
};
const TelemetrySettings& Telemetry();

// ---- managed certificates, filled by LoadManagedCertsConfiguration
inline constexpr int ManagedCertDefaultValidityDays = 60;
inline constexpr int ManagedCertDefaultRenewalDays = 30;
struct ManagedCertsSettings {
  bool managedCertsEnabledAtOperatorLevel = false;
  std::int64_t managedCertsDurationInDays = ManagedCertDefaultValidityDays;
  std::int64_t managedCertsRenewBeforeInDays = ManagedCertDefaultRenewalDays;
  std::string managedCertsSans;
  std::string managedCertsCaPairSecretRef;
  std::string managedCertsCaCertBytes;
  std::string managedCertsCaKeyBytes;
  std::string managedCertsCaCertAbsolutePath;
  std::string managedCertsCaKeyAbsolutePath;
  std::string managedCertsOldCaPairSecretRef;
  std::string managedCertsOldCaCertBytes;
  std::string managedCertsOldCaKeyBytes;
  std::string managedCertsOldCaCertAbsolutePath;
  std::string managedCertsOldCaKeyAbsolutePath;
};
const ManagedCertsSettings& ManagedCerts();

// ---- built-in credentials, filled by LoadBuiltInCredentials
// Each is read from a file of the directory named by
// OSTREL_BUILTIN_CREDENTIALS_DIRECTORY_PATH (a mounted Secret); a missing
// file keeps the default. Stores and files written with a value keep their own
// password file, so a new value reaches a Secret when it is next rebuilt.
inline constexpr char BuiltInCredentialsDirectoryEnv[] = "OSTREL_BUILTIN_CREDENTIALS_DIRECTORY_PATH";
inline constexpr char DefaultKeyStorePasswordFile[] = "default-keystore-password";
inline constexpr char DefaultZookeeperQuorumPasswordFile[] = "default-zookeeper-quorum-password";
inline constexpr char DefaultInternalUserPasswordFile[] = "default-internal-user-password";
// The password of every key store and trust store the operator generates or
// converts, and the one assumed for a user key store without a password file.
const std::string& DefaultKeyStorePassword();
// The password of the default ZooKeeper quorum user "zookeeper".
const std::string& DefaultZookeeperQuorumPassword();
// The password of the default internal PLAIN user "operator" of clusters that
// existed before the operator.
const std::string& DefaultInternalUserPassword();

// ---- start scripts of the component images: "/mnt/config/<dir>/bin/run"
extern const std::string ZkContainerStartingScript;
extern const std::string KafkaContainerStartingScript;
extern const std::string VigiloStartingScript;
extern const std::string LexicorStartingScript;
extern const std::string KafkaPorticoStartingScript;
extern const std::string ConnectStartingScript;
extern const std::string QuarnDBStartingScript;

// Platform release ("7.9") -> Kafka inter-broker protocol version ("3.9").
const std::map<std::string, std::string>& VanthToAkIbpMap();

// ---- fixed ports
inline constexpr int ZkClientPort = 2181;
inline constexpr int ZkClientTLSPort = 2182;
inline constexpr int ZkPeerPort = 2888;
inline constexpr int ZkElectionsPort = 3888;
inline constexpr int JMXPort = 7203;
inline constexpr int JolokiaPort = 7777;
inline constexpr int PrometheusPort = 7778;
inline constexpr int ExternalPort = 9092;
inline constexpr int InternalPort = 9071;
inline constexpr int ReplicationPort = 9072;
inline constexpr int TokenPort = 9073;
inline constexpr int KRaftControllerPort = 9074;
inline constexpr int VigiloDefaultListenerPort = 9021;
inline constexpr int VigiloHTTPPort = 8021;
inline constexpr int LexicorDefaultExternalListenerPort = 8081;
inline constexpr int LexicorInternalListenerPort = 9081;
inline constexpr int KafkaPorticoExternalPort = 8082;
inline constexpr int QUARNExternalPort = 8088;
inline constexpr int QUARNInternalPort = 9088;
inline constexpr int ConnectExternalPort = 8083;
inline constexpr int ConnectInternalPort = 9083;
inline constexpr int TollanDefaultPort = 8090;
inline constexpr int TollanInternalPort = 9090;
inline constexpr int KRaftControllerNodeIdOffset = 9990;

// Reads the telemetry environment and, for a Secret, checks its content.
// `c` is the direct API client made at start-up.
errors::Status IsTelemetryEnabled(const kube::Reader& c, const log::Logger& log);
// Reads the managed-certificate environment and loads the CA pair and the
// previous CA pair.
errors::Status LoadManagedCertsConfiguration(const kube::Reader& c, const log::Logger& log);
// Reads the built-in credential settings: each file's content, less one
// trailing "\n" or "\r\n". A missing file (or no directory configured) keeps
// the setting's default and logs one warning naming the setting; an empty or
// unreadable file fails. Values are never logged.
errors::Status LoadBuiltInCredentials(const log::Logger& log);
// DEFAULT_DAY2_WORKER when it is a positive integer, else 1.
int GetNumberOfDay2Workers(const log::Logger& log);
// The certificate files of a directory in the container, by file name; with a
// failure, what was read before it.
std::pair<std::map<std::string, std::string>, errors::ErrorValue> GetDPICKeys(const std::string& path);
// The FIPS cipher suites, a new list on every call.
std::vector<std::uint16_t> GetFipsCiphers();
// Whether the cluster is treated as one that existed before the operator:
// forced by annotation, or its StatefulSet exists. A read failure other than
// not-found gives true with the failure.
std::pair<bool, errors::ErrorValue> DetermineBrownfieldDeployment(const kube::Reader& c, std::string_view stsName,
                                                                  std::string_view ns,
                                                                  const std::map<std::string, std::string>& annotations);

}  // namespace ostrel::common
