// The dispatch from a section's type to its loader.
#include "pkg/transformers/authentication/authentication.h"

#include "pkg/common/settings.h"
#include "pkg/transformers/authentication/loaders.h"

namespace ostrel::transformers::authentication {
namespace {

using Result = errors::Result<tf::AuthenticationConfig>;

std::unexpected<errors::ErrorValue> Unsupported(std::string_view format, const std::string& type) {
  // format holds one "%s".
  std::string msg(format);
  msg.replace(msg.find("%s"), 2, type);
  return std::unexpected(errors::New(std::move(msg)));
}

constexpr std::string_view kRest = "rest authentication type [%s] not supported";
constexpr std::string_view kKafka = "authentication type [%s] not supported for kafka";
constexpr std::string_view kZookeeper = "authentication type [%s] not supported for zookeeper";

// A Kafka client's section in the form the PLAIN, OAuth and digest loaders read.
v1beta1::KafkaZkAuthentication AsListenerSection(const v1beta1::KafkaClientAuthentication& a, bool withOAuth) {
  v1beta1::KafkaZkAuthentication out;
  out.type = a.type;
  out.jaasConfig = a.jaasConfig;
  out.jaasConfigPassThrough = a.jaasConfigPassThrough;
  if (withOAuth) out.oauthSettings = a.oauthSettings;
  return out;
}

class authentication final : public Authentication {
 public:
  explicit authentication(Loader l) : l_(std::move(l)) {}

  Result KafkaServer(const std::optional<v1beta1::KafkaZkAuthentication>& auth, std::string_view listenerType,
                     std::string_view listenerName, bool replicationPiggybacksInternal, bool isBrownfield) override {
    if (!auth) return tf::AuthenticationConfig{};
    l_.log.Info("kafka authentication", "type", auth->type);
    if (auth->type == "plain")
      return loadPlain(l_, true, *auth, listenerType, listenerName, "", replicationPiggybacksInternal, isBrownfield);
    if (auth->type == "oauth")
      return loadOauthFromKafkaZkAuth(l_, true, *auth, listenerType, listenerName, "", replicationPiggybacksInternal);
    if (auth->type == "ldap")
      return loadPlainLDAP(l_, *auth, listenerType, listenerName, replicationPiggybacksInternal);
    if (auth->type == "mtls") return loadKafkaMutualTls(*auth);
    return Unsupported(kKafka, auth->type);
  }

  Result KafkaClient(const std::optional<v1beta1::KafkaClientAuthentication>& auth,
                     std::string_view component) override {
    if (!auth) return tf::AuthenticationConfig{};
    l_.log.Info("kafka authentication", "type", auth->type);
    if (auth->type == "plain")
      return loadPlain(l_, false, AsListenerSection(*auth, false), "", "", component, true, false);
    if (auth->type == "oauth")
      return loadOauthFromKafkaZkAuth(l_, false, AsListenerSection(*auth, true), "", "", component, true);
    if (auth->type == "oauthbearer") {
      if (!auth->oauthbearer) return Unsupported("authentication type [%s] missing oauthbearer field", auth->type);
      return loadBearer(l_, auth->oauthbearer);
    }
    if (auth->type == "mtls") return loadMutualTls();
    return Unsupported(kKafka, auth->type);
  }

  Result ZookeeperServer(const std::optional<v1beta1::KafkaZkAuthentication>& auth) override {
    if (!auth) return tf::AuthenticationConfig{};
    l_.log.Info("zookeeper server authentication", "type", auth->type);
    if (auth->type == "digest") return loadDigest(l_, true, *auth);
    if (auth->type == "mtls") return loadKafkaMutualTls(*auth);
    return Unsupported(kZookeeper, auth->type);
  }

  Result ZookeeperClient(const std::optional<v1beta1::KafkaClientAuthentication>& auth) override {
    if (!auth) return tf::AuthenticationConfig{};
    l_.log.Info("zookeeper authentication", "type", auth->type);
    if (auth->type == "digest") return loadDigest(l_, false, AsListenerSection(*auth, false));
    if (auth->type == "mtls") return loadMutualTls();
    return Unsupported(kZookeeper, auth->type);
  }

