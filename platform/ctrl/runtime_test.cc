#include <gtest/gtest.h>

#include "platform/ctrl/cache.h"
#include "platform/ctrl/handler.h"
#include "platform/ctrl/predicate.h"

namespace ostrel::ctrl {
namespace {

TEST(MatchLabels, EqualityAndExistenceSelectors) {
  json::Value obj = {{"metadata", {{"labels", {{"app", "kafka"}, {"tier", "a"}}}}}};
  struct Case {
    const char* sel;
    bool want;
  } cases[] = {{"", true},          {"app=kafka", true}, {"app==kafka", true}, {"app=zk", false},
               {"app!=zk", true},   {"app!=kafka", false}, {"tier", true},    {"!tier", false},
               {"missing", false},  {"!missing", true},  {"app=kafka,tier=a", true}, {"app=kafka,tier=b", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchLabels(obj, c.sel), c.want) << c.sel;
}

TEST(Handlers, OwnerReferencesMapToTheControllingOwnerOfTheGroupAndKind) {
  json::Value obj = json::Value::parse(R"({"metadata":{"namespace":"ns","name":"child","ownerReferences":[
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k1","controller":true},
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k2"},
    {"apiVersion":"v1","kind":"ConfigMap","name":"cm","controller":true}]}})");
  auto onlyCtl = EnqueueRequestForOwner("platform.ostrel.example", "Kafka")(obj);
  ASSERT_EQ(onlyCtl.size(), 1u);
  EXPECT_EQ(onlyCtl[0], (Request{"ns", "k1"}));
  EXPECT_EQ(EnqueueRequestForOwner("platform.ostrel.example", "Kafka", false)(obj).size(), 2u);
  EXPECT_EQ(EnqueueRequestForOwner("", "ConfigMap")(obj)[0], (Request{"ns", "cm"}));
  EXPECT_EQ(EnqueueRequestForObject()(obj)[0], (Request{"ns", "child"}));
}

TEST(Predicates, AllMustPassAndMissingFunctionsPass) {
  json::Value a = {{"metadata", {{"generation", 1}, {"resourceVersion", "5"}}}};
  json::Value b = {{"metadata", {{"generation", 1}, {"resourceVersion", "6"}}}};
  std::vector<Predicate> ps{GenerationChangedPredicate()};
  EXPECT_FALSE(Passes(ps, UpdateEvent{a, b}));
  EXPECT_TRUE(Passes(ps, CreateEvent{a}));
  EXPECT_TRUE(Passes({ResourceVersionChangedPredicate()}, UpdateEvent{a, b}));
  b["metadata"]["generation"] = 2;
  EXPECT_TRUE(Passes(ps, UpdateEvent{a, b}));
}

}  // namespace
}  // namespace ostrel::ctrl
