// The collaborator's dispatch from a section's type to its loader, the day-2
// operation, and that a credential's value never reaches a log line or an
// error text.
#include "pkg/transformers/authentication/authentication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/common/settings.h"
#include "pkg/transformers/secrets/testing/fixture.h"

namespace ostrel::transformers::authentication {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::transformers::secrets::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;
using Data = std::map<std::string, std::string>;
using Result = errors::Result<tf::AuthenticationConfig>;

class Dispatch : public ::testing::Test {
 protected:
  std::unique_ptr<Authentication> A(const std::string& kind = "Kafka", kube::ObjectMeta meta = {}) {
    auto owner = st::Owner(kind);
    for (auto& [k, v] : meta.annotations) owner.metadata.annotations[k] = v;
    return NewWithBuiltInCredentials(client, owner, logs.logger, BuiltInCredentials{"quorum-builtin", "internal-builtin"});
  }
  void Put(const std::string& name, const Data& data) { st::PutSecret(client, name, data); }
  kube::FakeClient client;
  st::RecordingLogger logs;
};

template <class T>
T Typed(const std::string& type) {
  T v;
  v.type = type;
  return v;
}
template <class T>
T WithJaas(const std::string& type, const std::string& secret) {
  auto v = Typed<T>(type);
  v.jaasConfig = v1beta1::JaaS{secret};
  return v;
}
v1beta1::TollanClientAuthentication Tollan(const std::string& type,
                                          const std::optional<v1beta1::BearerAuthentication>& bearer,
                                          const std::optional<v1beta1::OAuthAuthentication>& oauth) {
  auto v = Typed<v1beta1::TollanClientAuthentication>(type);
  v.bearer = bearer;
  v.oauth = oauth;
  return v;
}
v1beta1::LdapAuthentication SimpleBind(const std::string& secret) {
  auto v = Typed<v1beta1::LdapAuthentication>("simple");
  v.simple = v1beta1::LdapSimpleAuthentication{secret, ""};
  return v;
}
v1beta1::VigiloRestServerAuthentication VGILBasic(const v1beta1::BasicAuthentication& basic) {
  auto v = Typed<v1beta1::VigiloRestServerAuthentication>("basic");
  v.basic = basic;
  return v;
}
template <class T>
T BasicRest(const v1beta1::BasicAuthentication& basic) {
  auto v = Typed<T>("basic");
  v.basic = basic;
  return v;
}
template <class T>
T OAuthRest(const v1beta1::OAuthAuthentication& oauth) {
  auto v = Typed<T>("oauth");
  v.oauth = oauth;
  return v;
}

TEST_F(Dispatch, AbsentSectionsAreDisabled) {
  auto a = A();
  std::vector<Result> results = {
      a->KafkaServer(std::nullopt, "internal", "internal", true, false), a->KafkaClient(std::nullopt, "connect"),
      a->ZookeeperServer(std::nullopt), a->ZookeeperClient(std::nullopt), a->RestServer(std::nullopt),
      a->RestClient(std::nullopt), a->VGILRestServer(std::nullopt), a->TollanServer(std::nullopt),
      a->TollanClient(std::nullopt), a->Ldap(std::nullopt), a->Oidc(std::nullopt),
      a->Day2RestClientAuthentication(std::nullopt)};
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Enabled);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r->Object));
    EXPECT_EQ(r->Type, "");
  }
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_EQ(client.Calls("get"), 0);
}

