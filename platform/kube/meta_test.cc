/*
 * Checks time parsing and the exact JSON text of object metadata, which is then decoded and
 * compared with the original record.
 */
#include "platform/kube/meta.h"

#include <gtest/gtest.h>

#include "platform/kube/meta_codec.h"

namespace ostrel::kube {
namespace {

TEST(Time, RoundTripsRFC3339) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2024-02-29T23:59:58Z", "2024-02-29T23:59:58Z"},
      {"2024-03-01T01:00:00.123456Z", "2024-03-01T01:00:00Z"},
      {"2024-03-01T01:00:00+01:00", "2024-03-01T00:00:00Z"},
  };
  // The expected text is in UTC and whole seconds: 01:00 at +01:00 becomes 00:00Z, and .123456 is
  // dropped.
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->RFC3339(), c.want);
  }
  EXPECT_FALSE(Time::Parse("yesterday"));
  EXPECT_FALSE(Time::Parse("2024-13-01T00:00:00Z"));
}

TEST(ObjectMeta, CodecFollowsKubernetesPresence) {
  ObjectMeta m;
  m.name = "k";
  m.namespace_ = "ns";
  m.ownerReferences.push_back({"platform.ostrel.example/v1beta1", "Kafka", "k", "u1", true, true});
  std::string text = json::ToString(m);
  // Comparing the whole string pins key order too, and that the unset creationTimestamp is written
  // as null.
  EXPECT_EQ(text,
            R"({"name":"k","namespace":"ns","creationTimestamp":null,"ownerReferences":[{"apiVersion":)"
            R"("platform.ostrel.example/v1beta1","kind":"Kafka","name":"k","uid":"u1","controller":true,)"
            R"("blockOwnerDeletion":true}]})");
  auto back = json::FromString<ObjectMeta>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace ostrel::kube
