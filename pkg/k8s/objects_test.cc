/*
 * Tests the object builders by looking into the JSON they return, and the cluster functions
 * against a fake client. The fake stores objects, counts calls by verb and can be given a hook
 * that makes calls fail; the tests use the counts to prove that nothing was read or written, and
 * the hook to tell a missing object from a refused read. A capturing log sink shows when an
 * invalid volume mode is reported.
 */
#include "pkg/k8s/objects.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/k8s/errors.h"
#include "platform/kube/fake.h"

namespace ostrel::k8s {
namespace {

// Keeps each entry as one line, the message followed by " key=value" for each field, so a test can
// compare the exact output. The interface's methods are const, which is why the mutex and the
// lines are mutable.
class CaptureSink : public log::Sink {
 public:
  bool Enabled(int level) const override { return level <= 1; }
  void Info(const log::Entry& e) const override {
    std::lock_guard lock(mu);
    std::string line(e.message);
    for (const auto& f : *e.fields) line += " " + f.key + "=" + f.value.Text();
    lines.push_back(line);
  }
  void Error(const log::Entry& e) const override { Info(e); }
  std::shared_ptr<const log::Sink> WithValues(const log::Fields&) const override { return nullptr; }
  std::shared_ptr<const log::Sink> WithName(std::string_view) const override { return nullptr; }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

TEST(Builders, InitContainerAndProbe) {
  // The builder does not judge the image, so an empty one must give the same container shape.
  for (const char* image : {"", "repo/kafka:7.9.0"}) {
    auto c = DefaultInitContainer(image, "IfNotPresent", json::Value::array(), json::Value::array(), nullptr);
    EXPECT_EQ(c["name"], "config-init-container");
    EXPECT_EQ(c["command"], json::Value::array({"/bin/sh", "-xc"}));
    ASSERT_EQ(c["args"].size(), 1u);
    EXPECT_EQ(c["args"][0],
              "until [ -f /mnt/config/init/template.jsonnet ]; do echo \"file not found\"; sleep 10s; done; /opt/startup.sh");
    EXPECT_EQ(c["resources"]["limits"]["memory"], "1Gi");
    EXPECT_EQ(c["resources"]["requests"]["memory"], "0.5Gi");
  }
  // After the port come delay 30, timeout 5, period 10, failure threshold 3 and success threshold
  // 1. Expecting 3 below catches a swap of the last two.
  auto p = HTTPProbe("/ready", 7777, 30, 5, 10, 3, 1);
  EXPECT_EQ(p["httpGet"]["port"], 7777);
  EXPECT_EQ(p["httpGet"]["scheme"], "HTTP");
  EXPECT_EQ(p["failureThreshold"], 3);
  // Zero timings are left to the server's defaults, as its JSON form leaves
  // them out: a stored probe then equals the one built again.
  EXPECT_EQ(TCPSocketProbe(9092, 30, 0, 0, 0, 0),
            json::Value::parse(R"({"tcpSocket":{"port":9092},"initialDelaySeconds":30})"));
  // Delay, period and failure threshold are 0 and must vanish, which leaves the timeout of 5 and
  // the success threshold of 1.
  EXPECT_EQ(HTTPProbe("/", 80, 0, 5, 0, 0, 1),
            json::Value::parse(R"({"httpGet":{"path":"/","port":80,"scheme":"HTTP"},"timeoutSeconds":5,"successThreshold":1})"));
}

TEST(Builders, HeadlessService) {
  json::Value ports = json::Value::array({{{"name", "external"}, {"port", 9092}}});
  // With no section the address flag falls back to true, and no labels member is made, not even an
  // empty one.
  auto none = HeadlessService("kafka", "ops", nullptr, ports);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["spec"]["clusterIP"], "None");
  EXPECT_EQ((*none)["spec"]["publishNotReadyAddresses"], true);
  EXPECT_FALSE((*none)["metadata"].contains("labels"));
  // The component name fills both app and type, and the namespace becomes clusterId.
  EXPECT_EQ((*none)["spec"]["selector"],
            json::Value::parse(R"({"app":"kafka","clusterId":"ops","ostrel-platform":"true","type":"kafka"})"));

