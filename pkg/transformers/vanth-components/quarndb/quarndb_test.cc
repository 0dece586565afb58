/*
 * Checks the QuarnDB builder through the JSON it renders, and the merging of two listeners' TLS
 * material into one Secret. Tests on the fixture patch a base spec of three replicas, have it
 * refused or rendered, and read the result; the status test feeds a rendered StatefulSet back into
 * the builder that made it. The TLS test needs no builder: it calls MergeTLSConfigs directly, then
 * passes the Secret it got as the stored one to see what is kept and what is made anew. It runs
 * the openssl command, which must be on the search path.
 */
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkg/common/settings.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/http/testing/pki.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/build_test.h"
#include "platform/base64/base64.h"

namespace ostrel::transformers::vanth_components::quarndb {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;
using fake::Names;

// Directory that holds the golden cases; the macro has to be defined when this is compiled.
const std::string kTestdata = OSTREL_QUARNDB_TESTDATA;

class QuarnDBBuild : public fake::BuildTest<Transformer, v1beta1::QuarnDB> {
 protected:
  // NewQuarnDBTransformer is overloaded, so the parameter type of the BuildTest constructor
  // decides which overload is passed. The first argument of BaseSpec is the replica count that the
  // claim names below depend on.
  QuarnDBBuild() : BuildTest(NewQuarnDBTransformer, "QuarnDB", fake::BaseSpec(3, "ostrel/quarndb:7.9.0", "10Gi")) {}
};

// Bad input is caught at two moments: the table holds resources refused while the builder is
// constructed, the part after it one that is refused only when rendered.
TEST_F(QuarnDBBuild, ConstructorRefusesBadResources) {
  // A patch is laid over the base spec and text is the whole error message, compared for equality,
  // so rewording a message in the builder breaks its case.
  struct Case {
    const char* name;
    json::Value patch;
    std::string text;
  } cases[] = {
      {"listeners from different directories",
       {{"listeners",
         {{"internal", {{"tls", {{"enabled", true}, {"directoryPathInContainer", "/vault/a"}}}}},
          {"external", {{"tls", {{"enabled", true}, {"directoryPathInContainer", "/vault/b"}}}}}}}},
       "DirectoryPathInContainer is used for listeners, please provide same DirectoryPathInContainer configuration"},
      {"mutual TLS with a plain listener",
       {{"authentication", {{"type", "mtls"}}}, {"listeners", {{"internal", {{"port", 8090}}}}}},
       "tls is not enabled on all listeners, configure .spec.authentication of type: mtls is not allowed"},
  };
  for (const auto& c : cases) {
    errors::Kind kind{};
    EXPECT_EQ(h.Refusal(Resource(c.patch), &kind), c.text) << c.name;
    EXPECT_EQ(kind, errors::KindInputValidationError) << c.name;
  }
  // Construction does not parse the capacity, so "many" gets through it and the error comes from
  // Transform. The message has to name the spec field, or a user could not tell which value was
  // refused.
  auto b = h.Build(Resource({{"dataVolumeCapacity", "many"}}));
  ASSERT_TRUE(b) << b.error().Text();
  auto m = (*b)->Transform();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("spec.dataVolumeCapacity"), std::string::npos) << m.error().Text();
}

