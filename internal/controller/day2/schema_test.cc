// The Schema reconciler through the real Lexicor client against the REST
// test server (answers written from the service's documentation).

#include "internal/controller/day2/schema.h"

#include <gtest/gtest.h>

#include "internal/controller/day2/fixture_test.h"
#include "pkg/common/names.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/transformers/day2/schema/schema.h"

namespace ostrel::controller::day2 {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace ann = controller_pkg::annotations;
namespace sc = transformers::day2::schema;
using namespace std::chrono_literals;

rt::Reply RegistryReply(int status, std::string body) {
  return rt::Text(status, std::move(body), "application/vnd.lexicor.v1+json");
}
rt::Reply NotFound(int code, std::string message) {
  return RegistryReply(404, R"({"error_code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})");
}

TEST(SchemaVersions, Annotations) {
  struct Case {
    std::string value;
    std::vector<std::int32_t> want;
    std::string err;
  } cases[] = {
      {"3", {3}, ""},
      {"[3,4]", {3, 4}, ""},
      {"[]", {}, ""},
      {"-1", {}, "soft delete version cannot be negative"},
      {"[2,-1]", {}, "soft delete version cannot be negative"},
      {"three", {}, "soft delete annotation incorrectly formatted"},
      {"3.5", {}, "soft delete annotation incorrectly formatted"},
      {"[\"3\"]", {}, "soft delete annotation incorrectly formatted"},
      {"2147483648", {}, "soft delete annotation incorrectly formatted"},
      {"{\"v\":3}", {}, "soft delete annotation incorrectly formatted"},
  };
  for (const auto& c : cases) {
    auto got = sc::ParseVersions(c.value, "soft");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.err) << c.value;
      EXPECT_EQ(errors::GetKind(got.error()), errors::KindInputValidationError);
    }
  }
}

