#pragma once
// Stand-ins for the collaborators of the application workload builders in
// unit tests: they answer as the standard ones would for Secrets that exist
// (records with the mount paths the operator uses), record what they were
// asked, and fail where a test sets a failure.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/controller_pkg/resource.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/authorization/authorization.h"
#include "pkg/transformers/discovery/testing/unused.h"
#include "pkg/transformers/metrics/metrics.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/password-encoder/password_encoder.h"
#include "pkg/transformers/telemetry/telemetry.h"
#include "pkg/transformers/tls/testing/unused.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::vanth_components::application::testing {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// What the fakes answer; tests change it before the builder is made.
struct World {
  std::string owner;      // the resource's name
  std::string ns = "ns";  // the resource's namespace: generated Secrets are made in it
  // The Kafka cluster discovery finds.
  tf::DependencyConfig kafka;
  errors::ErrorValue discoveryErr;
  std::vector<v1beta1::Discovery> discoveries;  // every discovery asked for
  tf::MetricsConfig metrics;
  tf::OstrelTelemetryConfig telemetry;
  // Collaborator failures by operation name ("ServerSide", "RestServer", ...).
  std::map<std::string, errors::ErrorValue> failures;
  // The user names Day2RestClientAuthentication reads from the Tollan credential.
  std::string bearerUser = "tollan-user";
  std::string oauthClientId = "tollan-client";
  std::optional<tf::PasswordEncoderConfig> passwordEncoder;
  // The data of TLS Secrets, by name: the TLS records of those Secrets carry it.
  std::map<std::string, std::map<std::string, tf::Bytes>> secretData;
  // The ZooKeeper ensemble and the Kafka resource discovery finds (broker-side builders).
  std::optional<tf::DependencyConfig> zookeeper;
  std::optional<v1beta1::Kafka> kafkaCluster;
};

// The API-key document of a PLAIN listener whose only user is user.
std::string ApiKeys(const std::string& ns, const std::string& user, const std::string& password);
// The digest records of the standard loader, shared with the broker-side
// fakes. From a credentials Secret the operator writes the JAAS file itself:
// "digest-jaas.conf" directly under /mnt/secrets.
cred::JaaSConfig DigestJaaSConfig(const std::string& secret);
// The JAAS texts of a ZooKeeper server (its users and the quorum) and client.
std::string DigestServerJaaS(const std::string& user, const std::string& password);
std::string DigestClientJaaS(const std::string& user, const std::string& password);

// TLS material of a Secret, mounted at /mnt/sslcerts/<secret>.
tf::TLSConfig SecretTLS(const std::string& secret, bool ca = true);

class FakeTLS final : public tls::testing::Unused {
 public:
  explicit FakeTLS(World& w) : w_(w) {}
  errors::Result<tf::TLSConfig> ServerSide(std::string_view clusterDomain,
                                           const std::optional<v1beta1::TLS>& section) override;
  errors::Result<tf::TLSConfig> ClientSide(const std::optional<v1beta1::ClientTLSConfig>& section,
                                           const tf::TLSConfig& global) override;
  std::string domain;  // the last server-side cluster domain

 private:
  World& w_;
};

class FakeAuthentication final : public authentication::testing::Unused {
 public:
  explicit FakeAuthentication(World& w) : w_(w) {}
  using R = errors::Result<tf::AuthenticationConfig>;
  R KafkaClient(const std::optional<v1beta1::KafkaClientAuthentication>& s, std::string_view component) override;
  R RestServer(const std::optional<v1beta1::RestServerAuthentication>& s) override;
  R RestClient(const std::optional<v1beta1::RestClientAuthentication>& s) override;
  R VGILRestServer(const std::optional<v1beta1::VigiloRestServerAuthentication>& s) override;
  R TollanClient(const std::optional<v1beta1::TollanClientAuthentication>& s) override;
  R Day2RestClientAuthentication(const std::optional<v1beta1::Day2RestClientAuthentication>& s) override;
  // Broker-side: "plain", "mtls" listeners; "digest" ZooKeeper; "simple" LDAP.
  R KafkaServer(const std::optional<v1beta1::KafkaZkAuthentication>& s, std::string_view listenerType,
                std::string_view listenerName, bool replicationPiggybacksInternal, bool isBrownfield) override;
  R ZookeeperServer(const std::optional<v1beta1::KafkaZkAuthentication>& s) override;
  R ZookeeperClient(const std::optional<v1beta1::KafkaClientAuthentication>& s) override;
  R Ldap(const std::optional<v1beta1::LdapAuthentication>& s) override;
  std::vector<std::string> components;  // of KafkaClient

 private:
  R Rest(const std::string& op, const std::string& type, const std::optional<v1beta1::BasicAuthentication>& basic,
         const std::optional<v1beta1::OAuthAuthentication>& oauth);
  World& w_;
};

class FakeAuthorization final : public authorization::Authorization {
 public:
  explicit FakeAuthorization(World& w) : w_(w) {}
  errors::Result<cred::TollanKeyPair> TollanKeyPair(bool server,
                                                    const std::optional<v1beta1::TollanTokenKeyPair>& token) override;

 private:
  World& w_;
};