TEST_F(Dispatch, UnsupportedTypesNameTheType) {
  auto a = A();
  struct Case {
    std::function<Result(const std::string&)> call;
    const char* format;
  };
  const Case cases[] = {
      {[&](const std::string& t) {
         return a->KafkaServer(Typed<v1beta1::KafkaZkAuthentication>(t), "external", "external", false, false);
       },
       "authentication type [%s] not supported for kafka"},
      {[&](const std::string& t) { return a->KafkaClient(Typed<v1beta1::KafkaClientAuthentication>(t), "connect"); },
       "authentication type [%s] not supported for kafka"},
      {[&](const std::string& t) { return a->ZookeeperServer(Typed<v1beta1::KafkaZkAuthentication>(t)); },
       "authentication type [%s] not supported for zookeeper"},
      {[&](const std::string& t) { return a->ZookeeperClient(Typed<v1beta1::KafkaClientAuthentication>(t)); },
       "authentication type [%s] not supported for zookeeper"},
      {[&](const std::string& t) { return a->RestServer(Typed<v1beta1::RestServerAuthentication>(t)); },
       "rest authentication type [%s] not supported"},
      {[&](const std::string& t) { return a->RestClient(Typed<v1beta1::RestClientAuthentication>(t)); },
       "rest authentication type [%s] not supported"},
      {[&](const std::string& t) { return a->VGILRestServer(Typed<v1beta1::VigiloRestServerAuthentication>(t)); },
       "rest authentication type [%s] not supported"},
      {[&](const std::string& t) { return a->TollanServer(Typed<v1beta1::TollanAuthentication>(t)); },
       "rest authentication type [%s] not supported"},
      {[&](const std::string& t) { return a->TollanClient(Typed<v1beta1::TollanClientAuthentication>(t)); },
       "tollan authentication type [%s] not supported"},
      {[&](const std::string& t) { return a->Ldap(Typed<v1beta1::LdapAuthentication>(t)); },
       "ldap authentication type [%s] not supported"},
  };
  for (const auto& c : cases) {
    for (std::string type : {"Plain", "MTLS", "", "Basic", "DIGEST"}) {
      std::string want(c.format);
      want.replace(want.find("%s"), 2, type);
      SCOPED_TRACE(want);
      auto r = c.call(type);
      ASSERT_FALSE(r);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);
      EXPECT_EQ(r.error().Text(), want);
    }
  }
  auto day2 = a->Day2RestClientAuthentication(Typed<v1beta1::Day2RestClientAuthentication>("Basic"));
  ASSERT_FALSE(day2);
  EXPECT_EQ(errors::GetKind(day2.error()), errors::KindInputValidationError);
  EXPECT_EQ(day2.error().Text(), "authentication type [Basic] not supported");
  EXPECT_EQ(client.Calls("get"), 0);
}

