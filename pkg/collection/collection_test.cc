#include "pkg/collection/collection.h"

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/status/status.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::collection {
namespace {

using controller_pkg::Objects;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kinds_ = kube::KindRegistry::WithBuiltins();
    v1beta1::RegisterKinds(kinds_);
    fake_ = std::make_unique<kube::FakeClient>(&kinds_);
    vc_ = controller_pkg::NewBaseController("t", *fake_, rec_, log::Logger());
    cr_ = controller_pkg::testing::TestResource("ns", "kafka");
  }

  // A member whose delete function counts its runs and fails when asked.
  std::unique_ptr<GarbageCollection> Member(std::unique_ptr<GarbageCollection> m, int* runs, const char* failure) {
    m->SetDeleteFuncs({{controller_pkg::K8sServiceType,
                        [runs, failure](auto&, auto&, auto&, const Objects&) -> errors::Status {
                          ++*runs;
                          if (failure) return errors::Fail(failure);
                          return {};
                        }}});
    return m;
  }

  std::unique_ptr<GarbageCollectionsRunner> Runner(std::vector<std::unique_ptr<GarbageCollection>> members,
                                                   Check cleanup = {}) {
    return std::make_unique<GarbageCollectionsRunner>(std::move(members), *fake_, *vc_, cr_, log::Logger(), cleanup);
  }

  kube::KindRegistry kinds_;
  std::unique_ptr<kube::FakeClient> fake_;
  controller_pkg::testing::RecordingRecorder rec_;
  std::unique_ptr<controller_pkg::VanthClient> vc_;
  json::Value cr_;
};

Check Yes() { return [] { return errors::Result<bool>(true); }; }
Check No() { return [] { return errors::Result<bool>(false); }; }

TEST_F(RunnerTest, DisableAnnotation) {
  for (const char* value : {"TRUE", "maybe"}) {
    cr_["metadata"]["annotations"] = {{"platform.ostrel.example/disable-garbage-collection", value}};
    int runs = 0;
    std::vector<std::unique_ptr<GarbageCollection>> m;
    m.push_back(Member(NewSecretGarbageCollection(*fake_, *vc_, cr_, log::Logger(), Yes(), {}), &runs, nullptr));
    auto r = Runner(std::move(m));
    ASSERT_TRUE(r->Prepare({}));
    ASSERT_TRUE(r->Collect({}));
    auto conds = r->GetConditions();
    if (std::string(value) == "TRUE") {
      ASSERT_EQ(conds.size(), 1u);
      EXPECT_EQ(conds[0].type, DisableGarbageCollectionCondition);
      EXPECT_EQ(conds[0].status, "True");
      EXPECT_EQ(conds[0].message, "Disable garbage collection annotation is applied.");
      EXPECT_EQ(runs, 0);
    } else {
      ASSERT_EQ(conds.size(), 2u);
      EXPECT_EQ(conds[0].status, "False");
      EXPECT_EQ(conds[1].status, "False");
      EXPECT_EQ(conds[1].message, "Runner, Cluster is not being garbage collected");
      EXPECT_EQ(runs, 1);
    }
  }
}

TEST_F(RunnerTest, NothingDue) {
  int runs = 0;
  std::vector<std::unique_ptr<GarbageCollection>> m;
  m.push_back(Member(NewExternalAccessGarbageCollection(*fake_, *vc_, cr_, log::Logger(), No(), {}), &runs, nullptr));
  auto r = Runner(std::move(m));
  ASSERT_TRUE(r->Prepare({}));
  ASSERT_TRUE(r->Collect({}));
  EXPECT_EQ(runs, 0);
  auto conds = r->GetConditions();
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(conds[0].status, "False");
  EXPECT_EQ(conds[0].message, "Cluster is not being garbage collected");
  EXPECT_EQ(conds[0].reason, "Garbage Collection not triggered");
}

TEST_F(RunnerTest, ResumesFromTheStoredReason) {
  int runs = 0;
  std::vector<std::unique_ptr<GarbageCollection>> m;
  m.push_back(Member(NewSecretGarbageCollection(*fake_, *vc_, cr_, log::Logger(), No(), {}), &runs, nullptr));
  auto r = Runner(std::move(m));
  v1beta1::CommonStatus st;
  st.conditions.push_back(status::NewCondition(GarbageCollectingCondition, "True", "x", "Secret,Bogus"));
  auto yes = r->IsEligible(st);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  EXPECT_EQ(r->GetConditions()[0].reason, "Bogus,Secret");
  ASSERT_TRUE(r->Prepare(st));
  ASSERT_TRUE(r->Collect({}));
  EXPECT_EQ(runs, 1);
}

