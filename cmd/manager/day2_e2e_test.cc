// Day-2 resources end to end: the manager binary against the local control
// plane, watching a namespace of this test's own, and REST test servers of
// this program standing in for Kafka REST v3 and Lexicor (no open server of
// either API is installable).
//
// KafkaTopic: created with the expected requests, an unchanged resource
// makes none, a settings change one alteration, a changed endpoint is
// refused before any call, and deletion deletes the topic.
// Schema: a version registered from a ConfigMap, a version soft-deleted by
// annotation, and the subject deleted with the resource.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/status/status.h"
#include "platform/ctrl/testing/eventually.h"

extern char** environ;

namespace ostrel::manager {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
using namespace std::chrono_literals;
using ctrl::testing::Eventually;

// The manager program, stopped with SIGTERM at the end.
class Manager {
 public:
  // Starts the program for one namespace. Standard error goes to a log file named after that
  // namespace, which failing tests point to, and standard output is discarded.
  explicit Manager(const std::string& ns) {
    std::vector<std::string> args{OSTREL_MANAGER_BINARY, "--namespaces", ns, "--metrics-addr", "0"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must be complete by now, since growing the
    // vector could move them. The null pointer that follows ends the list, as posix_spawn
    // requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Port 0 lets the system choose a free port, so several managers can run on one machine. The
    // entry stands ahead of the inherited ones, so a search from the front meets it first.
    std::vector<std::string> env{"OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:0"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    log_ = ::testing::TempDir() + "/manager-" + ns + ".log";
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The program path is used as given, without a search through PATH. On failure the pid is set
    // to -1 explicitly, because posix_spawn leaves its value unspecified then.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Manager() {
    // This guard matters: kill with a pid of -1 would signal every process that this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits until the program has really ended. After the destructor returns, it makes no more
    // requests to the test servers, and no zombie process is left.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Says that the program was started, not that it is still alive.
  bool Running() const { return pid_ > 0; }
  const std::string& Log() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Holds what each test needs: a client, a namespace of its own, a REST server with prepared
// replies and the running manager. Without a client SetUp returns early but the test body still
// runs, which is why each test begins by checking the client.
class Day2E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The typed calls below address objects by apiVersion and kind, so this process needs the
    // group's kinds in the registry before it uses them.
    v1beta1::RegisterKinds(kube::KindRegistry::Default());
    ASSERT_NO_FATAL_FAILURE(client = controller_pkg::testing::ControlPlaneClient());
    if (!client) return;
    ns = controller_pkg::testing::CreateNamespace(*client, "day2-topic");
    // The id "c1" in this reply is the one that the paths of the later replies contain, and the
    // one that the tests expect in the status.
    server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"c1"}]})"));
    // Missing until created, then there.
    server.OnSequence("GET", "/kafka/v3/clusters/c1/topics/t",
                      {rt::JSON(404, R"({"error_code":40403,"message":"This server does not host this topic-partition."})"),
                       rt::JSON(200, R"({"topic_name":"t","partitions_count":6,"replication_factor":3})")});
    server.On("POST", "/kafka/v3/clusters/c1/topics",
              rt::JSON(201, R"({"topic_name":"t","partitions_count":6,"replication_factor":3})"));
    // Six partitions, ids 0 to 5, in agreement with the partitions_count of 6 in the topic
    // replies.
    server.On("GET", "/kafka/v3/clusters/c1/topics/t/partitions",
              rt::JSON(200, R"({"data":[{"partition_id":0},{"partition_id":1},{"partition_id":2},)"
                            R"({"partition_id":3},{"partition_id":4},{"partition_id":5}]})"));
    server.On("GET", "/kafka/v3/clusters/c1/topics/t/configs",
              rt::JSON(200, R"({"data":[{"name":"cleanup.policy","value":"compact"}]})"));
    server.On("POST", "/kafka/v3/clusters/c1/topics/t/configs:alter", rt::NoContentType(204, ""));
    server.On("DELETE", "/kafka/v3/clusters/c1/topics/t", rt::NoContentType(204, ""));
    // Started last, when the namespace exists and the replies are in place, so its first request
    // already finds an answer.
    manager = std::make_unique<Manager>(ns);
    ASSERT_TRUE(manager->Running());
  }
  void TearDown() override {
    // Stops the manager before the namespace goes, so it does not react to the clean-up.
    manager.reset();
    if (client && !ns.empty()) (void)client->Delete(kube::Namespaces, "", ns);
  }
  // Reads the topic anew on each call. A failed read of whatever cause gives nullopt, so a poll
  // for some state simply tries again.
  std::optional<v1beta1::KafkaTopic> Topic() {
    auto t = k8s::GetResource<v1beta1::KafkaTopic>(*client, ns, "t");
    if (!t) return std::nullopt;
    return *t;
  }
  // Returns the requests since the last call and clears the record, so each step of a test sees
  // only its own. Reading server.Requests() directly leaves the record as it is.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& q : server.Requests()) out.push_back(q.Method + " " + q.Path());
    server.Clear();
    return out;
  }
  // Reads, changes and writes in one attempt. The manager writes to the same object, so an update
  // may fail on an outdated resourceVersion; the next attempt starts from a fresh read. The
  // function may thus run more than once and must give the same result each time.
  void Change(const std::function<void(v1beta1::KafkaTopic&)>& f) {
    ASSERT_TRUE(Eventually([&] {
      auto t = Topic();
      if (!t) return false;
      f(*t);
      return static_cast<bool>(k8s::UpdateResource(*client, *t));
    }));
  }

  // The topic "t" of the test's namespace, not yet stored.
  v1beta1::KafkaTopic NewTopic() const {
    v1beta1::KafkaTopic t;
    t.apiVersion = "platform.ostrel.example/v1beta1";
    t.kind = "KafkaTopic";
    t.metadata.namespace_ = ns;
    t.metadata.name = "t";
    return t;
  }

  std::unique_ptr<kube::Client> client;
  std::string ns;
  rt::ReplayServer server;
  // Declared after the server, so it is destroyed first and the manager never outlives the server
  // it calls.
  std::unique_ptr<Manager> manager;
};

