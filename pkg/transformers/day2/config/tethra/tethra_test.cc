/*
 * Compares the generated client lines with literal text, so a change in their order shows up as a
 * failure. The first test covers the shared TLS lines on their own, the second the choice between
 * plaintext, mutual TLS and plain authentication that builds on them.
 */
#include "pkg/transformers/day2/config/tethra/tethra.h"

#include <gtest/gtest.h>

#include "pkg/transformers/day2/config/common/common.h"

namespace ostrel::transformers::day2::config::tethra {
namespace {

// TLS is on in each client built here; only mTLS, the CA and the key password vary.
tf::Day2TLSClient Client(bool mtls, bool ca, std::string keyPassword) {
  tf::Day2TLSClient c;
  c.Enabled = true;
  c.MTLS = mtls;
  c.CA = ca;
  c.ClientCerts.KeyPassword = std::move(keyPassword);
  return c;
}

TEST(Day2TLSTest, LinesAndPrefix) {
  EXPECT_EQ(*common::Day2TLSClientSideSetting(Client(true, true, "pw"), ""),
            "ssl.keystore.type=PEM\nssl.key.password=pw\nssl.truststore.type=PEM\nsecurity.protocol=SSL\n");
  EXPECT_EQ(*common::Day2TLSClientSideSetting(Client(true, false, ""), ""), "ssl.keystore.type=PEM\nsecurity.protocol=SSL\n");
  EXPECT_EQ(*common::Day2TLSClientSideSetting(Client(false, true, ""), "lexicor"),
            "lexicor.ssl.truststore.type=PEM\nlexicor.security.protocol=SSL\n");
}

TEST(TethraTest, AuthSettings) {
  tf::Day2TLSClient off;
  EXPECT_EQ(*KafkaDay2ClientAuthSetting({}, off), "security.protocol=PLAINTEXT");
  EXPECT_EQ(KafkaDay2ClientAuthSetting({true, cred::MutualTLS{}, "mtls"}, off).error().Text(), "missing TLS configuration");
  EXPECT_EQ(*KafkaDay2ClientAuthSetting({true, cred::MutualTLS{}, "mtls"}, Client(true, false, "")),
            "ssl.keystore.type=PEM\nsecurity.protocol=SSL\n");

  cred::PlainAuthentication plain;
  plain.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/src/plain.txt"};
  auto p = KafkaDay2ClientAuthSetting({true, plain, "plain"}, Client(false, true, ""));
  ASSERT_TRUE(p) << p.error().Text();
  // The template's own protocol line comes first and the appended one last, with the shared
  // helper's SSL line before it; the JAAS value is left out of the comparison.
  EXPECT_TRUE(p->starts_with("security.protocol=SASL_SSL\nsasl.mechanism=PLAIN\nsasl.jaas.config="));
  EXPECT_TRUE(p->ends_with("ssl.truststore.type=PEM\nsecurity.protocol=SSL\nsecurity.protocol=SASL_SSL\n")) << *p;
}

}  // namespace
}  // namespace ostrel::transformers::day2::config::tethra