  HeadlessServiceSettings s;
  // Differs from the default, so the result shows that an explicit false is not taken for an unset
  // field.
  s.publishNotReadyAddresses = false;
  s.labels = {{"team", "a"}};
  auto off = HeadlessService("kafka", "ops", &s, ports);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["spec"]["publishNotReadyAddresses"], false);
  EXPECT_EQ((*off)["metadata"]["labels"]["team"], "a");

  // The user's maps go through the labels package's checks.
  s.labels = {{"app", "mine"}};
  auto bad = HeadlessService("kafka", "ops", &s, ports);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindInputValidationError);
  EXPECT_EQ(bad.error().Text(), "forbidden to update internal labels by ostrel operator: app");
  // A label value may not contain a space. This failure has another kind than the reserved key
  // above, and the builder must pass on each as it came.
  s.labels = {{"team", "a b"}};
  bad = HeadlessService("kafka", "ops", &s, ports);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindUnexpected);
  // With the labels cleared, the annotation is the sole cause of the failure that follows.
  s.labels.clear();
  s.annotations = {{"example.com/platform.ostrel.example-x", "v"}};
  bad = HeadlessService("kafka", "ops", &s, ports);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindInputValidationError);
}

TEST(Builders, ServicesAndStatefulSet) {
  // The empty range list must leave its member out; the second call, with one range, must write
  // it.
  auto lb = EnterpriseLoadBalancer("kafka", "ops", "kafka-lb", json::Value::array(), "Local", {}, false);
  EXPECT_EQ(lb["spec"]["type"], "LoadBalancer");
  EXPECT_FALSE(lb["spec"].contains("loadBalancerSourceRanges"));
  auto lb2 = EnterpriseLoadBalancer("kafka", "ops", "kafka-lb", json::Value::array(), "Local", {"10.0.0.0/8"}, true);
  EXPECT_EQ(lb2["spec"]["loadBalancerSourceRanges"], json::Value::array({"10.0.0.0/8"}));
  auto np = NodePortService("kafka-np", "ops", "kafka", json::Value::array(), true);
  // The Service keeps its own name while its selector points at the component, which also guards
  // the argument order.
  EXPECT_EQ(np["metadata"]["name"], "kafka-np");
  EXPECT_EQ(np["spec"]["selector"]["app"], "kafka");

  auto sts = StatefulSet("kafka", "ops", "sa", 3, json::Value::array(), json::Value::array());
  EXPECT_EQ(sts["spec"]["serviceName"], "kafka");
  EXPECT_EQ(sts["spec"]["podManagementPolicy"], "Parallel");
  // The two are separate objects with equal content; a label added to one side alone would fail
  // here.
  EXPECT_EQ(sts["spec"]["selector"]["matchLabels"], sts["spec"]["template"]["metadata"]["labels"]);
  EXPECT_EQ(sts["spec"]["template"]["metadata"]["labels"].size(), 4u);
  EXPECT_EQ(sts["spec"]["template"]["spec"]["serviceAccountName"], "sa");
}

TEST(Builders, PVCVolumeMode) {
  auto sink = std::make_shared<CaptureSink>();
  log::Logger l(log::PlatformLogger{sink, 0});
  EXPECT_EQ(PVCVolumeMode({}, l), std::nullopt);
  EXPECT_EQ(PVCVolumeMode({{"platform.ostrel.example/pvc-volume-mode", "Block"}}, l), "Block");
  EXPECT_EQ(PVCVolumeMode({{"platform.ostrel.example/pvc-volume-mode", "Filesystem"}}, l), "Filesystem");
  // The valid modes and the missing annotation log nothing, so the line found after the next call
  // belongs to the rejected value.
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_EQ(PVCVolumeMode({{"platform.ostrel.example/pvc-volume-mode", "block"}}, l), std::nullopt);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"invalid volume mode. ignoring the override volumeMode=block"}));
}

