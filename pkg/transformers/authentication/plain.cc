// SASL/PLAIN credentials of Kafka listeners and clients, the brokers'
// API-key document and the "ldap" line.
#include "pkg/common/text.h"
#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/authentication/text.h"
#include "platform/json/json.h"

namespace ostrel::transformers::authentication {

const std::vector<std::string> InterbrokerKeyList = {"kafka-server-listener-replication-plain-interbroker.txt",
                                                     "kafka-server-plain-interbroker.txt", "plain-interbroker.txt"};
const std::vector<std::string> MetricsKeyList = {"kafka-server-listener-internal-plain-metrics.txt"};

namespace {

constexpr std::string_view kJaas = "jaas";
constexpr std::string_view kJaasPassThrough = "jaasPassThrough";
constexpr std::string_view kPlainKey = "plain.txt";
constexpr std::string_view kPlainJaasKey = "plain-jaas.conf";

std::map<std::string, std::vector<std::string>> ListenerKeys(const std::string& listener) {
  return {{"jaas",
           {"kafka-server-listener-" + listener + "-plain-users.json", "kafka-server-plain-users.json",
            "plain-users.json"}},
          {"jaasPassThrough",
           {"kafka-server-listener-" + listener + "-plain-jaas.conf", "kafka-server-plain-jaas.conf",
            "plain-jaas.conf"}}};
}

}  // namespace

const std::map<std::string, std::map<std::string, std::vector<std::string>>>& ListenerKeyMap() {
  static const auto* table = new std::map<std::string, std::map<std::string, std::vector<std::string>>>{
      {"custom",
       {{"jaas", {"kafka-server-plain-users.json", "plain-users.json"}},
        {"jaasPassThrough", {"kafka-server-plain-jaas.conf", "plain-jaas.conf"}}}},
      {"external", ListenerKeys("external")},
      {"replication", ListenerKeys("replication")},
      {"internal", ListenerKeys("internal")},
      {"controller", ListenerKeys("internal")},
  };
  return *table;
}

std::vector<std::string> keysForListenerOrComponent(std::string_view listenerType, std::string_view listenerName,
                                                    std::string_view componentName, std::string_view jaasType) {
  if (listenerType == "replication" && (listenerName == "internal" || listenerName == "controller"))
    return InterbrokerKeyList;
  std::vector<std::string> keys;
  if (listenerType == "custom") {
    const std::string name(listenerName);
    if (jaasType == kJaas) keys.push_back("kafka-server-listener-" + name + "-plain-users.json");
    if (jaasType == kJaasPassThrough) keys.push_back("kafka-server-listener-" + name + "-plain-jaas.conf");
  }
  if (!componentName.empty()) {
    const std::string c(componentName);
    if (jaasType == kJaas) return {c + "-client-plain.txt", "plain.txt"};
    if (jaasType == kJaasPassThrough) return {c + "-client-plain-jaas.conf", "plain-jaas.conf"};
    return keys;
  }
  const auto& table = ListenerKeyMap();
  if (auto t = table.find(std::string(listenerType)); t != table.end())
    if (auto k = t->second.find(std::string(jaasType)); k != t->second.end())
      keys.insert(keys.end(), k->second.begin(), k->second.end());
  return keys;
}

errors::Result<std::string> getApiKeys(std::string_view users, std::string_view ns,
                                                     std::string_view interbrokerUser,
                                                     std::string_view interbrokerPassword, bool addInterBroker) {
  auto parsed = ParseUsersFile(users);
  if (!parsed) return std::unexpected(parsed.error());
  if (addInterBroker) (*parsed)[std::string(interbrokerUser)] = std::string(interbrokerPassword);
  // std::map keeps the users in byte order (sortKeysInApiKey).
  json::Value keys = json::Value::object();
  for (const auto& [user, password] : *parsed) {
    APIKey k;
    k.HashedSecret = password;
    k.LogicalClusterId = std::string(ns);
    k.UserId = user;
    keys[user] = json::Value{{"sasl_mechanism", k.SaslMechanism}, {"hashed_secret", k.HashedSecret},
                             {"hash_function", k.HashFunction},   {"logical_cluster_id", k.LogicalClusterId},
                             {"user_id", k.UserId},               {"service_account", k.ServiceAccount}};
  }
  return json::Marshal(json::Value{{"keys", std::move(keys)}});
}

namespace {

std::string UserPasswordString(const cred::BasicCredential& c) {
  return "username=" + c.Username + "\npassword=" + c.Password + "\n";
}

errors::ErrorValue MissingKeys(const std::vector<std::string>& keys, const std::string& secret, std::string_view type,
                               bool bracketed) {
  std::string msg = "required at least one of the keys " + common::ListText(keys) + " in secretRef ";
  msg += bracketed ? "[" + secret + "] for auth type [" + std::string(type) + "]"
                   : secret + " for authtype " + std::string(type);
  return errors::E(errors::KindK8sSecretKeyIssue, msg);
}

errors::Result<cred::BasicCredential> ReadCredentialFile(const internalJaaS& jaas, const std::string& key) {
  auto c = RetrieveUsernameAndPassword(jaas.credentials.at(key));
  if (!c)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, key + " in secretRef " + jaas.SecretRef + ": " + c.error().Text()));
  return c;
}

