/*
 * Pins the FNV-1a state to known values and checks which differences between templates the hash
 * must ignore and which it must show. The template tests compare against one base hash, computed
 * from Template() with a collision count of 1, so a differing result can be traced to the single
 * edit made. The last test covers reuse of a hash state.
 */
#include "pkg/util/pod_template_hash.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ostrel::util {
namespace {

// Parsed anew on each call, so an edit made by one check does not carry over into the next.
json::Value Template() {
  return json::Value::parse(R"({
    "metadata": {"labels": {"app": "kafka", "type": "kafka"},
                 "annotations": {"platform.ostrel.example/config-revision-hash": "abc"}},
    "spec": {"containers": [{"name": "kafka", "image": "kafka:1", "ports": [{"containerPort": 9092}]}],
             "terminationGracePeriodSeconds": 30}
  })");
}

TEST(Fnv32a, KnownVectors) {
  Fnv32a h;
  // A fresh state already holds the offset basis, which is also the hash of empty input.
  EXPECT_EQ(h.Sum32(), 0x811c9dc5u);
  h.Write("a");
  EXPECT_EQ(h.Sum32(), 0xe40c292cu);
  // Without the reset "foobar" would be hashed on top of the "a" written before.
  h.Reset();
  h.Write("foobar");
  EXPECT_EQ(h.Sum32(), 0xbf9cf968u);
}

TEST(ComputePodTemplateHash, StableAndSensitiveToEveryField) {
  const std::string base = ComputePodTemplateHash(Template(), 1);
  EXPECT_EQ(ComputePodTemplateHash(Template(), 1), base);
  // These ten characters are the images of the ten decimal digits; any other would mean that the
  // alphabet or the mapping has changed.
  for (char c : base) EXPECT_NE(std::string_view("456789bcdf").find(c), std::string_view::npos) << base;

  // Same content, other key order and a null member: same hash.
  json::Value reordered = json::Value::parse(R"({
    "spec": {"terminationGracePeriodSeconds": 30.0, "affinity": null,
             "containers": [{"ports": [{"containerPort": 9092}], "image": "kafka:1", "name": "kafka"}]},
    "metadata": {"annotations": {"platform.ostrel.example/config-revision-hash": "abc"},
                 "labels": {"type": "kafka", "app": "kafka"}}
  })");
  EXPECT_EQ(ComputePodTemplateHash(reordered, 1), base);

  // Applies one edit to a fresh template and hashes it with the same count as base.
  auto changed = [&](auto edit) {
    json::Value t = Template();
    edit(t);
    return ComputePodTemplateHash(t, 1);
  };
  EXPECT_NE(changed([](json::Value& t) { t["metadata"]["labels"]["app"] = "kafka2"; }), base);
  // An empty string is a value and is written to the dump, unlike a null member, which is dropped.
  EXPECT_NE(changed([](json::Value& t) { t["metadata"]["annotations"]["x"] = ""; }), base);
  EXPECT_NE(changed([](json::Value& t) { t["spec"]["containers"][0]["ports"][0]["containerPort"] = 9093; }),
            base);
  EXPECT_NE(changed([](json::Value& t) { t["spec"]["containers"][0]["image"] = "kafka:2"; }), base);
  // A string that looks like the number is not the number.
  EXPECT_NE(changed([](json::Value& t) { t["spec"]["terminationGracePeriodSeconds"] = "30"; }), base);
  // An empty list is not an absent one.
  EXPECT_NE(changed([](json::Value& t) { t["spec"]["volumes"] = json::Value::array(); }), base);

  // The collision count enters the hash.
  EXPECT_NE(ComputePodTemplateHash(Template(), 2), base);
  // Leaving the count out is not the same as giving 1, because no count bytes are written then.
  EXPECT_NE(ComputePodTemplateHash(Template(), std::nullopt), base);
}

TEST(DeepHashObject, ResetsTheStateFirst) {
  Fnv32a a, b;
  // Puts a in a different state from b, so the sums can agree only if DeepHashObject discards what
  // was written before.
  a.Write("leftover");
  DeepHashObject(a, Template());
  DeepHashObject(b, Template());
  EXPECT_EQ(a.Sum32(), b.Sum32());
}

}  // namespace
}  // namespace ostrel::util
