// The Kafka reconciler's REST client set-up and its block annotation, over
// kube::FakeClient: the kinds of its refusals and what reaches the factory;
// the migration job's lock release.
#include "internal/controller/kafka.h"

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "internal/controller/broker.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/tls/testing/unused.h"
#include "platform/kube/fake.h"
#include "platform/kube/testing/hooked_writer.h"

namespace ostrel::controller {
namespace {

// What one KafkaRestClient call leaves behind: the factory fills endpoint, credentials and config,
// RecordingTLS fills tls. An empty tls means that no client material was asked for. The fixture
// shares one instance by reference, so a test that loops over cases has to reset it.
struct Seen {
  std::string endpoint;
  bool credentials = false;
  http::HTTPClientConfig config;
  std::optional<v1beta1::CustomTLSCertificate> tls;  // the material asked of the TLS collaborator
};

// The TLS collaborator of the REST client: the server TLS of a resource is
// its Secret "<name>-tls", the client material is recorded and empty.
class RecordingTLS final : public transformers::tls::testing::Unused {
 public:
  explicit RecordingTLS(Seen& seen) : seen_(seen) {}
  // Enabled follows the presence of the section, not its content. A secretRef comes back as the
  // SecretName ("kafka-tls" gives "kafka-tls"); with no section or an empty secretRef the name is
  // "kafka-generated-jks". The fallback cases below read this name back as the secretRef of the
  // client material.
  errors::Result<common::transformed::TLSConfig> ServerSide(std::string_view,
                                                            const std::optional<v1beta1::TLS>& section) override {
    common::transformed::TLSConfig out;
    out.Enabled = section.has_value();
    out.SecretName = section && !section->secretRef.empty() ? std::string(section->secretRef) : "kafka-generated-jks";
    return out;
  }
  // Succeeds with an empty client, so that KafkaRestClient goes on to the factory after the
  // section has been recorded.
  errors::Result<common::transformed::Day2TLSClient> Day2TLSClient(const v1beta1::CustomTLSCertificate& section, bool,
                                                                   bool) override {
    seen_.tls = section;
    return common::transformed::Day2TLSClient{};
  }

 private:
  Seen& seen_;
};

class KafkaRest : public ::testing::Test {
 protected:
  // Sets only the REST factory and the TLS reader, the two collaborators whose calls these tests
  // observe.
  KafkaRest() {
    KafkaReconciler::Factories f;
    f.KafkaRestBuilder = [this](const std::string& endpoint, const kafka_rest::Credentials* c,
                                const kafka_rest::HTTPClientConfig* config, const log::Logger&)
        -> errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> {
      seen.endpoint = endpoint;
      seen.credentials = c != nullptr;
      if (config != nullptr) seen.config = *config;
      return errors::Fail("stand-in");
    };
    // Each call makes a new RecordingTLS, but they all write to the one seen.
    f.Readers.TLS = [this](const transformers::secrets::Resource&) { return std::make_unique<RecordingTLS>(seen); };
    reconciler = std::make_unique<KafkaReconciler>(
        Collaborators{client, client, {}, recorder},
        controller_pkg::NewBaseController(KafkaControllerName, client, recorder, {}), std::move(f));
  }
  // Builds a cluster that is up: three ready replicas and a kafka-rest endpoint in the status. A
  // case that wants a refusal for missing state takes one of them away again.
  v1beta1::Kafka Cluster(const json::Value& spec) {
    json::Value obj = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", "Kafka"},
                       {"metadata", {{"name", "kafka"}, {"namespace", "ns"}}},
                       {"spec", spec},
                       {"status",
                        {{"readyReplicas", 3},
                         {"services", {{"kafka-rest", {{"internalEndpoint", "http://kafka.ns.svc.cluster.local:8090"}}}}}}}};
    auto cr = k8s::FromObject<v1beta1::Kafka>(obj);
    EXPECT_TRUE(cr) << cr.error().Text();
    return *cr;
  }

