#pragma once
// The operator's own measurements: the instruments every part records into,
// the roll counters, the meter provider (Prometheus always; OTLP/HTTP export
// to the telemetry collector when telemetry is on for the operator) and the
// run-time information record.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/ctrl/http_server.h"
#include "platform/kube/client.h"
#include "platform/meter/meter.h"

namespace ostrel::metrics {

inline constexpr const char* MeterName = "example.ostrel.tamber.ostrel_operator";

inline const std::string MetricAttributeControllerKey = "tamber.controller.name";
inline const std::string MetricAttributeAppNameKey = "app";
inline const std::string KeyTargetNamespace = "target_namespace";
inline const std::string KeyTargetPSCName = "target_psc";
inline const std::string KeyControllerName = "controller";
inline const std::string ResourceAttributeOperatorNamespaceUID = "tamber.ostrel_operator.namespace.uid";
inline const std::string ResourceAttributeOperatorName = "tamber.ostrel_operator.name";
inline const std::string ResourceAttributeOperatorVersionKey = "tamber.ostrel_operator.version";
inline const std::string ResourceAttributeK8sVersionKey = "k8s.version";

// The instruments; until InitOperatorTelemetry they record nothing.
inline meter::Int64Counter SecretRefErrors;
inline meter::Int64Counter ReconcileErrors;
inline meter::Int64Counter LivenessProbeCounter;
inline meter::Int64Counter ReadinessProbeCounter;
inline meter::Int64Counter ConfigureRequeueCounter;
inline meter::Float64Histogram ControllerReconcileLatencyTime;
inline meter::Int64ObservableGauge ReplicaCount;
// Roll counters (InitRuntimeMetrics).
inline meter::Int64Counter ClusterRollsPausedCount;
inline meter::Int64Counter ClusterRollsFatalErrorCount;
inline meter::Int64Counter ClusterRollableErrorCount;
inline meter::Int64Counter ClusterRollsPreRollErrorCount;
inline meter::Int64Counter ClusterRollsPostRollErrorCount;
inline meter::Int64Counter KafkaClusterRollsFatalErrorCount;
inline meter::Int64Counter KafkaClusterRollsQueryErrorCount;

const std::vector<double>& DefaultHistBounds();

// The meter configuration and its options.
struct MeterConfig {
  bool HTTPExporterEnabled = false;
  std::string NimbraApiKey;
  std::string NimbraApiSecret;
  std::vector<double> HistogramBoundaries = DefaultHistBounds();
  std::chrono::milliseconds ExportInterval{60000};
  meter::Attributes resource;
};
using MeterOption = std::function<void(MeterConfig&)>;
MeterOption WithHTTPExporterEnabled();
MeterOption WithNimbraApiKey(std::string key);
MeterOption WithNimbraApiSecret(std::string secret);
MeterOption WithHistogramBoundaries(std::vector<double> bounds);
MeterOption WithResource(meter::Attributes resource);

// The pipeline: the provider, its Prometheus reader (registered with the
// controller runtime's registry) and, when enabled, the OTLP exporter.
class Pipeline;
errors::Result<std::shared_ptr<Pipeline>> CreateMeterProvider(const std::vector<MeterOption>& options);
meter::MeterProvider& Provider(Pipeline& p);

// Builds the pipeline and the instruments once at start-up.
errors::Status InitOperatorTelemetry(const kube::Client& clientset, const log::Logger& log);

// Adds 1 to SecretRefErrors for a failed reconcile of a resource of the
// kind (its Kind, as the custom resource carries it) and name; the error
// mapping of every reconciler calls it for Secret and ConfigMap references.
void CountSecretRefError(std::string_view controllerKind, std::string_view appName);
// Records the time since `start` with the controller attribute; nothing when unset.
void RecordLatency(const meter::Float64Histogram& h, std::chrono::steady_clock::time_point start,
                   const std::string& instanceKind);
// Records a reconcile's duration in ControllerReconcileLatencyTime when it goes
// out of scope, once armed (a reconcile arms it when it has read its resource).
struct LatencySample {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string kind;
  bool armed = false;
  ~LatencySample() {
    if (armed) RecordLatency(ControllerReconcileLatencyTime, start, kind);
  }
};
// Adds 1 with the target namespace, name and controller; nothing when unset.
void IncrementWithAllAttributes(const meter::Int64Counter& c, const std::string& ns, const std::string& name,
                                const std::string& controllerName);
// Creates the seven roll counters; a failure is logged and the others are still made.
void InitRuntimeMetrics(meter::Meter& m, const log::Logger& log, const std::string& meterName);

// "key=value" lines; trimmed; empty lines skipped; a later key wins.
errors::Result<std::map<std::string, std::string>> getConfigMapFromConfigBuffer(const std::string& text);
// The proxy variable and value for the telemetry export: {"HTTPS_PROXY" or
// "HTTP_PROXY", value}. User and password are URL-escaped.
errors::Result<std::pair<std::string, std::string>> TelemetryProxy(const std::string& proxyURL, bool credentialRequired,
                                                                   const std::string& user,
                                                                   const std::string& password);

// The run-time information record.
struct OperatorRunTimeInfoHandler {
  std::string K8sVersion;
  std::string OperatorVersion;
  bool Namespaced = false;
  std::vector<std::string> NamespaceList;
  std::vector<std::string> ControllerList;
  std::string MetricAddr;
  std::string HealthZEndpointName;
  std::string HealthZAddr;
  bool OpenShiftRoute = false;

  ctrl::HttpResponse ServeHTTP(const ctrl::HttpRequest& req) const;
};

}  // namespace ostrel::metrics
