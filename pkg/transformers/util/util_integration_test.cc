// Two resources of one namespace with default Jolokia and JMX access control,
// applied side by side through the applier: each generated Secret is named
// after its own resource and carries only that resource's controller
// reference, so neither apply fails on the other's Secret and deleting one
// resource collects nothing the other mounts.
#include <gtest/gtest.h>

#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/metrics/metrics.h"
#include "pkg/transformers/testing/fakes.h"
#include "pkg/transformers/util/secret_volume_mapping.h"

namespace ostrel::transformers::util {
namespace {

TEST(MetricsSecretsOnServer, TwoResourcesSideBySide) {
  auto client = controller_pkg::testing::ControlPlaneClient();
  // With no control plane client the test ends here and passes without checking anything.
  if (!client) return;
  const std::string ns = controller_pkg::testing::CreateNamespace(*client, "metrics-secrets");
  controller_pkg::testing::RecordingRecorder recorder;
  auto vc = controller_pkg::NewBaseController("kafka-controller", *client, recorder, log::Logger());

  v1beta1::Metrics section;
  section.jolokia.emplace();
  section.jolokia->accessControl = v1beta1::JolokiaAccessControl{true, "", ""};
  section.jmx.emplace();
  section.jmx->authentication = v1beta1::JMXAuthentication{"/etc/jmx", ""};
  section.jmx->accessControl = v1beta1::JMXAccessControl{true, "", ""};

  // The uids are kept until both resources are applied, so the checks at the end also see what the
  // second apply did to the first one's Secrets.
  std::map<std::string, std::string> uids;
  for (const char* name : {"kafka-a", "kafka-b"}) {
    v1beta1::Kafka k;
    k.metadata.name = name;
    k.metadata.namespace_ = ns;
    k.spec.replicas = 1;
    // The resource has to be stored first, because the API server assigns the uid that the owner
    // references are compared with.
    auto stored = k8s::CreateResource(*client, k);
    ASSERT_TRUE(stored) << stored.error().Text();
    uids[name] = stored->metadata.uid;

    metrics::metrics m(*client, *stored, log::Logger(), std::make_shared<testing::FakeTLS>(name));
    auto cfg = m.ConfigureMetrics(section, {});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Mapping and used paths start empty for each resource, as the two stand for separate pods
    // that may mount the same paths.
    SecretVolumeMap mapping;
    UsedMountPaths used;
    auto secrets = ProcessJMXSecrets(cfg->JMX, ns, StandardSecretMapper(), mapping, used);
    auto jolokia = StandardSecretMapper().ForJolokiaAccessControl("kafka/templates/jolokia-access-control.tmpl", ns,
                                                                  &cfg->Jolokia.AccessControl);
    ASSERT_TRUE(jolokia.secret);
    // The JMX and the Jolokia Secrets go into one list, since the map holds a single entry per
    // resource type.
    secrets.push_back(*jolokia.secret);
    MergeSecretVolumeMap(mapping, jolokia.mapping, used);
    // Checks only that the merged mapping converts to volumes; the result is not applied.
    ASSERT_TRUE(SecretVolumesFromMapping(mapping));

    controller_pkg::ResourcesMap resources;
    resources[controller_pkg::K8sSecretType] = secrets;
    // The stored object is passed as the owner, so the references can carry its uid.
    auto applied = controller_pkg::NewResource(*client, *vc, {})->CreateOrUpdateK8sResources(k8s::ToObject(*stored),
                                                                                               resources);
    ASSERT_FALSE(applied.err) << applied.err.Text();
  }
  for (const auto& [name, uid] : uids) {
    for (const std::string& secret : {"jmx-access-" + name, "jolokia-access-control-" + name}) {
      auto s = client->Get(kube::Secrets, ns, secret);
      ASSERT_TRUE(s) << secret << ": " << s.error().Text();
      const auto& refs = (*s)["metadata"]["ownerReferences"];
      // Exactly one reference is expected: a Secret shared by both resources would show a second
      // one or the uid of the other resource.
      ASSERT_EQ(refs.size(), 1u) << secret;
      EXPECT_EQ(refs[0]["uid"], uid) << secret;
      EXPECT_EQ(refs[0]["controller"], true) << secret;
    }
  }
  // Both applies reported to the same recorder, so a warning from either round fails here with its
  // reason and message.
  for (const auto& e : recorder.Take()) EXPECT_EQ(e.type, "Normal") << e.reason << ": " << e.message;
}

}  // namespace
}  // namespace ostrel::transformers::util
