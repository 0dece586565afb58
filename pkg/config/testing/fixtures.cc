/*
 * Makes the values that the builders' tests place in their records, and turns rendered text back
 * into maps that a test can query. The record helpers fill structs in memory and open no file, so
 * their paths are plain strings. Tollan and KafkaClient take finished authentication and TLS
 * values from the other helpers and move them in. On the reading side, HeapOptions depends on how
 * ParseProperties stores a line without '='. SetTestVersions has to run before a builder renders,
 * as BuilderTest does in SetUp.
 */
#include "pkg/config/testing/fixtures.h"

#include "pkg/common/settings.h"
#include "pkg/config/common/common.h"

namespace ostrel::config::testing {

// ca sets just the CA flag: TLS(name, false) still carries both truststore paths.
tf::TLSConfig TLS(std::string_view name, bool ca) {
  const std::string dir = "/mnt/sslcerts/" + std::string(name);
  tf::TLSConfig t;
  t.Enabled = true;
  t.CA = ca;
  t.SecretName = std::string(name);
  t.MountPath = dir;
  t.JksPasswordPath = dir + "/jksPassword.txt";
  t.KeyStorePath = dir + "/keystore.jks";
  t.TrustStorePath = dir + "/truststore.jks";
  t.BouncyCastleKeyStorePath = dir + "/keystore.bcfks";
  t.BouncyCastleTrustStorePath = dir + "/truststore.bcfks";
  return t;
}

tf::AuthenticationConfig Disabled() { return {}; }
tf::AuthenticationConfig MTLS() { return {true, cred::MutualTLS{}, "mtls"}; }

tf::AuthenticationConfig Basic(std::string path, std::string roles, std::string restrictedRoles) {
  cred::BasicAuthentication b;
  b.FileAbsolutePath = std::move(path);
  b.Roles = std::move(roles);
  b.RestrictedRoles = std::move(restrictedRoles);
  return {true, b, "basic"};
}

tf::AuthenticationConfig Plain(std::string jaasPath) {
  cred::PlainAuthentication p;
  p.JaaSConfig = cred::JaaSConfig{true, std::move(jaasPath)};
  return {true, p, "plain"};
}

tf::AuthenticationConfig Bearer(std::string path) { return {true, cred::BearerAuthentication{std::move(path), {}}, "bearer"}; }

tf::AuthenticationConfig OAuthRest(std::string path, cred::OAuthSettings settings) {
  cred::OAuthRestAuthentication o;
  o.FileAbsolutePath = std::move(path);
  o.OAuthSettings = std::move(settings);
  return {true, o, "oauth"};
}

tf::TollanVanthDependencyConfig Tollan(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls) {
  tf::TollanVanthDependencyConfig t;
  t.Enabled = true;
  t.TollanEndpoint = std::move(endpoint);
  cred::TollanKeyPair pair;
  pair.TollanPublicKeyFileAbsolutePath = "/mnt/secrets/tollan-token/publicKey.pem";
  pair.TollanTokenKeyPairFileAbsolutePath = "/mnt/secrets/tollan-token/tokenKeyPair.pem";
  t.TollanToken.Object = pair;
  t.TollanAuth = std::move(auth);
  t.TollanTLS = std::move(tls);
  return t;
}

tf::KafkaClientDependency KafkaClient(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls) {
  return {std::move(auth), std::move(tls), std::move(endpoint)};
}

std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // For a last line without '\n', nl is text.size(), so start passes the end and the loop stops.
    start = nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". Without '=' the whole
    // line becomes a key with an empty value. Nothing is trimmed and comment lines get no special
    // treatment.
    out[std::string(line.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> HeapOptions(std::string_view jvmConfig) {
  std::vector<std::string> out;
  // "-Xmx3G" has no '=', so it arrives as a key with an empty value and is returned as it stands;
  // an option with a value is joined again.
  for (const auto& [k, v] : ParseProperties(jvmConfig))
    if (k.starts_with("-Xmx") || k.starts_with("-Xms")) out.push_back(v.empty() ? k : k + "=" + v);
  return out;
}

void SetTestVersions() {
  ostrel::common::SetOperatorVersion("0.0.0-test");
  ostrel::common::SetKubernetesVersion("v1.30.0");
}

}  // namespace ostrel::config::testing
