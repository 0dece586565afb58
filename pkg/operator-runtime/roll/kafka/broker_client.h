#pragma once
// The per-pod client of a broker or KRaft controller roll: the pod's
// addresses from the pod itself (its DNS name under the headless Service,
// named container ports, environment, pre-stop hook), the broker's internal
// roll endpoint ("/v1/roll/status", "/v1/roll/shutdown", used only when the
// broker container declares a port named "rest-internal") and five Jolokia
// reads; and the HTTP client all of them share, built from the Jolokia
// settings of the StatefulSet's pod template.
//
// Every failure is a RollError (rollerror.h) whose reason says whether the
// roll waits (transient) or stops (fatal). Answers that are not JSON, lack
// fields, have wrong types or exceed 1 MiB are "Invalid".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::operator_runtime::roll::kafka {

using roll_utils::Context;

// Where a pod's Jolokia agent answers.
struct JolokiaMetadata {
  std::string protocol;  // "http" or "https"
  std::string hostPort;  // "host:port"; empty when the pod has no "jolokia" port
  friend bool operator==(const JolokiaMetadata&, const JolokiaMetadata&) = default;
};

// The attributes of a roll endpoint's status answer.
struct BrokerStatus {
  std::int64_t URPs = 0;           // "under_replicated_partitions"
  std::int64_t ControllerID = 0;   // "controller_id"
  std::int64_t BrokerID = 0;       // "broker_id"
  std::optional<std::int64_t> BrokerEpoch;  // "broker_epoch", may be null

  // Whether the broker may be shut down now, and why not.
  std::pair<bool, std::string> IsShutdownCandidate(bool disablePreCheck) const;
};

inline constexpr int brokerStateRunning = 3;

// The wire layer: the roll endpoint's two calls and the Jolokia reads.
class RollClient {
 public:
  virtual ~RollClient() = default;
  virtual errors::Status BeginShutdown(const Context& ctx, const std::string& hostPort, std::int64_t brokerID,
                                       std::int64_t brokerEpoch) const = 0;
  virtual errors::Result<bool> QueryBrokerStatus(const Context& ctx, const JolokiaMetadata& md) const = 0;
  virtual errors::Result<BrokerStatus> QueryClusterStatus(const Context& ctx, const std::string& hostPort) const = 0;
  virtual errors::Result<std::int64_t> QueryJolokiaLogEndOffset(const Context& ctx, const JolokiaMetadata& md) const = 0;
  virtual errors::Result<std::int64_t> QueryJolokiaURPs(const Context& ctx, const JolokiaMetadata& md) const = 0;
  virtual errors::Result<std::uint64_t> QueryJolokiaVolumeUsage(const Context& ctx,
                                                                const JolokiaMetadata& md) const = 0;
};

// RollClient over one HTTP client (safe to share between tasks).
class ClientV1 final : public RollClient {
 public:
  ClientV1(log::Logger log, http::Client client) : log_(std::move(log)), client_(std::move(client)) {}

  errors::Status BeginShutdown(const Context& ctx, const std::string& hostPort, std::int64_t brokerID,
                               std::int64_t brokerEpoch) const override;
  errors::Result<bool> QueryBrokerStatus(const Context& ctx, const JolokiaMetadata& md) const override;
  errors::Result<BrokerStatus> QueryClusterStatus(const Context& ctx, const std::string& hostPort) const override;
  errors::Result<std::int64_t> QueryJolokiaLogEndOffset(const Context& ctx, const JolokiaMetadata& md) const override;
  errors::Result<std::int64_t> QueryJolokiaURPs(const Context& ctx, const JolokiaMetadata& md) const override;
  errors::Result<std::uint64_t> QueryJolokiaVolumeUsage(const Context& ctx, const JolokiaMetadata& md) const override;

  const http::Client& Client() const { return client_; }

 private:
  log::Logger log_;
  http::Client client_;
};

