#pragma once
// The discovery collaborator: finds the custom resources a component depends
// on (by name, or as the only one of its kind in a namespace), checks that
// they are usable (ready pods, running phase, a known endpoint) and turns a
// found Kafka, ZooKeeper or Lexicor into the connection settings of the
// dependent component. Every call reads afresh and returns at once; a
// dependency that is not ready yet is an error whose kind makes the
// reconcile run again later.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::discovery {

namespace tf = ::ostrel::common::transformed;

// A found resource, possibly with an error (a resource without ready pods
// comes back with its kind-19 error), or an error alone.
template <class T>
struct Found {
  std::optional<T> resource;
  errors::ErrorValue err;
};

// A found Lexicor and how a client reaches it.
struct LexicorRest : tf::LexicorClusterDependencyConfig {
  v1beta1::Lexicor CR;
};

// The authentication types whose client credentials come as a JAAS
// configuration from a Secret.
inline constexpr std::string_view JaasAuthenticationTypes[] = {"plain", "digest", "kerberos",
                                                               "oauthbearer", "scram", "oauth"};

class Discovery {
 public:
  virtual ~Discovery() = default;

  // A Kafka resource and the error of its lookup: both may be set.
  using KafkaLookup = Found<v1beta1::Kafka>;

  virtual Found<v1beta1::Connect> ConnectCluster(std::string_view name, std::string_view ns) = 0;
  virtual Found<v1beta1::KRaftController> KRaftControllerCluster(std::string_view name, std::string_view ns,
                                                                 bool skipReplicaCheck) = 0;
  virtual Found<v1beta1::Kafka> KafkaCluster(std::string_view name, std::string_view ns) = 0;
  // The bootstrap endpoint, the Kafka client authentication section and
  // whether TLS is on.
  virtual errors::Result<tf::DependencyConfig> KafkaDependencyDiscovery(const v1beta1::Discovery& section) = 0;
  virtual Found<v1beta1::KafkaRestClass> KafkaRestClass(std::string_view name, std::string_view ns) = 0;
  // Errors come without the resource.
  virtual Found<v1beta1::Lexicor> LexicorCluster(std::string_view name, std::string_view ns) = 0;
  virtual errors::Result<LexicorRest> LexicorClusterRest(std::string_view name, std::string_view ns) = 0;
  virtual Found<v1beta1::Zookeeper> ZookeeperCluster(std::string_view name, std::string_view ns) = 0;
  virtual errors::Result<tf::DependencyConfig> ZookeeperDiscovery(const v1beta1::Discovery& section) = 0;
};

// The standard implementation. Reads go through `client`; `reader` (direct
// API reads) goes only to the TLS collaborator made for a Lexicor. The
// factories make a Lexicor's authentication and TLS collaborators.
class serviceDiscoveryConfig final : public Discovery {
 public:
  serviceDiscoveryConfig(const kube::Reader& reader, const kube::Writer& client, log::Logger log,
                         authentication::Factory newAuthentication, tls::Factory newTLS)
      : reader_(reader),
        client_(client),
        log_(std::move(log)),
        newAuthentication_(std::move(newAuthentication)),
        newTLS_(std::move(newTLS)) {}

  Found<v1beta1::Connect> ConnectCluster(std::string_view name, std::string_view ns) override;
  Found<v1beta1::KRaftController> KRaftControllerCluster(std::string_view name, std::string_view ns,
                                                         bool skipReplicaCheck) override;
  Found<v1beta1::Kafka> KafkaCluster(std::string_view name, std::string_view ns) override;
  errors::Result<tf::DependencyConfig> KafkaDependencyDiscovery(const v1beta1::Discovery& section) override;
  Found<v1beta1::KafkaRestClass> KafkaRestClass(std::string_view name, std::string_view ns) override;
  Found<v1beta1::Lexicor> LexicorCluster(std::string_view name, std::string_view ns) override;
  errors::Result<LexicorRest> LexicorClusterRest(std::string_view name, std::string_view ns) override;
  Found<v1beta1::Zookeeper> ZookeeperCluster(std::string_view name, std::string_view ns) override;
  errors::Result<tf::DependencyConfig> ZookeeperDiscovery(const v1beta1::Discovery& section) override;

 private:
  errors::Result<LexicorRest> lexicorClusterRest(const v1beta1::Lexicor& lexicor);
  errors::Result<tf::AuthenticationConfig> lexicorAuthentication(const v1beta1::Lexicor& lexicor);
  errors::Result<tf::TLSConfig> lexicorTLS(const v1beta1::Lexicor& lexicor);

  const kube::Reader& reader_;
  const kube::Writer& client_;
  log::Logger log_;
  authentication::Factory newAuthentication_;
  tls::Factory newTLS_;
};

// "zookeeper cluster not found in namespace %s" (kind 15).
errors::ErrorValue ZookeeperNotFoundError(std::string_view ns);

// With the standard authentication and TLS collaborators; `reader` and
// `client` must outlive it.
std::unique_ptr<Discovery> New(const kube::Reader& reader, const kube::Writer& client, log::Logger log);

}  // namespace ostrel::transformers::discovery
