/*
 * Supplies the credentials, token and listener values that broker-side test records are put
 * together from. The SASL helpers take a Secret's name and derive the mounted path, unlike Plain
 * and OAuthRest of fixtures.h, which take a full path. They wrap their credential object through
 * Auth, and the result can be passed on to Listener.
 */
#pragma once
// Resolved records of the broker-side builders' tests, beside the shared ones
// of fixtures.h. Paths follow the pods' mounts.

#include <string>

#include "pkg/common/transformed/transformed.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::testing {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Type is set apart from the object and nothing here checks that they match: OAuthKafka and
// OAuthRest both use "oauth" with different credential types.
inline tf::AuthenticationConfig Auth(std::string type, cred::AuthObject object) {
  return tf::AuthenticationConfig{true, std::move(object), std::move(type)};
}

// SASL PLAIN whose credentials come from a Secret (its "plain.txt" of user name
// and password), with the brokers' own user.
inline tf::AuthenticationConfig PlainUsers(const std::string& secret, std::string interBrokerUser = "kafka") {
  cred::PlainAuthentication p;
  p.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/" + secret + "/plain.txt"};
  p.InterBrokerUser = std::move(interBrokerUser);
  return Auth("plain", p);
}

inline tf::OAuthSettings OAuth() {
  tf::OAuthSettings s;
  s.Scope = "kafka";
  s.SubClaimName = "sub";
  s.GroupsClaimName = "groups";
  s.Audience = "kafka-brokers";
  s.ExpectedIssuer = "https://idp.example.com/realms/ostrel";
  // Both endpoint URIs extend ExpectedIssuer, so a change of realm touches all three values.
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
  // The passphrase path is set even when encrypted is false; EncryptedTokenKey alone tells the two
  // variants apart.
  k.TollanTokenKeyPassphrasePath = "/mnt/secrets/tollan-token/tollanTokenKeyPassphrase.txt";
  k.EncryptedTokenKey = encrypted;
  return tf::TollanToken{k};
}

// Without auth and tls the listener gets default values, the same authentication value that
// Disabled() returns.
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
