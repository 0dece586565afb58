#include "pkg/config/lexicor/fixtures.h"

#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::lexicor::fixtures {

namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

std::unique_ptr<tf::TransformedLXCRrConfigs> TollanFipsListeners(const v1beta1::Lexicor& cr) {
  auto r = Plain(cr);
  tf::TLSConfig global = t::TLS("lexicor-tls");
  r->RestTLS = global;
  global.IsGlobal = true;
  r->ListenerConfigs["external"] = {global, 8081, "external"};
  r->ListenerConfigs["internal"] = {t::TLS("lexicor-internal"), 9081, "internal"};
  r->ExternalEndpoints = "lx0.ex:443,lx1.ex:443";
  r->KafkaDepTLS = global;
  cred::OAuthSettings oauth;
  oauth.TokenEndpointUri = "https://idp.example/oauth2/token";
  oauth.Scope = "schemas";
  oauth.GroupsClaimName = "groups";
  oauth.LoginReadTimeoutMs = 3000;
  oauth.LoginRetryMaxBackoffMs = 8000;
  r->Authorization = t::Tollan("https://kafka.prod.svc.cluster.local:8090",
                               t::OAuthRest("/mnt/secrets/lexicor-oauth/oauth.txt", oauth), global);
  r->PasswordEncoderConfig = tf::PasswordEncoderConfig{"lexicor-password-encoder", "/mnt/secrets/lexicor-password-encoder",
                                                       "/mnt/secrets/lexicor-password-encoder/password-encoder.txt"};
  return r;
}

}  // namespace

std::unique_ptr<tf::TransformedLXCRrConfigs> Plain(const v1beta1::Lexicor& cr) {
  auto r = t::NewRecord<tf::TransformedLXCRrConfigs>(cr, "2G");
  return r;
}

const testing::CaseTable<v1beta1::Lexicor, tf::TransformedLXCRrConfigs>& Cases() {
  static const testing::CaseTable<v1beta1::Lexicor, tf::TransformedLXCRrConfigs> cases = {
      {"tollan-fips-listeners", &TollanFipsListeners},
  };
  return cases;
}

}  // namespace ostrel::config::lexicor::fixtures
