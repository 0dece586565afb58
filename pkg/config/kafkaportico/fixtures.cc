/*
 * Builds the KafkaPortico records that the golden and edge tests feed to the configuration
 * builder. Plain makes the base record, TollanBearer starts from it and adds TLS, a load balancer
 * and the dependencies, and Cases registers that function under its case name.
 */
#include "pkg/config/kafkaportico/fixtures.h"

#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::kafkaportico::fixtures {

namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

std::unique_ptr<tf::TransformedKafkaPortico> TollanBearer(const v1beta1::KafkaPortico& cr) {
  auto r = Plain(cr);
  tf::TLSConfig global = t::TLS("kafkaportico-tls");
  r->RestTLS = global;
  // RestTLS took its copy above, so the flag reaches only the Kafka, Lexicor and Tollan settings
  // assigned below. Setting it earlier would change the REST server's settings too.
  global.IsGlobal = true;
  r->ExternalAccess = tf::ExternalAccess{"loadBalancer", *cr.spec.externalAccess->loadBalancer};
  r->KafkaDepTLS = global;
  cred::OAuthSettings oauth;
  oauth.Scope = "schemas";
  r->LexicorCluster = tf::LexicorClusterDependencyConfig{
      "https://lexicor.prod.svc.cluster.local:8081", t::OAuthRest("/mnt/secrets/kafkaportico-lexicor/oauth.txt", oauth),
      global};
  r->Authorization = t::Tollan("https://kafka.prod.svc.cluster.local:8090",
                               t::Bearer("/mnt/secrets/kafkaportico-bearer/bearer.txt"), global);
  return r;
}

}  // namespace

std::unique_ptr<tf::TransformedKafkaPortico> Plain(const v1beta1::KafkaPortico& cr) {
  auto r = t::NewRecord<tf::TransformedKafkaPortico>(cr, "2G");
  return r;
}

const testing::CaseTable<v1beta1::KafkaPortico, tf::TransformedKafkaPortico>& Cases() {
  static const testing::CaseTable<v1beta1::KafkaPortico, tf::TransformedKafkaPortico> cases = {
      {"tollan-bearer", &TollanBearer},
  };
  return cases;
}

}  // namespace ostrel::config::kafkaportico::fixtures
