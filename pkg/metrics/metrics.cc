#include "pkg/metrics/metrics.h"

#include <openssl/evp.h>

#include <mutex>

#include "pkg/common/file.h"
#include "pkg/common/settings.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/metrics.h"
#include "platform/json/json.h"
#include "platform/meter/otlp.h"
#include "platform/meter/prometheus.h"

namespace ostrel::metrics {

class Pipeline {
 public:
  explicit Pipeline(MeterConfig cfg) : cfg(std::move(cfg)), provider(this->cfg.resource, this->cfg.HistogramBoundaries) {}
  MeterConfig cfg;
  meter::MeterProvider provider;
  std::shared_ptr<prometheus::Collectable> prom;
  std::unique_ptr<meter::OtlpExporter> otlp;
};

meter::MeterProvider& Provider(Pipeline& p) { return p.provider; }

namespace {

// The maker's telemetry collector.
constexpr const char* kTelemetryEndpoint = "https://telemetry-collector.ostrel.example";

std::string Wrap(const std::string& prefix, const errors::ErrorValue& e) { return prefix + e.Text(); }

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string Base64(const std::string& in) { return base64::Encode(in); }

// url.QueryEscape-like escaping for the user-info part.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The operator's Deployment, read at most once per 15 minutes.
struct DeploymentCache {
  std::mutex mu;  // guards entries
  std::map<std::string, std::pair<json::Value, std::chrono::steady_clock::time_point>> entries;
};
DeploymentCache& Cache() {
  static DeploymentCache* c = new DeploymentCache();
  return *c;
}

errors::Result<json::Value> getDeploymentObject(const kube::Client& c) {
  const std::string& name = common::DeploymentName();
  auto& cache = Cache();
  {
    std::lock_guard l(cache.mu);
    auto it = cache.entries.find(name);
    if (it != cache.entries.end() && std::chrono::steady_clock::now() - it->second.second < std::chrono::minutes(15)) {
      return it->second.first;
    }
  }
  auto d = c.Get(kube::Deployments, common::OperatorNamespace(), name);
  if (!d) return std::unexpected(k8s::FromAPIError(d.error()));
  std::lock_guard l(cache.mu);
  cache.entries[name] = {*d, std::chrono::steady_clock::now()};
  return *d;
}

errors::Result<std::vector<MeterOption>> getOTelMeterConfig(const kube::Client& c, const log::Logger& log) {
  std::vector<MeterOption> opts;
  json::Value dep = json::Value::object();
  if (auto d = getDeploymentObject(c); d) {
    dep = *d;
  } else {
    log.Error(d.error(), "error getting operator deployment");
  }
  using k8s::MetadataText;
  std::string uid;
  if (auto ns = c.Get(kube::Namespaces, "", MetadataText(dep, "namespace")); ns) {
    uid = MetadataText(*ns, "uid");
  } else {
    log.Error(k8s::FromAPIError(ns.error()), "error getting operator namespace");
  }
  opts.push_back(WithResource({{ResourceAttributeOperatorNamespaceUID, uid},
                               {ResourceAttributeOperatorName,
                                MetadataText(dep, "namespace") + "_" + MetadataText(dep, "name")},
                               {ResourceAttributeOperatorVersionKey, common::OperatorVersion()},
                               {ResourceAttributeK8sVersionKey, common::KubernetesVersion()}}));
  const auto& t = common::Telemetry();
  std::string text;
  if (!t.telemetryDirectoryPathInContainer.empty()) {
    std::string dir = t.telemetryDirectoryPathInContainer;
    if (dir.back() != '/') dir += '/';
    auto read = common::ReadFile(dir + "telemetry.txt");
    if (!read) return errors::Fail(Wrap("error reading " + dir + "telemetry.txt: ", read.error()));
    text = std::move(*read);
  } else if (!t.telemetrySecretRef.empty()) {
    auto s = c.Get(kube::Secrets, common::OperatorNamespace(), t.telemetrySecretRef);
    if (!s) return errors::Fail(Wrap("error getting secretRef: ", k8s::FromAPIError(s.error())));
    text = k8s::SecretData(*s)["telemetry.txt"];
  } else {
    return errors::Fail("error: telemetry is enabled globally but missing telemetry directoryPathInContainer and secretRef");
  }
  auto kv = getConfigMapFromConfigBuffer(text);
  if (!kv) return errors::Fail("error extracting config map from secrets buffer");
  auto key = kv->find("api.key");
  if (key == kv->end()) return errors::Fail("missing `api.key`");
  auto secret = kv->find("api.secret");
  if (secret == kv->end()) return errors::Fail("missing `api.secret`");
  opts.push_back(WithNimbraApiKey(key->second));
  opts.push_back(WithNimbraApiSecret(secret->second));
  if (setenv("OTEL_EXPORTER_OTLP_ENDPOINT", kTelemetryEndpoint, 1) != 0 ||
      setenv("OTEL_EXPORTER_OTLP_INSECURE", "false", 1) != 0) {
    return errors::Fail("unable to set the OTLP exporter environment");
  }
  if (t.telemetryProxyEnabled) {
    auto p = TelemetryProxy((*kv)["proxy.url"], t.telemetryProxyCredentialRequired, (*kv)["proxy.username"],
                            (*kv)["proxy.password"]);
    if (!p) return std::unexpected(p.error());
    if (setenv(p->first.c_str(), p->second.c_str(), 1) != 0) return errors::Fail("unable to set " + p->first);
  }
  return opts;
}

std::string EnvOr(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

}  // namespace

const std::vector<double>& DefaultHistBounds() {
  static const std::vector<double> b{0.125, 0.25, 0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 25, 30, 40, 50, 60};
  return b;
}

MeterOption WithHTTPExporterEnabled() {
  return [](MeterConfig& c) { c.HTTPExporterEnabled = true; };
}
MeterOption WithNimbraApiKey(std::string key) {
  return [key](MeterConfig& c) { c.NimbraApiKey = key; };
}
MeterOption WithNimbraApiSecret(std::string secret) {
  return [secret](MeterConfig& c) { c.NimbraApiSecret = secret; };
}
MeterOption WithHistogramBoundaries(std::vector<double> bounds) {
  return [bounds](MeterConfig& c) { c.HistogramBoundaries = bounds; };
}
MeterOption WithResource(meter::Attributes resource) {
  return [resource](MeterConfig& c) { c.resource = resource; };
}

errors::Result<std::shared_ptr<Pipeline>> CreateMeterProvider(const std::vector<MeterOption>& options) {
  MeterConfig cfg;
  for (const auto& o : options) o(cfg);
  auto p = std::make_shared<Pipeline>(cfg);
  p->prom = meter::NewPrometheusReader(p->provider);
  ctrl::metrics::RegisterCollectable(p->prom);
  if (cfg.HTTPExporterEnabled) {
    if (cfg.NimbraApiKey.empty() || cfg.NimbraApiSecret.empty()) {
      return errors::Fail("error creating http exporter cloud API key or API secret is empty");
    }
    meter::OtlpExporterOptions eo;
    eo.endpoint = EnvOr("OTEL_EXPORTER_OTLP_ENDPOINT");
    eo.headers = {{"Accept", "application/x-protobuf"},
                  {"Authorization", "Basic " + Base64(cfg.NimbraApiKey + ":" + cfg.NimbraApiSecret)}};
    // Only this exporter follows the proxy variables; they are given to it
    // explicitly, so other clients of the process stay direct.
    bool https = eo.endpoint.starts_with("https://");
    eo.proxy = EnvOr(https ? "HTTPS_PROXY" : "HTTP_PROXY");
    eo.interval = cfg.ExportInterval;
    p->otlp = std::make_unique<meter::OtlpExporter>(p->provider, eo);
    p->otlp->Start();
  }
  return p;
}

errors::Status InitOperatorTelemetry(const kube::Client& clientset, const log::Logger& log) {
  std::vector<MeterOption> opts{WithHistogramBoundaries(DefaultHistBounds())};
  if (common::Telemetry().telemetryEnabledForOperator) {
    auto more = getOTelMeterConfig(clientset, log);
    if (!more) return errors::Fail(Wrap("error getting OpenTelemetry meter configuration: ", more.error()));
    opts.push_back(WithHTTPExporterEnabled());
    opts.insert(opts.end(), more->begin(), more->end());
  }
  auto p = CreateMeterProvider(opts);
  if (!p) return errors::Fail(Wrap("error initializing meter provider: ", p.error()));
  // The pipeline lives as long as the process.
  static std::shared_ptr<Pipeline> keep;
  keep = *p;
  meter::Meter& m = keep->provider.GetMeter(MeterName);
  const std::string base = std::string(MeterName) + "/";
  struct C {
    meter::Int64Counter* var;
    const char* suffix;
    const char* desc;
  };
  const C counters[] = {
      {&SecretRefErrors, "secret_ref_errors", "Total number of secretRef errors per controller"},
      {&ReconcileErrors, "reconcile_errors", "Total number of reconcile errors per controller"},
      {&LivenessProbeCounter, "liveness_probe_count", "The total number of liveness probes"},
      {&ReadinessProbeCounter, "readiness_probe_count", "The total number of readiness probes"},
      {&ConfigureRequeueCounter, "ostrel_operator_configure_requeue_count",
       "The total number of kafka controller requeued because of configure workflow"},
  };
  for (const auto& c : counters) {
    auto i = m.NewInt64Counter(base + c.suffix, {c.desc, ""});
    if (!i) return errors::Fail("error initializing synchronous instruments: " + i.error());
    *c.var = *i;
  }
  auto h = m.NewFloat64Histogram(base + "controller_reconcile_latency_time",
                                 {"The time a reconcile takes per controller, in seconds", "s"});
  if (!h) return errors::Fail("error initializing synchronous instruments: " + h.error());
  ControllerReconcileLatencyTime = *h;
  const kube::Client* client = &clientset;
  log::Logger glog = log;
  auto g = m.NewInt64ObservableGauge(
      base + "replica_count",
      [client, glog]() -> std::expected<std::int64_t, std::string> {
        auto d = getDeploymentObject(*client);
        if (!d) {
          glog.Error(d.error(), "error getting Deployment");
          return std::unexpected(d.error().Text());
        }
        auto st = d->find("status");
        return st != d->end() && st->is_object() ? st->value("replicas", std::int64_t{0}) : 0;
      },
      {"The number of replicas running Tamber Operator", ""});
  if (!g) return errors::Fail("error initializing asynchronous instruments: " + g.error());
  ReplicaCount = *g;
  InitRuntimeMetrics(m, log, MeterName);
  log.Debug("initialized telemetry instruments and started collecting metrics");
  return {};
}

void CountSecretRefError(std::string_view controllerKind, std::string_view appName) {
  SecretRefErrors.Add(1, {{MetricAttributeControllerKey, std::string(controllerKind)},
                          {MetricAttributeAppNameKey, std::string(appName)}});
}

void RecordLatency(const meter::Float64Histogram& h, std::chrono::steady_clock::time_point start,
                   const std::string& instanceKind) {
  if (!h) return;
  h.Record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           {{MetricAttributeControllerKey, instanceKind}});
}

void IncrementWithAllAttributes(const meter::Int64Counter& c, const std::string& ns, const std::string& name,
                                const std::string& controllerName) {
  if (!c) return;
  c.Add(1, {{KeyTargetNamespace, ns}, {KeyTargetPSCName, name}, {KeyControllerName, controllerName}});
}

void InitRuntimeMetrics(meter::Meter& m, const log::Logger& log, const std::string& meterName) {
  struct C {
    meter::Int64Counter* var;
    const char* varName;
    const char* suffix;
    const char* desc;
  };
  const C counters[] = {
      {&ClusterRollsPausedCount, "ClusterRollsPausedCount", "cluster_rolls_paused_count",
       "The number of cluster rolls that are paused."},
      {&ClusterRollsFatalErrorCount, "ClusterRollsFatalErrorCount", "cluster_rolls_fatal_error_count",
       "The number of fatal errors encountered during cluster rolls."},
      {&ClusterRollableErrorCount, "ClusterRollableErrorCount", "cluster_rolls_rollable_error_count",
       "The number of errors encountered during cluster rollable check."},
      {&ClusterRollsPreRollErrorCount, "ClusterRollsPreRollErrorCount", "cluster_rolls_pre_roll_error_count",
       "The number of errors encountered during pre roll call."},
      {&ClusterRollsPostRollErrorCount, "ClusterRollsPostRollErrorCount", "cluster_rolls_post_roll_error_count",
       "The number of errors encountered during post roll call."},
      {&KafkaClusterRollsFatalErrorCount, "KafkaClusterRollsFatalErrorCount", "kafka_cluster_rolls_fatal_error_count",
       "The number of fatal kafka cluster roll errors encountered."},
      {&KafkaClusterRollsQueryErrorCount, "KafkaClusterRollsQueryErrorCount", "kafka_cluster_rolls_query_error_count",
       "The number of kafka cluster roll query errors encountered."},
  };
  for (const auto& c : counters) {
    auto i = m.NewInt64Counter(meterName + "/" + c.suffix, {c.desc, ""});
    if (!i) {
      log.Error(errors::New(i.error()), std::string("error initializing ") + c.varName);
      continue;
    }
    *c.var = *i;
  }
}

errors::Result<std::map<std::string, std::string>> getConfigMapFromConfigBuffer(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      out[line] = "";
      continue;
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (value.empty()) {
      return errors::Fail("invalid configuration. configurations should be of format key=value config: " + line);
    }
    out[key] = value;
  }
  return out;
}

