#include "internal/controller/day2/day2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/v1beta1/scheme.h"
#include "internal/controller/day2/fixture_test.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/k8s/typed.h"
#include "pkg/kafka-rest/testing/fake.h"
#include "pkg/status/status.h"
#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/discovery/discovery.h"
#include "platform/kube/fake.h"
#include "platform/kube/testing/hooked_writer.h"

namespace ostrel::controller::day2 {
namespace {

using kafka_rest::testing::FakeKafkaRest;
using kafka_rest::testing::FakeTollan;
using std::chrono::seconds;
namespace ann = controller_pkg::annotations;
using fixture::AppReady;
using fixture::Day2Test;
using fixture::Events;


v1beta1::KafkaTopic Topic(const std::string& name, const std::string& endpoint = "http://127.0.0.1:8090") {
  v1beta1::KafkaTopic t;
  t.apiVersion = "platform.ostrel.example/v1beta1";
  t.kind = "KafkaTopic";
  t.metadata.namespace_ = "apps";
  t.metadata.name = name;
  t.metadata.generation = 1;
  t.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
  t.spec.kafkaRest->endpoint = endpoint;
  t.spec.configs = {{"cleanup.policy", "compact"}};
  return t;
}

class TopicTest : public Day2Test {
 protected:
  Outcome Run(const std::string& name = "t") { return r->Reconcile({}, "apps", name); }
  FakeKafkaRest rest;
  std::unique_ptr<KafkaTopicReconciler> r = Make<KafkaTopicReconciler>(KafkaTopicControllerName, rest.Factory());
};

TEST_F(TopicTest, CreatedSkippedSyncedRefusedAndDeleted) {
  Put(Topic("t"));
  Outcome o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, resultRequeueForUnWatchedObj);
  EXPECT_EQ(rest.Take(), (std::vector<std::string>{
                             "GetClusterID", "TopicExists fake-cluster t",
                             "CreateTopic fake-cluster t p=0 rf=0 cleanup.policy=compact",
                             "GetPartitionCount fake-cluster t", "GetReplicationFactorCount fake-cluster t"}));
  auto t = Get<v1beta1::KafkaTopic>("t");
  EXPECT_EQ(t.status.state, "CREATED");
  EXPECT_EQ(t.status.appState, "Created");
  EXPECT_EQ(t.status.kafkaClusterID, "fake-cluster");
  EXPECT_EQ(t.status.kafkaRestEndpoint, "http://127.0.0.1:8090");
  EXPECT_EQ(t.status.partitionCount, 6);
  EXPECT_EQ(t.status.replicas, 3);
  EXPECT_EQ(t.status.observedGeneration, 1);
  EXPECT_EQ(AppReady(t.status.conditions).status, "True");
  EXPECT_EQ(AppReady(t.status.conditions).reason, "Created");
  EXPECT_EQ(t.metadata.finalizers, std::vector<std::string>{controller_pkg::KafkaTopicFinalizer});
  EXPECT_FALSE(t.metadata.annotations[ann::LastSpecHashAnnotation].empty());

  // Unchanged: skipped without any request.
  o = Run();
  EXPECT_EQ(o.result, resultRequeueForUnWatchedObj);
  EXPECT_TRUE(rest.Take().empty());

  // A settings change: one alteration of exactly the listed entries.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.spec.configs["retention.ms"] = "1000"; });
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  auto calls = rest.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "SyncTopicConfigs fake-cluster t cleanup.policy=compact retention.ms=1000"),
            1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("CreateTopic"); }), 0);
  EXPECT_EQ(rest.Topic("t").configs.at("retention.ms"), "1000");

  // Another endpoint is refused before any request.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.spec.kafkaRest->endpoint = "http://127.0.0.1:9999"; });
  o = Run();
  EXPECT_EQ(errors::GetKind(o.err), errors::KindNotSupportIssue);
  EXPECT_EQ(o.err.Text(), "kafka cluster endpoint/cluster reference  cannot be changed once set");
  EXPECT_TRUE(rest.Take().empty());
  EXPECT_EQ(Get<v1beta1::KafkaTopic>("t").status.state, "ERROR");

  // Deletion goes to the recorded cluster, then releases the resource.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.spec.kafkaRest->endpoint = "http://127.0.0.1:8090"; });
  Delete<v1beta1::KafkaTopic>("t");
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(rest.Take().back(), "DeleteTopic fake-cluster t");
  EXPECT_FALSE(rest.HasTopic("t"));
  EXPECT_TRUE(Get<v1beta1::KafkaTopic>("t").metadata.finalizers.empty());
}

