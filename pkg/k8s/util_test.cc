#include "pkg/k8s/util.h"

#include <gtest/gtest.h>

#include "pkg/k8s/errors.h"
#include "platform/kube/fake.h"

namespace ostrel::k8s {
namespace {

json::Value Annotated(kube::FakeClient& c) {
  return c.Put(json::Value::parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"ns"},"data":{"a":"1"}})"));
}

Mutation AddAnnotation(std::string key, std::string value) {
  return [=](json::Value& obj) -> errors::Status {
    obj["metadata"]["annotations"][key] = value;
    return {};
  };
}

TEST(SafeUpdate, WritesOnceWithoutConflict) {
  kube::FakeClient c;
  json::Value obj = Annotated(c);
  ASSERT_TRUE(SafeUpdate(c, obj, AddAnnotation("k", "v")));
  EXPECT_EQ(c.Calls("update"), 1);
  EXPECT_EQ(obj["metadata"]["annotations"]["k"], "v");
  EXPECT_EQ(obj["metadata"]["resourceVersion"], c.Stored(kube::ConfigMaps, "ns", "cm")->at("metadata").at("resourceVersion"));
}

TEST(SafeUpdate, ConflictReappliesTheChangeToTheFreshObject) {
  kube::FakeClient c;
  json::Value stale = Annotated(c);
  // Someone else changes the data after our read.
  json::Value other = stale;
  other["data"]["a"] = "changed elsewhere";
  ASSERT_TRUE(c.Update(other));
  ASSERT_TRUE(SafeUpdate(c, stale, AddAnnotation("k", "v")));
  EXPECT_EQ(c.Calls("update"), 3);  // theirs, our stale write, our retry
  auto stored = *c.Stored(kube::ConfigMaps, "ns", "cm");
  EXPECT_EQ(stored["data"]["a"], "changed elsewhere");  // their change is kept
  EXPECT_EQ(stored["metadata"]["annotations"]["k"], "v");
  EXPECT_EQ(stale, stored);
}

TEST(PatchObject, WritesOnlyItsChangeAndKeepsItInMemory) {
  kube::FakeClient c;
  json::Value obj = Annotated(c);
  const json::Value read = obj["metadata"]["resourceVersion"];
  // Someone else changes the data after our read, and we change it in memory.
  json::Value other = obj;
  other["data"]["a"] = "changed elsewhere";
  ASSERT_TRUE(c.Update(other));
  obj["data"]["a"] = "in memory only";
  auto patch = json::Value::parse(R"({"metadata":{"annotations":{"k":"v","gone":null}}})");
  ASSERT_TRUE(PatchObject(c, obj, patch));
  auto stored = *c.Stored(kube::ConfigMaps, "ns", "cm");
  EXPECT_EQ(stored["data"]["a"], "changed elsewhere");
  EXPECT_EQ(stored["metadata"]["annotations"], json::Value::parse(R"({"k":"v"})"));
  EXPECT_EQ(obj["data"]["a"], "in memory only");
  EXPECT_EQ(obj["metadata"]["annotations"]["k"], "v");
  // The copy does not hold the other write: it keeps the version it was read
  // at, so that a later write from it conflicts instead of putting the data back.
  EXPECT_EQ(obj["metadata"]["resourceVersion"], read);
  EXPECT_FALSE(c.Update(obj));
  // With nothing written in between, the copy takes the stored version.
  json::Value fresh = *c.Stored(kube::ConfigMaps, "ns", "cm");
  ASSERT_TRUE(
      PatchObject(c, fresh, json::Value::parse(R"({"metadata":{"annotations":{"k3":"v3"}}})")));
  EXPECT_EQ(fresh, *c.Stored(kube::ConfigMaps, "ns", "cm"));

  // A failed write keeps the change in memory and returns the API error.
  c.SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> {
    if (verb == "patch") return kube::ErrorFromResponse(404, R"({"kind":"Status","reason":"NotFound","code":404})");
    return std::nullopt;
  });
  auto r = PatchObject(c, obj, json::Value::parse(R"({"metadata":{"annotations":{"k2":"v2"}}})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(obj["metadata"]["annotations"]["k2"], "v2");
}

TEST(SafeUpdate, GivesUpAfterTheAttempts) {
  kube::FakeClient c;
  json::Value obj = Annotated(c);
  json::Value before = obj;
  c.SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> {
    if (verb == "update") return kube::ErrorFromResponse(409, R"({"kind":"Status","reason":"Conflict","code":409})");
    return std::nullopt;
  });
  auto r = SafeUpdate(c, obj, AddAnnotation("k", "v"), 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error()));
  EXPECT_EQ(c.Calls("update"), 3);
  EXPECT_EQ(obj, before);

  c.SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> {
    if (verb == "update") return kube::ErrorFromResponse(403, R"({"kind":"Status","reason":"Forbidden","code":403})");
    return std::nullopt;
  });
  auto f = SafeUpdate(c, obj, AddAnnotation("k", "v"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsForbidden(f.error()));
  EXPECT_EQ(c.Calls("update"), 4);  // not retried
}

json::Value Pod(const std::string& name, const std::string& ownerUID) {
  json::Value p = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", "ns"}}}};
  if (!ownerUID.empty()) p["metadata"]["ownerReferences"] = json::Value::array({{{"kind", "StatefulSet"}, {"uid", ownerUID}}});
  return p;
}

TEST(GetStatefulSetPods, CountsOnlyOwnedPods) {
  kube::FakeClient c;
  c.Put(Pod("kafka-0", "sts-uid"));
  c.Put(Pod("kafka-1", "sts-uid"));
  c.Put(Pod("other-0", "other-uid"));
  c.Put(Pod("loose", ""));
  json::Value sts = {{"metadata", {{"name", "kafka"}, {"namespace", "ns"}, {"uid", "sts-uid"}}}, {"spec", {{"replicas", 3}}}};
  auto r = GetStatefulSetPods(sts, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Number of pods found for statefulset does not match replica count, found 2, replica 3");
  sts["spec"]["replicas"] = 2;
  auto ok = GetStatefulsetPods(sts, c);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0]["metadata"]["name"], "kafka-0");
}

TEST(GetSecrets, ReturnsEveryFailure) {
  kube::FakeClient c;
  auto nf = GetSecrets("s", "ns", c);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(IsNotFound(nf.error()));
  c.SetHook([](std::string_view, const kube::GroupVersionResource&, std::string_view, std::string_view)
                -> std::optional<kube::ApiError> { return kube::ErrorFromResponse(403, ""); });
  auto forbidden = GetSecrets("s", "ns", c);
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(IsForbidden(forbidden.error()));
}

}  // namespace
}  // namespace ostrel::k8s
