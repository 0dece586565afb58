#pragma once
// Stand-ins for the Kafka builder's collaborators in tests: the application
// builders' fakes, with the broker-side operations added (listener
// authentication, ZooKeeper clients, the Tollan service, LDAP, OIDC and the
// ZooKeeper and KRaft controller lookups).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/kafka/kafka.h"

namespace ostrel::transformers::vanth_components::kafka::testing {

namespace fake = ::ostrel::transformers::vanth_components::application::testing;
namespace tf = ::ostrel::common::transformed;

// What the broker-side fakes answer besides the application World.
struct KafkaWorld {
  std::optional<tf::DependencyConfig> zookeeper;  // none: "zookeeper cluster not found in namespace %s"
  std::optional<v1beta1::KRaftController> kraft;  // none: not found
  errors::ErrorValue kraftErr;                    // e.g. the not-ready kind 19
};

class KafkaAuthentication final : public authentication::testing::Unused {
 public:
  explicit KafkaAuthentication(fake::World& w) : inner_(w), w_(w) {}
  using R = errors::Result<tf::AuthenticationConfig>;
  R KafkaServer(const std::optional<v1beta1::KafkaZkAuthentication>& s, std::string_view listenerType,
                std::string_view listenerName, bool piggyback, bool brownfield) override;
  R KafkaClient(const std::optional<v1beta1::KafkaClientAuthentication>& s, std::string_view component) override {
    return inner_.KafkaClient(s, component);
  }
  R ZookeeperClient(const std::optional<v1beta1::KafkaClientAuthentication>& s) override;
  R RestServer(const std::optional<v1beta1::RestServerAuthentication>& s) override { return inner_.RestServer(s); }
  R RestClient(const std::optional<v1beta1::RestClientAuthentication>& s) override { return inner_.RestClient(s); }
  R TollanServer(const std::optional<v1beta1::TollanAuthentication>& s) override;
  R TollanClient(const std::optional<v1beta1::TollanClientAuthentication>& s) override { return inner_.TollanClient(s); }
  R Ldap(const std::optional<v1beta1::LdapAuthentication>& s) override;
  R Oidc(const std::optional<v1beta1::OidcAuthentication>& s) override;

  // The formatted PLAIN credentials ("username=%s\npassword=%s\n") of a
  // listener by name, in place of the default ones.
  std::map<std::string, std::string> plainCredentials;

 private:
  fake::FakeAuthentication inner_;
  fake::World& w_;
};

class KafkaDiscovery final : public discovery::testing::Unused {
 public:
  explicit KafkaDiscovery(KafkaWorld& w) : w_(w) {}
  errors::Result<tf::DependencyConfig> ZookeeperDiscovery(const v1beta1::Discovery& section) override;
  discovery::Found<v1beta1::KRaftController> KRaftControllerCluster(std::string_view name, std::string_view ns,
                                                                    bool skipReplicaCheck) override;

 private:
  KafkaWorld& w_;
};

// A KRaft controller named kraft in ns with a cluster id and three voters.
v1beta1::KRaftController ReadyKRaftController(const std::string& ns);

// A Kafka builder over fakes.
struct Harness {
  Harness();
  errors::Result<std::unique_ptr<Transformer>> Build(const v1beta1::Kafka& cr);
  // The rendered map of a resource that must build; keep receives the builder.
  controller_pkg::ResourcesMap Render(const v1beta1::Kafka& cr, std::unique_ptr<Transformer>* keep = nullptr);
  // The builder's refusal ("" when it built and rendered).
  std::string Refusal(const v1beta1::Kafka& cr, errors::Kind* kind = nullptr);

  fake::World w;
  KafkaWorld kw;
  fake::Fakes fakes{w};
  std::shared_ptr<KafkaAuthentication> auth;
  std::shared_ptr<KafkaDiscovery> discovery;
  kube::FakeClient client;
};

// A Kafka named name in ns: the base spec (3 replicas, images, 10Gi) with
// patch merged over it (RFC 7386).
v1beta1::Kafka MakeKafka(const json::Value& patch, json::Value annotations = json::Value::object(),
                         const std::string& ns = "ns", const std::string& name = "kafka");

}  // namespace ostrel::transformers::vanth_components::kafka::testing
