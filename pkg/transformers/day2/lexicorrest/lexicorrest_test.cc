#include "pkg/transformers/day2/lexicorrest/lexicorrest.h"

#include <gtest/gtest.h>

#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/discovery/testing/unused.h"
#include "pkg/transformers/tls/testing/unused.h"

namespace ostrel::transformers::day2::lexicorrest {
namespace {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Lexicor resources held in memory, looked up with the discovery
// collaborator's rules, and what the fakes were asked.
struct World {
  std::vector<v1beta1::Lexicor> lexicors;
  discovery::LexicorRest rest;  // what LexicorClusterRest adds to the resource it finds
  std::vector<std::string> lookups;
  std::vector<secrets::Credential> credentials;  // given to Day2TLSClientWithCredential
  std::vector<std::pair<bool, bool>> tlsCalls;    // skipVerify, mtls
};

class FakeDiscovery final : public discovery::testing::Unused {
 public:
  explicit FakeDiscovery(World& w) : w_(w) {}
  discovery::Found<v1beta1::Lexicor> LexicorCluster(std::string_view name, std::string_view ns) override {
    w_.lookups.push_back("cluster " + std::string(ns) + "/" + std::string(name));
    return Find(name, ns);
  }
  errors::Result<discovery::LexicorRest> LexicorClusterRest(std::string_view name, std::string_view ns) override {
    w_.lookups.push_back("rest " + std::string(ns) + "/" + std::string(name));
    auto found = Find(name, ns);
    if (found.err) return std::unexpected(found.err);
    discovery::LexicorRest out = w_.rest;
    out.CR = *found.resource;
    return out;
  }

 private:
  discovery::Found<v1beta1::Lexicor> Find(std::string_view name, std::string_view ns) {
    std::vector<const v1beta1::Lexicor*> found;
    for (const auto& l : w_.lexicors)
      if (l.metadata.namespace_ == ns && (name.empty() || l.metadata.name == name)) found.push_back(&l);
    if (found.empty()) return {{}, errors::E(errors::KindDiscoveryIssue, "lexicor cluster not found in namespace " + std::string(ns))};
    if (found.size() > 1)
      return {{}, errors::E(errors::KindDiscoveryIssue,
                            "multiple lexicor cluster found in cluster to connect in namespace " + std::string(ns))};
    return {*found[0], {}};
  }
  World& w_;
};

tf::AuthenticationConfig Basic(std::string user, std::string password) {
  cred::BasicAuthentication b;
  b.Data = {std::move(user), std::move(password)};
  return {true, b, "basic"};
}

tf::AuthenticationConfig Bearer(std::string user, std::string password) {
  cred::BearerAuthentication b;
  b.Data = {std::move(user), std::move(password)};
  return {true, b, "bearer"};
}

class FakeAuthentication final : public authentication::testing::Unused {
 public:
  explicit FakeAuthentication(World& w) : w_(w) {}
  errors::Result<tf::AuthenticationConfig> Day2RestClientAuthentication(
      const std::optional<v1beta1::Day2RestClientAuthentication>& section) override {
    if (!section) return tf::AuthenticationConfig{};
    if (section->type == "basic") return Basic("u", "p");
    if (section->type == "bearer") return Bearer("b", "t");
    if (section->type == "mtls") return tf::AuthenticationConfig{true, std::monostate{}, "mtls"};
    return errors::Fail("authentication type [" + section->type + "] not supported");
  }

 private:
  World& w_;
};

// The loader's CA rule: "cacerts.pem" or "ca.crt", required unless skipVerify.
class FakeTLS final : public tls::testing::Unused {
 public:
  explicit FakeTLS(World& w) : w_(w) {}
  using Unused::Day2TLSClient;
  errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::CustomTLSCertificate& section, bool skipVerify,
                                                  bool mtls) override {
    w_.tlsCalls.push_back({skipVerify, mtls});
    tf::Day2TLSClient out;
    out.Enabled = true;
    out.SecretRef = section.secretRef;
    out.MTLS = mtls;
    out.ClientCerts.CA = {'C', 'A'};
    return out;
  }
  errors::Result<tf::Day2TLSClient> Day2TLSClientWithCredential(const secrets::Credential& c, bool skipVerify,
                                                                bool mtls) override {
    w_.credentials.push_back(c);
    w_.tlsCalls.push_back({skipVerify, mtls});
    auto ca = c.Data.contains("cacerts.pem") ? c.Data.find("cacerts.pem") : c.Data.find("ca.crt");
    if (ca == c.Data.end() && !skipVerify)
      return std::unexpected(errors::E(errors::KindInputValidationError, "invalid secret object " + c.SecretRef +
                                                                             " for certs. please check keys in the secret"));
    tf::Day2TLSClient out;
    out.Enabled = true;
    out.SecretRef = c.SecretRef;
    out.MTLS = mtls;
    if (ca != c.Data.end()) {
      out.CA = true;
      out.ClientCerts.CA.assign(ca->second.begin(), ca->second.end());
    }
    return out;
  }

