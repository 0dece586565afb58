/*
 * Turns references to a KafkaRestClass or a Kafka cluster into what a REST call needs.
 * GetKafkaRestClassInfo finds the class first, then reads credentials and HTTP settings on its
 * behalf, and looks up the Kafka resource last and only when the class gives no explicit endpoint;
 * the first failure ends it and no partial result is returned. KafkaRestEndpoint needs no class
 * and reports differently: its result can carry a resource, or even an endpoint, together with an
 * error, so err has to be checked even when an endpoint is present.
 */
#include "pkg/transformers/day2/kafkarest/kafkarest.h"

namespace ostrel::transformers::day2::kafkarest {

namespace {

// The Kafka resource a cluster reference names, in its namespace or the
// default one.
discovery::Discovery::KafkaLookup discoveryKafkaCluster(const Collaborators& c, const v1beta1::Day1ClusterRef* ref,
                                                        std::string_view defaultNamespace) {
  // A null reference gives an empty name, which is passed on for the lookup to interpret.
  std::string name = ref ? ref->name : "";
  std::string ns = ref && !ref->namespace_.empty() ? ref->namespace_ : std::string(defaultNamespace);
  return c.Discovery()->KafkaCluster(name, ns);
}

}  // namespace

errors::Result<v1beta1::KafkaRestClass> DiscoveryKafkaRestClass(const Collaborators& c, const log::Logger&,
                                                                const v1beta1::KafkaRestClassRef* ref,
                                                                std::string_view ns) {
  std::string name = "default";
  std::string namespace_(ns);
  if (ref != nullptr) {
    // Name and namespace fall back separately: {"named", ""} asked for from "apps" gives
    // apps/named.
    if (!ref->name.empty()) name = ref->name;
    if (!ref->namespace_.empty()) namespace_ = ref->namespace_;
  }
  auto found = c.Discovery()->KafkaRestClass(name, namespace_);
  // Without an error the lookup must return a resource, since the next line takes it out of the
  // optional.
  if (found.err) return std::unexpected(found.err);
  return std::move(*found.resource);
}

errors::Result<KafkaRestClassInfo> GetKafkaRestClassInfo(const Collaborators& c, const log::Logger& log,
                                                         const v1beta1::KafkaRestClassRef* ref, std::string_view ns,
                                                         std::int32_t httpTimeout) {
  auto cls = DiscoveryKafkaRestClass(c, log, ref, ns);
  if (!cls) return std::unexpected(cls.error());
  KafkaRestClassInfo info;
  info.KafkaRestClass = cls->metadata.namespace_ + "/" + cls->metadata.name;
  info.Endpoint = cls->status.endpoint;
  info.KafkaClusterId = cls->status.kafkaClusterID;
  // This pointer, like cluster below, points into cls, so cls must stay in place until their last
  // use.
  const v1beta1::Day2HttpRestRef* rest = cls->spec.kafkaRest ? &*cls->spec.kafkaRest : nullptr;
  // Credential Secrets are read on behalf of the class.
  secrets::Resource owner(*cls);
  auto auth = kafka_rest::KafkaRestAuthentication(c.Readers, owner, rest, log);
  if (!auth) return std::unexpected(auth.error());
  info.Auth = std::move(*auth);
  // Takes info.Endpoint, so the endpoint has to be set before this call.
  auto http = kafka_rest::KafkaRestHttpClientConfig(c.Readers, owner, rest, info.Endpoint, httpTimeout, log);
  if (!http) return std::unexpected(http.error());
  info.HttpClientConfig = std::move(*http);
  if (rest == nullptr || rest->endpoint.empty()) {
    const v1beta1::Day1ClusterRef* cluster = cls->spec.kafkaClusterRef ? &*cls->spec.kafkaClusterRef : nullptr;
    auto found = discoveryKafkaCluster(c, cluster, cls->metadata.namespace_);
    if (found.err) return std::unexpected(found.err);
    info.KafkaCluster = std::move(found.resource);
  }
  return info;
}

RestEndpoint KafkaRestEndpoint(const Collaborators& c, const v1beta1::Day2HttpRestRef* rest,
                               const v1beta1::Day1ClusterRef* cluster, std::string_view ns, const log::Logger&) {
  if (rest != nullptr && !rest->endpoint.empty()) return {rest->endpoint, std::nullopt, {}};
  auto found = discoveryKafkaCluster(c, cluster, ns);
  // A failed lookup can still return the Kafka it found, which is passed on with the error.
  if (found.err || !found.resource) {
    return {"", std::move(found.resource), found.err ? found.err : errors::New("kafka cluster lookup returned nothing")};
  }
  const v1beta1::Kafka& kafka = *found.resource;
  const std::string& name = kafka.metadata.name;
  // Copies the Kafka into the result, since kafka is a reference into the local found.
  auto fail = [&](errors::Kind kind, std::string text) -> RestEndpoint {
    return {"", kafka, errors::E(kind, text)};
  };
  if (kafka.status.phase != "RUNNING")
    return fail(errors::KindClusterProvisioning, "kafka cluster [" + name + "] in not in running state");
  auto it = kafka.status.services.find("kafka-rest");
  if (it == kafka.status.services.end())
    return fail(errors::KindDiscoveryIssue,
                "kafka tollan/restApi service not available in kafka cluster [" + name + "] status API");
  const std::string& endpoint = it->second.internalEndpoint;
  if (endpoint.empty())
    return fail(errors::KindDiscoveryIssue, "restApi endpoint in kafka cluster [" + name + "] status API not found");
  // The endpoint is already known here, so it goes back with the error, unlike in the failures
  // above.
  if (kafka.status.authorizationType == "rbac" && (rest == nullptr || !rest->authentication))
    return {endpoint, kafka,
            errors::E(errors::KindInputValidationError,
                      "authentication is enabled for kafka rest api for a cluster [" + name + "]")};
  return {endpoint, kafka, {}};
}

}  // namespace ostrel::transformers::day2::kafkarest
