/*
 * Checks the ZooKeeper configuration by rendering it from records built by hand. Record joins a
 * custom resource with the authentication, TLS and id offset a case needs, and NewZooKeeperConfigs
 * takes ownership of the result. The golden cases load the resource from a case directory and
 * compare the shared and pod output together, while the other cases build a small ensemble in
 * memory and check single keys. The last case also evaluates the pod program for one pod name.
 */
#include "pkg/config/zookeeper/zookeeper.h"

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/config/testing/broker_golden.h"
#include "pkg/config/testing/records.h"

namespace ostrel::config::zookeeper {
namespace {

using namespace config::testing;

std::unique_ptr<tf::TransformedZookeeper> Record(const v1beta1::Zookeeper& cr, tf::AuthenticationConfig auth,
                                                 tf::TLSConfig tls, std::int32_t myIdOffset) {
  auto zt = std::make_unique<tf::TransformedZookeeper>();
  // Only the address is stored, so the caller's resource must outlive the builder that renders
  // from this record.
  zt->CR = &cr;
  zt->ServerAuth = std::move(auth);
  zt->ServerTLS = std::move(tls);
  zt->MyIdOffset = myIdOffset;
  zt->JVMHeapSize = "1G";
  return zt;
}

// The server reads its store password itself, not a file reference.
tf::TLSConfig StoreTLS(bool ca) {
  auto t = TLS("zk-tls", ca);
  t.JksPassword = "golden-store-password";
  return t;
}

// From a credentials Secret the operator writes the JAAS file itself, directly
// under /mnt/secrets.
tf::AuthenticationConfig Digest() {
  cred::DigestAuthentication d;
  d.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/digest-jaas.conf"};
  return Auth("digest", d);
}

class ZookeeperGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTestVersions(); }
};

TEST_F(ZookeeperGoldenTest, DigestWithTLS) {
  auto dir = CaseDir("zookeeper", "zk-data");
  auto cr = LoadResource<v1beta1::Zookeeper>(dir);
  ASSERT_TRUE(cr) << cr.error().Text();
  auto c = NewZooKeeperConfigs(Record(*cr, Digest(), StoreTLS(true), 1));
  EXPECT_EQ(CompareGolden(dir, SharedAndPod(*c)), "");
}

TEST_F(ZookeeperGoldenTest, TwelveMutualTLSWithPeers) {
  auto dir = CaseDir("zookeeper", "twelve");
  auto cr = LoadResource<v1beta1::Zookeeper>(dir);
  ASSERT_TRUE(cr) << cr.error().Text();
  auto c = NewZooKeeperConfigs(Record(*cr, MTLS(), StoreTLS(false), 0));
  EXPECT_EQ(CompareGolden(dir, SharedAndPod(*c)), "");
}

v1beta1::Zookeeper Ensemble(std::vector<std::string> jvm) {
  v1beta1::Zookeeper cr;
  cr.metadata.name = "zk";
  cr.metadata.namespace_ = "data";
  cr.spec.replicas = 1;
  // With no JVM lines the overrides stay unset, so such a case covers a resource without
  // overrides, not one with an empty list.
  if (!jvm.empty()) {
    cr.spec.configOverrides = v1beta1::ZookeeperConfigurationOverrides{};
    cr.spec.configOverrides->jvm = std::move(jvm);
  }
  return cr;
}

// ZooKeeper tests the heap overrides narrowly: a removal marker alone keeps
// the operator's heap lines.
TEST(ZooKeeperConfigsTest, HeapOverrides) {
  // Each pair is one override and the heap lines expected from it. A real "-Xmx1g" drops both
  // operator lines, so no "-Xms" line is left, while an unrelated flag or the marker "---Xmx"
  // leaves both.
  for (auto [jvm, heapLines] : std::vector<std::pair<std::string, std::string>>{
           {"-XX:+UseG1GC", "-Xms1G\n-Xmx1G\n"}, {"---Xmx", "-Xms1G\n-Xmx1G\n"}, {"-Xmx1g", "-Xmx1g\n"}}) {
    auto cr = Ensemble({jvm});
    auto shared = NewZooKeeperConfigs(Record(cr, {}, {}, 0))->Shared();
    ASSERT_TRUE(shared) << shared.error().Text();
    std::string got;
    std::istringstream lines(shared->at("jvm.config"));
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("-Xm")) got += l + "\n";
    EXPECT_EQ(got, heapLines) << jvm;
  }
}

TEST(ZooKeeperConfigsTest, ServerAuthentication) {
  auto cr = Ensemble({});
  // Construction succeeds even for this invalid pairing; the missing TLS settings show up as an
  // error from Shared().
  auto mtlsWithoutTLS = NewZooKeeperConfigs(Record(cr, MTLS(), {}, 0))->Shared();
  ASSERT_FALSE(mtlsWithoutTLS);
  EXPECT_EQ(mtlsWithoutTLS.error().Text(), "zookeeper server: missing tls configuration for mtls authentication");
  EXPECT_EQ(errors::GetKind(mtlsWithoutTLS.error()), errors::KindInputValidationError);

  auto plain = NewZooKeeperConfigs(Record(cr, {}, {}, 0))->Shared();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(ZookeeperPropertiesKey),
            "4lw.commands.whitelist=ruok, stat\nautopurge.purgeInterval=1\nclientPort=2181\ndataDir=/mnt/data/data\n"
            "dataLogDir=/mnt/data/txnlog\ndynamicConfigFile=/mnt/config/shared/peers.dynamic\ninitLimit=10\n"
            "syncLimit=5\n");
  EXPECT_EQ(plain->at(PeersDynamicKey), "server.0=zk-0.zk.data.svc.cluster.local:2888:3888");
  EXPECT_FALSE(plain->contains("jolokia.config"));
}

// The pod program gives each pod its server id and host name.
TEST(PodProgramTest, MyIdAndHostName) {
  auto cr = Ensemble({});
  cr.metadata.name = "zk-east";
  auto pod = NewZooKeeperConfigs(Record(cr, {}, {}, 1))->Pod();
  ASSERT_TRUE(pod) << pod.error().Text();
  // The ordinal 2 comes from the end of the pod name. With the record's offset of 1 the server id
  // becomes 3, but the host name and the log field "server:2" keep the plain ordinal.
  auto r = EvalPod(*pod, "zk-east-2");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["myid"], json::Value({{"3", ""}}));
  EXPECT_EQ(r.value["jvm.config"]["-Djava.rmi.server.hostname"], "zk-east-2.zk-east.data.svc.cluster.local");
  EXPECT_EQ(r.value["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:zk-east,clusterId:data,server:2");
}

}  // namespace
}  // namespace ostrel::config::zookeeper
