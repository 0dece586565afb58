// Answers the REST clients do not expect, through the real Kafka REST and
// Lexicor clients against the REST test server: nothing crashes, nothing is
// stored as success, the error names method or URL and status, and the
// app-ready condition keeps at most 400 bytes of it.

#include <gtest/gtest.h>

#include "internal/controller/day2/day2.h"
#include "internal/controller/day2/fixture_test.h"
#include "internal/controller/day2/schema.h"
#include "pkg/restapi/core/testing/replay_server.h"

namespace ostrel::controller::day2 {
namespace {

namespace rt = ::ostrel::restapi::core::testing;

// The name labels failures and also selects the extra check for the 502 case in
// ExpectFailedAndCut.
struct Answer {
  std::string name;
  rt::Reply reply;
};

// Six replies, from valid JSON of the wrong shape to an empty body. The 502 body has 2013 bytes,
// far beyond the 400 that the condition may hold, and the large one is an array with 3 MiB of
// blanks that is never closed. The argument has to parse as JSON but carry wrong types for the
// endpoint under test.
std::vector<Answer> Answers(const std::string& wellFormedButWrong) {
  return {
      {"HTML page", rt::Text(200, "<html><body>gateway login</body></html>", "text/html")},
      {"502 from a proxy", rt::Text(502, "<html>" + std::string(2000, 'x') + "</html>", "text/html")},
      {"no JSON", rt::JSON(200, "{\"data\": [")},
      {"wrong types", rt::JSON(200, wellFormedButWrong)},
      {"megabytes", rt::JSON(200, "[" + std::string(3 << 20, ' ') + "1")},
      {"empty body", rt::NoContentType(200, "")},
  };
}

// Checks a failure that was stored rather than returned: state ERROR, an app-ready condition that
// is not "True" with a short message, and exactly one warning event.
void ExpectFailedAndCut(const std::string& what, const std::string& state, const std::vector<v1beta1::Condition>& cs,
                        const std::vector<std::string>& events) {
  EXPECT_EQ(state, "ERROR") << what;
  const status::Condition& ready = fixture::AppReady(cs);
  EXPECT_NE(ready.status, "True") << what;
  EXPECT_FALSE(ready.message.empty()) << what;
  EXPECT_LE(ready.message.size(), 400u) << what;
  // An answer of the server: method, URL and status line.
  if (what == "502 from a proxy") { EXPECT_NE(ready.message.find("GET http://127.0.0.1:"), std::string::npos) << ready.message; }
  // Leaves the helper when the count is off, since events[0] below needs an entry.
  ASSERT_EQ(events.size(), 1u) << what;
  EXPECT_NE(events[0].find("Warning"), std::string::npos) << what << ": " << events[0];
}

class BadAnswers : public fixture::Day2Test {};

TEST_F(BadAnswers, KafkaTopicThroughTheRealClient) {
  rt::ReplayServer server;
  auto r = Make<KafkaTopicReconciler>(KafkaTopicControllerName, kafka_rest::KafkaRestAPIFactory(kafka_rest::NewKafkaRestAPI));
  // cluster_id is a number and the inner kind a list, so the JSON parses but does not fit a
  // cluster list.
  for (auto& a : Answers(R"({"kind":"KafkaClusterList","data":[{"cluster_id":17,"kind":["x"]}]})")) {
    SCOPED_TRACE(a.name);
    server.On("GET", "/kafka/v3/clusters", a.reply);
    v1beta1::KafkaTopic t;
    t.apiVersion = "platform.ostrel.example/v1beta1";
    t.kind = "KafkaTopic";
    t.metadata.namespace_ = "apps";
    t.metadata.name = "t";
    t.metadata.generation = 1;
    t.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
    t.spec.kafkaRest->endpoint = server.URL();
    Put(t);
    // Drops the events recorded so far, so that the count of one covers this Reconcile alone.
    events.Take();
    Outcome o = r->Reconcile({}, "apps", "t");
    auto got = Get<v1beta1::KafkaTopic>("t");
    // Two outcomes are accepted. A returned error has to name the request path; without one, the
    // failure must be in the stored status.
    if (o.err) {
      EXPECT_NE(o.err.Text().find("/kafka/v3"), std::string::npos) << o.err.Text();
    } else {
      ExpectFailedAndCut(a.name, got.status.state, got.status.conditions, events.Take());
    }
    EXPECT_NE(got.status.state, "CREATED");
    EXPECT_TRUE(got.status.kafkaClusterID.empty());
    // Only the cluster lookup was tried.
    for (const auto& q : server.Requests()) EXPECT_EQ(q.Path(), "/kafka/v3/clusters");
    server.Clear();
    // The next answer uses the same resource name, so this one is removed to start again from an
    // empty status.
    api.Delete(k8s::ResourceOf<v1beta1::KafkaTopic>().GVR(), "apps", "t");
  }
}

TEST_F(BadAnswers, SchemaThroughTheRealClient) {
  rt::ReplayServer server;
  auto r = Make<SchemaReconciler>(SchemaControllerName,
                                  lexicor_client::LexicorRestAPIFactory(lexicor_client::NewLexicorRestAPI));
  // The schema text is valid Avro, so a failure comes from the server's answer and not from the
  // input.
  api.Put(json::Value{{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "cm"}, {"namespace", "apps"}}},
                      {"data", {{"schema", "\"string\""}}}});
  // A list stands where the compatibility level should be a string.
  for (auto& a : Answers(R"({"compatibilityLevel":["BACKWARD"]})")) {
    SCOPED_TRACE(a.name);
    server.On("GET", "/config/s", a.reply);
    v1beta1::Schema s;
    s.apiVersion = "platform.ostrel.example/v1beta1";
    s.kind = "Schema";
    s.metadata.namespace_ = "apps";
    s.metadata.name = "s";
    s.metadata.generation = 1;
    s.spec.lexicorRest = v1beta1::Day2HttpRestRef{};
    s.spec.lexicorRest->endpoint = server.URL();
    s.spec.data = {"avro", "cm"};
    Put(s);
    events.Take();
    Outcome o = r->Reconcile({}, "apps", "s");
    auto got = Get<v1beta1::Schema>("s");
    if (o.err) {
      EXPECT_NE(o.err.Text().find("/config/s"), std::string::npos) << o.err.Text();
    } else {
      ExpectFailedAndCut(a.name, got.status.state, got.status.conditions, events.Take());
    }
    EXPECT_EQ(got.status.version, 0);
    // Nothing was registered.
    for (const auto& q : server.Requests()) EXPECT_EQ(q.Method, "GET") << q.Target;
    server.Clear();
    api.Delete(k8s::ResourceOf<v1beta1::Schema>().GVR(), "apps", "s");
  }
}

}  // namespace
}  // namespace ostrel::controller::day2