TEST_F(Dispatch, TypesReachTheirLoaders) {
  Put("basic", {{"basic.txt", "username=u\npassword=p"}});
  Put("users", {{"basic.txt", "u: p,admin"}});
  Put("oauth", {{"oauth.txt", "clientId=i\nclientSecret=s"}});
  Put("bearer", {{"bearer.txt", "username=b\npassword=pb"}});
  Put("plain", {{"plain-users.json", "{}"}, {"plain-interbroker.txt", "username=ib\npassword=p"},
                {"connect-client-plain.txt", "username=c\npassword=p"}, {"oauth.txt", "clientId=i\nclientSecret=s"}});
  Put("zk", {{"digest-users.json", "{}"}, {"digest.txt", "username=z\npassword=p"}});
  Put("ldap", {{"ldap.txt", "username=u\npassword=p"}});
  Put("sso", {{"oidcClientSecret.txt", "a\nb"}});
  auto a = A();

  v1beta1::BasicAuthentication basic, users;
  basic.secretRef = "basic";
  users.secretRef = "users";
  v1beta1::OAuthAuthentication oauth;
  oauth.secretRef = "oauth";
  oauth.configuration.scope = "s1";
  v1beta1::BearerAuthentication bearer;
  bearer.secretRef = "bearer";
  auto listener = WithJaas<v1beta1::KafkaZkAuthentication>("plain", "plain");
  auto kclient = WithJaas<v1beta1::KafkaClientAuthentication>("plain", "plain");

  struct Case {
    Result r;
    std::string type;
    std::size_t object;  // the AuthObject alternative
  };
  auto kafkaServer = [&](const std::string& type) {
    auto l = listener;
    l.type = type;
    l.principalMappingRules = {"RULE:b", "DEFAULT"};
    l.oauthSettings = v1beta1::OAuthSettings{};
    l.oauthSettings->audience = "aud";
    return a->KafkaServer(l, "replication", "replication", false, false);
  };
  auto kafkaClient = [&](const std::string& type) {
    auto c = kclient;
    c.type = type;
    c.oauthbearer = bearer;
    return a->KafkaClient(c, "connect");
  };
  auto vgil = Typed<v1beta1::VigiloRestServerAuthentication>("ldap");
  vgil.ldap = v1beta1::VGILLdapAuthentication{};
  vgil.ldap->property = std::map<std::string, std::string>{{"k", "v"}};
  auto ldap = SimpleBind("ldap");
  auto zkMtls = Typed<v1beta1::KafkaZkAuthentication>("mtls");
  zkMtls.principalMappingRules = {"DEFAULT"};
  const Case cases[] = {
      {a->RestServer(BasicRest<v1beta1::RestServerAuthentication>(users)), "basic", 1},
      {a->RestServer(OAuthRest<v1beta1::RestServerAuthentication>(oauth)), "oauth", 3},
      {a->RestServer(Typed<v1beta1::RestServerAuthentication>("mtls")), "mtls", 9},
      {a->RestClient(BasicRest<v1beta1::RestClientAuthentication>(basic)), "basic", 1},
      {a->RestClient(OAuthRest<v1beta1::RestClientAuthentication>(oauth)), "oauth", 3},
      {a->RestClient(Typed<v1beta1::RestClientAuthentication>("mtls")), "mtls", 9},
      {a->VGILRestServer(VGILBasic(users)), "basic", 1},
      {a->VGILRestServer(vgil), "ldap", 2},
      {a->VGILRestServer(Typed<v1beta1::VigiloRestServerAuthentication>("mtls")), "mtls", 9},
      {a->TollanServer(Typed<v1beta1::TollanAuthentication>("bearer")), "bearer", 5},
      {a->TollanClient(Tollan("bearer", bearer, std::nullopt)), "bearer", 5},
      {a->TollanClient(Tollan("oauth", std::nullopt, oauth)), "oauth", 3},
      {a->Ldap(ldap), "ldap", 2},
      {a->Ldap(Typed<v1beta1::LdapAuthentication>("mtls")), "mtls", 9},
      {a->Oidc(v1beta1::OidcAuthentication{"sso", ""}), "oidc", 8},
      {kafkaServer("plain"), "plain", 6},
      {kafkaServer("oauth"), "oauth", 4},
      {kafkaServer("ldap"), "ldap", 6},
      {kafkaServer("mtls"), "mtls", 9},
      {kafkaClient("plain"), "plain", 6},
      {kafkaClient("oauth"), "oauth", 4},
      {kafkaClient("oauthbearer"), "bearer", 5},
      {kafkaClient("mtls"), "mtls", 9},
      {a->ZookeeperServer(WithJaas<v1beta1::KafkaZkAuthentication>("digest", "zk")), "digest", 7},
      {a->ZookeeperServer(zkMtls), "mtls", 9},
      {a->ZookeeperClient(WithJaas<v1beta1::KafkaClientAuthentication>("digest", "zk")), "digest", 7},
      {a->ZookeeperClient(Typed<v1beta1::KafkaClientAuthentication>("mtls")), "mtls", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " #" + std::to_string(&c - cases));
    ASSERT_TRUE(c.r) << c.r.error().Text();
    EXPECT_TRUE(c.r->Enabled);
    EXPECT_EQ(c.r->Type, c.type);
    EXPECT_EQ(c.r->Object.index(), c.object);
  }
  // The listener's rules and OAuth settings, the REST section's settings.
  EXPECT_EQ(std::get<cred::MutualTLS>(kafkaServer("mtls")->Object).PrincipalMappingRules, "RULE:b,DEFAULT");
  EXPECT_EQ(std::get<cred::MutualTLS>(kafkaClient("mtls")->Object).PrincipalMappingRules, "");
  EXPECT_EQ(std::get<cred::OAuthKafkaAuthentication>(kafkaServer("oauth")->Object).OAuthSettings.Audience, "aud");
  EXPECT_EQ(std::get<cred::OAuthRestAuthentication>(
                a->RestClient(OAuthRest<v1beta1::RestClientAuthentication>(oauth))->Object)
                .OAuthSettings.Scope,
            "s1");
  // A client reads the component's keys in client mode.
  EXPECT_EQ(std::get<cred::PlainAuthentication>(kafkaClient("plain")->Object).FormattedUserPasswordString,
            "username=c\npassword=p\n");
  // The Tollan service reads nothing.
  auto tollan = a->TollanServer(Typed<v1beta1::TollanAuthentication>("bearer"));
  EXPECT_EQ(std::get<cred::BearerAuthentication>(tollan->Object).Type, "");
  // Missing sub-sections are reported by the loaders.
  auto c = kclient;
  c.type = "oauthbearer";
  EXPECT_EQ(a->KafkaClient(c, "connect").error().Text(), "authentication type [oauthbearer] missing oauthbearer field");
  EXPECT_EQ(a->RestServer(Typed<v1beta1::RestServerAuthentication>("basic")).error().Text(),
            "missing authentication.basic struct");
  EXPECT_EQ(a->Ldap(Typed<v1beta1::LdapAuthentication>("simple")).error().Text(),
            "missing authentication.simple struct");
  EXPECT_TRUE(logs.Mentions("kafka authentication type=plain"));
  EXPECT_TRUE(logs.Mentions("zookeeper server authentication type=digest"));
  EXPECT_TRUE(logs.Mentions("tollan authentication type=bearer"));
}