TEST(SchemaReferences, Conversion) {
  struct Case {
    v1beta1::SchemaReference ref;
    std::string name, err;
  } cases[] = {
      {{"avro", v1beta1::Avro{"com.example.Id"}, {}, {}, "ids", 1}, "com.example.Id", ""},
      {{"json", {}, v1beta1::JSON{"id.json"}, {}, "ids", 1}, "id.json", ""},
      {{"protobuf", {}, {}, v1beta1::Protobuf{"id.proto"}, "ids", 1}, "id.proto", ""},
      {{"xml", {}, {}, {}, "ids", 1}, "", ""},
      {{"", {}, {}, {}, "ids", 1}, "", "schema reference must have format specified"},
      {{"avro", {}, {}, {}, "ids", 1}, "", "schema reference with avro type must have avro name specified"},
      {{"json", {}, {}, {}, "ids", 1}, "", "schema reference with json type must have json url specified"},
      {{"protobuf", {}, {}, {}, "ids", 1}, "", "schema reference with protobuf type must have protobuf file specified"},
  };
  for (const auto& c : cases) {
    auto got = sc::getSchemaReference(c.ref);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.ref.format;
      EXPECT_EQ(got->Name, c.name);
      EXPECT_EQ(got->Subject, "ids");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(SchemaHash, ConfigMapGeneratorForm) {
  // Ten characters of the tooling's alphabet, changing with name and text.
  const std::string h = sc::ContentHash("cm", "{\"type\":\"string\"}");
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.find_first_of("013ae"), std::string::npos) << h;
  EXPECT_NE(h, sc::ContentHash("cm2", "{\"type\":\"string\"}"));
  EXPECT_NE(h, sc::ContentHash("cm", "{\"type\":\"int\"}"));
}

class SchemaTest : public fixture::Day2Test {
 protected:
  SchemaTest() {
    // The registry: no subject-level settings, the global ones, registration.
    registry.On("GET", "/config/orders", NotFound(40408, "Subject 'orders' does not have subject-level compatibility configured"));
    registry.On("GET", "/mode/orders", NotFound(40409, "Subject 'orders' does not have subject-level mode configured"));
    registry.On("GET", "/config", RegistryReply(200, R"({"compatibilityLevel":"BACKWARD"})"));
    registry.On("GET", "/mode", RegistryReply(200, R"({"mode":"READWRITE"})"));
    registry.On("POST", "/subjects/orders/versions", RegistryReply(200, R"({"id":7})"));
    registry.On("GET", "/subjects/orders/versions/latest",
                RegistryReply(200, R"({"subject":"orders","version":5,"id":7,"schemaType":"AVRO","schema":"\"string\""})"));
    ConfigMap("\"string\"");
    v1beta1::Schema s;
    s.apiVersion = "platform.ostrel.example/v1beta1";
    s.kind = "Schema";
    s.metadata.namespace_ = "apps";
    s.metadata.name = "orders";
    s.metadata.uid = "uid-orders";
    s.metadata.generation = 1;
    s.spec.lexicorRest = v1beta1::Day2HttpRestRef{};
    s.spec.lexicorRest->endpoint = registry.URL();
    s.spec.data.format = "avro";
    s.spec.data.configRef = "cm";
    Put(s);
  }
  void ConfigMap(const std::string& text) {
    api.Put(json::Value{{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", "cm"}, {"namespace", "apps"}}},
                        {"data", {{"schema", text}}}});
  }
  Outcome Run() { return r->Reconcile({}, "apps", "orders"); }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& q : registry.Requests()) out.push_back(q.Method + " " + q.Target);
    registry.Clear();
    return out;
  }
  bool Posted(const std::vector<std::string>& calls) {
    return std::find(calls.begin(), calls.end(), "POST /subjects/orders/versions") != calls.end();
  }
  v1beta1::Schema Stored() { return Get<v1beta1::Schema>("orders"); }
  const status::Condition* Condition(const char* type) {
    static v1beta1::Schema keep;
    keep = Stored();
    return status::FindStatusCondition(keep.status.conditions, type);
  }

  rt::ReplayServer registry;
  std::unique_ptr<SchemaReconciler> r =
      Make<SchemaReconciler>(SchemaControllerName, lexicor_client::LexicorRestAPIFactory(lexicor_client::NewLexicorRestAPI));
};

TEST_F(SchemaTest, RegistersFromTheConfigMapOnceAndAgainWhenTheTextChanges) {
  Outcome o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, result);  // reconciled again only on events
  auto calls = Calls();
  EXPECT_TRUE(Posted(calls));
  auto s = Stored();
  EXPECT_EQ(s.status.state, "SUCCEEDED");
  EXPECT_EQ(s.status.appState, "Created");
  EXPECT_EQ(s.status.subject, "orders");
  EXPECT_EQ(s.status.id, 7);
  EXPECT_EQ(s.status.version, 5);
  EXPECT_EQ(s.status.format, "avro");
  EXPECT_EQ(s.status.compatibilityLevel, "BACKWARD");
  EXPECT_EQ(s.status.mode, "READWRITE");
  EXPECT_EQ(s.status.lexicorEndpoint, registry.URL());
  EXPECT_FALSE(s.status.lexicorTLS);
  EXPECT_EQ(s.metadata.finalizers, std::vector<std::string>{controller_pkg::SchemaFinalizer});
  EXPECT_EQ(s.metadata.annotations[ann::ConfigRevisionAnnotation], sc::ContentHash("cm", "\"string\""));
  ASSERT_NE(Condition(sc::FailedCreateVersionCondition), nullptr);
  EXPECT_EQ(Condition(sc::FailedCreateVersionCondition)->status, "False");
  EXPECT_EQ(Condition(sc::FailedCreateVersionCondition)->message, "successfully created schema version 5");
  // The ConfigMap is held by the Schema.
  auto cm = api.Get(kube::builtin::ConfigMap().GVR(), "apps", "cm");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["metadata"]["ownerReferences"][0]["kind"], "Schema");

  // Unchanged: the levels are read again, nothing is registered.
  ASSERT_FALSE(Run().err);
  calls = Calls();
  EXPECT_FALSE(Posted(calls));
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /config/orders", "GET /config", "GET /mode/orders", "GET /mode"}));
  // Only the format changes: nothing registered either.
  Update<v1beta1::Schema>("orders", [](auto& x) { x.spec.data.format = "AVRO"; });
  ASSERT_FALSE(Run().err);
  EXPECT_FALSE(Posted(Calls()));

  // A new text registers a new version.
  ConfigMap("\"int\"");
  ASSERT_FALSE(Run().err);
  EXPECT_TRUE(Posted(Calls()));
  EXPECT_EQ(Stored().metadata.annotations[ann::ConfigRevisionAnnotation], sc::ContentHash("cm", "\"int\""));
}

