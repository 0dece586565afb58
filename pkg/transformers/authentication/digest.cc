// ZooKeeper digest credentials and the JAAS references of the PLAIN and
// OAuth loaders.
#include <algorithm>

#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/authentication/text.h"

namespace ostrel::transformers::authentication {

// Digest hands this list to FirstPresentKey for a server and names the whole list in the error
// when no key is present. The file behind either key is parsed as a users file by digestUsers.
const std::vector<std::string> ZookeeperServerDigestJsonKeyNames = {"zookeeper-server-digest-users.json",
                                                                   "digest-users.json"};
// The client counterpart. The file found here is read as one username and password pair, not as a
// list of users.
const std::vector<std::string> ZookeeperClientDigestKeyNames = {"kafka-client-digest.txt", "digest.txt"};

namespace {
// In pass-through mode this is the file the user must supply ready-made. Otherwise it only names
// the file in the JAAS reference, and the Secret is not checked for it.
constexpr std::string_view kDigestJaaSKey = "digest-jaas.conf";
// Optional and read for servers only. Without it the built-in quorum user and password apply.
constexpr std::string_view kDigestQuorumKey = "digest-quorum.txt";
}  // namespace

// Exactly one of the two sections must be set, so the later dereferences of the optionals cannot
// hit an empty one. The result says which section it was, and Digest branches on that.
errors::Result<internalJaaS> Loader::Transform(const v1beta1::KafkaZkAuthentication& auth) const {
  if (!auth.jaasConfig && !auth.jaasConfigPassThrough)
    return std::unexpected(errors::E(
        errors::KindInputValidationError,
        "missing jaas configuration in CR: either authentication.jaasConfig or authentication.jaasConfigPassThrough"));
  if (auth.jaasConfig && auth.jaasConfigPassThrough)
    return std::unexpected(
        errors::E(errors::KindInputValidationError,
                  "only 1 configuration is allowed to load JaaS setting: jaasConfig or jaasConfigPassThrough"));
  internalJaaS out;
  out.JaaSPassThrough = auth.jaasConfigPassThrough.has_value();
  // A jaasConfig is loaded with an empty directory, so only a pass-through section can point at a
  // directory in the container.
  auto loaded = out.JaaSPassThrough
                    ? Load(auth.jaasConfigPassThrough->directoryPathInContainer, auth.jaasConfigPassThrough->secretRef)
                    : Load("", auth.jaasConfig->secretRef);
  // The error has to be tested before loaded.value is dereferenced below.
  if (loaded.err) return std::unexpected(loaded.err);
  out.DirectoryPathInContainer = loaded.value->DirectoryPathInContainer;
  out.JaaSLoadType = loaded.value->LoadType;
  out.SecretRef = loaded.value->SecretRef;
  out.credentials = std::move(loaded.value->Data);
  return out;
}

// The user entries are pasted in as they stand, so they must already be escaped, as digestUsers
// leaves them. The quorum user appears twice: bare inside the option name user_<name>, and escaped
// as a quoted value. It must therefore be a valid option name, which digestCredential checks when
// the name comes from a Secret.
std::string ZookeeperServerJaaS(const std::vector<std::string>& userEntries, std::string_view quorumUser,
                                std::string_view quorumPassword) {
  std::string users;
  // The separator goes before each entry but the first, and the semicolon that ends the module's
  // options follows the last. Two entries A and B give A, a newline with two tabs, then B.
  for (size_t i = 0; i < userEntries.size(); ++i) users += (i ? "\n\t\t" : "") + userEntries[i];
  // One escaped password serves both QuorumServer and QuorumLearner, since a server joining as a
  // learner must present what its peers expect.
  const std::string user(quorumUser), password = JaasEscape(quorumPassword);
  return "\nServer {\n"
         "       org.apache.zookeeper.server.auth.DigestLoginModule required\n"
         "       " + users + ";\n"
         "};\n\n"
         "QuorumServer {\n"
         "             org.apache.zookeeper.server.auth.DigestLoginModule required\n"
         "             user_" + user + "=\"" + password + "\";\n"
         "};\n\n"
         "QuorumLearner {\n"
         "              org.apache.zookeeper.server.auth.DigestLoginModule required\n"
         "              username=\"" + JaasEscape(quorumUser) + "\"\n"
         "              password=\"" + password + "\";\n"
         "};";
}

// Both values end up inside quotes, so both are escaped here and the user name need not be an
// option name.
std::string ZookeeperClientJaaS(std::string_view user, std::string_view password) {
  return "Client {\n"
         "  org.apache.zookeeper.server.auth.DigestLoginModule required\n"
         "  username=\"" + JaasEscape(user) + "\"\n"
         "  password=\"" + JaasEscape(password) + "\";\n"
         "};\n";
}

namespace {

// The sorted "user_<name>=\"<password>\"" entries of a users file.
errors::Result<std::vector<std::string>> digestUsers(const internalJaaS& jaas, const std::string& keyName) {
  // The at call throws on an absent key, so callers pass only a key already found in the Secret.
  auto users = ParseUsersFile(jaas.credentials.at(keyName));
  if (!users)
    return std::unexpected(errors::E(errors::KindInputValidationError, "error loading " + keyName + " in secretRef " +
                                                                           jaas.SecretRef + ": " +
                                                                           users.error().Text()));
  std::vector<std::string> entries;
  for (const auto& [name, password] : *users) {
    // The name becomes part of an unquoted option name, where escaping cannot help, so it faces a
    // stricter check than the password, which is quoted. The first bad entry rejects the whole
    // file.
    if (auto err = CheckJaasName(name, keyName, jaas.SecretRef)) return std::unexpected(err);
    if (auto err = CheckJaasValue(password, keyName, jaas.SecretRef)) return std::unexpected(err);
    entries.push_back("user_" + name + "=\"" + JaasEscape(password) + "\"");
  }
  // Sorting makes the text depend only on the users, not on the order they were parsed in. Whole
  // entries are compared, so user_a.b="x" comes before user_a="x", because a dot sorts below the
  // equals sign.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A two-line credential file of the digest Secret, fit for a JAAS text.
errors::Result<cred::BasicCredential> digestCredential(const internalJaaS& jaas, const std::string& key,
                                                       bool nameIsOption) {
  auto c = RetrieveUsernameAndPassword(jaas.credentials.at(key));
  if (!c)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, key + " in secretRef " + jaas.SecretRef + ": " + c.error().Text()));
  // True for the quorum user, whose name is written into user_<name>. False for a client, whose
  // name is only ever a quoted value.
  if (nameIsOption) {
    if (auto err = CheckJaasName(c->Username, key, jaas.SecretRef)) return std::unexpected(err);
  } else if (auto err = CheckJaasValue(c->Username, key, jaas.SecretRef)) {
    return std::unexpected(err);
  }
  if (auto err = CheckJaasValue(c->Password, key, jaas.SecretRef)) return std::unexpected(err);
  return c;
}

}  // namespace