// The steps build on one stored topic and on the requests recorded so far, so their order matters.
TEST_F(Day2E2E, CreatedUnchangedAlteredRefusedAndDeleted) {
  if (!client) return;
  v1beta1::KafkaTopic t = NewTopic();
  t.spec.replicas = 3;
  t.spec.partitionCount = 6;
  // The reference is optional: it has to be made present before its endpoint can be set through
  // it.
  t.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
  t.spec.kafkaRest->endpoint = server.URL();
  t.spec.configs = {{"cleanup.policy", "compact"}};
  auto created = k8s::CreateResource(*client, t);
  ASSERT_TRUE(created) << created.error().Text();

  // Waits for the status and the annotation together. With the status subresource these are stored
  // by separate writes, so seeing one does not mean that the other has arrived.
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Topic();
        return got && got->status.state == "CREATED" &&
               got->metadata.annotations.contains(controller_pkg::annotations::LastSpecHashAnnotation);
      },
      60s))
      << "manager log: " << manager->Log();
  auto got = *Topic();
  EXPECT_EQ(got.status.appState, "Created");
  EXPECT_EQ(got.status.kafkaClusterID, "c1");
  EXPECT_EQ(got.status.kafkaRestEndpoint, server.URL());
  EXPECT_EQ(got.status.partitionCount, 6);
  EXPECT_EQ(got.status.replicas, 3);
  EXPECT_EQ(got.metadata.finalizers, std::vector<std::string>{controller_pkg::KafkaTopicFinalizer});
  const status::Condition* ready = status::FindStatusCondition(got.status.conditions, status::AppReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, "True");
  auto requests = server.Requests();
  // The next checks read indices 0 to 2, so fewer requests must end the test here. More are
  // allowed, since the manager may read the topic again after creating it.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].Method + " " + requests[0].Path(), "GET /kafka/v3/clusters");
  EXPECT_EQ(requests[1].Method + " " + requests[1].Path(), "GET /kafka/v3/clusters/c1/topics/t");
  // The creation follows the lookup, which the server answers with 404 the first time.
  EXPECT_EQ(requests[2].Method + " " + requests[2].Path(), "POST /kafka/v3/clusters/c1/topics");
  EXPECT_EQ(requests[2].Body,
            "{\"topic_name\":\"t\",\"partitions_count\":6,\"replication_factor\":3,\"configs\":[{\"name\":"
            "\"cleanup.policy\",\"value\":\"compact\"}]}\n");
  // Discards the requests of the creation; otherwise the check for silence below would count them.
  Calls();

  // Unchanged: the reconciles that the manager's own writes cause make no
  // request (a short look, as nothing is to be waited for).
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Calls().empty());

  // A settings change: one alteration.
  Change([](auto& x) { x.spec.configs["retention.ms"] = "1000"; });
  ASSERT_TRUE(server.WaitFor(1, 30s));
  // The API server gives a new object generation 1 and raises it to 2 with the change of the spec.
  // Once the status reports 2, the manager has handled the change and the requests can be counted.
  ASSERT_TRUE(Eventually([&] {
    auto x = Topic();
    return x && x->status.observedGeneration == 2;
  }));
  auto calls = Calls();
  // Counts only the alteration, as the manager may also read the topic and its settings on the
  // way.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /kafka/v3/clusters/c1/topics/t/configs:alter"), 1)
      << ::testing::PrintToString(calls);

  // A changed endpoint is refused before any call.
  rt::ReplayServer other;
  Change([&](auto& x) { x.spec.kafkaRest->endpoint = other.URL(); });
  ASSERT_TRUE(Eventually([&] {
    auto x = Topic();
    return x && x->status.state == "ERROR";
  }, 30s));
  // Neither the new endpoint nor the old one may see a request: the refusal has to come from
  // comparing the resource with its status alone.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(Calls().empty());

  // Back to the cluster, then deleted: DELETE, and the resource goes.
  Change([&](auto& x) { x.spec.kafkaRest->endpoint = server.URL(); });
  // Deletion waits until the manager has left the ERROR state, so it starts from a topic that is
  // in order again.
  ASSERT_TRUE(Eventually([&] {
    auto x = Topic();
    return x && x->status.state == "CREATED";
  }, 30s));
  ASSERT_TRUE(k8s::DeleteResource(*client, *Topic()));
  // The finalizer keeps the object stored after the delete call. It disappears only when the
  // manager has removed the finalizer, so its absence marks the end of the manager's work.
  ASSERT_TRUE(Eventually([&] { return !Topic(); }, 60s)) << "manager log: " << manager->Log();
  calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DELETE /kafka/v3/clusters/c1/topics/t"), calls.end())
      << ::testing::PrintToString(calls);
}