errors::Result<cred::PlainAuthentication> plainJaasPassThrough(const internalJaaS& jaas,
                                                               const v1beta1::KafkaZkAuthentication& auth,
                                                               std::string_view listenerType,
                                                               std::string_view listenerName,
                                                               std::string_view componentName) {
  cred::PlainAuthentication out;
  cred::JaaSPassThrough pt;
  pt.JaaSConfig = cred::JaaSConfig{};
  pt.JaaSConfig->ExpectedKeyName = std::string(kPlainJaasKey);
  if (auto it = jaas.credentials.find(std::string(kPlainJaasKey)); it != jaas.credentials.end())
    out.FormattedJaasConfig = it->second;
  if (jaas.JaaSLoadType == secrets::LoadTypeSecret) {
    auto keys = keysForListenerOrComponent(listenerType, listenerName, componentName, kJaasPassThrough);
    const std::string* key = FirstPresentKey(keys, jaas.credentials);
    if (key == nullptr) return std::unexpected(MissingKeys(keys, jaas.SecretRef, auth.type, false));
    pt.JaaSConfig->MountPath = SecretMountPath(jaas.SecretRef);
    pt.JaaSConfig->SecretNameRefEnabled = true;
    pt.JaaSConfig->SecretName = jaas.SecretRef;
    pt.JaaSConfig->ExpectedKeyName = *key;
    pt.JaaSConfig->FileAbsolutePath = pt.JaaSConfig->MountPath + "/" + *key;
    out.FormattedJaasConfig = jaas.credentials.at(*key);
  } else {
    pt.DirectoryPathEnabled = true;
    pt.DirectoryAbsolutePath = jaas.DirectoryPathInContainer + "/" + std::string(kPlainJaasKey);
  }
  out.JaaSPassThrough = std::move(pt);
  return out;
}

// Whether a listener of this type carries the inter-component user.
bool CarriesInterComponentUser(std::string_view listenerType, bool replicationPiggybacksInternal) {
  return listenerType == "replication" || listenerType == "controller" ||
         (listenerType == "internal" && replicationPiggybacksInternal);
}

}  // namespace