TEST_F(TopicTest, ForceBlockAndExistingTopic) {
  // An existing topic is synced, its counts reported, never changed.
  rest.PutTopic("named", {12, 2, {}});
  auto t = Topic("t");
  t.spec.name = "named";
  t.spec.partitionCount = 3;
  t.spec.replicas = 1;
  Put(t);
  ASSERT_FALSE(Run().err);
  t = Get<v1beta1::KafkaTopic>("t");
  EXPECT_EQ(t.status.partitionCount, 12);
  EXPECT_EQ(t.status.replicas, 2);
  EXPECT_EQ(rest.Topic("named").partitions, 12);
  rest.Take();

  // A forced reconcile runs despite the matching hash and resets the switch.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.metadata.annotations[ann::ForceReconcileAnnotation] = "True"; });
  ASSERT_FALSE(Run().err);
  EXPECT_FALSE(rest.Take().empty());
  EXPECT_EQ(Get<v1beta1::KafkaTopic>("t").metadata.annotations[ann::ForceReconcileAnnotation], "false");

  // A topic deleted behind the operator's back is created again, and the
  // reconcile looks again soon.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.metadata.annotations[ann::ForceReconcileAnnotation] = "true"; });
  rest.DropTopic("named");
  EXPECT_EQ(Run().result, requeue);
  EXPECT_TRUE(rest.HasTopic("named"));

  // "TRUE" blocks: no request, the condition records it.
  Update<v1beta1::KafkaTopic>("t", [](auto& t) {
    t.metadata.annotations[ann::BlockReconcileAnnotation] = "TRUE";
    t.spec.configs["x"] = "y";
  });
  rest.Take();
  EXPECT_EQ(Run().result, result);
  EXPECT_TRUE(rest.Take().empty());
  t = Get<v1beta1::KafkaTopic>("t");
  ASSERT_NE(status::FindStatusCondition(t.status.conditions, ann::BlockReconcileAnnotation), nullptr);
  EXPECT_EQ(status::FindStatusCondition(t.status.conditions, ann::BlockReconcileAnnotation)->status, "True");
}

TEST_F(TopicTest, FailedCreationAndDeleteShortCuts) {
  rest.Fail("CreateTopic");
  Put(Topic("t"));
  Outcome o = Run();
  EXPECT_FALSE(o.err);  // an event and a fixed delay instead
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(10)}));
  auto ev = events.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with("Warning Warning ")) << ev[0];
  auto t = Get<v1beta1::KafkaTopic>("t");
  EXPECT_EQ(t.status.state, "ERROR");
  EXPECT_EQ(t.status.appState, "Failed");
  EXPECT_EQ(t.status.observedGeneration, 0);
  EXPECT_EQ(AppReady(t.status.conditions).reason, "CreateFailed");
  EXPECT_TRUE(t.metadata.annotations[ann::LastSpecHashAnnotation].empty());

  // Never created: deletion makes no request. Nor for a resource that never
  // reached its cluster or was never applied.
  struct Case {
    std::string name, state, clusterID;
  } cases[] = {{"create-failed", "", ""}, {"never-applied", "", ""}, {"unreached", "ERROR", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "create-failed") {
      Update<v1beta1::KafkaTopic>("t", [](auto&) {});
    }
    auto tc = c.name == "create-failed" ? Get<v1beta1::KafkaTopic>("t") : Topic(c.name);
    if (c.name != "create-failed") {
      tc.status.state = c.state;
      tc.status.kafkaClusterID = c.clusterID;
      tc.metadata.finalizers = {controller_pkg::KafkaTopicFinalizer};
      Put(tc);
    }
    const std::string name = tc.metadata.name;
    Delete<v1beta1::KafkaTopic>(name);
    rest.Take();
    o = Run(name);
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_TRUE(rest.Take().empty());
    EXPECT_TRUE(Get<v1beta1::KafkaTopic>(name).metadata.finalizers.empty());
  }
}

