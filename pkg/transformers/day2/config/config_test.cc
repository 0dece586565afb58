#include "pkg/transformers/day2/config/config.h"

#include <gtest/gtest.h>

namespace ostrel::transformers::day2::config {
namespace testing_records {
struct Ssl {
  bool CA = false;
  std::string Cert, Key, CACert;
  bool MTLS = false;
  std::string KeyPassword;
  bool EncryptedKey = false;
};
OSTREL_TEMPLATE_FIELDS(Ssl, CA, Cert, Key, CACert, MTLS, KeyPassword, EncryptedKey)
struct NoFields {};
OSTREL_TEMPLATE_FIELDS(NoFields)
}  // namespace testing_records

namespace {
using namespace testing_records;

TEST(Day2StoreTest, RootListsThreeDirectories) {
  auto root = Assets().Open("/");
  ASSERT_TRUE(root);
  std::vector<std::string> names;
  auto entries = root->Readdir(0);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"common", "schemaexporter", "tethra"}));
}

TEST(Day2StoreTest, MainStoreTemplatesAreNotHere) {
  auto b = CreateConfigBuffer("common/templates/kafka-ssl-client.tmpl", NoFields{});
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err.Text(), "open /common/templates/kafka-ssl-client.tmpl: file does not exist");
  EXPECT_EQ(b.err.As<errors::Error>()->op.str(), "config.CreateDay2Configs");
}

TEST(Day2StoreTest, Renders) {
  Ssl s;
  s.MTLS = true;
  s.CA = true;
  s.EncryptedKey = true;
  s.KeyPassword = "pw";
  auto b = CreateConfigBuffer("/common/templates/day2-ssl.tmpl", s);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(b.text, "ssl.keystore.type=PEM\nssl.key.password=pw\nssl.truststore.type=PEM\n");
}

TEST(Day2StoreTest, MissingFieldGivesEngineTextAndPartialOutput) {
  auto b = CreateConfigBuffer("schemaexporter/templates/schemaexporter-oauth.tmpl", NoFields{});
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.text, "bearer.auth.credentials.source=OAUTHBEARER\n");
  EXPECT_EQ(b.err.Text(),
            "template: schemaexporter/templates/schemaexporter-oauth.tmpl:2:20: executing "
            "\"schemaexporter/templates/schemaexporter-oauth.tmpl\" at <.OAuthSettings.Token...>: "
            "can't evaluate field OAuthSettings in type NoFields");
  EXPECT_EQ(b.err.As<errors::Error>()->op.str(), "config.CreateDay2Configs");
}

}  // namespace
}  // namespace ostrel::transformers::day2::config

namespace ostrel::transformers::day2::config {
namespace {
TEST(Day2StoreTest, TethraSaslPlainEqualsMainStoreText) {
  auto a = Assets().Open("tethra/templates/tethra-kafka-sasl-plain.tmpl");
  auto b = ::ostrel::config::Assets().Open("common/templates/client-sasl-plain.tmpl");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a->ReadAll(), *b->ReadAll());
}
}  // namespace
}  // namespace ostrel::transformers::day2::config
