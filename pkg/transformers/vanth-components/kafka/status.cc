// The status of a Kafka resource: replicas and phase, the endpoints and
// client settings of every listener and HTTP service, replication defaults,
// the KRaft cluster id and the cluster versions.
#include <algorithm>

#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/kafka/state.h"
#include "platform/gotext/gotext.h"
#include "platform/semver/semver.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

constexpr char kBootstrapIBPVersionAnnotation[] = "platform.ostrel.example/bootstrap-ibp-version";
constexpr char kDefaultClusterVersion[] = "6.2";

// An empty string gives no elements, not one empty element; Status relies on this to detect a
// network without endpoints. Otherwise empty parts are kept: "a:1,b:2" gives two elements, and
// "a:1," gives "a:1" and "".
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// No network gives an empty endpoint, not a bare scheme. The scheme is put once before the
// network's whole endpoint string.
std::string HttpExternalEndpoint(const network::Network* n, bool tls) {
  if (n == nullptr) return "";
  return std::string(tls ? "https" : "http") + "://" + n->GetExternalEndpoints();
}

// Folds empty and unparsable text into nullopt, so ClusterVersions can skip its comparison without
// handling errors.
std::optional<semver::Version> Version(std::string_view v) {
  if (v.empty()) return std::nullopt;
  auto p = semver::Parse(v);
  if (!p) return std::nullopt;
  return *p;
}

// "major.minor" of a platform broker image's tag; "6.2" for other images.
std::string ClusterVersionFromImage(std::string_view image) {
  // Demands exactly one colon. A registry with a port, as in "localhost:5000/app:7.9.0", has two
  // and gets the default version.
  const std::size_t colon = image.find(':');
  if (colon == std::string_view::npos || image.find(':', colon + 1) != std::string_view::npos)
    return kDefaultClusterVersion;
  std::string_view repo = image.substr(0, colon);
  // The registry prefix is optional: "docker.io/ostrelinc/vanth-server:7.9.0" and the same name
  // without "docker.io/" both give "7.9".
  if (repo.starts_with("docker.io/")) repo.remove_prefix(std::string_view("docker.io/").size());
  if (repo != "ostrelinc/vanth-server" && repo != "ostrelinc/vanth-server-operator") return kDefaultClusterVersion;
  auto v = semver::Parse(image.substr(colon + 1));
  if (!v) return kDefaultClusterVersion;
  return std::to_string(v->Segment(0)) + "." + std::to_string(v->Segment(1));
}

// Derives both versions from the stored status, the annotation and the image. The annotation, when
// present, replaces the previous version on each call, before the comparison; the default fills in
// when there is still none.
void ClusterVersions(const v1beta1::Kafka& cr, v1beta1::KafkaStatus& st) {
  if (auto it = cr.metadata.annotations.find(kBootstrapIBPVersionAnnotation); it != cr.metadata.annotations.end())
    st.previousClusterVersion = it->second;
  if (st.previousClusterVersion.empty()) st.previousClusterVersion = kDefaultClusterVersion;
  const std::string current = ClusterVersionFromImage(cr.spec.image.application);
  if (current != st.currentClusterVersion) {
    auto prev = Version(st.previousClusterVersion), stored = Version(st.currentClusterVersion), now = Version(current);
    // Shifts the stored version to previous only when the three run in ascending order. With
    // previous 6.2, stored 7.8 and an image of 7.9, previous becomes 7.8; going from 7.9 back to
    // 7.8 leaves it alone. On a first pass nothing is stored, so nothing shifts.
    if (prev && stored && now && *prev <= *stored && *stored <= *now) st.previousClusterVersion = st.currentClusterVersion;
  }
  // Has to follow the comparison, which still needs the old value.
  st.currentClusterVersion = current;
}