TEST_F(TopicTest, FailedDeletionKeepsTheResource) {
  Put(Topic("t"));
  ASSERT_FALSE(Run().err);
  rest.Fail("DeleteTopic");
  Delete<v1beta1::KafkaTopic>("t");
  Outcome o = Run();
  EXPECT_TRUE(o.err);
  auto t = Get<v1beta1::KafkaTopic>("t");
  EXPECT_EQ(t.status.state, "ERROR");
  EXPECT_EQ(t.status.appState, "Failed");
  EXPECT_EQ(AppReady(t.status.conditions).reason, "DeleteFailed");
  EXPECT_EQ(t.metadata.finalizers, std::vector<std::string>{controller_pkg::KafkaTopicFinalizer});
  rest.Clear("DeleteTopic");
  ASSERT_FALSE(Run().err);
  EXPECT_TRUE(Get<v1beta1::KafkaTopic>("t").metadata.finalizers.empty());
}

// Fifty topics reconciled by as many workers as DEFAULT_DAY2_WORKER gives:
// the requests share nothing but the reconciler, every topic is created once,
// and a second round makes no request at all.
TEST_F(TopicTest, FiftyTopicsOnFourWorkers) {
  ::setenv("DEFAULT_DAY2_WORKER", "4", 1);
  const int workers = common::GetNumberOfDay2Workers(log::Logger());
  ::unsetenv("DEFAULT_DAY2_WORKER");
  ASSERT_EQ(workers, 4);
  constexpr int kTopics = 50;
  for (int i = 0; i < kTopics; ++i) Put(Topic("t" + std::to_string(i)));
  auto round = [&] {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (int i = next++; i < kTopics; i = next++)
          if (Run("t" + std::to_string(i)).err) ++failed;
      });
    for (auto& t : pool) t.join();
    return failed.load();
  };
  ASSERT_EQ(round(), 0);
  auto calls = rest.Take();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("CreateTopic"); }), kTopics);
  for (int i = 0; i < kTopics; ++i) {
    auto t = Get<v1beta1::KafkaTopic>("t" + std::to_string(i));
    EXPECT_EQ(t.status.state, "CREATED") << t.metadata.name;
    EXPECT_EQ(t.status.partitionCount, 6) << t.metadata.name;
  }
  ASSERT_EQ(round(), 0);
  EXPECT_TRUE(rest.Take().empty());
}

v1beta1::KafkaRestClass Class(const std::string& name, const std::string& endpoint) {
  v1beta1::KafkaRestClass c;
  c.apiVersion = "platform.ostrel.example/v1beta1";
  c.kind = "KafkaRestClass";
  c.metadata.namespace_ = "apps";
  c.metadata.name = name;
  c.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
  c.spec.kafkaRest->endpoint = endpoint;
  return c;
}

// When an unchanged topic is looked at again: never in state "ERROR",
// whatever its hash; again when its class reports another cluster id.
TEST_F(TopicTest, SkipConditions) {
  auto cls = Class("c", "http://127.0.0.1:8090");
  cls.status.endpoint = "http://127.0.0.1:8090";
  cls.status.kafkaClusterID = "fake-cluster";
  Put(cls);
  auto t = Topic("t");
  t.spec.kafkaRest.reset();
  t.spec.kafkaRestClassRef = v1beta1::KafkaRestClassRef{"c", ""};
  Put(t);
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(rest.Endpoints().back(), "http://127.0.0.1:8090");
  EXPECT_EQ(Get<v1beta1::KafkaTopic>("t").status.kafkaClusterID, "fake-cluster");
  struct Case {
    std::string name;
    std::function<void()> change;
    bool applied;
  } cases[] = {
      {"unchanged", [] {}, false},
      {"state ERROR", [&] { Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.status.state = "ERROR"; }); }, true},
      {"class moved to another cluster",
       [&] { Update<v1beta1::KafkaRestClass>("c", [](auto& c) { c.status.kafkaClusterID = "other"; }); }, true},
      {"class back", [&] { Update<v1beta1::KafkaRestClass>("c", [](auto& c) { c.status.kafkaClusterID = "fake-cluster"; }); },
       true},
      {"hash changed", [&] { Update<v1beta1::KafkaTopic>("t", [](auto& t) { t.spec.configs["a"] = "b"; }); }, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    cs.change();
    rest.Take();
    Outcome o = Run();
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(!rest.Take().empty(), cs.applied);
    EXPECT_EQ(o.result, resultRequeueForUnWatchedObj);
  }
  // A class that is gone: the skip check's error comes back (kind 23).
  api.Delete(k8s::ResourceOf<v1beta1::KafkaRestClass>().GVR(), "apps", "c");
  EXPECT_EQ(errors::GetKind(Run().err), errors::KindKafkaRestClassNotFound);
}