  Result RestServer(const std::optional<v1beta1::RestServerAuthentication>& rest) override {
    if (!rest) return tf::AuthenticationConfig{};
    l_.log.Info("rest server authentication", "type", rest->type);
    if (rest->type == "basic") return loadBasic(l_, true, rest->basic);
    if (rest->type == "oauth") return loadOauthFromOAuthAuthentication(l_, true, rest->oauth);
    if (rest->type == "mtls") return loadMutualTls();
    return Unsupported(kRest, rest->type);
  }

  Result RestClient(const std::optional<v1beta1::RestClientAuthentication>& rest) override {
    if (!rest) return tf::AuthenticationConfig{};
    l_.log.Info("rest client authentication", "type", rest->type);
    if (rest->type == "basic") return loadBasic(l_, false, rest->basic);
    if (rest->type == "oauth") return loadOauthFromOAuthAuthentication(l_, false, rest->oauth);
    if (rest->type == "mtls") return loadMutualTls();
    return Unsupported(kRest, rest->type);
  }

  Result VGILRestServer(const std::optional<v1beta1::VigiloRestServerAuthentication>& rest) override {
    if (!rest) return tf::AuthenticationConfig{};
    l_.log.Info("rest server authentication", "type", rest->type);
    if (rest->type == "basic") return loadBasic(l_, true, rest->basic);
    if (rest->type == "ldap") return loadVGILLdap(l_, rest->ldap);
    if (rest->type == "mtls") return loadMutualTls();
    return Unsupported(kRest, rest->type);
  }

  Result TollanServer(const std::optional<v1beta1::TollanAuthentication>& tollan) override {
    if (!tollan) return tf::AuthenticationConfig{};
    l_.log.Info("tollan authentication", "type", tollan->type);
    if (tollan->type == "bearer") return tf::AuthenticationConfig{true, cred::BearerAuthentication{}, "bearer"};
    return Unsupported(kRest, tollan->type);
  }

  Result TollanClient(const std::optional<v1beta1::TollanClientAuthentication>& tollan) override {
    if (!tollan) return tf::AuthenticationConfig{};
    l_.log.Info("tollan authentication", "type", tollan->type);
    if (tollan->type == "oauth") return loadOauthFromOAuthAuthentication(l_, false, tollan->oauth);
    if (tollan->type == "bearer") return loadBearer(l_, tollan->bearer);
    return Unsupported("tollan authentication type [%s] not supported", tollan->type);
  }

  Result Ldap(const std::optional<v1beta1::LdapAuthentication>& auth) override {
    if (!auth) return tf::AuthenticationConfig{};
    l_.log.Info("ldap authentication", "type", auth->type);
    if (auth->type == "simple") return loadLdapSimple(l_, auth->simple);
    if (auth->type == "mtls") return loadMutualTls();
    return Unsupported("ldap authentication type [%s] not supported", auth->type);
  }

  Result Oidc(const std::optional<v1beta1::OidcAuthentication>& auth) override {
    if (!auth) return tf::AuthenticationConfig{};
    return loadOidc(l_, *auth);
  }

  Result Day2RestClientAuthentication(const std::optional<v1beta1::Day2RestClientAuthentication>& rest) override {
    return Day2Rest(*this, l_, rest);
  }

 private:
  Loader l_;
};

}  // namespace

std::unique_ptr<Authentication> New(const kube::Writer& client, secrets::Resource resource, log::Logger log) {
  return NewWithBuiltInCredentials(
      client, std::move(resource), std::move(log),
      BuiltInCredentials{common::DefaultZookeeperQuorumPassword(), common::DefaultInternalUserPassword()});
}

std::unique_ptr<Authentication> NewWithBuiltInCredentials(const kube::Writer& client, secrets::Resource owner,
                                                          log::Logger log, BuiltInCredentials builtIn) {
  return std::make_unique<authentication>(Loader{client, std::move(owner), std::move(log), std::move(builtIn)});
}

}  // namespace ostrel::transformers::authentication
