/*
 * Checks the decisions of the Tethra transformer that need no running cluster: mirror topic
 * actions, KafkaTopic names, the choice of spec section by link mode, and the link settings. Most
 * tests walk a table of cases and name the current one with SCOPED_TRACE. The settings tests go
 * through the Configs fixture, whose Make builds a Transformer around two fake readers, PlainAuth
 * and CertTLS, so credentials and certificates come from the test itself. Link and Cluster build a
 * resource that is valid in each mode, and single cases then spoil one part of it.
 */
#include "pkg/transformers/day2/tethra/tethra.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/tls/testing/unused.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::day2::tethra {
namespace {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Crosses each desired state with each status, so a changed branch shows up as one wrong cell. The
// rows for "" and "ACTIVE" are equal because an empty wish means "ACTIVE", and the row "active"
// shows that case matters.
TEST(GetMirrorTopicAction, EveryStatusAndDesiredState) {
  const std::string A = "cannot make a promoted, failedover or a failed mirror topic to be active";
  const std::string P = "cannot pause a mirror topic that is promoted, failedover or failed";
  const std::string R = "cannot promote a mirror topic in failed state";
  const std::string F = "cannot failover a mirror topic in failed state";
  auto X = [](const std::string& s) { return "invalid desired state: " + s + " for a mirror topic"; };
  // The last entry is a status the function does not list. Its column therefore expects the
  // "invalid desired state" error in each row, even where the desired state itself is a proper
  // one.
  const std::vector<std::string> statuses = {"ACTIVE", "PAUSED", "STOPPED", "PENDING_STOPPED", "FAILED", "SETTING_UP"};
  struct Row {
    std::string desired;
    std::vector<std::string> want;  // per status: an action, or "!" and the error
  } rows[] = {
      {"", {"NONE", "RESUME", "!" + A, "!" + A, "!" + A, "!" + X("ACTIVE")}},
      {"ACTIVE", {"NONE", "RESUME", "!" + A, "!" + A, "!" + A, "!" + X("ACTIVE")}},
      {"PAUSE", {"PAUSE", "NONE", "!" + P, "!" + P, "!" + P, "!" + X("PAUSE")}},
      {"PROMOTE", {"PROMOTE", "PROMOTE", "NONE", "NONE", "!" + R, "!" + X("PROMOTE")}},
      {"FAILOVER", {"FAILOVER", "FAILOVER", "NONE", "NONE", "!" + F, "!" + X("FAILOVER")}},
      {"active", {"!" + X("active"), "!" + X("active"), "!" + X("active"), "!" + X("active"), "!" + X("active"),
                  "!" + X("active")}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE(row.desired + " on " + statuses[i]);
      auto [action, err] = GetMirrorTopicAction(statuses[i], row.desired);
      // The leading "!" marks an expected error and is cut off before the comparison. An error
      // must still come with the action "NONE", so a caller that looks at the action alone changes
      // nothing.
      if (row.want[i].starts_with("!")) {
        ASSERT_TRUE(err);
        EXPECT_EQ(action, "NONE");
        EXPECT_EQ(err.Text(), row.want[i].substr(1));
        EXPECT_EQ(errors::GetKind(err), errors::KindInputValidationError);
      } else {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(action, row.want[i]);
      }
    }
  }
}

// A Kubernetes object name (DNS-1123 subdomain), checked apart from the
// code under test.
bool ValidObjectName(const std::string& s) {
  // One label, then any number of further labels each behind a dot. A label may hold "-" inside
  // but not at either end, so "a.-b" and "a..b" do not match.
  static const std::regex label("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return !s.empty() && s.size() <= 253 && std::regex_match(s, label);
}

// Every legal topic name (1 to 249 of [a-zA-Z0-9._-], not "." or "..")
// gives a valid, stable name of at most 63 bytes, and no two topics of one
// Tethra share one: a name that can stand as it is keeps its form, any
// other gets a readable start and a hash.
TEST(GetTethraKafkaTopicName, ValidStableAndApartForEveryLegalTopic) {
  v1beta1::Tethra t;
  // The first eight characters, "3f2a9c1e", are what the expected names end with. The second
  // Tethra keeps an empty UID to cover names without a suffix.
  t.metadata.uid = "3f2a9c1e-0000-4000-8000-000000000000";
  v1beta1::Tethra noUid;
  const std::string hash = "-[0-9a-f]{16}";
  struct Case {
    std::string topic;
    const v1beta1::Tethra* tethra;
    // Being a pattern, it needs "\\." for a literal dot, and the hash is matched by its form
    // alone. Whether hashes differ is checked through seen and the pairs below.
    std::string want;  // a pattern of the whole name
  } cases[] = {
      {"orders", &t, "varek-orders-3f2a9c1e"},
      {"orders", &noUid, "varek-orders"},
      {"orders.eu", &t, "varek-orders\\.eu-3f2a9c1e"},
      {"-lead", &t, "varek--lead-3f2a9c1e"},
      {"orders-", &t, "varek-orders--3f2a9c1e"},
      {std::string(48, 'a'), &t, "varek-a{48}-3f2a9c1e"},
      // Upper case, "_", labels that would start or end with "." or "-".
      {"Orders.EU", &t, "varek-orders-eu" + hash + "-3f2a9c1e"},
      {"Orders", &t, "varek-orders" + hash + "-3f2a9c1e"},
      {"orders_eu", &t, "varek-orders-eu" + hash + "-3f2a9c1e"},
      {"_lead", &t, "varek--lead" + hash + "-3f2a9c1e"},
      {"orders.", &t, "varek-orders-" + hash + "-3f2a9c1e"},
      {"orders.", &noUid, "varek-orders-" + hash},
      {"orders-", &noUid, "varek-orders-" + hash},
      {"a..b", &t, "varek-a--b" + hash + "-3f2a9c1e"},
      {"..", &t, "varek---" + hash + "-3f2a9c1e"},  // not legal, yet still valid
      {".hidden", &t, "varek--hidden" + hash + "-3f2a9c1e"},
      {"a.-b", &t, "varek-a--b" + hash + "-3f2a9c1e"},
      {"a._b", &t, "varek-a--b" + hash + "-3f2a9c1e"},
      {"x", &t, "varek-x-3f2a9c1e"},
      {"X", &t, "varek-x" + hash + "-3f2a9c1e"},
      // Too long, and an ending that only a hashed part may have.
      {std::string(49, 'a'), &t, "varek-a{31}" + hash + "-3f2a9c1e"},
      {std::string(249, 'Z'), &t, "varek-z{31}" + hash + "-3f2a9c1e"},
      {std::string(248, 'a') + "x", &t, "varek-a{31}" + hash + "-3f2a9c1e"},
      {"t-0123456789abcdef", &t, "varek-t-0123456789abcdef" + hash + "-3f2a9c1e"},
  };
  std::map<std::string, std::string> seen;  // name: topic, per Tethra
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string name = GetTethraKafkaTopicName(c.topic, *c.tethra);
    // regex_match must cover the whole name, so an additional character at either end fails the
    // case.
    EXPECT_TRUE(std::regex_match(name, std::regex(c.want))) << name;
    EXPECT_TRUE(ValidObjectName(name)) << name;
    EXPECT_LE(name.size(), 63u) << name;
    EXPECT_EQ(GetTethraKafkaTopicName(c.topic, *c.tethra), name);
    // Names need to differ within one Tethra only, so the key tells the two apart.
    const std::string key = (c.tethra == &t ? "t/" : "-/") + name;
    // emplace keeps the first topic when the name is already there. A repeat is fine if the topic
    // is the same, and a failure otherwise, with both topics in the message.
    auto [it, fresh] = seen.emplace(key, c.topic);
    EXPECT_TRUE(fresh || it->second == c.topic) << name << " also names " << it->second;
  }
  // Names that differ only in case, in "." against "_", or after a long
  // common start stay apart; so does a topic spelt like another's hashed part.
  const std::pair<std::string, std::string> pairs[] = {
      {"Orders", "orders"},
      {"orders.eu", "orders_eu"},
      {"ORDERS", "Orders"},
      {std::string(48, 'a') + "x", std::string(48, 'a') + "y"},
      {std::string(200, 'b') + ".1", std::string(200, 'b') + "_1"},
  };
  // Each pair has the same readable start once lowered and cut, or differs just in a character
  // that is replaced by "-". "ORDERS" and "Orders" both reduce to "orders", for example, so the
  // hash must separate them.
  for (const auto& [a, b] : pairs)
    EXPECT_NE(GetTethraKafkaTopicName(a, t), GetTethraKafkaTopicName(b, t)) << a << " " << b;
  const std::string hashed = GetTethraKafkaTopicName("AB", t);
  // Drops the 6 bytes of "varek-" and the 9 of "-3f2a9c1e". The name for "AB" has 6 + 2 + 17 + 9 =
  // 34 bytes, which leaves 19: "ab-" and 16 digits. As a topic that part would be legal to keep,
  // and then both names would be equal; its hash-like ending forces a second hash.
  const std::string part = hashed.substr(6, hashed.size() - 6 - 9);  // "ab-<hash>"
  EXPECT_NE(GetTethraKafkaTopicName(part, t), hashed) << part;
}

// An empty classRef leaves the reference unset instead of setting one with an empty name, because
// the code under test asks whether the reference is present.
v1beta1::TethraKafkaCluster Cluster(std::string classRef, std::string clusterId, std::string endpoint) {
  v1beta1::TethraKafkaCluster c;
  if (!classRef.empty()) c.kafkaRestClassRef = v1beta1::KafkaRestClassRef{classRef, ""};
  c.clusterID = std::move(clusterId);
  c.bootstrapEndpoint = std::move(endpoint);
  return c;
}

// Both sections name a class and an endpoint, so the resource passes the section checks in each
// mode. The source also has an explicit id, which spares it a class reference where it is the
// remote side.
v1beta1::Tethra Link(std::string mode) {
  v1beta1::Tethra t;
  t.apiVersion = "platform.ostrel.example/v1beta1";
  t.kind = "Tethra";
  t.metadata.name = "link";
  t.metadata.namespace_ = "apps";
  t.spec.destinationKafkaCluster = Cluster("dest", "", "dest:9092");
  t.spec.sourceKafkaCluster = Cluster("src", "src-id", "src:9092");
  // With an empty mode sourceInitiatedLink stays unset, which covers the absent section and not
  // just an empty string in it.
  if (!mode.empty()) t.spec.sourceInitiatedLink = v1beta1::SourceInitiatedLinkConfig{mode};
  return t;
}

// Runs both getters on each resource and expects them to pick opposite sections. An error on one
// side must not spill over to the other, so a case may expect one getter to succeed and the other
// to fail.
TEST(TethraSections, ByLinkMode) {
  struct Case {
    std::string name;
    v1beta1::Tethra t;
    // An empty text means that the getter must succeed. Then the class name or the endpoint shows
    // which section was returned: "dest" and "src:9092" without a mode, "src" and "dest:9092" in
    // "Source" mode.
    std::string tethraErr, remoteErr;
    std::string tethraRef, remoteEndpoint;
  };
  std::vector<Case> cases;
  cases.push_back({"no mode", Link(""), "", "", "dest", "src:9092"});
  cases.push_back({"lower-case source is no mode", Link("source"), "", "", "dest", "src:9092"});
  cases.push_back({"source", Link("Source"), "", "", "src", "dest:9092"});
  {
    auto t = Link("Destination");
    // An id alone, without class or endpoint, is enough for the remote side in "Destination" mode.
    // The next case uses the same section without a mode and is refused for its missing endpoint.
    t.spec.sourceKafkaCluster = Cluster("", "src-id", "");
    cases.push_back({"destination needs no endpoint", t, "", "", "dest", ""});
  }
  {
    auto t = Link("");
    t.spec.sourceKafkaCluster = Cluster("", "src-id", "");
    cases.push_back({"others do", t, "", "missing .spec.sourceKafkaCluster.bootstrapEndpoint", "dest", ""});
  }
  {
    auto t = Link("");
    t.spec.sourceKafkaCluster = Cluster("", "", "src:9092");
    cases.push_back({"no id nor class", t, "",
                     "missing .spec.sourceKafkaCluster.kafkaRestClassRef when .spec.sourceKafkaCluster.clusterId is "
                     "not defined",
                     "dest", ""});
  }
  {
    auto t = Link("");
    // The hosting section has nothing set here, yet the remote getter still succeeds, as it looks
    // at the source section alone.
    t.spec.destinationKafkaCluster = Cluster("", "", "");
    cases.push_back(
        {"host without class", t, "missing .spec.destinationKafkaCluster.kafkaRestClassRef", "", "", "src:9092"});
  }
  {
    auto t = Link("Source");
    // An id does not replace the class on the hosting side, so the first getter fails although
    // "src-id" is set. The destination has neither id nor class, so the second fails as well.
    t.spec.sourceKafkaCluster = Cluster("", "src-id", "");
    t.spec.destinationKafkaCluster = Cluster("", "", "dest:9092");
    cases.push_back({"source host without class", t,
                     "missing .spec.sourceKafkaCluster.kafkaRestClassRef for source initiated links",
                     "missing .spec.destinationKafkaCluster.kafkaRestClassRef when "
                     ".spec.destinationKafkaCluster.clusterId is not defined for source initiated link",
                     "", ""});
  }
  {
    auto t = Link("Source");
    t.spec.destinationKafkaCluster = Cluster("dest", "", "");
    cases.push_back({"source remote without endpoint", t, "",
                     "missing .spec.destinationKafkaCluster.bootstrapEndpoint for source initiated link", "src", ""});
  }
  {
    auto t = Link("");
    t.spec.sourceKafkaCluster.reset();
    cases.push_back({"a side missing", t, "", "missing .spec.sourceKafkaCluster", "dest", ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = GetTethraCluster(c.t);
    if (c.tethraErr.empty()) {
      // The assertion has to stop the test, since the next line dereferences the result and its
      // class reference.
      ASSERT_TRUE(host) << host.error().Text();
      EXPECT_EQ(host->kafkaRestClassRef->name, c.tethraRef);
    } else {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().Text(), c.tethraErr);
      EXPECT_EQ(errors::GetKind(host.error()), errors::KindInputValidationError);
    }
    auto remote = GetRemoteCluster(c.t);
    if (c.remoteErr.empty()) {
      ASSERT_TRUE(remote) << remote.error().Text();
      EXPECT_EQ(remote->bootstrapEndpoint, c.remoteEndpoint);
    } else {
      ASSERT_FALSE(remote);
      EXPECT_EQ(remote.error().Text(), c.remoteErr);
      EXPECT_EQ(errors::GetKind(remote.error()), errors::KindInputValidationError);
    }
  }
}

// PLAIN from a Secret with these credentials; other types by name alone.
class PlainAuth final : public authentication::testing::Unused {
 public:
  // The text is handed on exactly as given, so a test can pass line breaks or quotes that the real
  // format would have to carry.
  explicit PlainAuth(std::string userPassword) : userPassword_(std::move(userPassword)) {}
  errors::Result<tf::AuthenticationConfig> KafkaClient(const std::optional<v1beta1::KafkaClientAuthentication>& s,
                                                       std::string_view component) override {
    EXPECT_EQ(component, "tethra");
    tf::AuthenticationConfig c;
    // No section leaves Enabled at false, and authConfigs then adds no JAAS line.
    if (!s) return c;
    c.Enabled = true;
    c.Type = s->type;
    if (s->type == "plain") {
      cred::PlainAuthentication p;
      // authConfigs writes the JAAS line only when JaaSConfig is set, so the fake has to fill it.
      // The paths are placeholders; the credentials come from userPassword_.
      p.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/u/plain.txt", "plain.txt", "u", "/mnt/secrets/u"};
      p.FormattedUserPasswordString = userPassword_;
      c.Object = p;
    } else if (s->type == "mtls") {
      c.Object = cred::MutualTLS{};
    }
    return c;
  }

 private:
  std::string userPassword_;
};

// Stands in for the TLS reader with fixed one- and two-letter contents. Just the client
// certificate can be chosen, as it is the part that CheckClientCertificate is tested with.
class CertTLS final : public tls::testing::Unused {
 public:
  explicit CertTLS(std::string cert) : cert_(std::move(cert)) {}
  errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::TethraClientTLSConfig&, bool skipVerify,
                                                  bool mtls) override {
    EXPECT_FALSE(skipVerify);
    tf::Day2TLSClient r;
    r.Enabled = true;
    // Repeats what the caller asked for, so the record claims client certificates only when the
    // authentication type is "mtls".
    r.MTLS = mtls;
    r.CA = true;
    r.ClientCerts.CA.assign({'C', 'A'});
    r.ClientCerts.Cert.assign(cert_.begin(), cert_.end());
    r.ClientCerts.Key.assign({'K'});
    return r;
  }

 private:
  std::string cert_;
};

class Configs : public ::testing::Test {
 protected:
  // The default arguments suit tests that expect success with PLAIN or without authentication. An
  // empty certificate makes an "mtls" case fail, which RefusedInput uses.
  Transformer Make(std::string userPassword = "username=u\npassword=p\n", std::string cert = "") {
    kafkarest::Collaborators rest;
    rest.Readers.Authentication = [userPassword](const secrets::Resource&) {
      return std::make_unique<PlainAuth>(userPassword);
    };
    rest.Readers.TLS = [cert](const secrets::Resource&) { return std::make_unique<CertTLS>(cert); };
    // The REST client factory is null because getConfigs does not build a client. A test that
    // calls Transform or SetupClient would need a real one.
    return Transformer(frame::Env{api, api, std::move(rest)}, nullptr, log::Logger());
  }
  kube::FakeClient api;
};

// Compares whole maps, so a surplus key fails as much as a missing one. Without a mode neither
// "connection.mode" nor "link.mode" may appear.
TEST_F(Configs, PerLinkMode) {
  const ConfigMap common = {{"acl.sync.enable", "false"},
                            {"consumer.offset.sync.enable", "false"},
                            {"config.providers", "file"},
                            {"config.providers.file.class",
                             "org.apache.kafka.common.config.provider.FileConfigProvider"}};
  struct Case {
    std::string mode;
    ConfigMap extra;  // besides `common`
  } cases[] = {
      {"", {{"bootstrap.servers", "src:9092"}, {"security.protocol", "PLAINTEXT"}}},
      {"Bidirectional",
       {{"bootstrap.servers", "src:9092"},
        {"security.protocol", "PLAINTEXT"},
        {"connection.mode", "OUTBOUND"},
        {"link.mode", "BIDIRECTIONAL"}}},
      {"Destination", {{"bootstrap.servers", "src:9092"}, {"connection.mode", "INBOUND"}, {"link.mode", "DESTINATION"}}},
      {"Source",
       {{"bootstrap.servers", "dest:9092"},
        {"security.protocol", "PLAINTEXT"},
        {"connection.mode", "OUTBOUND"},
        {"link.mode", "SOURCE"},
        {"local.security.protocol", "PLAINTEXT"},
        {"local.config.providers", "file"},
        {"local.config.providers.file.class", "org.apache.kafka.common.config.provider.FileConfigProvider"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new Transformer for each case follows the rule of one per request and keeps state from
    // passing between modes.
    Transformer tr = Make();
    auto got = tr.getConfigs(Link(c.mode));
    ASSERT_TRUE(got) << got.error().Text();
    ConfigMap want = common;
    // The remote side gets no client settings in this mode, and the provider entries are part of
    // those settings, so they vanish along with "security.protocol".
    if (c.mode == "Destination") {
      want.erase("config.providers");
      want.erase("config.providers.file.class");
    }
    for (const auto& [k, v] : c.extra) want[k] = v;
    EXPECT_EQ(*got, want);
  }
}

// Fills each optional part of the settings at once and checks the resulting text, including the
// exact JSON of the filters. Empty members such as the resource name do not show up in that JSON.
TEST_F(Configs, FiltersPlainCredentialsAndTheUsersLastWord) {
  auto t = Link("");
  v1beta1::AclFilter acl;
  acl.resourceFilter = v1beta1::AclSyncResourceFilter{"", "LITERAL", "TOPIC"};
  acl.accessFilter = v1beta1::AclSyncAccessFilter{"", "ANY", "ALLOW", ""};
  t.spec.aclFilters = {acl};
  t.spec.consumerGroupFilters = {{"*", "LITERAL", "INCLUDE"}};
  t.spec.mirrorTopicOptions = v1beta1::MirrorTopicOptions{};
  t.spec.mirrorTopicOptions->prefix = "dc1-";
  t.spec.mirrorTopicOptions->autoCreateTopics = v1beta1::AutoCreateTopicsConfig{true, {{"orders", "PREFIXED", "INCLUDE"}}};
  t.spec.sourceKafkaCluster->authentication = v1beta1::KafkaClientAuthentication{};
  t.spec.sourceKafkaCluster->authentication->type = "plain";
  // Both entries clash with values that getConfigs works out itself, "true" from the group filters
  // and "src:9092" from the section, to show that the spec's entries are written last.
  t.spec.configs = {{"consumer.offset.sync.enable", "false"}, {"bootstrap.servers", "other:9092"}};
  // After C++ unescaping the user name is u"s\r with a backslash and the letter r, not a carriage
  // return, so it is accepted. The expected line below has the quote and the backslash each
  // escaped once more.
  Transformer tr = Make("username=u\"s\\r\npassword=p\"w\n");
  auto got = tr.getConfigs(t);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("acl.sync.enable"), "true");
  EXPECT_EQ(got->at("acl.filters"),
            R"({"aclFilters":[{"resourceFilter":{"patternType":"LITERAL","resourceType":"TOPIC"},)"
            R"("accessFilter":{"operation":"ANY","permissionType":"ALLOW"}}]})");
  EXPECT_EQ(got->at("consumer.offset.group.filters"),
            R"({"groupFilters":[{"name":"*","patternType":"LITERAL","filterType":"INCLUDE"}]})");
  EXPECT_EQ(got->at("consumer.offset.sync.enable"), "false");  // the spec's own entry wins
  EXPECT_EQ(got->at("bootstrap.servers"), "other:9092");
  EXPECT_EQ(got->at("tethra.prefix"), "dc1-");
  EXPECT_EQ(got->at("auto.create.mirror.topics.enable"), "true");
  EXPECT_EQ(got->at("auto.create.mirror.topics.filters"),
            R"({"topicFilters":[{"name":"orders","patternType":"PREFIXED","filterType":"INCLUDE"}]})");
  // PLAIN credentials without a TLS section select SASL over an unencrypted connection.
  EXPECT_EQ(got->at("security.protocol"), "SASL_PLAINTEXT");
  EXPECT_EQ(got->at("sasl.mechanism"), "PLAIN");
  // The literal credentials, escaped for the JAAS parser.
  EXPECT_EQ(got->at("sasl.jaas.config"),
            R"(org.apache.kafka.common.security.plain.PlainLoginModule required username="u\"s\\r" password="p\"w";)");
}

// Each case spoils the source section, which is the remote side without a mode, and expects both
// the text and the kind of the error. The cases stop at different steps: the pass-through check,
// the certificate check, the rendering and authConfigs.
TEST_F(Configs, RefusedInput) {
  struct Case {
    std::string name;
    std::string userPassword, cert;
    std::function<void(v1beta1::Tethra&)> change;
    std::string err;
    errors::Kind kind;
  };
  auto plain = [](v1beta1::Tethra& t) {
    t.spec.sourceKafkaCluster->authentication = v1beta1::KafkaClientAuthentication{};
    t.spec.sourceKafkaCluster->authentication->type = "plain";
  };
  // TLS is switched on here because the certificate is read and checked only then. The last case
  // leaves TLS out and gets a different error.
  auto mtls = [](v1beta1::Tethra& t) {
    t.spec.sourceKafkaCluster->authentication = v1beta1::KafkaClientAuthentication{};
    t.spec.sourceKafkaCluster->authentication->type = "mtls";
    t.spec.sourceKafkaCluster->tls = v1beta1::TethraClientTLSConfig{};
    t.spec.sourceKafkaCluster->tls->enabled = true;
  };
  std::vector<Case> cases = {
      {"line break in a password", "username=u\npassword=p\nq\n", "", plain,
       "the username or password of the tethra PLAIN credentials must not contain a line break",
       errors::KindInputValidationError},
      {"carriage return in a user name", "username=u\r\npassword=p\n", "", plain,
       "the username of the tethra PLAIN credentials must not contain a line break", errors::KindInputValidationError},
      {"pass-through from a directory", "", "",
       [](v1beta1::Tethra& t) {
         t.spec.sourceKafkaCluster->authentication = v1beta1::KafkaClientAuthentication{};
         t.spec.sourceKafkaCluster->authentication->type = "plain";
         // The directory is the second member and the only one set. The refusal comes before a
         // reader is asked, so the credentials and certificate of this case play no part.
         t.spec.sourceKafkaCluster->authentication->jaasConfigPassThrough = v1beta1::JaaSPassThrough{"", "/mnt/jaas"};
       },
       "JaasConfigPassThrough.DirectoryPathInContainer not supported for tethra controller",
       errors::KindInputValidationError},
      {"mtls without certificate", "", "", mtls, "missing certificate", errors::KindCertificateIssue},
      {"mtls certificate without PEM block", "", "not a certificate", mtls,
       "the client certificate holds no PEM block", errors::KindCertificateIssue},
      {"mtls without TLS", "", "",
       [](v1beta1::Tethra& t) {
         t.spec.sourceKafkaCluster->authentication = v1beta1::KafkaClientAuthentication{};
         t.spec.sourceKafkaCluster->authentication->type = "mtls";
       },
       "missing TLS configuration", errors::KindUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Link("");
    c.change(t);
    Transformer tr = Make(c.userPassword, c.cert);
    auto got = tr.getConfigs(t);
    // Must stop the test on success, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_EQ(errors::GetKind(got.error()), c.kind);
    // The secret never shows.
    EXPECT_EQ(got.error().Text().find("p\nq"), std::string::npos);
  }
}

// The prefix goes in front of the whole key, dots included: "b.c" becomes "local.b.c". An empty
// prefix must not leave a leading dot.
TEST(AppendPrefixForConfig, EmptyPrefixKeepsTheMap) {
  const ConfigMap m = {{"a", "1"}, {"b.c", "2"}};
  EXPECT_EQ(appendPrefixForConfig(m, ""), m);
  EXPECT_EQ(appendPrefixForConfig(m, "local"), (ConfigMap{{"local.a", "1"}, {"local.b.c", "2"}}));
}

}  // namespace
}  // namespace ostrel::transformers::day2::tethra