class ClassTest : public Day2Test {
 protected:
  FakeKafkaRest rest;
  std::unique_ptr<KafkaRestClassReconciler> r =
      Make<KafkaRestClassReconciler>(KafkaRestClassControllerName, rest.Factory());
};

// A spec edited between the class's read and its finalizer's write (the
// hook): the write meets the conflict and is made over the edit, and the
// reconcile ends there, to read the class again, with no REST call and no
// status from its older spec; the next reconcile asks the new endpoint.
TEST_F(ClassTest, AnEditBeforeTheFinalizersWriteIsReadAgain) {
  Put(Class("c", "http://127.0.0.1:8090"));
  kube::testing::HookedWriter hooked(api);
  Collaborators collab = Collab();
  KafkaRestClassReconciler rec(
      Collaborators{hooked, hooked, log::Logger(), events, std::move(collab.Rest)},
      controller_pkg::NewBaseController(KafkaRestClassControllerName, hooked, events,
                                        log::Logger()),
      rest.Factory());
  const auto gvr = k8s::ResourceOf<v1beta1::KafkaRestClass>().GVR();
  bool edited = false;
  hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& res, std::string_view,
                     std::string_view) {
    if (edited || verb != "update" || res.resource != gvr.resource) return;
    edited = true;
    Update<v1beta1::KafkaRestClass>(
        "c", [](auto& c) { c.spec.kafkaRest->endpoint = "http://127.0.0.1:8091"; });
  });
  Outcome o = rec.Reconcile({}, "apps", "c");
  hooked.SetHook(nullptr);
  ASSERT_TRUE(edited) << "the reconcile wrote no finalizer";
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, controller_pkg::ResultReadAgain);
  EXPECT_TRUE(rest.Take().empty());
  auto c = Get<v1beta1::KafkaRestClass>("c");
  EXPECT_EQ(c.metadata.finalizers,
            std::vector<std::string>{controller_pkg::KafkaRestClassFinalizer});
  EXPECT_EQ(c.spec.kafkaRest->endpoint, "http://127.0.0.1:8091")
      << "the finalizer's write put the older spec back";
  EXPECT_TRUE(c.status == v1beta1::KafkaRestClassStatus{})
      << "a status was written from the older spec";

  ASSERT_FALSE(rec.Reconcile({}, "apps", "c").err);
  EXPECT_EQ(Get<v1beta1::KafkaRestClass>("c").status.endpoint, "http://127.0.0.1:8091");
}

TEST_F(ClassTest, EndpointAndClusterId) {
  Put(Class("default", "http://127.0.0.1:8090"));
  Outcome o = r->Reconcile({}, "apps", "default");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, resultRequeueForUnWatchedObj);
  auto c = Get<v1beta1::KafkaRestClass>("default");
  EXPECT_EQ(c.status.endpoint, "http://127.0.0.1:8090");
  EXPECT_EQ(c.status.kafkaClusterID, "fake-cluster");
  EXPECT_EQ(c.metadata.finalizers, std::vector<std::string>{controller_pkg::KafkaRestClassFinalizer});
  EXPECT_EQ(rest.Take(), std::vector<std::string>{"GetClusterID"});

  // The id follows the cluster; a fixed one is taken without a request.
  rest.clusterId = "moved";
  ASSERT_FALSE(r->Reconcile({}, "apps", "default").err);
  EXPECT_EQ(Get<v1beta1::KafkaRestClass>("default").status.kafkaClusterID, "moved");
  Update<v1beta1::KafkaRestClass>("default", [](auto& c) { c.spec.kafkaRest->kafkaClusterID = "fixed"; });
  rest.Take();
  ASSERT_FALSE(r->Reconcile({}, "apps", "default").err);
  EXPECT_TRUE(rest.Take().empty());
  EXPECT_EQ(Get<v1beta1::KafkaRestClass>("default").status.kafkaClusterID, "fixed");

  // The secondary endpoint is asked; the primary one is recorded.
  auto two = Class("two", "http://127.0.0.1:8090");
  two.spec.secondaryKafkaRest = v1beta1::Day2HttpRestRef{};
  two.spec.secondaryKafkaRest->endpoint = "http://127.0.0.1:8091";
  Put(two);
  ASSERT_FALSE(r->Reconcile({}, "apps", "two").err);
  EXPECT_EQ(rest.Endpoints().back(), "http://127.0.0.1:8091");
  EXPECT_EQ(Get<v1beta1::KafkaRestClass>("two").status.endpoint, "http://127.0.0.1:8090");

  // A failed lookup keeps what was recorded; kind 16: a Warning, 10 s.
  rest.Fail("GetClusterID");
  Update<v1beta1::KafkaRestClass>("default", [](auto& c) { c.spec.kafkaRest->kafkaClusterID = ""; });
  o = r->Reconcile({}, "apps", "default");
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(10)}));
  EXPECT_EQ(Get<v1beta1::KafkaRestClass>("default").status.kafkaClusterID, "fixed");
}

