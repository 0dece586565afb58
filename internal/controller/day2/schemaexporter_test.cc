// The SchemaExporter reconciler through the real Lexicor client against the
// REST test server (answers written from the service's documentation): the
// exporter created, an unchanged spec looked at again without an update, a
// change sent with the exporter paused around it (a user's pause kept), the
// pause annotation carried out and reset, a failed resume remembered and
// repaired, a moved destination refused, and deletion.

#include "internal/controller/day2/schemaexporter.h"

#include <gtest/gtest.h>

#include "internal/controller/day2/fixture_test.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/json/json.h"

namespace ostrel::controller::day2 {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace ann = controller_pkg::annotations;
using std::chrono::seconds;

rt::Reply ExporterReply(int status, std::string body) {
  return rt::Text(status, std::move(body), "application/vnd.lexicor.v1+json");
}
rt::Reply State(const std::string& s) { return ExporterReply(200, R"({"name":"exp","state":")" + s + R"("})"); }
const rt::Reply kInfo =
    ExporterReply(200, R"({"name":"exp","subjects":["orders"],"contextType":"CUSTOM","context":"eu","config":{}})");

class SchemaExporterTest : public fixture::Day2Test {
 protected:
  SchemaExporterTest() {
    v1beta1::SchemaExporter se;
    se.apiVersion = "platform.ostrel.example/v1beta1";
    se.kind = "SchemaExporter";
    se.metadata.namespace_ = "apps";
    se.metadata.name = "exp";
    se.metadata.generation = 1;
    se.spec.sourceCluster = v1beta1::LexicorCluster{};
    se.spec.sourceCluster->lexicorRest = v1beta1::Day2HttpRestRef{};
    se.spec.sourceCluster->lexicorRest->endpoint = registry.URL();
    se.spec.subjects = {"orders"};
    se.spec.contextType = "AUTO";
    se.spec.contextName = "eu";
    se.spec.configs = {{"lexicor.url", "local:///"}, {"batch.size", "10"}};
    Put(se);
    for (const char* op : {"pause", "resume", "reset"})
      registry.On("PUT", std::string("/exporters/exp/") + op, ExporterReply(200, R"({"name":"exp"})"));
    registry.On("PUT", "/exporters/exp", ExporterReply(200, R"({"name":"exp"})"));
    registry.On("DELETE", "/exporters/exp", rt::NoContentType(204, ""));
  }
  Outcome Run() { return r->Reconcile({}, "apps", "exp"); }
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& q : registry.Requests())
      if (q.Method != "GET") out.push_back(q.Method + " " + q.Path());
    registry.Clear();
    return out;
  }
  void Created() {
    registry.OnSequence("GET", "/exporters/exp", {ExporterReply(404, R"({"error_code":40450,"message":"no exporter"})"), kInfo});
    registry.On("POST", "/exporters", ExporterReply(200, R"({"name":"exp"})"));
    registry.On("GET", "/exporters/exp/status", State("RUNNING"));
    Outcome o = Run();
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.result, result);
  }
  void ChangeSpec(const std::string& subject) {
    Update<v1beta1::SchemaExporter>("exp", [&](auto& se) { se.spec.subjects = {subject}; });
  }

  rt::ReplayServer registry;
  std::unique_ptr<SchemaExporterReconciler> r = Make<SchemaExporterReconciler>(
      SchemaExporterControllerName, lexicor_client::LexicorRestAPIFactory(lexicor_client::NewLexicorRestAPI));
};