  // The client and the recorder are declared before the reconciler that is given them, so they are
  // destroyed after it.
  kube::FakeClient client;
  controller_pkg::testing::RecordingRecorder recorder;
  std::unique_ptr<KafkaReconciler> reconciler;
  Seen seen;
};

TEST_F(KafkaRest, RefusalsCarryTheirKinds) {
  // Has no authorization section. The same spec reaches the factory in
  // PlainEndpointWithoutCredentials, so a refusal here comes from what the case changes.
  const json::Value base = {{"replicas", 3}, {"image", {{"application", "a"}, {"init", "i"}}}, {"dataVolumeCapacity", "1Gi"}};
  // Adds RBAC and a kafkaRest dependency with the given authentication to a copy of the base, so
  // the cases do not affect each other.
  auto rbac = [&](json::Value auth) {
    json::Value s = base;
    s["authorization"] = {{"type", "rbac"}};
    s["dependencies"] = {{"kafkaRest", {{"authentication", std::move(auth)}}}};
    return s;
  };
  struct Case {
    const char* name;
    json::Value spec;
    // Runs on the typed resource after Cluster has filled its status; nullptr makes an empty
    // function, which the loop tests for before calling.
    std::function<void(v1beta1::Kafka&)> change;
    // State that the cluster may still reach gives KindClusterProvisioning; a spec that has to be
    // edited gives KindInputValidationError.
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"no ready broker", base, [](v1beta1::Kafka& k) { k.status.readyReplicas = 0; }, errors::KindClusterProvisioning,
       "kafka cluster [kafka] not in running state"},
      {"no endpoint yet", base, [](v1beta1::Kafka& k) { k.status.services.clear(); }, errors::KindClusterProvisioning,
       "kafka-rest endpoint not in status yet"},
      {"bearer without reference", rbac({{"type", "bearer"}}), nullptr, errors::KindInputValidationError,
       "missing kafka rest dependency configuration for authentication type bearer"},
      {"bearer without secret or directory", rbac({{"type", "oauthbearer"}, {"oauthbearer", json::Value::object()}}),
       nullptr, errors::KindInputValidationError,
       "missing kafka rest dependency configuration secret ref for authentication type oauthbearer"},
      {"oauth pass-through", rbac({{"type", "oauth"}, {"jaasConfigPassThrough", {{"secretRef", "j"}}}}), nullptr,
       errors::KindInputValidationError, "jaasConfigPassThrough not supported for kafka rest api dependency"},
      {"oauth without jaas", rbac({{"type", "oauth"}}), nullptr, errors::KindInputValidationError,
       "missing JassConfig secret ref for kafka rest api dependency"},
      {"plain under rbac", rbac({{"type", "plain"}}), nullptr, errors::KindInputValidationError,
       "authentication type plain not supported for kafka rest api dependency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1beta1::Kafka k = Cluster(c.spec);
    if (c.change) c.change(k);
    auto r = reconciler->KafkaRestClient(k);
    // Ends the whole test on a surprise success, since error() must not be read from a result that
    // holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
  }
}

// Without authorization and with an http endpoint, the factory gets the status's endpoint as it
// stands, null credentials and a config with TLS off.
TEST_F(KafkaRest, PlainEndpointWithoutCredentials) {
  auto r = reconciler->KafkaRestClient(Cluster(
      {{"replicas", 3}, {"image", {{"application", "a"}, {"init", "i"}}}, {"dataVolumeCapacity", "1Gi"}}));
  ASSERT_FALSE(r);
  // The call fails on the good path too; this text tells that the factory was reached and that
  // seen holds its arguments.
  EXPECT_EQ(r.error().Text(), "stand-in");
  EXPECT_EQ(seen.endpoint, "http://kafka.ns.svc.cluster.local:8090");
  EXPECT_FALSE(seen.credentials);
  EXPECT_FALSE(seen.config.TLSEnabled);
  // The spec sets no timeout, so the 180 does not come from the resource.
  EXPECT_EQ(seen.config.TimeoutInSecond, 180);
}

// The brokers' own REST service with TLS on and no material of its own
// falls back on the resource's TLS: its directory, else the Secret its
// server TLS resolves to; with no spec.tls there is nothing to fall back on.
TEST_F(KafkaRest, ServiceTLSFallsBackOnTheResourceTLS) {
  const json::Value base = {{"replicas", 3}, {"image", {{"application", "a"}, {"init", "i"}}}, {"dataVolumeCapacity", "1Gi"},
                            {"services", {{"kafkaRest", {{"tls", {{"enabled", true}}}}}}}};
  // A merge patch joins objects key by key. Patching only tls.secretRef to "rest-tls" therefore
  // keeps enabled true from the base, and patching enabled to false replaces that one value.
  auto with = [&](json::Value patch) {
    json::Value s = base;
    s.merge_patch(patch);
    return s;
  };
  struct Case {
    const char* name;
    json::Value spec;
    // At most one of the two is set in a case. With both empty and no refusal, the TLS
    // collaborator must not be asked at all.
    std::string secret, directory;  // the material asked for
    std::string refusal;            // kind 9 when not empty
  } cases[] = {
      {"its own Secret", with({{"services", {{"kafkaRest", {{"tls", {{"secretRef", "rest-tls"}}}}}}}, {"tls", {{"secretRef", "kafka-tls"}}}}),
       "rest-tls", "", ""},
      {"its own directory", with({{"services", {{"kafkaRest", {{"tls", {{"directoryPathInContainer", "/mnt/rest"}}}}}}}}), "",
       "/mnt/rest", ""},
      {"the resource's directory", with({{"tls", {{"directoryPathInContainer", "/mnt/kafka"}}}}), "", "/mnt/kafka", ""},
      {"the resource's Secret", with({{"tls", {{"secretRef", "kafka-tls"}}}}), "kafka-tls", "", ""},
      {"nothing to fall back on", base, "", "",
       "spec.services.kafkaRest.tls is enabled without spec.services.kafkaRest.tls.secretRef, "
       "spec.services.kafkaRest.tls.directoryPathInContainer or spec.tls"},
      {"TLS off", with({{"services", {{"kafkaRest", {{"tls", {{"enabled", false}}}}}}}}), "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, the "kafka-tls" recorded by "the resource's Secret" would still be there
    // in "nothing to fall back on", whose check for an empty tls would fail.
    seen = Seen{};
    auto r = reconciler->KafkaRestClient(Cluster(c.spec));
    ASSERT_FALSE(r);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.error().Text(), c.refusal);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      // The refusal has to come before any client material is asked for.
      EXPECT_FALSE(seen.tls);
      continue;
    }
    EXPECT_EQ(r.error().Text(), "stand-in");
    // The "TLS off" case: the factory is reached, but no material was loaded on the way.
    if (c.secret.empty() && c.directory.empty()) {
      EXPECT_FALSE(seen.tls);
      continue;
    }
    ASSERT_TRUE(seen.tls);
    // Both fields are compared, so the unused one must be empty. In the first case "rest-tls" wins
    // although spec.tls names "kafka-tls".
    EXPECT_EQ(std::string(seen.tls->secretRef), c.secret);
    EXPECT_EQ(seen.tls->directoryPathInContainer, c.directory);
  }
}