TEST(UpdateKRaftClusterIDInPVs, AnnotatesBoundVolumesAndSkipsMissingClaims) {
  kube::FakeClient c;
  // Ordinals 0 and 2 get a claim and a volume and ordinal 1 gets neither. With 3 replicas the loop
  // has to pass the gap to reach pv-2.
  for (int i : {0, 2}) {
    c.Put({{"apiVersion", "v1"},
           {"kind", "PersistentVolumeClaim"},
           {"metadata", {{"name", "data0-kafka-" + std::to_string(i)}, {"namespace", "ops"}}},
           {"spec", {{"volumeName", "pv-" + std::to_string(i)}}}});
    c.Put({{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", "pv-" + std::to_string(i)}}}});
  }
  json::Value kafka = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", "Kafka"},
                       {"metadata", {{"name", "kafka"}, {"namespace", "ops"}}},
                       {"status", {{"clusterID", "abc"}, {"replicas", 3}}}};
  ASSERT_TRUE(UpdateKRaftClusterIDInPVs(c, kafka));
  for (const char* pv : {"pv-0", "pv-2"})
    EXPECT_EQ((*c.Stored(kube::PersistentVolumes, "", pv))["metadata"]["annotations"]["platform.ostrel.example/kraft-cluster-id"], "abc");
  // One update for each of the two volumes; the count is kept as the baseline for the second run.
  int updates = c.Calls("update");
  EXPECT_EQ(updates, 2);
  ASSERT_TRUE(UpdateKRaftClusterIDInPVs(c, kafka));
  EXPECT_EQ(c.Calls("update"), updates);  // nothing to write the second time

  // The id is changed as well, so an unwanted pass over the volumes could not hide behind ids that
  // already match.
  json::Value zk = kafka;
  zk["kind"] = "Zookeeper";
  zk["status"]["clusterID"] = "other";
  int gets = c.Calls("get");
  ASSERT_TRUE(UpdateKRaftClusterIDInPVs(c, zk));
  EXPECT_EQ(c.Calls("get"), gets);  // the Zookeeper read nothing

  // Claim reads now fail with 403. Unlike a missing claim, this must end the call and reach the
  // caller as an API error that the predicates recognise.
  c.SetHook([](std::string_view verb, const kube::GroupVersionResource& r, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> {
    if (verb == "get" && r.resource == "persistentvolumeclaims") return kube::ErrorFromResponse(403, "");
    return std::nullopt;
  });
  auto f = UpdateKRaftClusterIDInPVs(c, kafka);
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsForbidden(f.error()));
}

TEST(GetSecret, NotFoundIsASecretIssueAndOtherFailuresPassOn) {
  kube::FakeClient c;
  // The fake client holds no objects, so this read is answered as not found.
  auto nf = GetSecret(c, "ns", "creds");
  ASSERT_FALSE(nf);
  EXPECT_EQ(errors::GetKind(nf.error()), errors::KindK8sSecretIssue);
  EXPECT_EQ(nf.error().Text(), "secretRef creds not found");
  // From here on the hook fails every call with a 500, whatever the verb or resource.
  c.SetHook([](std::string_view, const kube::GroupVersionResource&, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> { return kube::ErrorFromResponse(500, "boom"); });
  auto other = GetSecret(c, "ns", "creds");
  ASSERT_FALSE(other);
  // A server failure must not pass for a missing Secret, and its API error must still be found in
  // the chain.
  EXPECT_NE(errors::GetKind(other.error()), errors::KindK8sSecretIssue);
  EXPECT_NE(AsAPIError(other.error()), nullptr);
}

}  // namespace
}  // namespace ostrel::k8s