// The standard collaborator falls back to the process's built-in quorum
// password.
TEST_F(Dispatch, StandardCollaboratorUsesTheBuiltInSettings) {
  Put("zk", {{"digest-users.json", "{}"}});
  auto a = New(client, st::Owner("Zookeeper"), logs.logger);
  auto r = a->ZookeeperServer(WithJaas<v1beta1::KafkaZkAuthentication>("digest", "zk"));
  ASSERT_TRUE(r) << r.error().Text();
  const auto& text = std::get<cred::DigestAuthentication>(r->Object).ServerJaaSString;
  EXPECT_NE(text.find("password=\"" + common::DefaultZookeeperQuorumPassword() + "\";"), std::string::npos) << text;
}

class Day2 : public Dispatch {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("day2-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "team-a");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "team-a", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  kube::ObjectMeta AppendPath(const std::string& v) {
    kube::ObjectMeta m;
    m.annotations["platform.ostrel.example/dpic-append-path"] = v;
    return m;
  }
  fs::path dir_;
};

TEST_F(Day2, SecretFormUsesTheClientLoaders) {
  Put("rest", {{"basic.txt", "username=u\npassword=p"},
               {"oauth.txt", "clientId=i\nclientSecret=s"},
               {"tollan-client-bearer.txt", "username=t\npassword=pt"},
               {"bearer.txt", "username=b\npassword=pb"}});
  auto basic = Typed<v1beta1::Day2RestClientAuthentication>("basic");
  basic.basic = v1beta1::BasicAuthentication{};
  basic.basic->secretRef = "rest";
  basic.basic->roles = {"r"};
  auto b = A("KafkaTopic")->Day2RestClientAuthentication(basic);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Type, "basic");
  const auto& rec = std::get<cred::BasicAuthentication>(b->Object);
  EXPECT_EQ(rec.Data, (cred::BasicCredential{"u", "p"}));
  EXPECT_EQ(rec.Roles, "");  // roles are not carried over

  auto bearer = Typed<v1beta1::Day2RestClientAuthentication>("bearer");
  bearer.bearer = v1beta1::BearerAuthentication{"rest", ""};
  auto t = A("KafkaRestClass")->Day2RestClientAuthentication(bearer);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(std::get<cred::BearerAuthentication>(t->Object).Data.Username, "t");

  auto oauth = Typed<v1beta1::Day2RestClientAuthentication>("oauth");
  oauth.oauth = v1beta1::OAuthAuthentication{};
  oauth.oauth->secretRef = "rest";
  oauth.oauth->configuration.tokenEndpointUri = "https://idp/token";
  auto o = A("KafkaTopic")->Day2RestClientAuthentication(oauth);
  ASSERT_TRUE(o) << o.error().Text();
  const auto& orec = std::get<cred::OAuthRestAuthentication>(o->Object);
  EXPECT_EQ(orec.ClientCredential, (cred::OAuthClientCredential{"i", "s"}));
  EXPECT_EQ(orec.OAuthSettings.TokenEndpointUri, "https://idp/token");

  auto m = A()->Day2RestClientAuthentication(Typed<v1beta1::Day2RestClientAuthentication>("mtls"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Enabled);
  EXPECT_EQ(m->Type, "mtls");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m->Object));

  struct Missing {
    const char* type;
    const char* error;
  };
  for (const auto& c : {Missing{"basic", "missing authentication.basic struct"},
                        Missing{"oauth", "authentication: missing authentication.oauth struct"},
                        Missing{"bearer", "missing authentication.bearer struct"}}) {
    auto r = A()->Day2RestClientAuthentication(Typed<v1beta1::Day2RestClientAuthentication>(c.type));
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(Day2, DirectoryFormReadsTheOperatorsContainer) {
  Write(dir_ / "team-a" / "basic.txt", "username=u\r\npassword=p\r\n");
  Write(dir_ / "team-a" / "oauth.txt", "clientId=i\nclientSecret=s\n");
  Write(dir_ / "team-a" / "bearer.txt", "username=b\npassword=pb\n");
  Write(dir_ / "team-a" / "ca.pem", "pem");
  auto basic = Typed<v1beta1::Day2RestClientAuthentication>("basic");
  basic.basic = v1beta1::BasicAuthentication{};
  basic.basic->directoryPathInContainer = dir_.string();
  basic.basic->secretRef = "never-read";
  auto b = A("KafkaTopic", AppendPath("team-a"))->Day2RestClientAuthentication(basic);
  ASSERT_TRUE(b) << b.error().Text();
  const auto& rec = std::get<cred::BasicAuthentication>(b->Object);
  EXPECT_EQ(rec.Data, (cred::BasicCredential{"u", "p"}));
  EXPECT_EQ(rec.FileAbsolutePath, (dir_ / "team-a" / "basic.txt").string());
  EXPECT_EQ(client.Calls("get"), 0);
  EXPECT_TRUE(logs.Mentions("reading basic auth from directoryPathInContainer path=" + (dir_ / "team-a").string()));
  EXPECT_TRUE(logs.Mentions("rest authentication username=u"));

  auto oauth = Typed<v1beta1::Day2RestClientAuthentication>("oauth");
  oauth.oauth = v1beta1::OAuthAuthentication{};
  oauth.oauth->directoryPathInContainer = (dir_ / "team-a").string();
  auto o = A("KafkaTopic")->Day2RestClientAuthentication(oauth);
  ASSERT_TRUE(o) << o.error().Text();
  const auto& orec = std::get<cred::OAuthRestAuthentication>(o->Object);
  EXPECT_EQ(orec.ClientCredential, (cred::OAuthClientCredential{"i", "s"}));
  EXPECT_EQ(orec.FormattedClientCredential, "");
  EXPECT_TRUE(logs.Mentions("rest oauth authentication clientId=i"));

  auto bearer = Typed<v1beta1::Day2RestClientAuthentication>("bearer");
  bearer.bearer = v1beta1::BearerAuthentication{"", (dir_ / "team-a").string()};
  auto t = A("KafkaTopic")->Day2RestClientAuthentication(bearer);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(std::get<cred::BearerAuthentication>(t->Object).Data.Password, "pb");
}

TEST_F(Day2, DirectoryFailures) {
  auto basic = Typed<v1beta1::Day2RestClientAuthentication>("basic");
  basic.basic = v1beta1::BasicAuthentication{};
  basic.basic->directoryPathInContainer = dir_.string();
  const std::string team = (dir_ / "team-a").string();

  // An append path that leaves the directory is refused before any read.
  for (const char* bad : {"..", "a/../../b", "/etc"}) {
    SCOPED_TRACE(bad);
    auto r = A("KafkaTopic", AppendPath(bad))->Day2RestClientAuthentication(basic);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
    EXPECT_FALSE(logs.Mentions("reading basic auth"));
  }

  Write(dir_ / "team-a" / "basic.conf", "username=u\npassword=p");
  fs::create_directories(dir_ / "team-a" / "sub.txt");
  auto missing = A("KafkaTopic", AppendPath("team-a"))->Day2RestClientAuthentication(basic);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindInputValidationError);
  EXPECT_EQ(missing.error().Text(), "missing file basic.txt in path " + team);

  Write(dir_ / "team-a" / "basic.txt", "username=u\npassword=p s3cret-in-file");
  auto bad = A("KafkaTopic", AppendPath("team-a"))->Day2RestClientAuthentication(basic);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindInputValidationError);
  EXPECT_EQ(bad.error().Text(), "unable to retrieve credentials from fle " + team + "/basic.txt in Tamber pod");
  ASSERT_NE(bad.error().As<errors::Error>(), nullptr);
  EXPECT_NE(bad.error().As<errors::Error>()->err.Text().find("password is not formatted"), std::string::npos);

  auto bearer = Typed<v1beta1::Day2RestClientAuthentication>("bearer");
  bearer.bearer = v1beta1::BearerAuthentication{"", team};
  Write(dir_ / "team-a" / "bearer.txt", "username=u");
  EXPECT_EQ(A("KafkaTopic")->Day2RestClientAuthentication(bearer).error().Text(),
            "unable to retrieve credentials from file " + team + "/bearer.txt in Tamber pod");

  // A symbolic link counts as the file; a dangling or unreadable one is kind 7.
  fs::remove(dir_ / "team-a" / "basic.txt");
  Write(dir_ / "real", "username=l\npassword=pl");
  fs::create_symlink(dir_ / "real", dir_ / "team-a" / "basic.txt");
  auto linked = A("KafkaTopic", AppendPath("team-a"))->Day2RestClientAuthentication(basic);
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(std::get<cred::BasicAuthentication>(linked->Object).Data.Username, "l");
  fs::remove(dir_ / "real");
  auto dangling = A("KafkaTopic", AppendPath("team-a"))->Day2RestClientAuthentication(basic);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(errors::GetKind(dangling.error()), errors::KindK8sDPICIssue);
  EXPECT_EQ(dangling.error().Text(), "unable to read basic credentials file " + team + "/basic.txt in Tamber pod");

  basic.basic->directoryPathInContainer = (dir_ / "absent").string();
  auto absent = A("KafkaTopic")->Day2RestClientAuthentication(basic);
  ASSERT_FALSE(absent);
  EXPECT_EQ(errors::GetKind(absent.error()), errors::KindK8sDPICIssue);
  basic.basic->directoryPathInContainer = "relative/dir";
  EXPECT_EQ(A("KafkaTopic")->Day2RestClientAuthentication(basic).error().Text(), "absolute path required");
}

