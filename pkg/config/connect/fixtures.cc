/*
 * Builds the transformed records that the Connect golden cases render. Each case function takes a
 * resource, gets the common part from Base, and then switches on the features its case is meant to
 * cover. Cases() publishes them by name. The values end up in the golden files, so changing one
 * here changes the expected output too.
 */
#include "pkg/config/connect/fixtures.h"

#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::connect::fixtures {

namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

// The connect tests repeat this address, and its port rewritten to 9073 under Tollan, in their
// expectations.
const char kKafka[] = "kafka.prod.svc.cluster.local:9071";

// The caller must keep cr alive for as long as the record is in use, because the record points at
// it.
std::unique_ptr<tf::TransformedConnect> Base(const v1beta1::Connect& cr, tf::AuthenticationConfig kafkaAuth,
                                             tf::TLSConfig kafkaTLS) {
  auto r = t::NewRecord<tf::TransformedConnect>(cr, "4G");
  r->KafkaDepAuth = kafkaAuth;
  r->KafkaDepTLS = kafkaTLS;
  // The main Kafka dependency stands in for every client the resource does
  // not declare.
  r->Producer = r->Consumer = r->AdminClient = t::KafkaClient(kKafka, kafkaAuth, kafkaTLS);
  return r;
}

// Works on a copy, so a case can pass the same settings unmarked to REST and marked as global to
// Kafka.
tf::TLSConfig Global(tf::TLSConfig tls) {
  tls.IsGlobal = true;
  return tls;
}

// The plainest record, with neither authentication nor TLS towards Kafka. Most connect tests start
// from it and change single fields.
std::unique_ptr<tf::TransformedConnect> Defaults(const v1beta1::Connect& cr) {
  auto r = Base(cr, t::Disabled(), {});
  r->JVMHeapSize = "2G";
  return r;
}

std::unique_ptr<tf::TransformedConnect> RestMtlsFipsPlugins(const v1beta1::Connect& cr) {
  const tf::TLSConfig tls = t::TLS("connect-tls");
  auto r = Base(cr, t::Plain("/mnt/secrets/connect-kafka/plain.txt"), Global(tls));
  // Must be paired with RestTLS below, since mutual TLS without it makes rendering fail.
  r->RestAuth = t::MTLS();
  r->RestTLS = tls;
  r->MetricsConfig.Jolokia.AccessControl.Enabled = true;
  r->MetricsConfig.Jolokia.AccessControl.FileAbsolutePath = "/mnt/secrets/cdc-jolokia/jolokia-access-control.xml";
  r->TelemetryConfig.Enabled = true;
  r->TelemetryConfig.FileAbsolutePath = "/mnt/secrets/ostrel-telemetry/telemetry.txt";
  tf::ConnectPluginsBuildConfig build;
  build.SizeLimit = tf::DefaultConnectPluginsSizeLimit;
  // One plug-in has a checksum and the other none, so the golden plugins.json covers both a filled
  // and an empty field.
  build.ConnectPluginsConfig.RemoteURLPlugins = {
      {"jdbc", "https://plugins.example/jdbc-10.7.4.zip", "", "sha512sum 1f3a9c", ""},
      {"s3", "https://plugins.example/s3-10.5.0.zip", "", "", ""},
  };
  r->ConnectPluginsBuildConfig = build;
  return r;
}

std::unique_ptr<tf::TransformedConnect> TollanOAuth(const v1beta1::Connect& cr) {
  const tf::TLSConfig tls = t::TLS("connect-tls");
  auto r = Base(cr, t::Disabled(), Global(tls));
  r->RestTLS = tls;
  // The builder uses these endpoints by pod ordinal only when their number equals the replica
  // count.
  r->ExternalEndpoints = "10.0.0.1:443,10.0.0.2:443";
  cred::OAuthSettings oauth;
  oauth.Scope = "kafka.connect";
  oauth.TokenEndpointUri = "https://idp.example/oauth2/token";
  oauth.ExpectedIssuer = "https://idp.example";
  oauth.JwksEndpointUri = "https://idp.example/oauth2/keys";
  oauth.SubClaimName = "sub";
  oauth.LoginConnectTimeoutMs = 5000;
  // Waits between login attempts grow from 100 ms up to the 10000 ms cap below.
  oauth.LoginRetryBackoffMs = 100;
  oauth.LoginRetryMaxBackoffMs = 10000;
  r->Authorization =
      t::Tollan("https://kafka.prod.svc.cluster.local:8090", t::OAuthRest("/mnt/secrets/connect-oauth/oauth.txt", oauth),
                Global(tls));
  r->LexicorCluster = tf::LexicorClusterDependencyConfig{"https://lexicor.prod.svc.cluster.local:8081", {}, Global(tls)};
  const auto monitoring = t::KafkaClient("monitoring-kafka.ops.svc.cluster.local:9071", t::Disabled(), Global(tls));
  // Reads r->Producer, so it has to come after Base has set it. The interval of 30000 replaces the
  // 15000 that a 0 would give.
  r->Interceptor = tf::NewInterceptorDependencyConfig(monitoring, monitoring, r->Producer, 30000, {});
  return r;
}

}  // namespace

// The static local table is built once, on the first call, which lets other source files use it
// while their own globals are being initialized.
const testing::CaseTable<v1beta1::Connect, tf::TransformedConnect>& Cases() {
  static const testing::CaseTable<v1beta1::Connect, tf::TransformedConnect> cases = {
      {"defaults", &Defaults},
      {"rest-mtls-fips-plugins", &RestMtlsFipsPlugins},
      {"tollan-oauth", &TollanOAuth},
  };
  return cases;
}

}  // namespace ostrel::config::connect::fixtures