// Pass-through yields only a reference to the user's own file. Otherwise the JAAS text is built
// here from the Secret's files, into ServerJaaSString or ClientJaaSString depending on the server
// flag.
errors::Result<cred::DigestAuthentication> Loader::Digest(bool server,
                                                          const v1beta1::KafkaZkAuthentication& auth) const {
  auto jaas = Transform(auth);
  if (!jaas) return std::unexpected(jaas.error());
  cred::DigestAuthentication out;
  // This branch returns without building a text, so the contents of the user's file are neither
  // parsed nor checked.
  if (jaas->JaaSPassThrough) {
    cred::JaaSPassThrough pt;
    pt.JaaSConfig = cred::JaaSConfig{};
    pt.JaaSConfig->ExpectedKeyName = std::string(kDigestJaaSKey);
    if (jaas->JaaSLoadType == secrets::LoadTypeSecret) {
      // Only the Secret case can be checked for the key here. For a directory the path is composed
      // without looking at the container's files.
      if (!jaas->credentials.contains(std::string(kDigestJaaSKey)))
        return errors::Fail("missing required key " + std::string(kDigestJaaSKey) + " in secretRef " +
                            jaas->SecretRef + " for authtype " + auth.type);
      pt.JaaSConfig->SecretNameRefEnabled = true;
      pt.JaaSConfig->SecretName = jaas->SecretRef;
      pt.JaaSConfig->MountPath = SecretMountPath(jaas->SecretRef);
      pt.JaaSConfig->FileAbsolutePath = pt.JaaSConfig->MountPath + "/" + std::string(kDigestJaaSKey);
    } else {
      pt.DirectoryPathEnabled = true;
      // A directory /vault/zk gives /vault/zk/digest-jaas.conf.
      pt.DirectoryAbsolutePath = jaas->DirectoryPathInContainer + "/" + std::string(kDigestJaaSKey);
    }
    out.JaaSPassThrough = std::move(pt);
    return out;
  }

  cred::JaaSConfig ref;
  ref.SecretNameRefEnabled = true;
  ref.SecretName = jaas->SecretRef;
  ref.ExpectedKeyName = std::string(kDigestJaaSKey);
  ref.MountPath = "/mnt/secrets";
  ref.FileAbsolutePath = ref.MountPath + "/" + std::string(kDigestJaaSKey);
  out.JaaSConfig = ref;

  const auto& keys = server ? ZookeeperServerDigestJsonKeyNames : ZookeeperClientDigestKeyNames;
  const std::string* key = FirstPresentKey(keys, jaas->credentials);
  // The null test must precede both dereferences of key below.
  if (key == nullptr)
    return std::unexpected(secrets::MissingOneOf(keys, jaas->SecretRef, "auth type [" + auth.type + "]"));
  if (!server) {
    auto c = digestCredential(*jaas, *key, false);
    if (!c) return std::unexpected(c.error());
    out.ClientJaaSString = ZookeeperClientJaaS(c->Username, c->Password);
    return out;
  }
  auto entries = digestUsers(*jaas, *key);
  if (!entries) return std::unexpected(entries.error());
  // The default pair is used as a whole or replaced as a whole. A quorum file in the Secret
  // overrides both the name and the password.
  cred::BasicCredential quorum{std::string(DefaultZookeeperQuorumUser), builtIn.zookeeperQuorumPassword};
  if (jaas->credentials.contains(std::string(kDigestQuorumKey))) {
    // A quorum file that is present but malformed is an error and does not fall back to the
    // built-in pair.
    auto c = digestCredential(*jaas, std::string(kDigestQuorumKey), true);
    if (!c) return std::unexpected(c.error());
    quorum = std::move(*c);
  }
  out.ServerJaaSString = ZookeeperServerJaaS(*entries, quorum.Username, quorum.Password);
  return out;
}

// Only the auth type is logged, because the record returned by Digest holds passwords in its JAAS
// text.
errors::Result<tf::AuthenticationConfig> loadDigest(const Loader& l, bool server,
                                                    const v1beta1::KafkaZkAuthentication& auth) {
  l.log.Info("authentication", "type", auth.type);
  auto r = l.Digest(server, auth);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "digest"};
}

}  // namespace ostrel::transformers::authentication