errors::Result<std::pair<std::string, std::string>> TelemetryProxy(const std::string& proxyURL, bool credentialRequired,
                                                                   const std::string& user,
                                                                   const std::string& password) {
  auto sep = proxyURL.find("://");
  if (sep == std::string::npos || sep == 0) {
    return errors::Fail("error parsing `proxy.url`: missing scheme (http or https)");
  }
  std::string scheme = proxyURL.substr(0, sep);
  std::string rest = proxyURL.substr(sep + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string var = scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
  if (!credentialRequired) return std::pair{var, proxyURL};
  return std::pair{var, scheme + "://" + Escape(user) + ":" + Escape(password) + "@" + host};
}

ctrl::HttpResponse OperatorRunTimeInfoHandler::ServeHTTP(const ctrl::HttpRequest&) const {
  json::Value v = {{"k8sVersion", K8sVersion},
                   {"operatorVersion", OperatorVersion},
                   {"namespaced", Namespaced},
                   {"namespaceList", NamespaceList},
                   {"controllerList", ControllerList},
                   {"metricAddr", MetricAddr},
                   {"healthZEndpointName", HealthZEndpointName},
                   {"healthZAddr", HealthZAddr},
                   {"openShiftRoute", OpenShiftRoute}};
  ctrl::HttpResponse r;
  r.content_type = "application/json";
  r.body = json::Marshal(v) + "\n";
  return r;
}

}  // namespace ostrel::metrics