TEST_F(QuarnDBBuild, StatefulSetClaimsAndBudget) {
  // The internal listener is moved to 8090 so that its port can be told from 8088, which the
  // probes use.
  auto m = h.Render(Resource({{"storageClass", {{"name", "fast"}}}, {"listeners", {{"internal", {{"port", 8090}}}}}}));
  const json::Value& sts = m[Type::K8sStatefulSetType].at(0);
  const json::Value& main = sts["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(Names(main["ports"]), (std::vector<std::string>{"external", "internal", "jmx", "jolokia", "prometheus"}));
  // Index 1 is the internal port in the order checked above; a port inserted before it would make
  // this line read another one.
  EXPECT_EQ(main["ports"][1]["containerPort"], 8090);
  EXPECT_EQ(main["readinessProbe"]["httpGet"]["path"], "/chc/ready");
  EXPECT_EQ(main["livenessProbe"]["httpGet"]["path"], "/chc/live");
  EXPECT_EQ(main["readinessProbe"]["httpGet"]["port"], 8088);
  EXPECT_EQ(sts["spec"]["volumeClaimTemplates"][0]["metadata"]["name"], "data");
  std::vector<std::string> claims;
  // Claims are rendered as objects of their own beside the StatefulSet's claim template.
  // Kubernetes names a StatefulSet's claims template-set-ordinal, so "data", "c1" and ordinals 0
  // to 2 must give exactly these names for the pods to bind to them.
  for (const auto& c : m[Type::K8sPVCType]) {
    claims.push_back(controller_pkg::NameOf(c));
    EXPECT_EQ(c["spec"]["resources"]["requests"]["storage"], "10Gi");
    EXPECT_EQ(c["spec"]["storageClassName"], "fast");
  }
  EXPECT_EQ(claims, (std::vector<std::string>{"data-c1-0", "data-c1-1", "data-c1-2"}));
  ASSERT_EQ(m[Type::K8sPDBType].size(), 1u);
  // The patch sets no budget, so this is the value rendered without one being asked for; the case
  // with an explicit 0 below shows that it does not replace a number the user gave.
  EXPECT_EQ(m[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 1);

  // A disabled budget is rendered with the switch the applier deletes it by,
  // on the builder's copy only; an explicit 0 stays 0.
  std::unique_ptr<Transformer> b;
  const v1beta1::QuarnDB off = Resource({{"pdb", {{"enabled", false}}}});
  EXPECT_TRUE(h.Render(off, &b).contains(Type::K8sPDBType));
  EXPECT_EQ(b->Resource().metadata.annotations.at("platform.ostrel.example/disable-pdb"), "true");
  EXPECT_FALSE(off.metadata.annotations.contains("platform.ostrel.example/disable-pdb"));
  auto zero = h.Render(Resource({{"pdb", {{"enabled", true}, {"maxUnavailable", 0}}}}));
  EXPECT_EQ(zero[Type::K8sPDBType].at(0)["spec"]["maxUnavailable"], 0);
}

TEST_F(QuarnDBBuild, Status) {
  std::unique_ptr<Transformer> b;
  auto m = h.Render(Resource({{"listeners", {{"internal", {{"port", 8090}}}}}}), &b);
  ASSERT_TRUE(b);
  json::Value sts = m[Type::K8sStatefulSetType][0];
  // A rendered StatefulSet has no status, so the test plays the cluster's part: three ready
  // replicas out of three make the phase RUNNING.
  sts["status"] = {{"readyReplicas", 3}};
  v1beta1::QuarnDBStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.phase, "RUNNING");
  EXPECT_EQ(st.serviceID, "ns.c1_");
  EXPECT_FALSE(st.internalTopicNames.empty());
  ASSERT_TRUE(st.listeners.contains("internal"));
  ASSERT_TRUE(st.listeners.contains("external"));
  // The two endpoints differ on purpose: the internal listener reports its own port 8090, while
  // restConfig stays on 8088 although an internal listener is configured.
  EXPECT_EQ(st.listeners["internal"].internalEndpoint, "http://c1.ns.svc.cluster.local:8090");
  EXPECT_EQ(st.restConfig.internalEndpoint, "http://c1.ns.svc.cluster.local:8088");
}

// The TLS record of a listener whose Secret holds a key pair of the test CA.
tf::TLSConfig ListenerTLS(const std::string& secret, const http::testing::KeyPair& leaf) {
  // SecretTLS gives a record that only names the Secret as far as this test is concerned; the key
  // pair and CA are added here as SecretData, which the merge needs, as the q1-empty case at the
  // end shows.
  tf::TLSConfig t = fake::SecretTLS(secret);
  const auto& pki = http::testing::ThePki();
  t.SecretData = {{"tls.crt", http::testing::Bytes(leaf.CertPEM())},
                  {"tls.key", http::testing::Bytes(leaf.KeyPEM())},
                  {"ca.crt", http::testing::Bytes(pki.ca.CertPEM())}};
  return t;
}

// A value that is not valid base64 comes back as "", so the caller's comparison fails with a
// readable message.
std::string Decoded(const json::Value& secret, const char* key) {
  return base64::Decode(secret["data"][key].get<std::string>()).value_or("");
}

// What `openssl pkcs12 -info` prints of a store (no keys), or "" on failure.
std::string OpenSSLInfo(const std::string& store, const std::string& password) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("q1-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "keystore.p12").string();
  // The temporary stream is closed at the end of this statement, so the store is completely
  // written before openssl opens it.
  std::ofstream(file, std::ios::binary) << store;
  // The -legacy switch loads OpenSSL 3's provider for the older PKCS#12 ciphers. Standard error is
  // joined to the output because -info prints part of its report there.
  const std::string cmd = "openssl pkcs12 -legacy -info -nokeys -in " + file + " -passin pass:" + password + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A nonzero exit, such as for a wrong password, discards what was read, so an error text can't
    // pass for a listing of the store.
    if (::pclose(p) != 0) out.clear();
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(QuarnDBServerTLS, BothListenersInOneKeyStore) {
  const auto& pki = http::testing::ThePki();
  // The listeners get different key pairs, so that a merge using one pair for both would not go
  // unnoticed by the choice of input.
  const tf::TLSConfig internal = ListenerTLS("q1-internal-tls", pki.server);
  const tf::TLSConfig external = ListenerTLS("q1-external-tls", pki.client);
  auto merged = MergeTLSConfigs("q1", "ns", internal, external, json::Value());
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_TRUE(merged->Enabled);
  EXPECT_TRUE(merged->CA);
  EXPECT_TRUE(merged->MappingRequired);
  EXPECT_EQ(merged->SecretName, "q1-server-pkcs12");
  EXPECT_EQ(merged->KeyStorePath, "/mnt/sslcerts/q1-server-pkcs12/keystore.jks");
  EXPECT_EQ(merged->TrustStorePath, "/mnt/sslcerts/q1-server-pkcs12/truststore.jks");
  EXPECT_EQ(merged->JksPasswordPath, "/mnt/sslcerts/q1-server-pkcs12/jksPassword.txt");
  EXPECT_EQ(merged->JksPassword, common::DefaultKeyStorePassword());
  ASSERT_TRUE(merged->Secret);
  const json::Value secret = merged->Secret->Get();
  std::vector<std::string> keys;
  for (const auto& [k, v] : secret["data"].items()) keys.push_back(k);
  // The keys are compared in the sorted order in which they are iterated: four entries prefixed
  // for each listener, then three that both share, eleven in all.
  EXPECT_EQ(keys, (std::vector<std::string>{"external-cacerts.pem", "external-fullchain.pem",
                                            "external-jksPassword.txt", "external-privkey.pem",
                                            "internal-cacerts.pem", "internal-fullchain.pem",
                                            "internal-jksPassword.txt", "internal-privkey.pem", "jksPassword.txt",
                                            "keystore.jks", "truststore.jks"}));
  // The password file holds a "jksPassword=" assignment, not the bare password.
  EXPECT_EQ(Decoded(secret, "jksPassword.txt"), "jksPassword=" + common::DefaultKeyStorePassword());
  const std::string hashKey = "platform.ostrel.example/secret-revision-hash-for-q1";
  ASSERT_TRUE(secret["metadata"]["annotations"].contains(hashKey));

  // The store opens with OpenSSL under the password, both aliases inside.
  const std::string info = OpenSSLInfo(Decoded(secret, "keystore.jks"), common::DefaultKeyStorePassword());
  // OpenSSL prints a PKCS#12 alias as friendlyName, so these two lines prove that both entries are
  // in the one store.
  EXPECT_NE(info.find("friendlyName: internal"), std::string::npos) << info;
  EXPECT_NE(info.find("friendlyName: external"), std::string::npos) << info;

  // Rendered again over the stored Secret: the same bytes.
  auto again = MergeTLSConfigs("q1", "ns", internal, external, secret);
  ASSERT_TRUE(again) << again.error().Text();
  // PKCS#12 stores are encrypted with random salts, so a rebuilt store would differ even for equal
  // input. Equal Secrets therefore show that the stored bytes were reused.
  EXPECT_EQ(again->Secret->Get(), secret);
  // New material: new stores and a new hash.
  auto moved = MergeTLSConfigs("q1", "ns", ListenerTLS("q1-internal-tls", pki.client), external, secret);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_NE(Decoded(moved->Secret->Get(), "keystore.jks"), Decoded(secret, "keystore.jks"));
  EXPECT_NE(moved->Secret->Get()["metadata"]["annotations"][hashKey], secret["metadata"]["annotations"][hashKey]);

  // A listener whose Secret holds no key pair.
  tf::TLSConfig empty = fake::SecretTLS("q1-empty");
  auto failed = MergeTLSConfigs("q1", "ns", internal, empty, json::Value());
  ASSERT_FALSE(failed);
  // The outermost operation of the error names the step that failed.
  EXPECT_EQ(errors::GetOps(failed.error()).front(), errors::Op("transform.serverTLS"));
}

// TLS with basic authentication, an internal listener and the Lexicor and
// Connect dependencies; RBAC with an externally exposed TLS listener on
// node ports and the interceptor.
TEST_F(QuarnDBBuild, GoldenCases) { ExpectGoldenCases(kTestdata, {"full", "listeners_rbac"}); }

}  // namespace
}  // namespace ostrel::transformers::vanth_components::quarndb
