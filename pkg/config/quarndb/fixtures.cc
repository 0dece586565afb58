/*
 * Makes the transformed records that the QuarnDB builder's tests start from. Defaults gives a
 * record with a single external listener, and TollanMtls extends it with TLS, mutual
 * authentication, authorization and the optional dependencies. Cases pairs the golden case's name
 * with its maker, while Plain exposes the default record to tests that apply their own changes.
 */
#include "pkg/config/quarndb/fixtures.h"

#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::quarndb::fixtures {

namespace {

namespace t = ::ostrel::config::testing;

const char kKafka[] = "kafka.prod.svc.cluster.local:9071";

std::unique_ptr<tf::TransformedQuarnDB> Defaults(const v1beta1::QuarnDB& cr) {
  auto r = t::NewRecord<tf::TransformedQuarnDB>(cr, "4G");
  // The empty TLS part makes this a plain HTTP listener.
  r->ListenerConfigs["external"] = {{}, 8088, "external"};
  return r;
}

std::unique_ptr<tf::TransformedQuarnDB> TollanMtls(const v1beta1::QuarnDB& cr) {
  auto r = Defaults(cr);
  tf::TLSConfig global = t::TLS("quarndb-tls");
  r->RestTLS = global;
  r->RestAuth = t::MTLS();
  // Set after RestTLS took its copy, so the change reaches just the copies made below.
  global.IsGlobal = true;
  r->ListenerConfigs["external"] = {global, 8088, "external"};
  r->ListenerConfigs["internal"] = {t::TLS("quarndb-internal"), 9088, "internal"};
  r->KafkaDepTLS = global;
  r->Authorization = t::Tollan("https://kafka.prod.svc.cluster.local:8090",
                               t::Bearer("/mnt/secrets/quarndb-bearer/bearer.txt"), global);
  r->LexicorCluster = tf::LexicorClusterDependencyConfig{"https://lexicor.prod.svc.cluster.local:8081", {}, global};
  r->ConnectCluster = tf::ConnectClusterDependencyConfig{"https://cdc.prod.svc.cluster.local:8083", {}, global};
  r->Interceptor =
      tf::NewInterceptorDependencyConfig(std::nullopt, std::nullopt, t::KafkaClient(kKafka, {}, global), 0, {});
  return r;
}

}  // namespace

const testing::CaseTable<v1beta1::QuarnDB, tf::TransformedQuarnDB>& Cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const testing::CaseTable<v1beta1::QuarnDB, tf::TransformedQuarnDB> cases = {
      {"tollan-mtls", &TollanMtls},
  };
  return cases;
}

std::unique_ptr<tf::TransformedQuarnDB> Plain(const v1beta1::QuarnDB& cr) { return Defaults(cr); }

}  // namespace ostrel::config::quarndb::fixtures