// One unique password in every kind of credential file; whatever the
// loaders log or return as errors, on success or failure, never holds it.
TEST_F(Dispatch, SecretsNeverReachLogsOrErrors) {
  const std::string pw = "Zq7-unique-pw-41";
  auto user = [&](const std::string& name) { return "username=" + name + "\npassword=" + pw + "\n"; };
  const Data good = {
      {"basic.txt", user("u")},
      {"oauth.txt", "clientId=id\nclientSecret=" + pw},
      {"bearer.txt", user("b")},
      {"digest-users.json", "{\"a\":\"" + pw + "\"}"},
      {"digest.txt", user("z")},
      {"digest-quorum.txt", user("q")},
      {"plain-users.json", "{\"a\":\"" + pw + "\"}"},
      {"plain-interbroker.txt", user("ib")},
      {"connect-client-plain.txt", user("c")},
      {"ldap.txt", user("l")},
      {"oidcClientSecret.txt", "clientId=x\nclientSecret=" + pw},
  };
  // Broken forms of the same files, each holding the password.
  const Data broken = {
      {"basic.txt", "username=u\npassword=" + pw + " x\n"},
      {"oauth.txt", "clientId=id\nclientSecret=" + pw + " x\nthird"},
      {"bearer.txt", "password=" + pw},
      {"digest-users.json", "{\"a\":\"" + pw},
      {"digest.txt", "password=" + pw + "\nusername=z"},
      {"plain-users.json", "{\"a\":" + pw + "}"},
      {"plain-interbroker.txt", "password=" + pw},
      {"connect-client-plain.txt", "password=" + pw},
      {"ldap.txt", pw},
      {"oidcClientSecret.txt", pw},
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "broken files" : "good files");
    Put("s", fail ? broken : good);
    Put("srv", {{"basic.txt", fail ? "u:" + pw : "u: " + pw + ",admin"}});
    auto a = A();
    v1beta1::BasicAuthentication basic, users;
    basic.secretRef = "s";
    users.secretRef = "srv";
    v1beta1::OAuthAuthentication oauth;
    oauth.secretRef = "s";
    v1beta1::BearerAuthentication bearer;
    bearer.secretRef = "s";
    auto vgil = Typed<v1beta1::VigiloRestServerAuthentication>("ldap");
    vgil.ldap = v1beta1::VGILLdapAuthentication{};
    vgil.ldap->secretRef = "s";
    vgil.ldap->property = std::map<std::string, std::string>{{"k", "v"}};
    std::vector<Result> results = {
        a->RestServer(BasicRest<v1beta1::RestServerAuthentication>(users)),
        a->RestClient(BasicRest<v1beta1::RestClientAuthentication>(basic)),
        a->RestServer(OAuthRest<v1beta1::RestServerAuthentication>(oauth)),
        a->RestClient(OAuthRest<v1beta1::RestClientAuthentication>(oauth)),
        a->TollanClient(Tollan("bearer", bearer, std::nullopt)),
        a->ZookeeperServer(WithJaas<v1beta1::KafkaZkAuthentication>("digest", "s")),
        a->ZookeeperClient(WithJaas<v1beta1::KafkaClientAuthentication>("digest", "s")),
        a->KafkaServer(WithJaas<v1beta1::KafkaZkAuthentication>("plain", "s"), "internal", "internal", true, false),
        a->KafkaServer(WithJaas<v1beta1::KafkaZkAuthentication>("ldap", "s"), "replication", "replication", false,
                       false),
        a->KafkaServer(WithJaas<v1beta1::KafkaZkAuthentication>("oauth", "s"), "external", "external", false,
                       false),
        a->KafkaClient(WithJaas<v1beta1::KafkaClientAuthentication>("plain", "s"), "connect"),
        a->VGILRestServer(vgil),
        a->Ldap(SimpleBind("s")),
        a->Oidc(v1beta1::OidcAuthentication{"s", ""}),
    };
    int failures = 0;
    for (const auto& r : results) {
      if (r) continue;
      ++failures;
      EXPECT_EQ(r.error().Text().find(pw), std::string::npos) << r.error().Text();
    }
    // Every loader fails on its broken file, except the REST server, which
    // leaves an unreadable "oauth.txt" to the component.
    EXPECT_EQ(failures, fail ? static_cast<int>(results.size()) - 1 : 0);
    for (const auto& rec : logs.Records()) EXPECT_EQ(rec.text.find(pw), std::string::npos) << rec.text;
  }
}

}  // namespace
}  // namespace ostrel::transformers::authentication