 private:
  World& w_;
};

v1beta1::Lexicor Lexicor(std::string name, std::string ns, std::string phase = "RUNNING") {
  v1beta1::Lexicor l;
  l.metadata.name = std::move(name);
  l.metadata.namespace_ = std::move(ns);
  l.status.phase = std::move(phase);
  l.status.readyReplicas = 1;
  l.status.restConfig.internalEndpoint = "http://" + l.metadata.name + "." + l.metadata.namespace_ + ".svc:8081";
  return l;
}

class LexicorRestTest : public ::testing::Test {
 protected:
  LexicorRestTest() {
    c.Discovery = [this] { return std::make_unique<FakeDiscovery>(w); };
    c.Readers.Authentication = [this](const secrets::Resource&) { return std::make_unique<FakeAuthentication>(w); };
    c.Readers.TLS = [this](const secrets::Resource&) { return std::make_unique<FakeTLS>(w); };
    caller.kind = "Schema";
    caller.metadata.name = "orders";
    caller.metadata.namespace_ = "app";
  }
  errors::Result<LexicorRestInfo> Resolve(const v1beta1::LexicorCluster* ref, bool skipVerify = true,
                                          std::int32_t timeout = 180) {
    return GetLexicorRestClassInfo(c, {}, "app", timeout, skipVerify, ref, caller);
  }

