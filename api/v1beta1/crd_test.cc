// The checked-in CustomResourceDefinitions: they parse as YAML, are
// structural (as the API server requires), and describe every key that the
// model writes for the fixtures of the round-trip test.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "api/v1beta1/scheme.h"
#include "platform/json/json.h"

namespace ostrel::v1beta1 {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot(OSTREL_SOURCE_DIR);

std::string ReadFixture(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

YAML::Node LoadCrd(const KindInfo& k) {
  return YAML::LoadFile((kRoot / "config/crd" / ("platform.ostrel.example_" + std::string(k.plural) + ".yaml")).string());
}

bool True(const YAML::Node& n) { return n && n.IsScalar() && n.as<std::string>() == "true"; }

// The rules of a structural schema that a generator can break: every node has
// a type unless it preserves unknown fields or is int-or-string; objects say
// what they hold; arrays have items.
void CheckStructural(const YAML::Node& s, const std::string& path, std::vector<std::string>& faults) {
  bool preserve = True(s["x-kubernetes-preserve-unknown-fields"]);
  bool intOrString = True(s["x-kubernetes-int-or-string"]);
  std::string type = s["type"] ? s["type"].as<std::string>() : "";
  if (type.empty() && !preserve && !intOrString) faults.push_back(path + ": no type");
  // The root metadata is the API server's own: "type: object" alone is the rule there.
  if (type == "object" && !s["properties"] && !s["additionalProperties"] && !preserve && path != ".metadata")
    faults.push_back(path + ": object without properties");
  if (type == "array" && !s["items"]) faults.push_back(path + ": array without items");
  if (s["properties"] && s["additionalProperties"]) faults.push_back(path + ": properties and additionalProperties");
  if (auto p = s["properties"])
    for (auto it = p.begin(); it != p.end(); ++it)
      CheckStructural(it->second, path + "." + it->first.as<std::string>(), faults);
  if (auto a = s["additionalProperties"]) CheckStructural(a, path + "[*]", faults);
  if (auto i = s["items"]) CheckStructural(i, path + "[]", faults);
}

// Walks a JSON value along its schema: every key must be a property (unless
// the schema keeps unknown fields), every null must be allowed.
void CheckValue(const json::Value& v, const YAML::Node& s, const std::string& path, std::vector<std::string>& faults) {
  if (True(s["x-kubernetes-preserve-unknown-fields"]) || True(s["x-kubernetes-int-or-string"])) return;
  if (v.is_null()) {
    if (!True(s["nullable"])) faults.push_back(path + ": null where the schema is not nullable");
    return;
  }
  std::string type = s["type"].as<std::string>();
  if (v.is_object()) {
    if (type != "object") faults.push_back(path + ": object where the schema says " + type);
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string sub = path + "." + it.key();
      if (auto p = s["properties"]) {
        if (!p[it.key()]) faults.push_back(sub + ": key not in the schema");
        else CheckValue(it.value(), p[it.key()], sub, faults);
      } else if (auto a = s["additionalProperties"]) {
        CheckValue(it.value(), a, sub, faults);
      }
    }
  } else if (v.is_array()) {
    if (type != "array") faults.push_back(path + ": array where the schema says " + type);
    else
      for (std::size_t i = 0; i < v.size(); ++i) CheckValue(v[i], s["items"], path + "[" + std::to_string(i) + "]", faults);
  } else if (v.is_string()) {
    if (type != "string") faults.push_back(path + ": string where the schema says " + type);
  } else if (v.is_boolean()) {
    if (type != "boolean") faults.push_back(path + ": boolean where the schema says " + type);
  } else if (v.is_number_integer()) {
    if (type != "integer" && type != "number") faults.push_back(path + ": integer where the schema says " + type);
  } else if (v.is_number_float()) {
    if (type != "number") faults.push_back(path + ": number where the schema says " + type);
  }
}

TEST(Crd, EveryKindHasAStructuralDefinition) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(std::string(k.kind));
    YAML::Node crd;
    ASSERT_NO_THROW(crd = LoadCrd(k));
    EXPECT_EQ(crd["apiVersion"].as<std::string>(), "apiextensions.k8s.io/v1");
    EXPECT_EQ(crd["kind"].as<std::string>(), "CustomResourceDefinition");
    EXPECT_EQ(crd["metadata"]["name"].as<std::string>(), std::string(k.plural) + ".platform.ostrel.example");
    const YAML::Node spec = crd["spec"];
    EXPECT_EQ(spec["group"].as<std::string>(), "platform.ostrel.example");
    EXPECT_EQ(spec["scope"].as<std::string>(), "Namespaced");
    EXPECT_EQ(spec["names"]["kind"].as<std::string>(), k.kind);
    EXPECT_EQ(spec["names"]["listKind"].as<std::string>(), k.listKind);
    EXPECT_EQ(spec["names"]["singular"].as<std::string>(), k.singular);
    EXPECT_EQ(spec["names"]["shortNames"].size(), k.shortNames.size());
    ASSERT_EQ(spec["versions"].size(), 1u);
    const YAML::Node ver = spec["versions"][0];
    EXPECT_EQ(ver["name"].as<std::string>(), "v1beta1");
    EXPECT_TRUE(ver["served"].as<bool>());
    EXPECT_TRUE(ver["storage"].as<bool>());
    EXPECT_TRUE(ver["subresources"]["status"].IsMap());
    bool age = false;
    for (const auto& c : ver["additionalPrinterColumns"]) age |= c["name"].as<std::string>() == "Age";
    EXPECT_TRUE(age);
    std::vector<std::string> faults;
    CheckStructural(ver["schema"]["openAPIV3Schema"], "", faults);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  }
}

TEST(Crd, TextsStayTexts) {
  // Values such as "true" or "3" must stay texts when the file is read back.
  YAML::Node crd = LoadCrd(*KindByName("Kafka"));
  const YAML::Node ver = crd["spec"]["versions"][0];
  EXPECT_EQ(ver["name"].Tag(), "!");  // quoted scalar
  EXPECT_EQ(ver["served"].Tag(), "?");  // plain scalar: a boolean
}

TEST(Crd, HoldsEveryKeyOfTheFixtures) {
  for (const auto& entry : fs::directory_iterator(kRoot / "api/v1beta1/testdata")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto doc = json::Parse(ReadFixture(entry.path()));
    ASSERT_TRUE(doc);
    const KindInfo* k = KindByName((*doc)["kind"].get<std::string>());
    ASSERT_NE(k, nullptr);
    YAML::Node root = LoadCrd(*k)["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
    std::vector<std::string> faults;
    CheckValue(*doc, root, "", faults);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  }
}

}  // namespace
}  // namespace ostrel::v1beta1