TEST_F(SchemaTest, FailedRegistrationKeepsTheOldHashAndIsRetried) {
  // The registry answers with a page that is no JSON.
  registry.On("POST", "/subjects/orders/versions", rt::Text(500, "<html>" + std::string(4096, 'x') + "</html>", "text/html"));
  events.Take();
  Outcome o = Run();
  EXPECT_FALSE(o.err);  // mapped: an event and 10 s
  EXPECT_EQ(o.result.requeueAfter, controller_pkg::MappingFor(errors::KindAppIssue)->requeueAfter);
  auto s = Stored();
  EXPECT_EQ(s.status.state, "ERROR");
  EXPECT_EQ(s.status.appState, "Failed");
  EXPECT_EQ(fixture::AppReady(s.status.conditions).reason, "CreateFailed");
  EXPECT_FALSE(s.metadata.annotations.contains(ann::ConfigRevisionAnnotation));
  ASSERT_NE(Condition(sc::FailedCreateVersionCondition), nullptr);
  EXPECT_EQ(Condition(sc::FailedCreateVersionCondition)->status, "True");
  auto seen = events.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("500 Internal Server Error"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("/subjects/orders/versions"), std::string::npos) << seen[0];
  // The next reconcile registers again and succeeds.
  registry.On("POST", "/subjects/orders/versions", RegistryReply(200, R"({"id":7})"));
  Calls();
  ASSERT_FALSE(Run().err);
  EXPECT_TRUE(Posted(Calls()));
  s = Stored();
  EXPECT_EQ(s.status.state, "SUCCEEDED");
  EXPECT_EQ(s.status.version, 5);
  EXPECT_EQ(s.metadata.annotations[ann::ConfigRevisionAnnotation], sc::ContentHash("cm", "\"string\""));
}

TEST_F(SchemaTest, MissingConfigMapIsAnInputError) {
  api.Delete(kube::builtin::ConfigMap().GVR(), "apps", "cm");
  events.Take();
  Outcome o = Run();
  EXPECT_EQ(o.result.requeueAfter, 30s);
  auto seen = events.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("InputError"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("data section missing  key [schema] in the configRef [cm]"), std::string::npos) << seen[0];
  EXPECT_FALSE(Posted(Calls()));
}