TEST_F(SchemaExporterTest, CreatedUnchangedUpdatedAndDeleted) {
  Created();
  std::optional<rt::Recorded> post;
  for (const auto& q : registry.Requests())
    if (q.Method == "POST") post = q;
  ASSERT_TRUE(post);
  auto body = json::Value::parse(post->Body);
  EXPECT_EQ(body["name"], "exp");
  EXPECT_EQ(body["contextType"], "CUSTOM");  // a context name makes it custom
  EXPECT_EQ(body["context"], "eu");
  EXPECT_EQ(body["config"], (json::Value{{"batch.size", "10"}, {"lexicor.url", "local:///"}}));
  EXPECT_EQ(Changes(), std::vector<std::string>{"POST /exporters"});
  auto se = Get<v1beta1::SchemaExporter>("exp");
  EXPECT_EQ(se.status.state, "CREATED");
  EXPECT_EQ(se.status.appState, "Created");
  EXPECT_EQ(se.status.exporterStatus, "RUNNING");
  EXPECT_EQ(se.status.contextType, "CUSTOM");
  EXPECT_EQ(se.status.contextName, "eu");
  EXPECT_EQ(se.status.subjects, std::vector<std::string>{"orders"});
  EXPECT_EQ(se.status.sourceLexicor.endpoint, registry.URL());
  EXPECT_EQ(se.status.destinationLexicor.endpoint, "local:///");
  EXPECT_EQ(se.status.observedGeneration, 1);
  EXPECT_FALSE(se.metadata.annotations[ann::LastSpecHashAnnotation].empty());
  EXPECT_EQ(se.metadata.finalizers, std::vector<std::string>{controller_pkg::SchemaExporterFinalizer});

  // Unchanged: looked at again after 15 s, never updated.
  Outcome o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, requeue);
  EXPECT_TRUE(Changes().empty());

  // A change of a running exporter: pause, update, resume.
  ChangeSpec("payments");
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT /exporters/exp/pause", "PUT /exporters/exp",
                                                 "PUT /exporters/exp/resume"}));

  // The user's pause: carried out once, the annotation reset.
  Update<v1beta1::SchemaExporter>("exp", [](auto& se) {
    se.metadata.annotations[ann::SchemaExporterPauseAnnotation] = "True";
  });
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(Changes(), std::vector<std::string>{"PUT /exporters/exp/pause"});
  EXPECT_EQ(Get<v1beta1::SchemaExporter>("exp").metadata.annotations[ann::SchemaExporterPauseAnnotation], "false");

  // A change of a paused exporter leaves it paused.
  registry.On("GET", "/exporters/exp/status", State("PAUSED"));
  ChangeSpec("refunds");
  ASSERT_FALSE(Run().err);
  EXPECT_EQ(Changes(), std::vector<std::string>{"PUT /exporters/exp"});
  EXPECT_EQ(Get<v1beta1::SchemaExporter>("exp").status.exporterStatus, "PAUSED");

  // Deletion: paused already, so deleted without a pause or a resume.
  Delete<v1beta1::SchemaExporter>("exp");
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(Changes(), std::vector<std::string>{"DELETE /exporters/exp"});
  auto gone = k8s::GetResource<v1beta1::SchemaExporter>(api, "apps", "exp");
  EXPECT_TRUE(!gone || gone->metadata.finalizers.empty());
}

TEST_F(SchemaExporterTest, FailedResumeIsRememberedAndRepaired) {
  Created();
  registry.Clear();
  registry.On("PUT", "/exporters/exp/resume", ExporterReply(500, R"({"error_code":50001,"message":"resume broke"})"));
  ChangeSpec("payments");
  Outcome o = Run();
  EXPECT_FALSE(o.err);  // mapped: a Warning event, again after 10 s
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(10)}));
  auto se = Get<v1beta1::SchemaExporter>("exp");
  EXPECT_EQ(se.status.state, "ERROR");
  const status::Condition* c = status::FindStatusCondition(se.status.conditions, "platform.ostrel.example/failed-resume-on-update");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "True");
  EXPECT_EQ(c->message, "Schema exporter failed to resume on update");
  EXPECT_NE(c->reason.find("resume broke"), std::string::npos) << c->reason;
  Changes();

  // Next time: found paused, the spec hash not stored, so updated again and
  // resumed; the condition turns False.
  registry.On("GET", "/exporters/exp/status", State("PAUSED"));
  registry.On("PUT", "/exporters/exp/resume", ExporterReply(200, R"({"name":"exp"})"));
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT /exporters/exp", "PUT /exporters/exp/resume"}));
  se = Get<v1beta1::SchemaExporter>("exp");
  EXPECT_EQ(se.status.state, "CREATED");
  c = status::FindStatusCondition(se.status.conditions, "platform.ostrel.example/failed-resume-on-update");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "False");
  EXPECT_EQ(c->reason, "successfully resumed schema exporter on update");
}

TEST_F(SchemaExporterTest, AddedDestinationRefused) {
  Created();
  registry.Clear();
  Update<v1beta1::SchemaExporter>("exp", [&](auto& se) {
    se.spec.destinationCluster = v1beta1::LexicorCluster{};
    se.spec.destinationCluster->lexicorRest = v1beta1::Day2HttpRestRef{};
    se.spec.destinationCluster->lexicorRest->endpoint = "http://127.0.0.1:1";
  });
  Outcome o = Run();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "spec.destinationCluster cannot be changed");
  EXPECT_EQ(errors::GetKind(o.err), errors::KindNotSupportIssue);
  EXPECT_TRUE(registry.Requests().empty());
  EXPECT_EQ(Get<v1beta1::SchemaExporter>("exp").status.state, "ERROR");
}

}  // namespace
}  // namespace ostrel::controller::day2