// The kinds of the model beside the built-in ones.
const kube::KindRegistry* ModelKinds() {
  // Built once, on first use, and never deleted, so the pointer stays valid for every client that
  // holds it until the process ends.
  static const kube::KindRegistry* kinds = [] {
    // The model's kinds are registered on a copy, which leaves the default registry as it was for
    // other tests.
    auto* k = new kube::KindRegistry(kube::KindRegistry::Default());
    v1beta1::RegisterKinds(*k);
    return k;
  }();
  return kinds;
}

// The migration job's release: the trigger annotation is set back to
// "false" only once every lock came off; a release that failed keeps it,
// so the next reconcile tries again.
TEST(KRaftMigrationJobRelease, TriggerStaysUntilEveryLockIsOff) {
  namespace km = workflow::kraftmigration;
  namespace ann = controller_pkg::annotations;
  // A manager that refuses a set number of lock releases and counts them all, so the test can tie
  // each reconcile to one call.
  struct Releases final : km::Manager {
    int calls = 0, failures = 0;  // the first `failures` calls fail
    std::pair<bool, errors::ErrorValue> Migrate(const http::RequestContext&, v1beta1::KRaftMigrationJob&) override {
      // Marks the test as failed but lets it run on, so a value still has to be returned.
      ADD_FAILURE() << "a release makes no migration pass";
      return {false, {}};
    }
    errors::Status RemoveCrLock(const http::RequestContext&, const v1beta1::KRaftMigrationJob&) override {
      // The count goes up before the comparison: with failures at 2, calls 1 and 2 are refused and
      // call 3 succeeds.
      if (++calls <= failures)
        return std::unexpected(errors::E(errors::KindKRaftMigrationJob, "Cannot remove CRLock on Kafka ns/kafka"));
      return {};
    }
  };
  kube::FakeClient client{ModelKinds()};
  controller_pkg::testing::RecordingRecorder recorder;
  // Shared with the reconciler, so the test can still read calls after the reconciles.
  auto manager = std::make_shared<Releases>();
  manager->failures = 2;
  KRaftMigrationJobReconciler rec(Collaborators{client, client, {}, recorder},
                                  controller_pkg::NewBaseController("kraft-migration-job", client, recorder, {}), manager);
  // The trigger is written "TRUE" in capitals: the reconciler has to accept this spelling, and as
  // it writes "false" itself, an unchanged "TRUE" shows that it left the annotation alone.
  auto job = k8s::FromObject<v1beta1::KRaftMigrationJob>(
      {{"apiVersion", "platform.ostrel.example/v1beta1"},
       {"kind", "KRaftMigrationJob"},
       {"metadata", {{"name", "release"}, {"namespace", "ns"}, {"annotations", {{ann::TriggerKRaftMigrationCrLockRemoval, "TRUE"}}}}},
       {"spec",
        {{"dependencies",
          {{"zookeeper", {{"name", "zk"}, {"namespace", "ns"}}},
           {"kafka", {{"name", "kafka"}, {"namespace", "ns"}}},
           {"kRaftController", {{"name", "kraft"}, {"namespace", "ns"}}}}}}}});
  ASSERT_TRUE(job) << job.error().Text();
  client.Put(k8s::ToObject(*job));
  // Reads the stored job anew each time, not the local copy. A failed read gives an empty string,
  // which matches neither "TRUE" nor "false".
  auto trigger = [&] {
    auto stored = k8s::GetResource<v1beta1::KRaftMigrationJob>(client, "ns", "release");
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? stored->metadata.annotations[ann::TriggerKRaftMigrationCrLockRemoval] : std::string();
  };
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const auto failed = rec.Reconcile({}, "ns", "release");
    // The error has to leave the reconcile, because the retry depends on it.
    ASSERT_TRUE(failed.err);
    // Looks for the manager's text inside the error, so that text added around it does not matter.
    EXPECT_NE(failed.err.Text().find("Cannot remove CRLock on Kafka ns/kafka"), std::string::npos) << failed.err.Text();
    EXPECT_EQ(trigger(), "TRUE");
  }
  const auto released = rec.Reconcile({}, "ns", "release");
  EXPECT_FALSE(released.err) << released.err.Text();
  EXPECT_EQ(trigger(), "false");
  // One release call per reconcile: two refused and one that succeeded.
  EXPECT_EQ(manager->calls, 3);
}

