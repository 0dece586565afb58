/*
 * Supplies canned authentication and discovery results to the Kafka builder and drives it for
 * tests. The answers depend on the section passed in and on what the test has set up, without
 * reading secrets or a cluster. Harness::Build records the resource's name and namespace, puts
 * both fakes into the options and creates the builder. Render and Refusal go through Build and
 * then call Transform, the first expecting success and the second returning the error text.
 * MakeKafka produces the resource they take.
 */
#include "pkg/transformers/vanth-components/kafka/testing/fakes.h"


namespace ostrel::transformers::vanth_components::kafka::testing {
namespace {

namespace cred = ::ostrel::transformers::authentication::credentials;

std::string SecretsPath(const std::string& secret) { return "/mnt/secrets/" + secret; }

// For example, ("creds", "plain.txt") gives the file path "/mnt/secrets/creds/plain.txt" and the
// directory "/mnt/secrets/creds".
cred::JaaSConfig Jaas(const std::string& secret, const std::string& key) {
  return cred::JaaSConfig{true, SecretsPath(secret) + "/" + key, key, secret, SecretsPath(secret)};
}

}  // namespace

// A missing section means no authentication, not an error. The unnamed parameters have no
// influence on the result.
KafkaAuthentication::R KafkaAuthentication::KafkaServer(const std::optional<v1beta1::KafkaZkAuthentication>& s,
                                                        std::string_view, std::string_view listenerName, bool, bool) {
  if (!s) return tf::AuthenticationConfig{};
  const std::string name(listenerName);
  // Both types share one credentials struct, so the type string in the result is what tells them
  // apart later. Pass-through takes precedence when both JAAS references are set.
  if (s->type == "plain" || s->type == "ldap") {
    cred::PlainAuthentication p;
    if (s->jaasConfigPassThrough)
      p.JaaSPassThrough = cred::JaaSPassThrough{false, "", Jaas(s->jaasConfigPassThrough->secretRef, "plain-jaas.conf")};
    else if (s->jaasConfig)
      p.JaaSConfig = Jaas(s->jaasConfig->secretRef, s->type == "plain" ? "plain.txt" : "plain-users.json");
    p.InterBrokerUser = "kafka-" + name;
    // A test can register its own text per listener name. The default password contains a double
    // quote, pass"internal for the internal listener, so rendering it exercises the JAAS and
    // properties escaping.
    auto own = plainCredentials.find(name);
    p.FormattedUserPasswordString = own != plainCredentials.end()
                                        ? own->second
                                        : "username=kafka-" + name + "\npassword=pass\"" + name + "\n";
    // A users file: the API-key document the brokers' file-based login reads,
    // with the internal user's password.
    if (s->type == "plain" && s->jaasConfig && !s->jaasConfigPassThrough) {
      const std::string& text = p.FormattedUserPasswordString;
      // Finds the start of the password value. For the default "internal" text the match is at 23
      // and the key is 10 characters long, so the value runs from 33 to the newline at 46: 13
      // characters. Registered texts have to keep the two-line form for this to work.
      const std::size_t at = text.find("\npassword=") + std::string_view("\npassword=").size();
      p.ServerApiKeys = fake::ApiKeys(w_.ns, p.InterBrokerUser, text.substr(at, text.find('\n', at) - at));
    }
    // Includes the "sasl.jaas.config=" key because transformKafkaProperties adds this string as a
    // complete line.
    if (s->type == "ldap")
      p.FormattedJaasConfig = "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required "
                              "username=\"kafka-" + name + "\" password=\"pass\";";
    return tf::AuthenticationConfig{true, p, s->type};
  }
  if (s->type == "mtls") {
    cred::MutualTLS m;
    // Joins the rules with commas in their given order; no rules leave an empty string.
    for (std::size_t i = 0; i < s->principalMappingRules.size(); ++i)
      m.PrincipalMappingRules += (i > 0 ? "," : "") + s->principalMappingRules[i];
    return tf::AuthenticationConfig{true, m, "mtls"};
  }
  if (s->type == "oauth") return tf::AuthenticationConfig{true, cred::OAuthKafkaAuthentication{}, "oauth"};
  return errors::Fail("authentication type [" + s->type + "] not supported for kafka listener");
}

KafkaAuthentication::R KafkaAuthentication::ZookeeperClient(const std::optional<v1beta1::KafkaClientAuthentication>& s) {
  if (!s) return tf::AuthenticationConfig{};
  if (s->type == "digest") {
    cred::DigestAuthentication d;
    if (s->jaasConfigPassThrough)
      d.JaaSPassThrough = cred::JaaSPassThrough{false, "", Jaas(s->jaasConfigPassThrough->secretRef, "digest-jaas.conf")};
    else if (s->jaasConfig)
      d.JaaSConfig = fake::DigestJaaSConfig(s->jaasConfig->secretRef);
    // Set in both JAAS cases and also when neither reference is given, so digest always yields a
    // client login.
    d.ClientJaaSString = fake::DigestClientJaaS("kafka", "zk-secret");
    return tf::AuthenticationConfig{true, d, "digest"};
  }
  if (s->type == "mtls") return tf::AuthenticationConfig{true, cred::MutualTLS{}, "mtls"};
  return errors::Fail("authentication type [" + s->type + "] not supported for zookeeper");
}

// The type is passed on unchecked, with bearer credentials whatever it says.
KafkaAuthentication::R KafkaAuthentication::TollanServer(const std::optional<v1beta1::TollanAuthentication>& s) {
  if (!s) return tf::AuthenticationConfig{};
  return tf::AuthenticationConfig{true, cred::BearerAuthentication{}, s->type};
}

KafkaAuthentication::R KafkaAuthentication::Ldap(const std::optional<v1beta1::LdapAuthentication>& s) {
  if (!s) return tf::AuthenticationConfig{};
  cred::LdapAuthentication l;
  l.Type = s->type;
  // Without a simple section the secret name and paths stay empty, and only the type is set.
  if (s->simple) {
    l.SecretRefName = s->simple->secretRef;
    l.MountPath = SecretsPath(s->simple->secretRef);
    l.FileAbsolutePath = l.MountPath + "/ldap.txt";
  }
  return tf::AuthenticationConfig{true, l, s->type};
}

KafkaAuthentication::R KafkaAuthentication::Oidc(const std::optional<v1beta1::OidcAuthentication>& s) {
  if (!s) return tf::AuthenticationConfig{};
  return tf::AuthenticationConfig{true, cred::OidcAuthentication{SecretsPath(s->secretRef) + "/oidc.txt"}, "oidc"};
}

errors::Result<tf::DependencyConfig> KafkaDiscovery::ZookeeperDiscovery(const v1beta1::Discovery& section) {
  // Leaving zookeeper unset is how a test provokes the discovery error.
  if (!w_.zookeeper)
    return std::unexpected(
        errors::E(errors::KindDiscoveryIssue, "zookeeper cluster not found in namespace " + section.namespace_));
  return *w_.zookeeper;
}

discovery::Found<v1beta1::KRaftController> KafkaDiscovery::KRaftControllerCluster(std::string_view, std::string_view ns,
                                                                                   bool) {
  discovery::Found<v1beta1::KRaftController> out;
  // A prepared error wins over a prepared cluster, so a test can simulate a failing lookup without
  // clearing kraft. The namespace only appears in the not-found message, and the requested name is
  // ignored.
  if (w_.kraftErr) {
    out.err = w_.kraftErr;
    return out;
  }
  if (!w_.kraft) {
    out.err = errors::E(errors::KindDiscoveryIssue, "kRaft controller cluster not found in namespace " + std::string(ns));
    return out;
  }
  out.resource = w_.kraft;
  return out;
}

v1beta1::KRaftController ReadyKRaftController(const std::string& ns) {
  v1beta1::KRaftController k;
  k.metadata.name = "kraft";
  k.metadata.namespace_ = ns;
  k.status.readyReplicas = 3;
  k.status.clusterID = "a2Fma2EtY2x1c3Rlci0x";
  // Three voters match the three ready replicas: ids 9990 to 9992, at "kraft-0" to "kraft-2", with
  // the same port number as ControllerPort.
  for (int i = 0; i < 3; ++i) {
    v1beta1::ControllerQuorumVoter v;
    v.nodeId = 9990 + i;
    v.brokerEndpoint = "kraft-" + std::to_string(i) + ".kraft." + ns + ".svc.cluster.local:9074";
    k.status.controllerQuorumVoters.push_back(v);
  }
  return k;
}

Harness::Harness()
    : auth(std::make_shared<KafkaAuthentication>(w)), discovery(std::make_shared<KafkaDiscovery>(kw)) {
  // A default owner for use before Build, which replaces it with the resource's name.
  w.owner = "kafka";
}

errors::Result<std::unique_ptr<Transformer>> Harness::Build(const v1beta1::Kafka& cr) {
  // Owner and namespace are set before the builder exists, since the fakes may be asked during
  // construction; KafkaServer uses the namespace for its API-key document.
  w.owner = cr.metadata.name;
  w.ns = cr.metadata.namespace_;
  transformers::Options o = fakes.Options();
  o.AuthInterface = auth;
  o.DiscoveryInterface = discovery;
  return NewKafkaTransformer(cr, client, client, {}, std::move(o), fake::NoCollaborators());
}

controller_pkg::ResourcesMap Harness::Render(const v1beta1::Kafka& cr, std::unique_ptr<Transformer>* keep) {
  auto b = Build(cr);
  EXPECT_TRUE(b) << b.error().Text();
  // EXPECT_TRUE records a failure but lets the test go on, so this return is needed to avoid
  // dereferencing a missing builder.
  if (!b) return {};
  auto m = (*b)->Transform();
  EXPECT_TRUE(m) << m.error().Text();
  // Hands over the builder even if Transform failed, so a test can go on to call Status on it.
  if (keep != nullptr) *keep = std::move(*b);
  return m ? std::move(*m) : controller_pkg::ResourcesMap{};
}

// An empty string means that both construction and Transform succeeded; kind is then left
// untouched.
std::string Harness::Refusal(const v1beta1::Kafka& cr, errors::Kind* kind) {
  auto b = Build(cr);
  errors::ErrorValue err;
  if (!b) {
    err = b.error();
  } else if (auto m = (*b)->Transform(); !m) {
    err = m.error();
  } else {
    return "";
  }
  if (kind != nullptr) *kind = errors::GetKind(err);
  return err.Text();
}

v1beta1::Kafka MakeKafka(const json::Value& patch, json::Value annotations, const std::string& ns,
                         const std::string& name) {
  // A minimal spec that the patch is applied to. Its image tag makes Status report the current
  // cluster version "7.9".
  json::Value base = {{"replicas", 3},
                      {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
                      {"dataVolumeCapacity", "10Gi"}};
  json::Value obj = fake::MakeObject("Kafka", base, patch, std::move(annotations));
  // Set after the patch, so the name and namespace arguments decide in the end.
  obj["metadata"]["name"] = name;
  obj["metadata"]["namespace"] = ns;
  auto cr = k8s::FromObject<v1beta1::Kafka>(obj);
  EXPECT_TRUE(cr) << cr.error().Text();
  // A failed conversion is reported above and yields an empty resource, so the test continues
  // without reading a missing value.
  return cr ? *cr : v1beta1::Kafka{};
}

}  // namespace ostrel::transformers::vanth_components::kafka::testing
