#include "pkg/common/hash.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/json.h"
#include "platform/kube/meta_codec.h"

namespace ostrel::common {
namespace {

TEST(GenerateHash, MatchesTheToolingsSecretHash) {
  EXPECT_EQ(GenerateHash("abc", "ns1", SecretData{{"tls.crt", "abc"}}), "7m9mmg65km");
  EXPECT_EQ(GenerateHash("abc", "other", SecretData{{"tls.crt", "abc"}}), "7m9mmg65km");
  EXPECT_EQ(GenerateHash("abc", "ns1", std::nullopt), "bm4h6gkt65");
  // An empty map is not an absent one.
  EXPECT_NE(GenerateHash("abc", "ns1", SecretData{}), "bm4h6gkt65");
  // Binary bytes go through base64, so every byte counts.
  EXPECT_NE(GenerateHash("abc", "", SecretData{{"k", std::string("\0\1", 2)}}),
            GenerateHash("abc", "", SecretData{{"k", std::string("\0\2", 2)}}));
}

json::Value ConfigMap(json::Value data) {
  return json::Value{{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "abc"}, {"namespace", "ns"}}},
                     {"data", std::move(data)}};
}

TEST(GetConfigMapHash, MatchesTheToolingAndIgnoresDynamicProperties) {
  json::Value cm = ConfigMap({{"a", "abc"}});
  EXPECT_EQ(GetConfigMapHash(cm), "c4t2h99b7g");

  json::Value withDynamic = ConfigMap({{"kafka-dynamic.properties", "x=1"}, {"a", "abc"}});
  EXPECT_EQ(GetConfigMapHash(withDynamic), "c4t2h99b7g");
  EXPECT_TRUE(withDynamic["data"].contains("kafka-dynamic.properties"));  // input untouched

  // Key order of the document does not matter; content does.
  EXPECT_EQ(GetConfigMapHash(ConfigMap({{"b", "2"}, {"a", "abc"}})),
            GetConfigMapHash(ConfigMap({{"a", "abc"}, {"b", "2"}})));
  EXPECT_NE(GetConfigMapHash(ConfigMap({{"a", "abd"}})), "c4t2h99b7g");

  json::Value immutable = cm;
  immutable["immutable"] = false;
  EXPECT_NE(GetConfigMapHash(immutable), "c4t2h99b7g");
  json::Value binary = cm;
  binary["binaryData"] = {{"b", "AAE="}};
  EXPECT_NE(GetConfigMapHash(binary), "c4t2h99b7g");
  binary["binaryData"] = json::Value::object();  // no binary entries: left out
  EXPECT_EQ(GetConfigMapHash(binary), "c4t2h99b7g");

  EXPECT_EQ(GetConfigMapHash(json::Value("nope")), "");
}

TEST(GenerateSha256Hash, HashesTheJsonEncoding) {
  auto h = GenerateSha256Hash(std::string("abc"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "bMQ/hY+7djMBY3ta+XDipGtG9GHyfloPQeAJxZuCeyU=");
  EXPECT_EQ(*GenerateSha256Hash(json::Value("abc")), *h);

  // Bytes are hashed as the JSON string of their base64 form ("YWJj").
  std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(*GenerateSha256Hash(bytes), *GenerateSha256Hash(std::string("YWJj")));

  // "<" is escaped before hashing, as every JSON we write.
  EXPECT_EQ(*GenerateSha256Hash(std::string("<")), *GenerateSha256Hash(json::Value("<")));
  EXPECT_EQ(GenerateSha256Hash(json::Value{{"a", 1}})->size(), 44u);

  // A record is hashed through its codec.
  kube::OwnerReference ref{"v1", "Secret", "s", "u1", true, std::nullopt};
  EXPECT_EQ(*GenerateSha256Hash(ref), *GenerateSha256Hash(json::Encode(ref)));
  ref.uid = "u2";
  EXPECT_NE(*GenerateSha256Hash(ref), *GenerateSha256Hash(json::Encode(kube::OwnerReference{})));

  auto bad = GenerateSha256Hash(json::Value{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace ostrel::common