TEST_F(ClassTest, MutualTLSWithoutTLSIsAnInputError) {
  auto c = Class("m", "https://127.0.0.1:8090");
  c.spec.kafkaRest->authentication = v1beta1::Day2RestClientAuthentication{};
  c.spec.kafkaRest->authentication->type = "mtls";
  Put(c);
  // The credential reader is not consulted for "mtls".
  Outcome o = r->Reconcile({}, "apps", "m");
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(30)}));
  auto ev = events.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], "Warning InputError missing .tls for MTLS authentication type");
}

v1beta1::OstrelRolebinding Binding(const std::string& name, std::vector<std::string> topics) {
  v1beta1::OstrelRolebinding b;
  b.apiVersion = "platform.ostrel.example/v1beta1";
  b.kind = "OstrelRolebinding";
  b.metadata.namespace_ = "apps";
  b.metadata.name = name;
  b.metadata.generation = 2;
  b.spec.principal = v1beta1::RolebindingPrincipal{"user", "alice"};
  b.spec.role = "DeveloperRead";
  for (auto& t : topics) b.spec.resourcePatterns.push_back(v1beta1::ResourcePattern{t, "Topic", ""});
  return b;
}

class RolebindingTest : public Day2Test {
 protected:
  RolebindingTest() {
    auto c = Class("default", "http://127.0.0.1:8090");
    c.status.endpoint = "http://127.0.0.1:8090";
    c.status.kafkaClusterID = "fake-cluster";
    Put(c);
  }
  Outcome Run(const std::string& name = "b") { return r->Reconcile({}, "apps", name); }
  std::set<kafka_rest::testing::FakeBinding> Want(std::vector<std::string> patterns) {
    std::set<kafka_rest::testing::FakeBinding> out;
    for (auto& p : patterns)
      out.insert({"User:alice", "DeveloperRead", "kafka=fake-cluster,connect=,quarn=,lexicor=", p});
    return out;
  }
  FakeTollan tollan;
  std::unique_ptr<OstrelRolebindingReconciler> r =
      Make<OstrelRolebindingReconciler>(OstrelRolebindingControllerName, tollan.Factory());
};