// Builds the sample client settings shown in the status. The token listener gets none, and the
// replication listener gets them only when the spec has a section for it.
std::string ClientConfig(const std::string& bootstrap, const tf::ListenerConfig& l, bool replicationSection) {
  if (l.Name == "token" || (l.Name == "replication" && !replicationSection)) return "";
  const std::string& type = l.Auth.Type;
  std::vector<std::string> lines{"bootstrap.servers=" + bootstrap,
                                 "security.protocol=" + SecurityProtocol(type, l.TLS.Enabled)};
  if (type == "plain" || type == "ldap") {
    // Placeholders stand where transformKafkaProperties writes real credentials, since a status
    // can be read by anyone allowed to view the resource. LDAP looks the same as plain because
    // clients use the PLAIN mechanism for both.
    lines.push_back(
        "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required "
        "username=<<sasl_username>> password=<<sasl_password>>;");
    lines.push_back("sasl.mechanism=PLAIN");
  }
  if (l.TLS.Enabled) {
    lines.push_back("ssl.truststore.location=" + l.TLS.TrustStorePath);
    lines.push_back("ssl.truststore.password=<<jksPassword>>");
    if (type == "mtls") {
      lines.push_back("ssl.keystore.location=" + l.TLS.KeyStorePath);
      lines.push_back("ssl.keystore.password=<<jksPassword>>");
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

void kafkaTransformer::Status(const json::Value& sts, v1beta1::KafkaStatus& st) {
  log.Debug("kafka CR kafkaStatus");
  const auto& spec = cr.spec;
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  st.replicas = spec.replicas;
  st.readyReplicas = static_cast<std::int32_t>(controller_pkg::IntAt(sts, {"status", "readyReplicas"}));
  st.currentReplicas = static_cast<std::int32_t>(controller_pkg::IntAt(sts, {"status", "currentReplicas"}));
  st.clusterNamespace = controller_pkg::NamespaceOf(sts);
  // Having more ready replicas than requested, as during a scale-down, still counts as running.
  st.phase = st.readyReplicas >= spec.replicas ? "RUNNING" : "PROVISIONING";
  st.selector = controller_pkg::labels::GetLabelSelector(sts);

  // Three or more brokers give 2, so writes with acks=all survive the loss of one in-sync replica
  // of three; with fewer than three brokers it is 1.
  st.minISR = spec.replicas < 3 ? 1 : 2;
  if (spec.configOverrides) {
    auto [found, value] = config::overrides::GetOverrideValue(spec.configOverrides->server, "min.insync.replicas");
    // An override that is not a number or does not fit 32 bits is ignored, and the value derived
    // from the replica count stays.
    if (found)
      if (auto v = gotext::Atoi(value); v && *v >= INT32_MIN && *v <= INT32_MAX) st.minISR = static_cast<std::int32_t>(*v);
  }
  st.replicationFactor = spec.replicas < 3 ? 1 : 3;
  // This and the cluster id are written only when known, so an unknown value does not wipe one
  // published earlier.
  if (s.brokerIdOffset > 0) st.brokerIdOffset = s.brokerIdOffset;
  if (s.kRaftConfig && !s.kRaftConfig->ClusterID.empty()) st.clusterID = s.kRaftConfig->ClusterID;
  st.operatorVersion = common::OperatorVersion();
  ClusterVersions(cr, st);

  const bool replicationSection = spec.listeners && spec.listeners->replication;
  // Emptied first so that listeners removed from the spec also vanish from the status.
  st.listeners.clear();
  for (const auto& [key, l] : s.listenerConfigs) {
    v1beta1::KafkaListenerStatus ls;
    if (key == "token")
      ls.authenticationType = "oauthbearer";
    else
      ls.authenticationType = l.Auth.Type == "ldap" ? "plain" : l.Auth.Type;
    ls.tls = l.TLS.Enabled;
    ls.internalEndpoint = KafkaInternalDNSEndpoint(name, ns, spec.k8sClusterDomain, l.Port);
    // The client settings point at the internal endpoint unless a network with endpoints replaces
    // it below.
    std::string bootstrap = ls.internalEndpoint;
    if (auto it = s.networkMapping.find(key); it != s.networkMapping.end()) {
      const network::Network& n = it->second;
      ls.externalAccessType = n.Type();
      std::vector<std::string> endpoints = Split(n.GetExternalEndpoints());
      if (!endpoints.empty()) {
        // Static routing names no separate bootstrap address here: the endpoints are all
        // advertised, and externalEndpoint and the client's bootstrap.servers value stay empty.
        if (n.Type() == "staticForPortBasedRouting" || n.Type() == "staticForHostBasedRouting") {
          ls.advertisedExternalEndpoints = endpoints;
          bootstrap.clear();
        } else if (n.Type() == "nodePort") {
          // For node ports the bootstrap address comes first: "h:1,h:2,h:3" gives bootstrap h:1
          // and advertised h:2 and h:3. The check for an empty list above keeps front() and
          // begin() + 1 valid.
          bootstrap = endpoints.front();
          ls.advertisedExternalEndpoints.assign(endpoints.begin() + 1, endpoints.end());
        } else {
          // For the remaining types the bootstrap address comes last: the same list gives
          // bootstrap h:3 and advertised h:1 and h:2.
          bootstrap = endpoints.back();
          ls.advertisedExternalEndpoints.assign(endpoints.begin(), endpoints.end() - 1);
        }
        ls.externalEndpoint = bootstrap;
      }
    }
    ls.client = ClientConfig(bootstrap, l, replicationSection);
    st.listeners[key] = std::move(ls);
  }

  st.services.clear();
  const std::string domain = clusterDomain();
  // Starts from the defaults, port 8090 and the single HTTP network, then lets an "external"
  // listener entry override TLS, port and endpoint. Listener entries without an "external" one
  // leave the defaults standing.
  auto service = [&](const std::string& authType, bool tls, const tf::KafkaHTTPServers* servers) {
    v1beta1::ListenerStatus out;
    out.authenticationType = authType;
    out.tls = tls;
    out.internalEndpoint = app::InternalEndpoint(tls, name, ns, domain, HTTPExternalPort);
    const network::Network* n = s.externalHttpService ? &*s.externalHttpService : nullptr;
    out.externalEndpoint = HttpExternalEndpoint(n, tls);
    if (n != nullptr) out.externalAccessType = n->Type();
    if (servers != nullptr && !servers->ListenerConfigs.empty()) {
      if (auto e = servers->ListenerConfigs.find("external"); e != servers->ListenerConfigs.end()) {
        out.tls = e->second.TLS.Enabled;
        out.internalEndpoint = app::InternalEndpoint(out.tls, name, ns, domain, e->second.Port);
        auto net = s.externalHttpServices.find("external");
        const network::Network* en = net == s.externalHttpServices.end() ? nullptr : &net->second;
        out.externalEndpoint = HttpExternalEndpoint(en, out.tls);
        if (en != nullptr) out.externalAccessType = en->Type();
      }
    }
    return out;
  };
  // Adds nothing when there is no "internal" listener. Otherwise the same status is filed under
  // each key, such as "internal-tollan" and "internal-kafka-rest".
  auto internalService = [&](const std::string& authType, const tf::KafkaHTTPServers* servers,
                             std::initializer_list<const char*> keys) {
    if (servers == nullptr) return;
    auto i = servers->ListenerConfigs.find("internal");
    if (i == servers->ListenerConfigs.end()) return;
    v1beta1::ListenerStatus in;
    in.authenticationType = authType;
    in.tls = i->second.TLS.Enabled;
    in.internalEndpoint = app::InternalEndpoint(in.tls, name, ns, domain, i->second.Port);
    for (const char* k : keys) st.services[std::string("internal-") + k] = in;
  };
  // Checked before the kafkaRest section: under RBAC with a tollan service, both names report the
  // same endpoint, and a separate kafkaRest section is not consulted.
  if (spec.authorization && spec.authorization->type == app::RBACType && spec.services && spec.services->tollan) {
    const tf::KafkaHTTPServers* servers =
        s.authorizationSetting.TollanService ? &*s.authorizationSetting.TollanService : nullptr;
    const bool tls = spec.services->tollan->tls.has_value();
    internalService("bearer", servers, {"tollan", "kafka-rest"});
    const v1beta1::ListenerStatus out = service("bearer", tls, servers);
    st.services["tollan"] = out;
    st.services["kafka-rest"] = out;
  } else if (spec.services && spec.services->kafkaRest) {
    const auto& rest = *spec.services->kafkaRest;
    const std::string authType = rest.authentication ? rest.authentication->type : std::string();
    const tf::KafkaHTTPServers* servers = s.restApi ? &*s.restApi : nullptr;
    internalService(authType, servers, {"kafka-rest"});
    st.services["kafka-rest"] = service(authType, rest.tls.has_value(), servers);
  } else {
    // Even with neither service configured a "kafka-rest" entry is reported, without TLS or
    // external access.
    v1beta1::ListenerStatus out;
    out.internalEndpoint = app::InternalEndpoint(false, name, ns, domain, HTTPExternalPort);
    st.services["kafka-rest"] = out;
  }

  if (spec.authorization) st.authorizationType = spec.authorization->type;
  st.clusterName = name;
  st.zookeeperConnect = s.dependencyConfig.Endpoint;
  st.internalSecrets = internalSecrets;
  st.observedGeneration = s.oberservedGeneration;

  status::HandleStatefulSetConditions(sts, spec, st.conditions);
  status::HandleCRConditions(cr.metadata.annotations, st.conditions);
  status::HandleOstrelTelemetryConditions(s.telemetryConfig.Enabled, s.telemetryConfig.LocalEnabled, st.conditions);
  // Receives the whole status besides the conditions, so it runs last, after the fields above are
  // set and the other handlers have added their conditions.
  status::HandleClusterReadyCondition(st.conditions, st);
}

}  // namespace ostrel::transformers::vanth_components::kafka