errors::Result<cred::PlainAuthentication> Loader::Plain(bool server, const v1beta1::KafkaZkAuthentication& auth,
                                                        std::string_view listenerType, std::string_view listenerName,
                                                        std::string_view componentName,
                                                        bool replicationPiggybacksInternal, bool isBrownfield) const {
  auto jaas = Transform(auth);
  if (!jaas) return std::unexpected(jaas.error());
  if (jaas->JaaSPassThrough) return plainJaasPassThrough(*jaas, auth, listenerType, listenerName, componentName);

  cred::JaaSConfig ref;
  ref.SecretNameRefEnabled = true;
  ref.SecretName = jaas->SecretRef;
  ref.ExpectedKeyName = std::string(kPlainKey);
  ref.MountPath = SecretMountPath(jaas->SecretRef);
  ref.FileAbsolutePath = ref.MountPath + "/" + std::string(kPlainKey);
  cred::PlainAuthentication out;

  if (!server) {
    auto keys = keysForListenerOrComponent("", "", componentName, kJaas);
    const std::string* key = FirstPresentKey(keys, jaas->credentials);
    if (key == nullptr) return std::unexpected(MissingKeys(keys, jaas->SecretRef, auth.type, true));
    auto user = ReadCredentialFile(*jaas, *key);
    if (!user) return std::unexpected(user.error());
    ref.ExpectedKeyName = *key;
    ref.FileAbsolutePath = ref.MountPath + "/" + *key;
    out.JaaSConfig = std::move(ref);
    out.FormattedUserPasswordString = UserPasswordString(*user);
    return out;
  }

  auto userKeys = keysForListenerOrComponent(listenerType, listenerName, "", kJaas);
  const std::string* usersKey = FirstPresentKey(userKeys, jaas->credentials);
  if (usersKey == nullptr) return std::unexpected(MissingKeys(userKeys, jaas->SecretRef, auth.type, false));

  const std::string type(listenerType), name(listenerName);
  cred::BasicCredential internal{std::string(DefaultInternalUser), builtIn.internalUserPassword};
  bool addToApiKeys = false;
  // The user of one of `keys`, or the default internal user on a
  // pre-existing cluster (with a warning), or the error of a new cluster.
  auto pickUser = [&](const std::vector<std::string>& keys, std::string_view role,
                      const errors::ErrorValue& missing) -> errors::Status {
    if (const std::string* key = FirstPresentKey(keys, jaas->credentials)) {
      log.Debug("using user provided credentials", "secretRef", jaas->SecretRef);
      auto user = ReadCredentialFile(*jaas, *key);
      if (!user) return std::unexpected(user.error());
      internal = std::move(*user);
      return {};
    }
    if (!isBrownfield) return std::unexpected(missing);
    log.Warn("INSECURE CONFIGURATION, listener type " + type + " with listener name " + name + " " +
             std::string(role) + " credentials are not set (Any one of the key in keys " + common::ListText(keys) +
             " not found in secretRef " + jaas->SecretRef +
             "). The default user credentials are weak and should be rotated. Please contact Ostrel support team "
             "for guidance.");
    return {};
  };
  if (CarriesInterComponentUser(listenerType, replicationPiggybacksInternal)) {
    std::string joined;
    for (size_t i = 0; i < InterbrokerKeyList.size(); ++i) joined += (i ? "," : "") + InterbrokerKeyList[i];
    auto picked = pickUser(InterbrokerKeyList, "inter component user",
                           errors::E(errors::KindInputValidationError,
                                     "missing inter " + type + " credentials, please configure any one of the "
                                     "following keys " + joined + " in secretRef " + jaas->SecretRef));
    if (!picked) return std::unexpected(picked.error());
    addToApiKeys = true;
  } else if (listenerType == "internal") {
    auto picked = pickUser(MetricsKeyList, "metric user",
                           errors::E(errors::KindInputValidationError,
                                     "missing metric key " + type + " credentials, please configure any one of the "
                                     "following keys " + MetricsKeyList[0] + " in secretRef " + jaas->SecretRef));
    if (!picked) return std::unexpected(picked.error());
    addToApiKeys = true;
  }

  auto apiKeys = getApiKeys(jaas->credentials.at(*usersKey), owner.metadata.namespace_, internal.Username,
                            internal.Password, addToApiKeys);
  if (!apiKeys)
    return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue, "error loading plain-users.json in secretRef " +
                                                                        jaas->SecretRef + ": " +
                                                                        apiKeys.error().Text()));
  out.JaaSConfig = std::move(ref);
  out.ServerApiKeys = std::move(*apiKeys);
  out.FormattedUserPasswordString = UserPasswordString(internal);
  out.InterBrokerUser = internal.Username;
  return out;
}