// The topic names no endpoint of its own and gets it from a KafkaRestClass in the same namespace.
TEST_F(Day2E2E, TopicThroughAKafkaRestClass) {
  if (!client) return;
  v1beta1::KafkaRestClass cls;
  cls.apiVersion = "platform.ostrel.example/v1beta1";
  cls.kind = "KafkaRestClass";
  cls.metadata.namespace_ = ns;
  cls.metadata.name = "rest";
  cls.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
  cls.spec.kafkaRest->endpoint = server.URL();
  ASSERT_TRUE(k8s::CreateResource(*client, cls));
  // The topic is created only after the class has its cluster id and endpoint in the status, so
  // the class is known to be resolved by then.
  ASSERT_TRUE(Eventually([&] {
    auto c = k8s::GetResource<v1beta1::KafkaRestClass>(*client, ns, "rest");
    return c && c->status.kafkaClusterID == "c1" && c->status.endpoint == server.URL();
  }, 60s)) << "manager log: " << manager->Log();
  v1beta1::KafkaTopic t = NewTopic();
  t.spec.kafkaRestClassRef = v1beta1::KafkaRestClassRef{"rest", ""};
  ASSERT_TRUE(k8s::CreateResource(*client, t));
  ASSERT_TRUE(Eventually([&] {
    auto x = Topic();
    return x && x->status.state == "CREATED";
  }, 60s)) << "manager log: " << manager->Log();
  // Both values must come by way of the class, since the topic's own spec holds neither.
  EXPECT_EQ(Topic()->status.kafkaClusterID, "c1");
  EXPECT_EQ(Topic()->status.kafkaRestEndpoint, server.URL());
  // Looks for the creation anywhere among the requests, because the manager's work on the class
  // uses the same server and its calls are recorded too.
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "POST /kafka/v3/clusters/c1/topics"), calls.end())
      << ::testing::PrintToString(calls);
  ASSERT_TRUE(k8s::DeleteResource(*client, *Topic()));
  ASSERT_TRUE(Eventually([&] { return !Topic(); }, 60s)) << "manager log: " << manager->Log();
}

// Builds a reply with the registry's own media type instead of plain JSON.
rt::Reply Registry(int status, std::string body) {
  return rt::Text(status, std::move(body), "application/vnd.lexicor.v1+json");
}

