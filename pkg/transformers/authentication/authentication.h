#pragma once
// The authentication collaborator: resolves a resource's authentication
// sections into AuthenticationConfig records whose Object is the matching
// credential record. An absent section gives the disabled record; a type the
// operation does not support is an error naming the type (types match
// exactly: "Plain" is not "plain").
//
// It reads the Secrets a section names in the owner's namespace through the
// credential loader, which gives them the owner's reference and finalizer,
// and, for day-2 access, files in the operator's own container. It writes
// nothing else, and no error or log line carries a credential's value.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::authentication {

namespace tf = ::ostrel::common::transformed;
class Authentication {
 public:
  virtual ~Authentication() = default;

  // Broker listeners: "plain", "ldap", "oauth", "mtls". listenerType is
  // "internal", "external", "replication", "controller" or "custom";
  // listenerName the type again, or a custom listener's own name;
  // replicationPiggybacksInternal whether replication shares the internal
  // listener; isBrownfield whether the cluster existed before the operator.
  virtual errors::Result<tf::AuthenticationConfig> KafkaServer(
      const std::optional<v1beta1::KafkaZkAuthentication>& section, std::string_view listenerType,
      std::string_view listenerName, bool replicationPiggybacksInternal, bool isBrownfield) = 0;
  // Kafka clients of the named component: "plain", "oauth", "oauthbearer", "mtls".
  virtual errors::Result<tf::AuthenticationConfig> KafkaClient(
      const std::optional<v1beta1::KafkaClientAuthentication>& section, std::string_view component) = 0;
  // ZooKeeper servers and clients: "digest", "mtls".
  virtual errors::Result<tf::AuthenticationConfig> ZookeeperServer(
      const std::optional<v1beta1::KafkaZkAuthentication>& section) = 0;
  virtual errors::Result<tf::AuthenticationConfig> ZookeeperClient(
      const std::optional<v1beta1::KafkaClientAuthentication>& section) = 0;
  // REST servers and clients: "basic", "oauth", "mtls".
  virtual errors::Result<tf::AuthenticationConfig> RestServer(
      const std::optional<v1beta1::RestServerAuthentication>& section) = 0;
  virtual errors::Result<tf::AuthenticationConfig> RestClient(
      const std::optional<v1beta1::RestClientAuthentication>& section) = 0;
  // Vigilo's REST server: "basic", "ldap", "mtls".
  virtual errors::Result<tf::AuthenticationConfig> VGILRestServer(
      const std::optional<v1beta1::VigiloRestServerAuthentication>& section) = 0;
  // The Tollan service: "bearer"; its clients: "bearer", "oauth".
  virtual errors::Result<tf::AuthenticationConfig> TollanServer(
      const std::optional<v1beta1::TollanAuthentication>& section) = 0;
  virtual errors::Result<tf::AuthenticationConfig> TollanClient(
      const std::optional<v1beta1::TollanClientAuthentication>& section) = 0;
  // An LDAP identity provider: "simple", "mtls".
  virtual errors::Result<tf::AuthenticationConfig> Ldap(const std::optional<v1beta1::LdapAuthentication>& section) = 0;
  // OIDC client credentials: "oidc".
  virtual errors::Result<tf::AuthenticationConfig> Oidc(const std::optional<v1beta1::OidcAuthentication>& section) = 0;
  // The REST credentials of a day-2 resource: "basic" gives an enabled
  // record holding a BasicAuthentication, "bearer" a BearerAuthentication,
  // "oauth" an OAuthRestAuthentication, each with its credentials (Data, the
  // client credential) read from the named Secret or from files in the
  // operator's pod; "mtls" an enabled record of type "mtls" without object.
  // An absent section gives the empty record; another type fails with
  // "authentication type [%s] not supported"; unreadable credentials with
  // the loader's error.
  virtual errors::Result<tf::AuthenticationConfig> Day2RestClientAuthentication(
      const std::optional<v1beta1::Day2RestClientAuthentication>& section) = 0;
};

// The operator's built-in credentials the loaders fall back to.
struct BuiltInCredentials {
  // Of the default ZooKeeper quorum user "zookeeper".
  std::string zookeeperQuorumPassword;
  // Of the default internal PLAIN user "operator" of pre-existing clusters.
  std::string internalUserPassword;
};

// The collaborator of one owner resource within one reconcile, with the
// built-in credentials of the process settings; `client` must outlive it.
std::unique_ptr<Authentication> New(const kube::Writer& client, secrets::Resource resource, log::Logger log);
// The same with the given built-in credentials.
std::unique_ptr<Authentication> NewWithBuiltInCredentials(const kube::Writer& client, secrets::Resource resource,
                                                          log::Logger log, BuiltInCredentials builtIn);
// How a caller makes one (New, or a stand-in in tests).
using Factory = std::function<std::unique_ptr<Authentication>(const kube::Writer& client, secrets::Resource resource,
                                                              log::Logger log)>;

}  // namespace ostrel::transformers::authentication
