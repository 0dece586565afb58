#pragma once
// Resolved records as the security loaders and workload builders fill them,
// for the configuration builders' tests. Paths follow the pods' mounts.

#include <string>

#include "pkg/common/transformed/transformed.h"

namespace ostrel::config::testing {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Enabled TLS material mounted from the Secret under /mnt/sslcerts/<name>.
inline tf::TLSConfig Tls(const std::string& name, bool ca = true) {
  tf::TLSConfig t;
  std::string dir = "/mnt/sslcerts/" + name;
  t.Enabled = true;
  t.CA = ca;
  t.JksPassword = "golden-store-password";
  t.JksPasswordPath = dir + "/jksPassword.txt";
  t.KeyStorePath = dir + "/keystore.jks";
  t.TrustStorePath = dir + "/truststore.jks";
  t.BouncyCastleKeyStorePath = dir + "/keystore.bcfks";
  t.BouncyCastleTrustStorePath = dir + "/truststore.bcfks";
  return t;
}

inline tf::AuthenticationConfig Auth(std::string type, cred::AuthObject object) {
  return tf::AuthenticationConfig{true, std::move(object), std::move(type)};
}

// SASL PLAIN whose credentials come from a Secret-backed JAAS file.
inline tf::AuthenticationConfig Plain(const std::string& secret, std::string interBrokerUser = "kafka") {
  cred::PlainAuthentication p;
  p.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/" + secret + "/plain-jaas.conf"};
  p.InterBrokerUser = std::move(interBrokerUser);
  return Auth("plain", p);
}

// SASL PLAIN passed through as a whole JAAS entry from a mounted directory.
inline tf::AuthenticationConfig PlainPassThrough(const std::string& dir) {
  cred::PlainAuthentication p;
  p.JaaSPassThrough = cred::JaaSPassThrough{true, dir, std::nullopt};
  return Auth("plain", p);
}

inline tf::AuthenticationConfig MTLS() { return Auth("mtls", cred::MutualTLS{}); }

inline tf::AuthenticationConfig Bearer(const std::string& secret) {
  return Auth("bearer", cred::BearerAuthentication{"/mnt/secrets/" + secret + "/bearer.txt"});
}

inline tf::OAuthSettings OAuth() {
  tf::OAuthSettings s;
  s.Scope = "kafka";
  s.SubClaimName = "sub";
  s.GroupsClaimName = "groups";
  s.Audience = "kafka-brokers";
  s.ExpectedIssuer = "https://idp.example.com/realms/ostrel";
  s.JwksEndpointUri = "https://idp.example.com/realms/ostrel/certs";
  s.TokenEndpointUri = "https://idp.example.com/realms/ostrel/token";
  return s;
}

inline tf::AuthenticationConfig OAuthKafka(const std::string& secret) {
  cred::OAuthKafkaAuthentication o;
  o.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/" + secret + "/oauth-jaas.conf"};
  o.ClientCredential = cred::OAuthClientCredential{"kafka-client", ""};
  o.OAuthSettings = OAuth();
  return Auth("oauth", o);
}

inline tf::TollanToken Token(bool encrypted = false) {
  cred::TollanKeyPair k;
  k.TollanPublicKeyFileAbsolutePath = "/mnt/secrets/tollan-token/publicKey.pem";
  k.TollanTokenKeyPairFileAbsolutePath = "/mnt/secrets/tollan-token/tokenKeyPair.pem";
  k.TollanTokenKeyPassphrasePath = "/mnt/secrets/tollan-token/tollanTokenKeyPassphrase.txt";
  k.EncryptedTokenKey = encrypted;
  return tf::TollanToken{k};
}

inline tf::ListenerConfig Listener(std::string name, std::int32_t port, tf::AuthenticationConfig auth = {},
                                   tf::TLSConfig tls = {}) {
  tf::ListenerConfig l;
  l.Name = std::move(name);
  l.Port = port;
  l.Auth = std::move(auth);
  l.TLS = std::move(tls);
  return l;
}

}  // namespace ostrel::config::testing
