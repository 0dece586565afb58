#include "webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/pkcs12/pkcs12.h"
#include "platform/base64/base64.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("webhooks-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

class TLSMaterial : public ::testing::Test {
 protected:
  void SetUp() override { common::SetFipsMode(false); }
  void TearDown() override { common::SetFipsMode(false); }
};

TEST_F(TLSMaterial, TheKubernetesGroupIsChosenByCaCrt) {
  TempDir d;
  d.Write("ca.crt", "CA");
  d.Write("tls.crt", "CRT");
  d.Write("tls.key", "KEY");
  d.Write("notes.md", "ignored");
  auto cfg = getWebhookTLSConfig(d.path.string(), logr::Logger());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->certName, "tls.crt");
  EXPECT_EQ(cfg->keyName, "tls.key");
  EXPECT_EQ(cfg->caBundle, "CA");
  EXPECT_EQ(cfg->certDir, d.path.string());
}

TEST_F(TLSMaterial, MissingFilesAreNamedInTheGroupsOrder) {
  struct Case {
    std::vector<std::string> files;
    bool fips;
    std::string missing;
  } cases[] = {
      {{"ca.crt", "tls.crt"}, false, "tls.key"},
      {{"ca.crt", "tls.key"}, false, "tls.crt"},
      {{"fullchain.pem", "privkey.pem"}, false, "cacerts.pem"},
      {{"cacerts.pem", "privkey.pem"}, false, "fullchain.pem"},
      {{"keystore.jks", "jksPassword.txt"}, false, "truststore.jks"},
      {{"ca.crt", "tls.crt", "tls.key"}, true, "keystore.jks"},
      {{"ca.crt", "tls.crt", "tls.key", "keystore.jks", "truststore.jks"}, true, "jksPassword.txt"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& f : c.files) d.Write(f, "x");
    common::SetFipsMode(c.fips);
    SetCertErrorPrefix("secretRef webhook-tls");
    auto cfg = getWebhookTLSConfig(d.path.string(), logr::Logger());
    ASSERT_FALSE(cfg) << c.missing;
    EXPECT_EQ(cfg.error().Text(), "secretRef webhook-tls: missing file " + c.missing);
  }
  auto rel = getWebhookTLSConfig("relative/dir", logr::Logger());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(), "absolute path required");
}

TEST(PasswordFormat, OnlyTheJksPasswordKeyWord) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"jksPassword=secret", "secret"},
      {"jksPassword=secret\n", "secret"},
      {"jksPassword=a=b ", "a=b "},
      {"jksPassword=", ""},
      {"keyPassword=secret", std::nullopt},
      {"secret", std::nullopt},
      {" jksPassword=secret", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ValidatePasswordFormat(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "invalid data, use format jksPassword=<password>");
    }
  }
}

struct Stores {
  ossl::PKey caKey = pki_testing::RSAKey(0), leafKey = pki_testing::RSAKey(1);
  ossl::Certificate ca = pki_testing::MakeCert({.subject = "/CN=webhook-ca", .isCA = true}, caKey, {}, caKey);
  ossl::Certificate leaf = pki_testing::MakeCert({.subject = "/CN=webhook", .serial = 2}, leafKey, ca, caKey);
  std::string Keystore(bool withCA) const {
    auto b = pkcs12::Encode(ossl::SystemRandom(), leafKey, leaf, withCA ? std::vector{ca} : std::vector<ossl::Certificate>{},
                            "pw");
    return pki_testing::Text(*b);
  }
  std::string Truststore() const { return pki_testing::Text(*pkcs12::EncodeTrustStore(ossl::SystemRandom(), {ca}, "pw")); }
};