errors::Result<cred::PlainAuthentication> Loader::PlainLdap(const v1beta1::KafkaZkAuthentication& auth,
                                                            std::string_view listenerType,
                                                            std::string_view listenerName,
                                                            bool replicationPiggybacksInternal) const {
  if (!CarriesInterComponentUser(listenerType, replicationPiggybacksInternal)) return cred::PlainAuthentication{};
  auto jaas = Transform(auth);
  if (!jaas) return std::unexpected(jaas.error());
  if (jaas->JaaSPassThrough) return plainJaasPassThrough(*jaas, auth, listenerType, listenerName, "");
  auto keys = listenerType == "replication" ? InterbrokerKeyList
                                            : keysForListenerOrComponent("replication", listenerName, "", kJaas);
  const std::string* key = FirstPresentKey(keys, jaas->credentials);
  if (key == nullptr) return std::unexpected(MissingKeys(keys, jaas->SecretRef, auth.type, true));
  auto user = ReadCredentialFile(*jaas, *key);
  if (!user) return std::unexpected(user.error());
  if (auto err = CheckJaasValue(user->Username, *key, jaas->SecretRef)) return std::unexpected(err);
  if (auto err = CheckJaasValue(user->Password, *key, jaas->SecretRef)) return std::unexpected(err);
  auto username = PropertiesEscape(JaasEscape(user->Username));
  auto password = PropertiesEscape(JaasEscape(user->Password));
  if (!username || !password)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     *key + " in secretRef " + jaas->SecretRef + ": a value is not UTF-8 text"));

  cred::PlainAuthentication out;
  cred::JaaSPassThrough pt;
  pt.JaaSConfig = cred::JaaSConfig{};
  pt.JaaSConfig->ExpectedKeyName = std::string(kPlainJaasKey);
  pt.JaaSConfig->SecretNameRefEnabled = true;
  pt.JaaSConfig->SecretName = "in-" + owner.metadata.name + "-plainldap";
  pt.JaaSConfig->MountPath = SecretMountPath(pt.JaaSConfig->SecretName);
  pt.JaaSConfig->FileAbsolutePath = pt.JaaSConfig->MountPath + "/" + std::string(kPlainJaasKey);
  out.JaaSPassThrough = std::move(pt);
  out.FormattedJaasConfig = "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required "
                            "username=\"" + *username + "\" password=\"" + *password + "\";";
  out.FormattedUserPasswordString = UserPasswordString(*user);
  return out;
}

errors::Result<tf::AuthenticationConfig> loadPlain(const Loader& l, bool server,
                                                   const v1beta1::KafkaZkAuthentication& auth,
                                                   std::string_view listenerType, std::string_view listenerName,
                                                   std::string_view componentName, bool replicationPiggybacksInternal,
                                                   bool isBrownfield) {
  l.log.Info("authentication", "type", auth.type);
  auto r = l.Plain(server, auth, listenerType, listenerName, componentName, replicationPiggybacksInternal,
                   isBrownfield);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "plain"};
}

errors::Result<tf::AuthenticationConfig> loadPlainLDAP(const Loader& l, const v1beta1::KafkaZkAuthentication& auth,
                                                       std::string_view listenerType, std::string_view listenerName,
                                                       bool replicationPiggybacksInternal) {
  auto r = l.PlainLdap(auth, listenerType, listenerName, replicationPiggybacksInternal);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "ldap"};
}

}  // namespace ostrel::transformers::authentication