// One broker or KRaft controller pod.
class KafkaBrokerClient {
 public:
  // domain: the cluster DNS domain ("" means "cluster.local").
  KafkaBrokerClient(const log::Logger& log, const RollClient& rollClient, json::Value pod, std::string domain,
                    bool disablePreCheck);

  // The pre-roll step: a controlled shutdown through the roll endpoint when
  // the broker offers one and has no pre-stop hook; nothing otherwise.
  errors::Status Roll(const Context& ctx) const;
  errors::Result<std::int64_t> QueryURPs(const Context& ctx) const;
  errors::Result<std::int64_t> QueryLogEndOffset(const Context& ctx) const;
  errors::Result<bool> IsBrokerRunning(const Context& ctx) const;
  errors::Result<std::uint64_t> QueryStorage(const Context& ctx) const;
  errors::Result<double> QueryBytesInPerSec(const Context& ctx, const http::Client& client) const;
  errors::Result<bool> QuillanEnabled(const Context& ctx, const http::Client& client) const;
  // The metadata, and with it the error when the pod has no "jolokia" port.
  std::pair<JolokiaMetadata, errors::ErrorValue> GetJolokiaMetadata() const;
  // Both are the pod's ordinal (-1 when its name has none).
  roll_utils::PodOrdinal PodOrdinal() const { return brokerID_; }
  roll_utils::PodOrdinal BrokerID() const { return brokerID_; }

 private:
  const json::Value* kafkaContainer() const;
  errors::Result<std::string> getStatefulsetName() const;
  errors::Result<std::string> hostPort(const std::string& portName) const;
  errors::Result<std::string> internalRestHostPort() const { return hostPort("rest-internal"); }
  errors::Result<bool> hasPreStopHook() const;
  // A roll error of the message alone (the text users see in events); the
  // cause goes to the log under the same message.
  errors::ErrorValue Failed(const std::string& reason, std::string message, const errors::ErrorValue& cause) const;
  errors::ErrorValue PreStopHookUnknown(const errors::ErrorValue& cause) const;

  log::Logger log_;
  const RollClient* rollClient_;
  roll_utils::PodOrdinal brokerID_;
  json::Value pod_;
  std::string domain_;
  bool disablePreCheck_;
};

// The first value of each environment variable among the containers of a
// pod template (a container's last declaration of a name wins within it).
std::map<std::string, std::string> TemplateEnvironment(const json::Value& podTemplateSpec);

// The HTTP client of a StatefulSet's Jolokia agents: the given whole-request
// time-out, Go's dial time-out (30 s), and with JOLOKIA_SECURITY_TYPE "tls"
// or "mtls" the TLS material of JOLOKIA_TLS_DPIC (a directory, read from the
// operator's file system) or of the Secret JOLOKIA_TLS_SECRET_NAME.
// The two configuration failures ("absolute path required", "env var %s or
// %s must be set") carry configKind when it is not 0.
errors::Result<http::Client> NewHttpClient(const json::Value& statefulSet, const kube::Reader& client,
                                           std::chrono::milliseconds timeout,
                                           errors::Kind configKind = errors::KindUnexpected);
// The TLS transport from a map of file name to content: the CA of
// "cacerts.pem" or "ca.crt" (else the system's), with mtls the pair
// "fullchain.pem"/"privkey.pem" or "tls.crt"/"tls.key"; a 10 s handshake.
errors::Result<http::Transport> NewTLSClientTransport(bool mtls, bool skipVerify,
                                                      const std::map<std::string, std::string>& material);

// The key material of a directory: its files ending ".pem", ".crt" or
// ".key" (not directories) by name. The path must be absolute ("absolute
// path required"); it is cleaned, and a ".." that climbs above "/" is refused
// (common::CleanPathUnder). A failure names the call and its cause in Go's
// words (common::ReadFile).
errors::Result<std::map<std::string, std::string>> ReadKeyMaterialDirectory(const std::string& path);

}  // namespace ostrel::operator_runtime::roll::kafka