TEST(KeyStoreGroup, IsConvertedIntoTheTargetDirectory) {
  Stores s;
  for (bool caInKeystore : {true, false}) {
    TempDir target;
    TLSFiles files{{"keystore.jks", s.Keystore(caInKeystore)},
                   {"truststore.jks", s.Truststore()},
                   {"jksPassword.txt", "jksPassword=pw\n"}};
    auto out = HandleGroup2Files(files, "/mnt/in", target.path.string(), logr::Logger());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->second, target.path.string());
    EXPECT_EQ(target.Read("fullchain.pem"), pki_testing::CertPEM(s.leaf)) << "the leaf alone";
    EXPECT_EQ(out->first.at("cacerts.pem"), pki_testing::CertPEM(s.ca)) << caInKeystore;
    EXPECT_FALSE(fs::exists(target.path / "cacerts.pem"));
    struct stat st {};
    ASSERT_EQ(::stat((target.path / "privkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(target.Read("privkey.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  }
}

TEST(KeyStoreGroup, AWrongPasswordOrFormatFails) {
  Stores s;
  TempDir target;
  TLSFiles files{{"keystore.jks", s.Keystore(true)}, {"truststore.jks", s.Truststore()}, {"jksPassword.txt", "jksPassword=nope"}};
  EXPECT_FALSE(HandleGroup2Files(files, "/mnt/in", target.path.string(), logr::Logger()));
  files["jksPassword.txt"] = "password=pw";
  auto bad = HandleGroup2Files(files, "/mnt/in", target.path.string(), logr::Logger());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid data, use format jksPassword=<password>");
  EXPECT_FALSE(fs::exists(target.path / "privkey.pem"));
}

json::Value Configuration(int hooks) {
  json::Value cfg = {{"apiVersion", "admissionregistration.k8s.io/v1"},
                     {"kind", "ValidatingWebhookConfiguration"},
                     {"metadata", {{"name", "ostrel-operator-ops.webhook.platform.ostrel.example"}}},
                     {"webhooks", json::Value::array()}};
  for (int i = 0; i < hooks; ++i) {
    cfg["webhooks"].push_back({{"name", "h" + std::to_string(i) + ".platform.ostrel.example"},
                               {"clientConfig", {{"caBundle", "b2xk"}}}});
  }
  return cfg;
}

TEST(Bundles, AllFourWebhooksGetTheCA) {
  testing::Cluster cl;
  cl.client.Put(Configuration(4));
  ASSERT_TRUE(UpdateValidatingWebhookConfiguration(cl.client, "PEM", "ops", log::Logger()));
  auto stored = cl.client.Stored(kube::ValidatingWebhookConfigurations, "", "ostrel-operator-ops.webhook.platform.ostrel.example");
  for (const auto& h : (*stored)["webhooks"]) EXPECT_EQ(h["clientConfig"]["caBundle"], base64::Encode("PEM"));
}

TEST(Bundles, AnyOtherNumberOfWebhooksFailsAndChangesNothing) {
  testing::Cluster cl;
  cl.client.Put(Configuration(3));
  auto st = UpdateValidatingWebhookConfiguration(cl.client, "PEM", "ops", log::Logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "validatingwebhookconfiguration ostrel-operator-ops.webhook.platform.ostrel.example has wrong number of "
            "validating webhooks");
  auto stored = cl.client.Stored(kube::ValidatingWebhookConfigurations, "", "ostrel-operator-ops.webhook.platform.ostrel.example");
  for (const auto& h : (*stored)["webhooks"]) EXPECT_EQ(h["clientConfig"]["caBundle"], "b2xk");
  EXPECT_FALSE(UpdateValidatingWebhookConfiguration(cl.client, "PEM", "other", log::Logger()));
}

TEST(Enabled, ByANonEmptyPort) {
  unsetenv("OSTREL_WEBHOOKS_PORT");
  EXPECT_FALSE(IsWebhookEnabled(log::Logger()));
  setenv("OSTREL_WEBHOOKS_PORT", "", 1);
  EXPECT_FALSE(IsWebhookEnabled(log::Logger()));
  setenv("OSTREL_WEBHOOKS_PORT", "nonsense", 1);
  EXPECT_TRUE(IsWebhookEnabled(log::Logger()));
  unsetenv("OSTREL_WEBHOOKS_PORT");
}

}  // namespace
}  // namespace ostrel::webhooks