TEST_F(Day2E2E, SchemaRegisteredSoftDeletedAndDeleted) {
  if (!client) return;
  rt::ReplayServer lexicor;
  // The subject has no compatibility level or mode of its own, so both lookups give 404. The
  // BACKWARD and READWRITE expected in the status below can then come only from the global /config
  // and /mode replies.
  lexicor.On("GET", "/config/orders", Registry(404, R"({"error_code":40408,"message":"not configured"})"));
  lexicor.On("GET", "/mode/orders", Registry(404, R"({"error_code":40409,"message":"not configured"})"));
  lexicor.On("GET", "/config", Registry(200, R"({"compatibilityLevel":"BACKWARD"})"));
  lexicor.On("GET", "/mode", Registry(200, R"({"mode":"READWRITE"})"));
  lexicor.On("POST", "/subjects/orders/versions", Registry(200, R"({"id":21})"));
  lexicor.On("GET", "/subjects/orders/versions/latest",
             Registry(200, R"({"subject":"orders","version":3,"id":21,"schemaType":"AVRO","schema":"\"string\""})"));
  lexicor.On("DELETE", "/subjects/orders/versions/2", Registry(200, "2"));
  lexicor.On("DELETE", "/subjects/orders", Registry(200, "[1,3]"));
  // The schema text is "string" with its quotes, a complete Avro schema for a primitive type. The
  // ConfigMap is stored before the Schema that refers to it by name.
  json::Value cm{{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "orders-schema"}, {"namespace", ns}}},
                 {"data", {{"schema", "\"string\""}}}};
  ASSERT_TRUE(client->Create(kube::builtin::ConfigMap().GVR(), ns, cm));
  v1beta1::Schema s;
  s.apiVersion = "platform.ostrel.example/v1beta1";
  s.kind = "Schema";
  s.metadata.namespace_ = ns;
  s.metadata.name = "orders";
  s.spec.lexicorRest = v1beta1::Day2HttpRestRef{};
  s.spec.lexicorRest->endpoint = lexicor.URL();
  s.spec.data.format = "avro";
  s.spec.data.configRef = "orders-schema";
  ASSERT_TRUE(k8s::CreateResource(*client, s));
  auto get = [&]() -> std::optional<v1beta1::Schema> {
    auto x = k8s::GetResource<v1beta1::Schema>(*client, ns, "orders");
    if (!x) return std::nullopt;
    return *x;
  };
  ASSERT_TRUE(Eventually([&] {
    auto x = get();
    return x && x->status.state == "SUCCEEDED";
  }, 60s)) << "manager log: " << manager->Log();
  auto got = *get();
  EXPECT_EQ(got.status.subject, "orders");
  EXPECT_EQ(got.status.id, 21);
  // The registration reply carries only the id 21; version 3 comes from the reply for the latest
  // version.
  EXPECT_EQ(got.status.version, 3);
  EXPECT_EQ(got.status.compatibilityLevel, "BACKWARD");
  EXPECT_EQ(got.status.mode, "READWRITE");
  EXPECT_EQ(got.status.appState, "Created");
  EXPECT_EQ(got.metadata.finalizers, std::vector<std::string>{controller_pkg::SchemaFinalizer});

  // Soft delete of version 2 by annotation.
  ASSERT_TRUE(Eventually([&] {
    auto x = get();
    if (!x) return false;
    // The value is the text of a JSON list, so several versions could be named at once.
    x->metadata.annotations[controller_pkg::annotations::SoftDeleteVersionsAnnotation] = "[2]";
    return static_cast<bool>(k8s::UpdateResource(*client, *x));
  }));
  // A change of annotations does not raise the generation, so the wait looks at the list of
  // deleted versions and not at observedGeneration.
  ASSERT_TRUE(Eventually([&] {
    auto x = get();
    return x && x->status.softDeletedVersions == std::vector<std::int32_t>{2};
  }, 30s)) << "manager log: " << manager->Log();
  // Kept as a named copy because the condition is found as a pointer into its list; a temporary
  // would be gone by the time the message is read.
  const auto after = *get();
  const status::Condition* c =
      status::FindStatusCondition(after.status.conditions, "platform.ostrel.example/successful-soft-delete-versions");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->message, "versions successfully deleted: [2]");

  // Deletion deletes the subject, softly then for good, and releases the resource.
  lexicor.Clear();
  ASSERT_TRUE(k8s::DeleteResource(*client, *get()));
  ASSERT_TRUE(Eventually([&] { return !get(); }, 60s)) << "manager log: " << manager->Log();
  std::vector<std::string> deletes;
  for (const auto& q : lexicor.Requests())
    if (q.Method == "DELETE") deletes.push_back(q.Target);
  // The order counts: the soft deletion has to come before the permanent one. The earlier DELETE
  // of version 2 is not in the list, as the record was cleared before the resource was deleted.
  EXPECT_EQ(deletes, (std::vector<std::string>{"/subjects/orders", "/subjects/orders?permanent=true"}));
}

}  // namespace
}  // namespace ostrel::manager