// A spec edited between the job's read and its finalizer's write (the hook):
// the write meets the conflict and is made over the edit, and the reconcile
// ends there, to read the job again, with no migration pass and no status
// from its older spec; the next reconcile's pass has the edit.
TEST(KRaftMigrationJobFinalizer, AnEditBeforeItsWriteIsReadAgain) {
  namespace km = workflow::kraftmigration;
  // Keeps the Kafka name each pass saw, which tells both how many passes ran and whether they had
  // the edited spec.
  struct Passes final : km::Manager {
    std::vector<std::string> kafkas;  // the Kafka each pass was given
    std::pair<bool, errors::ErrorValue> Migrate(const http::RequestContext&,
                                                v1beta1::KRaftMigrationJob& job) override {
      kafkas.push_back(job.spec.dependencies->kafka->name);
      return {false, {}};
    }
    errors::Status RemoveCrLock(const http::RequestContext&,
                                const v1beta1::KRaftMigrationJob&) override {
      return {};
    }
  };
  kube::FakeClient client{ModelKinds()};
  // The reconciler works through the wrapper, while the test edits and checks through the plain
  // client, past the hook.
  kube::testing::HookedWriter hooked(client);
  controller_pkg::testing::RecordingRecorder recorder;
  auto manager = std::make_shared<Passes>();
  KRaftMigrationJobReconciler rec(
      Collaborators{hooked, hooked, {}, recorder},
      controller_pkg::NewBaseController("kraft-migration-job", hooked, recorder, {}), manager);
  const auto gvr = k8s::ResourceOf<v1beta1::KRaftMigrationJob>().GVR();
  client.Put({{"apiVersion", "platform.ostrel.example/v1beta1"},
              {"kind", "KRaftMigrationJob"},
              {"metadata", {{"name", "job"}, {"namespace", "ns"}}},
              {"spec",
               {{"dependencies",
                 {{"zookeeper", {{"name", "zk"}, {"namespace", "ns"}}},
                  {"kafka", {{"name", "kafka"}, {"namespace", "ns"}}},
                  {"kRaftController", {{"name", "kraft"}, {"namespace", "ns"}}}}}}}});
  bool edited = false;
  // Acts once, on the first update of a migration job, which is the finalizer's write.
  hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                     std::string_view) {
    if (edited || verb != "update" || r.resource != gvr.resource) return;
    // Set before the edit and never cleared. Without it the repeated finalizer write would meet
    // another edit, and so another conflict, each time.
    edited = true;
    // A merge patch that renames only the Kafka dependency; its namespace and the other
    // dependencies stay.
    json::Value patch = {{"spec", {{"dependencies", {{"kafka", {{"name", "kafka-b"}}}}}}}};
    auto p = client.Patch(gvr, "ns", "job", kube::PatchType::Merge, json::Marshal(patch));
    // Inside the lambda a failed assertion returns from the hook only; the reconcile then carries
    // on.
    ASSERT_TRUE(p) << p.error().Text();
  });
  Outcome o = rec.Reconcile({}, "ns", "job");
  hooked.SetHook(nullptr);
  // If the hook never fired there was no conflict, and the checks below would prove nothing.
  ASSERT_TRUE(edited) << "the reconcile wrote no finalizer";
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, controller_pkg::ResultReadAgain);
  EXPECT_TRUE(manager->kafkas.empty()) << "a pass ran on the older spec";
  auto stored = k8s::GetResource<v1beta1::KRaftMigrationJob>(client, "ns", "job");
  ASSERT_TRUE(stored) << stored.error().Text();
  // Compared with the whole list, so the finalizer must be there exactly once after the conflict.
  EXPECT_EQ(stored->metadata.finalizers,
            std::vector<std::string>{controller_pkg::KRaftMigrationJobFinalizer});
  // Shows that the second write was made over the fresh object and kept the edit.
  EXPECT_EQ(stored->spec.dependencies->kafka->name, "kafka-b")
      << "the finalizer's write put the older spec back";
  EXPECT_TRUE(stored->status == v1beta1::KRaftMigrationJobStatus{})
      << "a status was written from the older spec";

  // The finalizer is now in place, so this reconcile goes on to the pass. The list must hold
  // exactly one entry, with the edited name.
  o = rec.Reconcile({}, "ns", "job");
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(manager->kafkas, std::vector<std::string>{"kafka-b"});
}