  World w;
  Collaborators c;
  secrets::Resource caller;
};

TEST_F(LexicorRestTest, DiscoveryPath) {
  w.lexicors = {Lexicor("sr", "app")};
  w.rest.URL = "https://sr.app.svc:8081";
  w.rest.RestAuth = Basic("alice", "s3cret");
  auto r = Resolve(nullptr, true, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(w.lookups, std::vector<std::string>{"rest app/"});  // the only one of its own namespace
  EXPECT_EQ(r->Endpoint, "https://sr.app.svc:8081");
  ASSERT_TRUE(r->Auth);
  EXPECT_EQ(r->Auth->Type, "basicCredentials");
  EXPECT_EQ(std::get<cred::BasicCredential>(r->Auth->Object).Password, "s3cret");
  EXPECT_EQ(r->AuthType, "basic");
  EXPECT_TRUE(r->HttpClientConfig.TLSEnabled);
  EXPECT_FALSE(r->HttpClientConfig.MTLS);
  EXPECT_EQ(r->HttpClientConfig.TimeoutInSecond, 0);
  EXPECT_FALSE(r->TLSConfig.Enabled);  // TLS not enabled: nothing loaded
  EXPECT_TRUE(w.tlsCalls.empty());
  ASSERT_TRUE(r->LXCRCluster);
  EXPECT_EQ(r->LXCRCluster->metadata.name, "sr");

  // A cluster reference names the Lexicor and maybe its namespace.
  w.lexicors.push_back(Lexicor("other", "shared"));
  w.lookups.clear();
  v1beta1::LexicorCluster ref;
  ref.lexicorClusterRef = v1beta1::Day1ClusterRef{"other", "shared"};
  ASSERT_TRUE(Resolve(&ref));
  EXPECT_EQ(w.lookups, std::vector<std::string>{"rest shared/other"});

  // Two in the namespace: the lookup's error.
  w.lexicors.push_back(Lexicor("sr2", "app"));
  auto two = Resolve(nullptr);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "multiple lexicor cluster found in cluster to connect in namespace app");

  // The only one, still provisioning.
  w.lexicors = {Lexicor("sr", "app", "PROVISIONING")};
  auto provisioning = Resolve(nullptr);
  ASSERT_FALSE(provisioning);
  EXPECT_EQ(errors::GetKind(provisioning.error()), errors::KindDiscoveryIssue);
  EXPECT_EQ(provisioning.error().Text(), "lexicor cluster [sr] not in running state");
}

TEST_F(LexicorRestTest, DiscoveredTLS) {
  w.lexicors = {Lexicor("sr", "app")};
  w.rest.URL = "https://sr.app.svc:8081";
  w.rest.RestTLS.Enabled = true;
  w.rest.RestTLS.SecretName = "sr-tls";
  // The Lexicor's own server material as its TLS collaborator resolved it
  // (a key-store Secret gives no Secret object): never the client's.
  const std::map<std::string, tf::Bytes> server{
      {"ca.crt", {'C', 'A'}}, {"tls.crt", {'S', 'C'}}, {"tls.key", {'S', 'K'}}};
  const auto secret = json::Raw(nlohmann::ordered_json::parse(R"({"data":{"ca.crt":"Q0E="}})"));
  const tf::AuthenticationConfig mtls{true, std::monostate{}, "mtls"};
  struct Case {
    const char* name;
    std::optional<json::Raw> secret;
    bool skipVerify;
    tf::AuthenticationConfig auth;
    std::string err;                          // empty: resolved
    std::map<std::string, std::string> data;  // what the loader sees
  };
  const Case cases[] = {
      {"no Secret, verified",
       std::nullopt,
       false,
       {},
       "invalid secret object sr-tls for certs. please check keys in the secret",
       {}},
      {"no Secret, skipVerify", std::nullopt, true, {}, "", {}},
      {"the Secret's data, mTLS", secret, false, mtls, "", {{"ca.crt", "CA"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    w.rest.RestTLS.SecretData = server;
    w.rest.RestTLS.Secret = tc.secret;
    w.rest.RestAuth = tc.auth;
    w.credentials.clear();
    w.tlsCalls.clear();
    auto r = Resolve(nullptr, tc.skipVerify);
    ASSERT_EQ(w.credentials.size(), 1u);
    EXPECT_EQ(w.credentials[0].Data, tc.data);
    EXPECT_EQ(w.credentials[0].LoadType, "secret");
    EXPECT_EQ(w.credentials[0].SecretRef, "sr-tls");
    const bool wantMTLS = tc.auth.Type == "mtls";
    EXPECT_EQ(w.tlsCalls, (std::vector<std::pair<bool, bool>>{{tc.skipVerify, wantMTLS}}));
    if (!tc.err.empty()) {
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Text(), tc.err);
        EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      }
      continue;
    }
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->TLSConfig.CA, tc.secret.has_value());
    EXPECT_EQ(r->HttpClientConfig.MTLS, wantMTLS);
    EXPECT_FALSE(r->Auth);
    EXPECT_EQ(r->HttpClientConfig.Certs.CA, tc.secret ? (tf::Bytes{'C', 'A'}) : tf::Bytes{});
  }
}

TEST_F(LexicorRestTest, ExplicitPath) {
  w.lexicors = {Lexicor("sr", "app")};
  v1beta1::LexicorCluster ref;
  ref.lexicorClusterRef = v1beta1::Day1ClusterRef{"sr", ""};
  ref.lexicorRest.emplace();
  ref.lexicorRest->endpoint = "http://registry-https.example:8081";
  ref.lexicorRest->authentication.emplace();
  ref.lexicorRest->authentication->type = "bearer";
  // An endpoint is used as given; no Lexicor is read.
  auto r = Resolve(&ref, true, 30);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(w.lookups.empty());
  EXPECT_EQ(r->Endpoint, "http://registry-https.example:8081");
  EXPECT_FALSE(r->LXCRCluster);
  EXPECT_FALSE(r->HttpClientConfig.TLSEnabled);  // "https" in the host name is no TLS
  EXPECT_EQ(r->HttpClientConfig.TimeoutInSecond, 30);
  ASSERT_TRUE(r->Auth);
  EXPECT_EQ(r->Auth->Type, "basicCredentials");  // bearer as basic credentials
  EXPECT_EQ(std::get<cred::BasicCredential>(r->Auth->Object).Username, "b");
  EXPECT_EQ(r->AuthType, "bearer");

  // Without an endpoint: the Lexicor named by the cluster reference gives
  // it; authentication and TLS still come from the REST reference.
  ref.lexicorRest->endpoint.clear();
  ref.lexicorRest->authentication->type = "mtls";
  ref.lexicorRest->tls.emplace();
  ref.lexicorRest->tls->secretRef = "client-tls";
  r = Resolve(&ref, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(w.lookups, std::vector<std::string>{"cluster app/sr"});
  EXPECT_EQ(r->Endpoint, "http://sr.app.svc:8081");
  ASSERT_TRUE(r->LXCRCluster);
  EXPECT_FALSE(r->Auth);
  EXPECT_TRUE(r->HttpClientConfig.MTLS);
  EXPECT_EQ(w.tlsCalls, (std::vector<std::pair<bool, bool>>{{false, true}}));
  EXPECT_EQ(r->TLSConfig.SecretRef, "client-tls");
  EXPECT_EQ(r->HttpClientConfig.Certs.CA, (tf::Bytes{'C', 'A'}));

  // An https endpoint without TLS material.
  ref.lexicorRest->endpoint = "https://registry:8081";
  ref.lexicorRest->tls.reset();
  ref.lexicorRest->authentication.reset();
  r = Resolve(&ref);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->HttpClientConfig.TLSEnabled);
  EXPECT_TRUE(r->HttpClientConfig.Certs.CA.empty());
  EXPECT_TRUE(r->HttpClientConfig.Certs.Cert.empty());
  EXPECT_EQ(r->AuthType, "");
  EXPECT_FALSE(r->Auth);

  // Errors of the reader and of the lookup come back unchanged.
  ref.lexicorRest->authentication.emplace();
  ref.lexicorRest->authentication->type = "kerberos";
  EXPECT_EQ(Resolve(&ref).error().Text(), "authentication type [kerberos] not supported");
  ref.lexicorRest->endpoint.clear();
  ref.lexicorClusterRef = v1beta1::Day1ClusterRef{"", "elsewhere"};
  EXPECT_EQ(Resolve(&ref).error().Text(), "lexicor cluster not found in namespace elsewhere");
}

}  // namespace
}  // namespace ostrel::transformers::day2::lexicorrest
