#include "pkg/controller_pkg/annotations/annotations.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ostrel::controller_pkg::annotations {
namespace {

kube::ObjectMeta Meta(std::string name, std::string ns, Annotations a = {}) {
  kube::ObjectMeta m;
  m.name = std::move(name);
  m.namespace_ = std::move(ns);
  m.annotations = std::move(a);
  return m;
}

TEST(DefaultAnnotations, ObjectValuesWinAndStatefulSetsGetMonitoring) {
  auto kafka = Meta("k1", "ops");
  json::Value secret = {{"kind", "Secret"},
                        {"metadata", {{"name", "s"}, {"annotations", {{TypeAnnotation, "mine"}, {"x", "y"}}}}}};
  auto got = DefaultAnnotations("Kafka", kafka, secret);
  EXPECT_EQ(got, (Annotations{{CRNameAnnotation, "k1"},
                              {NamespaceAnnotation, "ops"},
                              {TypeAnnotation, "mine"},
                              {"x", "y"}}));
  EXPECT_EQ(secret["metadata"]["annotations"].size(), 2u);  // the object's own map is unchanged

  json::Value sts = {{"kind", "StatefulSet"}, {"metadata", {{"name", "k1"}}}};
  got = DefaultAnnotations("Kafka", kafka, sts);
  EXPECT_EQ(got.at(TypeAnnotation), "kafka");
  EXPECT_EQ(json::Marshal(sts["spec"]["template"]["metadata"]["annotations"]),
            R"({"prometheus.io/port":"7778","prometheus.io/scrape":"true"})");

  json::Value own = {{"kind", "StatefulSet"},
                     {"spec", {{"template", {{"metadata", {{"annotations", {{"z", "1"}, {"prometheus.io/port", "9404"}}}}}}}}}};
  DefaultAnnotations("Kafka", kafka, own);
  EXPECT_EQ(json::Marshal(own["spec"]["template"]["metadata"]["annotations"]),
            R"({"prometheus.io/port":"9404","prometheus.io/scrape":"true","z":"1"})");

  // Typed objects.
  auto typed = DefaultAnnotations("KafkaTopic", Meta("t", "ns"), Meta("rb", "ns", {{CRNameAnnotation, "other"}}));
  EXPECT_EQ(typed.at(CRNameAnnotation), "other");
  EXPECT_EQ(typed.at(TypeAnnotation), "kafkatopic");
}

TEST(CleanUpForceAnnotations, ResetsOnlyTrueSwitches) {
  auto m = Meta("k", "ns", {{ForceReconcileAnnotation, "TRUE"}, {ManagedCertForceRenewalAnnotation, "yes"}});
  EXPECT_TRUE(CleanUpForceAnnotations(m));
  EXPECT_EQ(m.annotations.at(ForceReconcileAnnotation), "false");
  EXPECT_EQ(m.annotations.at(ManagedCertForceRenewalAnnotation), "yes");
  EXPECT_FALSE(CleanUpForceAnnotations(m));
  auto none = Meta("k", "ns");
  EXPECT_FALSE(CleanUpForceAnnotations(none));
  EXPECT_TRUE(none.annotations.empty());
  auto trust = Meta("k", "ns", {{ManagedCertForceTruststoreRenewalAnnotation, "True"}});
  EXPECT_TRUE(CleanUpForceAnnotations(trust));
  EXPECT_EQ(trust.annotations.at(ManagedCertForceTruststoreRenewalAnnotation), "false");
}

TEST(Readers, NumericSettings) {
  EXPECT_EQ(*GetHttpTimeout({}), 180);
  EXPECT_EQ(*GetHttpTimeout({{HttpClientTimeoutAnnotation, "0"}}), 0);
  EXPECT_EQ(*GetHttpTimeout({{HttpClientTimeoutAnnotation, "45"}}), 45);
  for (const char* bad : {"-1", "ten", " 5", ""}) {
    auto r = GetHttpTimeout({{HttpClientTimeoutAnnotation, bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError) << bad;
  }
  EXPECT_EQ(GetHttpTimeout({{HttpClientTimeoutAnnotation, "-1"}}).error().Text(),
            "httpclient timeout value can't be negative");
  EXPECT_EQ(GetHttpTimeout({{HttpClientTimeoutAnnotation, "ten"}}).error().Text(),
            "strconv.Atoi: parsing \"ten\": invalid syntax");

  // The default comes back beside every error, so the caller need not know it.
  struct Case {
    const char* value;  // nullptr: annotation absent
    std::int64_t seconds;
    const char* error;  // "" for none
  } cases[] = {
      {nullptr, 300, ""},
      {"0", 0, ""},
      {"45", 45, ""},
      {"soon", 300, "invalid tethra reconcile interval value: soon"},
      {"-5", 300, "tethra reconcile interval cannot be negative: -5"},
  };
  for (const auto& c : cases) {
    Annotations a;
    if (c.value != nullptr) a[TethraReconcileIntervalAnnotation] = c.value;
    auto [seconds, err] = GetTethraReconcileInterval(a);
    EXPECT_EQ(seconds, c.seconds) << (c.value ? c.value : "absent");
    EXPECT_EQ(err.Text(), c.error) << (c.value ? c.value : "absent");
    if (err) {
      EXPECT_EQ(errors::GetKind(err), errors::KindInputValidationError);
    }
  }
}

TEST(Readers, Switches) {
  EXPECT_TRUE(IsClusterShrinkSupported({}));
  EXPECT_TRUE(IsClusterShrinkSupported({{EnableShrinkAnnotation, "no"}}));
  EXPECT_FALSE(IsClusterShrinkSupported({{EnableShrinkAnnotation, "FaLsE"}}));

  EXPECT_TRUE(DynamicConfigEnabled({{"platform.ostrel.example/enable-dynamic-configs", "True"}}));
  EXPECT_FALSE(DynamicConfigEnabled({{EnableDynamicConfigsAnnotation, "1"}}));
  EXPECT_FALSE(DynamicConfigEnabled({}));
  EXPECT_TRUE(FormatClusterMetadataEnabled({{FormatClusterMetadataInKafka, "true"}}));
  EXPECT_FALSE(FormatClusterMetadataEnabled({{FormatClusterMetadataInKafka, ""}}));
  EXPECT_TRUE(IfKRaftControllerCreationDisabled(Meta("c", "ns", {{KRaftMigrationHoldOffAnnotation, "TRUE"}})));
  EXPECT_FALSE(IfKRaftControllerCreationDisabled(Meta("c", "ns")));
}

TEST(Readers, MaintenancePods) {
  using V = std::vector<std::string>;
  EXPECT_EQ(GetPodsOnMaintenanceMode({}), V{});
  EXPECT_EQ(GetPodsOnMaintenanceMode({{MaintenanceMode, ""}}), V{});
  EXPECT_EQ(GetPodsOnMaintenanceMode({{MaintenanceMode, "kafka-0"}}), V{"kafka-0"});
  EXPECT_EQ(GetPodsOnMaintenanceMode({{MaintenanceMode, "a,,b ,"}}), (V{"a", "", "b ", ""}));
}

TEST(GetDay2DPICPath, AppendPathStaysUnderTheDirectory) {
  EXPECT_EQ(*GetDay2DPICPath("/mnt/creds", Meta("t", "ns")), "/mnt/creds");
  EXPECT_EQ(*GetDay2DPICPath("/mnt/creds/", Meta("t", "ns")), "/mnt/creds/");
  struct Case {
    const char* append;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"team-a", "/mnt/creds/team-a"}, {"team/./app", "/mnt/creds/team/app"}, {"team-a/./x//", "/mnt/creds/team-a/x"},
      {"a/../b", "/mnt/creds/b"},      {"a/..", "/mnt/creds"},                 {"", "/mnt/creds"},
      {"..", nullptr},                 {"a/../../b", nullptr},                 {"../creds/x", nullptr},
      {"../creds2", nullptr},          {"/etc", nullptr},                      {"/mnt/creds/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.append);
    auto r = GetDay2DPICPath("/mnt/creds", Meta("t", "ns", {{DPICAppendPathAnnotation, c.append}}));
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      EXPECT_TRUE(r.error().Text().starts_with("annotation platform.ostrel.example/dpic-append-path must"))
          << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A climb is refused with the path rule's own words as its cause.
  auto climb =
      GetDay2DPICPath("/mnt/creds", Meta("t", "ns", {{DPICAppendPathAnnotation, "a/../../b"}}));
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().Text(),
            "annotation platform.ostrel.example/dpic-append-path must stay under /mnt/creds: path "
            "\"a/../../b\" climbs "
            "above \"/mnt/creds\" with \"..\"");
}

}  // namespace
}  // namespace ostrel::controller_pkg::annotations