// The reads of watched objects: the cache's copy when it has one (the API
// server's copy differs in the test so that the source shows), the API
// server's when the cache misses, NotFound when neither has it.
TEST(WatchedReader, CacheFirstAMissAskedOfTheServer) {
  kube::FakeClient cache, server;
  // The data records which store a copy was put in, so the value read back names its source.
  auto cm = [](const std::string& name, const std::string& from) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", "ns"}}},
                       {"data", {{"from", from}}}};
  };
  // "both" is in the two stores with different data, "new" only on the server, and "gone" in
  // neither.
  ASSERT_TRUE(cache.Create(kube::ConfigMaps, "ns", cm("both", "cache")));
  ASSERT_TRUE(server.Create(kube::ConfigMaps, "ns", cm("both", "server")));
  ASSERT_TRUE(server.Create(kube::ConfigMaps, "ns", cm("new", "server")));
  controller_pkg::testing::RecordingRecorder recorder;
  // The first member is the client that serves cached reads, the second the reader that asks the
  // API server.
  const Collaborators c{cache, server, {}, recorder};
  const WatchedReader reader(c);
  struct Case {
    std::string name, from;  // from "" = NotFound
  };
  for (const auto& k : std::vector<Case>{{"both", "cache"}, {"new", "server"}, {"gone", ""}}) {
    SCOPED_TRACE(k.name);
    auto got = reader.Get(kube::ConfigMaps, "ns", k.name);
    if (k.from.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(kube::IsNotFound(got.error()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->at("data").at("from"), k.from);
  }
  // The server holds two ConfigMaps and the cache one, so a size of 1 also shows that a list is
  // not completed from the server as Get is.
  auto list = reader.List(kube::ConfigMaps, "ns");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);  // lists come from the cache
}

}  // namespace
}  // namespace ostrel::controller