class FakeDiscovery final : public discovery::testing::Unused {
 public:
  explicit FakeDiscovery(World& w) : w_(w) {}
  errors::Result<tf::DependencyConfig> KafkaDependencyDiscovery(const v1beta1::Discovery& section) override;
  errors::Result<tf::DependencyConfig> ZookeeperDiscovery(const v1beta1::Discovery& section) override;
  discovery::Discovery::KafkaLookup KafkaCluster(std::string_view name, std::string_view ns) override;

 private:
  World& w_;
};

class FakeMetrics final : public metrics::Metrics {
 public:
  explicit FakeMetrics(World& w) : w_(w) {}
  errors::Result<tf::MetricsConfig> ConfigureMetrics(const std::optional<v1beta1::Metrics>& section,
                                                     const tf::TLSConfig& serverTLS) override;
  tf::TLSConfig serverTLS;  // the last default TLS given

 private:
  World& w_;
};

class FakeTelemetry final : public telemetry::OstrelTelemetry {
 public:
  explicit FakeTelemetry(World& w) : w_(w) {}
  errors::Result<tf::OstrelTelemetryConfig> LoadTelemetry(const std::optional<v1beta1::OstrelTelemetry>& section,
                                                          const std::map<std::string, std::string>& annotations) override;

 private:
  World& w_;
};

class FakePasswordEncoder final : public password_encoder::PasswordEncoder {
 public:
  explicit FakePasswordEncoder(World& w) : w_(w) {}
  errors::Result<std::optional<tf::PasswordEncoderConfig>> ConfigurePasswordEncoder(
      const std::optional<v1beta1::PasswordEncoder>& section) override;

 private:
  World& w_;
};

// Every slot filled with a fake over w (which must outlive them).
struct Fakes {
  explicit Fakes(World& w);
  transformers::Options Options() const;
  std::shared_ptr<FakeTLS> tls;
  std::shared_ptr<FakeAuthentication> auth;
  std::shared_ptr<FakeAuthorization> authorizer;
  std::shared_ptr<FakeDiscovery> discovery;
  std::shared_ptr<FakeMetrics> metrics;
  std::shared_ptr<FakeTelemetry> telemetry;
  std::shared_ptr<FakePasswordEncoder> passwordEncoder;
};
// Makers that are never called (every slot is filled).
transformers::Collaborators NoCollaborators();

// A resource "<kind>" named c1 in ns (generation 3): the base spec with the
// patch merged over it (RFC 7386: null removes a member).
json::Value MakeObject(std::string_view kind, json::Value spec, const json::Value& patch, json::Value annotations);
template <class CR>
CR MakeResource(std::string_view kind, json::Value spec, const json::Value& patch,
                json::Value annotations = json::Value::object()) {
  auto cr = k8s::FromObject<CR>(MakeObject(kind, std::move(spec), patch, std::move(annotations)));
  EXPECT_TRUE(cr) << cr.error().Text();
  return cr ? *cr : CR{};
}
// A builder made over fakes: T the kind's transformer, New its constructor
// taking collaborator makers.
template <class T, class CR>
struct Harness {
  using New = errors::Result<std::unique_ptr<T>> (*)(const CR&, const kube::Writer&, const kube::Reader&, log::Logger,
                                                     transformers::Options, const transformers::Collaborators&);
  explicit Harness(New make, std::string owner = "c1") : make(make) {
    w.owner = std::move(owner);
    w.kafka = {"kafka.ns.svc.cluster.local:9071", std::nullopt, false};
  }
  errors::Result<std::unique_ptr<T>> Build(const CR& cr) {
    w.ns = cr.metadata.namespace_;
    return make(cr, client, client, {}, fakes.Options(), NoCollaborators());
  }
  // The rendered map of a resource that must build; keep receives the builder.
  controller_pkg::ResourcesMap Render(const CR& cr, std::unique_ptr<T>* keep = nullptr) {
    auto b = Build(cr);
    EXPECT_TRUE(b) << b.error().Text();
    if (!b) return {};
    auto m = (*b)->Transform();
    EXPECT_TRUE(m) << m.error().Text();
    if (keep != nullptr) *keep = std::move(*b);
    return m ? std::move(*m) : controller_pkg::ResourcesMap{};
  }
  json::Value StatefulSet(const CR& cr) {
    auto m = Render(cr);
    auto& list = m[controller_pkg::K8sStatefulSetType];
    return list.empty() ? json::Value() : list[0];
  }
  // The builder's refusal (or "" when it built).
  std::string Refusal(const CR& cr, errors::Kind* kind = nullptr) {
    auto b = Build(cr);
    if (b) return "";
    if (kind != nullptr) *kind = errors::GetKind(b.error());
    return b.error().Text();
  }

  New make;
  World w;
  Fakes fakes{w};
  kube::FakeClient client;
};

// The "name" member of each element.
std::vector<std::string> Names(const json::Value& list);
// Whether the list holds an element of that name.
bool HasName(const json::Value& list, std::string_view name);

// Metrics with the default Jolokia policy and JMX access file of a resource.
tf::MetricsConfig SecuredMetrics(const std::string& name);

}  // namespace ostrel::transformers::vanth_components::application::testing