TEST_F(SchemaTest, SoftDeleteByAnnotationAndBadValues) {
  ASSERT_FALSE(Run().err);
  Calls();
  registry.On("DELETE", "/subjects/orders/versions/3", RegistryReply(200, "3"));
  registry.On("DELETE", "/subjects/orders/versions/4", NotFound(40402, "Version 4 not found."));
  Update<v1beta1::Schema>("orders", [](auto& x) { x.metadata.annotations[ann::SoftDeleteVersionsAnnotation] = "[3,4]"; });
  ASSERT_FALSE(Run().err);
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DELETE /subjects/orders/versions/3"), calls.end());
  auto s = Stored();
  EXPECT_EQ(s.status.softDeletedVersions, (std::vector<std::int32_t>{3, 4}));
  ASSERT_NE(Condition(sc::SuccessfulSoftDeleteVersionsCondition), nullptr);
  EXPECT_EQ(Condition(sc::SuccessfulSoftDeleteVersionsCondition)->message, "versions successfully deleted: [3 4]");
  // Recorded versions are not sent again while the annotation stays.
  ASSERT_FALSE(Run().err);
  calls = Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("DELETE"); }), 0);

  struct Bad {
    const char* key;
    std::string value, text;
  } bad[] = {
      {ann::SoftDeleteVersionsAnnotation, "-1", "soft delete version cannot be negative"},
      {ann::SoftDeleteVersionsAnnotation, "[-1]", "soft delete version cannot be negative"},
      {ann::DeleteVersionsAnnotation, "x", "hard delete annotation incorrectly formatted"},
      {ann::DeleteVersionsAnnotation, "5", "cannot hard delete latest schema version 5"},
  };
  for (const auto& b : bad) {
    Update<v1beta1::Schema>("orders", [&](auto& x) {
      x.metadata.annotations.erase(ann::SoftDeleteVersionsAnnotation);
      x.metadata.annotations[b.key] = b.value;
    });
    events.Take();
    Outcome o = Run();
    EXPECT_EQ(o.result.requeueAfter, 30s) << b.value;
    auto seen = events.Take();
    ASSERT_EQ(seen.size(), 1u) << b.value;
    EXPECT_NE(seen[0].find(b.text), std::string::npos) << seen[0];
    EXPECT_EQ(Stored().status.state, "ERROR");
    Update<v1beta1::Schema>("orders", [&](auto& x) { x.metadata.annotations.erase(b.key); });
  }
  calls = Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("DELETE"); }), 0);
}

TEST_F(SchemaTest, ChangedEndpointIsRefusedBeforeAnyCall) {
  ASSERT_FALSE(Run().err);
  rt::ReplayServer other;
  Update<v1beta1::Schema>("orders", [&](auto& x) { x.spec.lexicorRest->endpoint = other.URL(); });
  Calls();
  Outcome o = Run();
  ASSERT_TRUE(o.err);  // kind 18 goes back to the controller runtime
  EXPECT_EQ(errors::GetKind(o.err), errors::KindNotSupportIssue);
  EXPECT_EQ(o.err.Text(), "lexicor endpoint cannot be changed");
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Stored().status.state, "ERROR");
}

TEST_F(SchemaTest, DeletionDeletesTheSubjectAndReleasesTheConfigMap) {
  ASSERT_FALSE(Run().err);
  registry.On("DELETE", "/subjects/orders", RegistryReply(200, "[5]"));
  Calls();
  Update<v1beta1::Schema>("orders", [](auto& x) { x.metadata.annotations[ann::BlockReconcileAnnotation] = "true"; });
  Delete<v1beta1::Schema>("orders");
  int secretLists = 0;
  api.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                  std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "list" && r == kube::Secrets) ++secretLists;
    return std::nullopt;
  });
  Outcome o = Run();
  api.SetHook(nullptr);
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DELETE /subjects/orders", "DELETE /subjects/orders?permanent=true"}));
  EXPECT_TRUE(Stored().metadata.finalizers.empty());
  EXPECT_EQ(secretLists, 1);  // the referenced Secrets are released once
  auto cm = api.Get(kube::builtin::ConfigMap().GVR(), "apps", "cm");
  ASSERT_TRUE(cm);
  const auto& meta = (*cm)["metadata"];
  EXPECT_TRUE(!meta.contains("ownerReferences") || meta["ownerReferences"].empty()) << meta.dump();
  EXPECT_TRUE(!meta.contains("finalizers") || meta["finalizers"].empty()) << meta.dump();
}

TEST_F(SchemaTest, DeletingASubjectThatIsGoneEndsWell) {
  ASSERT_FALSE(Run().err);
  registry.On("DELETE", "/subjects/orders", NotFound(40401, "Subject 'orders' not found."));
  Delete<v1beta1::Schema>("orders");
  ASSERT_FALSE(Run().err);
  EXPECT_TRUE(Stored().metadata.finalizers.empty());
}

}  // namespace
}  // namespace ostrel::controller::day2
