#include "pkg/controller_pkg/labels/labels.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ostrel::controller_pkg::labels {
namespace {

constexpr char kNameRegexMsg[] =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr char kValueRegexMsg[] =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used "
    "for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

kube::ObjectMeta Meta(std::string name) {
  kube::ObjectMeta m;
  m.name = std::move(name);
  m.namespace_ = "ops";
  return m;
}

TEST(Labels, StandardSetAndPodTemplateLabel) {
  LabelMap want{{"ostrel-platform", "true"},
                {"app.kubernetes.io/managed-by", "ostrel-operator"},
                {"type", "zookeeper"},
                {"cr-name", "zk"}};
  EXPECT_EQ(Labels("Zookeeper", Meta("zk")), want);

  json::Value sts = {{"kind", "StatefulSet"},
                     {"spec", {{"template", {{"metadata", {{"labels", {{"platform.ostrel.example/type", "old"}, {"app", "zk"}}}}}}}}}};
  EXPECT_EQ(Labels("Zookeeper", Meta("zk"), sts), want);
  EXPECT_EQ(json::Marshal(sts["spec"]["template"]["metadata"]["labels"]),
            R"({"app":"zk","platform.ostrel.example/type":"zookeeper"})");

  json::Value bare = {{"kind", "StatefulSet"}};
  Labels("Kafka", Meta("k"), bare);
  EXPECT_EQ(bare["spec"]["template"]["metadata"]["labels"]["platform.ostrel.example/type"], "kafka");

  json::Value svc = {{"kind", "Service"}};
  Labels("Kafka", Meta("k"), svc);
  EXPECT_FALSE(svc.contains("spec"));
}

TEST(GetLabelSelector, SortedRequirements) {
  json::Value sts = {{"kind", "StatefulSet"}, {"spec", {{"selector", {{"matchLabels", json::Value::object()}}}}}};
  for (const auto& [k, v] : MatchLabelSelector("kafka", "ops")) sts["spec"]["selector"]["matchLabels"][k] = v;
  EXPECT_EQ(GetLabelSelector(sts), "app=kafka,clusterId=ops,ostrel-platform=true,type=kafka");

  EXPECT_EQ(GetLabelSelector(json::Value{{"kind", "StatefulSet"}, {"spec", json::Value::object()}}), "");
  EXPECT_EQ(GetLabelSelector(json::Value::object()), "");

  json::Value exprs = json::Value::parse(R"({"spec":{"selector":{
      "matchLabels":{"b":"1"},
      "matchExpressions":[{"key":"c","operator":"In","values":["y","x"]},
                          {"key":"a","operator":"DoesNotExist"},
                          {"key":"d","operator":"NotIn","values":["z"]},
                          {"key":"e","operator":"Exists"}]}}})");
  EXPECT_EQ(GetLabelSelector(exprs), "!a,b=1,c in (x,y),d notin (z),e");

  for (const char* bad : {
           R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":[]}]}}})",
           R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]}}})",
           R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"Gt","values":["1"]}]}}})",
           R"({"spec":{"selector":{"matchLabels":{"bad key":"x"}}}})",
           R"({"spec":{"selector":{"matchLabels":{"k":"bad value"}}}})",
       }) {
    EXPECT_EQ(GetLabelSelector(json::Value::parse(bad)), "") << bad;
  }
}

TEST(ValidateLabels, InternalKeysAreInputErrors) {
  for (const char* key : {"app", "clusterId", "type", "ostrel-platform", "platform.ostrel.example/type",
                          "example.com/platform.ostrel.example", "my.platform.ostrel.example.io/x"}) {
    auto r = ValidateLabels({{"ok", "v"}, {key, "v"}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Text(), std::string("forbidden to update internal labels by ostrel operator: ") + key);
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  }
  EXPECT_TRUE(ValidateLabels({}));
  EXPECT_TRUE(ValidateLabels({{"Team_1", ""}, {"example.com/Owner", "a.b-c_D"}}));
}

TEST(ValidateLabels, SyntaxErrorsCarryKubernetesMessages) {
  std::string longKey(64, 'a');
  auto r = ValidateLabels({{longKey, "v"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid label key \"" + longKey + "\": name part must be no more than 63 characters");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);

  r = ValidateLabels({{"team", "a b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("invalid label value: \"a b\": at key: \"team\": ") + kValueRegexMsg);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);

  r = ValidateLabels({{"team", std::string(64, 'v')}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid label value: \"" + std::string(64, 'v') +
                                  "\": at key: \"team\": must be no more than 63 characters");
}

TEST(IsQualifiedName, MessagesPerPart) {
  struct Case {
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      {"MyName", {}},
      {"example.com/my.name", {}},
      {"-a", {std::string("name part ") + kNameRegexMsg}},
      {"", {"name part must be non-empty", std::string("name part ") + kNameRegexMsg}},
      {"/a", {"prefix part must be non-empty"}},
      {"a/", {"name part must be non-empty", std::string("name part ") + kNameRegexMsg}},
      {"Example.com/a",
       {"prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
        "or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
        "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"}},
      {"a/b/c",
       {std::string("a qualified name ") + kNameRegexMsg +
        " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsQualifiedName(c.key), c.want) << c.key;
  }
  // A prefix with an empty DNS label is no subdomain, though all its characters are allowed.
  auto dots = IsQualifiedName("a..b/c");
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0].rfind("prefix part a lowercase RFC 1123 subdomain", 0), 0u);
  std::string longPrefix(254, 'a');
  auto got = IsQualifiedName(longPrefix + "/x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "prefix part must be no more than 253 characters");
}

TEST(ValidateAnnotations, InternalPrefixAndKeySyntax) {
  auto r = ValidateAnnotations({{"example.com/platform.ostrel.example-x", "v"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "forbidden to use internal annotation prefix used by ostrel-operator: platform.ostrel.example/");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);

  EXPECT_TRUE(ValidateAnnotations({}));
  EXPECT_TRUE(ValidateAnnotations({{"example.com/note", ""}, {"free", "any value at all: <>&"}}));
  r = ValidateAnnotations({{"bad key", "v"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("invalid label key \"bad key\": name part ") + kNameRegexMsg);
}

}  // namespace
}  // namespace ostrel::controller_pkg::labels