TEST_F(RunnerTest, FailuresAndCleanupCheck) {
  int runs = 0;
  auto members = [&] {
    std::vector<std::unique_ptr<GarbageCollection>> m;
    m.push_back(Member(NewSecretGarbageCollection(*fake_, *vc_, cr_, log::Logger(), Yes(), {}), &runs, "secret bad"));
    m.push_back(
        Member(NewExternalAccessGarbageCollection(*fake_, *vc_, cr_, log::Logger(), Yes(), {}), &runs, "access bad"));
    return m;
  };
  auto r = Runner(members());
  ASSERT_TRUE(r->Prepare({}));
  auto s = r->Collect({});
  ASSERT_FALSE(s);
  EXPECT_EQ(runs, 2);
  EXPECT_NE(s.error().Text().find("secret bad"), std::string::npos);  // "Secret" sorts after "ExternalAccess": it ran last
  EXPECT_EQ(r->GetConditions()[0].reason, "ExternalAccess,Secret");

  runs = 0;
  auto waiting = Runner(members(), No());
  ASSERT_TRUE(waiting->Prepare({}));
  s = waiting->Collect({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCRNotReady(s.error()));
  EXPECT_EQ(s.error().Text(), "CR is not ready for cleanup");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(waiting->GetConditions()[0].status, "True");
}

TEST_F(RunnerTest, ScaleDownTables) {
  EXPECT_EQ(GetGarbageCollectionFuncs("kafka").size(), 3u);
  EXPECT_EQ(GetGarbageCollectionFuncs("zookeeper").size(), 2u);
  EXPECT_EQ(GetGarbageCollectionFuncs("connect").size(), 2u);
  EXPECT_TRUE(GetGarbageCollectionFuncs("vigilo").empty());
  auto vigilo = NewScaleDownGarbageCollection(*fake_, *vc_, cr_, log::Logger(), "vigilo", Yes(), Yes());
  ASSERT_TRUE(vigilo->Prepare({}));
  EXPECT_TRUE(vigilo->Collect({}));
  EXPECT_EQ(fake_->Calls("delete"), 0);
}

TEST(Checks, Triggers) {
  EXPECT_TRUE(*ScaleDownCheck(3, 5)());
  EXPECT_FALSE(*ScaleDownCheck(5, 5)());
  EXPECT_TRUE(*InternalSecretsCheck({"a"}, {"a", "b"})());
  EXPECT_FALSE(*InternalSecretsCheck({"a", "b", "c"}, {"a", "b"})());
  auto kafka = [](json::Value status) {
    return json::Value{{"kind", "Kafka"}, {"status", std::move(status)}};
  };
  json::Value before = kafka({{"listeners", {{"external", {{"externalAccessType", "loadBalancer"}}}}},
                              {"services", {{"kafka", {{"externalEndpoint", "a:1,b:1"}, {"externalAccessType", "route"}}}}}});
  EXPECT_FALSE(*ExternalAccessCheck(before, before)());
  json::Value noListener = before;
  noListener["status"]["listeners"].erase("external");
  EXPECT_TRUE(*ExternalAccessCheck(noListener, before)());
  json::Value fewer = before;
  fewer["status"]["services"]["kafka"]["externalEndpoint"] = "a:1";
  EXPECT_TRUE(*ExternalAccessCheck(fewer, before)());
  json::Value zk = {{"kind", "Zookeeper"}, {"status", {{"restConfig", {{"externalAccessType", "nodePort"}}}}}};
  json::Value zkNow = zk;
  zkNow["status"]["restConfig"]["externalAccessType"] = "loadBalancer";
  EXPECT_TRUE(*ExternalAccessCheck(zkNow, zk)());
  EXPECT_FALSE(*ExternalAccessCheck(json::Value{{"kind", "Schema"}}, zk)());

  json::Value sts = {{"status", {{"replicas", 3}, {"readyReplicas", 3}}}};
  EXPECT_TRUE(*StatefulSetReplicasCheck(3, sts)());
  sts["status"]["replicas"] = 4;
  EXPECT_FALSE(*StatefulSetReplicasCheck(3, sts)());
  EXPECT_TRUE(*StatefulSetReadyReplicasCheck(3, sts)());
  EXPECT_TRUE(*PhaseRunningCheck("RUNNING")());
  EXPECT_FALSE(*PhaseRunningCheck("PROVISIONING")());
}

}  // namespace
}  // namespace ostrel::collection