TEST_F(RolebindingTest, BoundRevokedAndDeleted) {
  Put(Binding("b", {"a", "b"}));
  Outcome o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(tollan.Bindings(), Want({"Topic:a:LITERAL", "Topic:b:LITERAL"}));
  auto b = Get<v1beta1::OstrelRolebinding>("b");
  EXPECT_EQ(b.status.state, "CREATED");
  EXPECT_EQ(b.status.principal, "User:alice");
  EXPECT_EQ(b.status.role, "DeveloperRead");
  EXPECT_EQ(b.status.tollanEndpoint, "http://127.0.0.1:8090");
  EXPECT_EQ(b.status.kafkaRestClass, "apps/default");
  EXPECT_EQ(b.status.kafkaClusterID, "fake-cluster");
  EXPECT_EQ(b.status.resourcePatterns.size(), 2u);
  EXPECT_EQ(b.status.observedGeneration, 2);

  // Unchanged: skipped (the class is read, Tollan is not).
  tollan.Take();
  EXPECT_EQ(Run().result, resultRequeueForUnWatchedObj);
  EXPECT_TRUE(tollan.Take().empty());

  // A removed pattern is revoked; with none left the role is bound at the scope.
  Update<v1beta1::OstrelRolebinding>("b", [](auto& b) { b.spec.resourcePatterns.pop_back(); });
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(tollan.Bindings(), Want({"Topic:a:LITERAL"}));
  Update<v1beta1::OstrelRolebinding>("b", [](auto& b) { b.spec.resourcePatterns.clear(); });
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(tollan.Bindings(), Want({""}));
  // Patterns again: the binding at the scope goes.
  Update<v1beta1::OstrelRolebinding>("b", [](auto& b) {
    b.spec.resourcePatterns.push_back(v1beta1::ResourcePattern{"c", "Topic", "PREFIXED"});
  });
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(tollan.Bindings(), Want({"Topic:c:PREFIXED"}));

  // The role cannot change: kind 5, "FailedToUpdate", 60 s.
  Update<v1beta1::OstrelRolebinding>("b", [](auto& b) { b.spec.role = "Other"; });
  o = Run();
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(60)}));
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Warning FailedToUpdate forbidden to update role or principal"});
  Update<v1beta1::OstrelRolebinding>("b", [](auto& b) { b.spec.role = "DeveloperRead"; });
  ASSERT_FALSE(Run().err);

  // Deletion: "DELETE-REQUESTED", then the recorded binding is revoked.
  Delete<v1beta1::OstrelRolebinding>("b");
  tollan.Take();
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(tollan.Take(), (std::vector<std::string>{
                               "GetKafkaClusterId",
                               "DeleteRolebinding User:alice DeveloperRead kafka=fake-cluster,connect=,quarn=,lexicor= "
                               "Topic:c:PREFIXED"}));
  EXPECT_TRUE(tollan.Bindings().empty());
  b = Get<v1beta1::OstrelRolebinding>("b");
  EXPECT_EQ(b.status.state, "DELETE-REQUESTED");
  EXPECT_TRUE(b.metadata.finalizers.empty());
}

TEST_F(RolebindingTest, RefusedPrincipalsAndScopes) {
  struct Case {
    std::string name;
    std::optional<v1beta1::RolebindingPrincipal> principal;
    std::string message;
  } cases[] = {
      {"upper", v1beta1::RolebindingPrincipal{"User", "alice"}, "principal type [User] is not supported"},
      {"group-upper", v1beta1::RolebindingPrincipal{"GROUP", "ops"}, "principal type [GROUP] is not supported"},
      {"none", std::nullopt, "missing .spec.principal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Binding(c.name, {});
    b.spec.principal = c.principal;
    Put(b);
    Outcome o = Run(c.name);
    EXPECT_EQ(o.result, (ReconcileResult{true, seconds(30)}));
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Warning InputError " + c.message});
    EXPECT_EQ(Get<v1beta1::OstrelRolebinding>(c.name).status.state, "ERROR");
  }
  EXPECT_TRUE(tollan.Take().empty());

  // A registry name replaces the ids; a scope id wins over the class's.
  auto named = Binding("named", {});
  named.spec.clustersScopeByRegistryName = "reg";
  Put(named);
  ASSERT_FALSE(Run("named").err);
  auto ids = Binding("ids", {});
  ids.spec.clustersScopeByIds = v1beta1::ClustersScope{"k2", "c1", "", ""};
  Put(ids);
  ASSERT_FALSE(Run("ids").err);
  EXPECT_EQ(tollan.Take(), (std::vector<std::string>{"CreateRolebinding User:alice DeveloperRead name=reg",
                                                     "CreateRolebinding User:alice DeveloperRead "
                                                     "kafka=k2,connect=c1,quarn=,lexicor="}));
  EXPECT_EQ(Get<v1beta1::OstrelRolebinding>("ids").status.kafkaClusterID, "k2");
  EXPECT_EQ(Get<v1beta1::OstrelRolebinding>("named").status.clusterRegistryName, "reg");

  // Deleting when Tollan reports another cluster touches nothing.
  tollan.clusterId = "elsewhere";
  Delete<v1beta1::OstrelRolebinding>("named");
  ASSERT_FALSE(Run("named").err);
  EXPECT_EQ(tollan.Take(), std::vector<std::string>{"GetKafkaClusterId"});
  EXPECT_EQ(tollan.Bindings().size(), 2u);
}

}  // namespace
}  // namespace ostrel::controller::day2
