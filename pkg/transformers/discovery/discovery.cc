#include "pkg/transformers/discovery/discovery.h"

#include <algorithm>
#include <functional>

#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"

namespace ostrel::transformers::discovery {
namespace {

struct Texts {
  const char* debug;
  const char* notReady;
  const char* none;     // "... not found in namespace "
  const char* several;  // "... found in cluster to connect in namespace "
  errors::Kind notReadyKind = errors::KindClusterProvisioning;
};

const Texts kKafka{"trying to discover kafka cluster...", "waiting for at-least one kafka pod availability",
                   "kafka cluster not found in namespace ", "multiple kafka cluster found in cluster to connect in namespace "};
const Texts kConnect{"trying to discover connect cluster...", "waiting for at-least one connect pod availability",
                     "connect cluster not found in namespace ",
                     "multiple connect cluster found in cluster to connect in namespace "};
const Texts kZookeeper{"trying to discover zookeeper cluster...", "waiting for at-least one zookeeper pod availability",
                       "zookeeper cluster not found in namespace ",
                       "multiple zookeeper cluster found in cluster to connect in namespace "};
const Texts kKRaft{"trying to discover kRaft controller cluster...",
                   "waiting for at-least one kRaft controller pod availability",
                   "kRaft controller cluster not found in namespace ",
                   "multiple kRaft controller clusters found in cluster to connect in namespace "};
const Texts kLexicor{"trying to discover lexicor cluster...", "waiting for at-least one lexicor pod availability",
                     "lexicor cluster not found in namespace ",
                     "multiple lexicor cluster found in cluster to connect in namespace ", errors::KindDiscoveryIssue};

errors::ErrorValue DiscoveryIssue(std::string msg) { return errors::E(errors::KindDiscoveryIssue, std::move(msg)); }

// The one resource of a kind by name, or the only one of the namespace; the
// ready check runs on what was found.
template <class T, class L>
Found<T> Find(const log::Logger& log, std::string_view name, std::string_view ns, const Texts& texts,
              const std::function<errors::Result<T>(std::string_view, std::string_view)>& get,
              const std::function<errors::Result<L>(std::string_view)>& list,
              const std::function<errors::ErrorValue(const T&, bool byName)>& ready) {
  Found<T> out;
  bool byName = !name.empty();
  if (byName) {
    log.Debug(texts.debug, "in-namespace", ns, "in-name", name);
    auto got = get(name, ns);
    if (!got) {
      out.err = got.error();
      return out;
    }
    out.resource = std::move(*got);
  } else {
    log.Debug(texts.debug, "in-namespace", ns);
    auto items = list(ns);
    if (!items) {
      out.err = items.error();
      return out;
    }
    std::vector<T> all = items->items.value_or(std::vector<T>{});
    if (all.empty()) {
      out.err = DiscoveryIssue(texts.none + std::string(ns));
      return out;
    }
    if (all.size() > 1) {
      out.err = DiscoveryIssue(texts.several + std::string(ns));
      return out;
    }
    out.resource = std::move(all.front());
  }
  out.err = ready(*out.resource, byName);
  return out;
}

template <class T>
std::function<errors::ErrorValue(const T&, bool)> ReadyReplicas(const Texts& texts) {
  return [&texts](const T& r, bool) -> errors::ErrorValue {
    if (r.status.readyReplicas != 0) return {};
    return errors::E(texts.notReadyKind, texts.notReady);
  };
}

bool IsJaasType(std::string_view type) {
  return std::find(std::begin(JaasAuthenticationTypes), std::end(JaasAuthenticationTypes), type) !=
         std::end(JaasAuthenticationTypes);
}

errors::ErrorValue NoSecretRef(const char* op, std::string_view type) {
  return errors::E(errors::Op(op), errors::KindK8sSecretIssue,
                   "no secretRef specified in service discovery for auth type " + std::string(type));
}

}  // namespace

errors::ErrorValue ZookeeperNotFoundError(std::string_view ns) { return DiscoveryIssue(kZookeeper.none + std::string(ns)); }

Found<v1beta1::Kafka> serviceDiscoveryConfig::KafkaCluster(std::string_view name, std::string_view ns) {
  return Find<v1beta1::Kafka, v1beta1::KafkaList>(
      log_, name, ns, kKafka, [&](auto n, auto s) { return k8s::GetKafkaCluster(client_, n, s); },
      [&](auto s) { return k8s::GetKafkaClusterList(client_, s); }, ReadyReplicas<v1beta1::Kafka>(kKafka));
}

Found<v1beta1::Connect> serviceDiscoveryConfig::ConnectCluster(std::string_view name, std::string_view ns) {
  return Find<v1beta1::Connect, v1beta1::ConnectList>(
      log_, name, ns, kConnect, [&](auto n, auto s) { return k8s::GetConnectCluster(client_, n, s); },
      [&](auto s) { return k8s::GetConnectList(client_, s); },
      [&](const v1beta1::Connect& c, bool byName) -> errors::ErrorValue {
        if (c.status.readyReplicas != 0) return {};
        if (byName) log_.Debug(kConnect.notReady);
        return errors::E(kConnect.notReadyKind, kConnect.notReady);
      });
}

Found<v1beta1::Zookeeper> serviceDiscoveryConfig::ZookeeperCluster(std::string_view name, std::string_view ns) {
  auto found = Find<v1beta1::Zookeeper, v1beta1::ZookeeperList>(
      log_, name, ns, kZookeeper, [&](auto n, auto s) { return k8s::GetZookeeperCluster(client_, n, s); },
      [&](auto s) { return k8s::GetZookeeperClusterList(client_, s); }, ReadyReplicas<v1beta1::Zookeeper>(kZookeeper));
  return found;
}

Found<v1beta1::KRaftController> serviceDiscoveryConfig::KRaftControllerCluster(std::string_view name,
                                                                               std::string_view ns,
                                                                               bool skipReplicaCheck) {
  return Find<v1beta1::KRaftController, v1beta1::KRaftControllerList>(
      log_, name, ns, kKRaft, [&](auto n, auto s) { return k8s::GetKRaftControllerCluster(client_, n, s); },
      [&](auto s) { return k8s::GetKRaftControllerClusterList(client_, s); },
      [&](const v1beta1::KRaftController& k, bool) -> errors::ErrorValue {
        if (skipReplicaCheck || k.status.readyReplicas != 0) return {};
        return errors::E(kKRaft.notReadyKind, kKRaft.notReady);
      });
}

Found<v1beta1::Lexicor> serviceDiscoveryConfig::LexicorCluster(std::string_view name, std::string_view ns) {
  auto found = Find<v1beta1::Lexicor, v1beta1::LexicorList>(
      log_, name, ns, kLexicor, [&](auto n, auto s) { return k8s::GetLexicorCluster(client_, n, s); },
      [&](auto s) { return k8s::GetLexicorList(client_, s); },
      [&](const v1beta1::Lexicor& l, bool byName) -> errors::ErrorValue {
        if (l.status.readyReplicas == 0) return errors::E(kLexicor.notReadyKind, kLexicor.notReady);
        if (byName && l.status.phase != "RUNNING")
          return DiscoveryIssue("lexicor cluster [" + l.metadata.name + "] not in running state");
        return {};
      });
  if (found.err) found.resource.reset();
  return found;
}

Found<v1beta1::KafkaRestClass> serviceDiscoveryConfig::KafkaRestClass(std::string_view name, std::string_view ns) {
  Found<v1beta1::KafkaRestClass> out;
  if (name.empty()) {
    out.err = errors::E(errors::KindInputValidationError, "missing kafkarestclass name");
    return out;
  }
  log_.Debug("trying to discover kafkarestclass...", "in-namespace", ns, "in-name", name);
  auto got = k8s::GetResource<v1beta1::KafkaRestClass>(client_, ns, name);
  if (!got) {
    if (k8s::IsNotFound(got.error()))
      out.err = errors::E(errors::KindKafkaRestClassNotFound, "kafkarestclass " + std::string(name) + " not found");
    else
      out.err = errors::E(got.error());
    return out;
  }
  out.resource = std::move(*got);
  if (out.resource->status.endpoint.empty())
    out.err = DiscoveryIssue("kafkarestclass [" + std::string(name) + "] failed to discovery the kafka cluster endpoint");
  return out;
}

errors::Result<tf::DependencyConfig> serviceDiscoveryConfig::KafkaDependencyDiscovery(
    const v1beta1::Discovery& section) {
  auto found = KafkaCluster(section.name, section.namespace_);
  if (found.err) return std::unexpected(found.err);
  const auto& listeners = found.resource->status.listeners;
  tf::DependencyConfig out;
  const v1beta1::KafkaListenerStatus* internal = nullptr;
  const v1beta1::KafkaListenerStatus* external = nullptr;
  if (auto it = listeners.find("internal"); it != listeners.end()) internal = &it->second;
  if (auto it = listeners.find("external"); it != listeners.end()) external = &it->second;
  if (internal != nullptr) {
    out.Endpoint = internal->internalEndpoint;
    out.TLS = internal->tls;
  }
  std::string type;
  if (internal != nullptr && !internal->authenticationType.empty()) type = internal->authenticationType;
  else if (external != nullptr) type = external->authenticationType;
  if (!listeners.empty() && !type.empty()) {
    v1beta1::KafkaClientAuthentication auth;
    auth.type = type;
    if (IsJaasType(type)) {
      if (section.secretRef.empty()) return std::unexpected(NoSecretRef("discovery.KafkaDependencyDiscovery", type));
      auth.jaasConfigPassThrough.emplace();
      auth.jaasConfigPassThrough->secretRef = section.secretRef;
    }
    out.Auth = std::move(auth);
  }
  return out;
}

errors::Result<tf::DependencyConfig> serviceDiscoveryConfig::ZookeeperDiscovery(const v1beta1::Discovery& section) {
  auto found = ZookeeperCluster(section.name, section.namespace_);
  if (found.err) return std::unexpected(found.err);
  const auto& rest = found.resource->status.restConfig;
  tf::DependencyConfig out;
  out.Endpoint = rest.internalEndpoint;
  out.TLS = rest.tls;
  if (!rest.authenticationType.empty()) {
    v1beta1::KafkaClientAuthentication auth;
    auth.type = rest.authenticationType;
    if (IsJaasType(auth.type)) {
      if (section.secretRef.empty()) return std::unexpected(NoSecretRef("discovery.ZookeeperDiscovery", auth.type));
      if (const auto& spec = found.resource->spec.authentication) {
        if (spec->jaasConfig) {
          auth.jaasConfig.emplace();
          auth.jaasConfig->secretRef = section.secretRef;
        } else {
          auth.jaasConfigPassThrough.emplace();
          auth.jaasConfigPassThrough->secretRef = section.secretRef;
        }
      }
    }
    out.Auth = std::move(auth);
  }
  return out;
}

errors::Result<LexicorRest> serviceDiscoveryConfig::LexicorClusterRest(std::string_view name, std::string_view ns) {
  auto found = LexicorCluster(name, ns);
  if (found.err) return std::unexpected(found.err);
  return lexicorClusterRest(*found.resource);
}

errors::Result<LexicorRest> serviceDiscoveryConfig::lexicorClusterRest(const v1beta1::Lexicor& lexicor) {
  log_.Debug("transforming discovered lexicor authentication and tls");
  auto auth = lexicorAuthentication(lexicor);
  if (!auth) return std::unexpected(auth.error());
  auto tls = lexicorTLS(lexicor);
  if (!tls) return std::unexpected(tls.error());
  LexicorRest out;
  out.CR = lexicor;
  const auto& rest = lexicor.status.restConfig;
  out.URL = rest.externalAccessType.empty() ? rest.internalEndpoint : rest.externalEndpoint;
  out.RestAuth = std::move(*auth);
  out.RestTLS = std::move(*tls);
  return out;
}

errors::Result<tf::AuthenticationConfig> serviceDiscoveryConfig::lexicorAuthentication(const v1beta1::Lexicor& l) {
  const auto& spec = l.spec;
  const bool tollanBearerDir = spec.dependencies && spec.dependencies->tollan &&
                               spec.dependencies->tollan->authentication.bearer &&
                               !spec.dependencies->tollan->authentication.bearer->directoryPathInContainer.empty();
  const bool basicDir = spec.authentication && spec.authentication->type == "basic" && spec.authentication->basic &&
                        !spec.authentication->basic->directoryPathInContainer.empty();
  const bool mtlsDir = spec.authentication && spec.authentication->type == "mtls" && spec.tls &&
                       !spec.tls->directoryPathInContainer.empty();
  if (tollanBearerDir || basicDir || mtlsDir)
    return errors::Fail(
        "lexicor auto discovery does not support directoryPathInContainer for lexicor with authentication/tls "
        "deploymment");
  auto auth = newAuthentication_(client_, l, log_);
  if (spec.dependencies && spec.dependencies->tollan)
    return auth->TollanClient(spec.dependencies->tollan->authentication);
  if (spec.authentication) return auth->RestServer(spec.authentication);
  return tf::AuthenticationConfig{};
}

errors::Result<tf::TLSConfig> serviceDiscoveryConfig::lexicorTLS(const v1beta1::Lexicor& l) {
  auto tls = newTLS_(client_, reader_, log_, l);
  return tls->ServerSide(l.spec.k8sClusterDomain.Domain(), l.spec.tls);
}

}  // namespace ostrel::transformers::discovery
